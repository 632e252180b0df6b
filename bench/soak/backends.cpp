/*
 * Plays the TCP and UDP servers behind the tunnels and checks the bytes that come through them. On
 * TCP, an accept loop starts one session per connection; the session reads a header, then checks
 * the upload and sends the download at the same time. On UDP, one coroutine per tunnel checks each
 * request and answers it from the same socket. Outcomes end up in the shared tally. The epoch ties
 * accept loops and sessions to one opening of the listener, so tasks left from an earlier opening
 * can tell that they are stale.
 */
#include "backends.h"

#include "context.h"
#include "loopback.h"
#include "wire.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

#include <array>
#include <vector>

namespace quarl::bench::soak {

namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

constexpr int TcpBacklog = 1024;

// How a backend connection went: a failure is empty when the upload arrived whole and the
// download was sent. A vanishing client's connection is not checked.
struct Served {
  bool vanishing = false;
  std::string failure;
};

// Reads until the stream ends and returns an empty string on success, else the first mismatch. The
// running count doubles as the offset into the pattern, so chunks may be split anywhere. For a
// vanishing client the bytes are only drained.
asio::awaitable<std::string> ReceiveUpload(Context& context, tcp::socket& socket, std::uint64_t id,
                                           std::uint64_t size, bool vanishing) {
  std::vector<std::uint8_t> buffer(32 * 1024);
  std::uint64_t received = 0;
  for (;;) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(buffer), asTuple);
    if (got > 0 && !vanishing) {
      // Tested before the pattern: with size 100 and 90 received, a read of 20 fails here as
      // surplus rather than as a mismatch.
      if (received + got > size) co_return "more upload bytes than sent";
      if (!context.pattern.Matches(UploadKey(id), received, buffer.data(), got)) {
        co_return fmt::format("upload byte mismatch within bytes {}..{}", received, received + got);
      }
      received += got;
      context.tally.bytesUp += got;
    }
    // Tested after the bytes are handled, so data delivered together with an error still counts.
    if (ec) break;  // the end of the stream (a reset after every byte arrived is fine too)
  }
  if (!vanishing && received != size) {
    co_return fmt::format("upload ended after {} of {} bytes", received, size);
  }
  co_return "";
}

asio::awaitable<std::string> SendDownload(Context& context, tcp::socket& socket, std::uint64_t id,
                                          std::uint64_t size) {
  co_return co_await SendInPieces(
      context.dice, context.pattern, DownloadKey(id), size,
      [&socket](asio::const_buffer piece, std::uint64_t) -> asio::awaitable<std::string> {
        auto [ec, n] = co_await asio::async_write(socket, piece, asTuple);
        co_return ec ? fmt::format("download write: {}", ec.message()) : "";
      });
}

asio::awaitable<Served> Serve(Context& context, tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  StreamHeader::Bytes headerBytes;
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(headerBytes), asTuple);
  if (ec) co_return Served{false, fmt::format("header: {} after {} bytes", ec.message(), got)};
  const auto header = StreamHeader::Decode(headerBytes);
  if (!header) co_return Served{false, "bad header (bytes lost or reordered)"};
  const std::uint64_t id = header->id;
  // Both directions run at once, and both are awaited. Failures come back as strings, not
  // exceptions, so a failed upload check does not cancel the download still being written.
  auto [readResult, writeResult] =
      co_await (ReceiveUpload(context, socket, id, header->upload, header->vanishing) &&
                SendDownload(context, socket, id, header->download));
  if (header->vanishing) co_return Served{true, {}};
  // When both directions fail, only the upload's failure is reported.
  if (!readResult.empty())
    co_return Served{false, fmt::format("connection {}: {}", id, readResult)};
  if (!writeResult.empty()) {
    co_return Served{false, fmt::format("connection {}: {}", id, writeResult)};
  }
  co_return Served{};
}

// Owns the socket, and ends only when a receive is aborted. Bad or corrupted requests are recorded
// as losses and get no reply.
asio::awaitable<void> AnswerDatagrams(Context& context, udp::socket socket, int tunnelIndex) {
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no request is truncated.
  std::vector<std::uint8_t> buffer(65536);
  std::vector<std::uint8_t> reply;
  for (;;) {
    udp::endpoint peer;
    auto [ec, got] = co_await socket.async_receive_from(asio::buffer(buffer), peer, asTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    const std::span<const std::uint8_t> request(buffer.data(), got);
    const auto header = DatagramHeader::Decode(request);
    if (!header) {
      context.tally.losses.push_back(
          fmt::format("udp backend {}: bad datagram of {} bytes", tunnelIndex, got));
      continue;
    }
    if (!header->BodyMatches(request, context.pattern, UploadKey(header->id))) {
      context.tally.losses.push_back(
          fmt::format("udp backend {}: connection {} datagram {} "
                      "corrupted",
                      tunnelIndex, header->id, header->sequence));
      continue;
    }
    // The reply's header carries the length of the request received, while the size the request
    // asked for goes to Encode as the last argument.
    DatagramHeader{header->id, header->sequence, static_cast<std::uint32_t>(got)}.Encode(
        reply, context.pattern, DownloadKey(header->id), header->size);
    co_await socket.async_send_to(asio::buffer(reply), peer, asTuple);
  }
}

}  // namespace

// If listening fails, the epoch and the down flag stay as they were and no loop starts.
boost::system::error_code TcpBackend::Open(Context& context) {
  acceptor_.emplace(context.io);
  if (auto ec = ListenOnLoopback(*acceptor_, port_, TcpBacklog)) return ec;
  down_ = false;
  ++epoch_;
  asio::co_spawn(context.io, AcceptLoop(context, epoch_), asio::detached);
  return {};
}

// Needs an earlier Open, since the acceptor must exist. The epoch moves before anything is closed,
// and the aborted tasks compare it with their own when they resume. Clearing the list invalidates
// every session's iterator, but each session still holds its socket through its own shared
// pointer.
void TcpBackend::Close() {
  down_ = true;
  ++epoch_;
  boost::system::error_code ec;
  acceptor_->close(ec);
  for (auto& session : sessions_) session->close(ec);
  sessions_.clear();
}

asio::awaitable<void> TcpBackend::AcceptLoop(Context& context, std::uint64_t epoch) {
  while (epoch_ == epoch) {
    auto [ec, socket] = co_await acceptor_->async_accept(asTuple);
    if (ec) {
      // Say the loop started at epoch 1: Close makes it 2 and the next Open 3, so the old loop
      // leaves here without touching the new acceptor.
      if (epoch_ != epoch) break;
      // The pause keeps an error that persists, such as running out of descriptors, from spinning
      // the only thread.
      co_await Sleep(10ms);
      continue;
    }
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    sessions_.push_back(shared);
    // A list iterator stays valid while other sessions come and go, so each session can erase its
    // own entry.
    asio::co_spawn(context.io, Session(context, shared, std::prev(sessions_.end()), epoch),
                   asio::detached);
  }
}

asio::awaitable<void> TcpBackend::Session(Context& context, std::shared_ptr<tcp::socket> socket,
                                          Sessions::iterator where, std::uint64_t epoch) {
  ++context.backendSessions;
  // The backend may close during this wait, so the iterator must not be used until the epoch has
  // been compared.
  const Served served = co_await Serve(context, *socket);
  // A close of the backend has closed the socket and forgotten it already.
  const bool cut = epoch_ != epoch;
  if (!cut) {
    sessions_.erase(where);
    boost::system::error_code ec;
    socket->close(ec);
  }
  Tally& tally = context.tally;
  if (served.vanishing) {
    // nothing to check
  } else if (served.failure.empty()) {
    ++tally.backendVerified;
  } else if (cut) {
    ++tally.backendCut;
  } else {
    tally.losses.push_back(fmt::format("backend of tunnel {}: {}", tunnelIndex_, served.failure));
  }
  --context.backendSessions;
}

boost::system::error_code ServeUdpBackend(Context& context, unsigned short port, int tunnelIndex) {
  udp::socket socket(context.io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(Loopback(), port), ec);
  if (ec) return ec;
  // One socket takes the datagrams of every UDP client of its tunnel, while this one thread may
  // be busy elsewhere: at the default size (about 200 KiB) a burst could fill it, and a datagram
  // the kernel drops is a reply that never comes. SO_RCVBUFFORCE passes net.core.rmem_max where
  // the tool may (root); elsewhere the capped size is taken.
  const int bytes = 8 << 20;
  const int fd = socket.native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  // The descriptor is used above, before the move hands the socket to the coroutine.
  asio::co_spawn(context.io, AnswerDatagrams(context, std::move(socket), tunnelIndex),
                 asio::detached);
  return {};
}

}  // namespace quarl::bench::soak
