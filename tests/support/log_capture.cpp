/*
 * Stores the lines that loggers write, in order of arrival, under one mutex that readers take too.
 * Each new line wakes the waiters, which search the stored lines again.
 */
#include "support/log_capture.h"

#include <unistd.h>

#include <cstdlib>

namespace quarl::testing {

void LogCapture::WriteLine(std::string_view line) {
  // QUARL_TEST_LOGS=1 also shows the lines, for debugging a test.
  static const bool echo = std::getenv("QUARL_TEST_LOGS") != nullptr;
  if (echo) (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
  changed_.notify_all();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so the caller can walk it while loggers go on
  // writing.
  return lines_;
}

void LogCapture::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait too, so a line captured earlier counts at once.
  // Clear first to wait for a fresh one.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

std::size_t LogCapture::Count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

LogCapture& Logs() {
  static auto* capture = new LogCapture();  // lives as long as the process: loggers keep it
  return *capture;
}

}  // namespace quarl::testing
