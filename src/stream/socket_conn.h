// StreamConn over a plain stream socket, TCP or Unix: the relay's view of a backend connection
// and the client's of a local one.
#pragma once

#include "stream/stream_conn.h"

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace quarl::stream {

class SocketConn : public StreamConn {
 public:
  explicit SocketConn(asio::ip::tcp::socket socket);
  // A Unix socket has no network addresses: both are the unspecified address with port 0.
  explicit SocketConn(asio::local::stream_protocol::socket socket);

  // Reads up to the buffer's size; the end of the peer's stream is asio::error::eof.
  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> ReadAvailable(asio::mutable_buffer buffer) override;
  // The socket's readiness (or its end, or Close).
  asio::awaitable<void> WaitReadable() override;
  bool CanPark() override { return !closed_; }
  void AsyncWaitReadable(std::shared_ptr<ReadableListener> listener, std::size_t tag) override;
  // Whether the socket is readable now (bytes, its end or an error), asked without waiting;
  // after the wait, true at once: the wait has said so, and the read tells.
  asio::awaitable<bool> TakeReadable(bool woken) override;
  asio::awaitable<IoResult> Write(asio::const_buffer bytes) override;
  // All pieces in one gathered write.
  asio::awaitable<IoResult> WriteEach(std::span<const asio::const_buffer> pieces) override;
  // shutdown(SHUT_WR): the peer reads the end of the stream, and reading goes on.
  asio::awaitable<Error> EndSending() override;
  // Reads and writes pending in other tasks fail at once; the socket passes to
  // EndRelayedSocket (stream/lingering_close.h). Later calls do nothing.
  asio::awaitable<void> Close() override;

  Endpoint LocalAddr() const override { return local_; }
  Endpoint RemoteAddr() const override { return remote_; }
  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }

 private:
  Error MapError(const error_code& ec) const;

  // Before the socket: they are read from it before it changes kind.
  Endpoint local_;
  Endpoint remote_;
  // Either kind, through the one code of this class.
  asio::generic::stream_protocol::socket socket_;
  bool closed_ = false;
  bool peerEnded_ = false;  // its end of stream was read
};

}  // namespace quarl::stream
