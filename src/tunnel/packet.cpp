#include "tunnel/packet.h"

#include <boost/asio/error.hpp>

#include <fmt/format.h>

#include <array>

namespace quarl::tunnel {

namespace {

using stream::Error;

Error MakeError(Errc e) {
  return stream::error_code(static_cast<int>(e), TunnelCategory());
}

// Reads exactly two bytes as a big-endian signed 16-bit number. The end of the stream after
// one byte is an unexpected end; every other failure passes unchanged.
asio::awaitable<stream::Result<std::int16_t>> ReadInt16(stream::ByteSource& source) {
  std::array<std::uint8_t, 2> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    auto [n, error] = co_await source.Read(asio::buffer(bytes.data() + have, bytes.size() - have));
    have += n;
    if (error && have < bytes.size()) {
      if (have == 1 && error == asio::error::eof) {
        co_return stream::MakeError(stream::Errc::UnexpectedEof);
      }
      co_return error;
    }
  }
  co_return static_cast<std::int16_t>((bytes[0] << 8) | bytes[1]);
}

std::array<std::uint8_t, 2> EncodeInt16(std::int16_t value) {
  const auto bits = static_cast<std::uint16_t>(value);
  return {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

}  // namespace

const boost::system::error_category& TunnelCategory() {
  static const stream::Category category("quarl.tunnel", [](int value) -> std::string {
    switch (static_cast<Errc>(value)) {
      case Errc::PacketOverrun:
        return "读取UDP包超出长度";
      case Errc::InvalidLength:
        return "UDP包长度无效";
    }
    return "tunnel error";
  });
  return category;
}

asio::awaitable<stream::Result<std::int64_t>> ConnectionHeader::Write(
    stream::ByteSink& sink) const {
  const auto bytes = EncodeInt16(ConnectionType);
  auto [n, error] = co_await sink.Write(asio::buffer(bytes));
  if (error) co_return error;
  co_return std::int64_t{2};
}

asio::awaitable<stream::Result<std::int64_t>> UDPPacket::Write(stream::ByteSink& sink) const {
  co_return co_await WriteUDPPackets(sink, std::span(this, 1));
}

asio::awaitable<stream::Result<std::int64_t>> WriteUDPPackets(stream::ByteSink& sink,
                                                              std::span<const UDPPacket> packets) {
  std::int64_t total = 0;
  while (!packets.empty()) {
    const std::size_t count = std::min(packets.size(), MaxFramesPerWrite);
    std::array<std::array<std::uint8_t, 2>, MaxFramesPerWrite> lengths;
    std::array<asio::const_buffer, 2 * MaxFramesPerWrite> pieces;
    for (std::size_t i = 0; i < count; ++i) {
      lengths[i] = EncodeInt16(packets[i].Len);
      pieces[2 * i] = asio::buffer(lengths[i]);
      pieces[2 * i + 1] = asio::buffer(packets[i].Data.data(), packets[i].Data.size());
    }
    auto [n, error] = co_await sink.WriteEach(std::span(pieces.data(), 2 * count));
    total += static_cast<std::int64_t>(n);
    if (error) co_return stream::Result<std::int64_t>(total, error);
    packets = packets.subspan(count);
  }
  co_return total;
}

asio::awaitable<stream::Result<ConnectionHeader>> ReadToConnectionHeader(
    stream::ByteSource& source) {
  auto [value, error] = co_await ReadInt16(source);
  co_return stream::Result<ConnectionHeader>(ConnectionHeader{value}, error);
}

UDPPacket NewUDPPacket(std::span<const std::uint8_t> bytes) {
  UDPPacket packet;
  packet.Len = static_cast<std::int16_t>(bytes.size());
  packet.Data = bytes;
  return packet;
}

UDPPacket UDPPacket::Owning(std::vector<std::uint8_t> bytes) {
  UDPPacket packet;
  packet.owned_ = std::move(bytes);
  packet.Len = static_cast<std::int16_t>(packet.owned_.size());
  packet.Data = packet.owned_;
  return packet;
}

asio::awaitable<stream::Result<UDPPacket>> ReadToUDPPacket(stream::ByteSource& source) {
  auto [length, error] = co_await ReadInt16(source);
  if (error) co_return error;
  if (length < 0) {
    co_return Error(MakeError(Errc::InvalidLength).Code(),
                    fmt::format("UDP包长度无效: {}", length));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  std::size_t count = 0;
  // One read even for an empty frame, as the format's readers always issue.
  do {
    auto [n, readError] =
        co_await source.Read(asio::buffer(bytes.data() + count, bytes.size() - count));
    if (readError) co_return readError;
    count += n;
    if (count > bytes.size()) co_return MakeError(Errc::PacketOverrun);
  } while (count < bytes.size());
  co_return UDPPacket::Owning(std::move(bytes));
}

}  // namespace quarl::tunnel
