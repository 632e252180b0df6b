// A handler for a wait that may last as long as a connection stays idle.
#pragma once

#include <boost/asio/bind_allocator.hpp>

#include <memory>
#include <utility>

namespace quarl::stream {

// Asio gives an operation a block recycled on its thread when one is big enough, so a small
// wait could hold a block sized for the biggest write of late for as long as it waits. An idle
// connection's waits (its sockets' readiness, its keep-alive) get blocks of their own size.
template <typename Handler>
auto LongWait(Handler handler) {
  return boost::asio::bind_allocator(std::allocator<void>(), std::move(handler));
}

}  // namespace quarl::stream
