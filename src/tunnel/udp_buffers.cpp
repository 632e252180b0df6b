#include "tunnel/udp_buffers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quarl::tunnel {

namespace {

constexpr int SmallestAsked = 256 * 1024;

int Ask(asio::ip::udp::socket& socket, int bytes, int plainOption, int forcedOption,
        BufferCap cap) {
  const int fd = socket.native_handle();
  bool set = cap == BufferCap::PassWhereAllowed &&
             ::setsockopt(fd, SOL_SOCKET, forcedOption, &bytes, sizeof bytes) == 0;
  for (int asked = bytes; !set && asked >= SmallestAsked; asked /= 2) {
    set = ::setsockopt(fd, SOL_SOCKET, plainOption, &asked, sizeof asked) == 0;
  }
  int got = 0;
  socklen_t length = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, plainOption, &got, &length) != 0) return 0;
  return got;
}

}  // namespace

BufferSizes AskForBuffers(asio::ip::udp::socket& socket, int receive, int send, BufferCap cap) {
  BufferSizes sizes;
  if (receive > 0) sizes.receive = Ask(socket, receive, SO_RCVBUF, SO_RCVBUFFORCE, cap);
  if (send > 0) sizes.send = Ask(socket, send, SO_SNDBUF, SO_SNDBUFFORCE, cap);
  return sizes;
}

bool CountDrops(asio::ip::udp::socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

asio::awaitable<stream::Result<ReceivedDatagram>> ReceiveCountingDrops(
    asio::ip::udp::socket& socket, asio::mutable_buffer buffer) {
  for (;;) {
    ReceivedDatagram datagram;
    iovec room{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr message{};
    message.msg_name = datagram.sender.data();
    message.msg_namelen = static_cast<socklen_t>(datagram.sender.capacity());
    message.msg_iov = &room;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) {
      datagram.size = static_cast<std::size_t>(n);
      datagram.sender.resize(message.msg_namelen);
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          std::memcpy(&datagram.dropped, CMSG_DATA(c), sizeof datagram.dropped);
          datagram.dropsReported = true;
        }
      }
      co_return datagram;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return stream::error_code(errno, boost::system::system_category());
    }
    // Nothing yet: wait for the next datagram (closing the socket ends the wait).
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
}

}  // namespace quarl::tunnel
