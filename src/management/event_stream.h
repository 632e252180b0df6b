// The event stream of GET /events: the event log's events as Server-Sent Events, written to a
// connection the management server has let go of.
#pragma once

#include "management/events.h"
#include "management/router.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace quarl::management {

// Bounds of one subscriber's stream.
struct EventStreamLimits {
  // A comment line goes out after this long without an event, so that proxies keep the
  // connection and a subscriber that has gone is noticed.
  std::chrono::steady_clock::duration heartbeat = std::chrono::seconds(15);
  // A write that makes no progress for this long ends the stream.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(60);
  // Events written at once, at most.
  std::size_t eventsPerWrite = 64;
};

// The answer to a subscription: a stream of the events after event `after`, or 503 when the log
// takes no more subscribers, or none more from the client that asks. A subscriber that falls behind
// the log's history gets an event "lost" saying how many events it missed, then goes on from the
// oldest one still held.
Answer StreamEvents(const http::Request& request, asio::any_io_executor executor,
                    std::shared_ptr<EventLog> log, std::uint64_t after,
                    EventStreamLimits limits = {});

}  // namespace quarl::management
