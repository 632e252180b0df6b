// Line loggers: prefix, local date and time, the caller's file:line, then the message; or, in
// the JSON format, one object per line with the same facts and the event's key and fields.
#pragma once

#include <fmt/format.h>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace quarl::logx {

// Where finished lines go. Each line arrives whole and leaves whole.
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

// Hands lines to a writer thread of its own through a buffer of at most `capacity` bytes, so
// that a caller never waits for the descriptor (a pipe nobody reads blocks only the writer).
// The first line wakes the writer, which gathers what follows for a moment (2 ms, or until
// 64 KiB are in) and writes it all at once: a burst of lines costs one wake-up and one write.
// A line that does not fit is dropped and counted; once the writer has written what it took,
// one line says how many were dropped meanwhile.
class QueuedSink : public LineSink {
 public:
  static constexpr std::size_t DefaultCapacity = 4 << 20;

  explicit QueuedSink(int fd, std::size_t capacity = DefaultCapacity);
  ~QueuedSink() override;
  QueuedSink(const QueuedSink&) = delete;
  QueuedSink& operator=(const QueuedSink&) = delete;

  void WriteLine(std::string_view line) override;

  // Lets the writer finish what is buffered, waiting at most `limit` for it (an output nobody
  // reads never finishes); lines written afterwards are dropped. Returns true if all was written.
  bool Close(std::chrono::steady_clock::duration limit);

  // Lines dropped by this sink since it was made.
  std::uint64_t Dropped() const;

 private:
  struct Shared;
  static void WriterLoop(std::shared_ptr<Shared> shared);

  // Held by the writer thread too: a writer stuck at exit is left behind with what it uses.
  std::shared_ptr<Shared> shared_;
  std::thread writer_;
};

// The process's standard output, shared by every logger that does not name a sink. It writes on
// the caller's thread until QueueStandardOutput is called.
std::shared_ptr<LineSink> StandardOutput();

// From now on standard output's lines leave through a QueuedSink, which is returned: the caller
// closes it at exit so that what is buffered gets out.
std::shared_ptr<QueuedSink> QueueStandardOutput();

// Log lines dropped by every QueuedSink of the process because the output could not keep up.
std::uint64_t LinesDropped();

// How many lines of one kind LogLimited writes a second; the rest are counted and reported.
inline constexpr int LimitedLinesPerSecond = 20;

// Replaces the sink that NewGeneraLog hands to new loggers; tests capture log lines with it.
// Returns the sink that was in place.
std::shared_ptr<LineSink> SetDefaultSink(std::shared_ptr<LineSink> sink);

// How lines are written: the text layout people read, or one JSON object per line.
enum class Format { Text, Json };

// "text" or "json"; nullopt for anything else.
std::optional<Format> ParseFormat(std::string_view name);

// The format of every logger's lines from now on; set once at start-up, before serving.
void SetFormat(Format format);
Format CurrentFormat();

enum class Level { Info, Warn, Error };

// What a line means, apart from its text: a stable key machines match on, how serious it is,
// and what it says in English.
struct Event {
  std::string_view key;
  Level level = Level::Info;
  std::string_view message;
};

// A structured fact of a line ("tunnel", "conn", "client", "backend", "bytes", "error"). It
// refers to its value, made JSON only for a line in the JSON format (a text line costs none of
// it), so a Field lives no longer than the call it is written in.
struct Field {
  template <typename T>
  Field(std::string_view fieldName, const T& fieldValue)
      : name(fieldName), source_(&fieldValue), toJson_([](const void* source) {
          return boost::json::value_from(*static_cast<const T*>(source));
        }) {}

  boost::json::value Value() const { return toJson_(source_); }

  std::string_view name;

 private:
  const void* source_;
  boost::json::value (*toJson_)(const void*);
};
using Fields = std::initializer_list<Field>;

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

  // Writes one line about `event`: in the text format the filled `text`, exactly as Printf
  // writes it; in the JSON format the event's key, level, English message and the fields.
  template <typename... Args>
  void Log(const Event& event, Fields fields, FormatAt<std::type_identity_t<Args>...> text,
           Args&&... args) const {
    if (CurrentFormat() == Format::Text) {
      Write(text.location, fmt::vformat(text.format, fmt::make_format_args(args...)));
    } else {
      WriteEvent(text.location, event, fields);
    }
  }

  // Log for a line any peer can repeat at will (a refused upgrade, a missed deadline, a broken
  // protocol): at most LimitedLinesPerSecond a second per event key across the process. The
  // first line of a kind in a new second is preceded by one saying how many were suppressed.
  template <typename... Args>
  void LogLimited(const Event& event, Fields fields, FormatAt<std::type_identity_t<Args>...> text,
                  Args&&... args) const {
    if (!Admit(event.key, text.location)) return;
    Log<Args...>(event, fields, text, std::forward<Args>(args)...);
  }

  // An event the text lines never had (so the text format stays as it always was): written in
  // the JSON format only.
  void Note(const Event& event, Fields fields,
            std::source_location where = std::source_location::current()) const {
    if (CurrentFormat() == Format::Json) WriteEvent(where, event, fields);
  }

  // A line with no event: in the JSON format an "info" object whose message is the text.
  void Write(const std::source_location& where, std::string_view message) const;

  const std::string& Prefix() const { return prefix_; }

 private:
  void WriteEvent(const std::source_location& where, const Event& event, Fields fields) const;
  // Whether a line of `kind` may be written now; writes the report of what was suppressed.
  bool Admit(std::string_view kind, const std::source_location& where) const;

  std::string prefix_;
  std::shared_ptr<LineSink> sink_;
};

// A new logger with the given prefix, writing to the default sink (standard output).
std::shared_ptr<Logger> NewGeneraLog(std::string prefix);

// The line layout, exposed for tests: prefix + "YYYY/MM/DD HH:MM:SS " + "file:line: " + message.
std::string FormatLine(std::string_view prefix, std::time_t when, std::string_view file,
                       unsigned line, std::string_view message);

// "2026-12-15T13:05:09.042Z": RFC 3339, UTC, milliseconds.
std::string FormatUtcTime(std::chrono::system_clock::time_point when);

// The JSON layout, exposed for tests: {"time","level","logger","source"[,"event"],"message",
// fields...} on one line. `when` is written in UTC with milliseconds (RFC 3339).
std::string FormatJsonLine(std::string_view prefix, std::chrono::system_clock::time_point when,
                           std::string_view file, unsigned line, Level level,
                           std::string_view event, std::string_view message, Fields fields);

}  // namespace quarl::logx
