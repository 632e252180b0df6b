// A TLS stream over a TCP stream, either role: OpenSSL's record layer on buffers of our own.
// asio::ssl::stream moves every record through a 17 KiB BIO pair, one system call per 16 KiB
// record each way and a copy more; here one socket read brings what has arrived (up to
// InputSize) and is decrypted as a whole, and the records of one write leave in one system call.
#pragma once

#include "stream/buffer_cache.h"
#include "stream/write_all.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quarl::tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;

class Stream {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = beast::tcp_stream;

  // The TCP stream is made from `arg` (a socket, an executor), the session from `context`.
  template <typename Arg>
  Stream(Arg&& arg, asio::ssl::context& context)
      : next_(std::forward<Arg>(arg)), ssl_(NewSession(context)) {
    AttachTransport();
  }
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&&) = delete;
  ~Stream();

  executor_type get_executor() { return next_.get_executor(); }
  beast::tcp_stream& next_layer() { return next_; }
  const beast::tcp_stream& next_layer() const { return next_; }
  SSL* native_handle() { return ssl_; }

  template <typename Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    if (type == asio::ssl::stream_base::client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
    return Start<void(error_code)>(Handshaking{}, std::forward<Token>(token));
  }
  // Our close_notify, then the wait for the peer's.
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return Start<void(error_code)>(ShuttingDown{}, std::forward<Token>(token));
  }
  // What the records in hand hold, or the next one's once it has arrived.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return Start<void(error_code, std::size_t)>(Reading<MutableBuffers>{buffers},
                                                std::forward<Token>(token));
  }
  // Up to MaxWritePlaintext bytes of `buffers` as records, sent with one write. Output that a
  // read made (a key update's answer) leaves with the next write.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return Start<void(error_code, std::size_t)>(Writing<ConstBuffers>{buffers},
                                                std::forward<Token>(token));
  }
  // What can be read without waiting: from the records in hand, and from what the socket holds
  // now. asio::error::would_block when that is nothing.
  template <typename MutableBuffers>
  std::size_t ReadSomeNow(const MutableBuffers& buffers, error_code& ec) {
    Outcome outcome = Reading<MutableBuffers>{buffers}(*this);
    if (outcome.kind == Outcome::WantRead) {
      ec = Receive();
      if (ec) return 0;
      outcome = Reading<MutableBuffers>{buffers}(*this);
    }
    ec = outcome.kind == Outcome::WantRead ? error_code(asio::error::would_block) : outcome.error;
    return outcome.bytes;
  }

  // What a write can do without waiting: up to MaxWritePlaintext bytes of `buffers` as records,
  // sent as far as the socket takes them now; how many plaintext bytes were taken. Records the
  // socket does not take now leave first with the next write (Flushed is false until then).
  template <typename ConstBuffers>
  std::size_t WriteSomeNow(const ConstBuffers& buffers, error_code& ec) {
    const Outcome outcome = Writing<ConstBuffers>{buffers}(*this);
    if (outcome.kind == Outcome::Failed) {
      ec = outcome.error;
      return 0;
    }
    if (OutputPending() > 0) Sent(stream::SendNow(next_.socket(), Output(), ec));
    return outcome.bytes;
  }
  bool Flushed() const { return OutputPending() == 0; }

  // Socket reads take up to this much, as the pump reads: eight 16 KiB records at a time.
  static constexpr std::size_t InputSize = 128 * 1024;
  // A relay's batch (128 KiB) with its frame headers, so that it leaves as one write.
  static constexpr std::size_t MaxWritePlaintext = 132 * 1024;

 private:
  struct Outcome {
    enum Kind { Done, WantRead, Failed } kind = Done;
    std::size_t bytes = 0;
    error_code error;
  };

  struct Handshaking {
    static constexpr bool Flushes = true;
    Outcome operator()(Stream& s) const { return s.Handshake(); }
  };
  struct ShuttingDown {
    static constexpr bool Flushes = true;
    Outcome operator()(Stream& s) const { return s.Shutdown(); }
  };
  template <typename MutableBuffers>
  struct Reading {
    static constexpr bool Flushes = false;
    MutableBuffers buffers;
    Outcome operator()(Stream& s) const {
      Outcome total;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        const asio::mutable_buffer buffer(*it);
        // One record at a time, as long as records are in hand.
        for (std::size_t filled = 0; filled < buffer.size();) {
          Outcome part =
              s.Decrypt(static_cast<std::uint8_t*>(buffer.data()) + filled, buffer.size() - filled);
          // Bytes in hand are delivered first; a failure shows up again on the next read.
          if (part.kind != Outcome::Done) {
            if (total.bytes == 0) return part;
            return total;
          }
          filled += part.bytes;
          total.bytes += part.bytes;
        }
      }
      return total;
    }
  };
  template <typename ConstBuffers>
  struct Writing {
    static constexpr bool Flushes = true;
    ConstBuffers buffers;
    Outcome operator()(Stream& s) const {
      Outcome total;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        const asio::const_buffer buffer(*it);
        const std::size_t taken =
            s.Encrypt(static_cast<const std::uint8_t*>(buffer.data()), buffer.size(), total.bytes);
        total.bytes += taken;
        if (taken < buffer.size()) break;
      }
      s.SealStaged();
      s.ReleaseIdleOutput();
      if (s.writeError_) total = Outcome{Outcome::Failed, 0, std::exchange(s.writeError_, {})};
      return total;
    }
  };

  // Runs `action` until it is done: its output written first where it Flushes, the socket
  // waited for when it wants input.
  template <typename Action>
  struct Op {
    Stream& stream;
    Action action;
    enum class Phase { Starting, Flushing, Waiting, Completing } phase = Phase::Starting;
    Outcome outcome{};

    template <typename Self>
    void operator()(Self& self, error_code ec = {}, std::size_t sent = 0) {
      switch (phase) {
        case Phase::Starting:
          outcome = action(stream);
          // Done at once: the handler runs later, never inside the call that started the
          // operation (callers' loops would nest on the stack).
          if (!(Action::Flushes && stream.OutputPending() > 0) &&
              outcome.kind != Outcome::WantRead) {
            phase = Phase::Completing;
            asio::post(std::move(self));
            return;
          }
          break;
        case Phase::Completing:
          return Finish(self, outcome.error, outcome.bytes);
        case Phase::Flushing:
          stream.Sent(sent);
          if (ec) return Finish(self, ec, 0);
          break;
        case Phase::Waiting:
          if (ec) return Finish(self, ec, 0);
          ec = stream.Receive();
          if (ec == asio::error::would_block) return Wait(self);
          if (ec) return Finish(self, ec, 0);
          outcome = action(stream);
          break;
      }
      if (Action::Flushes && stream.OutputPending() > 0) {
        phase = Phase::Flushing;
        asio::async_write(stream.next_.socket(), stream.Output(), stream::TransferAllAtOnce{},
                          std::move(self));
        return;
      }
      if (outcome.kind == Outcome::WantRead) return Wait(self);
      Finish(self, outcome.error, outcome.bytes);
    }

    template <typename Self>
    void Wait(Self& self) {
      stream.ReleaseIdleBuffers();
      phase = Phase::Waiting;
      stream.next_.socket().async_wait(asio::socket_base::wait_read, std::move(self));
    }
    template <typename Self>
    static void Finish(Self& self, error_code ec, std::size_t bytes) {
      if constexpr (std::is_same_v<Action, Handshaking> || std::is_same_v<Action, ShuttingDown>) {
        self.complete(ec);
      } else {
        self.complete(ec, bytes);
      }
    }
  };

  template <typename Signature, typename Action, typename Token>
  auto Start(Action action, Token&& token) {
    return asio::async_compose<Token, Signature>(Op<Action>{*this, std::move(action)}, token,
                                                 next_.socket());
  }

  static SSL* NewSession(asio::ssl::context& context);
  // Points the session's transport (a BIO of our own) at this object.
  void AttachTransport();

  Outcome Handshake();
  Outcome Shutdown();
  Outcome Decrypt(void* out, std::size_t size);
  // Takes up to `size` bytes into records (`already`: what this write has taken before),
  // staging small pieces so that a frame header and its payload share a record.
  std::size_t Encrypt(const std::uint8_t* data, std::size_t size, std::size_t already);
  // The staged bytes as one record.
  void SealStaged();
  Outcome Failure(int result);
  void ReleaseIdleBuffers();
  // Reads what the socket has now into the input; would_block when it has nothing.
  error_code Receive();

  std::size_t OutputPending() const { return outputTail_ - outputHead_; }
  asio::const_buffer Output() const {
    return asio::buffer(output_.get() + outputHead_, OutputPending());
  }
  void Sent(std::size_t bytes);
  // Gives the output buffer back when it holds nothing to send.
  void ReleaseIdleOutput();

  // The session's transport: OpenSSL reads from the input and writes to the output.
  static int TransportRead(BIO* bio, char* out, int size);
  static int TransportWrite(BIO* bio, const char* data, int size);
  static long TransportControl(BIO* bio, int command, long number, void* pointer);
  static BIO_METHOD* TransportMethod();

  // The record layer's output bound: a write's plaintext with its records' overhead, and room
  // for what a read may add meanwhile.
  static constexpr std::size_t OutputSize = MaxWritePlaintext + 16 * 1024;
  static constexpr std::size_t StageSize = 16 * 1024;  // one record's plaintext
  // Held only while bytes are in them: an idle stream holds neither.
  using InputBuffers = stream::BufferCache<InputSize, 16>;
  using OutputBuffers = stream::BufferCache<OutputSize + StageSize, 16>;

  beast::tcp_stream next_;
  SSL* ssl_;
  InputBuffers::Buffer input_;
  std::size_t inputHead_ = 0;
  std::size_t inputTail_ = 0;
  bool inputEnded_ = false;       // the socket's end has been read
  OutputBuffers::Buffer output_;  // the records to send, then the stage
  std::size_t outputHead_ = 0;
  std::size_t outputTail_ = 0;
  std::size_t staged_ = 0;
  error_code writeError_;
};

// Writes all of `buffers` as records, as stream::WriteAll does on a plain socket: what is
// encrypted and taken by the socket at once completes here, with the same turn of the event loop
// every so often (stream::MayCompleteAtOnce); only the rest waits.
template <typename ConstBuffers>
asio::awaitable<std::pair<error_code, std::size_t>> WriteAll(Stream& stream,
                                                             const ConstBuffers& buffers) {
  error_code ec;
  const std::size_t taken = stream.WriteSomeNow(buffers, ec);
  const std::size_t total = asio::buffer_size(buffers);
  if (ec || (taken == total && stream.Flushed())) {
    if (!ec && !stream::MayCompleteAtOnce()) co_await asio::post(asio::use_awaitable);
    co_return std::pair(ec, taken);
  }
  constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
  if (taken == total) {
    // All of it is records, some still to send: a write of nothing sends them.
    auto [flushError, none] = co_await stream.async_write_some(asio::const_buffer{}, asTuple);
    co_return std::pair(flushError, taken);
  }
  // Each write sends the records left over before its own.
  auto [writeError, written] = co_await asio::async_write(stream, stream::RestOf(buffers, taken),
                                                          stream::TransferAllAtOnce{}, asTuple);
  co_return std::pair(writeError, taken + written);
}

}  // namespace quarl::tls
