/*
 * Calls run() again after a std::exception escapes a handler, which needs no restart(); a normal
 * return ends the loop.
 */
#include "runtime/run_io.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

namespace quarl::runtime {

void RunIoContext(boost::asio::io_context& io, std::string_view program) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& fault) {
      fmt::print(stderr, "{}: unexpected fault: {}\n", program, fault.what());
    }
  }
}

}  // namespace quarl::runtime
