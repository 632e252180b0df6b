// Clients that speak the protocol by hand on a plain socket, to do what a well-behaved client
// would not: vanish, stall, drip, stay silent.
#pragma once

#include "support.h"
#include "wire.h"

#include <span>
#include <string>
#include <vector>

namespace quarl::bench::soak {

// The opening handshake's request for ws://127.0.0.1:`port`/`path`.
std::string UpgradeRequest(unsigned short port, const std::string& path);

// The opening handshake on 127.0.0.1:`port`/`path` (10 s bound): the socket and the head of the
// server's answer; both empty when no answer came.
struct Handshake {
  std::shared_ptr<tcp::socket> socket;
  std::string head;
};
asio::awaitable<Handshake> RawHandshake(unsigned short port, std::string path);

// A socket that has completed the opening handshake on 127.0.0.1:`port`/`path` (10 s bound);
// nullptr when it did not.
asio::awaitable<std::shared_ptr<tcp::socket>> RawUpgrade(unsigned short port, std::string path);

// A masked binary frame (mask key zero) carrying `payload` (under 126 bytes).
std::vector<std::uint8_t> ClientFrame(std::span<const std::uint8_t> payload);

// The frame that opens a TCP tunnel connection and sends `header`.
std::vector<std::uint8_t> TcpTunnelOpening(const StreamHeader& header);

// Reads (and drops) whatever comes until the server closes `socket` or `bound` passes; the
// seconds it took, or -1 when the server did not close it in time.
asio::awaitable<double> ClosedByServerWithin(tcp::socket& socket, Clock::duration bound);

}  // namespace quarl::bench::soak
