// The management API over real HTTP on loopback, against the real engine and registry.
#include "api_server.h"
#include "http/json.h"
#include "management/handler.h"
#include "management/model.h"
#include "management/router.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarl::management {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// Binding to port 0 makes the system pick a number, and the acceptor's destructor releases it on
// return. The result is a port to bind soon, not a reservation.
unsigned short FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Expected replies built with this use the server's own encoder, so they check the content; the
// literal strings in the tables are what pin the formatting.
std::string Json(const boost::json::value& value) {
  return http::EncodeJson(value);
}

// One request with the reply it should get. The default `location` equals what Send reports for an
// absent header, so a row that leaves it out asserts, where the field is compared, that there is
// no redirect.
struct Case {
  std::string name;
  bhttp::verb method;
  std::string target;
  std::string body;
  unsigned status;
  std::string contentType;
  std::string replyBody;
  std::string location = "";
};

// The reply to each of `faults`: its status, content type and body.
void ExpectReplies(unsigned short port, const std::vector<Case>& faults) {
  // Location is not compared here, unlike in RepliesByteForByte.
  for (const auto& c : faults) {
    const Reply reply = Send(port, c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.contentType, c.contentType) << c.name;
    EXPECT_EQ(reply.body, c.replyBody) << c.name;
  }
}

// None of `secrets` is in the list, the stats, the metrics, a log line or the request log.
void ExpectShownNowhere(ApiServer& server, const std::vector<std::string>& secrets) {
  // Call this after the requests that carried the secrets, as it inspects what the server shows at
  // that moment.
  for (const std::string target : {"/server/list", "/server/stats", "/metrics"}) {
    const std::string body = Send(server.Port(), bhttp::verb::get, target).body;
    for (const auto& secret : secrets) EXPECT_EQ(body.find(secret), std::string::npos);
  }
  // Request lines go to the server's own sink and other log lines to the shared capture, so the
  // two are joined before the search.
  std::vector<std::string> lines = testing::Logs().Lines();
  const auto requests = server.requestLog.Lines();
  lines.insert(lines.end(), requests.begin(), requests.end());
  for (const auto& line : lines) {
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// Pins statuses, headers and bodies as clients see them. All rows share one server, so the
// empty-list rows also rely on the failed additions before them having stored nothing.
TEST(ManagementApi, RepliesByteForByte) {
  ApiServer server;
  const std::string portAsString = R"({"local":{"host":"a","port":"1"}})";
  // The binder itself supplies the fault text, so its wording isn't repeated here. Dereferencing
  // requires that the binding fails, which the string port ensures.
  const std::string badPortFault = *BindWebsocketTunnelServer(portAsString).error;
  // Some rows differ in ways that are easy to level out by mistake. A body that can't be bound is
  // 400 as text/plain, but a bound record that fails validation is 500 as JSON. Deleting an
  // unknown identifier succeeds. A trailing slash gives 301 for GET but 307 for POST, which makes
  // the client keep its method and body. HEAD is not answered by the GET route of /ping.
  const std::vector<Case> cases = {
      {"ping", bhttp::verb::get, "/ping", "", 200, "text/plain; charset=utf-8", "pong"},
      {"ping by HEAD", bhttp::verb::head, "/ping", "", 404, "text/plain", ""},
      {"ping by POST", bhttp::verb::post, "/ping", "", 404, "text/plain", "404 page not found"},
      {"add, empty body", bhttp::verb::post, "/server/add", "", 400, "text/plain; charset=utf-8",
       "{\"status\":\"error\",\"message\":\"EOF\",\"data\":null}\n"},
      {"add, port as string", bhttp::verb::post, "/server/add", portAsString, 400,
       "text/plain; charset=utf-8", Json(ToJson(NewErrorResponseWithMessage(badPortFault)))},
      {"add, empty object", bhttp::verb::post, "/server/add", "{}", 500,
       "application/json; charset=utf-8",
       "{\"status\":\"error\",\"message\":\"host 为空\",\"data\":null}\n"},
      {"delete unknown", bhttp::verb::post, "/server/del/123", "", 200,
       "application/json; charset=utf-8",
       "{\"status\":\"success\",\"message\":\"\",\"data\":\"删除成功\"}\n"},
      {"delete without id", bhttp::verb::post, "/server/del/", "", 404, "text/plain",
       "404 page not found"},
      {"delete, trailing slash", bhttp::verb::post, "/server/del/123/", "", 307, "-", "",
       "/server/del/123"},
      {"root leads to the dashboard", bhttp::verb::get, "/", "", 302, "text/html; charset=utf-8",
       "<a href=\"/resources/\">Found</a>.\n\n", "/resources/"},
      {"root by POST", bhttp::verb::post, "/", "", 404, "text/plain", "404 page not found"},
      {"list, empty", bhttp::verb::get, "/server/list", "", 200, "application/json; charset=utf-8",
       "[]\n"},
      {"list, trailing slash", bhttp::verb::get, "/server/list/", "", 301,
       "text/html; charset=utf-8", "<a href=\"/server/list\">Moved Permanently</a>.\n\n",
       "/server/list"},
      {"list by POST", bhttp::verb::post, "/server/list", "", 404, "text/plain",
       "404 page not found"},
      {"no route", bhttp::verb::get, "/nothing/here", "", 404, "text/plain", "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Send(server.Port(), c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.contentType, c.contentType);
    EXPECT_EQ(reply.body, c.replyBody);
    EXPECT_EQ(reply.location, c.location);
  }
  // Nothing of the failed additions was kept.
  EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/server/list").body, "[]\n");
}

// The client and the request log disagree on purpose here: the reply says 400 while the log line
// says 500. Both are pinned, so a change to either shows up.
TEST(ManagementApi, BindingFailureIsLoggedAs500) {
  ApiServer server;
  ASSERT_EQ(Send(server.Port(), bhttp::verb::post, "/server/add").status, 400u);
  // The log line may land after the client has its reply, so the test waits for it before
  // counting.
  ASSERT_TRUE(server.requestLog.WaitFor("\"/server/add\""));
  const auto lines = server.requestLog.Lines();
  // One request makes exactly one line, which also makes `lines[0]` valid below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("| 500 |"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("POST"), std::string::npos) << lines[0];
}

TEST(ManagementApi, AddedTunnelRelaysUntilDeleted) {
  ApiServer server;
  auto echo = StartEcho(server);
  const unsigned short echoPort = echo->local_endpoint().port();

  // The number has to be known in advance, since it goes into the request, the expected listing
  // and the client's connection.
  const unsigned short tunnelPort = FreePort();
  // Keys in capitals bind as lower-case ones, unknown keys are skipped, trailing bytes ignored.
  const std::string body = fmt::format(
      R"({{"LOCAL":{{"tls":false,"host":"127.0.0.1","Port":{},"path":"tun","extra":1}},)"
      R"("remote":{{"host":"127.0.0.1","port":{}}}}} and then some)",
      tunnelPort, echoPort);
  const Reply added = Send(server.Port(), bhttp::verb::post, "/server/add", body);
  EXPECT_EQ(added.status, 200u);
  EXPECT_EQ(added.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(added.body, "{\"status\":\"success\",\"message\":\"\",\"data\":\"success\"}\n");

  const auto entries = server.api.controller->Service()->ListServer();
  ASSERT_EQ(entries.size(), 1u);
  const std::string id = entries[0]->ID();
  // The listing shows what binding made of the loose input: keys in lower case and fixed order,
  // `extra` gone, the path as given without a leading slash. The client below still connects to
  // "/tun".
  const Reply listed = Send(server.Port(), bhttp::verb::get, "/server/list");
  EXPECT_EQ(listed.body, fmt::format("[{{\"id\":\"{}\",\"local\":{{\"tls\":false,\"host\":"
                                     "\"127.0.0.1\",\"port\":{},\"path\":\"tun\"}},\"remote\":{{"
                                     "\"host\":\"127.0.0.1\",\"port\":{}}}}}]\n",
                                     id, tunnelPort, echoPort));

  {
    // The inner scope closes the client before the tunnel is deleted, so no relay is running at
    // that point.
    testing::WsClient client(tunnelPort, "/tun");
    // The first message begins with two bytes that are not relayed: seven bytes go out and the
    // five of "hello" come back. The explicit length of 2 is needed because the literal starts
    // with a NUL and would otherwise make an empty string.
    client.WriteBinary(std::string("\x00\x01", 2) + "hello");
    EXPECT_EQ(client.ReadBytes(5), "hello");
    // Later messages carry no prefix; their bytes go to the backend as they are.
    client.WriteBinary("again");
    EXPECT_EQ(client.ReadBytes(5), "again");
  }

  const Reply deleted = Send(server.Port(), bhttp::verb::post, "/server/del/" + id);
  EXPECT_EQ(deleted.body, "{\"status\":\"success\",\"message\":\"\",\"data\":\"删除成功\"}\n");
  EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/server/list").body, "[]\n");
  // Deletion closes the listener as well as the registry entry, so a new connection fails.
  EXPECT_THROW(testing::WsClient(tunnelPort, "/tun"), std::exception);
  echo->close();
}

TEST(ManagementApi, DeleteLeavesRelaysRunningUnlessAskedToCloseThem) {
  ApiServer server;
  auto echo = StartEcho(server);
  // Opens a relay and proves it with a round trip, so a caller knows that it is established before
  // deleting its tunnel. The client is returned by pointer because destroying it would end the
  // relay.
  const auto relay = [](unsigned short port) {
    auto client = std::make_unique<testing::WsClient>(port, "/t");
    client->WriteBinary(std::string("\x00\x01", 2) + "x");
    EXPECT_EQ(client->ReadBytes(1), "x");
    return client;
  };
  // Relays that outlive their tunnel are counted under one shared `deleted_tunnels` entry, as
  // their own tunnel is no longer in the stats.
  const auto deletedRelays = [&] {
    const auto stats =
        boost::json::parse(Send(server.Port(), bhttp::verb::get, "/server/stats").body);
    return stats.at("deleted_tunnels").at("active_relays").to_number<std::uint64_t>();
  };

  auto [kept, keptPort] = server.AddTunnel(echo->local_endpoint().port());
  auto survivor = relay(keptPort);
  EXPECT_EQ(Send(server.Port(), bhttp::verb::post, "/server/del/" + kept + "?mode=drain").status,
            200u);
  // The tunnel is gone, yet its relay still carries traffic both ways.
  survivor->WriteBinary("y");
  EXPECT_EQ(survivor->ReadBytes(1), "y");
  EXPECT_EQ(deletedRelays(), 1u);
  // The leading newline anchors the name at the start of a line and the trailing one ends the
  // value, so neither a longer metric name nor a value such as 10 can match.
  EXPECT_NE(Send(server.Port(), bhttp::verb::get, "/metrics")
                .body.find("\nquarl_deleted_tunnel_active_relays 1\n"),
            std::string::npos);

  auto [cut, cutPort] = server.AddTunnel(echo->local_endpoint().port());
  auto victim = relay(cutPort);
  // An unknown mode has to be refused before anything is deleted; the list size below confirms
  // that.
  const Reply refused =
      Send(server.Port(), bhttp::verb::post, "/server/del/" + cut + "?mode=later");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body,
            Json(ToJson(NewErrorResponseWithMessage(
                "mode \"later\": use mode=drain (the default: running relays go on) or "
                "mode=close"))));
  // The first tunnel has already been deleted, so the one left is the tunnel whose deletion was
  // just refused.
  EXPECT_EQ(server.api.controller->Service()->ListServer().size(), 1u);
  // Closed before the reply: the client has its close by the time the delete is answered.
  EXPECT_EQ(Send(server.Port(), bhttp::verb::post, "/server/del/" + cut + "?mode=close").body,
            "{\"status\":\"success\",\"message\":\"\",\"data\":\"删除成功\"}\n");
  // No message is left to read, just the close. 1001 is WebSocket's "going away", which tells the
  // client that the endpoint went and not that the protocol broke.
  EXPECT_FALSE(victim->Read());
  EXPECT_EQ(victim->CloseCode(), 1001);
  EXPECT_EQ(deletedRelays(), 1u) << "only the relay of the tunnel deleted without cutting";
  survivor->Close();
  // The relay's end is handled on the server's threads, so the count is polled: at most 200 tries
  // 20 ms apart, about 4 seconds.
  for (int i = 0; i < 200 && deletedRelays() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(deletedRelays(), 0u);
  echo->close();
}

TEST(ManagementApi, ATunnelWithATimeToLiveDeletesItselfAndItsRelays) {
  ApiServer server;
  auto echo = StartEcho(server);
  const unsigned short tunnelPort = FreePort();
  const Reply added =
      Send(server.Port(), bhttp::verb::post, "/server/add",
           fmt::format(R"({{"local":{{"host":"127.0.0.1","port":{},"path":"t"}},)"
                       R"("remote":{{"host":"127.0.0.1","port":{}}},"ttl":"1500ms"}})",
                       tunnelPort, echo->local_endpoint().port()));
  ASSERT_EQ(added.status, 200u) << added.body;
  const std::string id = server.api.controller->Service()->ListServer().at(0)->ID();
  // With 1500 ms to live, anything over 1000 ms remaining is shown as 2, so this holds if the
  // request for the stats is handled within 500 ms of the addition.
  EXPECT_EQ(server.Stats(id)["expires_in_seconds"].as_int64(), 2);  // rounded up
  testing::WsClient client(tunnelPort, "/t");
  client.WriteBinary(std::string("\x00\x01", 2) + "x");
  EXPECT_EQ(client.ReadBytes(1), "x");

  // The ten seconds are a bound for a slow machine, well past the 1.5 the tunnel has. The close
  // code on the next line shows that the read ended by a close and not by the wait running out.
  EXPECT_FALSE(client.Read(std::chrono::seconds(10)));
  EXPECT_EQ(client.CloseCode(), 1001);
  EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/server/list").body, "[]\n");
  EXPECT_THROW(testing::WsClient(tunnelPort, "/t"), std::exception);
  EXPECT_TRUE(testing::Logs().WaitFor(
      fmt::format("tunnel {}: its time to live ended: deleted, its relays closed", id)));
  echo->close();
}

TEST(ManagementApi, ASecretLocksTheEndpointAndShowsNowhere) {
  ApiServer server;
  auto echo = StartEcho(server);
  const unsigned short tunnelPort = FreePort();
  // Both additions use the same port, so the second one also shows that the refused first one did
  // not keep the endpoint bound.
  const auto body = [&](std::string_view token) {
    return fmt::format(R"({{"local":{{"host":"127.0.0.1","port":{},"path":"t"}},)"
                       R"("remote":{{"host":"127.0.0.1","port":{}}},"auth":{{"token":"{}"}}}})",
                       tunnelPort, echo->local_endpoint().port(), token);
  };
  // "short" has 5 characters against a minimum of 16. The message names the field by its path in
  // the record, `auth.token`.
  const Reply tooShort = Send(server.Port(), bhttp::verb::post, "/server/add", body("short"));
  EXPECT_EQ(tooShort.status, 400u);
  EXPECT_EQ(tooShort.body, Json(ToJson(NewErrorResponseWithMessage(
                               "auth.token: a tunnel secret needs at least 16 characters"))));

  // A distinctive value, so that finding it as a substring can't be a coincidence.
  const std::string secret = "kq9Z-secret-of-the-tunnel_0123";
  ASSERT_EQ(Send(server.Port(), bhttp::verb::post, "/server/add", body(secret)).status, 200u);
  const std::string id = server.api.controller->Service()->ListServer().at(0)->ID();
  for (const std::string target : {"/server/list", "/server/stats", "/metrics"}) {
    EXPECT_EQ(Send(server.Port(), bhttp::verb::get, target).body.find(secret), std::string::npos)
        << target;
  }
  // One attempt with no credentials and one with a wrong secret; each is refused at the upgrade,
  // which the client reports by throwing.
  EXPECT_THROW(testing::WsClient(tunnelPort, "/t"), std::exception);
  EXPECT_THROW(testing::WsClient(tunnelPort, "/t", {{"Authorization", "Bearer wrong"}}),
               std::exception);
  testing::WsClient client(tunnelPort, "/t", {{"Authorization", "Bearer " + secret}});
  client.WriteBinary(std::string("\x00\x01", 2) + "hello");
  EXPECT_EQ(client.ReadBytes(5), "hello");
  // Two refused upgrades, from the two attempts above; the admitted client adds none.
  EXPECT_EQ(server.Stats(id)["upgrade_failures"].as_int64(), 2);
  echo->close();
}

// The bearer subprotocol a browser offers: the secret as base64url without padding.
std::string BearerSubprotocol(std::string_view secret) {
  // The URL-safe alphabet ends in `-` and `_` instead of `+` and `/`. A subprotocol name has to be
  // an HTTP token, which may not contain a slash.
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string encoded;
  std::uint32_t bits = 0;
  int count = 0;
  // `bits` takes in 8 bits per character and gives out 6 at a time, and `count` says how many low
  // bits are still unused. For "hi", 0x68 gives 26, 'a', and leaves 2 bits; adding 0x69 makes 10
  // bits, which give 6, 'G', and leave 4. Older bits may fall off the top, as at most 12 are in
  // use.
  for (unsigned char c : secret) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) encoded += alphabet[(bits >> (count -= 6)) & 63];
  }
  // Leftover bits are padded with zeros on the right to make one last character. For "hi" the
  // remaining 1001 becomes 100100, or 36, 'k', so the result is "aGk" with no '=' after it.
  if (count > 0) encoded += alphabet[(bits << (6 - count)) & 63];
  // Offers two subprotocols: the one the endpoint may select, and one that exists just to carry
  // the secret, since browser scripts can't set an Authorization header on a WebSocket.
  return "quarl.tunnel, base64url.bearer.quarl." + encoded;
}

TEST(ManagementApi, ASecretIsMintedSetAndRemovedWhileRelaysRun) {
  ApiServer server;
  auto echo = StartEcho(server);
  auto [id, tunnelPort] = server.AddTunnel(echo->local_endpoint().port());
  // Cleared so that the later searches and the count of mint lines cover what this test does from
  // here on.
  testing::Logs().Clear();
  server.requestLog.Clear();

  // Admitted or not, for each way of presenting a secret.
  const auto admits = [&](const std::map<std::string, std::string>& headers) {
    // The constructor throws when the upgrade is refused, which counts as not admitted. A
    // successful upgrade alone is not enough: the payload must also come back from the backend.
    try {
      testing::WsClient client(tunnelPort, "/t", headers);
      client.WriteBinary(std::string("\x00\x01", 2) + "ping");
      return client.ReadBytes(4) == "ping";
    } catch (const std::exception&) {
      return false;
    }
  };
  const auto bearer = [](std::string_view secret) {
    return std::map<std::string, std::string>{{"Authorization", fmt::format("Bearer {}", secret)}};
  };
  const auto subprotocol = [](std::string_view secret) {
    return std::map<std::string, std::string>{
        {"Sec-WebSocket-Protocol", BearerSubprotocol(secret)}};
  };
  // The identifier is joined into the format string itself, leaving one placeholder for the
  // action. The string is built at run time, hence fmt::runtime at the call.
  const std::string route = "/server/auth/{}/" + id;
  const auto call = [&](std::string_view action, const std::string& body = "") {
    return Send(server.Port(), bhttp::verb::post, fmt::format(fmt::runtime(route), action), body);
  };

  EXPECT_TRUE(admits({}));  // no secret yet: open to all
  const Reply minted = call("mint");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const auto data = boost::json::parse(minted.body).at("data").as_object();
  const std::string first(data.at("token").as_string());
  // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 per character is
  // 42.7, rounded up.
  EXPECT_EQ(first.size(), 43u);
  // Finding no other character means that the secret can stand unquoted in the shell commands
  // below and be used in a URL or a header as it is.
  EXPECT_EQ(
      first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  const std::string url = fmt::format("ws://127.0.0.1:{}/t", tunnelPort);
  EXPECT_EQ(data.at("url").as_string(), url);
  const auto port = echo->local_endpoint().port();
  // The commands must work when pasted, so they are compared whole. They hand the secret over in
  // an environment variable instead of an argument.
  EXPECT_EQ(data.at("commands").at("tcp").as_string(),
            fmt::format("QUARL_TOKEN={} quarl-client -L 'tcp://{}={}'", first, port, url));
  EXPECT_EQ(data.at("commands").at("stdio").as_string(),
            fmt::format("QUARL_TOKEN={} quarl-client -q -L 'stdio={}'", first, url));
  // This second mint also replaces `first` as the secret in force, and it is why two mint lines
  // are expected in the log at the end.
  EXPECT_NE(call("mint").body, minted.body) << "every mint draws a fresh secret";

  // A relay admitted now keeps running through every change below.
  const std::string second = "the-second-secret-0123";
  // `set` takes a secret of the caller's choosing and replaces the minted one.
  ASSERT_EQ(call("set", fmt::format(R"({{"token":"{}"}})", second)).status, 200u);
  testing::WsClient running(tunnelPort, "/t", bearer(second));
  running.WriteBinary(std::string("\x00\x01", 2) + "a");
  EXPECT_EQ(running.ReadBytes(1), "a");

  struct Presented {
    std::string what;
    std::map<std::string, std::string> headers;
    bool admitted;
  };
  // What a new client meets while `second` is in force. Header and subprotocol are equally good
  // ways to present it, and a secret that was replaced counts for no more than a wrong one. The
  // last row uses '+', '/' and '=', which the URL-safe form without padding doesn't have.
  const std::vector<Presented> whileSet = {
      {"nothing", {}, false},
      {"a wrong header", bearer("the-wrong-secret-0123"), false},
      {"the replaced secret", bearer(first), false},
      {"the header", bearer(second), true},
      {"the subprotocol", subprotocol(second), true},
      {"a wrong subprotocol", subprotocol("the-wrong-secret-0123"), false},
      {"a subprotocol that is not base64url",
       {{"Sec-WebSocket-Protocol", "quarl.tunnel, base64url.bearer.quarl.a+b/c="}},
       false},
  };
  for (const auto& c : whileSet) EXPECT_EQ(admits(c.headers), c.admitted) << c.what;
  EXPECT_EQ(server.Stats(id)["protected"].as_bool(), true);

  // Removing the secret opens the endpoint to everybody again, as it was before the first mint.
  ASSERT_EQ(call("del").status, 200u);
  EXPECT_TRUE(admits({}));
  EXPECT_EQ(server.Stats(id)["protected"].as_bool(), false);
  // This relay was admitted under a secret that no longer exists: secrets are checked at the
  // upgrade, not during a relay.
  running.WriteBinary("b");
  EXPECT_EQ(running.ReadBytes(1), "b");

  // The endpoint selects the tunnel's subprotocol when it is offered, and only that one.
  testing::RawPeer raw(tunnelPort);
  // A raw peer is used because the exact bytes of the reply matter here. "chat" is offered first,
  // so selecting simply the first offer would fail.
  raw.Send(testing::HandshakeRequest(tunnelPort, "/t",
                                     "Sec-WebSocket-Protocol: chat, quarl.tunnel\r\n"));
  // Begins with the line break that ends the Sec-WebSocket-Accept line and stops at the blank line
  // that ends the head.
  const std::string_view selected =
      "\r\nSec-WebSocket-Protocol: quarl.tunnel\r\nQuarl-Tunnel-Features: half-close\r\n\r\n";
  const std::string_view upToKey =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  // The accept value is a SHA-1 digest of 20 bytes in padded base64: seven groups of four
  // characters, 28 in all. It depends on the handshake's key, so only its length is used.
  const std::size_t acceptKeySize = 28;
  // The requested size is that of the whole expected head, so an additional header would push
  // `selected` away from the end and fail the check.
  EXPECT_TRUE(raw.Receive(upToKey.size() + acceptKeySize + selected.size()).ends_with(selected));

  // Here the field is called `token`, not `auth.token` as in an addition. An unknown identifier
  // gives 404, unlike deleting an unknown tunnel, which succeeds.
  const std::vector<Case> faults = {
      {"set, short", bhttp::verb::post, "/server/auth/set/" + id, R"({"token":"short"})", 400,
       "application/json; charset=utf-8",
       Json(ToJson(
           NewErrorResponseWithMessage("token: a tunnel secret needs at least 16 characters")))},
      {"set, no token", bhttp::verb::post, "/server/auth/set/" + id, "{}", 400,
       "application/json; charset=utf-8",
       Json(ToJson(NewErrorResponseWithMessage("token: a tunnel secret is required")))},
      {"set, wrong type", bhttp::verb::post, "/server/auth/set/" + id, R"({"token":7})", 400,
       "application/json; charset=utf-8",
       Json(ToJson(NewErrorResponseWithMessage(
           "json: cannot unmarshal number into field token of type string")))},
      {"mint, unknown id", bhttp::verb::post, "/server/auth/mint/42", "", 404,
       "application/json; charset=utf-8",
       Json(ToJson(NewErrorResponseWithMessage("no tunnel with id \"42\"")))},
      {"remove, unknown id", bhttp::verb::post, "/server/auth/del/42", "", 404,
       "application/json; charset=utf-8",
       Json(ToJson(NewErrorResponseWithMessage("no tunnel with id \"42\"")))},
  };
  ExpectReplies(server.Port(), faults);

  // The secrets were in replies and requests only: no log line and no later reply holds one.
  ExpectShownNowhere(server, {first, second});
  // Minting is logged by tunnel identifier; the two lines are from the two mints above, as setting
  // a secret is not logged as a mint.
  EXPECT_EQ(testing::Logs().Count(fmt::format("tunnel {}: a new secret was minted", id)), 2u);
  echo->close();
}

TEST(ManagementApi, AnAgentTunnelHasAnAgentSecretOfItsOwnAndListsItsAgents) {
  ApiServer server;
  auto echo = StartEcho(server);
  // Two tunnels: one served by agents, and one with a fixed backend on which every request about
  // agents has to fail.
  auto [id, tunnelPort] = server.AddAgentTunnel();
  auto [plainId, plainPort] = server.AddTunnel(echo->local_endpoint().port());
  testing::Logs().Clear();
  const auto call = [&](std::string_view action, const std::string& tunnel,
                        std::string_view query = "", const std::string& body = "") {
    return Send(server.Port(), bhttp::verb::post,
                fmt::format("/server/auth/{}/{}{}", action, tunnel, query), body);
  };
  const auto agents = [&] {
    return boost::json::parse(Send(server.Port(), bhttp::verb::get, "/server/agents/" + id).body)
        .as_array();
  };
  // A refused agent throws on connecting. An accepted one also has to receive its "welcome"
  // message, so this checks admission and the first control message together. The agent
  // disconnects on return.
  const auto agentAdmitted = [&](const std::string& secret) {
    try {
      testing::AgentControl agent(tunnelPort, "/t", secret);
      return agent.Next("welcome").has_value();
    } catch (const std::exception&) {
      return false;
    }
  };

  EXPECT_TRUE(agents().empty());
  // Clients and agents have opposite defaults: without a client secret everybody may connect,
  // without an agent secret no agent may.
  EXPECT_FALSE(agentAdmitted("no-agent-secret-yet-0123")) << "none set: no agent is admitted";
  // The query picks whose secret is minted; without it the client's is meant.
  const Reply minted = call("mint", id, "?for=agent");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const auto data = boost::json::parse(minted.body).at("data").as_object();
  const std::string secret(data.at("token").as_string());
  const std::string url = fmt::format("ws://127.0.0.1:{}/t", tunnelPort);
  EXPECT_EQ(data.at("for").as_string(), "agent");
  // HOST:PORT is literal text in the command, left for the user to fill in, since the server can't
  // know which backend the agent will reach.
  EXPECT_EQ(data.at("commands").at("agent").as_string(),
            fmt::format("QUARL_AGENT_TOKEN={} quarl-client -R '{}=HOST:PORT'", secret, url));
  EXPECT_EQ(server.Stats(id)["protected"].as_bool(), false) << "clients are still admitted";

  {
    // The agent must stay connected while the list and the stats are read, so it lives in a scope
    // of its own and leaves at the end of it.
    testing::AgentControl agent(tunnelPort, "/t", secret);
    const auto welcome = agent.Next("welcome");
    ASSERT_TRUE(welcome);
    const auto listed = agents();
    ASSERT_EQ(listed.size(), 1u);
    // The agent is listed under the same session value that it was told in its welcome, so the two
    // sides can be matched.
    EXPECT_EQ(listed[0].at("agent"), boost::json::parse(*welcome).at("session"));
    // The values vary from run to run, so just the presence of the keys is checked.
    for (const char* key :
         {"address", "since", "relays", "relays_total", "bytes_to_agent", "bytes_from_agent"}) {
      EXPECT_TRUE(listed[0].as_object().contains(key)) << key;
    }
    EXPECT_EQ(server.Stats(id)["agents_connected"].as_int64(), 1);
  }

  // A client secret never admits an agent; the agent secret never admits a client.
  const std::string clientSecret = "the-client-secret-0123";
  ASSERT_EQ(call("set", id, "", fmt::format(R"({{"token":"{}"}})", clientSecret)).status, 200u);
  EXPECT_FALSE(agentAdmitted(clientSecret));
  EXPECT_THROW(testing::WsClient(tunnelPort, "/t", {{"Authorization", "Bearer " + secret}}),
               std::exception);
  const std::string second = "the-second-agent-secret-0123";
  // Replaces the minted agent secret and leaves the client secret set above in place.
  ASSERT_EQ(call("set", id, "?for=agent", fmt::format(R"({{"token":"{}"}})", second)).status, 200u);
  EXPECT_FALSE(agentAdmitted(secret));
  EXPECT_TRUE(agentAdmitted(second));
  ASSERT_EQ(call("del", id).status, 200u);
  EXPECT_TRUE(agentAdmitted(second)) << "removing the client secret leaves the agent's";
  // With its secret removed, the tunnel goes back to admitting no agents, rather than opening to
  // all of them.
  ASSERT_EQ(call("del", id, "?for=agent").status, 200u);
  EXPECT_FALSE(agentAdmitted(second));
  // The four are: before any secret was set, with the client secret, with the replaced agent
  // secret, and after the removal. The client that presented the agent secret is not among them.
  EXPECT_EQ(server.Stats(id)["agents_refused"].as_int64(), 4);

  const auto error = [](std::string message) {
    return Json(ToJson(NewErrorResponseWithMessage(std::move(message))));
  };
  // The refusal names the tunnel's real backend, so the text has to be built from the echo
  // server's port.
  const std::string noAgents = fmt::format("tunnel {} has no agents: its backend is 127.0.0.1:{}",
                                           plainId, echo->local_endpoint().port());
  // An unknown identifier is 404, while a known tunnel without agents is 400. The secret in the
  // second row has exactly 16 characters, so its length can't be the reason for the refusal.
  const std::vector<Case> faults = {
      {"mint for nobody", bhttp::verb::post, "/server/auth/mint/" + id + "?for=server", "", 400,
       "application/json; charset=utf-8",
       error("for \"server\": use for=client (the default) or for=agent")},
      {"set for a tunnel without agents", bhttp::verb::post,
       "/server/auth/set/" + plainId + "?for=agent", R"({"token":"0123456789abcdef"})", 400,
       "application/json; charset=utf-8", error(noAgents)},
      {"mint for a tunnel without agents", bhttp::verb::post,
       "/server/auth/mint/" + plainId + "?for=agent", "", 400, "application/json; charset=utf-8",
       error(noAgents)},
      {"an agent secret as short", bhttp::verb::post, "/server/auth/set/" + id + "?for=agent",
       R"({"token":"short"})", 400, "application/json; charset=utf-8",
       error("token: a tunnel secret needs at least 16 characters")},
      {"agents of a tunnel without", bhttp::verb::get, "/server/agents/" + plainId, "", 400,
       "application/json; charset=utf-8", error(noAgents)},
      {"agents of an unknown id", bhttp::verb::get, "/server/agents/42", "", 404,
       "application/json; charset=utf-8", error("no tunnel with id \"42\"")},
      {"mint for agents, unknown id", bhttp::verb::post, "/server/auth/mint/42?for=agent", "", 404,
       "application/json; charset=utf-8", error("no tunnel with id \"42\"")},
  };
  ExpectReplies(server.Port(), faults);

  // The agent secrets are digests only: in no list, no stats, no log line.
  ExpectShownNowhere(server, {secret, second});
  // The refused mints in the table above leave no such line, so the single successful one is
  // counted.
  EXPECT_EQ(testing::Logs().Count(fmt::format("tunnel {}: a new agent secret was minted", id)), 1u);
  echo->close();
}

TEST(ManagementApi, StaticFilesStayUnderTheirRoot) {
  // The process identifier keeps parallel runs apart, and clearing the directory first removes
  // what an aborted run with the same identifier may have left.
  const fs::path dir = fs::temp_directory_path() / fmt::format("quarl_api_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "resources" / "empty");
  // Each stream is a temporary, closed at the end of its statement, so the files are complete
  // before the server starts.
  std::ofstream(dir / "resources" / "index.html") << "<p>home</p>";
  std::ofstream(dir / "resources" / "note.txt") << "a note";
  // Placed next to the served root, not in it: this is the file that the "../" rows try to reach.
  std::ofstream(dir / "secret.txt") << "outside";
  {
    // The scope ends the server before its files are removed.
    EngineOptions options;
    options.resourcesRoot = dir / "resources";
    ApiServer server(options);
    struct FileCase {
      bhttp::verb method;
      std::string target;
      unsigned status;
      std::string contentType;
      std::string body;
    };
    // A directory is served by its index.html, and one without it is a 404. Both the plain and the
    // percent-encoded form of ".." get the router's own 404, so the path is checked after decoding
    // too.
    const std::vector<FileCase> cases = {
        {bhttp::verb::get, "/resources/note.txt", 200, "text/plain; charset=utf-8", "a note"},
        {bhttp::verb::head, "/resources/note.txt", 200, "text/plain; charset=utf-8", ""},
        {bhttp::verb::get, "/resources/", 200, "text/html; charset=utf-8", "<p>home</p>"},
        {bhttp::verb::get, "/resources/missing.txt", 404, "-", ""},
        {bhttp::verb::get, "/resources/empty/", 404, "text/html; charset=utf-8", ""},
        {bhttp::verb::get, "/resources/../secret.txt", 404, "text/plain", "404 page not found"},
        {bhttp::verb::get, "/resources/%2e%2e/secret.txt", 404, "text/plain", "404 page not found"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      const Reply reply = Send(server.Port(), c.method, c.target);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.contentType, c.contentType);
      // The body for a directory without an index is not pinned, but the check below still applies
      // to it.
      if (c.target != "/resources/empty/") {
        EXPECT_EQ(reply.body, c.body);
      }
      EXPECT_EQ(reply.body.find("outside"), std::string::npos);
    }
    EXPECT_TRUE(server.requestLog.WaitFor("\"/resources/missing.txt\""));
    // Four rows end in 404: the missing file, the directory without an index and the two that
    // climb out of the root.
    EXPECT_EQ(server.requestLog.Count("| 404 |"), 4u);
  }
  fs::remove_all(dir);
}

TEST(ManagementApi, TokenGuardsTheRegistryRoutes) {
  EngineOptions options;
  options.apiToken = "s3cret-token";
  ApiServer server(options);
  const std::string unauthorized =
      "{\"status\":\"error\",\"message\":\"unauthorized\",\"data\":null}\n";
  struct TokenCase {
    bhttp::verb method;
    std::string target;
    std::string authorization;  // empty: no header
    unsigned status;
    std::string body;
  };
  // The refused values include near misses: one character too many, a mere prefix, and the right
  // token under the wrong scheme. Together they require a comparison of the whole value. /ping
  // answers without a token.
  const std::vector<TokenCase> cases = {
      {bhttp::verb::get, "/server/list", "", 401, unauthorized},
      {bhttp::verb::get, "/server/list", "Bearer wrong", 401, unauthorized},
      {bhttp::verb::get, "/server/list", "Bearer s3cret-token-", 401, unauthorized},
      {bhttp::verb::get, "/server/list", "Basic s3cret-token", 401, unauthorized},
      {bhttp::verb::post, "/server/add", "", 401, unauthorized},
      {bhttp::verb::post, "/server/del/1", "Bearer s3cret", 401, unauthorized},
      {bhttp::verb::get, "/server/conns/1", "", 401, unauthorized},
      {bhttp::verb::post, "/server/conns/close/1/1", "Bearer wrong", 401, unauthorized},
      {bhttp::verb::get, "/events", "", 401, unauthorized},
      {bhttp::verb::get, "/server/list", "Bearer s3cret-token", 200, "[]\n"},
      {bhttp::verb::post, "/server/del/1", "Bearer s3cret-token", 200,
       "{\"status\":\"success\",\"message\":\"\",\"data\":\"删除成功\"}\n"},
      {bhttp::verb::get, "/ping", "", 200, "pong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.authorization);
    std::map<std::string, std::string> headers;
    // An empty entry sends no header at all, which is a different case from a header with an empty
    // value.
    if (!c.authorization.empty()) headers["Authorization"] = c.authorization;
    const Reply reply = Send(server.Port(), c.method, c.target, "", headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (c.status == 401) {
      EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
    }
  }
  // The text searched for is a prefix of the real token and of the near misses, so neither kind
  // may show up in the request log.
  for (const auto& line : server.requestLog.Lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(ManagementApi, PagesOfOtherSitesCannotChangeTheRegistry) {
  ApiServer server;
  const std::string refused =
      "{\"status\":\"error\",\"message\":\"cross-origin request refused\",\"data\":null}\n";
  // Port 0 gives each accepted addition a port of its own, so the same record can be posted twice
  // without a clash.
  const std::string record =
      R"({"local":{"host":"127.0.0.1","port":0,"path":"t"},"remote":{"host":"127.0.0.1","port":9}})";
  struct OriginCase {
    std::map<std::string, std::string> headers;
    unsigned status;
  };
  // Either header alone is enough for a refusal, and the opaque origin "null" counts as foreign.
  // The accepted Origin equals the Host that Send sets by default. With no such headers the caller
  // is not taken for a web page.
  const std::vector<OriginCase> cases = {
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Origin", "http://127.0.0.1"}, {"Sec-Fetch-Site", "same-origin"}}, 200},  // Host sent
      {{}, 200},
  };
  for (const auto& c : cases) {
    // Both changing routes are tried with each set of headers. The deletion gets the record as its
    // body too, and succeeds although no tunnel has the identifier 1.
    for (const auto& [method, target] :
         {std::pair{bhttp::verb::post, std::string("/server/add")},
          std::pair{bhttp::verb::post, std::string("/server/del/1")}}) {
      const Reply reply = Send(server.Port(), method, target, record, c.headers);
      EXPECT_EQ(reply.status, c.status) << target;
      if (c.status == 403) {
        EXPECT_EQ(reply.body, refused);
      }
    }
  }
  // Only the two same-origin additions went through; reading stays open to any page.
  EXPECT_EQ(server.api.controller->Service()->ListServer().size(), 2u);
  EXPECT_EQ(
      Send(server.Port(), bhttp::verb::get, "/server/list", "", {{"Origin", "http://evil.example"}})
          .status,
      200u);
}

// More silent connections from one address (127.0.0.2) than the server takes in all: it holds
// its share and the rest are closed at once, while every probe from another address is answered.
TEST(ManagementApi, OneAddressHoldsItsShareWhileAnotherIsAnsweredEveryPing) {
  using namespace std::chrono_literals;
  ApiServer server;
  const auto options = ManagementServerOptions();
  // Derived from the server's own limits, so the test follows when they change. The margin puts
  // the flood above the total limit, not merely above one client's share.
  const std::size_t flood = options.maxConnections + 76;
  std::vector<std::unique_ptr<testing::RawPeer>> silent;
  // The peers send nothing and are kept in the vector, because destroying one would free its
  // place.
  for (std::size_t i = 0; i < flood; ++i) {
    silent.push_back(std::make_unique<testing::RawPeer>(server.Port(), "127.0.0.2"));
  }
  for (int i = 0; i < 10; ++i) {
    testing::RawPeer probe(server.Port(), "127.0.0.1");
    probe.Send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // "HTTP/1.1 200 OK" has 15 characters, so 16 bytes are enough to see the status.
    EXPECT_NE(probe.Receive(16, 2s).find("200 OK"), std::string::npos) << i;
  }
  std::size_t closed = 0;
  // Connections over the share were closed long before this point, so 5 ms for each is enough and
  // keeps the pass over the whole flood short.
  for (auto& peer : silent) closed += peer->WaitClosed(5ms) ? 1 : 0;
  // Exactly the share remains open. With a limit of 100 in all and 10 per client, for example, 176
  // connections would be opened and 166 closed.
  EXPECT_EQ(closed, flood - options.maxConnectionsPerClient);
}

TEST(ManagementApi, OversizedBodyIsRefused) {
  ApiServer server;
  // The path alone is 2 << 20, or 2097152, characters. The record is otherwise well formed, so the
  // size is what gets it refused.
  const std::string huge = R"({"local":{"host":"127.0.0.1","path":")" + std::string(2 << 20, 'a') +
                           R"("},"remote":{"host":"127.0.0.1","port":9}})";
  // The server may answer before it has read everything, which works because Send goes on to read
  // the reply after a failed write.
  EXPECT_EQ(Send(server.Port(), bhttp::verb::post, "/server/add", huge).status, 413u);
  EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/server/list").body, "[]\n");
}

TEST(ManagementApi, RecoveryAnswers500AndHidesTheAuthorization) {
  ApiServer server;
  // Handlers whose coroutines fail once the engine awaits them.
  const auto faulting = [](std::string fault) -> HandlerFunc {
    // The co_return makes this a coroutine, so calling it just creates the awaitable and the
    // exception comes out when the engine awaits that.
    return [fault](const http::Request& request, const http::Match&) -> asio::awaitable<Answer> {
      throw std::runtime_error(fault);
      co_return BodyReply(request, 200, {});  // never reached; makes this a coroutine
    };
  };
  // Routes are added to an engine that is already serving, so both are registered before the first
  // request is sent.
  server.api.engine->Handle(bhttp::verb::get, "/fault", "fault", faulting("handler fault"));
  // The two handlers differ in nothing but the text of their exception, and it is "Broken pipe"
  // that makes the engine treat the connection as gone.
  server.api.engine->Handle(bhttp::verb::get, "/gone", "gone", faulting("write: Broken pipe"));
  const Reply reply = Send(server.Port(), bhttp::verb::get, "/fault", "",
                           {{"Authorization", "Bearer hidden-value"}});
  EXPECT_EQ(reply.status, 500u);
  // The client learns nothing of the fault; its text goes to the fault report, which the next
  // checks look into.
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.contentType, "-");
  ASSERT_TRUE(server.faults.WaitFor("handler fault"));
  // The request carried this value in its Authorization header, so a report that quoted the header
  // would be caught here.
  EXPECT_EQ(server.faults.Count("hidden-value"), 0u);
  EXPECT_TRUE(server.requestLog.WaitFor("\"/fault\""));
  EXPECT_EQ(server.requestLog.Count("| 500 |"), 1u);

  // A connection that is gone gets nothing more: the server hangs up without a reply.
  EXPECT_THROW(Send(server.Port(), bhttp::verb::get, "/gone"), std::runtime_error);
  EXPECT_TRUE(server.faults.WaitFor("Broken pipe"));
  // Its handler answered nothing, so its log line shows the status a reply starts out with.
  ASSERT_TRUE(server.requestLog.WaitFor("\"/gone\""));
  // So far the one line with 200 is that of /gone, as /fault was logged with 500. The ping below
  // has to come after this count.
  EXPECT_EQ(server.requestLog.Count("| 200 |"), 1u);
  // The server still serves afterwards.
  EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/ping").body, "pong");
}

TEST(ManagementApi, WithoutATokenABrowserMustNameTheApiByAnAddressOrAnAllowedName) {
  EngineOptions options;
  // No token is set on this server, which is what puts the check of the Host in force.
  options.allowedHosts = {"tunnels.example"};
  ApiServer server(options);
  struct Case {
    std::map<std::string, std::string> headers;
    unsigned status;
  };
  const std::string evil = "evil.example:8081";
  // Origin, Sec-Fetch-Mode and a Mozilla user agent each mark a browser on their own, as the first
  // three rows show. A browser then has to name an IP address, localhost in any case, or a name
  // from `allowedHosts`; the port doesn't matter.
  const Case cases[] = {
      // A page whose name was rebound to this machine: same-origin, so only Host tells.
      {{{"Host", evil}, {"Origin", "http://" + evil}}, 403},
      {{{"Host", evil}, {"Sec-Fetch-Mode", "cors"}}, 403},
      {{{"Host", evil}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}}, 403},
      {{{"Host", "127.0.0.1:8081"}, {"Origin", "http://127.0.0.1:8081"}}, 200},
      {{{"Host", "[::1]:8081"}, {"Sec-Fetch-Mode", "cors"}}, 200},
      {{{"Host", "LocalHost:8081"}, {"Origin", "http://LocalHost:8081"}}, 200},
      {{{"Host", "tunnels.example"}, {"Origin", "http://tunnels.example"}}, 200},
      // Not a browser: scripts and command-line clients name hosts as they like.
      {{{"Host", evil}, {"User-Agent", "curl/7.88.1"}}, 200},
  };
  // The Host in each row replaces the one that Send puts in by default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.at("Host") + " " + std::to_string(c.headers.size()));
    const Reply reply = Send(server.Port(), bhttp::verb::get, "/server/list", "", c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      // The refusal names the setting that allows more hosts, so a user who meets it knows what to
      // change.
      EXPECT_NE(reply.body.find("QUARL_API_HOSTS"), std::string::npos) << reply.body;
      EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
    }
  }
  // The guard covers every route, the dashboard's files included.
  EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/resources/", "",
                 {{"Host", evil}, {"Origin", "http://" + evil}})
                .status,
            403u);

  // With a token the token decides, whatever the Host.
  EngineOptions withToken;
  // The second server has no allowed hosts at all, so the 200 below can come from nothing but the
  // token.
  withToken.apiToken = "s3cret-token";
  ApiServer guarded(withToken);
  EXPECT_EQ(
      Send(guarded.Port(), bhttp::verb::get, "/server/list", "",
           {{"Host", evil}, {"Origin", "http://" + evil}, {"Authorization", "Bearer s3cret-token"}})
          .status,
      200u);
}

TEST(ManagementApi, TheTokenIsCheckedBeforeAnyBodyIsRead) {
  EngineOptions options;
  options.apiToken = "s3cret-token";
  ApiServer server(options);
  // A head announcing a large body that never comes: the refusal does not wait for it.
  testing::RawPeer peer(server.Port());
  // The blank line completes the head while none of the announced 1000000 bytes follow. A server
  // that read the body before checking the token would still be waiting for them.
  peer.Send("POST /server/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n");
  // The two seconds turn such a wait into a failure: nothing would have arrived, and the searches
  // below would not find their text.
  const std::string reply = peer.Receive(1024, std::chrono::seconds(2));
  EXPECT_NE(reply.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << reply;
  EXPECT_NE(reply.find("{\"status\":\"error\",\"message\":\"unauthorized\",\"data\":null}"),
            std::string::npos);
  // A request refused at its head is still written to the request log.
  EXPECT_TRUE(server.requestLog.WaitFor("| 401 |"));
}

}  // namespace
}  // namespace quarl::management
