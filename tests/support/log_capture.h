// Captures the lines every logger writes, so tests can match real log output.
#pragma once

#include "utils/logx/logx.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarl::testing {

class LogCapture : public logx::LineSink {
 public:
  void WriteLine(std::string_view line) override;

  std::vector<std::string> Lines() const;
  void Clear();
  // Waits until some line contains `text`; true if it appeared within the time.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // How many lines contain `text` now.
  std::size_t Count(const std::string& text) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The capture installed as the default sink before any test runs (see test_main.cpp).
LogCapture& Logs();

}  // namespace quarl::testing
