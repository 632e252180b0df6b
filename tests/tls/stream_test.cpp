// tls::Stream on real loopback connections: against itself in both roles and against OpenSSL
// through asio::ssl::stream, with writes of every size and shape, reads that may not wait, the
// ends of a stream, the suite the server's order picks and a refused certificate.
#include "tls/stream.h"
#include "support/io_runner.h"
#include "support/test_certificates.h"
#include "tls/server_certificates.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace quarl::tls {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<asio::ssl::context> ServerContext() {
  const auto& made = testing::MakeTestCertificates();
  auto [certificates, error] = ServerCertificates::Load({made.serverCert, made.serverKey, ""});
  EXPECT_FALSE(error) << error.Message();
  return certificates->Current();
}

// A client context trusting `ca` and expecting the server's certificate for 127.0.0.1.
std::shared_ptr<asio::ssl::context> ClientContext(const std::string& ca) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->load_verify_file(ca);
  context->set_verify_mode(asio::ssl::verify_peer);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(context->native_handle()), "127.0.0.1");
  return context;
}

// Both ends of a loopback TCP connection.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> Connected() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(executor);
  tcp::socket accepted =
      co_await (client.async_connect(acceptor.local_endpoint(), asio::use_awaitable) &&
                acceptor.async_accept(asio::use_awaitable));
  co_return std::pair{std::move(accepted), std::move(client)};
}

// Both ends of a loopback connection as our stream, the handshake done; `tune` sets options on
// the TCP sockets (accepted, dialled) first.
struct Handshaken {
  Stream server;
  Stream client;
};
asio::awaitable<Handshaken> Handshake(asio::ssl::context& serverContext,
                                      asio::ssl::context& clientContext,
                                      std::function<void(tcp::socket&, tcp::socket&)> tune = {}) {
  auto [accepted, dialled] = co_await Connected();
  if (tune) tune(accepted, dialled);
  Handshaken ends{Stream(std::move(accepted), serverContext),
                  Stream(std::move(dialled), clientContext)};
  co_await (ends.server.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable) &&
            ends.client.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable));
  co_return ends;
}

std::uint8_t PatternAt(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
}

// Sends `total` bytes of the pattern as gathered writes: a 3-byte piece (a frame header, say)
// before each payload, payloads of sizes around the record size and far beyond it. Our stream
// takes every other write through WriteAll, which completes at once what the socket takes and
// sends the rest, records left over first, once the socket has room.
template <typename Stream>
asio::awaitable<void> SendPattern(Stream& stream, std::uint64_t total) {
  static constexpr std::array<std::size_t, 8> Sizes{1, 100, 16381, 16384, 16385, 40000, 131079, 7};
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t sent = 0, round = 0; sent < total; ++round) {
    const std::size_t size = std::min<std::uint64_t>(Sizes[round % Sizes.size()] + 3, total - sent);
    bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = PatternAt(sent + i);
    const std::size_t head = std::min<std::size_t>(3, size);
    std::array<asio::const_buffer, 2> pieces{asio::buffer(bytes.data(), head),
                                             asio::buffer(bytes.data() + head, size - head)};
    error_code ec;
    std::size_t written = 0;
    if constexpr (std::is_same_v<Stream, tls::Stream>) {
      if (round % 2 == 1) std::tie(ec, written) = co_await WriteAll(stream, pieces);
    }
    if (round % 2 == 0 || !std::is_same_v<Stream, tls::Stream>)
      std::tie(ec, written) = co_await asio::async_write(stream, pieces, asTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(written, size);
    if (ec) co_return;
    sent += size;
  }
}

// Reads `total` bytes into buffers of changing sizes and checks each against the pattern.
template <typename Stream>
asio::awaitable<bool> ReceivePattern(Stream& stream, std::uint64_t total) {
  static constexpr std::array<std::size_t, 4> Rooms{1, 1000, 70000, 300000};
  std::vector<std::uint8_t> buffer(Rooms.back());
  for (std::uint64_t received = 0, round = 0; received < total; ++round) {
    const std::size_t room = std::min<std::uint64_t>(Rooms[round % Rooms.size()], total - received);
    auto [ec, got] = co_await stream.async_read_some(asio::buffer(buffer.data(), room), asTuple);
    if (ec) {
      ADD_FAILURE() << "read after " << received << " bytes: " << ec.message();
      co_return false;
    }
    for (std::size_t i = 0; i < got; ++i) {
      if (buffer[i] != PatternAt(received + i)) {
        ADD_FAILURE() << "byte " << received + i << " differs";
        co_return false;
      }
    }
    received += got;
  }
  co_return true;
}

TEST(TlsStream, CarriesWritesOfEveryShapeBothWaysAtOnce) {
  testing::IoRunner io(1);
  auto serverContext = ServerContext();
  auto clientContext = ClientContext(testing::MakeTestCertificates().ca);
  constexpr std::uint64_t Total = 6 << 20;
  const bool intact = io.Run([&]() -> asio::awaitable<bool> {
    auto [server, client] = co_await Handshake(*serverContext, *clientContext);
    // Each side reads while it writes: a read waits on the socket while a write goes on.
    auto [toServer, toClient] =
        co_await ((SendPattern(client, Total) && ReceivePattern(server, Total)) &&
                  (SendPattern(server, Total) && ReceivePattern(client, Total)));
    co_return toServer&& toClient;
  }());
  EXPECT_TRUE(intact);
}

TEST(TlsStream, WritesASocketCannotTakeAtOnceArriveWholeAndInOrder) {
  testing::IoRunner io(1);
  auto serverContext = ServerContext();
  auto clientContext = ClientContext(testing::MakeTestCertificates().ca);
  constexpr std::uint64_t Total = 4 << 20;
  // Socket buffers smaller than the larger writes, so that writes find the socket full: with
  // 16 KiB, after all of a write is records and some are left to send; with 32 KiB, also before
  // all of it could become records.
  for (const int socketBuffer : {16 * 1024, 32 * 1024}) {
    const bool intact = io.Run([&]() -> asio::awaitable<bool> {
      auto [server, client] = co_await Handshake(
          *serverContext, *clientContext, [&](tcp::socket& accepted, tcp::socket& dialled) {
            accepted.set_option(asio::socket_base::send_buffer_size(socketBuffer));
            dialled.set_option(asio::socket_base::receive_buffer_size(socketBuffer));
            accepted.set_option(tcp::no_delay(true));
          });
      co_return co_await (SendPattern(server, Total) && ReceivePattern(client, Total));
    }());
    EXPECT_TRUE(intact) << socketBuffer << "-byte socket buffers";
  }
}

TEST(TlsStream, ServesOpenSslClientsAndTellsACloseFromACutOffStream) {
  testing::IoRunner io(1);
  auto serverContext = ServerContext();
  auto clientContext = ClientContext(testing::MakeTestCertificates().ca);
  for (const bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify ? "close_notify" : "cut off");
    io.Run([&]() -> asio::awaitable<void> {
      auto [accepted, dialled] = co_await Connected();
      Stream server(std::move(accepted), *serverContext);
      asio::ssl::stream<tcp::socket> client(std::move(dialled), *clientContext);
      co_await (server.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable) &&
                client.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable));
      constexpr std::uint64_t Total = 1 << 20;
      const bool intact = co_await (SendPattern(client, Total) && ReceivePattern(server, Total));
      EXPECT_TRUE(intact);
      co_await (SendPattern(server, Total) && ReceivePattern(client, Total));

      if (closeNotify) {
        // The client's close_notify: our read ends with eof, our answer ends the client's wait.
        auto answer = [&server]() -> asio::awaitable<void> {
          std::array<char, 16> room;
          auto [readError, got] = co_await server.async_read_some(asio::buffer(room), asTuple);
          EXPECT_EQ(readError, asio::error::eof) << readError.message();
          auto [shutdownError] = co_await server.async_shutdown(asTuple);
          EXPECT_FALSE(shutdownError) << shutdownError.message();
        };
        co_await (client.async_shutdown(asio::use_awaitable) && answer());
      } else {
        client.next_layer().close();
        std::array<char, 16> room;
        auto [ec, got] = co_await server.async_read_some(asio::buffer(room), asTuple);
        EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
      }
    }());
  }
}

TEST(TlsStream, ReadsWithoutWaitingOnlyWhatHasArrived) {
  testing::IoRunner io(1);
  auto serverContext = ServerContext();
  auto clientContext = ClientContext(testing::MakeTestCertificates().ca);
  io.Run([&]() -> asio::awaitable<void> {
    auto [server, client] = co_await Handshake(*serverContext, *clientContext);
    std::array<std::uint8_t, 256> room;
    error_code ec;
    EXPECT_EQ(server.ReadSomeNow(asio::buffer(room), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);

    // Three records: the first read waits for the first, the one that may not wait takes what
    // has arrived behind it, across the two buffers it is given.
    const std::string message(40000, 'm');
    co_await asio::async_write(client, asio::buffer(message), asio::use_awaitable);
    std::string received(message.size(), '\0');
    std::size_t got =
        co_await server.async_read_some(asio::buffer(received, 1000), asio::use_awaitable);
    EXPECT_EQ(got, 1000u);
    asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
    co_await settle.async_wait(asio::use_awaitable);
    std::array<asio::mutable_buffer, 2> rest{
        asio::buffer(received.data() + got, 1),
        asio::buffer(received.data() + got + 1, received.size() - got - 1)};
    got += server.ReadSomeNow(rest, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, message.size());
    EXPECT_EQ(received, message);
    EXPECT_EQ(server.ReadSomeNow(asio::buffer(room), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);
  }());
}

TEST(TlsStream, ReadsOfBytesInHandCompleteOneAfterAnother) {
  testing::IoRunner io(1);
  auto serverContext = ServerContext();
  auto clientContext = ClientContext(testing::MakeTestCertificates().ca);
  io.Run([&]() -> asio::awaitable<void> {
    auto [server, client] = co_await Handshake(*serverContext, *clientContext);
    // A read whose bytes are in hand completes after the call that started it, not inside it:
    // one byte at a time through all of a full input, each handler nested in the one before
    // would overflow the stack.
    constexpr std::uint64_t Total = Stream::InputSize * 2;
    auto oneByOne = [&server]() -> asio::awaitable<void> {
      std::uint8_t byte = 0;
      for (std::uint64_t i = 0; i < Total; ++i) {
        co_await server.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
        if (byte != PatternAt(i)) {
          ADD_FAILURE() << "byte " << i << " differs";
          co_return;
        }
      }
    };
    co_await (SendPattern(client, Total) && oneByOne());
  }());
}

TEST(TlsStream, TheServerPicksAes128GcmUnlessTheClientPutsChaCha20First) {
  testing::IoRunner io(1);
  auto serverContext = ServerContext();
  struct Case {
    const char* offered;  // the client's TLS 1.3 suites in its order; null: OpenSSL's default
    const char* chosen;
  };
  for (const Case& c :
       {Case{nullptr, "TLS_AES_128_GCM_SHA256"},
        Case{"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
        Case{"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"}}) {
    SCOPED_TRACE(c.offered ? c.offered : "default");
    auto clientContext = ClientContext(testing::MakeTestCertificates().ca);
    if (c.offered) SSL_CTX_set_ciphersuites(clientContext->native_handle(), c.offered);
    io.Run([&]() -> asio::awaitable<void> {
      auto [server, client] = co_await Handshake(*serverContext, *clientContext);
      EXPECT_STREQ(SSL_get_cipher_name(client.native_handle()), c.chosen);
    }());
  }
}

TEST(TlsStream, AClientRefusesACertificateItCannotVerify) {
  testing::IoRunner io(1);
  auto serverContext = ServerContext();
  // The stranger's certificate is no CA of the server's certificate.
  auto clientContext = ClientContext(testing::MakeTestCertificates().strangerCert);
  io.Run([&]() -> asio::awaitable<void> {
    auto [accepted, dialled] = co_await Connected();
    Stream server(std::move(accepted), *serverContext);
    Stream client(std::move(dialled), *clientContext);
    auto shake = [](Stream& stream,
                    asio::ssl::stream_base::handshake_type role) -> asio::awaitable<error_code> {
      auto [ec] = co_await stream.async_handshake(role, asTuple);
      co_return ec;
    };
    auto [serverError, clientError] = co_await (shake(server, asio::ssl::stream_base::server) &&
                                                shake(client, asio::ssl::stream_base::client));
    EXPECT_NE(clientError.message().find("certificate verify failed"), std::string::npos)
        << clientError.message();
    // The client's alert reached the server.
    EXPECT_TRUE(serverError);
  }());
}

}  // namespace
}  // namespace quarl::tls
