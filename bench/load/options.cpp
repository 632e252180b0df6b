#include "options.h"

#include "command_line.h"
#include "pattern.h"

#include "websocket/dial.h"

#include <fmt/format.h>

namespace quarl::bench::load {

namespace {

// The datagram's own header: connection index and sequence number, 4 bytes each.
constexpr std::size_t SmallestDatagram = 8;
constexpr std::size_t LargestDatagram = 32767;  // what a 2-byte signed length can say

std::optional<Role> ParseRole(std::string_view name) {
  if (name == "both") return Role::Both;
  if (name == "client") return Role::Client;
  if (name == "backend") return Role::Backend;
  return std::nullopt;
}

// Compares with ShapeName, so the spelling lives in one place. A new shape has to be added to this
// list as well as to that switch, or its name is refused here.
std::optional<Shape> ParseShape(std::string_view name) {
  for (Shape shape :
       {Shape::Upload, Shape::Download, Shape::Echo, Shape::Setup, Shape::Idle, Shape::Udp}) {
    if (ShapeName(shape) == name) return shape;
  }
  return std::nullopt;
}

// Fills host, port and kind from --target; an error text when it is not usable.
std::string ParseTarget(Options& options) {
  std::string_view rest = options.url;
  if (rest.starts_with("ws://") || rest.starts_with("wss://")) {
    options.kind = Options::Kind::Ws;
    rest.remove_prefix(rest.find("//") + 2);
  } else if (rest.starts_with("tcp://")) {
    options.kind = Options::Kind::Tcp;
    rest.remove_prefix(6);
  } else {
    return "--target must start with ws://, wss:// or tcp://";
  }
  rest = rest.substr(0, rest.find('/'));
  const auto colon = rest.rfind(':');
  // ParseNumber accepts only a complete number that fits the type, so "80x", an empty port and
  // 70000 are all refused.
  const auto port = colon == std::string_view::npos
                        ? std::nullopt
                        : ParseNumber<unsigned short>(rest.substr(colon + 1));
  if (!port || *port == 0) return "--target needs HOST:PORT";
  options.host = std::string(rest.substr(0, colon));
  options.port = *port;
  return {};
}

// Why the options cannot make a run, or nothing.
std::string Check(const Options& o) {
  const bool streams = o.shape == Shape::Upload || o.shape == Shape::Download;
  if (o.connections == 0) return "--connections must be at least 1";
  if (o.backendPort == 0) return "--backend-port is required";
  if (o.timeoutSeconds <= 0) return "--timeout must be positive";
  if (!(o.durationSeconds > 0)) return "--duration must be positive";
  if (!(o.holdSeconds >= 0)) return "--hold must not be negative";
  if (o.count && *o.count == 0) return "--count must be at least 1";
  if (streams && o.bytes == 0) return "--bytes is required for upload and download";
  if (o.chunk == 0 || o.chunk > Pattern::Period) {
    return fmt::format("--chunk must be 1..{}", Pattern::Period);
  }
  if (o.shape == Shape::Udp) {
    if (o.kind != Options::Kind::Ws) return "the udp shape needs a ws:// target";
    if (o.role != Role::Both) return "the udp shape is both ends: no --role";
    if (o.messageSize < SmallestDatagram || o.messageSize > LargestDatagram) {
      return fmt::format("--message-size must be {}..{} for udp", SmallestDatagram,
                         LargestDatagram);
    }
    if (!(o.rate > 0)) return "--rate must be positive";
  } else if (o.messageSize == 0 || o.messageSize > Pattern::Period) {
    return fmt::format("--message-size must be 1..{}", Pattern::Period);
  }
  return {};
}

}  // namespace

const char* const Usage =
    "usage: quarl-bench-load --target ws[s]://HOST:PORT/PATH|tcp://HOST:PORT --backend-port P\n"
    "         --shape upload|download|echo|setup|idle|udp [--connections N] [--timeout SECONDS]\n"
    "         [--ws-header tcp|none] [--connect-parallel K] [--ca FILE]\n"
    "         [--backend-proxy-header v1|v2] (the backend reads the tunnel's PROXY header)\n"
    "         [--role both|client|backend] (backend: serve only, print \"ready backend\",\n"
    "          run until stopped or --timeout; client: another process is the backend)\n"
    "  upload, download: --bytes B [--chunk C]\n"
    "  echo:  [--message-size S] [--duration SECONDS] [--count ROUND_TRIPS]\n"
    "  setup: [--duration SECONDS] [--count SETUPS]\n"
    "  idle:  [--hold SECONDS]\n"
    "  udp:   [--message-size S] [--rate DATAGRAMS_PER_SECOND] [--duration SECONDS]\n";

std::string_view ShapeName(Shape shape) {
  switch (shape) {
    case Shape::Upload:
      return "upload";
    case Shape::Download:
      return "download";
    case Shape::Echo:
      return "echo";
    case Shape::Setup:
      return "setup";
    case Shape::Idle:
      return "idle";
    case Shape::Udp:
      return "udp";
  }
  // Reached only by a value outside the enumerators, as the switch covers each of them.
  return "?";
}

ParsedOptions ParseOptions(int argc, char** argv) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  auto fail = [&](std::string error) {
    parsed.error = std::move(error);
    return parsed;
  };
  std::string caFile;
  std::string pairsError =
      ForEachOption(argc, argv, [&o, &caFile](std::string_view name, std::string_view value) {
        auto number = [value](auto& field) { return StoreNumber(value, field); };
        bool valid = true;
        if (name == "--target") {
          o.url = value;
        } else if (name == "--ca") {
          caFile = value;
        } else if (name == "--ws-header") {
          valid = value == "tcp" || value == "none";
          o.wsTcpHeader = value == "tcp";
        } else if (name == "--shape") {
          const auto shape = ParseShape(value);
          valid = shape.has_value();
          if (shape) o.shape = *shape;
        } else if (name == "--role") {
          const auto role = ParseRole(value);
          valid = role.has_value();
          if (role) o.role = *role;
        } else if (name == "--connections") {
          valid = number(o.connections);
        } else if (name == "--bytes") {
          valid = number(o.bytes);
        } else if (name == "--backend-port") {
          valid = number(o.backendPort);
        } else if (name == "--backend-proxy-header") {
          valid = value == "v1" || value == "v2";
          o.backendProxyHeader = valid;
        } else if (name == "--chunk") {
          valid = number(o.chunk);
        } else if (name == "--timeout") {
          valid = number(o.timeoutSeconds);
        } else if (name == "--message-size") {
          valid = number(o.messageSize);
        } else if (name == "--duration") {
          valid = number(o.durationSeconds);
        } else if (name == "--count") {
          std::uint64_t count = 0;
          valid = number(count);
          o.count = count;
        } else if (name == "--hold") {
          valid = number(o.holdSeconds);
        } else if (name == "--rate") {
          valid = number(o.rate);
        } else if (name == "--connect-parallel") {
          valid = number(o.connectParallel) && o.connectParallel > 0;
        } else {
          return OptionValue::Unknown;
        }
        return valid ? OptionValue::Taken : OptionValue::Bad;
      });
  if (!pairsError.empty()) return fail(std::move(pairsError));
  if (std::string error = ParseTarget(o); !error.empty()) return fail(std::move(error));
  if (std::string error = Check(o); !error.empty()) return fail(std::move(error));
  if (o.url.starts_with("wss://")) {
    auto [tls, tlsError] = websocket::NewTlsContext(caFile, false);
    if (tlsError) return fail("TLS settings: " + tlsError.Message());
    o.tls = std::move(tls);
  } else if (!caFile.empty()) {
    return fail("--ca is for wss:// targets");
  }
  return parsed;
}

}  // namespace quarl::bench::load
