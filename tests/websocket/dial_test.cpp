#include "websocket/dial.h"

#include "support/io_runner.h"
#include "websocket/handshake.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <future>
#include <regex>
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

// The dial offers the tunnel subprotocol only when asked to, next to one the caller's headers
// offer, and the connection uses it only when the server's 101 selects it: a server that does not
// know it gets the old request and leaves half-close off.
TEST(DialUrl, TheTunnelSubprotocolIsOnOnlyWhenOfferedAndSelected) {
  struct Case {
    bool offer;
    std::string headerOffered;  // by the caller's -H
    bool selected;              // the server's 101 names quarl.tunnel
    bool halfClose;             // and lists half-close among its features
    std::string requestLine;    // the request's Sec-WebSocket-Protocol, "" for none
  };
  const Case cases[] = {
      {false, "", false, false, ""},
      {true, "", false, false, "quarl.tunnel"},
      {true, "", true, true, "quarl.tunnel"},
      {true, "", true, false, "quarl.tunnel"},  // a server from before half-close
      {true, "chat", true, true, "chat, quarl.tunnel"},
  };
  testing::IoRunner io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestLine + (c.selected ? " selected" : "") +
                 (c.halfClose ? " with half-close" : ""));
    asio::ip::tcp::acceptor acceptor(io.Executor(), {asio::ip::make_address("127.0.0.1"), 0});
    DialOptions options;
    options.offerTunnelProtocol = c.offer;
    if (!c.headerOffered.empty())
      options.headers.emplace_back("Sec-WebSocket-Protocol", c.headerOffered);
    auto dial = asio::co_spawn(
        io.Executor(),
        DialUrl(io.Executor(),
                "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/t",
                options),
        asio::use_future);
    auto server = acceptor.accept();
    std::string request;
    char byte;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 4096 &&
           server.read_some(asio::buffer(&byte, 1)) == 1) {
      request += byte;
    }
    const std::regex keyLine("Sec-WebSocket-Key: (\\S+)\r\n");
    std::smatch key;
    ASSERT_TRUE(std::regex_search(request, key, keyLine)) << request;
    const std::regex protocolLine("Sec-WebSocket-Protocol: ([^\r]*)\r\n");
    std::smatch offered;
    EXPECT_EQ(std::regex_search(request, offered, protocolLine) ? offered[1].str() : "",
              c.requestLine);
    const std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ComputeAcceptKey(key[1].str()) + "\r\n" +
        (c.selected ? "Sec-WebSocket-Protocol: quarl.tunnel\r\n" : "") +
        (c.halfClose ? "Quarl-Tunnel-Features: half-close\r\n" : "") + "\r\n";
    asio::write(server, asio::buffer(reply));
    ASSERT_EQ(dial.wait_for(10s), std::future_status::ready);
    auto [conn, error] = dial.get();
    ASSERT_FALSE(error) << error.Message();
    const auto* connection = dynamic_cast<websocket::connection*>(conn.get());
    ASSERT_NE(connection, nullptr);
    const bool uses = c.offer && c.selected && c.halfClose;
    EXPECT_EQ(connection->UsesTunnelProtocol(), uses);
    EXPECT_EQ(io.Run(conn->EndSending()) == asio::error::operation_not_supported, !uses);
    io.Run(conn->Close());
  }
}

}  // namespace
}  // namespace quarl::websocket
