// TCP tunnel connections: a header naming the connection and the bytes each way, then both
// directions at once, in random pieces, checked where they arrive (the upload at the backend).
#include "context.h"
#include "traffic.h"
#include "wire.h"

#include "tunnel/packet.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <vector>

namespace quarl::bench::soak {

namespace {

// The lambda holds `conn` by reference, which is valid because SendInPieces is awaited to its end
// here.
asio::awaitable<std::string> SendUpload(Context& context, stream::StreamConn& conn,
                                        std::uint64_t id, std::uint64_t size) {
  co_return co_await SendInPieces(
      context.dice, context.pattern, UploadKey(id), size,
      [&conn](asio::const_buffer piece, std::uint64_t sent) -> asio::awaitable<std::string> {
        auto [n, error] = co_await conn.Write(piece);
        co_return error ? fmt::format("upload write after {} bytes: {}", sent, error.Message())
                        : "";
      });
}

// Checks each read against the pattern at its own offset, so a lost, repeated or altered byte
// shows up in the read where it arrives. A size of 0 succeeds without reading.
asio::awaitable<std::string> ReceiveDownload(Context& context, stream::StreamConn& conn,
                                             std::uint64_t id, std::uint64_t size) {
  std::vector<std::uint8_t> buffer(32 * 1024);
  std::uint64_t received = 0;
  while (received < size) {
    auto [got, error] = co_await conn.Read(asio::buffer(buffer));
    // Data is handled before the error, since a read may bring both; the message below then gives
    // the full count.
    if (got > 0) {
      // CheckedTcpConnection looks for the MISMATCH prefix, so both messages must keep it. Testing
      // the length first keeps the comparison within the agreed size.
      if (received + got > size) co_return "MISMATCH: more download bytes than sent";
      if (!context.pattern.Matches(DownloadKey(id), received, buffer.data(), got)) {
        co_return fmt::format("MISMATCH: download bytes {}..{} differ", received, received + got);
      }
      received += got;
      context.tally.bytesDown += got;
    }
    if (error) {
      co_return fmt::format("download ended after {} of {} bytes: {}", received, size,
                            error.Message());
    }
  }
  co_return "";
}

// The header, then both directions; the first failure, or an empty string.
asio::awaitable<std::string> Exchange(Context& context, stream::StreamConn& conn,
                                      const StreamHeader& header) {
  using namespace asio::experimental::awaitable_operators;
  if (auto [n, error] = co_await tunnel::ConnectionHeader{1}.Write(conn); error) {
    co_return "write header: " + error.Message();
  }
  const auto headerBytes = header.Encode();
  if (auto [n, error] = co_await conn.Write(asio::buffer(headerBytes)); error) {
    co_return "write header: " + error.Message();
  }
  // Both directions run at once and both are awaited. Failures are returned as strings, not
  // thrown, so one side failing does not cancel the other. If both fail, the sender's message is
  // the one reported.
  auto [sendFailure, receiveFailure] =
      co_await (SendUpload(context, conn, header.id, header.upload) &&
                ReceiveDownload(context, conn, header.id, header.download));
  co_return !sendFailure.empty() ? sendFailure : receiveFailure;
}

}  // namespace

// Runs one connection after another, starting at a random point in the first second so that the
// workers do not all dial together. The time is checked only between connections, so the last one
// may outlast the traffic period; Drain waits for it.
asio::awaitable<void> TcpWorker(Context& context) {
  const std::uint64_t maxPayload = context.options.maxPayload;
  co_await Sleep(context.dice.Millis(0, 1000));
  for (int round = 0; round < 100000 && context.timeline.Running(); ++round) {
    co_await CheckedTcpConnection(context, PickTunnel(context), context.dice.Between(0, maxPayload),
                                  context.dice.Between(0, maxPayload), false);
    co_await Sleep(context.dice.Millis(0, 100));
  }
}

asio::awaitable<bool> CheckedTcpConnection(Context& context, Tunnel& tunnel, std::uint64_t upload,
                                           std::uint64_t download, bool burst) {
  Tally& tally = context.tally;
  // The header holds the sizes in 32 bits, so larger values would be truncated.
  const StreamHeader header{false, context.nextId++, static_cast<std::uint32_t>(upload),
                            static_cast<std::uint32_t>(download)};
  // Read before dialling, so that a backend fault at any point from here on can be recognised when
  // the connection fails.
  const std::uint64_t generation = tunnel.generation;
  const std::uint64_t backendEpoch = tunnel.tcp.Epoch();
  const bool backendDown = tunnel.tcp.Down();
  ++tally.tcpStarted;
  auto conn = co_await Dial(context, tunnel, generation, fmt::format("connection {}", header.id));
  // Nothing has been counted as open yet, so there is nothing to undo.
  if (!conn) co_return false;
  tally.Opened(true);
  ++tunnel.open;
  Watchdog dog(context.io.get_executor(), conn, ConnectionDeadline);
  const std::string failure = co_await Exchange(context, *conn, header);
  // Stopped as soon as the exchange is over, so the time spent closing does not count as a stall.
  dog.Stop();
  co_await conn->Close();
  --tunnel.open;
  tally.Closed(true);
  if (failure.empty()) {
    ++tally.tcpCompleted;
    if (burst) ++tally.burstCompleted;
    co_return true;
  }
  // A differing epoch counts as a fault even if the backend is up again by now; testing Down()
  // alone would miss that.
  const bool faulted = backendDown || tunnel.tcp.Epoch() != backendEpoch || tunnel.tcp.Down();
  // A fault excuses a connection that was cut short, but not wrong bytes: a mismatch is a loss
  // whatever the backend did.
  if (faulted && !failure.starts_with("MISMATCH")) {
    ++tally.tcpCutByFault;
  } else {
    tally.losses.push_back(fmt::format("connection {} via tunnel {}{}: {}", header.id, tunnel.index,
                                       dog.Fired() ? " (stalled)" : "", failure));
  }
  co_return false;
}

}  // namespace quarl::bench::soak
