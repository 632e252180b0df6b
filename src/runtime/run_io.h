// Runs an io_context on this thread until it stops, surviving faults that escape a handler.
#pragma once

#include <boost/asio/io_context.hpp>

#include <string_view>

namespace quarl::runtime {

// A fault thrown out of a completion handler is reported on stderr and the loop goes on: one
// bad connection must not end every other one.
void RunIoContext(boost::asio::io_context& io, std::string_view program);

}  // namespace quarl::runtime
