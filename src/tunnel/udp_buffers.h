// A UDP socket's kernel buffers, asked for large where bursts must not be dropped, and the count
// of datagrams the system dropped for want of room.
#pragma once

#include "stream/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>

namespace quarl::tunnel {

namespace asio = boost::asio;

// Whether a buffer may pass the system's cap (net.core.rmem_max, wmem_max) with
// SO_RCVBUFFORCE/SO_SNDBUFFORCE, which a process with CAP_NET_ADMIN is allowed.
enum class BufferCap { Respect, PassWhereAllowed };

// What the system reports after the request (Linux reports twice the bytes asked for, its
// bookkeeping included).
struct BufferSizes {
  int receive = 0;
  int send = 0;
};

// Asks for `receive` and `send` bytes (0: leave that one as it is). A forced request that is
// refused falls back to the plain option, which the system caps; a plain one that fails is
// retried at half the size, down to 256 KiB. Best effort: a smaller buffer only makes bursts
// likelier to be dropped.
BufferSizes AskForBuffers(asio::ip::udp::socket& socket, int receive, int send, BufferCap cap);

// Has the system report, with each datagram received, how many it has dropped on this socket
// since the option was set (SO_RXQ_OVFL). False where it cannot.
bool CountDrops(asio::ip::udp::socket& socket);

// One datagram received with its sender, and the system's drop count when it came with it.
struct ReceivedDatagram {
  std::size_t size = 0;
  asio::ip::udp::endpoint sender;
  bool dropsReported = false;
  std::uint32_t dropped = 0;  // since CountDrops, as the system counts (it wraps at 2^32)
};

// Waits until the socket is readable, then receives one datagram with recvmsg, which alone
// gives the ancillary data that carries the drop count. A datagram longer than `buffer` is cut
// and reports its whole length.
asio::awaitable<stream::Result<ReceivedDatagram>> ReceiveCountingDrops(
    asio::ip::udp::socket& socket, asio::mutable_buffer buffer);

}  // namespace quarl::tunnel
