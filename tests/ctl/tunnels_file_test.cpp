// The tunnels file as quarlctl reads it, and the steps it plans from a file and a server's list.
#include "ctl/tunnels_file.h"
#include "ctl/plan.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace quarl::ctl {
namespace {

constexpr const char* GoodYaml = R"(# the lab's tunnels
tunnels:
  - name: ssh
    local: {host: 127.0.0.1, port: 8022, path: ssh}
    remote: {host: 10.0.0.5, port: 22}
  - name: "2024"
    local:
      tls: true
      host: 0.0.0.0
      port: 8443
      path: web
    remote:
      host: backend.example
      port: 443
    ttl: 120m
    secret_file: secrets/web.txt
    limits: {connections: 10, bytes_per_second: 1000000}
)";

// The local side takes a boolean and the remote side a version string, so the same key name is
// read as two types.
TEST(TunnelsFile, ThePROXYProtocolFieldsAreReadAndCheckedAsTheServerChecksThem) {
  auto [tunnels, error] = ParseTunnelsFile(
      "tunnels:\n  - name: lb\n    local: {host: h, port: 1, path: p, proxy_protocol: true}\n"
      "    remote: {host: b, port: 2, proxy_protocol: v2}\n",
      "t.yaml");
  ASSERT_FALSE(error) << error.Message();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].record.Local.ProxyProtocol, true);
  EXPECT_EQ(tunnels[0].record.Remote.ProxyProtocol, "v2");
  auto [refused, fault] = ParseTunnelsFile(
      "tunnels:\n  - name: lb\n    local: {host: h, port: 1, path: p}\n"
      "    remote: {host: b, port: 2, proxy_protocol: v3}\n",
      "t.yaml");
  EXPECT_EQ(fault.Message(),
            "t.yaml:2: tunnel \"lb\": remote.proxy_protocol: the PROXY protocol version is "
            "\"v1\" or \"v2\"");
}

TEST(TunnelsFile, AGoodFileGivesItsTunnelsInOrder) {
  // JSON in this form is also YAML, so one parser must take both texts. Both begin with the same
  // ssh tunnel. The YAML gives two tunnels and the JSON one, which is why the size check below is
  // only a lower bound.
  for (const std::string& text :
       {std::string(GoodYaml),
        std::string(R"({"tunnels":[{"name":"ssh","local":{"host":"127.0.0.1","port":8022,)"
                    R"("path":"ssh"},"remote":{"host":"10.0.0.5","port":22}}]})")}) {
    auto [tunnels, error] = ParseTunnelsFile(text, "/etc/quarl/tunnels.yaml");
    ASSERT_FALSE(error) << error.Message();
    ASSERT_GE(tunnels.size(), 1u);
    EXPECT_EQ(*tunnels[0].record.Name, "ssh");
    EXPECT_EQ(tunnels[0].record.Local.Port, 8022);
    EXPECT_EQ(tunnels[0].record.Remote.Host, "10.0.0.5");
    EXPECT_FALSE(tunnels[0].secretFile);
    // A ttl left out of the file is a JSON null, not an empty string.
    EXPECT_TRUE(tunnels[0].ttl.is_null());
  }
  auto [tunnels, error] = ParseTunnelsFile(GoodYaml, "/etc/quarl/tunnels.yaml");
  ASSERT_EQ(tunnels.size(), 2u);
  const auto& web = tunnels[1];
  EXPECT_EQ(*web.record.Name, "2024") << "a quoted name stays text";
  EXPECT_TRUE(web.record.Local.Tls);
  // The line of the entry's first key, counted from 1 with the comment line included.
  EXPECT_EQ(web.line, 6);
  EXPECT_EQ(web.secretFile, "/etc/quarl/secrets/web.txt") << "relative to the file's folder";
  // The ttl is kept as the text written, with no conversion to seconds, and goes into the add body
  // in the same form.
  EXPECT_EQ(web.ttl, "120m");
  // The add body carries the secret only as given, never the file's path.
  const auto body = AddBody(web, std::string("s3cret-s3cret-s3cret"));
  // The token comes from AddBody's second argument. The tunnel itself holds only the path, so the
  // caller has to supply the secret's text.
  EXPECT_EQ(body.at("auth").at("token"), "s3cret-s3cret-s3cret");
  EXPECT_EQ(body.at("ttl"), "120m");
  EXPECT_FALSE(body.contains("secret_file"));
  // Limits the file does not name stay unset: two are given here, and the other two must not
  // appear as zeros.
  EXPECT_EQ(web.record.Limits,
            (tunnel::TrafficLimits{.connections = 10, .bytesPerSecond = 1000000}));
  // The whole object is compared, so an extra key for an unset limit would fail here too.
  EXPECT_EQ(body.at("limits"),
            (boost::json::object{{"connections", 10}, {"bytes_per_second", 1000000}}));
  // No limits key in the file means no limits value at all, which differs from a value with every
  // limit unset.
  EXPECT_FALSE(tunnels[0].record.Limits);
}

TEST(TunnelsFile, AUnixSocketBackendAndAgentsAreKeptAsWritten) {
  auto [tunnels, error] = ParseTunnelsFile(
      "tunnels:\n  - name: app\n    local: {host: 127.0.0.1, port: 8084, path: app}\n"
      "    remote: {unix: /run/app/app.sock}\n"
      "  - name: db\n    local: {host: 127.0.0.1, port: 8085, path: db}\n"
      "    remote: {agent: true}\n",
      "f.yaml");
  ASSERT_FALSE(error) << error.Message();
  ASSERT_EQ(tunnels.size(), 2u);
  // Comparing the whole remote object also proves that no empty host or zero port is added beside
  // the unix path.
  EXPECT_EQ(AddBody(tunnels[0], std::nullopt).at("remote"),
            boost::json::parse(R"({"unix":"/run/app/app.sock"})"));
  EXPECT_EQ(AddBody(tunnels[1], std::nullopt).at("remote"),
            boost::json::parse(R"({"agent":true})"));
  // What the server refuses, the file does, with its line.
  auto [refused, fault] = ParseTunnelsFile(
      "tunnels:\n  - name: db\n    local: {host: 127.0.0.1, port: 8085, path: db}\n"
      "    remote: {agent: true, port: 5432}\n",
      "f.yaml");
  // The first document shows that agent: true alone is accepted, so the added port is what makes
  // this one fail.
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault.Message(),
            "f.yaml:2: tunnel \"db\": remote.agent: an agent tunnel's backend is its agents: "
            "remote.port is not taken with it");
}

TEST(TunnelsFile, RefusesWhatItCannotUseWithTheLineOfTheFault) {
  const struct {
    std::string what, text, message;
  } cases[] = {
      {"a literal secret",
       "tunnels:\n  - name: a\n    local: {host: h, port: 1, path: p}\n    auth: {token: abc}\n",
       "f.yaml:4: tunnel 1: a secret may not be written in the file (auth); put it in a file of "
       "its own and name that with secret_file: PATH"},
      {"a token beside local",
       "tunnels:\n  - name: a\n    local: {host: h, port: 1, path: p, token: abc}\n",
       "f.yaml:3: tunnel 1.local: a secret may not be written in the file (token); put it in a "
       "file of its own and name that with secret_file: PATH"},
      {"a name twice",
       "tunnels:\n  - name: a\n    local: {host: h, port: 1, path: p}\n  - name: a\n"
       "    local: {host: h, port: 2, path: p}\n",
       "f.yaml:4: the name \"a\" is given twice (first on line 2)"},
      {"bad YAML", "tunnels:\n  - name: a\n    local: {host: h, port: 1\n  - x\n",
       "f.yaml:5: end of map flow not found"},
      {"no name", "tunnels:\n  - local: {host: h, port: 1, path: p}\n",
       "f.yaml:2: tunnel 1: every tunnel in the file needs a name"},
      {"a name no tunnel can have", "tunnels:\n  - name: a b\n    local: {port: 1}\n",
       "f.yaml:2: tunnel \"a b\": name: a tunnel name is 1 to 64 of A-Z a-z 0-9 . _ -"},
      {"an unknown key", "tunnels:\n  - name: a\n    locals: {port: 1}\n",
       "f.yaml:3: tunnel 1: unknown key \"locals\" (known: name, local, remote, ttl, secret_file, "
       "limits)"},
      {"an unknown limit", "tunnels:\n  - name: a\n    limits: {connection: 1}\n",
       "f.yaml:3: tunnel 1.limits: unknown key \"connection\" (known: connections, "
       "connections_per_client, bytes_per_second, bytes_per_second_per_connection)"},
      {"a limit of 0", "tunnels:\n  - name: a\n    limits: {connections: 0}\n",
       "f.yaml:2: tunnel \"a\": limits.connections: a limit is a whole number from 1 to 1000000"},
      {"a port as text", "tunnels:\n  - name: a\n    local: {port: \"1\"}\n",
       "f.yaml:2: tunnel \"a\": json: cannot unmarshal string into field local.port of type int64"},
      {"port 0", "tunnels:\n  - name: a\n    local: {host: h, port: 0, path: p}\n",
       "f.yaml:2: tunnel \"a\": local.port: a tunnel kept in a file needs a port of its own, not "
       "0"},
      {"no list", "tunnel:\n  - name: a\n",
       "f.yaml:1: the file: unknown key \"tunnel\" (known: tunnels)"},
      {"not a mapping", "- a\n- b\n", "f.yaml:1: expected \"tunnels:\" and a list"},
      {"an empty file", "", "f.yaml:1: expected \"tunnels:\" and a list"},
      {"a relative Unix socket", "tunnels:\n  - name: a\n    remote: {unix: run/app.sock}\n",
       "f.yaml:2: tunnel \"a\": remote.unix: a Unix socket path must be absolute"},
      {"an unknown key in remote", "tunnels:\n  - name: a\n    remote: {socket: /a}\n",
       "f.yaml:3: tunnel 1.remote: unknown key \"socket\" (known: host, port, unix, "
       "proxy_protocol, agent)"},
  };
  for (const auto& c : cases) {
    auto [tunnels, error] = ParseTunnelsFile(c.text, "f.yaml");
    EXPECT_EQ(error.Message(), c.message) << c.what;
  }
}

// A server's list entry and its stats, as the API shows them.
boost::json::value Entry(const std::string& id, const std::string& name, int port) {
  // An empty name leaves the key out altogether, which is how an unnamed tunnel is listed. The
  // arguments are pasted in without escaping, so ids and names must need none. Only id, name and
  // port vary, so a file entry meant to equal this one must use the same host, path and remote.
  return boost::json::parse(
      R"({"id":")" + id + R"(",)" + (name.empty() ? "" : R"("name":")" + name + R"(",)") +
      R"("local":{"tls":false,"host":"127.0.0.1","port":)" + std::to_string(port) +
      R"(,"path":"p"},"remote":{"host":"127.0.0.1","port":22}})");
}

// Tunnels are paired by name, since the file has no ids. Each name tells the case it stands for.
TEST(ApplyPlan, AddsRecreatesAndDeletesOnlyNamedTunnels) {
  auto [desired, error] = ParseTunnelsFile(R"(tunnels:
  - {name: same, local: {host: 127.0.0.1, port: 1, path: p}, remote: {host: 127.0.0.1, port: 22}}
  - {name: moved, local: {host: 127.0.0.1, port: 3, path: p}, remote: {host: 127.0.0.1, port: 22}}
  - {name: new, local: {host: 127.0.0.1, port: 4, path: p}, remote: {host: 127.0.0.1, port: 22}}
  - name: locked
    local: {host: 127.0.0.1, port: 5, path: p}
    remote: {host: 127.0.0.1, port: 22}
    secret_file: s
  - {name: opened, local: {host: 127.0.0.1, port: 6, path: p}, remote: {host: 127.0.0.1, port: 22}}
)",
                                           "f.yaml");
  ASSERT_FALSE(error) << error.Message();
  // Tunnel 3 has no name and 7 is missing from the file. Tunnel 2 listens on port 2 where the file
  // says 3. The others agree with the file in every listed field.
  const boost::json::array listed{Entry("1", "same", 1),   Entry("2", "moved", 2),
                                  Entry("3", "", 9),       Entry("5", "locked", 5),
                                  Entry("6", "opened", 6), Entry("7", "gone", 7)};
  // Stats are keyed by tunnel id. Whether a secret is set is read from here, as the list entries
  // do not show it. Tunnel 1 has no stats and no secret_file, and still counts as unchanged.
  const auto stats = boost::json::parse(R"({"6":{"protected":true},"5":{"protected":false}})");

  struct Expected {
    Step::Kind kind;
    std::string name, id;
    std::vector<std::string> changes;
  };
  // Pruning may alter only the last step: a named tunnel missing from the file is deleted with it
  // and kept without it.
  for (const bool prune : {false, true}) {
    const auto steps = PlanApply(desired, listed, stats.as_object(), prune);
    // Steps follow the file's order, then come the tunnels found only on the server. The tunnel
    // locked has a secret_file but is unprotected, so its secret is set; opened is protected
    // without one, so its secret is removed. Neither needs to be recreated. Only an added tunnel
    // has no id yet.
    const std::vector<Expected> expected = {
        {Step::Kind::Unchanged, "same", "1", {}},
        {Step::Kind::Recreate, "moved", "2", {"local.port: 2 -> 3"}},
        {Step::Kind::Add, "new", "", {}},
        {Step::Kind::SetSecret, "locked", "5", {}},
        {Step::Kind::RemoveSecret, "opened", "6", {}},
        {prune ? Step::Kind::Delete : Step::Kind::Keep, "gone", "7", {}},
    };
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(steps.size(), expected.size()) << "the unnamed tunnel 3 is never a step";
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // Compared by name so that a failure prints words instead of enum values.
      EXPECT_EQ(KindName(steps[i].kind), KindName(expected[i].kind)) << expected[i].name;
      EXPECT_EQ(steps[i].name, expected[i].name);
      EXPECT_EQ(steps[i].id, expected[i].id) << expected[i].name;
      EXPECT_EQ(steps[i].changes, expected[i].changes) << expected[i].name;
    }
  }
}

TEST(ApplyPlan, LimitsSetChangedOrDroppedInTheFileRecreateTheTunnel) {
  // The closing brace is left off so that each case can append its limits inside the mapping
  // before closing it.
  const std::string tunnel =
      "{name: t, local: {host: 127.0.0.1, port: 1, path: p}, remote: {host: 127.0.0.1, port: 22}";
  struct Case {
    std::string inFile;    // the tunnel's limits in the file; empty: none
    std::string onServer;  // its list entry's; empty: none
    std::vector<std::string> changes;
  };
  // When one side has no limits, the change shows the whole object against null. When both sides
  // have some, each differing limit gets a line of its own: with bytes_per_second 5 in the file
  // and connections 2 on the server, that makes two lines. Their order is part of what is
  // compared.
  const Case cases[] = {
      {"", "", {}},
      {"{connections: 2}", R"({"connections":2})", {}},
      {"{connections: 2}", "", {R"(limits: null -> {"connections":2})"}},
      {"{connections: 3}", R"({"connections":2})", {"limits.connections: 2 -> 3"}},
      {"", R"({"connections":2})", {R"(limits: {"connections":2} -> null)"}},
      {"{bytes_per_second: 5}",
       R"({"connections":2})",
       {"limits.bytes_per_second: null -> 5", "limits.connections: 2 -> null"}},
  };
  for (const auto& c : cases) {
    const std::string file =
        "tunnels:\n  - " + tunnel + (c.inFile.empty() ? "" : ", limits: " + c.inFile) + "}\n";
    auto [desired, error] = ParseTunnelsFile(file, "f.yaml");
    ASSERT_FALSE(error) << error.Message();
    auto entry = Entry("1", "t", 1);
    // The key is added only when there is something to parse, since an empty text is not valid
    // JSON.
    if (!c.onServer.empty()) entry.as_object()["limits"] = boost::json::parse(c.onServer);
    // The empty stats and the lack of a secret_file keep secrets out of the plan, so limits alone
    // decide the step.
    const auto steps = PlanApply(desired, boost::json::array{entry}, {}, false);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].changes, c.changes) << file << c.onServer;
    // One differing limit is enough to recreate the tunnel; without a difference it must be left
    // alone.
    EXPECT_EQ(KindName(steps[0].kind),
              KindName(c.changes.empty() ? Step::Kind::Unchanged : Step::Kind::Recreate))
        << file << c.onServer;
  }
}

}  // namespace
}  // namespace quarl::ctl
