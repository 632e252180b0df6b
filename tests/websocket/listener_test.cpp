#include "websocket/listener.h"

#include "stream/deadline.h"
#include "support/backends.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/ws_client.h"

#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <future>
#include <tuple>
#include <utility>

namespace quarl::websocket {
namespace {

using namespace std::chrono_literals;
using testing::Logs;
using testing::RawPeer;
using testing::WsClient;

class ListenerTest : public ::testing::Test {
 protected:
  void Open(WSConfig config, EndpointOptions options = {}) {
    if (listener) std::ignore = io.Run(listener->Close());  // closed already by some tests
    auto [made, error] = io.Run(ListenerWS(io.Executor(), config, std::move(options)));
    ASSERT_FALSE(error) << error.Message();
    listener = made;
    port = listener->ListeningPort();
  }
  void SetUp() override {
    Logs().Clear();
    Open({false, "127.0.0.1", 0, "tunnel"});
  }
  void TearDown() override {
    if (listener) std::ignore = io.Run(listener->Close());  // closed already by some tests
  }
  std::shared_ptr<stream::StreamConn> Accept() {
    auto [conn, error] = io.Run(listener->Accept(), std::chrono::seconds(5));
    EXPECT_FALSE(error) << error.Message();
    return conn;
  }
  std::string Exchange(const std::string& request) {
    RawPeer peer(port);
    peer.Send(request);
    peer.Shutdown();
    return peer.Receive(1 << 16, 2s);
  }

  testing::IoRunner io;
  std::shared_ptr<WSListener> listener;
  unsigned short port = 0;
};

TEST_F(ListenerTest, UpgradeAnswersWithExactlyTheThreeHeadersAndQueuesTheConnection) {
  RawPeer peer(port);
  peer.Send(testing::HandshakeRequest(port, "/tunnel"));
  EXPECT_EQ(peer.Receive(129),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  auto conn = Accept();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(Logs().WaitFor(fmt::format("链接升级成功")));
  // The port the system chose for port 0 is the one named.
  EXPECT_EQ(Logs().Count(fmt::format("监听端口: {}", port)), 1u);
  EXPECT_EQ(listener->Url(), fmt::format("ws://127.0.0.1:{}/tunnel", port));
  peer.Send(testing::ClientFrame(0x82, "hi"));
  char got[8];
  auto result = io.Run(conn->Read(asio::buffer(got)));
  EXPECT_EQ(std::string(got, result.bytes), "hi");
}

TEST_F(ListenerTest, PlainRequestsGetPingRedirectsAndNotFound) {
  struct Case {
    std::string request;
    std::string statusLine;
    std::string contains;
  };
  const Case cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n\r\npong"},
      {"GET /ping/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 301 Moved Permanently",
       "Location: /ping"},
      {"POST /tunnel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found",
       "\r\n\r\n404 page not found"},
      {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found"},
      {"GET /tunnel HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "\r\n\r\nBad Request\n"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      // A body is never reserved at the size a client announces.
      {"GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n\r\nx",
       "HTTP/1.1 413 Payload Too Large", ""},
  };
  for (const auto& c : cases) {
    const std::string reply = Exchange(c.request);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.statusLine) << c.request;
    EXPECT_NE(reply.find(c.contains), std::string::npos) << reply;
  }
}

TEST_F(ListenerTest, RefusedHandshakesGetTheirStatusHeadersAndLogLine) {
  struct Case {
    std::string headers;
    std::string status;
    std::string logged;
  };
  const std::string key = "Sec-WebSocket-Key: abc\r\n";
  const Case cases[] = {
      {"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key, "400 Bad Request",
       "'upgrade' token not found in 'Connection' header"},
      {"Connection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key, "400 Bad Request",
       "'websocket' token not found in 'Upgrade' header"},
      {"Connection: upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 8\r\n" + key,
       "400 Bad Request",
       "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nOrigin: "
       "http://evil.example\r\n" +
           key,
       "403 Forbidden", "origin not allowed"},
      {"Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n",
       "400 Bad Request", "'Sec-WebSocket-Key' header is missing or blank"},
  };
  for (const auto& c : cases) {
    Logs().Clear();
    const std::string reply =
        Exchange("GET /tunnel HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 " + c.status);
    for (const char* header :
         {"Sec-Websocket-Version: 13\r\n", "X-Content-Type-Options: nosniff\r\n",
          "Content-Type: text/plain; charset=utf-8\r\n"}) {
      EXPECT_NE(reply.find(header), std::string::npos) << reply;
    }
    EXPECT_TRUE(Logs().WaitFor("链接升级失败 127.0.0.1:")) << c.logged;
    EXPECT_EQ(Logs().Count(c.logged), 1u) << c.logged;
  }
}

TEST_F(ListenerTest, MatchingOriginIsAcceptedAndForwardedAddressIsLogged) {
  WsClient client(port, "/tunnel",
                  {{"Origin", fmt::format("http://127.0.0.1:{}", port)},
                   {"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}});
  auto conn = Accept();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(Logs().WaitFor(",原地址: 203.0.113.7, 10.0.0.1, 链接升级成功"));
  EXPECT_EQ(conn->RemoteAddr().address().to_string(), "127.0.0.1");
}

TEST_F(ListenerTest, BytesSentBeforeTheHandshakeCompletesFailTheUpgrade) {
  RawPeer peer(port);
  peer.Send(testing::HandshakeRequest(port, "/tunnel") + testing::ClientFrame(0x82, "early"));
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_TRUE(Logs().WaitFor("websocket: client sent data before handshake is complete"));
}

// A handshake's head fits 16 KiB, cookies and secret included; a larger one gets 431.
TEST_F(ListenerTest, AHandshakeHeadOver16KiBGets431) {
  struct Case {
    std::size_t cookieSize;
    const char* status;
  };
  const Case cases[] = {
      {12 << 10, "HTTP/1.1 101 Switching Protocols"},
      {20 << 10, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    RawPeer peer(port);
    peer.Send(testing::HandshakeRequest(port, "/tunnel",
                                        "Cookie: " + std::string(c.cookieSize, 'c') + "\r\n"));
    EXPECT_EQ(peer.Receive(std::string_view(c.status).size()), c.status) << c.cookieSize;
  }
  EXPECT_TRUE(Accept());
}

TEST(ListenerSettings, BadSettingsFailBeforeAnythingListens) {
  testing::IoRunner io;
  auto expectError = [&](WSConfig config, const std::string& text) {
    auto [listener, error] = io.Run(ListenerWS(io.Executor(), config));
    EXPECT_FALSE(listener);
    EXPECT_NE(error.Message().find(text), std::string::npos) << error.Message();
  };
  expectError({false, "", 0, "x"}, "host 为空");
  expectError({false, "127.0.0.1", 0, "ping"}, "");
  expectError({false, "127.0.0.1", 0, "a%zz"}, "");

  // A port that is taken is the bind error, not a listener that never listens.
  asio::ip::tcp::acceptor holder(io.Executor(), {asio::ip::tcp::v6(), 0});
  auto [listener, error] =
      io.Run(ListenerWS(io.Executor(), {false, "127.0.0.1", holder.local_endpoint().port(), "t"}));
  EXPECT_FALSE(listener);
  EXPECT_EQ(error.Code(), asio::error::address_in_use);
}

TEST(ListenerSettings, TheCheckGivesTheListenersErrorsAndLeavesNothingBound) {
  testing::IoRunner io;
  asio::ip::tcp::acceptor holder(io.Executor(), {asio::ip::tcp::v6(), 0});
  const auto taken = static_cast<std::int64_t>(holder.local_endpoint().port());
  const WSConfig cases[] = {
      {false, "", 0, "x"},
      {false, "127.0.0.1", 0, "ping"},
      {false, "127.0.0.1", 0, "a%zz"},
      {false, "127.0.0.1", 0, "a/../b"},
      {false, "endpoint.invalid", 0, "x"},
      {false, "127.0.0.1", taken, "t"},
  };
  for (const auto& config : cases) {
    SCOPED_TRACE(config.ToUrl());
    auto [plan, checkError] = io.Run(CheckListenerWS(io.Executor(), config));
    auto [listener, listenError] = io.Run(ListenerWS(io.Executor(), config));
    ASSERT_FALSE(listener);
    ASSERT_TRUE(checkError);
    EXPECT_EQ(checkError.Code(), listenError.Code());
    EXPECT_EQ(checkError.Message(), listenError.Message());
  }

  // A port that can be had is bound and let go: it is free again once the check returns.
  const unsigned short free = testing::UnusedPort();
  auto [plan, error] = io.Run(CheckListenerWS(io.Executor(), {false, "localhost", free, "a b"}));
  ASSERT_FALSE(error) << error.Message();
  EXPECT_EQ(plan.bindAt, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), free));
  EXPECT_EQ(plan.path.encoded, "/a%20b");
  auto [listener, listenError] =
      io.Run(ListenerWS(io.Executor(), {false, "localhost", free, "a b"}));
  ASSERT_FALSE(listenError) << listenError.Message();
  EXPECT_EQ(listener->ListeningPort(), free);
  EXPECT_FALSE(io.Run(listener->Close()));
}

TEST_F(ListenerTest, EmptyPathUpgradesOnRootAndAddrReportsTheResolvedAddress) {
  EXPECT_FALSE(io.Run(listener->Close()));
  Open({true, "127.0.0.1", 0, ""});
  EXPECT_EQ(listener->Addr().port(), 443);
  WsClient client(port, "/");
  EXPECT_TRUE(Accept());
  // The endpoint speaks plain HTTP even when announced as TLS.
  EXPECT_NE(Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").find("pong"), std::string::npos);
}

TEST_F(ListenerTest, CloseKeepsUpgradedConnectionsAndDrainsTheQueueThenEnds) {
  WsClient queued(port, "/tunnel");
  WsClient taken(port, "/tunnel");
  auto first = Accept();
  ASSERT_TRUE(Logs().WaitFor("链接升级成功"));
  EXPECT_FALSE(io.Run(listener->Close()));
  EXPECT_TRUE(Logs().WaitFor(
      fmt::format("监听tcp出错,地址:127.0.0.1:{}, 错误原因: http: Server closed", port)));
  EXPECT_THROW(WsClient(port, "/tunnel"), std::exception);

  auto second = Accept();
  ASSERT_TRUE(second);
  auto [none, error] = io.Run(listener->Accept());
  EXPECT_EQ(error.Message(), "listener closed");
  EXPECT_EQ(io.Run(listener->Close()).Message(), io.Run(listener->Close()).Message());

  // Both connections still work after the endpoint has gone.
  for (auto* client : {&queued, &taken}) client->WriteBinary("still here");
  char got[32];
  EXPECT_EQ(io.Run(first->Read(asio::buffer(got))).bytes, 10u);
  EXPECT_EQ(io.Run(second->Read(asio::buffer(got))).bytes, 10u);
  listener.reset();
}

TEST_F(ListenerTest, AfterHandToUpgradedConnectionsGoToTheIntakeOnTheirOwnThreadNotTheQueue) {
  WsClient before(port, "/tunnel");
  auto queued = Accept();
  ASSERT_TRUE(queued);

  std::promise<std::pair<std::shared_ptr<stream::StreamConn>, bool>> handed;
  listener->HandTo([&handed](std::shared_ptr<stream::StreamConn> conn) {
    // Each connection of an endpoint without session executors runs on a strand of its own.
    const auto* own = conn->GetExecutor().target<asio::strand<asio::any_io_executor>>();
    const bool onItsThread = own && own->running_in_this_thread();
    handed.set_value({std::move(conn), onItsThread});
  });
  WsClient after(port, "/tunnel");
  auto arrived = handed.get_future();
  ASSERT_EQ(arrived.wait_for(5s), std::future_status::ready);
  auto [conn, onItsThread] = arrived.get();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(onItsThread);
  auto [none, error] = io.Run(stream::WithTimeout(listener->Accept(), 200ms));
  EXPECT_EQ(error, asio::error::timed_out) << "the connection was queued as well";

  after.WriteBinary("hi");
  char got[8];
  auto result = io.Run(conn->Read(asio::buffer(got)));
  EXPECT_EQ(std::string(got, result.bytes), "hi");
  // Close still ends: nothing waits in the queue, and what was handed over is left alone.
  EXPECT_FALSE(io.Run(listener->Close()));
  after.WriteBinary("ok");
  EXPECT_EQ(io.Run(conn->Read(asio::buffer(got))).bytes, 2u);
}

TEST_F(ListenerTest, AFullQueueHoldsTheUpgradeUntilAcceptTakesOne) {
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::size_t i = 0; i < WSListener::AcceptQueueCapacity + 1; ++i) {
    peers.push_back(std::make_unique<RawPeer>(port));
    peers.back()->Send(testing::HandshakeRequest(port, "/tunnel"));
  }
  // Every handshake completes, the last one included; its connection waits for room.
  for (auto& peer : peers) EXPECT_EQ(peer->Receive(12), "HTTP/1.1 101");
  for (std::size_t i = 0; i < WSListener::AcceptQueueCapacity + 1; ++i) ASSERT_TRUE(Accept()) << i;
}

TEST(ListenerPaths, AnAcceptedPathIsServedAtTheUrlReportedForIt) {
  struct Case {
    std::string path;
    std::string url;      // the reported URL's path; empty: the add is refused
    std::string request;  // a request target that reaches it
  };
  const Case cases[] = {
      {"tunnel", "/tunnel", "/tunnel"},
      {"/tunnel", "/tunnel", "/tunnel"},  // the slash operators type is the one already there
      {"my tunnel", "/my%20tunnel", "/my%20tunnel"},
      {"隧道", "/%E9%9A%A7%E9%81%93", "/%E9%9A%A7%E9%81%93"},
      {"a%2Fb", "/a/b", "/a/b"},
      {"q?x=1", "/q", "/q"},
      {"", "/", "/"},
      {"a//b", "", ""},
      {"a/./b", "", ""},
      {"a/../b", "", ""},
      {"//x", "", ""},
      {"%zz", "", ""},
  };
  testing::IoRunner io;
  for (const auto& c : cases) {
    auto [listener, error] = io.Run(ListenerWS(io.Executor(), {false, "127.0.0.1", 0, c.path}));
    if (c.url.empty()) {
      EXPECT_TRUE(error) << c.path;
      if (c.path != "%zz") {
        EXPECT_NE(error.Message().find("cannot be reached"), std::string::npos);
      }
      continue;
    }
    ASSERT_FALSE(error) << c.path << ": " << error.Message();
    const auto port = listener->ListeningPort();
    EXPECT_EQ(listener->Url(), fmt::format("ws://127.0.0.1:{}{}", port, c.url));
    EXPECT_NO_THROW(WsClient(port, c.request)) << c.path;
    EXPECT_FALSE(io.Run(listener->Close()));
  }
}

TEST(ListenerBinding, ALoopbackHostKeepsTheEndpointOnLoopback) {
  struct Case {
    std::string host;
    std::string bound;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"127.0.0.2", "127.0.0.2"}, {"localhost", "127.0.0.1"},
      {"[::1]", "::1"},           {"0.0.0.0", "::"},  // every address; "0.0.0.0" where the machine
                                                      // has no IPv6
  };
  testing::IoRunner io;
  for (const auto& c : cases) {
    auto [listener, error] = io.Run(ListenerWS(io.Executor(), {false, c.host, 0, "x"}));
    if (error && c.host == "[::1]") continue;  // a machine without IPv6
    ASSERT_FALSE(error) << c.host << ": " << error.Message();
    const std::string bound = listener->ListeningEndpoint().address().to_string();
    if (c.bound != "::" || bound != "0.0.0.0") {
      EXPECT_EQ(bound, c.bound) << c.host;
    }
    EXPECT_FALSE(io.Run(listener->Close()));
  }
}

TEST_F(ListenerTest, AnEndpointWithASecretAdmitsOnlyHandshakesThatPresentIt) {
  const std::string secret = "s3cret-0123456789abcdef";
  auto endpointSecret = std::make_shared<EndpointSecret>();
  endpointSecret->Set(secret);
  EndpointOptions options;
  options.secret = endpointSecret;
  options.upgradeFailures = std::make_shared<std::atomic<std::uint64_t>>(0);
  Open({false, "127.0.0.1", 0, "tunnel"}, options);
  struct Case {
    std::string authorization;
    bool admitted;
  };
  const Case cases[] = {
      {"", false},
      {"Authorization: Bearer wrong-0123456789abcdef\r\n", false},
      {"Authorization: Basic " + secret + "\r\n", false},
      {"Authorization: Bearer " + secret + "x\r\n", false},
      {"Authorization: Bearer " + secret + "\r\n", true},
      {"Authorization: bearer " + secret + "\r\n", true},
  };
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    RawPeer peer(port);
    peer.Send(testing::HandshakeRequest(port, "/tunnel", c.authorization));
    if (!c.admitted) peer.Shutdown();  // the refusal's reply is all there is to read
    const std::string reply = peer.Receive(c.admitted ? 13 : 1 << 12, 2s);
    if (c.admitted) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 101 ", 0), 0u) << c.authorization;
      EXPECT_TRUE(Accept());
    } else {
      ++refused;
      EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << c.authorization;
      EXPECT_NE(reply.find("WWW-Authenticate: Bearer\r\n"), std::string::npos) << reply;
    }
  }
  EXPECT_EQ(options.upgradeFailures->load(), refused);
  EXPECT_TRUE(Logs().WaitFor("websocket: the tunnel's secret is missing or wrong"));
  EXPECT_EQ(Logs().Count(secret), 0u);

  // Cleared, the endpoint is open again; connections upgraded before are not affected.
  endpointSecret->Clear();
  RawPeer open(port);
  open.Send(testing::HandshakeRequest(port, "/tunnel"));
  EXPECT_EQ(open.Receive(13, 2s), "HTTP/1.1 101 ");
  EXPECT_TRUE(Accept());
}

}  // namespace
}  // namespace quarl::websocket
