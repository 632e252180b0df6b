// Two ends of one loopback TCP connection, and a peer that never stops sending.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace quarl::testing {

// `theirs` may run on an executor of its own: a peer on another thread, as a real one is.
struct Loopback {
  explicit Loopback(boost::asio::any_io_executor executor) : Loopback(executor, executor) {}
  Loopback(boost::asio::any_io_executor ourExecutor, boost::asio::any_io_executor theirExecutor)
      : ours(ourExecutor), theirs(theirExecutor) {
    boost::asio::ip::tcp::acceptor acceptor(theirExecutor,
                                            {boost::asio::ip::make_address("127.0.0.1"), 0});
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(theirs);
  }
  // Room for megabytes in flight from them to us: once filled, every read of ours finds bytes
  // waiting while they keep sending.
  void MakeRoomForAFlood() {
    constexpr int BufferSize = 4 << 20;
    ours.set_option(boost::asio::socket_base::receive_buffer_size(BufferSize));
    theirs.set_option(boost::asio::socket_base::send_buffer_size(BufferSize));
  }

  boost::asio::ip::tcp::socket ours;
  boost::asio::ip::tcp::socket theirs;
};

// Writes to `socket` as fast as it can until a write fails or `limit` has passed.
inline boost::asio::awaitable<void> SendWithoutEnd(boost::asio::ip::tcp::socket& socket,
                                                   std::chrono::steady_clock::duration limit) {
  const auto stopAt = std::chrono::steady_clock::now() + limit;
  const std::vector<char> chunk(64 * 1024, 'x');
  while (std::chrono::steady_clock::now() < stopAt) {
    auto [ec, n] = co_await boost::asio::async_write(
        socket, boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
  }
}

}  // namespace quarl::testing
