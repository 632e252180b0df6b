// The etcd client against a member that takes the connection and never answers: every request
// ends at the client's deadline.
#include "cluster/etcd_client.h"
#include "support/io_runner.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace quarl::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(EtcdClient, AMemberThatNeverAnswersFailsEachRequestAtTheDeadline) {
  // Listening but never accepting: the system completes connections and takes the request.
  asio::io_context silentContext;
  // Port 0 lets the system pick a free port, read back into the URL below. The acceptor must stay
  // open through the test: once closed, connections would be refused instead of left waiting.
  asio::ip::tcp::acceptor silent(silentContext, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto [endpoints, error] = ParseEndpoints(url);
  ASSERT_FALSE(error) << error.Message();
  EtcdClient client(endpoints, 300ms);
  testing::IoRunner io;

  // `step` is the word the failure must name. The lambdas are coroutines that reach their captures
  // through the closure, so `cases` has to outlive each io.Run.
  struct Case {
    const char* what;
    std::function<asio::awaitable<stream::Error>()> call;
    std::string step;
  };
  const Case cases[] = {
      {"range",
       [&]() -> asio::awaitable<stream::Error> {
         auto reply = co_await client.Range("k", "");
         co_return std::move(reply.error);
       },
       "reply"},
      {"watch",
       [&]() -> asio::awaitable<stream::Error> {
         auto opened = co_await client.Watch("k", 0);
         co_return std::move(opened.error);
       },
       "watch"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const stream::Error failure = io.Run(c.call());
    // Ten times the 300ms deadline: room for a slow machine, yet too short for a request that ends
    // by some longer timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.what;
    EXPECT_TRUE(failure == asio::error::timed_out) << c.what << ": " << failure.Message();
    EXPECT_EQ(failure.Message(), "etcd " + url + ": " + c.step + ": " +
                                     stream::error_code(asio::error::timed_out).message())
        << c.what;
  }
}

}  // namespace
}  // namespace quarl::cluster
