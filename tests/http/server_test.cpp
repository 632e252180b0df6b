#include "http/server.h"
#include "stream/io_pool.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quarl::http {
namespace {

using tcp = asio::ip::tcp;

// With the sessions placed on a pool of single-threaded contexts, every request of a connection
// is served on the one thread its context runs on, and the connections share the pool.
TEST(ServerSessions, EachConnectionStaysOnOneThreadOfThePool) {
  stream::IoPool pool(2);
  SetSessionExecutors([&pool] { return pool.Next(); });
  std::mutex mutex;
  std::map<unsigned short, std::set<std::thread::id>> threadsByConnection;
  auto [server, error] = Server::Listen(
      pool.Main().get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, {},
      [&](Exchange& exchange) -> asio::awaitable<std::optional<beast_http::message_generator>> {
        {
          std::lock_guard lock(mutex);
          threadsByConnection[exchange.Peer().port()].insert(std::this_thread::get_id());
        }
        StringResponse reply{beast_http::status::ok, exchange.Req().version()};
        reply.body() = "ok";
        reply.prepare_payload();
        co_return beast_http::message_generator(std::move(reply));
      });
  ASSERT_FALSE(error) << error.Message();
  asio::co_spawn(
      pool.Main(), [server]() -> asio::awaitable<void> { co_await server->Serve(); },
      asio::detached);
  std::thread runner([&pool] { pool.Run("server_test"); });

  asio::io_context client;
  for (int connection = 0; connection < 4; ++connection) {
    tcp::socket socket(client);
    socket.connect(server->LocalEndpoint());
    for (int request = 0; request < 3; ++request) {
      Request get{beast_http::verb::get, "/", 11};
      get.set(beast_http::field::host, "127.0.0.1");
      beast_http::write(socket, get);
      boost::beast::flat_buffer buffer;
      StringResponse reply;
      beast_http::read(socket, buffer, reply);
      EXPECT_EQ(reply.body(), "ok");
    }
  }

  asio::co_spawn(pool.Main(), server->Shutdown(), asio::use_future).get();
  pool.Stop();
  runner.join();
  SetSessionExecutors({});

  std::set<std::thread::id> all;
  ASSERT_EQ(threadsByConnection.size(), 4u);
  for (const auto& [port, threads] : threadsByConnection) {
    EXPECT_EQ(threads.size(), 1u) << "connection from port " << port;
    all.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(all.size(), 2u);
}

}  // namespace
}  // namespace quarl::http
