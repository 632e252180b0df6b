// Writing all of a gathered write with as few system calls as the socket allows.
#pragma once

#include "stream/error.h"

#include <cstddef>
#include <limits>

namespace quarl::stream {

// The condition for writing a whole gathered write, offering the socket everything left at each
// call. Asio's own (transfer_all) offers at most 64 KiB: a relay's 128 KiB of frames would leave
// as 64 KiB, 64 KiB and a sliver of frame headers, three system calls and a segment of its own.
struct TransferAllAtOnce {
  std::size_t operator()(const error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace quarl::stream
