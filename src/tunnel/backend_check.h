// A tunnel server's backend dialled on request, the way its relays reach it, so that an operator
// learns whether it answers now and how fast.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace quarl::tunnel {

struct BackendCheck {
  bool ok = false;
  // From the start of the name's resolution to the outcome.
  std::chrono::steady_clock::duration elapsed{};
  std::string address;               // what was dialled; empty when the name did not resolve
  std::string error;                 // why it failed; empty when ok
  std::optional<std::string> reply;  // UDP: the datagram that came back, when one was awaited
};

// Resolves `backendAddr` and connects to it over TCP within `timeout`, then closes at once;
// "unix:/path" is connected to as a Unix stream socket.
boost::asio::awaitable<BackendCheck> CheckTcpBackend(std::string backendAddr,
                                                     std::chrono::steady_clock::duration timeout);

// Resolves `backendAddr` and sends `datagram` from a socket of its own. With `expect`, a reply
// must then arrive within `timeout` and equal it; without, the check is done once it is sent.
boost::asio::awaitable<BackendCheck> CheckUdpBackend(std::string backendAddr, std::string datagram,
                                                     std::optional<std::string> expect,
                                                     std::chrono::steady_clock::duration timeout);

}  // namespace quarl::tunnel
