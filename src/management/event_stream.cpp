#include "management/event_stream.h"

#include "http/json.h"
#include "management/model.h"
#include "stream/deadline.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>
#include <string>
#include <utility>
#include <variant>

namespace quarl::management {

namespace {

namespace beast_http = http::beast_http;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
// What the kernel may hold for one subscriber beyond the log's history: a subscriber that
// stops reading falls behind the history soon, instead of parking events in socket buffers.
constexpr int SendBufferSize = 64 * 1024;

asio::ip::tcp::socket& SocketOf(asio::ip::tcp::socket& socket) {
  return socket;
}
asio::ip::tcp::socket& SocketOf(http::TlsStream& stream) {
  return stream.next_layer().socket();
}

// The reply's head: no length, so the stream runs until either side closes.
std::string Head(unsigned version) {
  beast_http::response<beast_http::empty_body> head{beast_http::status::ok, version};
  head.set(beast_http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(beast_http::field::cache_control, "no-cache");
  head.set("X-Accel-Buffering", "no");  // a proxy in front must pass each event on at once
  head.keep_alive(false);
  std::ostringstream text;
  text << head;
  return text.str();
}

// False when the write failed or made no progress within `bound`.
template <typename Stream>
asio::awaitable<bool> WriteWithin(Stream& stream, const std::string& text,
                                  std::chrono::steady_clock::duration bound) {
  auto writing = asio::async_write(stream, asio::buffer(text), asTuple);
  auto [written, timeoutError] = co_await stream::WithTimeout(std::move(writing), bound);
  co_return !timeoutError && !std::get<0>(written);
}

template <typename Stream>
asio::awaitable<void> Serve(Stream& stream, std::string head, EventLog& log,
                            EventLog::Doorbell& doorbell, std::uint64_t after,
                            EventStreamLimits limits) {
  stream::error_code ignored;
  SocketOf(stream).set_option(asio::socket_base::send_buffer_size(SendBufferSize), ignored);
  std::string pending = std::move(head);
  pending += ": subscribed\n\n";
  for (;;) {
    auto batch = log.After(after, limits.eventsPerWrite);
    if (batch.lost > 0)
      pending += fmt::format("event: lost\ndata: {{\"lost\":{}}}\n\n", batch.lost);
    for (const auto& event : batch.events) {
      pending += event->text;
      after = event->id;
    }
    if (!pending.empty()) {
      if (!co_await WriteWithin(stream, pending, limits.writeTimeout)) co_return;
      pending.clear();
      // More may be held already: a full batch goes on without waiting.
      if (batch.events.size() == limits.eventsPerWrite) continue;
    }
    // Whichever comes first: the next events, or the time for a heartbeat.
    auto ringing = doorbell.async_receive(asTuple);
    auto [rung, quiet] = co_await stream::WithTimeout(std::move(ringing), limits.heartbeat);
    if (quiet == asio::error::timed_out) {
      pending = ": keep-alive\n\n";
    } else if (quiet || std::get<0>(rung)) {
      co_return;  // the log closed: the server stops
    }
  }
}

// Runs one subscriber's stream until it fails, stalls or the log closes; then ends the
// subscription and the connection.
asio::awaitable<void> Subscribe(http::TakenStream taken, std::string head,
                                std::shared_ptr<EventLog> log,
                                std::shared_ptr<EventLog::Doorbell> doorbell, std::uint64_t after,
                                EventStreamLimits limits) {
  // Named locals, not temporaries in the co_await: GCC 12 mishandles those.
  if (auto* tls = std::get_if<http::TlsStream>(&taken)) {
    auto serving = Serve(*tls, std::move(head), *log, *doorbell, after, limits);
    co_await std::move(serving);
  } else {
    auto& socket = std::get<asio::ip::tcp::socket>(taken);
    auto serving = Serve(socket, std::move(head), *log, *doorbell, after, limits);
    co_await std::move(serving);
  }
  log->Unsubscribe(doorbell);
  std::visit(
      [](auto& stream) { boost::beast::close_socket(boost::beast::get_lowest_layer(stream)); },
      taken);
}

}  // namespace

Answer StreamEvents(const http::Request& request, asio::any_io_executor executor,
                    std::shared_ptr<EventLog> log, std::uint64_t after, EventStreamLimits limits) {
  // Answered once the engine says who asks: the subscription counts against the client's share.
  Answer pending = BodyReply(request, 200, {});
  pending.forClient = [request, executor = std::move(executor), log = std::move(log), after,
                       limits](const asio::ip::address& client) -> Answer {
    auto doorbell = log->Subscribe(executor, client);
    if (!doorbell) {
      const bool clientFull = log->SubscribersOf(client) >= EventLog::MaxSubscribersPerClient;
      const std::string message =
          clientFull
              ? fmt::format("too many event subscribers from {} (at most {})", client.to_string(),
                            EventLog::MaxSubscribersPerClient)
              : fmt::format("too many event subscribers (at most {})", EventLog::MaxSubscribers);
      return JsonReply(request, 503, ToJson(NewErrorResponseWithMessage(message)));
    }
    Answer answer = BodyReply(request, 200, {});
    // A plain function, not a coroutine lambda: a coroutine keeps its parameters, where a
    // lambda's captures would stay behind in the lambda.
    answer.takeOver = [head = Head(request.version()), log, doorbell = std::move(doorbell), after,
                       limits](http::TakenStream taken) {
      return Subscribe(std::move(taken), head, log, doorbell, after, limits);
    };
    return answer;
  };
  return pending;
}

}  // namespace quarl::management
