// The TCP socket under a stream of this process: a plain socket or a TLS stream over one.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <type_traits>

namespace quarl::stream {

// The socket itself, or the one under a TLS stream (tls::Stream over a beast::tcp_stream):
// where addresses, socket options and closing apply alike.
template <typename Stream>
auto& TcpSocketOf(Stream& stream) {
  if constexpr (std::is_same_v<std::remove_const_t<Stream>, boost::asio::ip::tcp::socket>) {
    return stream;
  } else {
    return stream.next_layer().socket();
  }
}

}  // namespace quarl::stream
