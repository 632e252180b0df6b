#include "websocket/dial.h"

#include "support/io_runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace quarl::websocket {
namespace {

using namespace std::chrono_literals;

// A server that accepts and then says nothing: neither the TLS handshake nor the upgrade's answer
// ever comes, so only the dial's deadline can end the dial, by cancelling what waits.
TEST(DialUrl, ASilentServerTimesOutEveryStepOfTheHandshake) {
  testing::IoRunner io;
  asio::ip::tcp::acceptor acceptor(io.Executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  const std::vector<std::string> urls = {
      "ws://127.0.0.1:" + std::to_string(port) + "/",   // waits for the 101
      "wss://127.0.0.1:" + std::to_string(port) + "/",  // waits inside the TLS handshake
  };
  std::vector<asio::ip::tcp::socket> accepted;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<stream::Result<std::shared_ptr<stream::StreamConn>>>> dials;
  for (const auto& url : urls) {
    dials.push_back(
        asio::co_spawn(io.Executor(), DialUrl(io.Executor(), url, {}), asio::use_future));
    accepted.push_back(acceptor.accept());
  }
  for (std::size_t i = 0; i < urls.size(); ++i) {
    ASSERT_EQ(dials[i].wait_for(20s), std::future_status::ready) << urls[i];
    auto [conn, error] = dials[i].get();
    EXPECT_EQ(conn, nullptr) << urls[i];
    EXPECT_TRUE(error == asio::error::timed_out) << urls[i] << ": " << error.Message();
  }
  // Both within the one 10 s deadline, plus a margin.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 13s);
}

}  // namespace
}  // namespace quarl::websocket
