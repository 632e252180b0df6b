#include "client/stdio_forward.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace quarl::client {

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Standard input and output as one stream. Duplicated descriptors, so closing them leaves the
// process's own 0 and 1 alone.
class StdioConn : public stream::StreamConn {
 public:
  explicit StdioConn(asio::any_io_executor executor)
      : in_(executor, ::dup(STDIN_FILENO)), out_(executor, ::dup(STDOUT_FILENO)) {}

  asio::awaitable<stream::IoResult> Read(asio::mutable_buffer buffer) override {
    auto [ec, got] = co_await in_.async_read_some(buffer, asTuple);
    co_return stream::IoResult{got, MapError(ec)};
  }
  asio::awaitable<stream::IoResult> Write(asio::const_buffer bytes) override {
    auto [ec, written] = co_await asio::async_write(out_, bytes, asTuple);
    co_return stream::IoResult{written, MapError(ec)};
  }
  // The end of the stream toward the local side: standard output is closed (its reader sees the
  // end), standard input is read on.
  asio::awaitable<stream::Error> EndSending() override {
    stream::error_code ec;
    out_.close(ec);
    co_return ec;
  }
  asio::awaitable<void> Close() override {
    closed_ = true;
    stream::error_code ignored;
    in_.close(ignored);
    out_.close(ignored);
    co_return;
  }
  stream::Endpoint LocalAddr() const override { return {}; }
  stream::Endpoint RemoteAddr() const override { return {}; }
  asio::any_io_executor GetExecutor() override { return in_.get_executor(); }

 private:
  stream::Error MapError(const stream::error_code& ec) const {
    if (!ec) return {};
    if (closed_) return stream::MakeError(stream::Errc::ClosedLocally);
    return ec;
  }

  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  bool closed_ = false;
};

asio::awaitable<void> StdioSession(std::shared_ptr<Context> context, Forward forward) {
  int status = 0;
  {
    // The inner scope ends this session before Shutdown is called; otherwise Shutdown would wait
    // for its own caller until the grace period ran out.
    SessionGuard guard(context);
    auto executor = co_await asio::this_coro::executor;
    auto local = std::make_shared<StdioConn>(executor);
    if (!co_await RelayStream(context, forward.text, local, forward.url)) status = 1;
  }
  // The one stdio connection is the client's purpose: once it ends, so does the process.
  co_await context->Shutdown(status);
}

}  // namespace

void StartStdioForward(std::shared_ptr<Context> context, Forward forward) {
  auto executor = context->pool.Next();
  asio::co_spawn(executor, StdioSession(std::move(context), std::move(forward)), asio::detached);
}

StdioFlagsKeeper::StdioFlagsKeeper() {
  // The descriptors are 0 and 1, so they serve as indexes. A failed call leaves -1, and the
  // destructor then skips that descriptor.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) flags_[fd] = ::fcntl(fd, F_GETFL);
}

// The non-blocking flag belongs to the open file and not to the descriptor, so setting it on
// StdioConn's duplicates changes 0 and 1 too.
StdioFlagsKeeper::~StdioFlagsKeeper() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (flags_[fd] >= 0) ::fcntl(fd, F_SETFL, flags_[fd]);
  }
}

}  // namespace quarl::client
