#include "tunnel/pump.h"

#include "stream/buffer_cache.h"
#include "tunnel/relay.h"
#include "websocket/errors.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <utility>

namespace quarl::tunnel {

namespace {

using stream::Error;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// A relay waits until its source is readable with no buffer at all, then reads into a small
// buffer borrowed from its thread. When a read fills it, more is likely waiting: the relay
// borrows a big buffer for what has arrived and gives both back once the bytes are written. An
// idle relay so holds no buffer, and a busy one still reads up to RelayReadSize per write.
constexpr std::size_t QuietReadSize = 1024;
using QuietBuffers = stream::BufferCache<QuietReadSize, 64>;
using RelayBuffers = stream::BufferCache<RelayReadSize, 32>;

using ResultChannel = asio::experimental::channel<void(stream::error_code, PumpResult)>;

asio::awaitable<void> PumpInto(std::shared_ptr<stream::StreamConn> destination,
                               std::shared_ptr<stream::StreamConn> source,
                               std::shared_ptr<ResultChannel> results, TrafficTally tally,
                               Throttle throttle, std::shared_ptr<RelayEnds> ends) {
  auto result = co_await Pump(std::move(destination), std::move(source), tally, std::move(throttle),
                              std::move(ends));
  // Room for the result: never waits.
  results->try_send(stream::error_code{}, std::move(result));
}

}  // namespace

bool IsNormalEnd(const Error& error) {
  return websocket::IsNormalClosure(error) ||
         error == stream::MakeError(stream::Errc::ClosedLocally);
}

asio::awaitable<PumpResult> Pump(std::shared_ptr<stream::StreamConn> destination,
                                 std::shared_ptr<stream::StreamConn> source, TrafficTally tally,
                                 Throttle throttle, std::shared_ptr<RelayEnds> ends) {
  std::array<asio::const_buffer, RelayReadSize / RelayChunkSize> pieces;
  PumpResult result;
  const stream::StreamConn* failed = nullptr;  // the connection whose read or write failed
  // After a read that took all it had room for, more is likely waiting: the next read goes
  // straight ahead.
  bool moreLikely = false;
  for (;;) {
    if (!moreLikely) co_await source->WaitReadable();
    const QuietBuffers::Buffer quiet = QuietBuffers::Take();
    auto [got, readError] = co_await source->Read(asio::buffer(quiet.get(), QuietReadSize));
    std::uint8_t* bytes = quiet.get();
    RelayBuffers::Buffer busy;
    std::size_t asked = QuietReadSize;
    if (got == QuietReadSize && !readError) {
      busy = RelayBuffers::Take();
      std::memcpy(busy.get(), quiet.get(), got);
      bytes = busy.get();
      // A limited relay takes no more than its buckets would grant.
      const std::size_t room = std::max(throttle.ReadSize(RelayReadSize), got) - got;
      asked += room;
      auto [more, moreError] = co_await source->ReadAvailable(asio::buffer(bytes + got, room));
      got += more;
      readError = std::move(moreError);
    }
    moreLikely = got == asked;
    if (got > 0 && throttle.Limits()) co_await throttle.Pass(got);
    if (got > 0) {
      // What the reads brought leaves as chunks of at most RelayChunkSize, in one write call.
      std::size_t count = 0;
      for (std::size_t at = 0; at < got; at += RelayChunkSize)
        pieces[count++] = asio::buffer(bytes + at, std::min(RelayChunkSize, got - at));
      auto [written, writeError] = co_await destination->WriteEach(std::span(pieces.data(), count));
      result.bytes += static_cast<std::int64_t>(written);
      tally.Add(written);
      if (writeError) {
        result.error = writeError;
        failed = destination.get();
        break;
      }
      if (written != got) {
        result.error = Error(asio::error::message_size, "short write");
        failed = destination.get();
        break;
      }
    }
    if (readError) {
      if (readError != asio::error::eof) {
        result.error = readError;
        failed = source.get();
      } else if (ends && !co_await destination->EndSending()) {
        if (++ends->halfClosed < 2) {
          result.error = co_await source->AwaitEnd();
          // Nothing follows the source's end: the other direction goes on, and closes both.
          if (!result.error && ends->halfClosed < 2) co_return result;
          if (result.error) failed = source.get();
        }
      }
      break;
    }
  }
  if (IsNormalEnd(result.error)) result.error = {};
  std::optional<stream::CloseReason> reason;
  if (result.error && ends && failed == ends->far && ends->whyFarFailed)
    reason = ends->whyFarFailed(result.error);
  if (reason) {
    const auto& survivor = failed == destination.get() ? source : destination;
    co_await survivor->CloseWithReason(*reason);
  }
  co_await destination->Close();
  co_await source->Close();
  co_return result;
}

asio::awaitable<std::array<PumpResult, 2>> PumpBoth(std::shared_ptr<stream::StreamConn> near,
                                                    std::shared_ptr<stream::StreamConn> far,
                                                    TrafficTally nearToFar, TrafficTally farToNear,
                                                    FarFailureReason whyFarFailed,
                                                    Throttle nearToFarThrottle,
                                                    Throttle farToNearThrottle) {
  auto executor = near->GetExecutor();
  auto results = std::make_shared<ResultChannel>(executor, 1);
  auto ends = std::make_shared<RelayEnds>();
  ends->far = far.get();
  ends->whyFarFailed = std::move(whyFarFailed);
  // One direction is a task of its own, the other runs in this frame: one coroutine fewer per
  // relay.
  asio::co_spawn(executor,
                 PumpInto(near, far, results, farToNear, std::move(farToNearThrottle), ends),
                 asio::detached);
  PumpResult here = co_await Pump(far, near, nearToFar, std::move(nearToFarThrottle), ends);
  std::array<PumpResult, 2> ended;
  // The other direction ended first when its result is waiting already.
  const bool otherFirst = results->try_receive(
      [&](stream::error_code, PumpResult result) { ended[0] = std::move(result); });
  ended[otherFirst ? 1 : 0] = std::move(here);
  if (!otherFirst) {
    auto [ec, result] = co_await results->async_receive(asTuple);
    ended[1] = std::move(result);
  }
  co_return ended;
}

}  // namespace quarl::tunnel
