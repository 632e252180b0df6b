// The load tool's command line.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::bench::load {

enum class Shape { Upload, Download, Echo, Setup, Idle, Udp };

// Which ends of the connections this process is: both, or one of them with another process
// (given the same options) as the other, so that each end can have its own cores.
enum class Role { Both, Client, Backend };

std::string_view ShapeName(Shape shape);

struct Options {
  enum class Kind { Ws, Tcp } kind = Kind::Tcp;
  std::string url;  // the whole --target, as given
  std::string host;
  unsigned short port = 0;
  // wss:// targets: the client context; the server's certificate must chain to --ca (a PEM
  // file) or to the system's trust store.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Whether a ws target first gets our "00 01" opening message; plain WebSocket-to-TCP bridges
  // take none. The udp shape always opens with "00 00".
  bool wsTcpHeader = true;
  Shape shape = Shape::Upload;
  Role role = Role::Both;
  std::uint32_t connections = 1;
  std::uint64_t bytes = 0;
  unsigned short backendPort = 0;
  // The backend expects a PROXY protocol header (v1 or v2) at the start of each connection and
  // before each datagram's payload, as a tunnel that sends one gives it; it is read and checked,
  // never echoed.
  bool backendProxyHeader = false;
  std::size_t chunk = 32 * 1024;
  int timeoutSeconds = 120;
  std::size_t messageSize = 64;
  double durationSeconds = 5;
  std::optional<std::uint64_t> count;  // total round trips or set-ups, when bounded
  double holdSeconds = 10;
  double rate = 1000;  // udp datagrams per second, over all connections
  // Connections being opened (or proved, or closed) at once: enough to set up thousands
  // quickly, few enough that the accept backlog of the relay under test does not overflow (an
  // overflow stalls a connect for a SYN retry, a second or more).
  std::size_t connectParallel = 200;
};

// Options, or why the command line is not usable.
struct ParsedOptions {
  Options options;
  std::string error;
};

ParsedOptions ParseOptions(int argc, char** argv);

extern const char* const Usage;

}  // namespace quarl::bench::load
