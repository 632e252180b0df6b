// What the targets that drive a real server over loopback share: a sink that drops log lines,
// a bounded run of the process's io_context, and a client that sends one input on one
// connection and reads until the server closes it.
#pragma once

#include "utils/logx/logx.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarl::fuzz {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The servers log every connection; a run of millions of inputs keeps none of it.
class DiscardSink : public logx::LineSink {
 public:
  void WriteLine(std::string_view) override {}
};

// Far beyond what one input takes on loopback: reaching it means the server hangs.
inline constexpr auto InputBound = 5s;

// Runs `io` until `done` holds. A server that has not got there within InputBound is a finding:
// the process aborts with `what`, so libFuzzer keeps the input.
inline void RunUntil(asio::io_context& io, const std::function<bool()>& done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + InputBound;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      std::fprintf(stderr, "fuzz: %s\n", what);
      std::abort();
    }
    if (io.stopped()) io.restart();
    io.run_one_for(deadline - now);
  }
}

// How long a client that waits for the reply to its first request head waits at most: a request
// with a body is answered only once the body has come.
inline constexpr auto HeadReplyWait = 100ms;

enum class Pace {
  AllAtOnce,
  // As a WebSocket client: the first request head (up to its blank line), then, once the reply
  // head has come or HeadReplyWait has passed, the rest. Endpoints refuse frames that arrive
  // before their 101.
  RestAfterReplyToFirstHead,
};

// Connects to 127.0.0.1:`port`, writes `input` and half-closes while reading what the server
// sends, until the server closes the connection. Every server under test must close once the
// client's end arrives.
inline void SendAndReadUntilClosed(asio::io_context& io, unsigned short port,
                                   std::span<const std::uint8_t> input, Pace pace) {
  constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
  constexpr std::string_view blankLine = "\r\n\r\n";
  asio::ip::tcp::socket socket(io);
  // Asynchronous only: a blocking call can be cut short by the signal of libFuzzer's timer.
  std::optional<boost::system::error_code> connected;
  socket.async_connect({asio::ip::address_v4::loopback(), port},
                       [&connected](const boost::system::error_code& ec) { connected = ec; });
  RunUntil(
      io, [&connected] { return connected.has_value(); },
      "connecting to the server did not finish");
  if (*connected) {
    std::fprintf(stderr, "fuzz: cannot connect to the server: %s\n", connected->message().c_str());
    std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  std::size_t first = text.size();
  if (pace == Pace::RestAfterReplyToFirstHead) {
    const auto headEnd = text.find(blankLine);
    if (headEnd != std::string_view::npos) first = headEnd + blankLine.size();
  }

  // Writing and reading run side by side, so that a server answering while the input is still
  // arriving never waits for a reader.
  asio::steady_timer replyWait(io);
  bool replied = false;
  bool written = false;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [headError, n] =
            co_await asio::async_write(socket, asio::buffer(text.substr(0, first)), asTuple);
        if (!headError && first < text.size()) {
          replyWait.expires_after(HeadReplyWait);
          if (!replied) co_await replyWait.async_wait(asTuple);
          co_await asio::async_write(socket, asio::buffer(text.substr(first)), asTuple);
        }
        boost::system::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        written = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::array<char, 16384> buffer;
        std::string head;  // the reply so far, until its blank line
        for (;;) {
          auto [readError, n] = co_await socket.async_read_some(asio::buffer(buffer), asTuple);
          if (!replied) {
            head.append(buffer.data(), n);
            replied = readError || head.find(blankLine) != std::string::npos;
            if (replied) replyWait.cancel();
          }
          if (readError) break;
        }
        closed = true;
      },
      asio::detached);
  RunUntil(
      io, [&] { return written && closed; },
      "the server kept the connection open after the client's end");
}

}  // namespace quarl::fuzz
