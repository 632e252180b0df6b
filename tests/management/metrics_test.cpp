// Live figures over real HTTP: GET /server/stats and GET /metrics against the real engine,
// registry and relays on loopback, and the scrape checked by Prometheus's own promtool.
#include "management/metrics.h"
#include "api_server.h"
#include "management/handler.h"
#include "management/router.h"
#include "support/backends.h"
#include "support/test_certificates.h"
#include "support/ws_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace quarl::management {
namespace {

namespace bhttp = boost::beast::http;
namespace json = boost::json;

// Opens a client's stream in the TCP cases. The explicit length is needed because the literal
// starts with a NUL: built from the bare literal, the string would be empty.
const std::string TcpHeader("\x00\x01", 2);
// Sent once, ahead of the first frame. It differs from the TCP header in its second byte only, and
// being all NULs it needs the length too.
const std::string UdpHeader("\x00\x00", 2);

// at() raises an exception on a missing name and to_number on a value that is no exact unsigned
// integer, so an absent figure fails the test instead of passing for 0.
std::uint64_t Figure(const json::object& stats, const char* name) {
  return stats.at(name).to_number<std::uint64_t>();
}

// Condition for StatsWhen: neither kind of relay is active any more. Totals are compared after
// waiting for it, because a client going out of scope does not show that the server has finished
// with its relay.
bool Idle(const json::object& stats) {
  return Figure(stats, "active_tcp_relays") == 0 && Figure(stats, "active_udp_relays") == 0;
}

// Puts a two-byte length, high byte first, before the datagram: "three" becomes 00 05 and five
// letters, 7 bytes in all. The prefix holds sizes up to 65535; the upper bits of a larger size
// would be lost.
std::string UdpFrame(const std::string& datagram) {
  return std::string{static_cast<char>(datagram.size() >> 8),
                     static_cast<char>(datagram.size() & 0xFF)} +
         datagram;
}

// promtool's verdict on `scrape`: its exit status and what it printed.
std::pair<int, std::string> Promtool(const std::string& scrape) {
  // The process id keeps test processes that run side by side apart, and the hash keeps different
  // scrapes within one process apart.
  const auto file =
      std::filesystem::temp_directory_path() /
      fmt::format("quarl_metrics_{}_{}.txt", ::getpid(), std::hash<std::string>{}(scrape));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell below opens it.
  std::ofstream(file) << scrape;
  // popen hands back standard output only, so standard error is folded into it; otherwise
  // promtool's complaints would be missing from the verdict.
  const std::string command = fmt::format("promtool check metrics < '{}' 2>&1", file.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  // -1 cannot be mistaken for an exit status, which runs from 0 to 255.
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char chunk[512];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  // pclose waits for the shell and returns a wait status, not an exit code, hence the macros
  // below. A shell that cannot find promtool exits with 127, so a missing tool shows up as a
  // failure.
  const int status = ::pclose(pipe);
  // Removed only after pclose, when promtool has finished reading it.
  std::filesystem::remove(file);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Three characters gain a backslash: the quote, the backslash itself and the newline, which turns
// into a backslash and the letter n. Everything else, non-ASCII letters included, must come
// through unchanged.
TEST(Metrics, LabelValuesAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)"},
      {"ws://h:1/p?q=ü", "ws://h:1/p?q=ü"},
  };
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(EscapeLabelValue(raw), escaped) << raw;
}

// Sends a known amount of traffic through one TCP and one UDP tunnel, then checks the totals
// twice: in each tunnel's stats and in the scrape. The expected numbers follow from the writes
// below, so another connection or a longer payload means changing both places.
TEST(Metrics, TcpAndUdpRelaysMoveTheirCounters) {
  ApiServer server;
  testing::TcpBackend echo(testing::TcpBackend::Echo);
  testing::UdpBackend udp;
  const auto [tcpId, tcpPort] = server.AddTunnel(echo.Port());
  const auto [udpId, udpPort] = server.AddTunnel(udp.Port());

  // Read before any client connects, so the accepted count must still be 0 while URL and backend
  // already show the ports in use.
  const json::object fresh = server.Stats(tcpId);
  EXPECT_EQ(fresh.at("url").as_string(), fmt::format("ws://127.0.0.1:{}/t", tcpPort));
  EXPECT_EQ(fresh.at("backend").as_string(), fmt::format("127.0.0.1:{}", echo.Port()));
  EXPECT_EQ(Figure(fresh, "connections_accepted"), 0u);

  {
    testing::WsClient client(tcpPort, "/t");
    // 40002 bytes go out, but the header is not payload: the total expected later is 40000.
    client.WriteBinary(TcpHeader + std::string(40000, 'x'));
    EXPECT_EQ(client.ReadBytes(40000).size(), 40000u);
    // Holding the echoed bytes does not prove that the counter has moved, so the test waits for
    // the figure. The client is still in scope, which is why one relay must be active.
    const json::object running = server.StatsWhen(
        tcpId, [](const auto& s) { return Figure(s, "bytes_backend_to_client") == 40000; });
    EXPECT_EQ(Figure(running, "active_tcp_relays"), 1u);
  }
  {
    testing::WsClient client(udpPort, "/t");
    // One message carries the header and both frames, 2 + 5 + 7 = 14 bytes, so the server has to
    // split it into two datagrams by their length prefixes.
    client.WriteBinary(UdpHeader + UdpFrame("one") + UdpFrame("three"));
    std::string datagram;
    // Both datagrams are awaited before the reply goes out. Their contents are not compared here;
    // the byte total of 8 is checked further down.
    ASSERT_TRUE(udp.Receive(datagram));
    ASSERT_TRUE(udp.Receive(datagram));
    udp.Reply("seven!!");
    // 9 bytes are the two-byte length and the 7 of the reply.
    EXPECT_EQ(client.ReadBytes(9), UdpFrame("seven!!"));
    const json::object running = server.StatsWhen(
        udpId, [](const auto& s) { return Figure(s, "datagrams_backend_to_client") == 1; });
    EXPECT_EQ(Figure(running, "active_udp_relays"), 1u);
  }
  // A plain GET on the endpoint path is a refused upgrade.
  EXPECT_EQ(Send(tcpPort, bhttp::verb::get, "/t").status, 400u);

  const json::object tcp = server.StatsWhen(tcpId, Idle);
  // Only the WebSocket client counts as accepted; the plain GET raises upgrade_failures instead.
  // The datagram figures exist for a TCP tunnel too and stay 0.
  const std::map<std::string, std::uint64_t> tcpWant = {
      {"connections_accepted", 1},        {"active_tcp_relays", 0},
      {"active_udp_relays", 0},           {"bytes_client_to_backend", 40000},
      {"bytes_backend_to_client", 40000}, {"datagrams_client_to_backend", 0},
      {"datagrams_backend_to_client", 0}, {"upgrade_failures", 1},
      {"backend_connect_failures", 0},
  };
  for (const auto& [name, want] : tcpWant) EXPECT_EQ(Figure(tcp, name.c_str()), want) << name;

  const json::object udpStats = server.StatsWhen(udpId, Idle);
  // Payload alone is counted: 3 + 5 = 8 bytes towards the backend and 7 back, without header or
  // length prefixes.
  const std::map<std::string, std::uint64_t> udpWant = {
      {"connections_accepted", 1},
      {"active_udp_relays", 0},
      {"bytes_client_to_backend", 8},
      {"bytes_backend_to_client", 7},
      {"datagrams_client_to_backend", 2},
      {"datagrams_backend_to_client", 1},
      {"upgrade_failures", 0},
      {"backend_connect_failures", 0},
  };
  for (const auto& [name, want] : udpWant) EXPECT_EQ(Figure(udpStats, name.c_str()), want) << name;

  // The same figures in the Prometheus scrape, one series per tunnel server.
  const Reply metrics = Send(server.Port(), bhttp::verb::get, "/metrics");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4");
  // Doubled braces are fmt's escape for a single one. The closing newline pins the whole value, so
  // that 1 does not match 10. For the process gauges only the TYPE line is fixed, since their
  // values vary from run to run.
  for (const std::string& line : {
           fmt::format("quarl_tunnels 2\n"),
           fmt::format("quarl_tunnel_connections_accepted_total{{id=\"{}\"}} 1\n", tcpId),
           fmt::format("quarl_tunnel_bytes_total{{id=\"{}\",direction=\"client_to_backend\"}} "
                       "40000\n",
                       tcpId),
           fmt::format("quarl_tunnel_datagrams_total{{id=\"{}\",direction=\"backend_to_client\"}} "
                       "1\n",
                       udpId),
           fmt::format("quarl_tunnel_upgrade_failures_total{{id=\"{}\"}} 1\n", tcpId),
           fmt::format("quarl_tunnel_info{{id=\"{}\",url=\"ws://127.0.0.1:{}/t\",backend="
                       "\"127.0.0.1:{}\"}} 1\n",
                       udpId, udpPort, udp.Port()),
           std::string("# TYPE quarl_log_lines_dropped_total counter\n"),
           std::string("# TYPE quarl_process_open_fds gauge\n"),
           std::string("# TYPE quarl_process_resident_memory_bytes gauge\n"),
           std::string("# TYPE quarl_process_uptime_seconds gauge\n"),
       }) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
  }
  // The searches above prove that single lines are present; promtool judges the format of the
  // whole text.
  const auto [status, verdict] = Promtool(metrics.body);
  EXPECT_EQ(status, 0) << verdict;
}

TEST(Metrics, ATunnelsLimitsAreListedCheckedCountedAndScraped) {
  ApiServer server;
  auto echo = StartEcho(server);
  // The port is picked in advance so that the dry run and the real add can send the very same
  // body.
  const unsigned short tunnelPort = testing::UnusedPort();
  const std::string limits = R"({"connections":1,"bytes_per_second":1048576})";
  const std::string body = fmt::format(R"({{"local":{{"host":"127.0.0.1","port":{},"path":"t"}},)"
                                       R"("remote":{{"host":"127.0.0.1","port":{}}},"limits":{}}})",
                                       tunnelPort, echo->local_endpoint().port(), limits);
  // The dry run must answer with the limits yet add nothing; the list of exactly two tunnels below
  // would expose a leftover.
  const Reply planned = Send(server.Port(), bhttp::verb::post, "/server/add?dry_run=1", body);
  ASSERT_EQ(planned.status, 200u) << planned.body;
  EXPECT_EQ(json::serialize(json::parse(planned.body).at("data").at("limits")), limits);
  ASSERT_EQ(Send(server.Port(), bhttp::verb::post, "/server/add", body).status, 200u);
  // back() is the tunnel just added, so its id has to be read before AddTunnel appends the next
  // one.
  const std::string id = server.api.controller->Service()->ListServer().back()->ID();
  const auto [unlimited, unlimitedPort] = server.AddTunnel(echo->local_endpoint().port());

  const json::array list =
      json::parse(Send(server.Port(), bhttp::verb::get, "/server/list").body).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(json::serialize(list[0].at("limits")), limits);
  EXPECT_FALSE(list[1].as_object().contains("limits")) << "shown only when set";

  {
    // Takes the single connection the limit allows. The echo of "abc" proves that it is
    // established before the second client tries and is refused.
    testing::WsClient held(tunnelPort, "/t");
    held.WriteBinary(TcpHeader + "abc");
    EXPECT_EQ(held.ReadBytes(3), "abc");
    EXPECT_THROW(testing::WsClient(tunnelPort, "/t"), std::exception);
  }
  const json::object stats = server.Stats(id);
  EXPECT_EQ(json::serialize(stats.at("limits")), limits);
  // One refused client appears in both figures: the limit's own count and the general count of
  // failed upgrades.
  EXPECT_EQ(Figure(stats, "refused_by_limit"), 1u);
  EXPECT_EQ(Figure(stats, "upgrade_failures"), 1u);
  // Only the kind is checked, as the amount is not fixed by this test. The scrape line below
  // likewise stops before its value.
  EXPECT_TRUE(stats.at("throttled_seconds").is_number());
  const json::object plain = server.Stats(unlimited);
  for (const char* key : {"limits", "refused_by_limit", "throttled_seconds"}) {
    EXPECT_FALSE(plain.contains(key)) << key;
  }

  const Reply metrics = Send(server.Port(), bhttp::verb::get, "/metrics");
  for (const std::string& line : {
           fmt::format("quarl_tunnel_refused_total{{id=\"{}\",reason=\"limit\"}} 1\n", id),
           fmt::format("quarl_tunnel_throttled_seconds_total{{id=\"{}\"}} ", id),
       }) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
  }
  // The text searched for ends after the id, so a refusal series with any reason would be found
  // for the tunnel without limits.
  EXPECT_EQ(metrics.body.find(fmt::format("quarl_tunnel_refused_total{{id=\"{}\"", unlimited)),
            std::string::npos);
  const auto [status, verdict] = Promtool(metrics.body);
  EXPECT_EQ(status, 0) << verdict;

  // These bodies hold nothing but the limits, so the message must name them to show that they were
  // the ground for the 400.
  for (const char* bad : {R"({"connections":0})", R"({"bytes_per_second":"fast"})",
                          R"({"connections_per_client":-2})", R"([1])"}) {
    const Reply refused = Send(server.Port(), bhttp::verb::post, "/server/add",
                               fmt::format(R"({{"limits":{}}})", bad));
    EXPECT_EQ(refused.status, 400u) << bad;
    EXPECT_NE(refused.body.find("limits"), std::string::npos) << refused.body;
  }
  // None of the refused bodies may have left a tunnel behind.
  EXPECT_EQ(server.api.controller->Service()->ListServer().size(), 2u);
}

TEST(Metrics, AnAgentTunnelsAgentsAreCountedAndScraped) {
  ApiServer server;
  auto echo = StartEcho(server);
  const auto [id, tunnelPort] = server.AddAgentTunnel();
  const auto [plain, plainPort] = server.AddTunnel(echo->local_endpoint().port());
  const std::string secret = "the-agents-secret-0123";
  ASSERT_EQ(Send(server.Port(), bhttp::verb::post, "/server/auth/set/" + id + "?for=agent",
                 fmt::format(R"({{"token":"{}"}})", secret))
                .status,
            200u);
  // The welcome is awaited so that the agent is known to be accepted before the figures are read.
  // The second agent, with a wrong secret, must raise the refused count and leave the connected
  // count at 1.
  testing::AgentControl agent(tunnelPort, "/t", secret);
  ASSERT_TRUE(agent.Next("welcome"));
  EXPECT_THROW(testing::AgentControl(tunnelPort, "/t", "a-wrong-secret-0123"), std::exception);

  const json::object stats = server.Stats(id);
  EXPECT_EQ(Figure(stats, "agents_connected"), 1u);
  EXPECT_EQ(Figure(stats, "agents_refused"), 1u);
  for (const char* key : {"agents_connected", "agents_refused"}) {
    EXPECT_FALSE(server.Stats(plain).contains(key)) << key;
  }
  const Reply metrics = Send(server.Port(), bhttp::verb::get, "/metrics");
  // An agent tunnel has no backend address, so its info line carries the word agent in that label.
  for (const std::string& line : {
           fmt::format(
               "quarl_tunnel_info{{id=\"{}\",url=\"ws://127.0.0.1:{}/t\",backend=\"agent\"}} 1\n",
               id, tunnelPort),
           fmt::format("quarl_tunnel_agents_connected{{id=\"{}\"}} 1\n", id),
           fmt::format("quarl_tunnel_agents_refused_total{{id=\"{}\"}} 1\n", id),
       }) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
  }
  EXPECT_EQ(metrics.body.find(fmt::format("agents_connected{{id=\"{}\"", plain)),
            std::string::npos);
  const auto [status, verdict] = Promtool(metrics.body);
  EXPECT_EQ(status, 0) << verdict;
  // Without agent tunnels the families are not there at all.
  ASSERT_EQ(Send(server.Port(), bhttp::verb::post, "/server/del/" + id + "?mode=close").status,
            200u);
  // Searching for the bare word also catches HELP and TYPE lines left without a series. The
  // ordinary tunnel is still registered, so the scrape is not empty.
  EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/metrics").body.find("agents"),
            std::string::npos);
}

TEST(Metrics, BackendThatRefusesCountsAsConnectFailure) {
  ApiServer server;
  // Nothing listens on the backend port, so the upgrade succeeds and the connection to the backend
  // then fails.
  const auto [id, port] = server.AddTunnel(testing::UnusedPort());
  {
    testing::WsClient client(port, "/t");
    client.WriteBinary(TcpHeader + "lost");
    EXPECT_FALSE(client.Read());  // the relay closes the tunnel connection
  }
  const json::object stats = server.StatsWhen(
      id, [](const auto& s) { return Figure(s, "backend_connect_failures") == 1; });
  EXPECT_EQ(Figure(stats, "backend_connect_failures"), 1u);
  // The client was accepted before the backend was tried, hence 1 here, while its four payload
  // bytes reached no backend and are not counted.
  EXPECT_EQ(Figure(stats, "connections_accepted"), 1u);
  EXPECT_EQ(Figure(stats, "bytes_client_to_backend"), 0u);
}

TEST(Metrics, EmptyRegistryScrapesCleanly) {
  ApiServer server;
  // No tunnel; the one process-wide entry is not keyed by an identifier.
  EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/server/stats").body,
            "{\"deleted_tunnels\":{\"active_relays\":0}}\n");
  const Reply metrics = Send(server.Port(), bhttp::verb::get, "/metrics");
  EXPECT_NE(metrics.body.find("quarl_tunnels 0\n"), std::string::npos);
  // promtool must be there: a missing one fails here instead of passing silently.
  const auto [status, verdict] = Promtool(metrics.body);
  EXPECT_EQ(status, 0) << verdict;
  // Stricter than the status alone: any remark promtool prints fails the test, even one that
  // leaves the status at 0.
  EXPECT_EQ(verdict, "");
}

TEST(Metrics, TokenGuardsTheFigureRoutes) {
  EngineOptions options;
  options.apiToken = "figures-token";
  ApiServer server(options);
  // An empty authorization means that the header is not sent at all, which differs from sending a
  // wrong one.
  struct Case {
    std::string target;
    std::string authorization;
    unsigned status;
  };
  // The row with a trailing dash makes sure that a value merely starting with the token is
  // refused.
  const std::vector<Case> cases = {
      {"/metrics", "", 401},
      {"/metrics", "Bearer wrong", 401},
      {"/metrics", "Bearer figures-token", 200},
      {"/server/stats", "", 401},
      {"/server/stats", "Bearer figures-token-", 401},
      {"/server/stats", "Bearer figures-token", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.authorization);
    std::map<std::string, std::string> headers;
    if (!c.authorization.empty()) headers["Authorization"] = c.authorization;
    EXPECT_EQ(Send(server.Port(), bhttp::verb::get, c.target, "", headers).status, c.status);
  }
  // The near miss contains the token as well, so this search covers both the accepted and the
  // refused requests.
  for (const auto& line : server.requestLog.Lines()) {
    EXPECT_EQ(line.find("figures-token"), std::string::npos) << line;
  }
}

// A POST to these paths is answered as an unknown route, with 404 and not 405.
TEST(Metrics, FigureRoutesAreReadOnly) {
  ApiServer server;
  for (const char* target : {"/metrics", "/server/stats"}) {
    EXPECT_EQ(Send(server.Port(), bhttp::verb::post, target).status, 404u) << target;
  }
}

// Who ends each tunnel's TLS: nobody (ws), a proxy in front (tls without certificates here),
// or this server (tls with them).
TEST(Metrics, StatsNameWhoEndsEachTunnelsTls) {
  const auto& made = testing::MakeTestCertificates();
  auto [certificates, error] = tls::ServerCertificates::Load({made.serverCert, made.serverKey, ""});
  ASSERT_FALSE(error) << error.Message();
  EndpointSettings withCertificates;
  withCertificates.tls = certificates;
  // All four pairings of certificates and the tunnel's tls flag. Certificates alone change
  // nothing: with tls off the mode is "none" either way.
  const struct {
    EndpointSettings endpoints;
    bool tls;
    const char* mode;
  } cases[] = {
      {{}, false, "none"},
      {{}, true, "proxy"},
      {withCertificates, false, "none"},
      {withCertificates, true, "server"},
  };
  for (const auto& c : cases) {
    // The endpoint settings are given at construction, so each case gets its own server, and
    // back() below is its only tunnel.
    ApiServer server({}, c.endpoints);
    const Reply added =
        Send(server.Port(), bhttp::verb::post, "/server/add",
             fmt::format(R"({{"local":{{"tls":{},"host":"127.0.0.1","port":0,"path":"t"}},)"
                         R"("remote":{{"host":"127.0.0.1","port":9}}}})",
                         c.tls));
    ASSERT_EQ(added.status, 200u) << added.body;
    const auto id = server.api.controller->Service()->ListServer().back()->ID();
    const auto stats = server.Stats(id);
    EXPECT_EQ(stats.at("tls").as_string(), c.mode);
    // The list keeps tls as a boolean. A quote right after the colon would mean that the mode's
    // text had slipped into it.
    EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/server/list").body.find("\"tls\":\""),
              std::string::npos);
  }
}

}  // namespace
}  // namespace quarl::management
