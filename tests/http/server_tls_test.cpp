// http::Server over TLS: requests and take-over on real loopback connections, the handshake's
// deadline, the protocol versions and ALPN.
#include "http/server.h"
#include "support/io_runner.h"
#include "support/test_certificates.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace quarl::http {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Reply = std::optional<beast_http::message_generator>;

// EXPECT rather than ASSERT, since ASSERT can only return from functions without a result.
std::shared_ptr<tls::ServerCertificates> ServerCertificates() {
  const auto& made = testing::MakeTestCertificates();
  auto [certificates, error] = tls::ServerCertificates::Load({made.serverCert, made.serverKey, ""});
  EXPECT_FALSE(error) << error.Message();
  return certificates;
}

// More than the socket buffers of both ends of a loopback connection hold.
constexpr std::size_t LargeReplySize = 32 << 20;

// A TLS server answering "ok", except on /take, where it takes the connection over and writes
// which kind of stream it got, and on /large, where it replies with LargeReplySize bytes and
// closes.
class TlsServer {
 public:
  explicit TlsServer(ServerOptions options) {
    options.tls = ServerCertificates();
    auto [made, error] = Server::Listen(
        io.Executor(), {asio::ip::make_address("127.0.0.1"), 0}, std::move(options),
        [](Exchange& exchange) -> asio::awaitable<Reply> {
          if (exchange.Req().target() == "/take") {
            auto [taken, rest] = exchange.TakeOver();
            auto* tls = std::get_if<TlsStream>(&taken);
            static const std::string plainText = "taken: plain";
            static const std::string tlsText = "taken: tls";
            if (!tls) {
              auto& socket = std::get<tcp::socket>(taken);
              co_await asio::async_write(socket, asio::buffer(plainText), asio::use_awaitable);
              co_return std::nullopt;
            }
            co_await asio::async_write(*tls, asio::buffer(tlsText), asio::use_awaitable);
            co_await tls->async_shutdown(asio::as_tuple(asio::use_awaitable));
            co_return std::nullopt;
          }
          StringResponse reply{beast_http::status::ok, exchange.Req().version()};
          reply.body() = "ok";
          if (exchange.Req().target() == "/large") {
            reply.body() = std::string(LargeReplySize, 'r');
            reply.keep_alive(false);
          }
          reply.prepare_payload();
          co_return beast_http::message_generator(std::move(reply));
        });
    EXPECT_FALSE(error) << error.Message();
    server = made;
    asio::co_spawn(
        io.Executor(), [server = server]() -> asio::awaitable<void> { co_await server->Serve(); },
        asio::detached);
  }
  ~TlsServer() { io.Run(server->Shutdown()); }
  unsigned short Port() const { return server->LocalEndpoint().port(); }

  testing::IoRunner io;
  std::shared_ptr<Server> server;
};

// A blocking TLS client that trusts the test CA and checks the name 127.0.0.1.
class TlsClient {
 public:
  explicit TlsClient(unsigned short port, std::string_view alpn = "\x08http/1.1",
                     int maxVersion = 0)
      : context_(asio::ssl::context::tls_client), stream_(io_, context_) {
    context_.load_verify_file(testing::MakeTestCertificates().ca);
    context_.set_verify_mode(asio::ssl::verify_peer);
    SSL* ssl = stream_.native_handle();
    if (maxVersion != 0) {
      // Old versions need the lowest security level on this side: the refusal is the server's.
      SSL_set_security_level(ssl, 0);
      SSL_set_min_proto_version(ssl, TLS1_VERSION);
      SSL_set_max_proto_version(ssl, maxVersion);
    }
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream_.handshake(asio::ssl::stream_base::client, handshakeError);
  }
  std::string Alpn() {
    const unsigned char* selected = nullptr;
    unsigned size = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &selected, &size);
    return std::string(reinterpret_cast<const char*>(selected), size);
  }
  std::string Get(const std::string& target) {
    Request get{beast_http::verb::get, target, 11};
    get.set(beast_http::field::host, "127.0.0.1");
    beast_http::write(stream_, get);
    boost::beast::flat_buffer buffer;
    StringResponse reply;
    beast_http::read(stream_, buffer, reply);
    return reply.body();
  }
  std::string ReadToEnd() {
    std::string all;
    char chunk[256];
    for (;;) {
      stream::error_code ec;
      const auto n = stream_.read_some(asio::buffer(chunk), ec);
      all.append(chunk, n);
      if (ec) return all;
    }
  }
  void Send(const std::string& bytes) { asio::write(stream_, asio::buffer(bytes)); }
  // Reads until the server closes the connection or `timeout` passes: what came, and whether it
  // closed. The socket is put in non-blocking mode, so that records without data (TLS 1.3's
  // session tickets) cannot hold a read past the time.
  std::pair<std::string, bool> ReadUntilClosed(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    auto& socket = stream_.next_layer();
    socket.non_blocking(true);
    std::string all;
    char chunk[65536];
    for (;;) {
      stream::error_code ec;
      const auto n = stream_.read_some(asio::buffer(chunk), ec);
      all.append(chunk, n);
      if (ec != asio::error::would_block) {
        if (ec) return {all, true};
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd ready{socket.native_handle(), POLLIN, 0};
      if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return {all, false};
      }
    }
  }

  stream::error_code handshakeError;

 private:
  // The order matters: stream_ is built from io_ and context_, so both must come before it and
  // outlive it.
  asio::io_context io_;
  asio::ssl::context context_;
  asio::ssl::stream<tcp::socket> stream_;
};

TEST(ServerTls, ServesRequestsOnAKeptAliveConnectionAndHandsOverTheTlsStream) {
  TlsServer server({});
  TlsClient client(server.Port());
  ASSERT_FALSE(client.handshakeError) << client.handshakeError.message();
  EXPECT_EQ(client.Alpn(), "http/1.1");
  EXPECT_EQ(client.Get("/"), "ok");
  // A second reply on the same client shows that the TLS connection was kept open after the first.
  EXPECT_EQ(client.Get("/again"), "ok");

  TlsClient taking(server.Port());
  ASSERT_FALSE(taking.handshakeError) << taking.handshakeError.message();
  taking.Send("GET /take HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The exact match also shows that the server adds no reply of its own after the take-over.
  EXPECT_EQ(taking.ReadToEnd(), "taken: tls");
}

TEST(ServerTls, AClientOfferingOtherProtocolsOnlyGetsNoAlpnAnswerAndIsServed) {
  TlsServer server({});
  // Only "h2" is offered. The server could refuse the handshake for want of a common protocol, but
  // it must leave ALPN unanswered and still serve HTTP/1.1.
  TlsClient client(server.Port(), "\x02h2");
  ASSERT_FALSE(client.handshakeError) << client.handshakeError.message();
  EXPECT_EQ(client.Alpn(), "");
  EXPECT_EQ(client.Get("/"), "ok");
}

TEST(ServerTls, VersionsBelowTls12AreRefused) {
  TlsServer server({});
  TlsClient client(server.Port(), "\x08http/1.1", TLS1_1_VERSION);
  EXPECT_TRUE(client.handshakeError);
  // The same client capped at TLS 1.2 gets through, so the refusal above is due to the version and
  // not to the client's lowered security level.
  TlsClient current(server.Port(), "\x08http/1.1", TLS1_2_VERSION);
  EXPECT_FALSE(current.handshakeError) << current.handshakeError.message();
}

TEST(ServerTls, TheHandshakeMustEndWithinTheWaitForTheFirstRequest) {
  ServerOptions options;
  // No bound of its own is set for the handshake; it has to fall under the idle one.
  options.idleTimeout = 300ms;
  TlsServer server(options);
  // Silent, and a handshake that stops after its first bytes.
  for (const std::string& sent : {std::string(), std::string("\x16\x03\x01\x02\x00", 5)}) {
    // The second peer sends a TLS record header announcing 0x0200, or 512, bytes of handshake and
    // then nothing. Its string is given the length 5 because the last byte is NUL.
    testing::RawPeer peer(server.Port());
    if (!sent.empty()) peer.Send(sent);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer.WaitClosed(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

// After the handshake, a head that is never finished and a reply too large for the socket
// buffers that is never read: each ends at its phase's bound, the reply cut short.
TEST(ServerTls, EachPhaseOfARequestIsBounded) {
  ServerOptions options;
  options.headTimeout = 300ms;
  options.writeTimeout = 300ms;
  TlsServer server(options);
  struct Case {
    std::string sent;  // then nothing more, and nothing read for a while
    const char* phase;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n", "head"},
      {"GET /large HTTP/1.1\r\nHost: h\r\n\r\n", "write"},
  };
  for (const auto& c : cases) {
    TlsClient client(server.Port());
    ASSERT_FALSE(client.handshakeError) << client.handshakeError.message();
    client.Send(c.sent);
    std::this_thread::sleep_for(1s);  // well past the bound
    const auto [received, closed] = client.ReadUntilClosed(5s);
    EXPECT_TRUE(closed) << c.phase;
    EXPECT_LT(received.size(), LargeReplySize) << c.phase;
  }
}

TEST(ServerTls, PlainHttpOnATlsPortIsNotServed) {
  TlsServer server({});
  testing::RawPeer peer(server.Port());
  peer.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The server may answer with a TLS alert or with nothing, so the test only rules out a served
  // reply and then expects the connection to close.
  const auto answer = peer.Receive(200, 3s);
  EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_TRUE(peer.WaitClosed(5s));
}

}  // namespace
}  // namespace quarl::http
