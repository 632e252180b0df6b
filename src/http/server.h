// An HTTP/1.1 server on Beast: a coroutine per connection, a deadline for every phase of a
// request, a bound on connections, take-over of a connection for an upgrade, a lingering close,
// and a graceful shutdown that lets requests under way finish.
#pragma once

#include "http/message.h"
#include "proxy_protocol/trusted.h"
#include "runtime/byte_budget.h"
#include "runtime/signal.h"
#include "stream/error.h"
#include "stream/tcp_acceptor.h"
#include "tls/server_certificates.h"
#include "tls/stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message_generator.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

namespace quarl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A connection served over TLS.
using TlsStream = tls::Stream;
// What a session reads its requests from.
using SessionStream = std::variant<beast::tcp_stream, TlsStream>;
// What a handler that takes a connection over gets: the socket, or the TLS stream on it.
using TakenStream = std::variant<asio::ip::tcp::socket, TlsStream>;

// Each phase of reading a request has its own bound; a phase without one stays under the bound
// of the phase before it. None at all: no time limit.
// Hands out the executor for the next accepted connection.
using SessionExecutors = std::function<asio::any_io_executor()>;

// The address a client's connections are counted under: an IPv4 address (an IPv4-mapped one
// too), or the /64 of an IPv6 address, the least a site is given, so that one client cannot pass
// for many by changing the low bits.
asio::ip::address ClientGroup(const asio::ip::address& address);

// Memory that the unfinished request heads of every server sharing it may hold together. A head
// reserves its server's header limit and one read more from its first byte until it has been
// read whole; a head that does not fit is refused with 503.
class HeadBudget : public runtime::ByteBudget {
 public:
  // What every server of the process shares unless its options name another: room for two
  // clients' whole shares of management connections dripping 1 MiB heads (2 x 256), or about
  // 26,000 endpoint heads of 16 KiB.
  static constexpr std::size_t ProcessBytes = std::size_t{512} << 20;
  static const std::shared_ptr<HeadBudget>& Process();

  using ByteBudget::ByteBudget;
};

struct ServerOptions {
  using Duration = std::chrono::steady_clock::duration;
  // Waiting for the first byte of a request on a kept-alive connection; on a new connection too
  // unless firstByteTimeout is set.
  std::optional<Duration> idleTimeout;
  // Waiting for the first byte of a new connection's first request: a client that has sent
  // nothing yet has no reason to wait as long as one between requests.
  std::optional<Duration> firstByteTimeout;
  // The rest of the request head, from its first byte.
  std::optional<Duration> headTimeout;
  // The request body.
  std::optional<Duration> bodyTimeout;
  // Writing the reply.
  std::optional<Duration> writeTimeout;
  std::size_t headerLimit = 1 << 20;
  // Larger bodies get 413. Always bounded: a parser reserves what Content-Length announces.
  std::uint64_t bodyLimit = 1 << 20;
  // Connections served at once (lingering ones included); 0: no bound. More wait in the
  // listen backlog until one ends.
  std::size_t maxConnections = 0;
  // Connections one client (ClientGroup) may hold at once; 0: no bound. Beyond it a new
  // connection from that client is closed at once, so that one client cannot take the room of
  // all the others.
  std::size_t maxConnectionsPerClient = 0;
  // Whether the listener and its connections may take the descriptors kept for the management
  // API (see stream::Descriptors).
  stream::Descriptors descriptors = stream::Descriptors::All;
  // Where the heads under way reserve their memory.
  std::shared_ptr<HeadBudget> headBudget = HeadBudget::Process();
  std::chrono::seconds keepAlivePeriod{15};  // TCP keep-alive probes on accepted connections
  // When set, every connection is TLS: its handshake, with the certificate current at accept
  // time, must end within the wait for the first byte, and its requests are then read over it.
  std::shared_ptr<const tls::ServerCertificates> tls;
  // Where each accepted connection's session runs for its whole life. Unset, each session gets
  // a strand of the server's executor; a process that runs one io_context per thread hands out
  // those contexts, so that each connection stays on one thread.
  SessionExecutors sessionExecutors;
  // When set, every connection begins with a PROXY protocol header, read (before TLS) within the
  // wait for the first byte: from a peer in this set, the header's source is the connection's
  // peer from then on; a connection from any other peer, or whose header is malformed, too long
  // or late, is closed.
  std::shared_ptr<const proxy_protocol::TrustedProxies> proxyHeaderFrom;
};

class Server;

// One request as a handler sees it, with the means to take the connection over.
class Exchange {
 public:
  Exchange(Request& request, const asio::ip::tcp::endpoint& peer, SessionStream& stream,
           beast::flat_buffer& buffer, std::function<void()> forget)
      : request_(request),
        peer_(peer),
        stream_(stream),
        buffer_(buffer),
        forget_(std::move(forget)) {}

  Request& Req() { return request_; }
  const asio::ip::tcp::endpoint& Peer() const { return peer_; }

  // The server lets go of the connection: no timeouts, no shutdown wait, no further requests.
  // Returns the socket (the TLS stream on a TLS connection) and the bytes the client sent behind
  // the request.
  std::pair<TakenStream, std::string> TakeOver();
  bool TakenOver() const { return takenOver_; }

 private:
  Request& request_;
  asio::ip::tcp::endpoint peer_;
  SessionStream& stream_;
  beast::flat_buffer& buffer_;
  std::function<void()> forget_;
  bool takenOver_ = false;
};

// Returns the reply, or nothing once the handler has taken the connection over.
using Handler =
    std::function<asio::awaitable<std::optional<beast_http::message_generator>>(Exchange&)>;
// Sees each request as soon as its head is read, before any body, and may answer it at once
// (a refusal); the body is then never read. Nothing: the request goes on to the handler.
using HeadCheck = std::function<std::optional<beast_http::message_generator>(Exchange&)>;

enum class ServerErrc { Closed = 1 };
stream::error_code MakeError(ServerErrc e);  // "http: Server closed"

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds and listens at once. An unspecified IPv6 address serves IPv4 too. SO_REUSEADDR is set
  // so that a port given up a moment ago can be taken again.
  static stream::Result<std::shared_ptr<Server>> Listen(asio::any_io_executor executor,
                                                        const asio::ip::tcp::endpoint& address,
                                                        ServerOptions options, Handler handler,
                                                        HeadCheck headCheck = nullptr);
  // Whether Listen could have `address` now: binds it as Listen does and lets it go at once.
  static stream::Error CanListen(asio::any_io_executor executor,
                                 const asio::ip::tcp::endpoint& address,
                                 stream::Descriptors descriptors);

  // Serves until Shutdown (then "http: Server closed") or until accepting fails for good.
  asio::awaitable<stream::Error> Serve();
  // Stops accepting, closes idle and lingering connections, and returns once the busy ones
  // have finished.
  asio::awaitable<void> Shutdown();

  asio::ip::tcp::endpoint LocalEndpoint() const;

  Server(asio::any_io_executor executor, stream::TcpAcceptor acceptor, ServerOptions options,
         Handler handler, HeadCheck headCheck);

 private:
  struct Session;

  // Both hold the server: it lives as long as they run.
  static asio::awaitable<stream::Error> AcceptLoop(std::shared_ptr<Server> server);
  static asio::awaitable<void> RunSession(std::shared_ptr<Server> server,
                                          std::shared_ptr<Session> session);
  // Reads the PROXY header a trusted peer begins with; false when the connection was closed
  // instead (an untrusted peer, a bad or late header).
  static asio::awaitable<bool> TakeProxyHeader(const proxy_protocol::TrustedProxies& trusted,
                                               Session& session,
                                               const std::optional<ServerOptions::Duration>& wait);
  // The request loop, over the session's plain or TLS stream.
  template <typename Stream>
  static asio::awaitable<void> ServeRequests(std::shared_ptr<Server> server,
                                             std::shared_ptr<Session> session, Stream& stream);
  // Adds a new session, unless its client already holds its share.
  bool Join(const std::shared_ptr<Session>& session);
  void Forget(const std::shared_ptr<Session>& session);
  std::size_t SessionCount();

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> acceptorStrand_;
  stream::TcpAcceptor acceptor_;
  ServerOptions options_;
  Handler handler_;
  HeadCheck headCheck_;
  std::atomic<bool> closing_ = false;
  std::mutex sessionsMutex_;
  std::set<std::shared_ptr<Session>> sessions_;
  std::map<asio::ip::address, std::size_t> sessionsOfClient_;
  // Raised whenever a session ends: the accept loop waits on one for room, Shutdown on the
  // other for the last session.
  runtime::Signal sessionEndedForAccept_;
  runtime::Signal sessionEndedForShutdown_;
};

}  // namespace quarl::http
