// Errors as values: a code to branch on and the text that is logged and shown.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace quarl::stream {

using boost::system::error_code;

// [[nodiscard]]: an error returned is handled, or dropped visibly (`std::ignore =`) with a
// comment saying why.
class [[nodiscard]] Error {
 public:
  Error() = default;
  // An error whose text is the code's own message.
  Error(error_code code) : code_(code) {}  // NOLINT: implicit on purpose, errors pass up unchanged
  // An error whose text carries detail the code cannot (a close reason, a length).
  Error(error_code code, std::string text) : code_(code), text_(Own(std::move(text))) {}
  Error(const Error& other)
      : code_(other.code_), text_(other.text_ ? Own(*other.text_) : nullptr) {}
  Error& operator=(const Error& other) {
    if (this != &other) {
      code_ = other.code_;
      text_ = other.text_ ? Own(*other.text_) : nullptr;
    }
    return *this;
  }
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  explicit operator bool() const { return static_cast<bool>(code_); }
  const error_code& Code() const { return code_; }
  std::string Message() const { return text_ ? *text_ : code_.message(); }

  friend bool operator==(const Error& e, const error_code& c) { return e.code_ == c; }

 private:
  // Most errors have no text of their own: one null pointer then, in every result and in every
  // connection's state.
  static std::unique_ptr<const std::string> Own(std::string text) {
    return text.empty() ? nullptr : std::make_unique<const std::string>(std::move(text));
  }

  error_code code_;
  std::unique_ptr<const std::string> text_;
};

// What every fallible call returns: a value and the error beside it. The value is meaningful
// only without an error. Taken apart with `auto [value, error] = ...`.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: a success converts implicitly
  Result(T v, Error e) : value(std::move(v)), error(std::move(e)) {}
  // A failure; the value stays default.
  Result(Error e) : error(std::move(e)) {}  // NOLINT: a failure converts implicitly
  Result(error_code code) : error(code) {}  // NOLINT: as Error does
};

// A failure made from text alone: what a parser of settings, files or replies says is wrong,
// under the one code such faults share.
Error InvalidInput(std::string text);

// The outcome of one Read or Write: bytes moved and the error that ended it, if any.
struct IoResult {
  std::size_t bytes = 0;
  Error error;
};

// An error category given by its name and its text for each value: each subsystem's failures
// make their category this way.
class Category final : public boost::system::error_category {
 public:
  using Describe = std::string (*)(int value);
  Category(const char* name, Describe describe) : name_(name), describe_(describe) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override { return describe_(value); }

 private:
  const char* name_;
  Describe describe_;
};

// Failures this process gives streams of every kind.
enum class Errc {
  ClosedLocally = 1,  // the operation met a connection this process had closed
  UnexpectedEof,      // the stream ended inside a structure
  ListenerClosed,     // the listener was closed and its queue is drained
};

const boost::system::error_category& StreamCategory();

inline error_code MakeError(Errc e) {
  return {static_cast<int>(e), StreamCategory()};
}

}  // namespace quarl::stream

template <>
struct boost::system::is_error_code_enum<quarl::stream::Errc> : std::true_type {};

namespace quarl::stream {
inline error_code make_error_code(Errc e) {
  return MakeError(e);
}
}  // namespace quarl::stream
