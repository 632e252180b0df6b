// The load shapes. Each serves its own backend, drives the relay, checks every byte that comes
// back and returns its key=value line; anything wrong before the figures exist ends the run
// through Fail.
#pragma once

#include "support.h"

namespace quarl::bench::load {

// upload / download: every connection carries --bytes one way.
asio::awaitable<Outcome> RunStreams(Context& context);
// echo: sequential round trips of --message-size bytes on every connection.
asio::awaitable<Outcome> RunEcho(Context& context);
// setup: connect, one checked byte each way, close, again.
asio::awaitable<Outcome> RunSetup(Context& context);
// idle: many open connections, proved before and after a quiet hold.
asio::awaitable<Outcome> RunIdle(Context& context);
// udp: paced, numbered datagrams through our UDP tunnel and back.
asio::awaitable<Outcome> RunUdp(Context& context);

// The backend alone (--role backend), serving for as long as the process runs.
void ServeStreamsBackend(Context& context);
void ServeEchoBackend(const Context& context);

}  // namespace quarl::bench::load
