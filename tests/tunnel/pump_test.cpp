// A relay's pumps share their thread: however fast their peers are, the thread's other work
// still runs.
#include "tunnel/pump.h"

#include "stream/socket_conn.h"
#include "support/io_runner.h"
#include "support/loopback.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace quarl::tunnel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Reads all it can until its socket fails or closes, counting the bytes.
asio::awaitable<void> Drain(asio::ip::tcp::socket& socket, std::atomic<std::size_t>& read) {
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    read += n;
  }
}

// A source that always has bytes and a destination that always takes them: every read and
// every write of the relay can complete at once, and still a timer on its one thread fires.
TEST(Pump, ARelayOfAPeerThatNeverStopsSendingLeavesItsThreadItsTimers) {
  testing::IoRunner io(1);
  testing::IoRunner peers(2);
  testing::Loopback source(io.Executor(), peers.Executor());
  testing::Loopback destination(io.Executor(), peers.Executor());
  source.MakeRoomForAFlood();
  constexpr int Room = 4 << 20;
  destination.ours.set_option(asio::socket_base::send_buffer_size(Room));
  destination.theirs.set_option(asio::socket_base::receive_buffer_size(Room));
  std::atomic<std::size_t> relayed = 0;
  auto sending = asio::co_spawn(peers.Executor(), testing::SendWithoutEnd(source.theirs, 30s),
                                asio::use_future);
  auto draining =
      asio::co_spawn(peers.Executor(), Drain(destination.theirs, relayed), asio::use_future);
  auto relaying =
      asio::co_spawn(io.Executor(),
                     PumpBoth(std::make_shared<stream::SocketConn>(std::move(source.ours)),
                              std::make_shared<stream::SocketConn>(std::move(destination.ours))),
                     asio::use_future);
  for (const auto giveUp = Clock::now() + 10s; relayed < (64u << 20) && Clock::now() < giveUp;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(relayed, 64u << 20) << "the relay never got going";

  auto timer = []() -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 10ms);
    co_await wait.async_wait(asio::use_awaitable);
  };
  EXPECT_NO_THROW(io.Run(timer(), 2s)) << "the relay kept its thread from the timer";

  // Their end of the destination goes: the relay fails its write and closes both, and the
  // sender's next write fails.
  asio::post(peers.Executor(), [&] { destination.theirs.close(); });
  EXPECT_EQ(relaying.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(draining.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace quarl::tunnel
