// The backend the relay under test forwards to: this process, on 127.0.0.1:--backend-port.
#pragma once

#include "link.h"

#include <functional>
#include <memory>

namespace quarl::bench::load {

using Session = std::function<asio::awaitable<void>(std::unique_ptr<Link>)>;

// Listens on 127.0.0.1:--backend-port and hands every accepted connection to `session`,
// for as long as the run lasts, unless this process is only the client side. A port that
// cannot be bound fails the run.
void ServeTcpBackend(const Context& context, Session session);

// A session sending back whatever arrives, through a buffer of `bufferSize` bytes (small, so
// that thousands of idle connections cost little), until the relay ends the connection.
asio::awaitable<void> EchoSession(std::unique_ptr<Link> link, std::size_t bufferSize);

// A UDP socket on 127.0.0.1:--backend-port sending every datagram back to where it came
// from, for as long as the run lasts.
void ServeUdpEcho(const Context& context);

}  // namespace quarl::bench::load
