// Which proxy, if any, quarl-client reaches an endpoint through: the proxy URL, the
// environment's proxy variables as curl reads them, and the NO_PROXY matcher.
#pragma once

#include "stream/error.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::forward_proxy {

enum class ProxyKind {
  HttpConnect,  // http://: an HTTP CONNECT tunnel
  Socks5,       // socks5://: the endpoint's name resolved here, the proxy given an address
  Socks5Name,   // socks5h://: the endpoint's name given to the proxy, which resolves it
};

struct ProxyUrl {
  ProxyKind kind = ProxyKind::HttpConnect;
  std::string host;  // an IPv6 address without brackets
  unsigned short port = 0;
  std::string user;  // percent-decoded; empty: no credentials
  std::string password;

  // "host:port" (IPv6 bracketed): how logs and errors name the proxy, never with credentials.
  std::string Name() const;
};

// "http://[user:password@]host[:port]", "socks5://..." or "socks5h://...". The port defaults to
// 1080, as curl's does; text without a scheme is http://, as curl takes it. The error's text
// never repeats the URL (it may hold a password).
stream::Result<ProxyUrl> ParseProxyUrl(std::string_view text);

// "user:password" on the first line of a file (the password may hold colons); the credentials
// for a proxy whose URL has none.
stream::Result<std::pair<std::string, std::string>> ReadProxyCredentials(const std::string& path);

// True when `host` (a name, or an IP address without brackets) is to be reached directly by the
// rules of `noProxy`: a list separated by commas or blanks of "*" (every host), host names
// (matching the name itself and every name under it; a leading dot is ignored), IP addresses
// and CIDR ranges ("10.0.0.0/8", "fd00::/8"). Names compare without regard to case; ports are
// not part of the rules.
bool NoProxyMatches(std::string_view noProxy, std::string_view host);

// One proxy variable: the name it was found under (for errors) and its value.
struct ProxyVariable {
  std::string name{};
  std::string value{};  // empty: unset
};

// The proxy variables, as read once at start; each the lower-case name, else the upper-case one.
struct ProxyEnvironment {
  ProxyVariable httpsProxy{};  // https_proxy, HTTPS_PROXY: for wss://
  ProxyVariable httpProxy{};   // http_proxy only (as curl: HTTP_PROXY may be set by a CGI caller)
  ProxyVariable allProxy{};    // all_proxy, ALL_PROXY: for either when the above is unset
  ProxyVariable noProxy{};     // no_proxy, NO_PROXY
};
ProxyEnvironment ReadProxyEnvironment(const std::function<const char*(const char*)>& getenv =
                                          [](const char* name) { return std::getenv(name); });

// How quarl-client picks a proxy for an endpoint.
struct ProxyChoice {
  enum class Mode { Environment, Given, Off } mode = Mode::Environment;
  std::string given{};                                               // Mode::Given: the --proxy URL
  std::optional<std::pair<std::string, std::string>> credentials{};  // from a file; URL's win
  ProxyEnvironment environment{};
};

// The proxy for an endpoint `host` (ws:// or, with `tls`, wss://); nothing: connect directly.
// An explicit proxy is used for every endpoint; one from the environment only when NO_PROXY does
// not exempt the host. The error names the variable or option whose value is unusable.
stream::Result<std::optional<ProxyUrl>> ProxyFor(const ProxyChoice& choice, bool tls,
                                                 std::string_view host);

}  // namespace quarl::forward_proxy
