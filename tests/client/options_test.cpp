#include "client/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace quarl::client {
namespace {

using namespace std::chrono_literals;

// One accepted text with the fields it must parse into. The bind address is compared as printed
// text, so an IPv6 address is written here without its brackets.
struct ForwardCase {
  std::string text;
  ForwardKind kind;
  std::string bind;
  unsigned short port;
  std::string url;
};

TEST(ParseForwardTest, AcceptsEveryShape) {
  const ForwardCase cases[] = {
      {"tcp://8022=ws://h/p", ForwardKind::Tcp, "127.0.0.1", 8022, "ws://h/p"},
      {"tcp://0.0.0.0:80=wss://h:8443/p?x=1", ForwardKind::Tcp, "0.0.0.0", 80,
       "wss://h:8443/p?x=1"},
      {"udp://[::1]:5353=ws://[::1]:9000/d", ForwardKind::Udp, "::1", 5353, "ws://[::1]:9000/d"},
      {"udp://:53=ws://h/", ForwardKind::Udp, "127.0.0.1", 53, "ws://h/"},
      {"tcp://0=ws://h/p", ForwardKind::Tcp, "127.0.0.1", 0, "ws://h/p"},
      {"stdio=wss://h/ssh", ForwardKind::Stdio, "", 0, "wss://h/ssh"},
  };
  for (const auto& c : cases) {
    auto [forward, error] = ParseForward(c.text);
    ASSERT_FALSE(error) << c.text << ": " << error.Message();
    EXPECT_EQ(forward.kind, c.kind) << c.text;
    if (c.kind != ForwardKind::Stdio) {
      EXPECT_EQ(forward.bind.to_string(), c.bind) << c.text;
    }
    EXPECT_EQ(forward.port, c.port) << c.text;
    EXPECT_EQ(forward.url, c.url) << c.text;
  }
}

TEST(ParseForwardTest, AUnixForwardTakesAnAbsolutePathThatFitsASocketAddress) {
  const std::string longest = "/" + std::string(106, 'u');
  for (const auto& [text, path] : std::vector<std::pair<std::string, std::string>>{
           {"unix:///run/app.sock=ws://h/p", "/run/app.sock"},
           {"unix:///tmp/my%20app.sock=ws://h/p", "/tmp/my app.sock"},
           {"unix://" + longest + "=ws://h/p", longest},
       }) {
    auto [forward, error] = ParseForward(text);
    ASSERT_FALSE(error) << text << ": " << error.Message();
    EXPECT_EQ(forward.kind, ForwardKind::Unix);
    EXPECT_EQ(forward.unixPath, path);
    EXPECT_EQ(forward.url, "ws://h/p");
  }
}

TEST(ParseArgsTest, RejectsBadArgumentsWithOneLine) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "no forward given"},
      {{"-L"}, "option -L needs a value"},
      {{"-L", "tcp://8022"}, "expected LOCAL=URL"},
      {{"-L", "tcp://8022=http://h/"}, "must be ws:// or wss://"},
      {{"-L", "tcp://8022=ws:///p"}, "no host"},
      {{"-L", "sctp://1=ws://h/"}, "unknown kind 'sctp'"},
      {{"-L", "tcp://70000=ws://h/"}, "bad port '70000'"},
      {{"-L", "tcp://[::1]=ws://h/"}, "missing port"},
      {{"-L", "tcp://localhost:1=ws://h/"}, "is not an IP address"},
      {{"-L", "tcp://1/x=ws://h/"}, "expected only [BIND:]PORT"},
      {{"-L", "8022=ws://h/"}, "expected tcp://"},
      {{"-L", "stdio=ws://h/", "-L", "stdio=ws://h/"}, "at most one stdio"},
      {{"-H", "NoColon", "-L", "stdio=ws://h/"}, "bad header 'NoColon'"},
      {{"-H", "Bad Name: v", "-L", "stdio=ws://h/"}, "invalid name"},
      {{"--ping-interval", "fast", "-L", "stdio=ws://h/"}, "bad duration 'fast'"},
      {{"--udp-timeout", "5h", "-L", "stdio=ws://h/"}, "bad duration '5h'"},
      {{"--bogus", "-L", "stdio=ws://h/"}, "unknown option --bogus"},
      {{"-q=1", "-L", "stdio=ws://h/"}, "unknown option -q=1"},
      {{"--insecure=yes", "-L", "stdio=ws://h/"}, "takes no value"},
      {{"ws://h/"}, "unexpected argument"},
      {{"--token-file", "/nonexistent/secret", "-L", "stdio=ws://h/"},
       "cannot read --token-file /nonexistent/secret"},
      {{"--token-file", "/dev/null", "-L", "stdio=ws://h/"}, "holds no secret"},
      {{"-L", "unix://host/run/a.sock=ws://h/"}, "expected unix:///PATH (three slashes, no host)"},
      {{"-L", "unix:///run/a.sock#x=ws://h/"}, "expected unix:///PATH"},
      {{"-L", "unix://=ws://h/"}, "the socket path must be absolute"},
      {{"-L", "unix:///" + std::string(107, 'u') + "=ws://h/"},
       "the socket path is at most 107 bytes"},
      {{"-L", "unix:///run/a%00b=ws://h/"}, "NUL in the socket path"},
      {{"--threads", "0", "-L", "stdio=ws://h/"}, "--threads: '0' is not a whole number"},
      {{"--threads=1025", "-L", "stdio=ws://h/"}, "--threads: '1025' is not a whole number"},
      {{"--threads", "two", "-L", "stdio=ws://h/"}, "from 1 to 1024"},
      {{"-L", "stdio=ws://h/", "--threads"}, "option --threads needs a value"},
      {{"-R", "ws://h/a"}, "bad reverse 'ws://h/a': expected URL=TARGET"},
      {{"-R", "http://h/=127.0.0.1:80"}, "must be ws:// or wss://"},
      {{"-R", "ws:///p=127.0.0.1:80"}, "no host"},
      {{"-R", "ws://h/=8080"}, "target '8080' is not HOST:PORT or unix:///PATH"},
      {{"-R", "ws://h/=:8080"}, "is not HOST:PORT"},
      {{"-R", "ws://h/=h:99999"}, "is not HOST:PORT"},
      {{"-R", "ws://h/=unix://host/a.sock"}, "expected unix:///PATH (three slashes, no host)"},
      {{"-R", "ws://h/=unix:///" + std::string(107, 'u')}, "the socket path is at most 107 bytes"},
      {{"-R", "ws://h/=127.0.0.1:80"}, "-R needs the tunnel's agent secret"},
      {{"--agent-token-file", "/nonexistent/a", "-R", "ws://h/=127.0.0.1:80"},
       "cannot read --agent-token-file /nonexistent/a"},
      {{"--agent-token-file", "/dev/null", "-R", "ws://h/=127.0.0.1:80"},
       "--agent-token-file /dev/null holds no secret"},
      {{"--reverse"}, "option --reverse needs a value"},
  };
  for (const auto& [args, expected] : cases) {
    auto [options, error] = ParseArgs(args);
    ASSERT_TRUE(error) << expected;
    EXPECT_NE(error.Message().find(expected), std::string::npos) << "got: " << error.Message();
    EXPECT_EQ(error.Message().find('\n'), std::string::npos);
  }
}

TEST(ParseArgsTest, ReadsEveryOption) {
  auto [options, error] =
      ParseArgs({"-v", "-Ltcp://1=ws://h/", "--forward=udp://2=wss://h/", "-H", "X-Token:  abc ",
                 "--header=Authorization: Bearer t", "--origin", "https://h", "--ca", "/tmp/ca.pem",
                 "-k", "--ping-interval", "500ms", "--udp-timeout=2m", "--threads", "3"});
  ASSERT_FALSE(error) << error.Message();
  EXPECT_EQ(options.forwards.size(), 2u);
  EXPECT_EQ(options.verbosity, Verbosity::Verbose);
  ASSERT_EQ(options.headers.size(), 2u);
  EXPECT_EQ(options.headers[0], (std::pair<std::string, std::string>{"X-Token", "abc"}));
  EXPECT_EQ(options.headers[1], (std::pair<std::string, std::string>{"Authorization", "Bearer t"}));
  EXPECT_EQ(options.origin, "https://h");
  EXPECT_EQ(options.caFile, "/tmp/ca.pem");
  EXPECT_TRUE(options.insecure);
  EXPECT_EQ(options.pingInterval, 500ms);
  EXPECT_EQ(options.udpTimeout, 2min);
  EXPECT_EQ(options.threads, 3u);

  auto [defaults, defaultsError] = ParseArgs({"-q", "-L", "stdio=ws://h/"});
  ASSERT_FALSE(defaultsError) << defaultsError.Message();
  EXPECT_EQ(defaults.verbosity, Verbosity::Quiet);
  EXPECT_EQ(defaults.pingInterval, 30s);
  EXPECT_EQ(defaults.udpTimeout, 60s);
  EXPECT_FALSE(defaults.insecure);
  EXPECT_EQ(defaults.threads, std::nullopt);
}

TEST(ParseArgsTest, HelpAndVersionNeedNoForward) {
  auto [help, helpError] = ParseArgs({"--help"});
  EXPECT_FALSE(helpError);
  EXPECT_TRUE(help.help);
  auto [version, versionError] = ParseArgs({"--version"});
  EXPECT_FALSE(versionError);
  EXPECT_TRUE(version.version);
  EXPECT_FALSE(version.help);
  EXPECT_TRUE(ParseArgs({"--version=1"}).error);
}

TEST(ParseArgsTest, TheSecretComesFromTheTokenFileElseTheEnvironment) {
  const std::string path = ::testing::TempDir() + "quarl-token";
  {
    std::ofstream file(path);
    file << "from-the-file-0123456789\r\nsecond line ignored\n";
  }
  const std::vector<std::string> withFile = {"--token-file", path, "-L", "stdio=ws://h/"};
  EXPECT_EQ(ParseArgs(withFile, "from-the-environment").value.token, "from-the-file-0123456789");
  const std::vector<std::string> withoutFile = {"-L", "stdio=ws://h/"};
  EXPECT_EQ(ParseArgs(withoutFile, "from-the-environment").value.token, "from-the-environment");
  EXPECT_EQ(ParseArgs(withoutFile).value.token, "");
  std::remove(path.c_str());
}

TEST(ParseArgsTest, AgentsTakeATargetAndTheAgentSecret) {
  const std::string path = ::testing::TempDir() + "quarl-agent-token";
  std::ofstream(path) << "agent-from-the-file-0123\n";
  const struct {
    std::vector<std::string> args;
    std::string url;
    std::string target;
    std::string agentToken;
  } cases[] = {
      {{"-R", "ws://h/a=127.0.0.1:8080"}, "ws://h/a", "127.0.0.1:8080", "agent-from-env"},
      {{"-Rwss://h:8443/a?x=1=[::1]:22"}, "wss://h:8443/a?x=1", "[::1]:22", "agent-from-env"},
      {{"--reverse=ws://h/a=localhost:80"}, "ws://h/a", "localhost:80", "agent-from-env"},
      {{"-R", "ws://h/a=unix:///run/app.sock", "--agent-token-file", path},
       "ws://h/a",
       "unix:/run/app.sock",
       "agent-from-the-file-0123"},
      {{"-L", "tcp://1=ws://h/", "-R", "ws://h/b=h:1"}, "ws://h/b", "h:1", "agent-from-env"},
  };
  for (const auto& c : cases) {
    auto [options, error] = ParseArgs(c.args, "client-secret", {}, "agent-from-env");
    ASSERT_FALSE(error) << error.Message();
    ASSERT_EQ(options.reverses.size(), 1u);
    EXPECT_EQ(options.reverses[0].url, c.url);
    EXPECT_EQ(options.reverses[0].target, c.target);
    EXPECT_EQ(options.agentToken, c.agentToken);
    EXPECT_EQ(options.token, "client-secret");  // the two secrets never mix
  }
  std::remove(path.c_str());
}

TEST(ParseArgsTest, TheProxyOptionsOverrideTheEnvironment) {
  using Mode = forward_proxy::ProxyChoice::Mode;
  const forward_proxy::ProxyEnvironment environment{.httpsProxy = {"HTTPS_PROXY", "http://e:1"}};
  const std::string credentials = ::testing::TempDir() + "quarl-proxy-credentials";
  std::ofstream(credentials) << "u:p:w\n";
  const struct {
    std::vector<std::string> args;
    Mode mode;
    const char* proxy;  // the forward's, by Name(); empty: direct
  } cases[] = {
      {{}, Mode::Environment, "e:1"},
      {{"--proxy", "socks5h://g:2"}, Mode::Given, "g:2"},
      {{"--proxy=http://g:3"}, Mode::Given, "g:3"},
      {{"--proxy", ""}, Mode::Off, ""},
      {{"--proxy", "http://g:3", "--no-proxy"}, Mode::Off, ""},
      {{"--proxy-credentials-file", credentials}, Mode::Environment, "e:1"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"-L", "stdio=wss://h/"});
    auto [options, error] = ParseArgs(args, "", environment);
    ASSERT_FALSE(error) << error.Message();
    EXPECT_EQ(options.proxy.mode, c.mode);
    auto [proxy, proxyError] = ProxyOf(options, options.forwards[0].url);
    ASSERT_FALSE(proxyError) << proxyError.Message();
    EXPECT_EQ(proxy ? proxy->Name() : "", c.proxy);
  }
  auto [withFile, error] =
      ParseArgs({"--proxy-credentials-file", credentials, "-L", "stdio=wss://h/"}, "", environment);
  ASSERT_FALSE(error) << error.Message();
  const auto proxy = ProxyOf(withFile, withFile.forwards[0].url).value;
  EXPECT_EQ(proxy->user, "u");
  EXPECT_EQ(proxy->password, "p:w");  // a password may hold colons
  std::remove(credentials.c_str());
}

}  // namespace
}  // namespace quarl::client
