// The server-role WebSocket read path: the input is what a client sends on a loopback TCP
// connection (then it half-closes); the connection is read as a byte stream until it fails, the
// way a relay reads it (Read, and ReadAvailable after a Read that filled the buffer).
// Byte 0 picks the read size (and from 200 on the tunnel subprotocol, whose end of stream is read
// past as a relay does, with AwaitEnd) and byte 1 how much of the rest arrives as `alreadyRead`.
#include "websocket/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quarl;

namespace {

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

Loopback& Env() {
  static auto* env = new Loopback;
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t readSize = 1 + data[0] % 200;
  const bool tunnelProtocol = data[0] >= 200;
  std::size_t early = data[1];
  data += 2;
  size -= 2;
  if (early > size) early = size;

  auto& env = Env();
  tcp::socket client(env.io);
  tcp::socket server(env.io);
  // Asynchronous only: a blocking call can be cut short by the signal of libFuzzer's timer.
  boost::system::error_code connectError, acceptError;
  client.async_connect(env.acceptor.local_endpoint(),
                       [&connectError](const boost::system::error_code& ec) { connectError = ec; });
  env.acceptor.async_accept(
      server, [&acceptError](const boost::system::error_code& ec) { acceptError = ec; });
  env.io.restart();
  env.io.run();
  if (connectError || acceptError) std::abort();
  // Sent while the connection reads, as a client would.
  asio::async_write(client, asio::buffer(data + early, size - early),
                    [&client](const boost::system::error_code&, std::size_t) {
                      boost::system::error_code ignored;
                      client.shutdown(tcp::socket::shutdown_send, ignored);
                    });

  auto conn = std::make_shared<websocket::connection>(
      std::move(server), websocket::Role::Server,
      std::string_view(reinterpret_cast<const char*>(data), early));
  if (tunnelProtocol) conn->UseTunnelProtocol();
  std::size_t total = 0;
  asio::co_spawn(
      env.io,
      [conn, readSize, tunnelProtocol, &total]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(readSize);
        for (;;) {
          auto result = co_await conn->Read(asio::buffer(buffer));
          total += result.bytes;
          if (result.bytes > buffer.size()) std::abort();
          if (result.error == asio::error::eof) {
            if (!tunnelProtocol) std::abort();  // only the subprotocol has an end of stream
            if (!co_await conn->AwaitEnd()) std::abort();  // it ends with an error or a close
            break;
          }
          if (result.error) break;
          if (result.bytes == 0) std::abort();  // a Read returns bytes or an error
          // What a relay does after a read that filled its buffer: take what has arrived.
          if (result.bytes < buffer.size()) continue;
          auto more = co_await conn->ReadAvailable(asio::buffer(buffer));
          total += more.bytes;
          if (more.bytes > buffer.size()) std::abort();
          if (more.error) break;
        }
        co_await conn->Close();
      },
      asio::detached);
  env.io.restart();
  env.io.run();
  // Payload bytes never exceed what was sent.
  if (total > size) std::abort();
  return 0;
}
