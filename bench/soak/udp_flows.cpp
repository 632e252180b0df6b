// UDP tunnel connections: request datagrams the backend checks and answers with a reply of the
// size each asks for, checked here; one in flight at a time.
#include "context.h"
#include "traffic.h"
#include "wire.h"

#include "tunnel/packet.h"

#include <fmt/format.h>

#include <vector>

namespace quarl::bench::soak {

namespace {

// Datagram `sequence` of connection `id` there and back; the failure, or an empty string.
asio::awaitable<std::string> RoundTrip(Context& context, stream::StreamConn& conn, std::uint64_t id,
                                       std::uint32_t sequence, std::vector<std::uint8_t>& request) {
  // Both sizes count pattern bytes only, so a draw of 0 gives a datagram that is just its 20-byte
  // header.
  const std::size_t size = context.dice.Between(0, 4000);
  const auto replySize = static_cast<std::uint32_t>(context.dice.Between(0, 4000));
  DatagramHeader{id, sequence, replySize}.Encode(request, context.pattern, UploadKey(id), size);
  if (auto [n, error] = co_await tunnel::NewUDPPacket(request).Write(conn); error) {
    co_return fmt::format("datagram {} write: {}", sequence, error.Message());
  }
  // With one datagram in flight, the next packet has to be this one's reply; a late or repeated
  // reply to an earlier datagram fails the sequence check below.
  auto [packet, error] = co_await tunnel::ReadToUDPPacket(conn);
  if (error) co_return fmt::format("datagram {} reply: {}", sequence, error.Message());
  const std::span<const std::uint8_t> reply = packet.Data;
  const auto header = DatagramHeader::Decode(reply);
  // For a request with 100 pattern bytes asking for 50, the request is 120 bytes, the reply must
  // be 70, and the reply's size field must read 120. The header is tested before it is
  // dereferenced, and BodyMatches comes last because it relies on a full header being there.
  if (reply.size() != DatagramHeader::Size + replySize || !header || header->id != id ||
      header->sequence != sequence || header->size != request.size() ||
      !header->BodyMatches(reply, context.pattern, DownloadKey(id))) {
    co_return fmt::format("MISMATCH: reply to datagram {} ({} bytes, expected {})", sequence,
                          reply.size(), DatagramHeader::Size + replySize);
  }
  ++context.tally.udpDatagrams;
  context.tally.udpBytes += request.size() + reply.size();
  co_return "";
}

// Runs one connection from dial to close. The first failure stops the round trips, but the
// clean-up below still runs, so each Opened is paired with a Closed. A failed dial returns before
// either, already recorded by Dial, and leaves the connection counted as started only.
asio::awaitable<void> UdpConnection(Context& context, Tunnel& tunnel) {
  Tally& tally = context.tally;
  const std::uint64_t id = context.nextId++;
  const std::uint64_t generation = tunnel.generation;
  ++tally.udpStarted;
  auto conn = co_await Dial(context, tunnel, generation, fmt::format("udp connection {}", id));
  if (!conn) co_return;
  tally.Opened(false);
  // One deadline covers the connection header, all the round trips and the pauses between them,
  // not each trip separately.
  Watchdog dog(context.io.get_executor(), conn, ConnectionDeadline);
  std::string failure;
  if (auto [n, error] = co_await tunnel::ConnectionHeader{0}.Write(*conn); error) {
    failure = "write header: " + error.Message();
  }
  const auto datagrams = static_cast<std::uint32_t>(context.dice.Between(5, 30));
  std::vector<std::uint8_t> request;
  // A failed header write leaves `failure` set, so no datagram is sent. The request buffer is
  // reused, as Encode replaces its contents.
  for (std::uint32_t sequence = 0; failure.empty() && sequence < datagrams; ++sequence) {
    failure = co_await RoundTrip(context, *conn, id, sequence, request);
    if (failure.empty() && context.dice.Between(0, 2) == 0) {
      co_await Sleep(context.dice.Millis(0, 50));
    }
  }
  // Stopped before the close, so that a slow close is not taken for a stall. Fired() still answers
  // afterwards, which lets the loss below be marked as stalled.
  dog.Stop();
  co_await conn->Close();
  tally.Closed(false);
  if (failure.empty()) {
    ++tally.udpCompleted;
  } else {
    tally.losses.push_back(fmt::format("udp connection {} via tunnel {}{}: {}", id, tunnel.index,
                                       dog.Fired() ? " (stalled)" : "", failure));
  }
}

}  // namespace

asio::awaitable<void> UdpWorker(Context& context) {
  co_await Sleep(context.dice.Millis(0, 1000));
  // The timeline is checked only between connections: one that has begun when the run ends is
  // still carried through.
  for (int round = 0; round < 100000 && context.timeline.Running(); ++round) {
    co_await UdpConnection(context, PickTunnel(context));
    co_await Sleep(context.dice.Millis(0, 100));
  }
}

}  // namespace quarl::bench::soak
