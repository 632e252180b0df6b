// StreamConn over a plain TCP socket: the relay's view of a backend connection.
#pragma once

#include "stream/stream_conn.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <limits>
#include <memory>

namespace quarl::stream {

// The condition for writing a whole gathered write, offering the socket everything left at each
// call. Asio's own (transfer_all) offers at most 64 KiB: a relay's 128 KiB of frames would leave
// as 64 KiB, 64 KiB and a sliver of frame headers, three system calls and a segment of its own.
struct TransferAllAtOnce {
  std::size_t operator()(const error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

// Waits until `socket` has input, its peer's end or an error to report, holding no buffer
// meanwhile. It peeks at one byte, which the reactor retries as input arrives: unlike a bare wait
// for readability, it cannot miss input that came before the wait began. Returns nothing when
// input is there, else the end (asio::error::eof) or the error a read would meet, which the
// caller reports instead of reading: a read would wait for a signal that has already come.
asio::awaitable<error_code> WaitForInput(asio::ip::tcp::socket& socket);

class TcpConn : public StreamConn, public std::enable_shared_from_this<TcpConn> {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);

  // Reads up to the buffer's size; the end of the peer's stream is asio::error::eof.
  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override;
  asio::awaitable<void> WaitReadable() override;
  asio::awaitable<IoResult> Write(asio::const_buffer bytes) override;
  // All pieces in one gathered write.
  asio::awaitable<IoResult> WriteEach(std::span<const asio::const_buffer> pieces) override;
  // Reads and writes pending in other tasks fail at once; the socket ends as
  // EndRelayedSocket (stream/lingering_close.h) says. Later calls do nothing.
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
  error_code waitError_;    // what WaitReadable met instead of input
};

}  // namespace quarl::stream
