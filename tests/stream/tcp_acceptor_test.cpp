#include "stream/tcp_acceptor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

namespace quarl::stream {
namespace {

using asio::ip::tcp;

// Fills the descriptor table: the soft limit is lowered to a few above the descriptors in use
// and the rest taken, so that the next accept(2) fails with EMFILE. Undone when it goes.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowestFree = dup(0);
    close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree + 8);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd = dup(0); fd >= 0; fd = dup(0)) held_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  bool Full() const { return !held_.empty() && dup(0) < 0 && errno == EMFILE; }
  // Lets one descriptor go: room for one accepted connection.
  void FreeOne() {
    close(held_.back());
    held_.pop_back();
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// What one Accept gave, in a form a task can hand back.
struct Accepted {
  error_code ec;
  std::optional<tcp::socket> socket;
};

asio::awaitable<Accepted> AcceptOnce(TcpAcceptor& acceptor, asio::any_io_executor executor) {
  auto [ec, socket] = co_await acceptor.Accept(executor);
  co_return Accepted{ec, std::move(socket)};
}

TEST(TcpAcceptorTest, OutOfDescriptorsIsWaitedOutAndAcceptingRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks a pointer's object by probing its memory through a pipe, which cannot be made
  // while the descriptor table is full: every such check would report a fault that is not there.
  GTEST_SKIP() << "needs every descriptor taken, which the sanitizer's memory probe cannot bear";
#endif
  asio::io_context io;
  auto [acceptor, listenError] =
      TcpAcceptor::Listen(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, Ipv4Too::No);
  ASSERT_FALSE(listenError) << listenError.Message();
  // Connected by the system before anything is accepted: it waits in the backlog.
  tcp::socket client(io);
  client.connect(acceptor.LocalEndpoint());

  const auto accept = [&] {
    auto outcome = asio::co_spawn(io, AcceptOnce(acceptor, io.get_executor()), asio::use_future);
    io.restart();
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return outcome.get();
  };

  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.Full());
    // Each attempt fails as a passing failure and returns, the next after a pause.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto [ec, socket] = accept();
      EXPECT_EQ(ec, boost::system::errc::too_many_files_open) << ec.message();
      EXPECT_TRUE(IsPassingAcceptError(ec));
    }
    exhausted.FreeOne();
    auto [ec, socket] = accept();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(socket->remote_endpoint(), client.local_endpoint()) << "the connection that waited";
  }

  tcp::socket second(io);
  second.connect(acceptor.LocalEndpoint());
  auto [ec, socket] = accept();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(socket->remote_endpoint(), second.local_endpoint());
}

TEST(TcpAcceptorTest, CloseEndsAPendingAcceptAsAFailureThatDoesNotPass) {
  asio::io_context io;
  auto [acceptor, listenError] =
      TcpAcceptor::Listen(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, Ipv4Too::No);
  ASSERT_FALSE(listenError) << listenError.Message();
  auto outcome = asio::co_spawn(io, AcceptOnce(acceptor, io.get_executor()), asio::use_future);
  io.poll();
  acceptor.Close();
  io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto [ec, socket] = outcome.get();
  EXPECT_TRUE(ec);
  EXPECT_FALSE(IsPassingAcceptError(ec)) << ec.message();
}

}  // namespace
}  // namespace quarl::stream
