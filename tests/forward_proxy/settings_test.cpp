/*
 * Checks how a connection's forward proxy is settled, from raw text to the final choice.
 * ReadProxyEnvironment collects the variables, and a ProxyChoice carries them together with a mode
 * and a proxy given by hand. ProxyFor then picks one for the endpoint's scheme and host, or none
 * for a direct connection. NoProxyMatches and ParseProxyUrl are also tested alone, on the rules
 * for bypassing a proxy and on the URL forms. Variables come through a lookup function, so the
 * tests never touch the process's own environment.
 */
#include "forward_proxy/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace quarl::forward_proxy {
namespace {

TEST(NoProxyMatchesTest, NamesSuffixesAddressesRangesAndStar) {
  const struct {
    const char* rules;
    const char* host;
    // True when the host is reached without a proxy.
    bool direct;
  } cases[] = {
      {"", "example.com", false},
      {"*", "anything.example", true},
      {"*", "10.1.2.3", true},
      {"example.com", "example.com", true},
      {"example.com", "tunnel.example.com", true},
      {"example.com", "EXAMPLE.Com.", true},
      {".example.com", "tunnel.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"tunnel.example.com", "example.com", false},
      {"a.test, example.com", "x.example.com", true},
      {"a.test,,  b.test\tc.test", "c.test", true},
      {"a.test,b.test", "c.test", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.10", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7/32", "192.168.1.7", true},
      {"192.168.1.0/23", "192.168.0.255", true},
      {"192.168.2.0/23", "192.168.1.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"10.0.0.0/8", "ten.example", false},  // a range never matches a name
      {"10.0.0.0/33", "10.0.0.1", false},    // a prefix longer than the address
      {"10.0.0.0/x", "10.0.0.1", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"::1", "[0:0::1]", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // families are not mixed
      {"127.0.0.1", "localhost", false},         // addresses are not looked up
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.rules, c.host), c.direct) << c.rules << " / " << c.host;
  }
}

// A missing scheme means HTTP CONNECT and a missing port means 1080. Credentials are split first
// and decoded afterwards, so p%40ss%3Aw%2Frd becomes p@ss:w/rd without its @, : or / being taken
// as separators.
TEST(ParseProxyUrlTest, AcceptsTheKindsAndDecodesCredentials) {
  const struct {
    const char* text;
    ProxyKind kind;
    // Host and port as Name() joins them, with an IPv6 address in brackets.
    const char* name;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://proxy.corp:3128", ProxyKind::HttpConnect, "proxy.corp:3128", "", ""},
      {"HTTP://proxy.corp:3128/", ProxyKind::HttpConnect, "proxy.corp:3128", "", ""},
      {"proxy.corp:3128", ProxyKind::HttpConnect, "proxy.corp:3128", "", ""},
      {"http://proxy.corp", ProxyKind::HttpConnect, "proxy.corp:1080", "", ""},
      {"socks5://10.0.0.1:1080", ProxyKind::Socks5, "10.0.0.1:1080", "", ""},
      {"socks5h://[::1]:1081", ProxyKind::Socks5Name, "[::1]:1081", "", ""},
      {"http://jane%2Ddoe:p%40ss%3Aw%2Frd@p:8080", ProxyKind::HttpConnect, "p:8080", "jane-doe",
       "p@ss:w/rd"},
      {"socks5h://u:@p:1", ProxyKind::Socks5Name, "p:1", "u", ""},
  };
  for (const auto& c : cases) {
    auto [proxy, error] = ParseProxyUrl(c.text);
    ASSERT_FALSE(error) << c.text << ": " << error.Message();
    EXPECT_EQ(proxy.kind, c.kind) << c.text;
    EXPECT_EQ(proxy.Name(), c.name) << c.text;
    EXPECT_EQ(proxy.user, c.user) << c.text;
    EXPECT_EQ(proxy.password, c.password) << c.text;
  }
}

TEST(ParseProxyUrlTest, RefusesWhatItCannotUseWithoutRepeatingTheUrl) {
  const struct {
    const char* text;
    // A fragment of the message, enough to tell which check refused the text.
    const char* why;
  } cases[] = {
      {"https://u:secret@p:443", "scheme https:// is not one of"},
      {"socks4://p:1080", "scheme socks4://"},
      {"http://u:secret@:3128", "no host"},
      {"http://u:secret@p:0", "bad port"},
      {"http://u:secret@p:", "bad port"},
      {"http://u:secret@p:3128/path", "only [user:password@]host[:port]"},
      {"http://u:secret@p:3128?q", "only [user:password@]host[:port]"},
      {"http://:secret@p:3128", "credentials without a user name"},
      {"http://u:secret@p:99999", "bad port"},
      {"http://u:secret@p q:1", "not a URL"},
  };
  for (const auto& c : cases) {
    auto [proxy, error] = ParseProxyUrl(c.text);
    ASSERT_TRUE(error) << c.text << " accepted";
    EXPECT_NE(error.Message().find(c.why), std::string::npos) << c.text << ": " << error.Message();
    // Most of these URLs carry the password "secret". No message may repeat it, as errors tend to
    // end up in logs and terminals.
    EXPECT_EQ(error.Message().find("secret"), std::string::npos) << error.Message();
  }
}

// An empty variable counts as unset, so an empty https_proxy gives way to HTTPS_PROXY. HTTP_PROXY
// in capitals is ignored, as in curl, because CGI servers set that name from a request's Proxy
// header.
TEST(ProxyEnvironmentTest, ReadsTheNamesCurlReadsLowerCaseFirst) {
  const struct {
    std::map<std::string, std::string> variables;
    ProxyEnvironment expected;
  } cases[] = {
      {{}, {}},
      {{{"https_proxy", "a"}, {"HTTPS_PROXY", "b"}}, {.httpsProxy = {"https_proxy", "a"}}},
      {{{"HTTPS_PROXY", "b"}}, {.httpsProxy = {"HTTPS_PROXY", "b"}}},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "b"}}, {.httpsProxy = {"HTTPS_PROXY", "b"}}},
      {{{"HTTP_PROXY", "c"}}, {}},
      {{{"http_proxy", "c"}}, {.httpProxy = {"http_proxy", "c"}}},
      {{{"ALL_PROXY", "d"}, {"NO_PROXY", "e"}},
       {.allProxy = {"ALL_PROXY", "d"}, .noProxy = {"NO_PROXY", "e"}}},
      {{{"all_proxy", "d"}, {"no_proxy", "f"}, {"NO_PROXY", "e"}},
       {.allProxy = {"all_proxy", "d"}, .noProxy = {"no_proxy", "f"}}},
  };
  for (const auto& c : cases) {
    // Behaves like getenv: null for a name that is not set. The pointers stay valid because the
    // case's map outlives the call.
    const auto got = ReadProxyEnvironment([&](const char* name) -> const char* {
      const auto it = c.variables.find(name);
      return it == c.variables.end() ? nullptr : it->second.c_str();
    });
    // The name is compared as well as the value, since the result must tell which spelling the
    // value came from.
    const auto same = [](const ProxyVariable& a, const ProxyVariable& b) {
      return a.name == b.name && a.value == b.value;
    };
    EXPECT_TRUE(same(got.httpsProxy, c.expected.httpsProxy)) << got.httpsProxy.name;
    EXPECT_TRUE(same(got.httpProxy, c.expected.httpProxy)) << got.httpProxy.name;
    EXPECT_TRUE(same(got.allProxy, c.expected.allProxy)) << got.allProxy.name;
    EXPECT_TRUE(same(got.noProxy, c.expected.noProxy)) << got.noProxy.name;
  }
}

TEST(ProxyForTest, GivenOffOrTheEnvironmentForTheEndpointsScheme) {
  using Mode = ProxyChoice::Mode;
  // There is deliberately no httpProxy, so an endpoint without TLS has to fall back to ALL_PROXY.
  const ProxyEnvironment environment{.httpsProxy = {"HTTPS_PROXY", "http://s:1"},
                                     .allProxy = {"ALL_PROXY", "socks5h://a:2"},
                                     .noProxy = {"NO_PROXY", "internal.corp"}};
  // No mode is set here, which shows that the environment is the default.
  const ProxyChoice fromEnvironment{.environment = environment};
  const ProxyChoice given{.mode = Mode::Given, .given = "http://g:3", .environment = environment};
  const ProxyChoice off{.mode = Mode::Off, .environment = environment};
  const struct {
    // A reference, so the three choices above must outlive the table.
    const ProxyChoice& choice;
    bool tls;
    const char* host;
    const char* proxy;  // its Name(); empty: direct
  } cases[] = {
      {fromEnvironment, true, "tunnel.example", "s:1"},
      {fromEnvironment, false, "tunnel.example", "a:2"},  // no http_proxy: ALL_PROXY
      {fromEnvironment, true, "x.internal.corp", ""},
      {given, true, "x.internal.corp", "g:3"},  // NO_PROXY is for the environment's proxies
      {given, false, "tunnel.example", "g:3"},
      {off, true, "tunnel.example", ""},
  };
  for (const auto& c : cases) {
    auto [proxy, error] = ProxyFor(c.choice, c.tls, c.host);
    ASSERT_FALSE(error) << error.Message();
    // No proxy means a direct connection, written as an empty name in the table.
    EXPECT_EQ(proxy ? proxy->Name() : "", c.proxy) << c.host;
  }
}

// The pair from the file is used only when the URL names no user. Otherwise both user and password
// come from the URL, and the two sources are never mixed.
TEST(ProxyForTest, CredentialsFromAFileServeOnlyAUrlWithoutAny) {
  const ProxyChoice withFile{.mode = ProxyChoice::Mode::Given,
                             .credentials = std::pair<std::string, std::string>{"f", "fp"}};
  auto choice = withFile;
  choice.given = "http://p:1";
  EXPECT_EQ(ProxyFor(choice, true, "h").value->user, "f");
  EXPECT_EQ(ProxyFor(choice, true, "h").value->password, "fp");
  choice.given = "http://u:up@p:1";
  EXPECT_EQ(ProxyFor(choice, true, "h").value->user, "u");
  EXPECT_EQ(ProxyFor(choice, true, "h").value->password, "up");
}

}  // namespace
}  // namespace quarl::forward_proxy
