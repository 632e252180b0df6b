// The tunnel stream format: a 2-byte connection header, then for UDP a sequence of datagram
// frames (2-byte length, then the datagram). All integers are big-endian and signed.
#pragma once

#include "stream/stream_conn.h"

#include <cstdint>
#include <span>
#include <vector>

namespace quarl::tunnel {

namespace asio = boost::asio;

enum class Errc {
  PacketOverrun = 1,  // "读取UDP包超出长度": a source gave more bytes than it was offered
  InvalidLength,      // a frame length with its top bit set
};
const boost::system::error_category& TunnelCategory();

// The largest datagram a frame can carry.
constexpr std::size_t MaxUDPPacketSize = 32767;
// WriteUDPPackets hands the sink at most this many frames per WriteEach.
constexpr std::size_t MaxFramesPerWrite = 32;

struct ConnectionHeader {
  std::int16_t ConnectionType = 0;  // 1: TCP, 0: UDP

  // One write of the two bytes; returns 2, or 0 and the error.
  asio::awaitable<stream::Result<std::int64_t>> Write(stream::ByteSink& sink) const;
};

class UDPPacket {
 public:
  std::int16_t Len = 0;
  // The caller's bytes, or the frame's own for one that was read or made with Owning (moving
  // keeps those valid, copying does not).
  std::span<const std::uint8_t> Data;

  // A frame over bytes of its own (at most MaxUDPPacketSize).
  static UDPPacket Owning(std::vector<std::uint8_t> bytes);
  // Whether Data is the frame's own bytes.
  bool OwnsData() const { return Data.data() == owned_.data() && Data.size() == owned_.size(); }

  // Two writes, the length and then the data (also when empty); returns 2 + the data written.
  asio::awaitable<stream::Result<std::int64_t>> Write(stream::ByteSink& sink) const;

 private:
  std::vector<std::uint8_t> owned_;
};

// Writes the frames in order, each as its Write would, handing the sink several frames per
// WriteEach so that a transport can send them in one system call. Returns the bytes written up
// to the first failure, and that failure.
asio::awaitable<stream::Result<std::int64_t>> WriteUDPPackets(stream::ByteSink& sink,
                                                              std::span<const UDPPacket> packets);

asio::awaitable<stream::Result<ConnectionHeader>> ReadToConnectionHeader(
    stream::ByteSource& source);

// A frame over the caller's bytes (at most MaxUDPPacketSize), not copied.
UDPPacket NewUDPPacket(std::span<const std::uint8_t> bytes);

asio::awaitable<stream::Result<UDPPacket>> ReadToUDPPacket(stream::ByteSource& source);

}  // namespace quarl::tunnel
