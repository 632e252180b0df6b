// The UDP relay: each tunnel connection gets a UDP socket of its own, connected to the backend.
// Frames from the client become datagrams; datagrams from the backend become frames.
#include "tunnel/packet.h"
#include "tunnel/ws_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  auto active = std::make_shared<ActiveRelay>(stats->activeUDPRelays);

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

  asio::co_spawn(
      executor,
      [self, conn, backend, active]() -> asio::awaitable<void> {
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[DatagramBufferSize]);
        for (;;) {
          auto [receiveError, n] = co_await backend->socket.async_receive(
              asio::buffer(buffer.get(), DatagramBufferSize), asTuple);
          if (receiveError) {
            self->logger->Printf("UDP转发读取错误: {}", backend->Map(receiveError).Message());
            break;
          }
          if (n > MaxUDPPacketSize) {
            // A frame cannot say so large a length: drop the datagram rather than cut it.
            self->logger->Printf("UDP包超出长度,已丢弃: {}", n);
            continue;
          }
          auto [written, writeError] =
              co_await NewUDPPacket(std::span(buffer.get(), n)).Write(*conn);
          if (writeError) {
            self->logger->Printf("写入UDP packet错误: {}", writeError.Message());
            break;
          }
          self->stats->datagramsBackendToClient.fetch_add(1, std::memory_order_relaxed);
          self->stats->bytesBackendToClient.fetch_add(n, std::memory_order_relaxed);
        }
        co_await conn->Close();
        backend->Close();
      },
      asio::detached);
}

}  // namespace quarl::tunnel
