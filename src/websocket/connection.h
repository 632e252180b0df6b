// A WebSocket connection seen as a plain byte stream: incoming data messages are read as one
// stream, every Write leaves as one binary message. Our own RFC 6455 framing, either role.
#pragma once

#include "stream/buffer_cache.h"
#include "stream/stream_conn.h"
#include "tls/stream.h"
#include "websocket/frame.h"
#include "websocket/keep_alive.h"
#include "websocket/write_lock.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarl::websocket {

namespace asio = boost::asio;

// Over a plain TCP socket or a TLS stream (wss://, in either role).
template <typename Socket>
class BasicConnection : public stream::StreamConn,
                        public std::enable_shared_from_this<BasicConnection<Socket>> {
 public:
  // The socket has completed its opening handshake; `alreadyRead` holds bytes read behind it.
  BasicConnection(Socket socket, Role role, std::string_view alreadyRead = {});

  // Bytes of the current data message, as many as one socket read gives; messages are never
  // joined and empty ones are skipped. Pings are answered and a close is echoed on the way.
  asio::awaitable<stream::IoResult> Read(asio::mutable_buffer buffer) override;
  // What has arrived of the data messages, as one stream across their boundaries, up to the
  // first frame that Read has to handle (a control frame, a fault) or the first frame whose
  // header is not in hand.
  asio::awaitable<stream::IoResult> ReadAvailable(asio::mutable_buffer buffer) override;
  // Over a plain socket: waits with no buffer of the caller's until data is in hand or the socket
  // is readable, answering the pings and taking the pongs that come meanwhile, so that an idle
  // reader needs no buffer even while the peer keeps the connection alive. Over TLS it returns
  // at once.
  asio::awaitable<void> WaitReadable() override;
  // Over a plain socket, while nothing is in hand: the socket's readiness is the wait, and
  // TakeReadable takes what has come, answering pings and taking pongs (within a frame, it only
  // asks whether the socket is readable, and after the wait not even that). Over TLS, never.
  bool CanPark() override;
  void AsyncWaitReadable(std::shared_ptr<stream::ReadableListener> listener,
                         std::size_t tag) override;
  asio::awaitable<bool> TakeReadable(bool woken) override;
  // One unfragmented binary frame.
  asio::awaitable<stream::IoResult> Write(asio::const_buffer bytes) override;
  // One binary frame per piece; in the server role, up to MaxGatheredFrames of them leave in
  // one gathered write.
  asio::awaitable<stream::IoResult> WriteEach(std::span<const asio::const_buffer> pieces) override;
  // Sends close 1000 (waiting at most 5 s for a frame being written) and returns without
  // waiting for the peer's answer: reads and writes pending in other tasks fail at once, and
  // the socket ends as stream::EndRelayedSocket says. Later calls do nothing.
  asio::awaitable<void> Close() override;
  // The same with status 1001 "going away" for CloseCause::GoingAway.
  asio::awaitable<void> CloseFor(stream::CloseCause cause) override;
  // With the tunnel subprotocol: close with the reason's status and text (cut to fit a control
  // frame); otherwise as Close.
  asio::awaitable<void> CloseWithReason(const stream::CloseReason& reason) override;
  // With the tunnel subprotocol: one empty binary message, the end of this side's stream; later
  // writes fail, pings and the close still go out. Otherwise operation_not_supported.
  asio::awaitable<stream::Error> EndSending() override;
  // Reads on behind the peer's end of stream, answering pings, until its close (or a fault: a
  // data message after the end fails the protocol).
  asio::awaitable<stream::Error> AwaitEnd() override;
  // The keep-alive's close of a peer that is gone or stopped reading: a write that holds the
  // lock and is stuck (`writeStuck`) is not waited for, the socket ends at once and fails it;
  // otherwise the close frame goes out as Close sends it, within a second.
  asio::awaitable<void> CloseUnresponsive(bool writeStuck);

  stream::Endpoint LocalAddr() const override;
  stream::Endpoint RemoteAddr() const override { return remoteAddr_; }
  std::string_view ForwardedFor() const override { return forwardedFor_; }
  // Set once, before the connection is handed out.
  void SetForwardedFor(std::string forwardedFor) { forwardedFor_ = std::move(forwardedFor); }
  // Both sides agreed on the tunnel subprotocol in the handshake: an empty binary message is the
  // end of a stream (EndSending, and Read's asio::error::eof), and a failure has a reason. Set
  // once, before the connection is handed out.
  void UseTunnelProtocol() { tunnelProtocol_ = true; }
  bool UsesTunnelProtocol() const { return tunnelProtocol_; }
  // The caller as a trusted proxy in front named it (a PROXY header, X-Forwarded-For); set
  // once, before the connection is handed out.
  void SetRemoteAddr(stream::Endpoint client) { remoteAddr_ = stream::Unmapped(client); }
  // What the endpoint's admission handed out for this connection (a place under its tunnel's
  // connection limits), held until the connection is gone. Set once, before it is handed out.
  void SetAdmission(std::shared_ptr<void> admission) { admission_ = std::move(admission); }
  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }

  // Starts the keep-alive (websocket/keep_alive.h): a ping every `interval`, and the end of a
  // connection whose peer is gone. Once, on the connection's loop.
  void StartKeepAlive(std::chrono::steady_clock::duration interval);

  using Deadline = std::chrono::steady_clock::time_point;
  // What the keep-alive watches: the peer's signs of life and the progress of writing.
  struct Activity {
    std::uint64_t socketReads = 0;  // reads that brought bytes
    bool inputWaiting = false;      // bytes in the socket not read yet
    // While a write holds the write lock: when it last made progress (took the lock, or a
    // socket write of it completed).
    std::optional<Deadline> writeProgress;
  };
  Activity CurrentActivity();
  // A ping, unless the write lock stays taken past `deadline` or a close frame has gone out;
  // the ping's write is bounded by `deadline` too.
  asio::awaitable<void> Ping(Deadline deadline);
  bool IsClosing() const { return lifecycle_ == Lifecycle::ClosedLocally; }

 private:
  asio::awaitable<stream::Error> NextDataFrame();
  // Takes the next frame when its header is in hand and it is a data frame that NextDataFrame
  // would take as it is; leaves anything else to NextDataFrame.
  bool TakeBufferedDataFrame();
  bool MessageTooLong(const FrameHeader& header) const;
  // With the tunnel subprotocol, an empty binary message: the end of the peer's stream.
  bool IsEndOfStream(const FrameHeader& header) const;
  void StartDataFrame(const FrameHeader& header);
  // Reading has failed for good with `error`.
  void EndReading(const stream::Error& error);
  // Its close frame or its end of stream was read: nothing more can come from the peer.
  bool PeerEnded() const;
  // `mayWait`: wait for the peer when no payload byte is at hand (else return 0 bytes).
  asio::awaitable<stream::IoResult> ReadPayload(std::uint8_t* out, std::size_t capacity,
                                                bool mayWait);
  asio::awaitable<stream::Error> FillReadBuffer();
  // What the socket has now, into the read buffer (empty before); a failure is kept for the next
  // read that waits.
  void TakeArrived();
  // The size of the header of the ping or pong at the read position, whose whole frame is in
  // hand and valid; nullopt for anything else.
  std::optional<std::size_t> PingOrPongInHand(FrameHeader& header);
  // The payload of the control frame at the read position, all in hand, unmasked into `payload`.
  std::size_t TakeControlPayload(const FrameHeader& header,
                                 std::array<std::uint8_t, MaxControlPayload>& payload);
  // Where read bytes are kept: the big buffer while one is borrowed, else a small one, taken here
  // when there is none.
  std::uint8_t* ReadBuffer() {
    if (bigReadBuffer_) return bigReadBuffer_.get();
    if (!smallReadBuffer_) smallReadBuffer_ = SmallReadBuffers::Take();
    return smallReadBuffer_.get();
  }
  std::size_t ReadCapacity() const {
    return bigReadBuffer_ ? bigReadBuffer_.get_deleter().size : SmallReadBufferSize;
  }
  // Nothing is in hand: both buffers go back to the thread's cache.
  void GiveBackReadBuffers() {
    readHead_ = readTail_ = 0;
    bigReadBuffer_.reset();
    smallReadBuffer_.reset();
  }
  // After a read that filled the small buffer: a big one, holding what the small one held.
  void UseBigReadBuffer();
  asio::awaitable<stream::Error> HandleControlFrame(const FrameHeader& header,
                                                    std::span<const std::uint8_t> payload);
  asio::awaitable<stream::Error> FailProtocol(std::string_view reason);
  stream::Error MapReadError(const stream::error_code& ec) const;
  stream::Error MapWriteError(const stream::error_code& ec) const;
  // The error a write meets before it starts, when the write side takes no more frames.
  stream::Error WriteRefusal() const;
  // Writing has failed for good with `ec`.
  void FailWriting(const stream::error_code& ec);

  // Close's work: the close frame `closeFrame` unless the write lock or the frame's write takes
  // past `deadline` (none at all without `deadline`), then the socket's end.
  asio::awaitable<void> Shut(std::string_view closeFrame, std::optional<Deadline> deadline);
  // Sends a control frame unless a close frame has already gone out.
  asio::awaitable<void> SendControl(Opcode opcode, std::span<const std::uint8_t> payload,
                                    Deadline deadline);
  asio::awaitable<stream::error_code> WriteFrame(Opcode opcode, asio::const_buffer payload,
                                                 std::optional<Deadline> deadline);
  // Unmasked binary frames, headers and payloads in one gathered write (server role).
  asio::awaitable<stream::error_code> WriteBinaryFrames(
      std::span<const asio::const_buffer> payloads);
  // Masked binary frames copied into one buffer and sent with one write (client role); the
  // frames must fit in MaskedBatchSize.
  asio::awaitable<stream::error_code> WriteMaskedFrames(
      std::span<const asio::const_buffer> payloads);
  // How many of the leading payloads fit in one masked batch as frames.
  static std::size_t MaskedFramesThatFit(std::span<const asio::const_buffer> payloads);
  // A relay's write of whole frames: what the socket takes at once (as records, over TLS)
  // completes without a trip through the event loop (stream::WriteAll, tls::WriteAll).
  template <typename Buffers>
  asio::awaitable<stream::error_code> WriteFrames(const Buffers& frames);

  static constexpr std::size_t MaxGatheredFrames = 64;
  // A client masks a copy of what it sends: room for 128 KiB of payload with its frame headers,
  // taken only while writing.
  static constexpr std::size_t MaskedBatchSize = 128 * 1024 + 1024;
  using MaskedBatches = stream::BufferCache<MaskedBatchSize, 16>;
  // A quiet connection reads frames into a small buffer; one whose reads fill it borrows a big
  // one until it waits again or reading ends. Both come from the thread's cache, and a parked
  // connection, which holds no bytes, holds neither.
  static constexpr std::size_t SmallReadBufferSize = 256;
  static constexpr std::size_t BigReadBufferSize = 4096;
  using SmallReadBuffers = stream::BufferCache<SmallReadBufferSize, 16>;
  using ReadBuffers = stream::BufferCache<BigReadBufferSize, 256>;

  Socket socket_;
  Role role_;
  stream::Endpoint remoteAddr_;
  std::string forwardedFor_;
  std::shared_ptr<void> admission_;

  // Reading: bytes read past the current position, then the state of the current frame.
  SmallReadBuffers::Buffer smallReadBuffer_;
  ReadBuffers::Buffer bigReadBuffer_;
  std::size_t readHead_ = 0;
  std::size_t readTail_ = 0;
  std::uint64_t payloadRemaining_ = 0;
  std::uint64_t payloadOffset_ = 0;
  std::optional<MaskKey> payloadMask_;  // for a masked frame
  std::uint64_t messageLength_ = 0;
  enum class ReadState {
    BetweenMessages,      // the next data frame begins a message
    InFragmentedMessage,  // the next data frame must continue the message
    Ended,                // failed for good with readError_
  };
  ReadState readState_ = ReadState::BetweenMessages;
  stream::Error readError_;
  stream::error_code deferredReadError_;  // met by a read that already had bytes to return
  std::uint64_t socketReads_ = 0;         // reads that brought bytes: the peer's signs of life
  bool tunnelProtocol_ = false;
  bool peerStreamEnded_ = false;  // its end-of-stream message was read

  // Writing: one frame at a time; control frames from the reader wait their turn.
  WriteLock writeLock_;
  enum class WriteState {
    Open,
    CloseSent,  // our close frame has gone out: nothing may follow it
    Failed,     // a write failed with writeError_
  };
  WriteState writeState_ = WriteState::Open;
  stream::Error writeError_;
  Deadline lastWriteDone_;  // when a socket write last completed: the progress of writing
  bool sendEnded_ = false;  // our end-of-stream message has gone out: no data may follow it

  // Close has begun: from then on every operation fails as closed locally, and the socket
  // belongs to the lingering close.
  enum class Lifecycle { Open, ClosedLocally };
  Lifecycle lifecycle_ = Lifecycle::Open;

  KeepAlive<BasicConnection> keepAlive_;
};

using connection = BasicConnection<asio::ip::tcp::socket>;
using TlsStream = tls::Stream;
using TlsConnection = BasicConnection<TlsStream>;

extern template class BasicConnection<asio::ip::tcp::socket>;
extern template class BasicConnection<TlsStream>;

}  // namespace quarl::websocket
