// The two small interfaces between the transports and the relays.
#pragma once

#include "stream/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quarl::stream {

namespace asio = boost::asio;
using Endpoint = asio::ip::tcp::endpoint;

// Told that a parked source has input (ByteSource::AsyncWaitReadable); `tag`, the listener's
// own, says which of its waits it is.
class ReadableListener {
 public:
  virtual void Readable(std::size_t tag) = 0;

 protected:
  ~ReadableListener() = default;
};

// Where bytes come from: Read fills part of the buffer, returning at least one byte or an error
// (0 bytes only for an empty buffer).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) = 0;
  // What Read would give without waiting for the peer: 0 bytes when nothing has arrived (an
  // error only when one is known now). A reader can then wait in a small buffer and move to a
  // big one only while bytes keep coming. This default gives nothing.
  virtual asio::awaitable<IoResult> ReadAvailable(asio::mutable_buffer buffer);
  // Returns once Read is likely to give bytes (or its error) without waiting, holding no buffer
  // while it waits: an idle reader then needs none. A source may return early (this default
  // returns at once: its Read does the waiting).
  virtual asio::awaitable<void> WaitReadable();
  // Whether a reader may park now instead of waiting: nothing is in hand, and AsyncWaitReadable
  // can tell when input comes. This default cannot.
  virtual bool CanPark() { return false; }
  // After CanPark: calls `listener->Readable(tag)` on the source's executor once input has come
  // (or the source has ended, failed or been closed); the wait holds the listener and nothing
  // else.
  virtual void AsyncWaitReadable(std::shared_ptr<ReadableListener> listener, std::size_t tag);
  // Before parking and after the wait (`woken`): takes what has come without waiting (over a
  // WebSocket, answering pings) and tells whether Read now has something for the reader (bytes,
  // the end, an error); false: the reader parks (again). A source need not ask its socket again
  // what the wait has just said. This default: true.
  virtual asio::awaitable<bool> TakeReadable(bool woken);
};

// Where bytes go: Write sends all of them or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual asio::awaitable<IoResult> Write(asio::const_buffer bytes) = 0;
  // Writes each piece in order as Write would (over a WebSocket: one binary message each), up to
  // the first failure; the count is that of all pieces written. A transport may send them with
  // one system call, which is the point: this default simply writes one piece after another.
  virtual asio::awaitable<IoResult> WriteEach(std::span<const asio::const_buffer> pieces);
};

// A bidirectional byte stream. All operations of one connection run on its executor (one
// thread's context, or a strand);
// at most one task reads and one writes at a time, and Close may come from either.
// Close makes a Read or Write pending in the other task fail at once.
// Why this side ends a connection, for transports that can tell the peer (a WebSocket close
// status: 1000 normal, 1001 going away).
enum class CloseCause { Normal, GoingAway };

// Why a relay failed, for a peer that asked to be told: a status from the private range
// 4000-4999 and a short UTF-8 text (see docs/protocol.md).
struct CloseReason {
  std::uint16_t code = 0;
  std::string text;
};

class StreamConn : public ByteSource, public ByteSink {
 public:
  virtual asio::awaitable<void> Close() = 0;
  // Close, telling the peer why where the transport can; this default cannot.
  virtual asio::awaitable<void> CloseFor(CloseCause cause);
  // Close, telling the peer why the relay failed where the peer asked for reasons; this default
  // closes as Close does.
  virtual asio::awaitable<void> CloseWithReason(const CloseReason& reason);
  // Half-close: ends this side's stream toward the peer while reading goes on (a TCP FIN, the
  // tunnel subprotocol's end-of-stream message). An error when the transport or its peer cannot
  // (this default): the caller then closes the whole connection instead.
  virtual asio::awaitable<Error> EndSending();
  // After Read has reported the end of the peer's stream: waits for what the transport still
  // carries behind it (a WebSocket's close frame, its pongs) and returns the error that ends
  // the connection. This default returns at once: nothing follows a TCP end of stream.
  virtual asio::awaitable<Error> AwaitEnd();

  virtual Endpoint LocalAddr() const = 0;
  virtual Endpoint RemoteAddr() const = 0;
  // The client address a proxy in front reported (X-Forwarded-For), where the transport has
  // one; empty otherwise.
  virtual std::string_view ForwardedFor() const { return {}; }
  virtual asio::any_io_executor GetExecutor() = 0;
};

// Whether the socket `fd` has bytes, its end or an error to read now, asked without waiting.
bool ReadableNow(int fd);

// Closes `conn` on its own executor, holding it until the close is done, and returns at once:
// how one task ends a connection that another task is using.
void CloseSoon(std::shared_ptr<StreamConn> conn, CloseCause cause = CloseCause::Normal);

class StreamListener {
 public:
  virtual ~StreamListener() = default;

  // The next accepted connection. Fails with Errc::ListenerClosed once the listener has been
  // closed and every connection accepted before that has been handed out.
  virtual asio::awaitable<Result<std::shared_ptr<StreamConn>>> Accept() = 0;
  virtual asio::awaitable<Error> Close() = 0;
  virtual Endpoint Addr() const = 0;
};

// An IPv4 peer of a dual-stack socket as the IPv4 address it is.
Endpoint Unmapped(const Endpoint& endpoint);

// "host:port", an IPv6 host in brackets with its zone: the text form of a network address.
std::string FormatEndpoint(const Endpoint& endpoint);
std::string FormatEndpoint(const asio::ip::address& address, unsigned short port);

}  // namespace quarl::stream
