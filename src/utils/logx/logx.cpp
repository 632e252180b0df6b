#include "utils/logx/logx.h"

#include <unistd.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace quarl::logx {

void FdSink::WriteLine(std::string_view line) {
  std::lock_guard lock(mutex_);
  // One write per line keeps lines whole; loop only for the rare short write on a pipe.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or full output must not take the server down
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::shared_ptr<LineSink> StandardOutput() {
  static const std::shared_ptr<LineSink> stdoutSink = std::make_shared<FdSink>(STDOUT_FILENO);
  return stdoutSink;
}

namespace {
std::atomic<Format> currentFormat{Format::Text};

std::string_view BaseName(std::string_view file) {
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return file;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "info";
}

// The prefix is glued to the date in the text layout ("quarl-client ", "WSServer"); as a
// logger's name it goes without the blanks.
std::string_view LoggerName(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == ' ') prefix.remove_suffix(1);
  return prefix;
}

std::shared_ptr<LineSink>& DefaultSinkSlot() {
  static std::shared_ptr<LineSink> slot = StandardOutput();
  return slot;
}
std::mutex defaultSinkMutex;
}  // namespace

std::shared_ptr<LineSink> SetDefaultSink(std::shared_ptr<LineSink> sink) {
  std::lock_guard lock(defaultSinkMutex);
  std::swap(DefaultSinkSlot(), sink);
  return sink;
}

std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "text") return Format::Text;
  if (name == "json") return Format::Json;
  return std::nullopt;
}

void SetFormat(Format format) {
  currentFormat.store(format, std::memory_order_relaxed);
}

Format CurrentFormat() {
  return currentFormat.load(std::memory_order_relaxed);
}

Logger::Logger(std::string prefix, std::shared_ptr<LineSink> sink)
    : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void Logger::Write(const std::source_location& where, std::string_view message) const {
  if (CurrentFormat() == Format::Json) {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    sink_->WriteLine(FormatJsonLine(prefix_, std::chrono::system_clock::now(), where.file_name(),
                                    where.line(), Level::Info, {}, message, {}));
    return;
  }
  sink_->WriteLine(
      FormatLine(prefix_, std::time(nullptr), where.file_name(), where.line(), message));
}

void Logger::WriteEvent(const std::source_location& where, const Event& event,
                        Fields fields) const {
  sink_->WriteLine(FormatJsonLine(prefix_, std::chrono::system_clock::now(), where.file_name(),
                                  where.line(), event.level, event.key, event.message, fields));
}

std::string FormatUtcTime(std::chrono::system_clock::time_point when) {
  const auto sinceEpoch = when.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  const std::time_t whole = seconds.count();
  std::tm utc{};
  gmtime_r(&whole, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

std::string FormatJsonLine(std::string_view prefix, std::chrono::system_clock::time_point when,
                           std::string_view file, unsigned line, Level level,
                           std::string_view event, std::string_view message, Fields fields) {
  boost::json::object object;
  object["time"] = FormatUtcTime(when);
  object["level"] = LevelName(level);
  object["logger"] = LoggerName(prefix);
  object["source"] = fmt::format("{}:{}", BaseName(file), line);
  if (!event.empty()) object["event"] = event;
  object["message"] = message;
  // The fixed keys above are never overwritten by a field of the same name.
  for (const Field& field : fields) object.emplace(field.name, field.value);
  std::string out = boost::json::serialize(object);
  out.push_back('\n');
  return out;
}

std::string FormatLine(std::string_view prefix, std::time_t when, std::string_view file,
                       unsigned line, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  file = BaseName(file);
  std::string out;
  out.reserve(prefix.size() + file.size() + message.size() + 32);
  fmt::format_to(std::back_inserter(out), "{}{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}", prefix,
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec, file, line, message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

std::shared_ptr<Logger> NewGeneraLog(std::string prefix) {
  std::shared_ptr<LineSink> sink;
  {
    std::lock_guard lock(defaultSinkMutex);
    sink = DefaultSinkSlot();
  }
  return std::make_shared<Logger>(std::move(prefix), std::move(sink));
}

}  // namespace quarl::logx
