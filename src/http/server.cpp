#include "http/server.h"

#include "http/request_parser.h"
#include "proxy_protocol/reader.h"
#include "stream/deadline.h"
#include "stream/lingering_close.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <tuple>

namespace quarl::http {

namespace {

using stream::Error;
using stream::error_code;

constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);
// How long a TLS session's close_notify may wait for the peer's.
constexpr auto TlsCloseTimeout = std::chrono::seconds(2);

// When the current phase of a connection must end; none: it may take as long as it takes.
using Deadline = std::optional<stream::Clock::time_point>;

// Runs one operation of a phase within its deadline and yields what the operation yields; past
// the deadline the operation is cancelled and yields timed_out, and the connection is closed,
// since a cancelled read or write (of a TLS record, of a reply) leaves it in no state to go on.
template <typename... Values>
asio::awaitable<std::tuple<error_code, Values...>> WithinPhase(
    beast::tcp_stream& tcp, const Deadline& deadline,
    asio::awaitable<std::tuple<error_code, Values...>> operation) {
  if (!deadline) co_return co_await std::move(operation);
  auto bounded = stream::WithDeadlineAsTuple(std::move(operation), *deadline);
  auto outcome = co_await std::move(bounded);
  if (std::get<0>(outcome) == asio::error::timed_out) tcp.close();
  co_return outcome;
}

// Set on the listening socket: the sockets it accepts inherit them (Linux), with no system call
// of their own.
void EnableKeepAlive(int listening, std::chrono::seconds period) {
  const int on = 1;
  const int seconds = static_cast<int>(period.count());
  ::setsockopt(listening, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(listening, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(listening, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// The plain-text replies the server itself gives to requests it cannot hand to a handler.
StringResponse ServerReply(beast_http::status status) {
  StringResponse reply{status, 11};
  reply.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  reply.set(beast_http::field::connection, "close");
  reply.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                 std::string(beast_http::obsolete_reason(status));
  reply.prepare_payload();
  return reply;
}

// What a head's buffer may hold beyond the header limit: one read's worth, so that the parser
// meets its limit before the buffer meets its own.
constexpr std::size_t HeadSlack = 4096;

// Parses what `buffer` holds into `parser` and takes the bytes used, as Beast's read does before
// it reads: true once the head is done or has failed (`ec`), false when more must be read.
bool ParseBufferedHead(RequestParser& parser, beast::flat_buffer& buffer, error_code& ec) {
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec != beast_http::error::need_more) return true;
  ec = {};
  return false;
}

// How Listen opens its socket, and CanListen tries to: one way, so both meet the same errors.
stream::Result<stream::TcpAcceptor> OpenAcceptor(asio::any_io_executor executor,
                                                 const asio::ip::tcp::endpoint& address,
                                                 stream::Descriptors descriptors) {
  return stream::TcpAcceptor::Listen(asio::make_strand(executor), address, stream::Ipv4Too::Yes,
                                     descriptors);
}

}  // namespace

asio::ip::address ClientGroup(const asio::ip::address& address) {
  if (!address.is_v6()) return address;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

const std::shared_ptr<HeadBudget>& HeadBudget::Process() {
  static const auto budget = std::make_shared<HeadBudget>(ProcessBytes);
  return budget;
}

error_code MakeError(ServerErrc e) {
  static const stream::Category category("quarl.http",
                                         [](int) -> std::string { return "http: Server closed"; });
  return {static_cast<int>(e), category};
}

std::pair<TakenStream, std::string> Exchange::TakeOver() {
  takenOver_ = true;
  forget_();
  std::string rest = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  if (auto* tls = std::get_if<TlsStream>(&stream_)) {
    return {TakenStream(std::in_place_type<TlsStream>, std::move(*tls)), std::move(rest)};
  }
  return {std::get<beast::tcp_stream>(stream_).release_socket(), std::move(rest)};
}

struct Server::Session {
  // A TLS session starts from `tls`, the context current when it was accepted.
  Session(asio::ip::tcp::socket socket, const std::shared_ptr<asio::ssl::context>& tls,
          asio::ip::address client)
      : stream(MakeStream(std::move(socket), tls)), client(std::move(client)) {}
  static SessionStream MakeStream(asio::ip::tcp::socket socket,
                                  const std::shared_ptr<asio::ssl::context>& tls) {
    if (!tls) return SessionStream(std::in_place_type<beast::tcp_stream>, std::move(socket));
    return SessionStream(std::in_place_type<TlsStream>, std::move(socket), *tls);
  }
  beast::tcp_stream& Tcp() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); },
                      stream);
  }
  SessionStream stream;
  const asio::ip::address client;  // ClientGroup of the peer
  // The peer requests are served for: the socket's, or the one a PROXY header named.
  asio::ip::tcp::endpoint peer;
  // Touched only on the session's executor (one thread's context, or a strand); shutdown posts
  // there to read them.
  bool idle = true;
  bool closeAfter = false;
  bool lingering = false;
};

Server::Server(asio::any_io_executor executor, stream::TcpAcceptor acceptor, ServerOptions options,
               Handler handler, HeadCheck headCheck)
    : executor_(std::move(executor)),
      acceptorStrand_(asio::make_strand(executor_)),
      acceptor_(std::move(acceptor)),
      options_(std::move(options)),
      handler_(std::move(handler)),
      headCheck_(std::move(headCheck)),
      sessionEndedForAccept_(executor_),
      sessionEndedForShutdown_(executor_) {}

stream::Result<std::shared_ptr<Server>> Server::Listen(asio::any_io_executor executor,
                                                       const asio::ip::tcp::endpoint& address,
                                                       ServerOptions options, Handler handler,
                                                       HeadCheck headCheck) {
  auto [acceptor, error] = OpenAcceptor(executor, address, options.descriptors);
  if (error) return error;
  EnableKeepAlive(acceptor.NativeHandle(), options.keepAlivePeriod);
  return std::make_shared<Server>(std::move(executor), std::move(acceptor), std::move(options),
                                  std::move(handler), std::move(headCheck));
}

Error Server::CanListen(asio::any_io_executor executor, const asio::ip::tcp::endpoint& address,
                        stream::Descriptors descriptors) {
  // The acceptor closes as it goes out of scope: nothing stays bound.
  return OpenAcceptor(std::move(executor), address, descriptors).error;
}

asio::ip::tcp::endpoint Server::LocalEndpoint() const {
  return acceptor_.LocalEndpoint();
}

asio::awaitable<Error> Server::Serve() {
  // The acceptor is only touched on its strand: here and by Shutdown's close. (The loop is held
  // in a named local: GCC 12 mishandles temporaries with destructors inside co_await.)
  auto loop = AcceptLoop(shared_from_this());
  Error end = co_await asio::co_spawn(acceptorStrand_, std::move(loop), asio::use_awaitable);
  co_return end;
}

std::size_t Server::SessionCount() {
  std::lock_guard lock(sessionsMutex_);
  return sessions_.size();
}

asio::awaitable<Error> Server::AcceptLoop(std::shared_ptr<Server> server) {
  const std::size_t maxConnections = server->options_.maxConnections;
  while (!server->closing_) {
    // At the bound, new connections wait in the backlog until a session ends.
    while (maxConnections != 0 && !server->closing_ && server->SessionCount() >= maxConnections) {
      co_await server->sessionEndedForAccept_.Wait();
    }
    // A named local: GCC 12 mishandles temporaries with destructors inside co_await.
    const auto& source = server->options_.sessionExecutors;
    asio::any_io_executor sessionExecutor =
        source ? source() : asio::any_io_executor(asio::make_strand(server->executor_));
    auto [ec, socket] = co_await server->acceptor_.Accept(sessionExecutor);
    if (server->closing_) break;
    if (ec) {
      if (stream::IsPassingAcceptError(ec)) continue;
      co_return Error(ec);
    }
    asio::ip::tcp::socket plain(std::move(socket));
    error_code ignored;
    const auto peer = plain.remote_endpoint(ignored);
    // Set by hand before any read: the socket's later users find it so, and none needs a system
    // call of its own to make it so.
    plain.non_blocking(true, ignored);
    const auto& tls = server->options_.tls;
    auto session = std::make_shared<Session>(std::move(plain), tls ? tls->Current() : nullptr,
                                             ClientGroup(peer.address()));
    session->peer = peer;
    // A client beyond its share is closed at once: its socket goes with the session.
    if (!server->Join(session)) continue;
    asio::co_spawn(session->Tcp().get_executor(), RunSession(server, session), asio::detached);
  }
  co_return Error(MakeError(ServerErrc::Closed));
}

bool Server::Join(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(sessionsMutex_);
  std::size_t& ofClient = sessionsOfClient_[session->client];
  if (options_.maxConnectionsPerClient != 0 && ofClient >= options_.maxConnectionsPerClient) {
    return false;
  }
  ++ofClient;
  sessions_.insert(session);
  return true;
}

void Server::Forget(const std::shared_ptr<Session>& session) {
  {
    std::lock_guard lock(sessionsMutex_);
    // A session taken over is forgotten then, and again as its task ends.
    if (sessions_.erase(session) != 0) {
      auto ofClient = sessionsOfClient_.find(session->client);
      if (--ofClient->second == 0) sessionsOfClient_.erase(ofClient);
    }
  }
  sessionEndedForAccept_.Raise();
  sessionEndedForShutdown_.Raise();
}

asio::awaitable<bool> Server::TakeProxyHeader(const proxy_protocol::TrustedProxies& trusted,
                                              Session& session,
                                              const std::optional<ServerOptions::Duration>& wait) {
  auto& socket = session.Tcp().socket();
  error_code ignored;
  if (!trusted.Contains(session.peer.address())) {
    socket.close(ignored);
    co_return false;
  }
  // A load balancer sends its header at once: the wait for the first byte bounds it, and ten
  // seconds when the server has none.
  const auto deadline = stream::Clock::now() + wait.value_or(std::chrono::seconds(10));
  auto [header, error] = co_await proxy_protocol::ReadHeader(socket, deadline);
  if (error) {
    socket.close(ignored);
    co_return false;
  }
  if (header.source) session.peer = *header.source;
  co_return true;
}

asio::awaitable<void> Server::RunSession(std::shared_ptr<Server> server,
                                         std::shared_ptr<Session> session) {
  struct ForgetOnExit {
    Server& server;
    std::shared_ptr<Session> session;
    ~ForgetOnExit() { server.Forget(session); }
  } forgetOnExit{*server, session};

  const auto& wait = server->options_.firstByteTimeout ? server->options_.firstByteTimeout
                                                       : server->options_.idleTimeout;
  if (const auto& trusted = server->options_.proxyHeaderFrom) {
    if (!co_await TakeProxyHeader(*trusted, *session, wait)) co_return;
  }
  auto* tls = std::get_if<TlsStream>(&session->stream);
  if (!tls) {
    co_await ServeRequests(server, session, std::get<beast::tcp_stream>(session->stream));
    co_return;
  }
  // The handshake counts against the wait for the first request, so that a client that sends
  // nothing (or dawdles) cannot hold a connection slot.
  auto& tcp = session->Tcp();
  // A TLS write sends one record per buffer: without this, a reply's body would wait behind
  // its head for the client's delayed ACK.
  error_code ignored;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  auto handshake = tls->async_handshake(asio::ssl::stream_base::server, AsTuple);
  auto [handshakeError] = co_await WithinPhase(
      tcp, wait ? Deadline(stream::Clock::now() + *wait) : std::nullopt, std::move(handshake));
  if (handshakeError) {
    tcp.close();
    co_return;
  }
  co_await ServeRequests(server, session, *tls);
}

template <typename Stream>
asio::awaitable<void> Server::ServeRequests(std::shared_ptr<Server> server,
                                            std::shared_ptr<Session> session, Stream& stream) {
  constexpr bool IsTls = std::is_same_v<Stream, TlsStream>;
  const ServerOptions& options = server->options_;
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  Deadline deadline;
  // Starts a phase's deadline. A phase without a bound of its own stays under the one before
  // it; `fresh` phases (waiting for a request, writing a reply) start from no bound instead.
  auto enterPhase = [&deadline](const std::optional<ServerOptions::Duration>& bound, bool fresh) {
    if (bound) {
      deadline = stream::Clock::now() + *bound;
    } else if (fresh) {
      deadline.reset();
    }
  };
  error_code ec;
  const auto peer = session->peer;
  beast::flat_buffer buffer;
  // The connection ends after a reply of ours while the client may still be sending.
  bool replied = false;

  // Nothing sent yet means no request under way: that wait may be shorter than one between
  // requests.
  const auto& firstWait = options.firstByteTimeout ? options.firstByteTimeout : options.idleTimeout;
  for (bool firstRequest = true;; firstRequest = false) {
    enterPhase(firstRequest ? firstWait : options.idleTimeout, true);
    replied = false;  // a client that leaves between requests needs no lingering close
    if (buffer.size() == 0) {
      // Idle: waiting for the first byte of the next request. Shutdown may close us here.
      session->idle = true;
      if (session->closeAfter || server->closing_) break;
      error_code readError;
      std::size_t n = 0;
      // A request that has arrived already (a client sends its first at once) is taken without
      // waiting, and so with no timer for a wait that does not happen.
      if constexpr (!IsTls) {
        if (tcp.socket().non_blocking())
          n = tcp.socket().read_some(buffer.prepare(4096), readError);
      }
      if (n == 0 && (!readError || readError == asio::error::would_block)) {
        auto reading = stream.async_read_some(buffer.prepare(4096), AsTuple);
        std::tie(readError, n) = co_await WithinPhase(tcp, deadline, std::move(reading));
      }
      if (readError) break;
      buffer.commit(n);
    }
    session->idle = false;

    enterPhase(options.headTimeout, false);
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
    parser.body_limit(options.bodyLimit);
    {
      // What the head's buffer may hold: the buffer is kept to it while the head is read.
      const std::size_t headRoom = std::max(buffer.size(), options.headerLimit) + HeadSlack;
      // A head's share of its server's budget, held from its first byte until it has been read
      // whole (or its connection ends).
      runtime::ByteReservation reservation(*options.headBudget, headRoom);
      if (reservation.Held()) {
        const std::size_t unbounded = buffer.max_size();
        buffer.max_size(headRoom);
        // A head that came whole with the read before (the usual case) is parsed where it is,
        // with no read and no timer of its own.
        if (!ParseBufferedHead(parser, buffer, ec)) {
          auto readingHead = beast_http::async_read_header(stream, buffer, parser, AsTuple);
          std::tie(ec, std::ignore) = co_await WithinPhase(tcp, deadline, std::move(readingHead));
        }
        buffer.max_size(unbounded);
      } else {
        ec = asio::error::no_buffer_space;
      }
    }
    std::optional<beast_http::message_generator> early;
    if (!ec && server->headCheck_) {
      Exchange head(parser.Message(), peer, session->stream, buffer, [] {});
      early = server->headCheck_(head);
    }
    if (!ec && !early) {
      if (beast::iequals(parser.Message()[beast_http::field::expect], "100-continue")) {
        static constexpr std::string_view Proceed = "HTTP/1.1 100 Continue\r\n\r\n";
        auto proceeding = asio::async_write(stream, asio::buffer(Proceed), AsTuple);
        std::tie(ec, std::ignore) = co_await WithinPhase(tcp, deadline, std::move(proceeding));
      }
      enterPhase(options.bodyTimeout, false);
      if (!ec && !parser.is_done()) {
        auto readingBody = beast_http::async_read(stream, buffer, parser, AsTuple);
        std::tie(ec, std::ignore) = co_await WithinPhase(tcp, deadline, std::move(readingBody));
      }
    }
    if (ec) {
      std::optional<StringResponse> reply;
      if (ec == asio::error::no_buffer_space) {
        reply = ServerReply(beast_http::status::service_unavailable);  // the heads' budget is spent
      } else if (ec == beast_http::error::header_limit) {
        reply = ServerReply(beast_http::status::request_header_fields_too_large);
      } else if (ec == beast_http::error::body_limit) {
        reply = ServerReply(beast_http::status::payload_too_large);
      } else if (ec.category() ==
                     beast_http::make_error_code(beast_http::error::header_limit).category() &&
                 ec != beast_http::error::end_of_stream &&
                 ec != beast_http::error::partial_message) {
        reply = ServerReply(beast_http::status::bad_request);
      }
      if (reply) {
        enterPhase(options.writeTimeout, true);
        // The connection closes after the refusal whether or not it went out.
        auto refusing = beast_http::async_write(stream, *reply, AsTuple);
        std::ignore = co_await WithinPhase(tcp, deadline, std::move(refusing));
        replied = true;
      }
      break;
    }

    if (early) {
      enterPhase(options.writeTimeout, true);
      // Answered from its head: a body, if the request has one, was never read.
      const bool keepAlive = early->keep_alive() && parser.is_done();
      auto answering = beast::async_write(stream, std::move(*early), AsTuple);
      std::tie(ec, std::ignore) = co_await WithinPhase(tcp, deadline, std::move(answering));
      replied = true;
      if (ec || !keepAlive || session->closeAfter || server->closing_) break;
      continue;
    }
    // The handler's own time counts against no bound of ours (an upgrade never ends here).
    deadline.reset();
    Request request = parser.Release();
    Exchange exchange(request, peer, session->stream, buffer,
                      [server, session] { server->Forget(session); });
    auto reply = co_await server->handler_(exchange);
    if (exchange.TakenOver()) co_return;
    if (!reply) break;
    enterPhase(options.writeTimeout, true);
    const bool keepAlive = reply->keep_alive();
    auto writing = beast::async_write(stream, std::move(*reply), AsTuple);
    std::tie(ec, std::ignore) = co_await WithinPhase(tcp, deadline, std::move(writing));
    replied = true;
    if (ec || !keepAlive || session->closeAfter || server->closing_) break;
  }

  if constexpr (IsTls) {
    // Our close_notify, and a short wait for the peer's; Shutdown ends the wait at once.
    session->lingering = true;
    if (!server->closing_) {
      auto closing = stream.async_shutdown(AsTuple);
      // Courtesy only: the socket closes next however the peer answers.
      std::ignore =
          co_await WithinPhase(tcp, stream::Clock::now() + TlsCloseTimeout, std::move(closing));
    }
  }
  // Marked before it begins: Shutdown closes a lingering connection at once.
  session->lingering = replied && !server->closing_;
  if (session->lingering) {
    co_await stream::LingeringClose(tcp.socket());
  } else {
    tcp.socket().shutdown(asio::socket_base::shutdown_send, ec);
    tcp.close();
  }
}

asio::awaitable<void> Server::Shutdown() {
  if (closing_.exchange(true)) co_return;
  auto self = shared_from_this();
  asio::post(acceptorStrand_, [self] { self->acceptor_.Close(); });
  sessionEndedForAccept_.Raise();  // an accept loop waiting for room learns that we close
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(sessionsMutex_);
    sessions.assign(sessions_.begin(), sessions_.end());
  }
  for (auto& session : sessions) {
    asio::post(session->Tcp().get_executor(), [session] {
      if (session->idle || session->lingering) {
        error_code ignored;
        session->Tcp().socket().close(ignored);
      } else {
        session->closeAfter = true;
      }
    });
  }
  // Busy connections end on their own once their request is answered.
  while (SessionCount() > 0) co_await sessionEndedForShutdown_.Wait();
}

}  // namespace quarl::http
