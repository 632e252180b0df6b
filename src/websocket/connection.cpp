#include "websocket/connection.h"

#include "stream/deadline.h"
#include "stream/lingering_close.h"
#include "stream/long_wait.h"
#include "stream/tcp_socket_of.h"
#include "stream/write_all.h"
#include "utils/utf8/utf8.h"
#include "websocket/errors.h"
#include "websocket/keep_alive.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace quarl::websocket {

namespace {

using namespace std::chrono_literals;
using stream::Error;
using stream::error_code;
using stream::IoResult;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto ControlWriteTimeout = 1s;
constexpr auto CloseWriteTimeout = 5s;
// Close frames' payloads: status 1000, and 1001 with its reason.
constexpr std::string_view NormalClosureFrame = "\x03\xE8";
constexpr std::string_view GoingAwayFrame = "\x03\xE9going away";

// Codes a peer may put in a close frame. 1005, for instance, is refused here although
// HandleControlFrame uses it for a close without a status: it is a local marker that must not
// travel in a frame.
bool IsValidReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

template <typename Socket>
BasicConnection<Socket>::BasicConnection(Socket socket, Role role, std::string_view alreadyRead)
    : socket_(std::move(socket)), role_(role) {
  error_code ignored;
  auto& tcp = stream::TcpSocketOf(socket_);
  remoteAddr_ = stream::Unmapped(tcp.remote_endpoint(ignored));
  // Reads that may not wait (see ReadPayload) ask the socket without waiting.
  if (!tcp.non_blocking()) tcp.non_blocking(true, ignored);
  tcp.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (alreadyRead.size() > SmallReadBufferSize) {
    bigReadBuffer_ = ReadBuffers::Take(std::max(BigReadBufferSize, alreadyRead.size()));
  }
  if (!alreadyRead.empty()) std::memcpy(ReadBuffer(), alreadyRead.data(), alreadyRead.size());
  readTail_ = alreadyRead.size();
}

template <typename Socket>
stream::Endpoint BasicConnection<Socket>::LocalAddr() const {
  error_code ignored;
  return stream::TcpSocketOf(socket_).local_endpoint(ignored);
}

template <typename Socket>
Error BasicConnection<Socket>::MapReadError(const error_code& ec) const {
  if (lifecycle_ == Lifecycle::ClosedLocally) return stream::MakeError(stream::Errc::ClosedLocally);
  if (ec == asio::error::eof) return CloseError(1006, "unexpected EOF");
  return ec;
}

template <typename Socket>
Error BasicConnection<Socket>::MapWriteError(const error_code& ec) const {
  if (lifecycle_ == Lifecycle::ClosedLocally) return stream::MakeError(stream::Errc::ClosedLocally);
  return ec;
}

template <typename Socket>
void BasicConnection<Socket>::FailWriting(const error_code& ec) {
  writeState_ = WriteState::Failed;
  writeError_ = MapWriteError(ec);
}

template <typename Socket>
Error BasicConnection<Socket>::WriteRefusal() const {
  switch (writeState_) {
    case WriteState::Open:
      return sendEnded_ ? Error(asio::error::shut_down) : Error{};
    case WriteState::CloseSent:
      return MakeError(Errc::CloseSent);
    case WriteState::Failed:
      return writeError_;
  }
  return writeError_;
}

template <typename Socket>
asio::awaitable<IoResult> BasicConnection<Socket>::Read(asio::mutable_buffer buffer) {
  if (readState_ == ReadState::Ended) co_return IoResult{0, readError_};
  // After Close the socket belongs to the lingering close.
  if (lifecycle_ == Lifecycle::ClosedLocally)
    co_return IoResult{0, stream::MakeError(stream::Errc::ClosedLocally)};
  if (buffer.size() == 0) co_return IoResult{};
  if (payloadRemaining_ == 0) {
    Error error = co_await NextDataFrame();
    // The peer's end of stream: what follows it (pongs, the close) is read on.
    if (error == asio::error::eof) co_return IoResult{0, error};
    if (error) {
      EndReading(error);
      co_return IoResult{0, error};
    }
  }
  IoResult result =
      co_await ReadPayload(static_cast<std::uint8_t*>(buffer.data()), buffer.size(), true);
  if (result.error) EndReading(result.error);
  co_return result;
}

template <typename Socket>
asio::awaitable<IoResult> BasicConnection<Socket>::ReadAvailable(asio::mutable_buffer buffer) {
  auto* out = static_cast<std::uint8_t*>(buffer.data());
  std::size_t total = 0;
  while (total < buffer.size() && readState_ != ReadState::Ended && lifecycle_ == Lifecycle::Open) {
    if (payloadRemaining_ == 0 && !TakeBufferedDataFrame()) break;
    if (payloadRemaining_ == 0) continue;  // an empty message
    IoResult part = co_await ReadPayload(out + total, buffer.size() - total, false);
    total += part.bytes;
    if (part.error) {
      EndReading(part.error);
      co_return IoResult{total, part.error};
    }
    // The frame goes on but the socket has nothing more now.
    if (payloadRemaining_ > 0) break;
  }
  co_return IoResult{total, {}};
}

// Compares by subtraction because before + length could wrap around. messageLength_ stays within
// the limit, since both callers of StartDataFrame run this check first. With 10 bytes left below
// the limit, a frame of 11 is too long.
template <typename Socket>
bool BasicConnection<Socket>::MessageTooLong(const FrameHeader& header) const {
  constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t before =
      static_cast<Opcode>(header.opcode) == Opcode::Continuation ? messageLength_ : 0;
  return header.length > limit - before;
}

template <typename Socket>
bool BasicConnection<Socket>::IsEndOfStream(const FrameHeader& header) const {
  // A binary frame begins a message, so a final empty one is a whole message.
  return tunnelProtocol_ && header.fin && header.length == 0 &&
         static_cast<Opcode>(header.opcode) == Opcode::Binary;
}

template <typename Socket>
void BasicConnection<Socket>::StartDataFrame(const FrameHeader& header) {
  if (static_cast<Opcode>(header.opcode) != Opcode::Continuation) messageLength_ = 0;
  messageLength_ += header.length;
  readState_ = header.fin ? ReadState::BetweenMessages : ReadState::InFragmentedMessage;
  payloadRemaining_ = header.length;
  payloadOffset_ = 0;
  payloadMask_.reset();
  if (header.masked) payloadMask_ = header.maskKey;
}

template <typename Socket>
bool BasicConnection<Socket>::TakeBufferedDataFrame() {
  FrameHeader header;
  auto headerSize = ParseFrameHeader(ReadBuffer() + readHead_, readTail_ - readHead_, header);
  if (!headerSize || header.IsControl() || peerStreamEnded_ || IsEndOfStream(header) ||
      !CheckFrame(header, role_, readState_ == ReadState::InFragmentedMessage).empty() ||
      MessageTooLong(header)) {
    return false;
  }
  readHead_ += *headerSize;
  StartDataFrame(header);
  return true;
}

template <typename Socket>
void BasicConnection<Socket>::UseBigReadBuffer() {
  auto big = ReadBuffers::Take();
  std::memcpy(big.get(), smallReadBuffer_.get() + readHead_, readTail_ - readHead_);
  readTail_ -= readHead_;
  readHead_ = 0;
  bigReadBuffer_ = std::move(big);
  smallReadBuffer_.reset();
}

template <typename Socket>
void BasicConnection<Socket>::EndReading(const Error& error) {
  readState_ = ReadState::Ended;
  readError_ = error;
  GiveBackReadBuffers();
}

template <typename Socket>
bool BasicConnection<Socket>::PeerEnded() const {
  // A close frame, or the end of the stream (1006): the peer sends nothing more.
  return readState_ == ReadState::Ended && readError_.Code().category() == CloseCategory();
}

template <typename Socket>
asio::awaitable<IoResult> BasicConnection<Socket>::ReadPayload(std::uint8_t* out,
                                                               std::size_t capacity, bool mayWait) {
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(capacity, payloadRemaining_));
  std::size_t n = std::min(want, readTail_ - readHead_);
  std::memcpy(out, ReadBuffer() + readHead_, n);
  readHead_ += n;

  if (n < want) {
    // The read buffer is empty: read straight into the caller's buffer, and let whatever
    // follows this frame (usually the next header) land in the read buffer, in one call.
    readHead_ = readTail_ = 0;
    // Only a read that may wait gives the big buffer back: a busy peer's next frame lands in it.
    if (n == 0 && mayWait) bigReadBuffer_.reset();
    std::array<asio::mutable_buffer, 2> targets{asio::buffer(out + n, want - n),
                                                asio::buffer(ReadBuffer(), ReadCapacity())};
    error_code ec;
    std::size_t got = 0;
    if (lifecycle_ == Lifecycle::ClosedLocally)
      co_return IoResult{0, stream::MakeError(stream::Errc::ClosedLocally)};
    if (n > 0 || !mayWait) {
      // Bytes are already in hand, or the caller must not wait: take more only if the socket
      // has them now. A failure here shows up again on the next read, which waits.
      if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
        got = socket_.read_some(targets, ec);
      } else {
        // The records in hand and those the socket holds now, decrypted without waiting.
        got = socket_.ReadSomeNow(targets, ec);
      }
      if (!ec) ++socketReads_;
      if (ec) {
        got = 0;
        // Reported once by the system (a reset, say): keep it for the read that waits next.
        if (ec != asio::error::would_block) deferredReadError_ = ec;
      }
    } else {
      if (deferredReadError_) co_return IoResult{0, MapReadError(deferredReadError_)};
      std::tie(ec, got) = co_await socket_.async_read_some(targets, asTuple);
      if (ec) co_return IoResult{0, MapReadError(ec)};
      ++socketReads_;
    }
    const std::size_t toCaller = std::min(got, want - n);
    n += toCaller;
    readTail_ = got - toCaller;
  }

  if (payloadMask_) ApplyMask(out, n, *payloadMask_, payloadOffset_);
  payloadOffset_ += n;
  payloadRemaining_ -= n;
  co_return IoResult{n, {}};
}

template <typename Socket>
asio::awaitable<Error> BasicConnection<Socket>::FillReadBuffer() {
  if (readHead_ > 0) {
    std::memmove(ReadBuffer(), ReadBuffer() + readHead_, readTail_ - readHead_);
    readTail_ -= readHead_;
    readHead_ = 0;
  }
  if (deferredReadError_) co_return MapReadError(deferredReadError_);
  if (readTail_ == 0) bigReadBuffer_.reset();
  // After Close the socket belongs to the lingering close.
  if (lifecycle_ == Lifecycle::ClosedLocally)
    co_return stream::MakeError(stream::Errc::ClosedLocally);
  const std::size_t room = ReadCapacity() - readTail_;
  auto [ec, got] =
      co_await socket_.async_read_some(asio::buffer(ReadBuffer() + readTail_, room), asTuple);
  if (ec) co_return MapReadError(ec);
  ++socketReads_;
  readTail_ += got;
  // More is likely waiting: the next read gets room for it.
  if (got == room && !bigReadBuffer_) UseBigReadBuffer();
  co_return Error{};
}

template <typename Socket>
asio::awaitable<Error> BasicConnection<Socket>::NextDataFrame() {
  for (;;) {
    FrameHeader header;
    auto headerSize = ParseFrameHeader(ReadBuffer() + readHead_, readTail_ - readHead_, header);
    if (!headerSize) {
      if (Error e = co_await FillReadBuffer()) co_return e;
      continue;
    }
    if (auto reason = CheckFrame(header, role_, readState_ == ReadState::InFragmentedMessage);
        !reason.empty()) {
      co_return co_await FailProtocol(reason);
    }
    if (header.length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      co_await SendControl(Opcode::Close, std::array<std::uint8_t, 2>{0x03, 0xF1},
                           std::chrono::steady_clock::now() + ControlWriteTimeout);
      co_return MakeError(Errc::ReadLimit);
    }
    readHead_ += *headerSize;

    if (header.IsControl()) {
      while (readTail_ - readHead_ < header.length) {
        if (Error e = co_await FillReadBuffer()) co_return e;
      }
      std::array<std::uint8_t, MaxControlPayload> payload;
      const std::size_t length = TakeControlPayload(header, payload);
      if (Error e = co_await HandleControlFrame(header, std::span(payload.data(), length))) {
        co_return e;
      }
      continue;
    }

    if (peerStreamEnded_) co_return co_await FailProtocol("data after the end of stream");
    if (IsEndOfStream(header)) {
      peerStreamEnded_ = true;
      co_return Error(asio::error::eof);
    }
    if (MessageTooLong(header)) co_return MakeError(Errc::ReadLimit);
    StartDataFrame(header);
    if (header.length == 0) continue;  // nothing to deliver: empty messages are skipped
    co_return Error{};
  }
}

template <typename Socket>
std::size_t BasicConnection<Socket>::TakeControlPayload(
    const FrameHeader& header, std::array<std::uint8_t, MaxControlPayload>& payload) {
  const auto length = static_cast<std::size_t>(header.length);
  std::memcpy(payload.data(), ReadBuffer() + readHead_, length);
  readHead_ += length;
  if (header.masked) ApplyMask(payload.data(), length, header.maskKey, 0);
  return length;
}

template <typename Socket>
bool BasicConnection<Socket>::CanPark() {
  // A TLS stream may hold decrypted bytes while its socket shows none.
  return std::is_same_v<Socket, asio::ip::tcp::socket> && readState_ != ReadState::Ended &&
         lifecycle_ == Lifecycle::Open && !deferredReadError_ && readHead_ == readTail_;
}

template <typename Socket>
void BasicConnection<Socket>::AsyncWaitReadable(std::shared_ptr<stream::ReadableListener> listener,
                                                std::size_t tag) {
  // Any failure is Read's to report.
  GiveBackReadBuffers();
  stream::TcpSocketOf(socket_).async_wait(
      asio::socket_base::wait_read,
      stream::LongWait(
          [listener = std::move(listener), tag](const error_code&) { listener->Readable(tag); }));
}

template <typename Socket>
asio::awaitable<bool> BasicConnection<Socket>::TakeReadable(bool woken) {
  if (!CanPark()) co_return true;
  // The rest of a frame goes straight to Read's caller.
  if (payloadRemaining_ > 0)
    co_return woken || stream::ReadableNow(stream::TcpSocketOf(socket_).native_handle());
  TakeArrived();
  FrameHeader header;
  while (const auto headerSize = PingOrPongInHand(header)) {
    readHead_ += *headerSize;
    std::array<std::uint8_t, MaxControlPayload> payload;
    const std::size_t length = TakeControlPayload(header, payload);
    // A ping's answer or a pong: never an error.
    co_await HandleControlFrame(header, std::span(payload.data(), length));
  }
  co_return !CanPark();
}

template <typename Socket>
asio::awaitable<void> BasicConnection<Socket>::WaitReadable() {
  while (CanPark()) {
    auto [ec] =
        co_await stream::TcpSocketOf(socket_).async_wait(asio::socket_base::wait_read, asTuple);
    if (ec || co_await TakeReadable(true)) co_return;
  }
}

template <typename Socket>
void BasicConnection<Socket>::TakeArrived() {
  GiveBackReadBuffers();
  error_code ec;
  // Only where CanPark: over a plain socket.
  const std::size_t got =
      stream::TcpSocketOf(socket_).read_some(asio::buffer(ReadBuffer(), ReadCapacity()), ec);
  if (ec) {
    if (ec != asio::error::would_block) deferredReadError_ = ec;
    return;
  }
  ++socketReads_;
  readTail_ = got;
  // More is likely waiting: the next read gets room for it.
  if (got == ReadCapacity()) UseBigReadBuffer();
}

template <typename Socket>
std::optional<std::size_t> BasicConnection<Socket>::PingOrPongInHand(FrameHeader& header) {
  auto headerSize = ParseFrameHeader(ReadBuffer() + readHead_, readTail_ - readHead_, header);
  const auto opcode = static_cast<Opcode>(header.opcode);
  if (!headerSize || (opcode != Opcode::Ping && opcode != Opcode::Pong) ||
      !CheckFrame(header, role_, readState_ == ReadState::InFragmentedMessage).empty() ||
      readTail_ - readHead_ - *headerSize < header.length) {
    return std::nullopt;
  }
  return headerSize;
}

// Returning no error lets NextDataFrame go on to the next frame. A pong that could not be sent
// does not stop reading, since SendControl keeps the failure in writeError_. A close frame ends in
// an error on every path, which is what ends reading.
template <typename Socket>
asio::awaitable<Error> BasicConnection<Socket>::HandleControlFrame(
    const FrameHeader& header, std::span<const std::uint8_t> payload) {
  const auto deadline = std::chrono::steady_clock::now() + ControlWriteTimeout;
  switch (static_cast<Opcode>(header.opcode)) {
    case Opcode::Ping:
      co_await SendControl(Opcode::Pong, payload, deadline);
      co_return Error{};
    case Opcode::Pong:
      co_return Error{};  // its arrival was all that mattered (see KeepAlive)
    default:
      break;
  }
  int code = 1005;  // a close frame without a status
  std::string_view reason;
  // A status is two bytes: one byte alone can be no close frame's payload.
  if (payload.size() == 1) co_return co_await FailProtocol("invalid close frame payload length");
  if (payload.size() >= 2) {
    // The status is big-endian: 0x03 0xE8 is 1000.
    code = (payload[0] << 8) | payload[1];
    if (!IsValidReceivedCloseCode(code)) co_return co_await FailProtocol("invalid close code");
    reason =
        std::string_view(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
    if (!utf8::IsValid(reason)) {
      co_return co_await FailProtocol("invalid utf8 payload in close frame");
    }
  }
  // Answer with the same status and no reason; an empty close with an empty close.
  std::span<const std::uint8_t> echo = payload.size() >= 2 ? payload.first(2) : payload.first(0);
  co_await SendControl(Opcode::Close, echo, deadline);
  co_return CloseError(code, reason);
}

// Tells the peer why and returns the error that ends reading. The reason is cut so that status and
// text fit one control payload: of the 125 bytes the protocol allows, 123 are left for text. The
// returned error is made from the uncut reason.
template <typename Socket>
asio::awaitable<Error> BasicConnection<Socket>::FailProtocol(std::string_view reason) {
  std::array<std::uint8_t, 2 + MaxControlPayload> payload{0x03, 0xEA};  // 1002
  const std::size_t reasonSize = std::min(reason.size(), MaxControlPayload - 2);
  std::memcpy(payload.data() + 2, reason.data(), reasonSize);
  co_await SendControl(Opcode::Close, std::span(payload.data(), 2 + reasonSize),
                       std::chrono::steady_clock::now() + ControlWriteTimeout);
  co_return ProtocolError(reason);
}

template <typename Socket>
asio::awaitable<IoResult> BasicConnection<Socket>::Write(asio::const_buffer bytes) {
  // The span points at this coroutine's own parameter, which stays alive until WriteEach is done.
  co_return co_await WriteEach(std::span(&bytes, 1));
}

template <typename Socket>
asio::awaitable<IoResult> BasicConnection<Socket>::WriteEach(
    std::span<const asio::const_buffer> pieces) {
  if (Error refusal = WriteRefusal()) co_return IoResult{0, refusal};
  if (lifecycle_ == Lifecycle::ClosedLocally)
    co_return IoResult{0, stream::MakeError(stream::Errc::ClosedLocally)};
  auto held = co_await writeLock_.Acquire();
  if (Error refusal = WriteRefusal()) co_return IoResult{0, refusal};
  if (lifecycle_ == Lifecycle::ClosedLocally)
    co_return IoResult{0, stream::MakeError(stream::Errc::ClosedLocally)};
  IoResult result;
  while (!pieces.empty()) {
    std::size_t count = 0;
    error_code ec;
    if (role_ == Role::Server) {
      count = std::min(pieces.size(), MaxGatheredFrames);
      ec = co_await WriteBinaryFrames(pieces.first(count));
    } else if (count = MaskedFramesThatFit(pieces); count > 0) {
      ec = co_await WriteMaskedFrames(pieces.first(count));
    } else {
      count = 1;
      ec = co_await WriteFrame(Opcode::Binary, pieces.front(), std::nullopt);
    }
    if (ec) {
      FailWriting(ec);
      result.error = writeError_;
      break;
    }
    for (const auto& piece : pieces.first(count)) result.bytes += piece.size();
    pieces = pieces.subspan(count);
  }
  co_return result;
}

template <typename Socket>
asio::awaitable<error_code> BasicConnection<Socket>::WriteBinaryFrames(
    std::span<const asio::const_buffer> payloads) {
  std::array<std::array<std::uint8_t, MaxFrameHeaderSize>, MaxGatheredFrames> headers;
  std::array<asio::const_buffer, 2 * MaxGatheredFrames> gathered;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::size_t headerSize =
        EncodeFrameHeader(headers[i].data(), Opcode::Binary, true, payloads[i].size(), nullptr);
    gathered[2 * i] = asio::buffer(headers[i].data(), headerSize);
    gathered[2 * i + 1] = payloads[i];
  }
  co_return co_await WriteFrames(std::span(gathered.data(), 2 * payloads.size()));
}

template <typename Socket>
template <typename Buffers>
asio::awaitable<error_code> BasicConnection<Socket>::WriteFrames(const Buffers& frames) {
  error_code ec;
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
    std::tie(ec, std::ignore) = co_await stream::WriteAll(socket_, frames);
  } else {
    std::tie(ec, std::ignore) = co_await tls::WriteAll(socket_, frames);
  }
  if (!ec) lastWriteDone_ = std::chrono::steady_clock::now();
  co_return ec;
}

// Each header is counted at its largest size, so the estimate is never too low. With 14-byte
// headers, three payloads of 65536 bytes reach 65550, 131100 and 196650 against a limit of 132096,
// so two fit. Zero means that even the first is too big.
template <typename Socket>
std::size_t BasicConnection<Socket>::MaskedFramesThatFit(
    std::span<const asio::const_buffer> payloads) {
  std::size_t count = 0;
  for (std::size_t size = 0; count < payloads.size(); ++count) {
    size += MaxFrameHeaderSize + payloads[count].size();
    if (size > MaskedBatchSize) break;
  }
  return count;
}

template <typename Socket>
asio::awaitable<error_code> BasicConnection<Socket>::WriteMaskedFrames(
    std::span<const asio::const_buffer> payloads) {
  const MaskedBatches::Buffer batch = MaskedBatches::Take();
  std::uint8_t* at = batch.get();
  for (const asio::const_buffer& payload : payloads) {
    const MaskKey mask = NewMaskKey();
    at += EncodeFrameHeader(at, Opcode::Binary, true, payload.size(), &mask);
    CopyMasked(at, static_cast<const std::uint8_t*>(payload.data()), payload.size(), mask, 0);
    at += payload.size();
  }
  co_return co_await WriteFrames(asio::buffer(batch.get(), at - batch.get()));
}

template <typename Socket>
asio::awaitable<void> BasicConnection<Socket>::SendControl(Opcode opcode,
                                                           std::span<const std::uint8_t> payload,
                                                           Deadline deadline) {
  if (writeState_ != WriteState::Open || lifecycle_ == Lifecycle::ClosedLocally) co_return;
  // The payload may live in the caller's frame only: keep a copy across the wait for the lock.
  std::array<std::uint8_t, MaxControlPayload> copy;
  if (!payload.empty()) std::memcpy(copy.data(), payload.data(), payload.size());
  auto held = co_await writeLock_.Acquire(deadline);
  // After Close the socket belongs to the lingering close.
  if (!held || writeState_ != WriteState::Open || lifecycle_ == Lifecycle::ClosedLocally) co_return;
  if (opcode == Opcode::Close) writeState_ = WriteState::CloseSent;
  error_code ec = co_await WriteFrame(opcode, asio::buffer(copy.data(), payload.size()), deadline);
  if (ec) FailWriting(ec);
}

template <typename Socket>
asio::awaitable<error_code> BasicConnection<Socket>::WriteFrame(Opcode opcode,
                                                                asio::const_buffer payload,
                                                                std::optional<Deadline> deadline) {
  std::array<std::uint8_t, MaxFrameHeaderSize> header;
  MaskKey mask{};
  if (role_ == Role::Client) mask = NewMaskKey();
  const std::size_t headerSize = EncodeFrameHeader(header.data(), opcode, true, payload.size(),
                                                   role_ == Role::Client ? &mask : nullptr);

  // A server sends the caller's bytes as they are; a client masks a copy, chunk by chunk.
  const auto* bytes = static_cast<const std::uint8_t*>(payload.data());
  std::size_t sent = 0;
  asio::const_buffer chunk = payload;
  // A control frame's payload is masked here; a larger one in a borrowed buffer.
  std::array<std::uint8_t, MaxControlPayload> maskedControl;
  MaskedBatches::Buffer masked;
  std::uint8_t* maskedChunk = maskedControl.data();
  if (role_ == Role::Client) {
    if (payload.size() > maskedControl.size()) {
      masked = MaskedBatches::Take();
      maskedChunk = masked.get();
    }
    const std::size_t chunkSize = std::min(payload.size(), MaskedBatchSize);
    CopyMasked(maskedChunk, bytes, chunkSize, mask, 0);
    chunk = asio::buffer(maskedChunk, chunkSize);
  }
  for (bool first = true;; first = false) {
    std::array<asio::const_buffer, 2> gathered{asio::buffer(header.data(), first ? headerSize : 0),
                                               chunk};
    error_code ec;
    if (!deadline) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(socket_, gathered, stream::TransferAllAtOnce{}, asTuple);
    } else if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
      ec = co_await stream::WriteWithin(socket_, gathered, *deadline);
    } else {
      auto writing = asio::async_write(socket_, gathered, stream::TransferAllAtOnce{}, asTuple);
      auto [written, timeoutError] = co_await stream::WithDeadline(std::move(writing), *deadline);
      ec = timeoutError ? timeoutError.Code() : std::get<0>(written);
    }
    if (ec) co_return ec;
    lastWriteDone_ = std::chrono::steady_clock::now();
    sent += chunk.size();
    if (sent == payload.size()) co_return error_code{};
    const std::size_t chunkSize = std::min(payload.size() - sent, MaskedBatchSize);
    CopyMasked(maskedChunk, bytes + sent, chunkSize, mask, sent);
    chunk = asio::buffer(maskedChunk, chunkSize);
  }
}

template <typename Socket>
asio::awaitable<void> BasicConnection<Socket>::Close() {
  co_await CloseFor(stream::CloseCause::Normal);
}

template <typename Socket>
asio::awaitable<void> BasicConnection<Socket>::CloseFor(stream::CloseCause cause) {
  co_await Shut(cause == stream::CloseCause::GoingAway ? GoingAwayFrame : NormalClosureFrame,
                std::chrono::steady_clock::now() + CloseWriteTimeout);
}

template <typename Socket>
asio::awaitable<void> BasicConnection<Socket>::CloseWithReason(const stream::CloseReason& reason) {
  if (!tunnelProtocol_) {
    co_await Close();
    co_return;
  }
  std::string payload{static_cast<char>(reason.code >> 8), static_cast<char>(reason.code & 0xFF)};
  payload += utf8::TruncateValid(reason.text, MaxControlPayload - payload.size());
  co_await Shut(payload, std::chrono::steady_clock::now() + CloseWriteTimeout);
}

template <typename Socket>
asio::awaitable<Error> BasicConnection<Socket>::EndSending() {
  if (!tunnelProtocol_) co_return Error(asio::error::operation_not_supported);
  const asio::const_buffer nothing;
  IoResult written = co_await WriteEach(std::span(&nothing, 1));
  if (!written.error) sendEnded_ = true;
  co_return written.error;
}

template <typename Socket>
asio::awaitable<Error> BasicConnection<Socket>::AwaitEnd() {
  std::array<std::uint8_t, 1> nothingMayCome;
  IoResult read = co_await Read(asio::buffer(nothingMayCome));
  co_return read.error;
}

template <typename Socket>
asio::awaitable<void> BasicConnection<Socket>::CloseUnresponsive(bool writeStuck) {
  std::optional<Deadline> deadline;
  if (!writeStuck) deadline = std::chrono::steady_clock::now() + ControlWriteTimeout;
  co_await Shut(NormalClosureFrame, deadline);
}

template <typename Socket>
asio::awaitable<void> BasicConnection<Socket>::Shut(std::string_view closeFrame,
                                                    std::optional<Deadline> deadline) {
  if (lifecycle_ == Lifecycle::ClosedLocally) co_return;
  lifecycle_ = Lifecycle::ClosedLocally;
  keepAlive_.Stop();
  if (deadline && writeState_ == WriteState::Open) {
    auto held = co_await writeLock_.Acquire(*deadline);
    // Nothing goes out behind a close frame or a write that failed.
    if (held && writeState_ == WriteState::Open) {
      writeState_ = WriteState::CloseSent;
      co_await WriteFrame(Opcode::Close, asio::buffer(closeFrame), deadline);
    }
  }
  // Reads and writes pending in other tasks fail now (as closed locally).
  stream::EndRelayedSocket(std::move(stream::TcpSocketOf(socket_)), PeerEnded());
}

template <typename Socket>
void BasicConnection<Socket>::StartKeepAlive(std::chrono::steady_clock::duration interval) {
  keepAlive_.Start(this->shared_from_this(), interval);
}

template <typename Socket>
typename BasicConnection<Socket>::Activity BasicConnection<Socket>::CurrentActivity() {
  error_code ignored;
  Activity activity{socketReads_, stream::TcpSocketOf(socket_).available(ignored) > 0, {}};
  if (writeLock_.IsHeld())
    activity.writeProgress = std::max(writeLock_.HeldSince(), lastWriteDone_);
  return activity;
}

template <typename Socket>
asio::awaitable<void> BasicConnection<Socket>::Ping(Deadline deadline) {
  co_await SendControl(Opcode::Ping, {}, deadline);
}

// The member templates are defined only in this source file, so another socket type needs an
// instantiation here and a matching extern declaration in the header.
template class BasicConnection<asio::ip::tcp::socket>;
template class BasicConnection<TlsStream>;

}  // namespace quarl::websocket
