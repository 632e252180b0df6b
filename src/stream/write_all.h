// Writing all of a gathered write with as few system calls as the socket allows.
#pragma once

#include "stream/deadline.h"
#include "stream/error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>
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

// Writes all of `buffers` to a stream socket (TCP or Unix) by `deadline`. What the system takes at
// once leaves in one non-blocking send with no timer armed, which is all of a small write to a
// socket with room in its send buffer (a reply, a header, a control frame); only the rest is
// written as a bounded wait (WithDeadline). A deadline already passed sends nothing.
template <typename Socket, typename ConstBufferSequence>
boost::asio::awaitable<error_code> WriteWithin(Socket& socket, const ConstBufferSequence& buffers,
                                               Clock::time_point deadline) {
  namespace asio = boost::asio;
  if (Clock::now() >= deadline) co_return TimedOut().Code();
  std::array<iovec, 8> pieces;
  std::size_t count = 0;
  std::size_t total = 0;
  bool gathered = true;  // every piece is in `pieces`
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    const asio::const_buffer piece(*it);
    if (count == pieces.size()) {
      gathered = false;
      break;
    }
    pieces[count++] = {const_cast<void*>(piece.data()), piece.size()};
    total += piece.size();
  }
  std::size_t done = 0;
  if (gathered) {
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return error_code(errno, boost::system::system_category());
    }
    done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    if (done == total) co_return error_code{};
  }
  std::vector<asio::const_buffer> rest;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::const_buffer piece(*it);
    const std::size_t skipped = std::min(done, piece.size());
    done -= skipped;
    piece += skipped;
    if (piece.size() > 0) rest.push_back(piece);
  }
  auto writing =
      asio::async_write(socket, rest, TransferAllAtOnce{}, asio::as_tuple(asio::use_awaitable));
  auto [ec, written] = co_await WithDeadlineAsTuple(std::move(writing), deadline);
  co_return ec;
}

}  // namespace quarl::stream
