/*
 * Builds each log line as text and passes it to the logger's sink, which for a file descriptor
 * writes it under a lock. A logger takes the default sink when it is created and keeps it, so
 * SetDefaultSink affects only loggers made afterwards.
 */
#include "utils/logx/logx.h"

#include <unistd.h>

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
// A function-local static is built on first use, so loggers created during static initialisation
// find a sink. Callers must hold defaultSinkMutex while they touch the slot.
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

Logger::Logger(std::string prefix, std::shared_ptr<LineSink> sink)
    : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void Logger::Write(const std::source_location& where, std::string_view message) const {
  sink_->WriteLine(
      FormatLine(prefix_, std::time(nullptr), where.file_name(), where.line(), message));
}

std::string FormatLine(std::string_view prefix, std::time_t when, std::string_view file,
                       unsigned line, std::string_view message) {
  std::tm local{};
  // Fills a local buffer, where localtime would share one between threads.
  localtime_r(&when, &local);
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string out;
  // The 32 covers 20 characters of date and time, 3 of separators, the newline and a line number
  // of up to 8 digits.
  out.reserve(prefix.size() + file.size() + message.size() + 32);
  fmt::format_to(std::back_inserter(out), "{}{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}", prefix,
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec, file, line, message);
  // The empty test comes first because back() on an empty view is undefined.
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
