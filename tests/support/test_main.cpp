#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Loggers take the default sink when they are made, so install the capture first.
  quarl::logx::SetDefaultSink(std::shared_ptr<quarl::logx::LineSink>(
      &quarl::testing::Logs(), [](quarl::logx::LineSink*) {}));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
