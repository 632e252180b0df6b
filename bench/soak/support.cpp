/*
 * Small pieces that the soak's tasks are built from: pauses, a task counter, a time limit for
 * sockets, a paced sender and a port finder. The coroutines run on their caller's executor. The
 * counter and the dice are changed without locks, so tasks sharing them must not run in parallel.
 */
#include "support.h"

#include "loopback.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace quarl::bench::soak {

asio::awaitable<void> Sleep(Clock::duration duration) {
  // SleepUntil passes a negative duration for a moment already gone; it returns at once.
  if (duration <= Clock::duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asTuple);
}

asio::awaitable<void> SleepUntil(Clock::time_point when) {
  co_await Sleep(when - Clock::now());
}

asio::awaitable<void> Counted(int& running, asio::awaitable<void> task) {
  // Counts from when the coroutine first runs, not from the call. `running` must outlive the task.
  ++running;
  co_await std::move(task);
  --running;
}

asio::steady_timer CloseAfter(std::shared_ptr<tcp::socket> socket, Clock::duration limit) {
  asio::steady_timer deadline(socket->get_executor(), limit);
  // The handler shares ownership, so the socket exists for as long as the wait is pending.
  // Cancelling delivers an error, which leaves the socket open.
  deadline.async_wait([socket](const boost::system::error_code& ec) {
    if (!ec) socket->close();
  });
  return deadline;
}

asio::awaitable<std::string> SendInPieces(Dice& dice, const Pattern& pattern, std::uint64_t key,
                                          std::uint64_t size, PieceWriter write) {
  for (std::uint64_t sent = 0; sent < size;) {
    // The last piece is cut to what remains: with 5000 bytes left, a roll of 9000 sends 5000.
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(dice.Between(1, 16 * 1024), size - sent));
    std::string failure = co_await write(asio::buffer(pattern.At(key, sent), piece), sent);
    if (!failure.empty()) co_return failure;
    sent += piece;
    if (dice.Between(0, 3) == 0) co_await Sleep(dice.Millis(0, 20));
  }
  co_return "";
}

unsigned short FreePort(asio::any_io_executor executor) {
  using asio::ip::udp;
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Port 0 lets the system choose. The acceptor holds that port while UDP tries the same number,
    // and both are released on return.
    tcp::acceptor acceptor(executor, tcp::endpoint(Loopback(), 0));
    const unsigned short port = acceptor.local_endpoint().port();
    boost::system::error_code ec;
    udp::socket probe(executor);
    probe.open(udp::v4(), ec);
    probe.bind(udp::endpoint(Loopback(), port), ec);
    if (!ec) return port;
  }
  return 0;
}

}  // namespace quarl::bench::soak
