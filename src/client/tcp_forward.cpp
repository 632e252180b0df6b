#include "client/tcp_forward.h"

#include "stream/socket_conn.h"
#include "stream/tcp_acceptor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <tuple>

namespace quarl::client {

namespace {

using asio::ip::tcp;
using asio::local::stream_protocol;

// Who is calling, for log lines: a TCP peer's address; Unix peers have none, so a count.
std::string PeerText(tcp::socket& socket) {
  stream::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  return stream::FormatEndpoint(socket.remote_endpoint(ec));
}
std::string PeerText(stream_protocol::socket&) {
  static std::atomic<std::uint64_t> accepted{0};
  return fmt::format("local peer {}", ++accepted);
}

template <typename Socket>
asio::awaitable<void> StreamSession(std::shared_ptr<Context> context, Forward forward,
                                    Socket socket) {
  SessionGuard guard(context);
  auto what = fmt::format("{} from {}", forward.text, PeerText(socket));
  auto local = std::make_shared<stream::SocketConn>(std::move(socket));
  // RelayStream has logged how it ended and closed the local connection either way.
  std::ignore = co_await RelayStream(context, std::move(what), std::move(local), forward.url);
}

template <typename Protocol>
asio::awaitable<void> AcceptLoop(std::shared_ptr<Context> context, Forward forward,
                                 std::shared_ptr<stream::StreamAcceptor<Protocol>> acceptor) {
  for (;;) {
    // The connection stays on the context it is given, on that context's one thread.
    asio::any_io_executor executor = context->pool.Next();
    auto [ec, socket] = co_await acceptor->Accept(executor);
    if (ec) {
      if (context->Stopping() || ec == asio::error::operation_aborted) break;  // closed
      context->log->Printf("{}: accept: {}", forward.text, ec.message());
      if (!stream::IsPassingAcceptError(ec)) break;  // the listener itself is broken
      continue;
    }
    asio::co_spawn(executor, StreamSession(context, forward, std::move(socket)), asio::detached);
  }
}

// Serves the listening acceptor until shutdown, which closes it, and runs `stopping` then
// (at once: the pool may stop before a posted close has run).
template <typename Protocol>
void Serve(std::shared_ptr<Context> context, Forward forward,
           stream::StreamAcceptor<Protocol> listening, std::function<void()> stopping = {}) {
  auto acceptor = std::make_shared<stream::StreamAcceptor<Protocol>>(std::move(listening));
  context->OnStop([acceptor, stopping = std::move(stopping)] {
    if (stopping) stopping();
    asio::post(acceptor->GetExecutor(), [acceptor] { acceptor->Close(); });
  });
  auto executor = acceptor->GetExecutor();
  asio::co_spawn(executor, AcceptLoop(std::move(context), std::move(forward), std::move(acceptor)),
                 asio::detached);
}

// A socket file left by a listener that has gone is taken over; one that a listener still
// answers on, or a file that is no socket, is an error.
stream::Error TakeOverStaleSocket(const std::string& path) {
  std::error_code fileError;
  const auto status = std::filesystem::symlink_status(path, fileError);
  if (fileError || !std::filesystem::exists(status)) return {};
  if (!std::filesystem::is_socket(status)) {
    return stream::InvalidInput(fmt::format("{} exists and is not a socket", path));
  }
  asio::io_context probeContext;
  stream_protocol::socket probe(probeContext);
  stream::error_code ec;
  probe.connect(stream_protocol::endpoint(path), ec);
  if (!ec) return stream::InvalidInput(fmt::format("another program listens on {}", path));
  if (ec != asio::error::connection_refused) {
    return stream::InvalidInput(fmt::format("{}: {}", path, ec.message()));
  }
  std::filesystem::remove(path, fileError);
  if (fileError) {
    return stream::InvalidInput(
        fmt::format("cannot remove the stale {}: {}", path, fileError.message()));
  }
  return {};
}

stream::Result<stream::UnixAcceptor> ListenUnix(asio::any_io_executor executor,
                                                const std::string& path) {
  stream_protocol::acceptor acceptor(executor);
  stream::Error error = TakeOverStaleSocket(path);
  stream::error_code ec;
  if (!error) acceptor.open(stream_protocol(), ec);
  if (!ec && !error) acceptor.bind(stream_protocol::endpoint(path), ec);
  if (!ec && !error) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) error = stream::Error(ec, fmt::format("{}: {}", path, ec.message()));
  return {stream::UnixAcceptor(std::move(acceptor)), std::move(error)};
}

}  // namespace

stream::Error StartTcpForward(std::shared_ptr<Context> context, Forward forward) {
  auto [listening, error] = stream::TcpAcceptor::Listen(
      context->pool.Main().get_executor(), {forward.bind, forward.port}, stream::Ipv4Too::No);
  if (error) return error;
  if (context->Normal()) {
    context->log->Printf("{}: listening on tcp {}", forward.text,
                         stream::FormatEndpoint(listening.LocalEndpoint()));
  }
  Serve(std::move(context), std::move(forward), std::move(listening));
  return {};
}

stream::Error StartUnixForward(std::shared_ptr<Context> context, Forward forward) {
  auto [listening, error] = ListenUnix(context->pool.Main().get_executor(), forward.unixPath);
  if (error) return error;
  if (context->Normal()) {
    context->log->Printf("{}: listening on unix {}", forward.text, forward.unixPath);
  }
  // Removed once nothing listens on it any more, so that the next start finds no stale file.
  Serve(std::move(context), forward, std::move(listening), [path = forward.unixPath] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  });
  return {};
}

}  // namespace quarl::client
