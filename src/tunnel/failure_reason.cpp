#include "tunnel/failure_reason.h"

#include "tunnel/relay.h"
#include "websocket/errors.h"

#include <boost/asio/error.hpp>

#include <fmt/format.h>

namespace quarl::tunnel {

namespace {

namespace asio = boost::asio;

stream::CloseReason Reason(FailureCode code, std::string text) {
  return {static_cast<std::uint16_t>(code), std::move(text)};
}

}  // namespace

stream::CloseReason BackendConnectFailure(const stream::Error& error) {
  if (error == asio::error::connection_refused)
    return Reason(FailureCode::BackendRefused, "backend refused the connection");
  if (error == asio::error::timed_out)
    return Reason(FailureCode::BackendTimedOut, "backend did not answer in time");
  return Reason(FailureCode::BackendUnreachable,
                fmt::format("backend unreachable: {}", error.Message()));
}

std::optional<stream::CloseReason> BackendRelayFailure(const stream::Error& error) {
  if (!error || IsNormalEnd(error)) return std::nullopt;
  if (error == asio::error::connection_reset)
    return Reason(FailureCode::BackendReset, "backend reset the connection");
  return Reason(FailureCode::BackendFailed,
                fmt::format("backend connection failed: {}", error.Message()));
}

std::optional<stream::CloseReason> AgentRelayFailure(const stream::Error& error) {
  if (auto text = websocket::TunnelFailureReason(error)) {
    return stream::CloseReason{static_cast<std::uint16_t>(error.Code().value()), std::move(*text)};
  }
  return BackendRelayFailure(error);
}

bool IsAgentConnectFailure(const stream::Error& error) {
  const int code = error.Code().value();
  return websocket::TunnelFailureReason(error) &&
         code >= static_cast<int>(FailureCode::BackendRefused) &&
         code <= static_cast<int>(FailureCode::BackendUnreachable);
}

}  // namespace quarl::tunnel
