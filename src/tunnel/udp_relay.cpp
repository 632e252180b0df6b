// The UDP relay: each tunnel connection gets a UDP socket of its own, connected to the backend.
// Frames from the client become datagrams; datagrams from the backend become frames.
#include "tunnel/packet.h"
#include "tunnel/ws_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <memory>

namespace quarl::tunnel {

namespace {

using stream::Error;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
// Large enough for any UDP datagram, so none is ever cut.
constexpr std::size_t DatagramBufferSize = 64 * 1024;
// Room for bursts from the backend while the tunnel connection's write is busy: at the system's
// default (about 200 KiB, a few hundred small datagrams with their overhead) a paced 50,000
// datagrams/s already overflowed it. The kernel caps the request at net.core.rmem_max.
constexpr int BackendReceiveBufferSize = 4 * 1024 * 1024;
constexpr std::size_t MaxDatagramsPerWrite = 32;

// The backend socket as both pumps share it; errors after our own close read as such.
struct BackendSocket {
  explicit BackendSocket(asio::ip::udp::socket s) : socket(std::move(s)) {}
  Error Map(const stream::error_code& ec) const {
    return closed ? Error(stream::MakeError(stream::Errc::ClosedLocally)) : Error(ec);
  }
  void Close() {
    closed = true;
    stream::error_code ignored;
    socket.close(ignored);
  }
  asio::ip::udp::socket socket;
  bool closed = false;
};

// Datagrams from the backend become frames to the client. Whatever has already arrived behind
// the datagram that woke us is taken too (while any datagram still fits uncut), and the frames
// leave together, so that a burst costs one write instead of one per datagram. `active` counts
// the relay as running until this direction, too, has ended.
asio::awaitable<void> backendToClient(std::shared_ptr<logx::Logger> logger,
                                      std::shared_ptr<TunnelStats> stats,
                                      std::shared_ptr<stream::StreamConn> conn,
                                      std::shared_ptr<BackendSocket> backend,
                                      [[maybe_unused]] std::shared_ptr<ActiveRelay> active) {
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[DatagramBufferSize]);
  std::array<UDPPacket, MaxDatagramsPerWrite> batch;
  stream::error_code ignored;
  backend->socket.non_blocking(true, ignored);
  for (;;) {
    auto [receiveError, n] = co_await backend->socket.async_receive(
        asio::buffer(buffer.get(), DatagramBufferSize), asTuple);
    std::size_t used = 0;
    std::size_t count = 0;
    std::size_t bytes = 0;
    while (!receiveError) {
      if (n > MaxUDPPacketSize) {
        // A frame cannot say so large a length: drop the datagram rather than cut it.
        logger->Printf("UDP包超出长度,已丢弃: {}", n);
      } else {
        batch[count++] = NewUDPPacket(std::span(buffer.get() + used, n));
        used += n;
        bytes += n;
      }
      if (count == batch.size() || DatagramBufferSize - used < MaxUDPPacketSize) break;
      // MSG_TRUNC reports the true length of a datagram longer than the room left, which then
      // can only be one too long for a frame: it is dropped above.
      n = backend->socket.receive(asio::buffer(buffer.get() + used, DatagramBufferSize - used),
                                  MSG_TRUNC, receiveError);
      if (receiveError == asio::error::would_block) {
        receiveError = {};
        break;
      }
    }
    if (count > 0) {
      auto [written, writeError] = co_await WriteUDPPackets(*conn, std::span(batch.data(), count));
      if (writeError) {
        logger->Printf("写入UDP packet错误: {}", writeError.Message());
        break;
      }
      stats->datagramsBackendToClient.fetch_add(count, std::memory_order_relaxed);
      stats->bytesBackendToClient.fetch_add(bytes, std::memory_order_relaxed);
    }
    if (receiveError) {
      logger->Printf("UDP转发读取错误: {}", backend->Map(receiveError).Message());
      break;
    }
  }
  co_await conn->Close();
  backend->Close();
}

}  // namespace

asio::awaitable<void> WSServer::processUDP(std::shared_ptr<stream::StreamConn> conn) {
  auto executor = conn->GetExecutor();
  asio::ip::udp::socket socket(executor);
  stream::error_code ec;
  socket.open(udpAddr.protocol(), ec);
  if (!ec) {
    // Best effort: a smaller buffer only makes bursts likelier to be dropped.
    stream::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(BackendReceiveBufferSize), ignored);
    socket.connect(udpAddr, ec);
  }
  if (ec) {
    stats->backendConnectFailures.fetch_add(1, std::memory_order_relaxed);
    logger->Printf("建立UDP转发关联错误: {}", ec.message());
    co_await conn->Close();
    co_return;
  }
  auto backend = std::make_shared<BackendSocket>(std::move(socket));
  auto self = shared_from_this();
  // Active until both directions have ended and dropped their share.
  auto active = std::make_shared<ActiveRelay>(stats, &TunnelStats::activeUDPRelays);

  asio::co_spawn(
      executor,
      [self, conn, backend, active]() -> asio::awaitable<void> {
        for (;;) {
          auto [packet, readError] = co_await ReadToUDPPacket(*conn);
          if (readError) {
            self->logger->Printf("读取UDP Packet错误:{}", readError.Message());
            break;
          }
          auto [sendError, sent] = co_await backend->socket.async_send(
              asio::buffer(packet.Data.data(), packet.Data.size()), asTuple);
          if (sendError) {
            self->logger->Printf("udp转发写入错误: {}", backend->Map(sendError).Message());
            break;
          }
          self->stats->datagramsClientToBackend.fetch_add(1, std::memory_order_relaxed);
          self->stats->bytesClientToBackend.fetch_add(sent, std::memory_order_relaxed);
        }
        co_await conn->Close();
        backend->Close();
      },
      asio::detached);

  asio::co_spawn(executor, backendToClient(logger, stats, conn, backend, active), asio::detached);
}

}  // namespace quarl::tunnel
