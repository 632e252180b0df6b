// quarl-bench-load: drives a relay with N connections and checks every byte it carries.
//
//   quarl-bench-load --target ws://127.0.0.1:PORT/path | tcp://127.0.0.1:PORT
//                    --shape upload|download --connections N --bytes B --backend-port P
//                    [--chunk C] [--timeout SECONDS]
//
// The tool is both ends: the client side connects to the target, and the backend the relay
// forwards to listens on 127.0.0.1:P. Each connection opens with an 8-byte preamble naming its
// index, so the backend knows which byte pattern to expect or send. Upload: clients send B bytes
// each, the backend checks them. Download: the backend sends B bytes per connection, the clients
// check them. Prints one key=value line; a wrong byte, a short stream or the time limit ends the
// process with a non-zero status.
#include "pattern.h"
#include "websocket/connection.h"
#include "websocket/dial.h"
#include "websocket/errors.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quarl;

// Makes an awaited Asio operation hand back its error code as the first tuple element instead of
// throwing, so the calls below unpack it and have to test it themselves.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t ReceiveBufferSize = 64 * 1024;
// One write passes this many bytes straight from a single pattern pointer, so the size has to stay
// within Pattern::Period, just as --chunk must.
constexpr std::size_t BackendWriteSize = 64 * 1024;
constexpr std::uint32_t PreambleMagic = 0x31424c51;  // "QLB1"

// Ends the process from inside whichever coroutine met the problem: status 1 is an I/O failure, 3
// wrong or missing data, 4 the time limit, while main returns 2 for bad arguments. _Exit runs no
// destructors and need not flush stdio, hence the explicit flush.
[[noreturn]] void Fail(int status, std::string_view what) {
  fmt::print(stderr, "quarl-bench-load: FAILED: {}\n", what);
  std::fflush(stderr);
  std::_Exit(status);
}

// Connection i's stream is the shared pattern's stream i + 1.
class Pattern {
 public:
  static constexpr std::size_t Period = bench::Pattern::Period;

  const std::uint8_t* At(std::uint32_t index, std::uint64_t offset) const {
    return pattern_.At(index + 1, offset);
  }

  // Compares in pieces of at most Period bytes, the longest run read from one At pointer, and
  // looks the pattern up again at the new offset for the next piece. A size of 0 checks nothing. A
  // wrong byte ends the process, so a return means that the whole range matched.
  void Check(std::uint32_t index, std::uint64_t offset, const std::uint8_t* data,
             std::size_t size) const {
    while (size > 0) {
      const std::size_t piece = std::min(size, Period);
      const std::uint8_t* expected = At(index, offset);
      if (std::memcmp(expected, data, piece) != 0) {
        // memcmp has found a difference inside this piece, so the scan stops before its end. The
        // report gives the position in the whole stream: offset 65536 and at 10 name byte 65546.
        std::size_t at = 0;
        while (expected[at] == data[at]) ++at;
        Fail(3, fmt::format("DATA MISMATCH on connection {} at byte {}: expected 0x{:02x}, got "
                            "0x{:02x}",
                            index, offset + at, expected[at], data[at]));
      }
      offset += piece;
      data += piece;
      size -= piece;
    }
  }

 private:
  bench::Pattern pattern_;
};

// Zero in bytes and backendPort stands for an option that was not given, and ParseOptions refuses
// both. The path is used for ws targets only.
struct Options {
  enum class Kind { Ws, Tcp } kind = Kind::Tcp;
  std::string host;
  unsigned short port = 0;
  std::string path = "/";
  bool upload = true;
  std::uint32_t connections = 1;
  std::uint64_t bytes = 0;
  unsigned short backendPort = 0;
  std::size_t chunk = 32 * 1024;
  int timeoutSeconds = 120;
};

// A later value replaces an earlier one of the same name. The target is split only after the pairs
// are read, so the order of the options does not matter.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  std::string target;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--target") {
      target = value;
    } else if (name == "--shape") {
      if (value != "upload" && value != "download") return std::nullopt;
      options.upload = value == "upload";
    } else if (name == "--connections") {
      options.connections = static_cast<std::uint32_t>(std::stoul(value));
    } else if (name == "--bytes") {
      options.bytes = std::stoull(value);
    } else if (name == "--backend-port") {
      options.backendPort = static_cast<unsigned short>(std::stoul(value));
    } else if (name == "--chunk") {
      options.chunk = std::stoul(value);
    } else if (name == "--timeout") {
      options.timeoutSeconds = std::stoi(value);
    } else {
      return std::nullopt;
    }
  }
  std::string_view rest = target;
  if (rest.starts_with("ws://")) {
    options.kind = Options::Kind::Ws;
    rest.remove_prefix(5);
  } else if (rest.starts_with("tcp://")) {
    options.kind = Options::Kind::Tcp;
    rest.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  if (slash != std::string_view::npos) {
    options.path = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  options.host = std::string(rest.substr(0, colon));
  options.port = static_cast<unsigned short>(std::stoul(std::string(rest.substr(colon + 1))));
  // A chunk of 0 would add nothing to `sent`, so the upload loops would not end; one above Period
  // would read past what a pattern pointer covers. With 0 connections no side would finish and the
  // run would last until the time limit.
  if (options.connections == 0 || options.bytes == 0 || options.backendPort == 0 ||
      options.chunk == 0 || options.chunk > Pattern::Period) {
    return std::nullopt;
  }
  return options;
}

// Four bytes of magic, then four of index, in the host's byte order. That is enough because
// BackendSession, in this same process, copies them out the same way.
std::array<std::uint8_t, 8> Preamble(std::uint32_t index) {
  std::array<std::uint8_t, 8> bytes;
  std::memcpy(bytes.data(), &PreambleMagic, 4);
  std::memcpy(bytes.data() + 4, &index, 4);
  return bytes;
}

// Runs both ends on one io_context. A connection has a client coroutine and a backend session,
// matched by the index in the preamble and not by the order of accepting, and both report to
// Finished. The coroutines use this object's members, so it must stay in place while the
// io_context runs.
class Run {
 public:
  Run(asio::io_context& io, Options options) : io_(io), options_(std::move(options)) {}

  // The acceptor listens before any client is spawned, so the relay can reach the backend as soon
  // as a client connects. The coroutines start running only in io.run(), so the measured time
  // includes connecting and handshakes.
  void Start() {
    acceptor_.emplace(io_,
                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), options_.backendPort));
    started_ = std::chrono::steady_clock::now();
    asio::co_spawn(io_, Backend(), asio::detached);
    for (std::uint32_t i = 0; i < options_.connections; ++i) {
      if (options_.kind == Options::Kind::Ws) {
        asio::co_spawn(io_, WsClient(i), asio::detached);
      } else {
        asio::co_spawn(io_, TcpClient(i), asio::detached);
      }
    }
  }

  // Call it after the run has ended, since Finished sets the end time. The CPU time is user plus
  // system time of the whole process, clients and backend together. Bytes count once, at the
  // receiver: 4 connections of 1000000 bytes give 4000000.
  void Report() const {
    const double seconds = std::chrono::duration<double>(finished_ - started_).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                       usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    fmt::print(
        "shape={} connections={} bytes={} seconds={:.4f} bytes_per_second={:.0f} "
        "load_cpu_seconds={:.3f}\n",
        options_.upload ? "upload" : "download", options_.connections, checkedBytes_, seconds,
        static_cast<double>(checkedBytes_) / seconds, cpu);
  }

 private:
  // One side of each connection has finished; the run ends when both sides of all have.
  void Finished() {
    // With 10 connections the 20th call ends the run. The stop is needed because the pending
    // timeout timer would keep io.run() going. The counter has no lock and relies on a single
    // thread running the io_context.
    if (++finishedSides_ == 2 * options_.connections) {
      finished_ = std::chrono::steady_clock::now();
      io_.stop();
    }
  }

  asio::awaitable<void> Backend() {
    // Each session is spawned on its own, so a slow preamble or transfer does not hold up the next
    // accept.
    for (std::uint32_t accepted = 0; accepted < options_.connections; ++accepted) {
      auto [ec, socket] = co_await acceptor_->async_accept(asTuple);
      if (ec) Fail(1, fmt::format("backend accept: {}", ec.message()));
      asio::co_spawn(io_, BackendSession(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> BackendSession(tcp::socket socket) {
    std::array<std::uint8_t, 8> preamble;
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(preamble), asTuple);
    if (ec) Fail(1, fmt::format("backend: preamble: {}", ec.message()));
    std::uint32_t magic, index;
    std::memcpy(&magic, preamble.data(), 4);
    std::memcpy(&index, preamble.data() + 4, 4);
    // The magic must be the first thing to arrive, which shows that nothing was dropped or
    // inserted ahead of it. The index is checked before it selects a pattern stream.
    if (magic != PreambleMagic || index >= options_.connections) {
      Fail(3, "backend: bad preamble (bytes were lost or reordered)");
    }
    if (options_.upload) {
      co_await Receive(socket, index, "backend");
    } else {
      for (std::uint64_t sent = 0; sent < options_.bytes;) {
        // The minimum is taken in 64 bits and only then narrowed. For 150000 bytes the writes are
        // 65536, 65536 and 18928.
        const std::size_t size = static_cast<std::size_t>(
            std::min<std::uint64_t>(BackendWriteSize, options_.bytes - sent));
        auto [writeError, written] = co_await asio::async_write(
            socket, asio::buffer(pattern_.At(index, sent), size), asTuple);
        if (writeError) Fail(1, fmt::format("backend {}: write: {}", index, writeError.message()));
        sent += size;
      }
      // Wait for the relay to finish with the connection, so no reset can cut the stream short.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_await DrainUntilEnd(socket);
    }
    Finished();
  }

  // Reads and checks connection `index`'s whole stream from a TCP socket, up to its end.
  asio::awaitable<void> Receive(tcp::socket& socket, std::uint32_t index, std::string_view who) {
    std::vector<std::uint8_t> buffer(ReceiveBufferSize);
    std::uint64_t received = 0;
    for (;;) {
      auto [ec, got] = co_await socket.async_read_some(asio::buffer(buffer), asTuple);
      // Bytes are checked before the error is looked at. The length test comes first: with 100
      // bytes expected and 90 received, a read of 20 fails as too many.
      if (got > 0) {
        if (received + got > options_.bytes)
          Fail(3, fmt::format("{} {}: too many bytes", who, index));
        pattern_.Check(index, received, buffer.data(), got);
        received += got;
      }
      // Reading goes on to the end of the stream and does not stop at options_.bytes, because that
      // is how surplus bytes are noticed. The sender must therefore shut down its side, or this
      // loop keeps waiting.
      if (ec == asio::error::eof) break;
      if (ec) Fail(1, fmt::format("{} {}: read: {}", who, index, ec.message()));
    }
    if (received != options_.bytes) {
      Fail(3, fmt::format("{} {}: stream ended after {} of {} bytes", who, index, received,
                          options_.bytes));
    }
    checkedBytes_ += received;
  }

  // Throws away what arrives and returns on the first error of any kind, a reset as well as a
  // normal end. The receiver has its own check of the payload, so the reason does not matter here.
  static asio::awaitable<void> DrainUntilEnd(tcp::socket& socket) {
    std::array<std::uint8_t, 4096> scratch;
    for (;;) {
      auto [ec, got] = co_await socket.async_read_some(asio::buffer(scratch), asTuple);
      if (ec) break;
    }
  }

  asio::awaitable<void> TcpClient(std::uint32_t index) {
    tcp::socket socket(io_);
    tcp::endpoint target(asio::ip::make_address(options_.host), options_.port);
    auto [connectError] = co_await socket.async_connect(target, asTuple);
    if (connectError) Fail(1, fmt::format("client {}: connect: {}", index, connectError.message()));
    // Without this, small writes such as the preamble or a short chunk could be held back until
    // earlier data is acknowledged, which would distort the timing.
    socket.set_option(tcp::no_delay(true));
    const auto preamble = Preamble(index);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(preamble), asTuple);
    if (ec) Fail(1, fmt::format("client {}: write: {}", index, ec.message()));
    if (options_.upload) {
      for (std::uint64_t sent = 0; sent < options_.bytes;) {
        const std::size_t size = static_cast<std::size_t>(
            std::min<std::uint64_t>(options_.chunk, options_.bytes - sent));
        std::tie(ec, n) = co_await asio::async_write(
            socket, asio::buffer(pattern_.At(index, sent), size), asTuple);
        if (ec) Fail(1, fmt::format("client {}: write: {}", index, ec.message()));
        sent += size;
      }
      // The half-close marks the end of the upload, which the backend's Receive waits for.
      // Draining afterwards keeps the socket open until the other side has ended too.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_await DrainUntilEnd(socket);
    } else {
      co_await Receive(socket, index, "client");
    }
    Finished();
  }

  asio::awaitable<void> WsClient(std::uint32_t index) {
    auto [conn, dialError] = co_await websocket::DialUrl(
        asio::any_io_executor(io_.get_executor()),
        fmt::format("ws://{}:{}{}", options_.host, options_.port, options_.path), {});
    if (dialError) Fail(1, fmt::format("client {}: {}", index, dialError.Message()));
    static constexpr std::array<std::uint8_t, 2> tcpHeader{0x00, 0x01};
    const auto preamble = Preamble(index);
    // The two header bytes go out before the preamble and are meant for the relay: the backend
    // expects the magic at its first byte, so a relay that passed them on would fail the preamble
    // check.
    for (asio::const_buffer opening : {asio::buffer(tcpHeader), asio::buffer(preamble)}) {
      auto [n, error] = co_await conn->Write(opening);
      if (error) Fail(1, fmt::format("client {}: write: {}", index, error.Message()));
    }
    if (options_.upload) {
      for (std::uint64_t sent = 0; sent < options_.bytes;) {
        const std::size_t size = static_cast<std::size_t>(
            std::min<std::uint64_t>(options_.chunk, options_.bytes - sent));
        auto [n, error] = co_await conn->Write(asio::buffer(pattern_.At(index, sent), size));
        if (error) Fail(1, fmt::format("client {}: write: {}", index, error.Message()));
        sent += size;
      }
    } else {
      std::vector<std::uint8_t> buffer(ReceiveBufferSize);
      std::uint64_t received = 0;
      for (;;) {
        auto [got, error] = co_await conn->Read(asio::buffer(buffer));
        if (got > 0) {
          if (received + got > options_.bytes)
            Fail(3, fmt::format("client {}: too many bytes", index));
          pattern_.Check(index, received, buffer.data(), got);
          received += got;
        }
        // A normal WebSocket closure plays the part that eof has in Receive; any other error fails
        // the run.
        if (websocket::IsNormalClosure(error)) break;
        if (error) Fail(1, fmt::format("client {}: read: {}", index, error.Message()));
      }
      if (received != options_.bytes) {
        Fail(3, fmt::format("client {}: stream ended after {} of {} bytes", index, received,
                            options_.bytes));
      }
      checkedBytes_ += received;
    }
    // In an upload this close is the client's only sign that the stream is complete, so it must
    // follow the last write. The side counts as finished only once the close has returned.
    co_await conn->Close();
    Finished();
  }

  asio::io_context& io_;
  Options options_;
  Pattern pattern_;
  // Empty until Start, because constructing the acceptor with an endpoint opens, binds and listens
  // at once.
  std::optional<tcp::acceptor> acceptor_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point finished_;
  std::uint32_t finishedSides_ = 0;
  // Payload only, without preambles, added when a whole stream has passed its checks.
  std::uint64_t checkedBytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr,
               "usage: quarl-bench-load --target ws://HOST:PORT/PATH|tcp://HOST:PORT "
               "--shape upload|download --connections N --bytes B --backend-port P "
               "[--chunk C] [--timeout SECONDS]\n");
    return 2;
  }
  // The hint says that one thread runs the context, which Run's unguarded counters depend on.
  asio::io_context io(1);
  Run run(io, *options);
  // Armed before the run starts, so connecting counts against the limit as well. The handler
  // refers to `options`, which lives until main returns.
  asio::steady_timer limit(io, std::chrono::seconds(options->timeoutSeconds));
  limit.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) Fail(4, fmt::format("TIMEOUT after {} s", options->timeoutSeconds));
  });
  run.Start();
  io.run();
  run.Report();
  return 0;
}
