// ReadToConnectionHeader and ReadToUDPPacket over a scripted source that hands the stream out
// in reads of varying size. Byte 0 seeds the read sizes and picks how the stream ends; the rest
// is the stream: a connection header, then UDP frames, each checked against a plain parse.
#include "tunnel/packet.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace asio = boost::asio;
using namespace quarl;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Stands in for the connection under the packet readers. It borrows the input bytes, so they must
// outlive it, and the same seed always gives the same read sizes.
class ScriptedSource : public stream::ByteSource {
 public:
  ScriptedSource(const std::uint8_t* data, std::size_t size, std::uint32_t seed, bool reset)
      : data_(data), size_(size), state_(seed | 1), reset_(reset) {}

  asio::awaitable<stream::IoResult> Read(asio::mutable_buffer buffer) override {
    ++reads_;
    // Tested before the end of the stream, so an empty buffer gets zero bytes and no error even
    // there.
    if (buffer.size() == 0) co_return stream::IoResult{};
    if (pos_ == size_) {
      co_return stream::IoResult{0, reset_ ? stream::Error(asio::error::connection_reset)
                                           : stream::Error(asio::error::eof)};
    }
    state_ = state_ * 1103515245u + 12345u;
    // About one read in eight may fill the whole buffer, the others give 1 to 5 bytes: a shifted
    // state of 8 asks for buffer.size(), 9 asks for 1 + 9 % 5 = 5. The min below keeps n at 1 or
    // more, so every read here moves on.
    const std::size_t want = (state_ >> 16) % 8 == 0 ? buffer.size() : 1 + (state_ >> 16) % 5;
    const std::size_t n = std::min({want, buffer.size(), size_ - pos_});
    std::memcpy(buffer.data(), data_ + pos_, n);
    pos_ += n;
    co_return stream::IoResult{n, {}};
  }

  std::size_t reads_ = 0;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint32_t state_;
  bool reset_;
};

asio::awaitable<void> Drive(const std::uint8_t* data, std::size_t size, std::uint8_t control) {
  ScriptedSource source(data, size, control * 2654435761u, (control & 0x80) != 0);
  auto [header, headerError] = co_await tunnel::ReadToConnectionHeader(source);
  if (size < 2) {
    Check(static_cast<bool>(headerError));
    if (size == 1)
      Check(headerError == stream::MakeError(stream::Errc::UnexpectedEof) ||
            headerError == asio::error::connection_reset);
    co_return;
  }
  Check(!headerError);
  // Big-endian and signed: bytes 01 02 give 258, FF FE give -2.
  Check(header.ConnectionType == static_cast<std::int16_t>((data[0] << 8) | data[1]));
  std::size_t pos = 2;
  for (int frames = 0; frames < 10000; ++frames) {
    auto [packet, error] = co_await tunnel::ReadToUDPPacket(source);
    if (size - pos < 2) {
      Check(static_cast<bool>(error));
      co_return;
    }
    const auto length = static_cast<std::int16_t>((data[pos] << 8) | data[pos + 1]);
    // Must come before the casts to size_t below, where a negative length would turn huge. Bytes
    // 80 00 give -32768, refused whatever follows them.
    if (length < 0) {
      Check(error.Code() == boost::system::error_code(static_cast<int>(tunnel::Errc::InvalidLength),
                                                      tunnel::TunnelCategory()));
      co_return;
    }
    if (size - pos - 2 < static_cast<std::size_t>(length)) {
      Check(static_cast<bool>(error));
      co_return;
    }
    Check(!error);
    Check(packet.Len == length && packet.Data.size() == static_cast<std::size_t>(length) &&
          packet.OwnsData());
    Check(length == 0 || std::memcmp(packet.Data.data(), data + pos + 2, length) == 0);
    // The frame was found to fit, so pos never passes size and size - pos cannot wrap. A frame of
    // length 3 moves pos by 5.
    pos += 2 + static_cast<std::size_t>(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await Drive(data + 1, size - 1, control);
        finished = true;
      },
      asio::detached);
  io.run();
  // An exception out of Drive is dropped by detached, and a coroutine left waiting lets run()
  // return; either leaves finished false.
  Check(finished);
  return 0;
}
