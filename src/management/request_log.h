// Text of the management server's request log lines and fault reports.
#pragma once

#include "http/message.h"
#include "stream/stream_conn.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::management {

struct RequestLogEntry {
  std::chrono::system_clock::time_point time;
  unsigned status = 0;
  std::chrono::nanoseconds latency{0};
  std::string clientAddress;
  std::string method;
  std::string path;  // with its query, as requested
};

// One line, ending in "\n"; status and method are coloured with ANSI codes when `colour`.
std::string FormatRequestLogLine(const RequestLogEntry& entry, bool colour);

// The same facts as one JSON object on one line, ending in "\n": time (UTC, RFC 3339), method,
// path, status, duration_ms and client.
std::string FormatRequestLogJson(const RequestLogEntry& entry);

// The client as the forwarding headers name it (first X-Forwarded-For entry, else X-Real-IP),
// else the peer's address.
std::string ClientAddress(const http::Request& request, const stream::Endpoint& peer);

// The request line and headers as text, with any Authorization value replaced by "*".
std::string RedactedRequestText(const http::Request& request);

// True when an error text says the client's connection is gone.
bool IsBrokenConnection(std::string_view errorText);

// The report of a fault caught while serving a request. `requestText` is left out when absent.
std::string FormatPanicReport(std::chrono::system_clock::time_point time,
                              std::optional<std::string_view> requestText, std::string_view message,
                              std::string_view stack);

// The report for a request whose client went away while it was answered.
std::string FormatBrokenConnectionReport(std::string_view errorText, std::string_view requestText);

}  // namespace quarl::management
