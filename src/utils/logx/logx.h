// Line loggers: prefix, local date and time, the caller's file:line, then the message.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace quarl::logx {

// Where finished lines go. Each line arrives whole and is written with one write(2).
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Writes lines to a file descriptor, one caller at a time.
class FdSink : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override;

 private:
  int fd_;
  std::mutex mutex_;
};

// The process's standard output, shared by every logger that does not name a sink.
std::shared_ptr<LineSink> StandardOutput();

// Replaces the sink that NewGeneraLog hands to new loggers; tests capture log lines with it.
// Returns the sink that was in place.
std::shared_ptr<LineSink> SetDefaultSink(std::shared_ptr<LineSink> sink);

// A format string that remembers where it was written, so the line can name its source.
template <typename... Args>
struct FormatAt {
  template <typename Text>
  consteval FormatAt(const Text& text, std::source_location where = std::source_location::current())
      : format(text), location(where) {}

  fmt::format_string<Args...> format;
  std::source_location location;
};

class Logger {
 public:
  Logger(std::string prefix, std::shared_ptr<LineSink> sink);

  // Writes one line: the message is the filled format. A trailing newline is not doubled.
  template <typename... Args>
  void Printf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) const {
    Write(format.location, fmt::vformat(format.format, fmt::make_format_args(args...)));
  }

  void Write(const std::source_location& where, std::string_view message) const;

  const std::string& Prefix() const { return prefix_; }

 private:
  std::string prefix_;
  std::shared_ptr<LineSink> sink_;
};

// A new logger with the given prefix, writing to the default sink (standard output).
std::shared_ptr<Logger> NewGeneraLog(std::string prefix);

// The line layout, exposed for tests: prefix + "YYYY/MM/DD HH:MM:SS " + "file:line: " + message.
std::string FormatLine(std::string_view prefix, std::time_t when, std::string_view file,
                       unsigned line, std::string_view message);

}  // namespace quarl::logx
