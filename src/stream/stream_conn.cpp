#include "stream/stream_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>

#include <poll.h>

namespace quarl::stream {

asio::awaitable<IoResult> ByteSource::ReadAvailable(asio::mutable_buffer) {
  co_return IoResult{};
}

asio::awaitable<void> ByteSource::WaitReadable() {
  co_return;
}

void ByteSource::AsyncWaitReadable(std::shared_ptr<ReadableListener> listener, std::size_t tag) {
  // Never parked: CanPark says no.
  listener->Readable(tag);
}

asio::awaitable<bool> ByteSource::TakeReadable(bool) {
  co_return true;
}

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

asio::awaitable<void> StreamConn::CloseFor(CloseCause) {
  co_await Close();
}

asio::awaitable<void> StreamConn::CloseWithReason(const CloseReason&) {
  co_await Close();
}

asio::awaitable<Error> StreamConn::EndSending() {
  co_return Error(asio::error::operation_not_supported);
}

asio::awaitable<Error> StreamConn::AwaitEnd() {
  co_return Error{};
}

bool ReadableNow(int fd) {
  pollfd ready{fd, POLLIN, 0};
  // A failed poll says yes: the read that follows tells.
  return ::poll(&ready, 1, 0) != 0;
}

void CloseSoon(std::shared_ptr<StreamConn> conn, CloseCause cause) {
  // Taken before the lambda's capture moves conn away, since the evaluation order of a call's
  // arguments is not fixed.
  auto executor = conn->GetExecutor();
  asio::co_spawn(
      executor,
      [conn = std::move(conn), cause]() -> asio::awaitable<void> {
        co_await conn->CloseFor(cause);
      },
      asio::detached);
}

}  // namespace quarl::stream
