#include "client/options.h"

#include "runtime/usable_cpus.h"
#include "stream/resolve.h"
#include "utils/duration/duration.h"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <string_view>

namespace quarl::client {

namespace {

stream::Result<unsigned short> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return stream::InvalidInput(fmt::format("bad port '{}'", text));
  }
  return static_cast<unsigned short>(value);
}

// The first line of the file, without its line end: a secret has no line breaks. `option`
// names the file in errors.
stream::Result<std::string> ReadTokenFile(std::string_view option, const std::string& path) {
  std::ifstream file(path);
  std::string token;
  if (!file) return stream::InvalidInput(fmt::format("cannot read {} {}", option, path));
  std::getline(file, token);
  if (!token.empty() && token.back() == '\r') token.pop_back();
  if (token.empty())
    return stream::InvalidInput(fmt::format("{} {} holds no secret", option, path));
  return token;
}

// sockaddr_un's sun_path holds 108 bytes with the terminating NUL.
constexpr std::size_t LongestUnixPath = 107;

// "unix:///run/app.sock": no host, an absolute path that fits a socket address.
template <typename Bad>
stream::Result<std::string> ParseUnixPath(const boost::urls::url_view& local, const Bad& bad) {
  if (!local.encoded_host().empty() || local.has_port() || local.has_userinfo() ||
      local.has_query() || local.has_fragment()) {
    return bad("expected unix:///PATH (three slashes, no host)");
  }
  std::string path = local.path();
  if (path.empty() || path.front() != '/') return bad("the socket path must be absolute");
  if (path.size() > LongestUnixPath) {
    return bad(fmt::format("the socket path is at most {} bytes", LongestUnixPath));
  }
  if (path.find('\0') != std::string::npos) return bad("NUL in the socket path");
  return path;
}

// An endpoint URL as -L and -R take it.
template <typename Bad>
stream::Error CheckEndpointUrl(const std::string& text, const Bad& bad) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return bad(fmt::format("invalid URL '{}'", text));
  if (url->scheme() != "ws" && url->scheme() != "wss")
    return bad("the URL must be ws:// or wss://");
  if (url->host_address().empty()) return bad("the URL has no host");
  return {};
}

bool IsTokenChar(char c) {
  // isalnum is undefined for negative values, which a plain char may hold for bytes above 127;
  // hence the cast.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

stream::Result<std::pair<std::string, std::string>> ParseHeader(const std::string& text) {
  const auto colon = text.find(':');
  const auto bad = [&](std::string_view why) {
    return stream::InvalidInput(fmt::format("bad header '{}': {}", text, why));
  };
  if (colon == std::string::npos) return bad("expected 'Name: value'");
  std::string name = text.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
    return bad("invalid name");
  std::string_view value(text);
  value.remove_prefix(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.find_first_of("\r\n") != std::string_view::npos) return bad("line break in value");
  return std::pair{std::move(name), std::string(value)};
}

stream::Result<Forward> ParseForward(const std::string& text) {
  Forward forward;
  forward.text = text;
  const auto bad = [&](std::string_view why) {
    return stream::InvalidInput(fmt::format("bad forward '{}': {}", text, why));
  };
  const auto equals = text.find('=');
  if (equals == std::string::npos) return bad("expected LOCAL=URL");
  const std::string local = text.substr(0, equals);
  forward.url = text.substr(equals + 1);

  if (auto error = CheckEndpointUrl(forward.url, bad)) return error;

  if (local == "stdio") {
    forward.kind = ForwardKind::Stdio;
    return forward;
  }
  auto parsed = boost::urls::parse_uri(local);
  if (!parsed || !parsed->has_authority())
    return bad("expected tcp://[BIND:]PORT, udp://[BIND:]PORT, unix:///PATH or stdio");
  if (parsed->scheme() == "unix") {
    auto [path, error] = ParseUnixPath(*parsed, bad);
    if (error) return error;
    forward.kind = ForwardKind::Unix;
    forward.unixPath = std::move(path);
    return forward;
  }
  if (parsed->scheme() == "tcp") {
    forward.kind = ForwardKind::Tcp;
  } else if (parsed->scheme() == "udp") {
    forward.kind = ForwardKind::Udp;
  } else {
    return bad(fmt::format("unknown kind '{}'", std::string_view(parsed->scheme())));
  }
  if (parsed->has_userinfo() || !parsed->encoded_path().empty() || parsed->has_query() ||
      parsed->has_fragment()) {
    return bad("expected only [BIND:]PORT after the kind");
  }
  std::string bindText = parsed->host_address();
  std::string portText = parsed->port();
  if (!parsed->has_port()) {
    // "tcp://8080": the host slot holds the port.
    if (parsed->host_type() == boost::urls::host_type::ipv6) return bad("missing port");
    portText = std::move(bindText);
    bindText.clear();
  }
  auto [port, portError] = ParsePort(portText);
  if (portError) return bad(portError.Message());
  forward.port = port;
  boost::system::error_code ec;
  forward.bind = boost::asio::ip::make_address(bindText.empty() ? "127.0.0.1" : bindText, ec);
  if (ec) return bad(fmt::format("bind address '{}' is not an IP address", bindText));
  return forward;
}

stream::Result<Reverse> ParseReverse(const std::string& text) {
  Reverse reverse;
  reverse.text = text;
  const auto bad = [&](std::string_view why) {
    return stream::InvalidInput(fmt::format("bad reverse '{}': {}", text, why));
  };
  // The last '=': a URL's query may hold some, a target does not.
  const auto equals = text.rfind('=');
  if (equals == std::string::npos) return bad("expected URL=TARGET");
  reverse.url = text.substr(0, equals);
  const std::string target = text.substr(equals + 1);
  if (auto error = CheckEndpointUrl(reverse.url, bad)) return error;

  if (target.rfind("unix:", 0) == 0) {
    auto parsed = boost::urls::parse_uri(target);
    if (!parsed) return bad("expected unix:///PATH (three slashes, no host)");
    auto [path, error] = ParseUnixPath(*parsed, bad);
    if (error) return error;
    reverse.target = std::string(stream::UnixAddressPrefix) + path;
    return reverse;
  }
  auto [hostPort, error] = stream::SplitHostPort(target);
  if (error || hostPort.host.empty()) {
    return bad(fmt::format("target '{}' is not HOST:PORT or unix:///PATH", target));
  }
  reverse.target = target;
  return reverse;
}

stream::Result<Options> ParseArgs(const std::vector<std::string>& args,
                                  std::string environmentToken,
                                  forward_proxy::ProxyEnvironment environment,
                                  std::string environmentAgentToken) {
  Options options;
  options.token = std::move(environmentToken);
  options.agentToken = std::move(environmentAgentToken);
  options.proxy.environment = std::move(environment);
  const auto fail = [](std::string why) { return stream::InvalidInput(std::move(why)); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool inlineValue = false;
    // "--name=value" and "-Lvalue" carry their value in the same word.
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      inlineValue = true;
    } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' &&
               (arg[1] == 'L' || arg[1] == 'R' || arg[1] == 'H')) {
      value = arg.substr(2);
      arg = arg.substr(0, 2);
      inlineValue = true;
    }
    const auto takesValue = [&] {
      return arg == "-L" || arg == "--forward" || arg == "-R" || arg == "--reverse" ||
             arg == "-H" || arg == "--header" || arg == "--origin" || arg == "--ca" ||
             arg == "--cert" || arg == "--key" || arg == "--token-file" ||
             arg == "--agent-token-file" || arg == "--ping-interval" || arg == "--udp-timeout" ||
             arg == "--proxy" || arg == "--proxy-credentials-file" || arg == "--threads";
    };
    if (takesValue() && !inlineValue) {
      if (i + 1 >= args.size()) return fail(fmt::format("option {} needs a value", arg));
      value = args[++i];
    } else if (!takesValue() && inlineValue) {
      return fail(fmt::format("option {} takes no value", arg));
    }

    if (arg == "-L" || arg == "--forward") {
      auto [forward, error] = ParseForward(value);
      if (error) return error;
      options.forwards.push_back(std::move(forward));
    } else if (arg == "-R" || arg == "--reverse") {
      auto [reverse, error] = ParseReverse(value);
      if (error) return error;
      options.reverses.push_back(std::move(reverse));
    } else if (arg == "-H" || arg == "--header") {
      auto [header, error] = ParseHeader(value);
      if (error) return error;
      options.headers.push_back(std::move(header));
    } else if (arg == "--origin") {
      if (value.empty() || value.find_first_of("\r\n") != std::string::npos)
        return fail("bad --origin value");
      options.origin = value;
    } else if (arg == "--token-file" || arg == "--agent-token-file") {
      auto [token, error] = ReadTokenFile(arg, value);
      if (error) return error;
      (arg == "--token-file" ? options.token : options.agentToken) = std::move(token);
    } else if (arg == "--ca") {
      if (value.empty()) return fail("--ca needs a file");
      options.caFile = value;
    } else if (arg == "--cert" || arg == "--key") {
      if (value.empty()) return fail(fmt::format("{} needs a file", arg));
      (arg == "--cert" ? options.certFile : options.keyFile) = value;
    } else if (arg == "--ping-interval" || arg == "--udp-timeout") {
      auto [duration, error] = utils::ParseDuration(value);
      if (error) return fail(fmt::format("{}: {}", arg, error.Message()));
      (arg == "--ping-interval" ? options.pingInterval : options.udpTimeout) = duration;
    } else if (arg == "--proxy") {
      using Mode = forward_proxy::ProxyChoice::Mode;
      options.proxy.mode = value.empty() ? Mode::Off : Mode::Given;
      options.proxy.given = value;
    } else if (arg == "--no-proxy") {
      options.proxy.mode = forward_proxy::ProxyChoice::Mode::Off;
    } else if (arg == "--proxy-credentials-file") {
      auto [credentials, error] = forward_proxy::ReadProxyCredentials(value);
      if (error) return error;
      options.proxy.credentials = std::move(credentials);
    } else if (arg == "--threads") {
      options.threads = runtime::ParseThreadCount(value);
      if (!options.threads) {
        return fail(fmt::format("--threads: '{}' is not a whole number from 1 to {}", value,
                                runtime::MostThreads));
      }
    } else if (arg == "-k" || arg == "--insecure") {
      options.insecure = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.verbosity = Verbosity::Quiet;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbosity = Verbosity::Verbose;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else {
      return fail(arg.rfind("-", 0) == 0
                      ? fmt::format("unknown option {}", arg)
                      : fmt::format("unexpected argument '{}' (forwards go after -L)", arg));
    }
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    return fail(options.certFile.empty() ? "--key needs --cert" : "--cert needs --key");
  }
  if (!options.help && !options.version && options.forwards.empty() && options.reverses.empty())
    return fail("no forward given (use -L FORWARD)");
  if (!options.reverses.empty() && options.agentToken.empty()) {
    return fail(
        "-R needs the tunnel's agent secret (--agent-token-file FILE or QUARL_AGENT_TOKEN)");
  }
  const auto stdioCount =
      std::count_if(options.forwards.begin(), options.forwards.end(),
                    [](const Forward& f) { return f.kind == ForwardKind::Stdio; });
  if (stdioCount > 1) return fail("at most one stdio forward");
  for (const auto& forward : options.forwards) {
    auto [proxy, proxyError] = ProxyOf(options, forward.url);
    if (proxyError) return proxyError;
  }
  for (const auto& reverse : options.reverses) {
    auto [proxy, proxyError] = ProxyOf(options, reverse.url);
    if (proxyError) return proxyError;
  }
  return options;
}

stream::Result<std::optional<forward_proxy::ProxyUrl>> ProxyOf(const Options& options,
                                                               const std::string& endpoint) {
  const auto url = boost::urls::parse_uri(endpoint);
  if (!url) return stream::InvalidInput(fmt::format("invalid URL '{}'", endpoint));
  return forward_proxy::ProxyFor(options.proxy, url->scheme() == "wss", url->host_address());
}

std::string Usage() {
  return R"(usage: quarl-client [options] -L FORWARD [-L FORWARD ...]
       quarl-client [options] -R URL=TARGET [-R URL=TARGET ...]

Carries local TCP connections, UDP datagrams or standard input/output through a Quarl
tunnel endpoint (a WebSocket URL), or, with -R, serves an agent tunnel's connections from
this side. Log lines go to standard error.

FORWARD is one of
  tcp://[BIND:]PORT=URL   listen on BIND:PORT; each connection gets its own tunnel connection
  udp://[BIND:]PORT=URL   listen on BIND:PORT; each local peer gets its own tunnel connection
  unix:///PATH=URL        listen on the Unix socket PATH (mode as the umask leaves it); each
                          connection gets its own tunnel connection. A stale PATH that nobody
                          listens on is replaced; the file is removed on exit
  stdio=URL               one tunnel connection over standard input and output (for
                          ssh -o ProxyCommand); the client exits when it ends
BIND defaults to 127.0.0.1, an IPv6 BIND is bracketed ([::1]:8022); PORT 0 lets the system
pick one (the log names it). URL is ws://HOST[:PORT]/PATH or wss://HOST[:PORT]/PATH.

-R URL=TARGET runs an agent for the agent tunnel at URL: it stays connected (reconnecting
after 0.5s, doubling to 30s, with jitter) and relays each connection the server hands it to
TARGET, HOST:PORT (an IPv6 HOST bracketed) or unix:///PATH (TCP only). The agent secret is
the first line of --agent-token-file FILE, else QUARL_AGENT_TOKEN.

Options
  -L, --forward FORWARD     add a forward (repeatable)
  -R, --reverse URL=TARGET  add an agent (repeatable, may be mixed with -L)
  -H, --header 'Name: value'
                            add a header to every WebSocket upgrade request (repeatable)
      --origin ORIGIN       send this Origin header
      --token-file FILE     the tunnel's secret, read from FILE (its first line); without it
                            the secret is taken from QUARL_TOKEN. A secret given on the
                            command line would show in ps, so there is no option for that
      --agent-token-file FILE
                            the agent secret for -R, read from FILE (its first line); without
                            it the secret is taken from QUARL_AGENT_TOKEN
      --ca FILE             also trust the CA certificates in FILE (PEM) for wss://
  -k, --insecure            do not verify the server's certificate (warned about)
      --cert FILE           present the client certificate in FILE (PEM, may hold its chain)
                            to wss:// servers that ask for one; needs --key
      --key FILE            the private key of --cert (PEM)
      --ping-interval DUR   WebSocket ping interval, 0 = off (default 30s); a connection
                            whose pongs stop for three intervals is closed
      --udp-timeout DUR     close a UDP peer's tunnel connection after this idle time,
                            0 = never (default 60s)
      --proxy URL           reach every endpoint through this proxy: http://HOST:PORT (HTTP
                            CONNECT), socks5://HOST:PORT (the endpoint's name resolved here)
                            or socks5h://HOST:PORT (resolved by the proxy); credentials as
                            http://USER:PASSWORD@HOST:PORT (percent-encoded), sent as Basic
                            or SOCKS5 username/password. An empty URL is --no-proxy. Without
                            it, the variables curl reads: https_proxy or HTTPS_PROXY for
                            wss://, http_proxy for ws://, else all_proxy or ALL_PROXY; hosts
                            matched by no_proxy or NO_PROXY (a list of names and the names
                            under them, IP addresses, CIDR ranges, or *) are reached directly
      --no-proxy            reach every endpoint directly, whatever the environment says
      --proxy-credentials-file FILE
                            the proxy's credentials, "USER:PASSWORD" on the first line of
                            FILE, for a proxy URL without any (the command line shows in ps)
      --threads N           run N event loops (1 to 1024); without it QUARL_THREADS, else
                            one per CPU the process may use (its affinity mask and cgroup CPU
                            quota), at most 4
  -q, --quiet               log errors only
  -v, --verbose             log more (connections opened, keep-alive settings)
  -h, --help                show this text
      --version             show the version

DUR is a number with an optional unit: ms, s (default) or m.
Exit status: 0 after SIGINT/SIGTERM or the end of a stdio forward, 1 when a listener or the
stdio connection cannot be opened, 2 for bad arguments.

Example
  quarl-client -L tcp://2222=wss://tunnel.example/ssh -L udp://[::1]:5353=ws://10.0.0.2:9000/dns
  ssh -o ProxyCommand='quarl-client -q -L stdio=wss://tunnel.example/ssh' user@host
  HTTPS_PROXY=http://proxy.corp:3128 quarl-client -L tcp://2222=wss://tunnel.example/ssh
  quarl-client --agent-token-file /etc/quarl/agent -R wss://tunnel.example/web=127.0.0.1:8080
)";
}

}  // namespace quarl::client
