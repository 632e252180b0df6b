#include "stream/stream_conn.h"

namespace quarl::stream {

asio::awaitable<IoResult> ByteSink::WriteEach(std::span<const asio::const_buffer> pieces) {
  IoResult total;
  for (const asio::const_buffer& piece : pieces) {
    IoResult written = co_await Write(piece);
    total.bytes += written.bytes;
    if (written.error) {
      total.error = written.error;
      break;
    }
  }
  co_return total;
}

}  // namespace quarl::stream
