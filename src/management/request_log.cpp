#include "management/request_log.h"

#include "utils/logx/logx.h"

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <ctime>

namespace quarl::management {
namespace {

// Ends a coloured stretch; without it the colour would run on into the rest of the line.
constexpr std::string_view Reset = "\x1b[0m";

// Red is the fallback, so it covers 1xx and anything else outside 200 to 499 as well as the server
// errors.
std::string_view StatusColour(unsigned status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";  // green
  if (status >= 300 && status < 400) return "\x1b[90;47m";  // white
  if (status >= 400 && status < 500) return "\x1b[90;43m";  // yellow
  return "\x1b[97;41m";                                     // red
}

std::string_view MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  return "\x1b[90;47m";
}

// Durations the way people read them: ns, µs, ms or s, three decimals where they matter.
std::string FormatLatency(std::chrono::nanoseconds latency) {
  const auto ns = latency.count();
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return fmt::format("{:.3f}µs", static_cast<double>(ns) / 1e3);
  if (ns < 1000000000) return fmt::format("{:.3f}ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{:.3f}s", static_cast<double>(ns) / 1e9);
}

// Uses localtime_r, which fills the caller's own tm, because localtime shares one buffer between
// threads. Years count from 1900 and months from 0, so tm_year 100 with tm_mon 0 prints as
// 2000/01.
std::string FormatLocalTime(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} - {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The result is a view into the same characters, so it must not outlive them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string FormatRequestLogLine(const RequestLogEntry& entry, bool colour) {
  const std::string latency = FormatLatency(entry.latency);
  // "µ" is two bytes but one column: pad by what shows, not by bytes.
  const std::size_t shown = latency.size() - (latency.find("µ") != std::string::npos ? 1 : 0);
  // "1.500µs" has 8 bytes but shows as 7 columns, so it gets 6 spaces to fill 13. The comparison
  // keeps the unsigned subtraction from wrapping when the text is wider than the column.
  const std::string paddedLatency = std::string(shown < 13 ? 13 - shown : 0, ' ') + latency;
  if (!colour) {
    return fmt::format("[QUARL] {} | {:3} | {} | {:>15} | {:<7} \"{}\"\n",
                       FormatLocalTime(entry.time), entry.status, paddedLatency,
                       entry.clientAddress, entry.method, entry.path);
  }
  // The colour codes stand outside the padded fields, because fmt would count their characters as
  // part of the width.
  return fmt::format("[QUARL] {} |{} {:3} {}| {} | {:>15} |{} {:<7} {} \"{}\"\n",
                     FormatLocalTime(entry.time), StatusColour(entry.status), entry.status, Reset,
                     paddedLatency, entry.clientAddress, MethodColour(entry.method), entry.method,
                     Reset, entry.path);
}

std::string FormatRequestLogJson(const RequestLogEntry& entry) {
  boost::json::object object;
  object["time"] = logx::FormatUtcTime(entry.time);
  object["method"] = entry.method;
  object["path"] = entry.path;
  object["status"] = entry.status;
  // Whole microseconds: more digits only measure the clock.
  object["duration_ms"] =
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::microseconds>(entry.latency).count()) /
      1e3;
  object["client"] = entry.clientAddress;
  std::string line = boost::json::serialize(object);
  line.push_back('\n');
  return line;
}

// Looks for the address a proxy passed on before falling back to the peer of the connection. In a
// list such as "a, b" the first entry counts; if it is blank, X-Real-IP is tried next.
std::string ClientAddress(const http::Request& request, const stream::Endpoint& peer) {
  if (auto forwarded = request.find("X-Forwarded-For"); forwarded != request.end()) {
    const std::string_view value = forwarded->value();
    const std::string_view first = Trim(value.substr(0, value.find(',')));
    if (!first.empty()) return std::string(first);
  }
  if (auto realIp = request.find("X-Real-IP"); realIp != request.end()) {
    const std::string_view value = Trim(realIp->value());
    if (!value.empty()) return std::string(value);
  }
  return stream::Unmapped(peer).address().to_string();
}

std::string RedactedRequestText(const http::Request& request) {
  // The version is held as one number, so 11 prints as 1.1.
  std::string text = fmt::format("{} {} HTTP/{}.{}\r\n", std::string_view(request.method_string()),
                                 std::string_view(request.target()), request.version() / 10,
                                 request.version() % 10);
  for (const auto& header : request) {
    // The header keeps its name and only its value becomes "*", so the report still shows that
    // credentials were sent.
    const bool secret = header.name() == http::beast_http::field::authorization;
    text += fmt::format("{}: {}\r\n", std::string_view(header.name_string()),
                        secret ? std::string_view("*") : std::string_view(header.value()));
  }
  return text;
}

// Lowers a copy first, since system messages may begin with a capital, as in "Broken pipe".
bool IsBrokenConnection(std::string_view errorText) {
  std::string lower(errorText);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("broken pipe") != std::string::npos ||
         lower.find("connection reset by peer") != std::string::npos;
}

std::string FormatPanicReport(std::chrono::system_clock::time_point time,
                              std::optional<std::string_view> requestText, std::string_view message,
                              std::string_view stack) {
  std::string report =
      fmt::format("[Recovery] {} fault while serving a request:\n", FormatLocalTime(time));
  if (requestText) {
    report += *requestText;
    // The heading is already in the report, so back() has a character to look at even if the
    // request text is empty. Text that ends in a line feed gets no second one.
    if (report.back() != '\n') report += '\n';
  }
  report += fmt::format("{}\n", message);
  if (!stack.empty()) {
    report += stack;
    if (report.back() != '\n') report += '\n';
  }
  return report;
}

std::string FormatBrokenConnectionReport(std::string_view errorText, std::string_view requestText) {
  std::string report = fmt::format("[Recovery] client connection gone: {}\n", errorText);
  // An empty request text adds nothing, and the line feed of the heading then already satisfies
  // the check below.
  report += requestText;
  if (report.back() != '\n') report += '\n';
  return report;
}

}  // namespace quarl::management
