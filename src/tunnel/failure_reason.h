// The reasons a relay gives in its close when it fails, for clients of the tunnel subprotocol:
// a status from the private range and a short text (docs/protocol.md). The text never names the
// backend's address: a tunnel's clients need not learn where its backend lives.
#pragma once

#include "stream/error.h"
#include "stream/stream_conn.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarl::tunnel {

enum class FailureCode : std::uint16_t {
  BackendRefused = 4001,      // the backend refused the connection
  BackendTimedOut = 4002,     // the backend's connect did not complete in time
  BackendUnreachable = 4003,  // any other failure to reach the backend
  BackendReset = 4004,        // the backend reset a relay under way
  BackendFailed = 4005,       // any other failure of the backend's side of a relay under way
};

// Why the connection to the backend could not be made.
stream::CloseReason BackendConnectFailure(const stream::Error& error);

// Why a relay under way failed on the backend's side; nullopt for the ends that are no failure
// (the relay's own close).
std::optional<stream::CloseReason> BackendRelayFailure(const stream::Error& error);

// Why a relay through an agent failed: the agent's own reason (4001-4005) passed on unchanged,
// else as BackendRelayFailure says.
std::optional<stream::CloseReason> AgentRelayFailure(const stream::Error& error);

// Whether the agent closed a relay because it could not reach the backend (4001-4003).
bool IsAgentConnectFailure(const stream::Error& error);

}  // namespace quarl::tunnel
