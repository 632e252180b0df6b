#include "proxy_protocol/reader.h"

#include "stream/deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

namespace quarl::proxy_protocol {

asio::awaitable<stream::Result<Header>> ReadHeader(asio::ip::tcp::socket& socket,
                                                   std::chrono::steady_clock::time_point deadline) {
  std::string received;
  for (;;) {
    auto [progress, error] = Parse(received);
    if (error) co_return error;
    if (progress.header) co_return *progress.header;
    // Exactly what the parser still needs: a version 1 line is read a byte or two at a time
    // near its end, so nothing behind it is taken.
    const std::size_t had = received.size();
    received.resize(had + progress.more);
    auto reading = asio::async_read(socket, asio::buffer(received.data() + had, progress.more),
                                    asio::as_tuple(asio::use_awaitable));
    auto [readError, n] = co_await stream::WithDeadlineAsTuple(std::move(reading), deadline);
    if (readError) co_return stream::Error(readError);
  }
}

}  // namespace quarl::proxy_protocol
