/*
 * Talks to a loopback port as a blocking TLS client. One function skips verification to learn the
 * subject name a server presents; the other verifies the server, sends one request and collects
 * the reply. Both set up a context first and then a connection, which opens the TCP socket and
 * leaves the TLS handshake to the caller.
 */
#include "support/tls_probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

namespace quarl::testing {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected TLS stream whose reads give up after 10 s.
struct Connection {
  Connection(unsigned short port, asio::ssl::context& context) : stream(io, context) {
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    timeval limit{10, 0};
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                 sizeof limit);
  }
  // Declared before the stream, which is built on it and has to be destroyed first.
  asio::io_context io;
  asio::ssl::stream<tcp::socket> stream;
};

}  // namespace

std::string PresentedName(unsigned short port) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);
  Connection connection(port, context);
  boost::system::error_code ec;
  connection.stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return "";
  // The get1 call returns a reference of our own, hence the X509_free below once the name is
  // copied out.
  X509* certificate = SSL_get1_peer_certificate(connection.stream.native_handle());
  if (!certificate) return "";
  // Zero-filled, so a subject without a common name gives an empty string.
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  X509_free(certificate);
  connection.stream.shutdown(ec);
  return name;
}

std::string TlsExchange(unsigned short port, const std::string& caFile,
                        const std::string& request) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file(caFile);
  context.set_verify_mode(asio::ssl::verify_peer);
  Connection connection(port, context);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection.stream.native_handle()), "127.0.0.1");
  boost::system::error_code ec;
  connection.stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) throw std::runtime_error("TLS handshake: " + ec.message());
  asio::write(connection.stream, asio::buffer(request));
  std::string reply;
  char chunk[4096];
  for (;;) {
    const auto n = connection.stream.read_some(asio::buffer(chunk), ec);
    // Any error ends the loop, the server's normal close included, and what came before it is
    // returned. The request should therefore be one after which the server closes.
    reply.append(chunk, n);
    if (ec) break;
  }
  return reply;
}

}  // namespace quarl::testing
