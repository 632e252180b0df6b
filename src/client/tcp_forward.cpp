#include "client/tcp_forward.h"

#include "stream/tcp_acceptor.h"
#include "stream/tcp_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <tuple>

namespace quarl::client {

namespace {

using asio::ip::tcp;

asio::awaitable<void> TcpSession(std::shared_ptr<Context> context, Forward forward,
                                 tcp::socket socket) {
  SessionGuard guard(context);
  stream::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  socket.set_option(tcp::no_delay(true), ec);
  auto what = fmt::format("{} from {}", forward.text, stream::FormatEndpoint(peer));
  auto local = std::make_shared<stream::TcpConn>(std::move(socket));
  // RelayStream has logged how it ended and closed the local connection either way.
  std::ignore = co_await RelayStream(context, std::move(what), std::move(local), forward.url);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Context> context, Forward forward,
                                 std::shared_ptr<stream::TcpAcceptor> acceptor) {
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
    asio::co_spawn(executor, TcpSession(context, forward, std::move(socket)), asio::detached);
  }
}

}  // namespace

stream::Error StartTcpForward(std::shared_ptr<Context> context, Forward forward) {
  auto [listening, error] = stream::TcpAcceptor::Listen(
      context->pool.Main().get_executor(), {forward.bind, forward.port}, stream::Ipv4Too::No);
  if (error) return error;
  auto acceptor = std::make_shared<stream::TcpAcceptor>(std::move(listening));
  if (context->Normal()) {
    context->log->Printf("{}: listening on tcp {}", forward.text,
                         stream::FormatEndpoint(acceptor->LocalEndpoint()));
  }
  context->OnStop(
      [acceptor] { asio::post(acceptor->GetExecutor(), [acceptor] { acceptor->Close(); }); });
  auto executor = acceptor->GetExecutor();
  asio::co_spawn(executor, AcceptLoop(std::move(context), std::move(forward), std::move(acceptor)),
                 asio::detached);
  return {};
}

}  // namespace quarl::client
