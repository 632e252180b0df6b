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
using QuietBuffers = stream::BufferCache<QuietReadSize, 8>;
using RelayBuffers = stream::BufferCache<RelayReadSize, 32>;

// One direction's state across the runs of its copy loop.
struct PumpState {
  PumpState(stream::StreamConn* destination, stream::StreamConn* source, TrafficTally tally,
            Throttle throttle)
      : destination(destination), source(source), tally(tally), throttle(std::move(throttle)) {}

  stream::StreamConn* destination;
  stream::StreamConn* source;
  TrafficTally tally;
  Throttle throttle;
  PumpResult result;
  const stream::StreamConn* failed = nullptr;  // the connection whose read or write failed
};

// Copies from the direction's source to its destination until the source ends or a read or
// write fails: true then. With `park`, returns false instead of waiting for input where the
// source can park (ByteSource::CanPark); `woken`: the source's wait for input has just ended.
asio::awaitable<bool> Copy(PumpState& d, bool park, bool woken) {
  std::array<asio::const_buffer, RelayReadSize / RelayChunkSize> pieces;
  // After a read that took all it had room for, more is likely waiting: the next read goes
  // straight ahead.
  bool moreLikely = false;
  // After a read that needed the big buffer, bytes are coming in a stream: what has come
  // meanwhile is read at once. After a small one (a message of an exchange) the direction parks
  // without asking: the wait returns at once for what has come, and the reply is what it waits
  // for.
  bool streaming = false;
  for (;;) {
    if (woken) {
      woken = false;
      if (!co_await d.source->TakeReadable(true)) co_return false;
    } else if (!moreLikely) {
      if (!park || !d.source->CanPark()) {
        co_await d.source->WaitReadable();
      } else if (!streaming || !co_await d.source->TakeReadable(false)) {
        co_return false;
      }
    }
    const QuietBuffers::Buffer quiet = QuietBuffers::Take();
    auto [got, readError] = co_await d.source->Read(asio::buffer(quiet.get(), QuietReadSize));
    std::uint8_t* bytes = quiet.get();
    RelayBuffers::Buffer busy;
    std::size_t asked = QuietReadSize;
    if (got == QuietReadSize && !readError) {
      busy = RelayBuffers::Take();
      std::memcpy(busy.get(), quiet.get(), got);
      bytes = busy.get();
      // A limited relay takes no more than its buckets would grant.
      const std::size_t room = std::max(d.throttle.ReadSize(RelayReadSize), got) - got;
      asked += room;
      auto [more, moreError] = co_await d.source->ReadAvailable(asio::buffer(bytes + got, room));
      got += more;
      readError = std::move(moreError);
    }
    moreLikely = got == asked;
    streaming = asked > QuietReadSize;
    if (got > 0 && d.throttle.Limits()) co_await d.throttle.Pass(got);
    if (got > 0) {
      // What the reads brought leaves as chunks of at most RelayChunkSize, in one write call.
      std::size_t count = 0;
      for (std::size_t at = 0; at < got; at += RelayChunkSize)
        pieces[count++] = asio::buffer(bytes + at, std::min(RelayChunkSize, got - at));
      auto [written, writeError] =
          co_await d.destination->WriteEach(std::span(pieces.data(), count));
      d.result.bytes += static_cast<std::int64_t>(written);
      d.tally.Add(written);
      if (writeError) {
        d.result.error = writeError;
        d.failed = d.destination;
        co_return true;
      }
      if (written != got) {
        d.result.error = Error(asio::error::message_size, "short write");
        d.failed = d.destination;
        co_return true;
      }
    }
    if (readError) {
      // The source's end (eof) is for Finish to pass on.
      if (readError != asio::error::eof) d.failed = d.source;
      d.result.error = std::move(readError);
      co_return true;
    }
  }
}

// After Copy: passes the source's end on where `ends` says the destination can, else closes
// the destination and the source (the survivor of a failure of `ends->far` with its reason).
asio::awaitable<void> Finish(PumpState& d, RelayEnds* ends) {
  if (!d.failed && d.result.error == asio::error::eof) {
    d.result.error = {};
    if (ends && !co_await d.destination->EndSending() && ++ends->halfClosed < 2) {
      d.result.error = co_await d.source->AwaitEnd();
      // Nothing follows the source's end: the other direction goes on, and closes both.
      if (!d.result.error && ends->halfClosed < 2) co_return;
      if (d.result.error) d.failed = d.source;
    }
  }
  if (IsNormalEnd(d.result.error)) d.result.error = {};
  std::optional<stream::CloseReason> reason;
  if (d.result.error && ends && d.failed == ends->far && ends->whyFarFailed)
    reason = ends->whyFarFailed(d.result.error);
  if (reason) {
    auto* survivor = d.failed == d.destination ? d.source : d.destination;
    co_await survivor->CloseWithReason(*reason);
  }
  co_await d.destination->Close();
  co_await d.source->Close();
}

// The two directions of one relay. A direction runs as a task while it has bytes to copy; where
// its source can park, it then ends and the source's wait for input (a plain handler holding
// the relay) starts it again: an idle relay is this object and two waits.
class Relay : public std::enable_shared_from_this<Relay>, public stream::ReadableListener {
 public:
  Relay(std::shared_ptr<stream::StreamConn> near, std::shared_ptr<stream::StreamConn> far,
        TrafficTally nearToFar, TrafficTally farToNear, FarFailureReason whyFarFailed,
        Throttle nearToFarThrottle, Throttle farToNearThrottle, RelayEnded ended)
      : near_(std::move(near)),
        far_(std::move(far)),
        directions_{PumpState(near_.get(), far_.get(), farToNear, std::move(farToNearThrottle)),
                    PumpState(far_.get(), near_.get(), nearToFar, std::move(nearToFarThrottle))},
        ended_(std::move(ended)) {
    ends_.far = far_.get();
    ends_.whyFarFailed = std::move(whyFarFailed);
  }

  void Run(std::size_t which, bool woken) {
    asio::co_spawn(near_->GetExecutor(), Drive(shared_from_this(), which, woken), asio::detached);
  }

 private:
  // A parked direction's source has input.
  void Readable(std::size_t which) override { Run(which, true); }

  static asio::awaitable<void> Drive(std::shared_ptr<Relay> self, std::size_t which, bool woken) {
    PumpState& direction = self->directions_[which];
    if (!co_await Copy(direction, true, woken)) {
      direction.source->AsyncWaitReadable(self, which);
      co_return;
    }
    co_await Finish(direction, &self->ends_);
    self->endOrder_[self->endedCount_++] = static_cast<std::uint8_t>(which);
    if (self->endedCount_ == self->endOrder_.size()) {
      auto ended = std::move(self->ended_);
      ended({std::move(self->directions_[self->endOrder_[0]].result),
             std::move(self->directions_[self->endOrder_[1]].result)});
    }
  }

  std::shared_ptr<stream::StreamConn> near_;
  std::shared_ptr<stream::StreamConn> far_;
  std::array<PumpState, 2> directions_;  // far to near, near to far
  RelayEnds ends_;
  std::array<std::uint8_t, 2> endOrder_{};  // the directions in the order in which they ended
  std::uint8_t endedCount_ = 0;
  RelayEnded ended_;
};

using ResultChannel =
    asio::experimental::channel<void(stream::error_code, std::array<PumpResult, 2>)>;

}  // namespace

bool IsNormalEnd(const Error& error) {
  return websocket::IsNormalClosure(error) ||
         error == stream::MakeError(stream::Errc::ClosedLocally);
}

asio::awaitable<PumpResult> Pump(std::shared_ptr<stream::StreamConn> destination,
                                 std::shared_ptr<stream::StreamConn> source, TrafficTally tally,
                                 Throttle throttle, std::shared_ptr<RelayEnds> ends) {
  PumpState direction(destination.get(), source.get(), tally, std::move(throttle));
  co_await Copy(direction, false, false);
  co_await Finish(direction, ends.get());
  co_return direction.result;
}

void StartPumps(std::shared_ptr<stream::StreamConn> near, std::shared_ptr<stream::StreamConn> far,
                TrafficTally nearToFar, TrafficTally farToNear, FarFailureReason whyFarFailed,
                Throttle nearToFarThrottle, Throttle farToNearThrottle, RelayEnded ended) {
  auto relay = std::make_shared<Relay>(std::move(near), std::move(far), nearToFar, farToNear,
                                       std::move(whyFarFailed), std::move(nearToFarThrottle),
                                       std::move(farToNearThrottle), std::move(ended));
  relay->Run(0, false);
  relay->Run(1, false);
}

asio::awaitable<std::array<PumpResult, 2>> PumpBoth(std::shared_ptr<stream::StreamConn> near,
                                                    std::shared_ptr<stream::StreamConn> far,
                                                    TrafficTally nearToFar, TrafficTally farToNear,
                                                    FarFailureReason whyFarFailed,
                                                    Throttle nearToFarThrottle,
                                                    Throttle farToNearThrottle) {
  auto results = std::make_shared<ResultChannel>(near->GetExecutor(), 1);
  StartPumps(std::move(near), std::move(far), nearToFar, farToNear, std::move(whyFarFailed),
             std::move(nearToFarThrottle), std::move(farToNearThrottle),
             [results](std::array<PumpResult, 2> ended) {
               // Room for the results: never waits.
               results->try_send(stream::error_code{}, std::move(ended));
             });
  auto [ec, ended] = co_await results->async_receive(asTuple);
  co_return ended;
}

}  // namespace quarl::tunnel
