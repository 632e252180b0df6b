// StreamConn over a plain TCP socket: the relay's view of a backend connection.
#pragma once

#include "stream/stream_conn.h"

#include <boost/asio/ip/tcp.hpp>

namespace quarl::stream {

class TcpConn : public StreamConn {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);

  // Reads up to the buffer's size; the end of the peer's stream is asio::error::eof.
  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> ReadAvailable(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> Write(asio::const_buffer bytes) override;
  // All pieces in one gathered write.
  asio::awaitable<IoResult> WriteEach(std::span<const asio::const_buffer> pieces) override;
  // shutdown(SHUT_WR): the peer reads the end of the stream, and reading goes on.
  asio::awaitable<Error> EndSending() override;
  // Reads and writes pending in other tasks fail at once; the socket passes to
  // EndRelayedSocket (stream/lingering_close.h). Later calls do nothing.
  asio::awaitable<void> Close() override;

  Endpoint LocalAddr() const override;
  Endpoint RemoteAddr() const override { return remote_; }
  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }

 private:
  Error MapError(const error_code& ec) const;

  asio::ip::tcp::socket socket_;
  Endpoint remote_;
  bool closed_ = false;
  bool peerEnded_ = false;  // its end of stream was read
};

}  // namespace quarl::stream
