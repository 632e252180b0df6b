// The management API's checks over real HTTP on loopback: the dry run of an add, and the check
// that dials a tunnel's backend.
#include "api_server.h"
#include "http/json.h"
#include "management/handler.h"
#include "management/model.h"
#include "support/backends.h"
#include "support/log_capture.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quarl::management {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Expected error bodies come from the project's own record and encoder, so comparing against them
// tests which message is sent and not how the JSON is laid out.
std::string ErrorRecord(const std::string& message) {
  return http::EncodeJson(ToJson(NewErrorResponseWithMessage(message)));
}

// The data of a success record.
json::object Data(const Reply& reply) {
  // A body that is not JSON, or that lacks a member, throws here and ends the calling test. A
  // wrong status only records a failure and goes on. The object is copied out on return because it
  // belongs to the local record.
  const json::value record = json::parse(reply.body);
  EXPECT_EQ(record.at("status").as_string(), "success") << reply.body;
  return record.at("data").as_object();
}

// Builds the body of an add. The texts go in unescaped, so a quote or backslash in them would
// break the JSON. extra lands just before the last brace and must bring its own leading comma, as
// in ,"ttl":"90s". The ports are 64-bit so that a case can send a number no port can hold, such as
// 70000.
std::string AddBody(const std::string& localHost, std::int64_t localPort, const std::string& path,
                    const std::string& remoteHost, std::int64_t remotePort,
                    const std::string& extra = "") {
  return fmt::format(
      R"({{"local":{{"host":"{}","port":{},"path":"{}"}},"remote":{{"host":"{}","port":{}}}{}}})",
      localHost, localPort, path, remoteHost, remotePort, extra);
}

// The same body is sent as a dry run, as a dry run spelled the other way, and then as the real
// add. The plan of the first is compared with what the last one lists.
TEST(ManagementChecks, ADryRunRepliesWithWhatAnAddWouldMakeAndMakesNothing) {
  ApiServer server;
  const unsigned short port = testing::UnusedPort();
  const std::string body = AddBody("127.0.0.1", port, "t", "127.0.0.1", 9,
                                   R"(,"ttl":"90s","auth":{"token":"a-secret-of-some-length"})");

  const Reply checked = Send(server.Port(), bhttp::verb::post, "/server/add?dry_run=1", body);
  EXPECT_EQ(checked.status, 200u);
  EXPECT_EQ(checked.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(checked.body,
            fmt::format("{{\"status\":\"success\",\"message\":\"\",\"data\":{{\"id\":null,"
                        "\"local\":{{\"tls\":false,\"host\":\"127.0.0.1\",\"port\":{0},\"path\":"
                        "\"t\"}},\"remote\":{{\"host\":\"127.0.0.1\",\"port\":9}},\"url\":\"ws://"
                        "127.0.0.1:{0}/t\",\"tls\":\"none\",\"protected\":true,"
                        "\"expires_in_seconds\":90}}}}\n",
                        port));
  EXPECT_EQ(Send(server.Port(), bhttp::verb::post, "/server/add?dry_run=true", body).body,
            checked.body);
  // Nothing was made, saved or left bound.
  EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/server/list").body, "[]\n");
  { tcp::acceptor free(server.io.Executor(), {asio::ip::make_address("127.0.0.1"), port}); }

  // The add itself then lists the same record, now with its identifier.
  ASSERT_EQ(Send(server.Port(), bhttp::verb::post, "/server/add", body).status, 200u);
  // The list is read back over HTTP, so the comparison is between two replies a client would see.
  json::array listed =
      json::parse(Send(server.Port(), bhttp::verb::get, "/server/list").body).as_array();
  ASSERT_EQ(listed.size(), 1u);
  // To match the listing, the plan gets the real identifier in place of null and loses the four
  // members that the list does not carry. What is left is id, local and remote. Object equality in
  // Boost.JSON ignores the order of the keys.
  json::object planned = Data(checked);
  planned["id"] = listed[0].at("id");
  for (const char* shownByStats : {"url", "tls", "protected", "expires_in_seconds"}) {
    planned.erase(shownByStats);
  }
  EXPECT_EQ(json::value(planned), listed[0]);

  // Only 1 and true ask for a dry run. Other values are refused rather than read as "no", so that
  // a mistyped flag cannot turn a check into a real add. The added tunnel holds the port by now,
  // so the 400 also shows that the flag is judged before the add is tried.
  for (const std::string value : {"yes", "0", ""}) {
    const Reply refused =
        Send(server.Port(), bhttp::verb::post, "/server/add?dry_run=" + value, body);
    EXPECT_EQ(refused.status, 400u) << value;
    EXPECT_EQ(refused.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(
        refused.body,
        ErrorRecord(fmt::format(
            "dry_run \"{}\": use dry_run=1 (or true) to check an add without making it", value)));
  }
}

// Each faulty body goes out twice, first as a dry run and then as a real add, and the two replies
// must agree in status, type and body. That works because a failed add changes nothing: the second
// request meets the same state as the first.
TEST(ManagementChecks, ADryRunThatWouldFailGivesTheReplyOfTheAdd) {
  ApiServer server;
  auto [tunnelId, tunnelPort] = server.AddTunnel(9);
  // The acceptor binds and listens in its constructor and stays in scope to the end of the test,
  // which keeps its port taken for the "port held elsewhere" case.
  tcp::acceptor holder(server.io.Executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto heldPort = holder.local_endpoint().port();
  // One free port serves many cases, since none of these adds succeeds and so none keeps it.
  const auto free = testing::UnusedPort();
  struct FailingCase {
    std::string name;
    std::string body;
    unsigned status;
    // A part to look for, not the whole message. An empty part is found in any text, so those
    // cases ask only that there is some message.
    std::string messagePart;
  };
  // Faults in the record itself, its ttl and secret included, give 400. Faults met while preparing
  // the tunnel give 500. A backend port of 70000 falls in the second group: it is a valid JSON
  // number, but beyond 65535. Names under .invalid are reserved and do not resolve.
  const std::vector<FailingCase> cases = {
      {"empty body", "", 400, "EOF"},
      {"port as string", R"({"local":{"host":"a","port":"1"}})", 400, "cannot unmarshal string"},
      {"empty object", "{}", 500, "host 为空"},
      {"unresolvable backend", AddBody("127.0.0.1", free, "t", "backend.invalid", 9), 500, ""},
      {"backend port out of range", AddBody("127.0.0.1", free, "t", "127.0.0.1", 70000), 500, ""},
      {"unresolvable endpoint host", AddBody("endpoint.invalid", free, "t", "127.0.0.1", 9), 500,
       ""},
      {"the /ping route", AddBody("127.0.0.1", free, "ping", "127.0.0.1", 9), 500, "/ping"},
      {"unreachable path", AddBody("127.0.0.1", free, "a/../b", "127.0.0.1", 9), 500,
       "cannot be reached"},
      {"malformed escape", AddBody("127.0.0.1", free, "a%zz", "127.0.0.1", 9), 500, ""},
      {"port held elsewhere", AddBody("127.0.0.1", heldPort, "t", "127.0.0.1", 9), 500, "in use"},
      {"port of another tunnel", AddBody("127.0.0.1", tunnelPort, "u", "127.0.0.1", 9), 500,
       "in use"},
      {"ttl of nothing", AddBody("127.0.0.1", free, "t", "127.0.0.1", 9, R"(,"ttl":"0s")"), 400,
       "ttl: a tunnel's time to live must be more than 0"},
      {"ttl not a duration", AddBody("127.0.0.1", free, "t", "127.0.0.1", 9, R"(,"ttl":"soon")"),
       400, "ttl: "},
      {"short secret",
       AddBody("127.0.0.1", free, "t", "127.0.0.1", 9, R"(,"auth":{"token":"short"})"), 400,
       "auth.token: a tunnel secret needs at least 16 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply dryRun = Send(server.Port(), bhttp::verb::post, "/server/add?dry_run=1", c.body);
    const Reply added = Send(server.Port(), bhttp::verb::post, "/server/add", c.body);
    EXPECT_EQ(dryRun.status, c.status);
    EXPECT_EQ(dryRun.status, added.status);
    EXPECT_EQ(dryRun.contentType, added.contentType);
    EXPECT_EQ(dryRun.body, added.body);
    // Equal bodies could still be equally wrong, so the text is also checked against the case.
    const std::string message(json::parse(dryRun.body).at("message").as_string());
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
  }
  // The one tunnel left is the one added at the start, so neither the dry runs nor the failed adds
  // registered anything. The size is asserted first because the next line indexes the list.
  ASSERT_EQ(server.api.controller->Service()->ListServer().size(), 1u);
  EXPECT_EQ(server.api.controller->Service()->ListServer()[0]->ID(), tunnelId);
}

// Echoes each datagram back to its sender until the socket is closed.
asio::awaitable<void> EchoDatagrams(std::shared_ptr<udp::socket> socket) {
  // One buffer is enough, since each send is awaited before the next receive overwrites it.
  std::array<char, 2048> data;
  for (;;) {
    udp::endpoint sender;
    // as_tuple hands the error back as a value, so closing the socket ends the loop by a plain
    // return instead of an exception.
    auto [receiveError, size] = co_await socket->async_receive_from(
        asio::buffer(data), sender, asio::as_tuple(asio::use_awaitable));
    if (receiveError) co_return;  // closed
    // The result of the send is dropped, so a reply that cannot be delivered does not stop the
    // echo for later senders.
    co_await socket->async_send_to(asio::buffer(data.data(), size), sender,
                                   asio::as_tuple(asio::use_awaitable));
  }
}

TEST(ManagementChecks, TheBackendCheckDialsTheBackendNow) {
  testing::Logs().Clear();
  EndpointSettings endpoints;
  endpoints.limits.connectTimeout = 500ms;  // the wait for a UDP reply that never comes
  ApiServer server({}, endpoints);
  // A listening socket completes TCP handshakes in its backlog, accepted or not.
  tcp::acceptor tcpBackend(server.io.Executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto udpEcho = std::make_shared<udp::socket>(
      server.io.Executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(server.io.Executor(), EchoDatagrams(udpEcho), asio::detached);
  udp::socket silent(server.io.Executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short closed = testing::UnusedPort();

  const auto tcpPort = tcpBackend.local_endpoint().port();
  const auto udpPort = udpEcho->local_endpoint().port();
  const auto silentPort = silent.local_endpoint().port();
  std::map<unsigned short, std::string> ids;
  for (unsigned short port : {tcpPort, udpPort, silentPort, closed}) {
    ids[port] = server.AddTunnel(port).first;
  }

  struct CheckCase {
    std::string name;
    unsigned short backendPort;
    std::string query;
    std::string body;
    bool ok;
    std::string error;  // empty: none in the reply
    std::string reply;  // "-": none in the reply
  };
  const std::string timedOut = stream::error_code(asio::error::timed_out).message();
  const std::string refused = stream::error_code(asio::error::connection_refused).message();
  const std::string tooLong = stream::error_code(asio::error::message_size).message();
  const std::vector<CheckCase> cases = {
      {"tcp, listening", tcpPort, "", "", true, "", "-"},
      {"tcp by name", tcpPort, "?proto=tcp", "", true, "", "-"},
      {"tcp, closed port", closed, "", "", false, refused, "-"},
      {"udp, echoed", udpPort, "?proto=udp", R"({"send":"hello","expect":"hello"})", true, "",
       "hello"},
      {"udp, another reply", udpPort, "?proto=udp", R"({"send":"hello","expect":"bye"})", false,
       "the reply is not the one expected", "hello"},
      {"udp, sent only", udpPort, "?proto=udp", "", true, "", "-"},
      {"udp, no reply in time", silentPort, "?proto=udp", R"({"expect":""})", false, timedOut, "-"},
      {"udp, closed port", closed, "?proto=udp", R"({"send":"x","expect":"x"})", false, refused,
       "-"},
      {"udp, more than a datagram holds", udpPort, "?proto=udp",
       fmt::format(R"({{"send":"{}"}})", std::string(70000, 'x')), false, tooLong, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& id = ids.at(c.backendPort);
    const Reply reply =
        Send(server.Port(), bhttp::verb::post, "/server/check/" + id + c.query, c.body);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
    const json::object data = Data(reply);
    const std::string address = fmt::format("127.0.0.1:{}", c.backendPort);
    EXPECT_EQ(data.at("id").as_string(), id);
    EXPECT_EQ(data.at("proto").as_string(), c.query == "?proto=udp" ? "udp" : "tcp");
    EXPECT_EQ(data.at("backend").as_string(), address);
    EXPECT_EQ(data.at("address").as_string(), address);
    EXPECT_EQ(data.at("ok").as_bool(), c.ok);
    EXPECT_GE(data.at("elapsed_ms").to_number<double>(), 0.0);
    EXPECT_EQ(data.contains("error"), !c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(data.at("error").as_string(), c.error);
    }
    EXPECT_EQ(data.contains("reply"), c.reply != "-");
    if (c.reply != "-") {
      EXPECT_EQ(data.at("reply").as_string(), c.reply);
    }
    EXPECT_TRUE(testing::Logs().WaitFor(fmt::format("tunnel {}: backend check ({} {}): {}", id,
                                                    data.at("proto").as_string(), address,
                                                    c.ok ? "answered in " : "failed after ")));
  }
  EXPECT_EQ(testing::Logs().Count(": backend check ("), cases.size());

  const std::string someId = ids.at(udpPort);
  struct RefusalCase {
    std::string name;
    std::string target;
    std::string body;
    unsigned status;
    std::string replyBody;
  };
  const std::string wrongType = R"({"send":1})";
  const std::string cutShort = R"({"send":)";
  const std::vector<RefusalCase> refusals = {
      {"unknown id", "/server/check/42", "", 404, ErrorRecord("no tunnel with id \"42\"")},
      {"unknown proto", "/server/check/" + someId + "?proto=sctp", "", 400,
       ErrorRecord("proto \"sctp\": use proto=tcp (the default) or proto=udp")},
      {"udp body of another type", "/server/check/" + someId + "?proto=udp", wrongType, 400,
       ErrorRecord(*BindUdpProbe(wrongType).error)},
      {"udp body cut short", "/server/check/" + someId + "?proto=udp", cutShort, 400,
       ErrorRecord(*BindUdpProbe(cutShort).error)},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const Reply reply = Send(server.Port(), bhttp::verb::post, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, c.replyBody);
  }
  // A refused request dials nothing.
  EXPECT_EQ(testing::Logs().Count(": backend check ("), cases.size());
  udpEcho->close();
}

TEST(ManagementChecks, AUnixSocketBackendIsCheckedListedReportedAndRelayedTo) {
  ApiServer server;
  char folder[] = "/tmp/quarl-unix-backend.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::filesystem::path dir(folder);
  const std::string socketPath = (dir / "app.sock").string();
  const unsigned short port = testing::UnusedPort();
  const auto body = [&](const std::string& path) {
    return fmt::format(R"({{"local":{{"host":"127.0.0.1","port":{},"path":"u"}},)"
                       R"("remote":{{"unix":"{}"}}}})",
                       port, path);
  };

  // Before anything listens there, a dry run says so; then it plans the endpoint.
  const Reply early =
      Send(server.Port(), bhttp::verb::post, "/server/add?dry_run=1", body(socketPath));
  EXPECT_EQ(early.status, 500u);
  EXPECT_EQ(early.body,
            ErrorRecord(fmt::format("unix socket {}: No such file or directory", socketPath)));
  testing::SocatUnixEcho backend(socketPath);
  const Reply planned =
      Send(server.Port(), bhttp::verb::post, "/server/add?dry_run=1", body(socketPath));
  EXPECT_EQ(Data(planned).at("remote"), json::object({{"unix", socketPath}})) << planned.body;

  ASSERT_EQ(Send(server.Port(), bhttp::verb::post, "/server/add", body(socketPath)).status, 200u);
  const auto entries = server.api.controller->Service()->ListServer();
  ASSERT_EQ(entries.size(), 1u);
  const std::string id = entries[0]->ID();
  EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/server/list").body,
            fmt::format("[{{\"id\":\"{}\",\"local\":{{\"tls\":false,\"host\":\"127.0.0.1\","
                        "\"port\":{},\"path\":\"u\"}},\"remote\":{{\"unix\":\"{}\"}}}}]\n",
                        id, port, socketPath));

  const std::string named = "unix:" + socketPath;
  const json::object checked = Data(Send(server.Port(), bhttp::verb::post, "/server/check/" + id));
  EXPECT_EQ(checked.at("backend"), json::value(named));
  EXPECT_EQ(checked.at("address"), json::value(named));
  EXPECT_EQ(checked.at("ok"), json::value(true));
  const Reply udpCheck =
      Send(server.Port(), bhttp::verb::post, "/server/check/" + id + "?proto=udp");
  EXPECT_EQ(udpCheck.status, 400u);
  EXPECT_EQ(udpCheck.body, ErrorRecord("proto \"udp\": this tunnel's backend is a Unix stream "
                                       "socket, which takes TCP relays only"));

  {
    testing::WsClient client(port, "/u");
    client.WriteBinary(std::string("\x00\x01", 2) + "hello");
    EXPECT_EQ(client.ReadBytes(5), "hello");
    client.WriteBinary("again");
    EXPECT_EQ(client.ReadBytes(5), "again");
  }
  {
    // A UDP relay has nowhere to go: the connection is closed at once.
    testing::WsClient client(port, "/u");
    client.WriteBinary(std::string("\x00\x00", 2));
    EXPECT_EQ(client.Read(), std::nullopt);
  }
  const json::object stats = server.StatsWhen(id, [](const json::object& s) {
    return s.at("bytes_backend_to_client").to_number<std::uint64_t>() == 10 &&
           s.at("active_tcp_relays").to_number<std::uint64_t>() == 0;
  });
  EXPECT_EQ(stats.at("backend"), json::value(named));
  EXPECT_EQ(stats.at("bytes_client_to_backend"), json::value(10));
  EXPECT_EQ(stats.at("active_udp_relays"), json::value(0));

  // Down, the backend fails each relay and the check, named as before.
  std::filesystem::remove_all(dir);
  const json::object down = Data(Send(server.Port(), bhttp::verb::post, "/server/check/" + id));
  EXPECT_EQ(down.at("ok"), json::value(false));
  EXPECT_EQ(down.at("error"), json::value("No such file or directory"));
}

TEST(ManagementChecks, AnAgentTunnelIsPlannedListedAndCheckedThroughItsAgents) {
  ApiServer server;
  const unsigned short port = testing::UnusedPort();
  const std::string body =
      fmt::format(R"({{"local":{{"host":"127.0.0.1","port":{}}},"remote":{{"agent":true}},)"
                  R"("ttl":3600}})",
                  port);
  const Reply planned = Send(server.Port(), bhttp::verb::post, "/server/add?dry_run=1", body);
  ASSERT_EQ(planned.status, 200u) << planned.body;
  EXPECT_EQ(Data(planned).at("remote"), json::object({{"agent", true}}));
  EXPECT_EQ(Data(planned).at("expires_in_seconds"), json::value(3600));

  ASSERT_EQ(Send(server.Port(), bhttp::verb::post, "/server/add", body).status, 200u);
  const std::string id = server.api.controller->Service()->ListServer().back()->ID();
  EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/server/list").body,
            fmt::format("[{{\"id\":\"{}\",\"local\":{{\"tls\":false,\"host\":\"127.0.0.1\","
                        "\"port\":{},\"path\":\"\"}},\"remote\":{{\"agent\":true}}}}]\n",
                        id, port));
  const json::object stats = server.Stats(id);
  EXPECT_EQ(stats.at("backend"), json::value("agent"));
  EXPECT_EQ(stats.at("agents_connected"), json::value(0));
  EXPECT_EQ(stats.at("agents_refused"), json::value(0));
  EXPECT_TRUE(stats.contains("expires_in_seconds"));

  // No agent yet: the check worked and says so; the agent's own check is a TCP dial.
  const json::object checked = Data(Send(server.Port(), bhttp::verb::post, "/server/check/" + id));
  EXPECT_EQ(checked.at("backend"), json::value("agent"));
  EXPECT_EQ(checked.at("ok"), json::value(false));
  EXPECT_EQ(checked.at("error"), json::value("no agent connected"));
  const Reply udpCheck =
      Send(server.Port(), bhttp::verb::post, "/server/check/" + id + "?proto=udp");
  EXPECT_EQ(udpCheck.status, 400u);
  EXPECT_EQ(udpCheck.body, ErrorRecord("proto \"udp\": this tunnel's backend is its agents, whose "
                                       "check dials over TCP"));

  // A client reaches no backend while no agent is connected.
  testing::WsClient client(port, "/");
  client.WriteBinary(std::string("\x00\x01", 2) + "hello");
  EXPECT_EQ(client.Read(), std::nullopt);
  EXPECT_EQ(server
                .StatsWhen(id,
                           [](const json::object& s) {
                             return s.at("backend_connect_failures").to_number<std::uint64_t>() ==
                                    1;
                           })
                .at("backend_connect_failures"),
            json::value(1));
}

// Each route is tried without a token, with the token but from another site, and with the token
// alone. The final 200 and 404 show that the request got past the guards: 42 is no tunnel here, so
// the 404 is the check's own answer.
TEST(ManagementChecks, TheChecksHaveTheGuardsOfTheOtherChanges) {
  EngineOptions options;
  options.apiToken = "s3cret-token";
  ApiServer server(options);
  const std::string body = AddBody("127.0.0.1", testing::UnusedPort(), "t", "127.0.0.1", 9);
  struct GuardCase {
    std::string target;
    std::map<std::string, std::string> headers;
    unsigned status;
  };
  const std::map<std::string, std::string> token = {{"Authorization", "Bearer s3cret-token"}};
  const std::vector<GuardCase> cases = {
      {"/server/add?dry_run=1", {}, 401},
      {"/server/check/42", {}, 401},
      {"/server/add?dry_run=1",
       {{"Authorization", "Bearer s3cret-token"}, {"Origin", "http://evil.example"}},
       403},
      {"/server/check/42",
       {{"Authorization", "Bearer s3cret-token"}, {"Sec-Fetch-Site", "cross-site"}},
       403},
      {"/server/add?dry_run=1", token, 200},
      {"/server/check/42", token, 404},
  };
  for (const auto& c : cases) {
    // The number of headers tells apart the cases that share a target: 0, 2 or 1.
    SCOPED_TRACE(c.target + " " + std::to_string(c.headers.size()));
    EXPECT_EQ(Send(server.Port(), bhttp::verb::post, c.target, body, c.headers).status, c.status);
  }
}

}  // namespace
}  // namespace quarl::management
