// A connection that lives on another executor, used from this one: each of its operations runs
// on its own executor, and its completion comes back here. How a relay joins two connections
// accepted on different event loops without touching either from the wrong thread.
#pragma once

#include "stream/stream_conn.h"

#include <memory>

namespace quarl::stream {

// `conn` itself when it already runs on `here`, else `conn` behind a hand-over per operation.
std::shared_ptr<StreamConn> UsedFrom(asio::any_io_executor here, std::shared_ptr<StreamConn> conn);

}  // namespace quarl::stream
