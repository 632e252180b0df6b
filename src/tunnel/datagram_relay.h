// The two directions of a UDP relay over a tunnel connection, for any place datagrams come from
// and go to: the server's backend socket, the client's local peers. Datagrams become frames in
// batches, one gathered write each; frames become datagrams one by one.
#pragma once

#include "stream/stream_conn.h"
#include "tunnel/packet.h"

#include <boost/asio/error.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quarl::tunnel {

// Above any UDP payload: a datagram received into this much room is never cut.
constexpr std::size_t MaxDatagramSize = 64 * 1024;

// Datagrams taken in one go, held until they leave together as frames. They are received into
// the batch's own buffer (Room, Take) or handed over whole (Add).
class DatagramBatch {
 public:
  // Where the next datagram is received. While the batch is not Full there is room for any
  // datagram that fits a frame, so a receive that reports more than the room was one too long.
  asio::mutable_buffer Room() {
    // Only a source that receives in place needs the buffer (the client's peers hand theirs over).
    if (!buffer_) buffer_.reset(new std::uint8_t[MaxDatagramSize]);
    return asio::buffer(buffer_.get() + used_, MaxDatagramSize - used_);
  }
  // Takes the `size` bytes received into Room as the next datagram; false for one too long for
  // a frame, which is dropped rather than cut.
  bool Take(std::size_t size);
  // Takes a datagram received elsewhere (at most MaxUDPPacketSize bytes), without copying it.
  void Add(std::vector<std::uint8_t> datagram);

  bool Full() const {
    return count_ == packets_.size() || MaxDatagramSize - used_ < MaxUDPPacketSize;
  }
  bool Empty() const { return count_ == 0; }
  std::size_t Count() const { return count_; }
  std::size_t Bytes() const { return bytes_; }
  std::span<const UDPPacket> Packets() const { return std::span(packets_.data(), count_); }
  void Clear();

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::array<UDPPacket, MaxFramesPerWrite> packets_;
  std::size_t count_ = 0;
  std::size_t used_ = 0;  // of buffer_
  std::size_t bytes_ = 0;
};

// Where DatagramsToFrames takes datagrams from.
template <typename T>
concept DatagramSource = requires(T source, DatagramBatch& batch, std::size_t n) {
  // Waits for the next datagram and adds it to the batch (or drops it, saying why).
  { source.Receive(batch) } -> std::same_as<asio::awaitable<stream::Error>>;
  // Adds a datagram that has already arrived; fails with would_block when none has.
  { source.ReceiveReady(batch) } -> std::same_as<stream::Error>;
  // The batch's `count` datagrams, `bytes` in all, have left as frames.
  source.Framed(n, n);
};

// Where FramesToDatagrams sends datagrams.
template <typename T>
concept DatagramSink = requires(T sink, std::span<const std::uint8_t> datagram) {
  { sink.Send(datagram) } -> std::same_as<asio::awaitable<stream::Error>>;
};

// The failure that ended a direction, on the side it came from; the other is empty.
struct DirectionEnd {
  stream::Error readError;   // receiving a datagram or reading a frame
  stream::Error writeError;  // writing frames or sending a datagram
};

// Datagrams from `from` become frames on `to`: each round waits for one datagram, takes those
// that have arrived behind it while the batch has room, and writes them all in one gathered
// write, so that a burst costs one write instead of one per datagram.
template <DatagramSource Source>
asio::awaitable<DirectionEnd> DatagramsToFrames(std::shared_ptr<Source> from,
                                                std::shared_ptr<stream::StreamConn> to) {
  DatagramBatch batch;
  for (;;) {
    stream::Error receiveError = co_await from->Receive(batch);
    while (!receiveError && !batch.Full()) receiveError = from->ReceiveReady(batch);
    if (receiveError == asio::error::would_block) receiveError = {};
    if (!batch.Empty()) {
      auto [written, writeError] = co_await WriteUDPPackets(*to, batch.Packets());
      if (writeError) co_return DirectionEnd{{}, writeError};
      from->Framed(batch.Count(), batch.Bytes());
      batch.Clear();
    }
    if (receiveError) co_return DirectionEnd{receiveError, {}};
  }
}

// Frames from `from` become datagrams sent to `to`, one by one.
template <DatagramSink Sink>
asio::awaitable<DirectionEnd> FramesToDatagrams(std::shared_ptr<stream::StreamConn> from,
                                                std::shared_ptr<Sink> to) {
  for (;;) {
    auto [packet, readError] = co_await ReadToUDPPacket(*from);
    if (readError) co_return DirectionEnd{readError, {}};
    stream::Error sendError = co_await to->Send(packet.Data);
    if (sendError) co_return DirectionEnd{{}, sendError};
  }
}

}  // namespace quarl::tunnel
