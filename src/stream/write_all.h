// Writing all of a gathered write with as few system calls as the socket allows.
#pragma once

#include "stream/deadline.h"
#include "stream/error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace quarl::stream {

// The condition for writing a whole gathered write, offering the socket everything left at each
// call. Asio's own (transfer_all) offers at most 64 KiB: a relay's 128 KiB of frames would leave
// as 64 KiB, 64 KiB and a sliver of frame headers, three system calls and a segment of its own.
struct TransferAllAtOnce {
  std::size_t operator()(const error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

// Sends what a stream socket (TCP or Unix) takes of `buffers` at once, in one non-blocking
// gathered send: how many bytes it took (0 for a full socket, or for more pieces than one send
// carries; `ec` set on a failure).
template <typename Socket, typename ConstBufferSequence>
std::size_t SendNow(Socket& socket, const ConstBufferSequence& buffers, error_code& ec) {
  namespace asio = boost::asio;
  // Room for a server's batch of frames, each a header and a payload.
  std::array<iovec, 128> pieces;
  std::size_t count = 0;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    const asio::const_buffer piece(*it);
    if (count == pieces.size()) return 0;
    pieces[count++] = {const_cast<void*>(piece.data()), piece.size()};
  }
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    ec = error_code(errno, boost::system::system_category());
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

// What is left of `buffers` once their first `done` bytes have gone.
template <typename ConstBufferSequence>
std::vector<boost::asio::const_buffer> RestOf(const ConstBufferSequence& buffers,
                                              std::size_t done) {
  namespace asio = boost::asio;
  std::vector<asio::const_buffer> rest;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::const_buffer piece(*it);
    const std::size_t skipped = std::min(done, piece.size());
    done -= skipped;
    piece += skipped;
    if (piece.size() > 0) rest.push_back(piece);
  }
  return rest;
}

// Whether a write the socket has taken at once may complete without a turn of the thread's event
// loop: a task whose reads and writes all complete at once (a peer that never stops sending)
// would otherwise keep the thread from its timers and its other connections. Every 16th such
// write on a thread takes a turn.
inline bool MayCompleteAtOnce() {
  thread_local unsigned completedAtOnce = 0;
  return ++completedAtOnce % 16 != 0;
}

// Writes all of `buffers` to a stream socket (TCP or Unix), however long the peer takes (the
// relays' writes: a connection's keep-alive or its close ends one that is stuck). What the
// socket takes at once leaves in one non-blocking send and mostly completes here, without the
// trip through the event loop that an asynchronous write completes by even when the socket took
// it all (MayCompleteAtOnce): a small relayed message costs its one system call. Only the rest
// waits.
template <typename Socket, typename ConstBufferSequence>
boost::asio::awaitable<std::pair<error_code, std::size_t>> WriteAll(
    Socket& socket, const ConstBufferSequence& buffers) {
  namespace asio = boost::asio;
  error_code ec;
  const std::size_t done = SendNow(socket, buffers, ec);
  if (ec || done == asio::buffer_size(buffers)) {
    if (!ec && !MayCompleteAtOnce()) co_await asio::post(asio::use_awaitable);
    co_return std::pair(ec, done);
  }
  auto [writeError, written] = co_await asio::async_write(
      socket, RestOf(buffers, done), TransferAllAtOnce{}, asio::as_tuple(asio::use_awaitable));
  co_return std::pair(writeError, done + written);
}

// Writes all of `buffers` to a stream socket (TCP or Unix) by `deadline`. What the system takes at
// once leaves in one non-blocking send with no timer armed, which is all of a small write to a
// socket with room in its send buffer (a reply, a header, a control frame); only the rest is
// written as a bounded wait (WithDeadline). A deadline already passed sends nothing.
template <typename Socket, typename ConstBufferSequence>
boost::asio::awaitable<error_code> WriteWithin(Socket& socket, const ConstBufferSequence& buffers,
                                               Clock::time_point deadline) {
  namespace asio = boost::asio;
  if (Clock::now() >= deadline) co_return TimedOut().Code();
  error_code ec;
  const std::size_t done = SendNow(socket, buffers, ec);
  if (ec) co_return ec;
  if (done == asio::buffer_size(buffers)) co_return error_code{};
  auto writing = asio::async_write(socket, RestOf(buffers, done), TransferAllAtOnce{},
                                   asio::as_tuple(asio::use_awaitable));
  auto [writeError, written] = co_await WithDeadlineAsTuple(std::move(writing), deadline);
  co_return writeError;
}

}  // namespace quarl::stream
