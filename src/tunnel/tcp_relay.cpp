// The TCP relay: two pumps copy bytes between the tunnel connection and a backend TCP
// connection until either side ends; whichever ends first closes both.
#include "stream/tcp_conn.h"
#include "tunnel/relay.h"
#include "tunnel/ws_server.h"
#include "websocket/errors.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace quarl::tunnel {

namespace {

using stream::Error;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

struct resultType {
  Error err;
  std::int64_t n = 0;
};

using resultChan = asio::experimental::channel<void(stream::error_code, resultType)>;

asio::awaitable<void> Pump(std::shared_ptr<stream::StreamConn> destination,
                           std::shared_ptr<stream::StreamConn> source,
                           std::shared_ptr<resultChan> results) {
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[RelayChunkSize]);
  resultType result;
  for (;;) {
    auto [got, readError] = co_await source->Read(asio::buffer(buffer.get(), RelayChunkSize));
    if (got > 0) {
      auto [written, writeError] = co_await destination->Write(asio::buffer(buffer.get(), got));
      result.n += static_cast<std::int64_t>(written);
      if (writeError) {
        result.err = writeError;
        break;
      }
      if (written != got) {
        result.err = Error(asio::error::message_size, "short write");
        break;
      }
    }
    if (readError) {
      if (readError != asio::error::eof) result.err = readError;
      break;
    }
  }
  if (IsNormalEnd(result.err)) result.err = {};
  co_await destination->Close();
  co_await source->Close();
  // Room for both results: never waits.
  results->try_send(stream::error_code{}, std::move(result));
}

}  // namespace

bool IsNormalEnd(const Error& error) {
  return websocket::IsNormalClosure(error) ||
         error == stream::MakeError(stream::Errc::ClosedLocally);
}

asio::awaitable<void> WSServer::processTCP(std::shared_ptr<stream::StreamConn> conn) {
  auto executor = conn->GetExecutor();
  asio::ip::tcp::socket socket(executor);
  auto [connectError] = co_await socket.async_connect(tcpAddr, asTuple);
  if (connectError) {
    logger->Printf("转发链接建立失败: {} {}", stream::FormatEndpoint(tcpAddr),
                   connectError.message());
    co_await conn->Close();
    co_return;
  }
  stream::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  logger->Printf("建立后端链接成功");

  auto backend = std::make_shared<stream::TcpConn>(std::move(socket));
  auto results = std::make_shared<resultChan>(executor, 2);
  asio::co_spawn(executor, Pump(conn, backend, results), asio::detached);
  asio::co_spawn(executor, Pump(backend, conn, results), asio::detached);

  std::int64_t total = 0;
  for (int i = 0; i < 2; ++i) {
    auto [ec, result] = co_await results->async_receive(asTuple);
    if (result.err) logger->Printf("复制错误: {}", result.err.Message());
    total += result.n;
  }
  logger->Printf("复制完成: {}byte", total);
}

}  // namespace quarl::tunnel
