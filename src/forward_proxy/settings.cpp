#include "forward_proxy/settings.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>

namespace quarl::forward_proxy {

namespace {

constexpr unsigned short DefaultProxyPort = 1080;

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string_view Unbracketed(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text.remove_prefix(1);
    text.remove_suffix(1);
  }
  return text;
}

std::optional<boost::asio::ip::address> AddressOf(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(Unbracketed(text)), ec);
  if (ec) return std::nullopt;
  return address;
}

// The first `bits` bits of two addresses of the same family are equal.
bool SamePrefix(const boost::asio::ip::address& a, const boost::asio::ip::address& b,
                unsigned bits) {
  const auto compare = [bits](const auto& x, const auto& y) {
    if (bits > x.size() * 8) return false;
    for (unsigned i = 0; i < bits; ++i) {
      const unsigned mask = 0x80u >> (i % 8);
      if ((x[i / 8] & mask) != (y[i / 8] & mask)) return false;
    }
    return true;
  };
  if (a.is_v4() && b.is_v4()) return compare(a.to_v4().to_bytes(), b.to_v4().to_bytes());
  if (a.is_v6() && b.is_v6()) return compare(a.to_v6().to_bytes(), b.to_v6().to_bytes());
  return false;
}

bool RuleMatches(std::string_view rule, std::string_view host,
                 const std::optional<boost::asio::ip::address>& hostAddress) {
  if (rule == "*") return true;
  if (const auto slash = rule.find('/'); slash != std::string_view::npos) {
    const auto network = AddressOf(rule.substr(0, slash));
    const auto bitsText = rule.substr(slash + 1);
    unsigned bits = 0;
    const auto [end, ec] =
        std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    if (!network || !hostAddress || ec != std::errc() || end != bitsText.data() + bitsText.size())
      return false;
    return SamePrefix(*network, *hostAddress, bits);
  }
  if (const auto address = AddressOf(rule)) return hostAddress && *hostAddress == *address;
  if (hostAddress) return false;
  while (!rule.empty() && rule.front() == '.') rule.remove_prefix(1);
  if (!rule.empty() && rule.back() == '.') rule.remove_suffix(1);
  if (rule.empty()) return false;
  const std::string name = Lower(rule);
  std::string lowerHost = Lower(host);
  if (!lowerHost.empty() && lowerHost.back() == '.') lowerHost.pop_back();
  if (lowerHost == name) return true;
  return lowerHost.size() > name.size() && lowerHost.ends_with(name) &&
         lowerHost[lowerHost.size() - name.size() - 1] == '.';
}

}  // namespace

std::string ProxyUrl::Name() const {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

stream::Result<ProxyUrl> ParseProxyUrl(std::string_view text) {
  const auto bad = [](std::string_view why) {
    return stream::InvalidInput(fmt::format("bad proxy URL: {}", why));
  };
  std::string withScheme(text);
  if (withScheme.find("://") == std::string::npos) withScheme.insert(0, "http://");
  auto parsed = boost::urls::parse_uri(withScheme);
  if (!parsed) return bad("not a URL");
  ProxyUrl proxy;
  const std::string scheme = Lower(parsed->scheme());
  if (scheme == "http") {
    proxy.kind = ProxyKind::HttpConnect;
  } else if (scheme == "socks5") {
    proxy.kind = ProxyKind::Socks5;
  } else if (scheme == "socks5h") {
    proxy.kind = ProxyKind::Socks5Name;
  } else {
    return bad(fmt::format("scheme {}:// is not one of http://, socks5://, socks5h://", scheme));
  }
  proxy.host = parsed->host_address();
  if (proxy.host.empty()) return bad("no host");
  if (parsed->has_port()) {
    // Boost.URL keeps a number above 65535 as text, its port_number() wrapped.
    const std::string_view portText = parsed->port();
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
        port == 0 || port > 65535) {
      return bad("bad port");
    }
    proxy.port = static_cast<unsigned short>(port);
  } else {
    proxy.port = DefaultProxyPort;
  }
  if ((!parsed->encoded_path().empty() && parsed->encoded_path() != "/") || parsed->has_query() ||
      parsed->has_fragment()) {
    return bad("only [user:password@]host[:port] may follow the scheme");
  }
  if (parsed->has_userinfo()) {
    proxy.user = parsed->user();
    proxy.password = parsed->password();
    if (proxy.user.empty()) return bad("credentials without a user name");
  }
  return proxy;
}

stream::Result<std::pair<std::string, std::string>> ReadProxyCredentials(const std::string& path) {
  std::ifstream file(path);
  if (!file)
    return stream::InvalidInput(fmt::format("cannot read --proxy-credentials-file {}", path));
  std::string line;
  std::getline(file, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const auto colon = line.find(':');
  if (colon == std::string::npos || colon == 0) {
    return stream::InvalidInput(fmt::format(
        "--proxy-credentials-file {}: expected 'user:password' on its first line", path));
  }
  return std::pair{line.substr(0, colon), line.substr(colon + 1)};
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host) {
  host = Unbracketed(host);
  const auto hostAddress = AddressOf(host);
  constexpr std::string_view separators = ", \t";
  while (!noProxy.empty()) {
    const auto start = noProxy.find_first_not_of(separators);
    if (start == std::string_view::npos) break;
    noProxy.remove_prefix(start);
    const auto end = std::min(noProxy.find_first_of(separators), noProxy.size());
    if (RuleMatches(noProxy.substr(0, end), host, hostAddress)) return true;
    noProxy.remove_prefix(end);
  }
  return false;
}

ProxyEnvironment ReadProxyEnvironment(const std::function<const char*(const char*)>& getenv) {
  const auto read = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = getenv(name);
      if (value && *value) return ProxyVariable{name, value};
    }
    return ProxyVariable{};
  };
  return ProxyEnvironment{
      .httpsProxy = read({"https_proxy", "HTTPS_PROXY"}),
      .httpProxy = read({"http_proxy"}),
      .allProxy = read({"all_proxy", "ALL_PROXY"}),
      .noProxy = read({"no_proxy", "NO_PROXY"}),
  };
}

stream::Result<std::optional<ProxyUrl>> ProxyFor(const ProxyChoice& choice, bool tls,
                                                 std::string_view host) {
  using Mode = ProxyChoice::Mode;
  if (choice.mode == Mode::Off) return std::optional<ProxyUrl>();
  std::string_view text = choice.given;
  std::string source = "--proxy";
  if (choice.mode == Mode::Environment) {
    const auto& env = choice.environment;
    const ProxyVariable& variable = tls ? env.httpsProxy : env.httpProxy;
    const ProxyVariable& chosen = variable.value.empty() ? env.allProxy : variable;
    if (chosen.value.empty() || NoProxyMatches(env.noProxy.value, host))
      return std::optional<ProxyUrl>();
    text = chosen.value;
    source = chosen.name;
  }
  auto [proxy, error] = ParseProxyUrl(text);
  if (error) return stream::InvalidInput(fmt::format("{}: {}", source, error.Message()));
  if (proxy.user.empty() && choice.credentials) {
    proxy.user = choice.credentials->first;
    proxy.password = choice.credentials->second;
  }
  return std::optional<ProxyUrl>(std::move(proxy));
}

}  // namespace quarl::forward_proxy
