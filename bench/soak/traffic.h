// The ordinary traffic: workers that open tunnel connections one after another, each checked
// in full, until the run ends.
#pragma once

#include "support.h"

namespace quarl::bench::soak {

struct Context;
struct Tunnel;

// Checked TCP tunnel connections of up to --max-payload bytes each way, to random tunnels.
asio::awaitable<void> TcpWorker(Context& context);

// One TCP tunnel connection carrying `upload` and `download` bytes, every one checked; true
// when it completed. `burst` counts it as one of the burst's.
asio::awaitable<bool> CheckedTcpConnection(Context& context, Tunnel& tunnel, std::uint64_t upload,
                                           std::uint64_t download, bool burst);

// UDP tunnel connections of 5 to 30 checked round trips each, to random tunnels.
asio::awaitable<void> UdpWorker(Context& context);

}  // namespace quarl::bench::soak
