// The command line of quarl-client: forwards, agents and connection settings.
#pragma once

#include "forward_proxy/settings.h"
#include "stream/error.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarl::client {

enum class ForwardKind { Tcp, Udp, Stdio, Unix };

// One -L: where to listen locally (not for stdio) and which tunnel endpoint to carry it to.
struct Forward {
  ForwardKind kind = ForwardKind::Tcp;
  boost::asio::ip::address bind;
  unsigned short port = 0;  // 0: the system picks one (and the log names it)
  std::string unixPath;     // ForwardKind::Unix: the socket file to listen on
  std::string url;          // ws:// or wss://
  std::string text;         // as given, for log lines
};

// One -R: an agent that serves the endpoint's relays by connecting to a target on this side.
struct Reverse {
  std::string url;     // the agent tunnel's endpoint, ws:// or wss://
  std::string target;  // as a tunnel's backend is written: "host:port" or "unix:/path"
  std::string text;    // as given, for log lines
};

enum class Verbosity { Quiet, Normal, Verbose };

struct Options {
  std::vector<Forward> forwards;
  std::vector<Reverse> reverses;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string origin;
  std::string token;       // the tunnel's secret, sent as "Authorization: Bearer <token>"
  std::string agentToken;  // the agent secret, sent instead on an agent's connections
  std::string caFile;
  std::string certFile;  // presented to servers that ask for a client certificate
  std::string keyFile;   // certFile's private key
  bool insecure = false;
  std::chrono::milliseconds pingInterval{std::chrono::seconds(30)};
  std::chrono::milliseconds udpTimeout{std::chrono::seconds(60)};
  Verbosity verbosity = Verbosity::Normal;
  forward_proxy::ProxyChoice proxy;  // --proxy, --no-proxy, else the environment's
  // Event loops: --threads, else QUARL_THREADS; nothing: one per usable CPU, 4 at most.
  std::optional<unsigned> threads;
  bool help = false;
  bool version = false;
};

// Reads the arguments (argv[0] excluded). On a bad argument the error's text says which, in one
// line.
// `environmentToken` (QUARL_TOKEN) is the secret unless --token-file names one; the proxy
// variables of `environment` count unless --proxy or --no-proxy is given (and a proxy a forward
// would use must be a usable URL). `environmentAgentToken` (QUARL_AGENT_TOKEN) is the agent
// secret unless --agent-token-file names one; a -R needs one.
stream::Result<Options> ParseArgs(const std::vector<std::string>& args,
                                  std::string environmentToken = {},
                                  forward_proxy::ProxyEnvironment environment = {},
                                  std::string environmentAgentToken = {});

// "tcp://[BIND:]PORT=URL", "udp://[BIND:]PORT=URL", "unix:///PATH=URL" or "stdio=URL".
stream::Result<Forward> ParseForward(const std::string& text);

// "URL=HOST:PORT" (an IPv6 HOST bracketed) or "URL=unix:///PATH".
stream::Result<Reverse> ParseReverse(const std::string& text);

// "Name: value", the name an HTTP token, the value without line breaks.
stream::Result<std::pair<std::string, std::string>> ParseHeader(const std::string& text);

// The proxy the endpoint URL `endpoint` is reached through (nothing: directly).
stream::Result<std::optional<forward_proxy::ProxyUrl>> ProxyOf(const Options& options,
                                                               const std::string& endpoint);

std::string Usage();

}  // namespace quarl::client
