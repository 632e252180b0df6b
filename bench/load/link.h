// One client connection to the relay under test, whichever its kind: a WebSocket (each Write
// one binary message) or a plain TCP connection.
#pragma once

#include "support.h"

#include "stream/error.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <utility>

namespace quarl::bench::load {

class Link {
 public:
  virtual ~Link() = default;

  // Some bytes, or an error; the end of the peer's stream (a TCP end, a WebSocket close 1000)
  // is asio::error::eof.
  virtual asio::awaitable<stream::IoResult> Read(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<stream::Error> Write(asio::const_buffer bytes) = 0;
  // WebSocket: sends our close and closes the socket; TCP: ends our side, then closes.
  virtual asio::awaitable<void> Close() = 0;
};

// What a ws link sends first: nothing (plain WebSocket-to-TCP bridges), or our connection header.
enum class Opening { None, TcpHeader, UdpHeader };

// The opening a shape's ws links use by default: ours for TCP unless --ws-header none.
Opening StreamOpening(const Options& options);

// Connects (and for ws:// and wss:// completes the handshake and sends `opening`) to options.url.
asio::awaitable<std::pair<std::unique_ptr<Link>, stream::Error>> OpenLink(const Options& options,
                                                                          Opening opening);

// Same, but a failure ends the run, naming connection `index`.
asio::awaitable<std::unique_ptr<Link>> OpenLinkOrFail(const Options& options, Opening opening,
                                                      std::size_t index);

// A link over a connected TCP socket (the backend's side of a relayed connection, too).
std::unique_ptr<Link> MakeTcpLink(asio::ip::tcp::socket socket);

// Fills the whole buffer; the end of the stream before that is an error.
asio::awaitable<stream::Error> ReadExactly(Link& link, asio::mutable_buffer buffer);

}  // namespace quarl::bench::load
