// The accept side of a TLS endpoint: an http::Server ending TLS with a certificate made at start,
// on 127.0.0.1, as tunnel endpoints run it. The first input byte picks the client: even, the rest
// goes raw onto the connection (the handshake meets whatever comes); odd, a real TLS client
// completes the handshake and sends the rest as the plaintext (requests, and "/take" has the
// handler take the TLS stream over). Either client ends its sending side and reads until the
// server closes the connection, which it must.
#include "loopback_client.h"

#include "http/server.h"
#include "tls/server_certificates.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quarl;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// A self-signed certificate for 127.0.0.1 and its key, as PEM files in a new temporary folder.
tls::CertificateFiles MakeCertificate() {
  std::string dir = (std::filesystem::temp_directory_path() / "quarl-fuzz-tls.XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  tls::CertificateFiles files{dir + "/cert.pem", dir + "/key.pem", ""};
  FILE* out = std::fopen(files.certificate.c_str(), "w");
  PEM_write_X509(out, certificate);
  std::fclose(out);
  out = std::fopen(files.key.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return files;
}

struct Endpoint {
  asio::io_context io;
  asio::ssl::context clientTls{asio::ssl::context::tls_client};
  std::shared_ptr<http::Server> server;
  unsigned short port = 0;
};

using Reply = std::optional<http::beast_http::message_generator>;

asio::awaitable<Reply> Answer(http::Exchange& exchange) {
  if (exchange.Req().target() == "/take") {
    exchange.TakeOver();  // dropped at once: the connection closes under the client
    co_return std::nullopt;
  }
  http::StringResponse reply{http::beast_http::status::ok, exchange.Req().version()};
  reply.body() = "ok";
  reply.prepare_payload();
  co_return http::beast_http::message_generator(std::move(reply));
}

Endpoint& Env() {
  static Endpoint* env = [] {
    logx::SetDefaultSink(std::make_shared<fuzz::DiscardSink>());
    auto* endpoint = new Endpoint;
    auto [certificates, loadError] = tls::ServerCertificates::Load(MakeCertificate());
    if (loadError) {
      std::fprintf(stderr, "fuzz: %s\n", loadError.Message().c_str());
      std::abort();
    }
    http::ServerOptions options;
    options.idleTimeout = std::chrono::seconds(10);
    options.writeTimeout = std::chrono::seconds(10);
    options.tls = certificates;
    auto [server, listenError] = http::Server::Listen(
        endpoint->io.get_executor(), {asio::ip::address_v4::loopback(), 0}, options, Answer);
    if (listenError) {
      std::fprintf(stderr, "fuzz: %s\n", listenError.Message().c_str());
      std::abort();
    }
    endpoint->server = server;
    endpoint->port = server->LocalEndpoint().port();
    asio::co_spawn(
        endpoint->io,
        [server = endpoint->server]() -> asio::awaitable<void> {
          std::ignore = co_await server->Serve();  // serves until the process ends
        },
        asio::detached);
    endpoint->clientTls.set_verify_mode(asio::ssl::verify_none);
    return endpoint;
  }();
  return *env;
}

// A real TLS client: the handshake, `plaintext`, then the end of its sending side (no
// close_notify: the TCP end under the TLS stream), then reading until the server closes.
void SendOverTls(Endpoint& env, std::string_view plaintext) {
  asio::ssl::stream<tcp::socket> stream(env.io, env.clientTls);
  bool done = false;
  asio::co_spawn(
      env.io,
      [&]() -> asio::awaitable<void> {
        auto& socket = stream.next_layer();
        auto [connectError] =
            co_await socket.async_connect({asio::ip::address_v4::loopback(), env.port}, asTuple);
        if (!connectError) {
          boost::system::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);  // no wait between handshake writes
          auto [handshakeError] =
              co_await stream.async_handshake(asio::ssl::stream_base::client, asTuple);
          if (!handshakeError) {
            co_await asio::async_write(stream, asio::buffer(plaintext), asTuple);
          }
          socket.shutdown(tcp::socket::shutdown_send, ignored);
          std::array<char, 16384> buffer;
          for (;;) {
            auto [readError, n] = co_await stream.async_read_some(asio::buffer(buffer), asTuple);
            if (readError) break;
          }
        }
        done = true;
      },
      asio::detached);
  fuzz::RunUntil(
      env.io, [&done] { return done; },
      "the server kept the TLS connection open after the client's end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& env = Env();
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    fuzz::SendAndReadUntilClosed(env.io, env.port, rest, fuzz::Pace::AllAtOnce);
  } else {
    SendOverTls(env, {reinterpret_cast<const char*>(rest.data()), rest.size()});
  }
  return 0;
}
