#include "tls/stream.h"

#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarl::tls {

namespace {

// The most a record adds to its plaintext, whatever the cipher.
constexpr std::size_t RecordOverhead = SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD;

// OpenSSL's errors are read from its thread's queue after a call that failed: the queue must
// start empty. Clearing it costs more than looking at it, and it is nearly always empty.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

SSL* Stream::NewSession(asio::ssl::context& context) {
  SSL* ssl = SSL_new(context.native_handle());
  if (!ssl) {
    throw boost::system::system_error(
        error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()), "SSL_new");
  }
  // Renegotiation, which a write would have to read for, is refused.
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  return ssl;
}

BIO_METHOD* Stream::TransportMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quarl transport");
    BIO_meth_set_read(m, &Stream::TransportRead);
    BIO_meth_set_write(m, &Stream::TransportWrite);
    BIO_meth_set_ctrl(m, &Stream::TransportControl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

void Stream::AttachTransport() {
  BIO* bio = BIO_new(TransportMethod());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
}

Stream::Stream(Stream&& other) noexcept
    : next_(std::move(other.next_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      input_(std::move(other.input_)),
      inputHead_(other.inputHead_),
      inputTail_(other.inputTail_),
      inputEnded_(other.inputEnded_),
      output_(std::move(other.output_)),
      outputHead_(other.outputHead_),
      outputTail_(other.outputTail_),
      staged_(other.staged_),
      writeError_(other.writeError_) {
  if (ssl_) BIO_set_data(SSL_get_rbio(ssl_), this);
}

Stream::~Stream() {
  if (ssl_) SSL_free(ssl_);
}

int Stream::TransportRead(BIO* bio, char* out, int size) {
  auto& self = *static_cast<Stream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t held = self.inputTail_ - self.inputHead_;
  if (held == 0) {
    if (self.inputEnded_) return 0;
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t n = std::min(held, static_cast<std::size_t>(size));
  std::memcpy(out, self.input_.get() + self.inputHead_, n);
  self.inputHead_ += n;
  if (self.inputHead_ == self.inputTail_) {
    self.inputHead_ = self.inputTail_ = 0;
    self.input_.reset();
  }
  return static_cast<int>(n);
}

int Stream::TransportWrite(BIO* bio, const char* data, int size) {
  auto& self = *static_cast<Stream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!self.output_) self.output_ = OutputBuffers::Take();
  const auto n = static_cast<std::size_t>(size);
  if (OutputSize - self.outputTail_ < n) {
    // Only a read's output can meet a full buffer (a write reserves its room): it waits.
    BIO_set_retry_write(bio);
    return -1;
  }
  std::memcpy(self.output_.get() + self.outputTail_, data, n);
  self.outputTail_ += n;
  return size;
}

long Stream::TransportControl(BIO* bio, int command, long, void*) {
  auto& self = *static_cast<Stream*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // the operation that made the output sends it
    case BIO_CTRL_PENDING:
      return static_cast<long>(self.inputTail_ - self.inputHead_);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self.OutputPending());
    case BIO_CTRL_EOF:
      return self.inputEnded_ && self.inputTail_ == self.inputHead_;
    default:
      return 0;
  }
}

void Stream::ReleaseIdleBuffers() {
  // OpenSSL keeps a session's record buffers unless they are given back (it does so itself after
  // every record with SSL_MODE_RELEASE_BUFFERS: an allocation per record). Given back whenever
  // the stream waits for the peer with nothing in hand, an idle stream holds none. Buffers that
  // hold bytes stay.
  SSL_free_buffers(ssl_);
}

error_code Stream::Receive() {
  if (!input_) input_ = InputBuffers::Take();
  // OpenSSL asks for what a record still lacks and gets all of it while there is any: it wants
  // input only once it has taken every byte. Kept bytes move to the front all the same.
  if (inputHead_ > 0) {
    std::memmove(input_.get(), input_.get() + inputHead_, inputTail_ - inputHead_);
    inputTail_ -= inputHead_;
    inputHead_ = 0;
  }
  if (inputTail_ == InputSize) return asio::error::no_buffer_space;
  const ssize_t got = ::recv(next_.socket().native_handle(), input_.get() + inputTail_,
                             InputSize - inputTail_, MSG_DONTWAIT);
  const int failure = errno;
  if (got > 0) {
    inputTail_ += static_cast<std::size_t>(got);
    return {};
  }
  if (inputTail_ == 0) input_.reset();
  if (got == 0) {
    inputEnded_ = true;  // OpenSSL tells a close_notify from a cut-off stream
    return {};
  }
  if (failure == EAGAIN || failure == EWOULDBLOCK || failure == EINTR) {
    return asio::error::would_block;
  }
  return error_code(failure, asio::error::get_system_category());
}

void Stream::Sent(std::size_t bytes) {
  outputHead_ += bytes;
  ReleaseIdleOutput();
}

void Stream::ReleaseIdleOutput() {
  if (outputHead_ == outputTail_ && staged_ == 0) {
    outputHead_ = outputTail_ = 0;
    output_.reset();
  }
}

Stream::Outcome Stream::Failure(int result) {
  const int reason = SSL_get_error(ssl_, result);
  switch (reason) {
    case SSL_ERROR_WANT_READ:
      return {Outcome::WantRead, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {Outcome::Failed, 0, asio::error::eof};
    case SSL_ERROR_SSL: {
      const unsigned long packed = ERR_get_error();
      if (ERR_GET_REASON(packed) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return {Outcome::Failed, 0, asio::ssl::error::stream_truncated};
      }
      return {Outcome::Failed, 0,
              error_code(static_cast<int>(packed), asio::error::get_ssl_category())};
    }
    case SSL_ERROR_SYSCALL:
      return {Outcome::Failed, 0,
              inputEnded_ ? error_code(asio::ssl::error::stream_truncated)
                          : error_code(asio::ssl::error::unspecified_system_error)};
    default:
      return {Outcome::Failed, 0, asio::ssl::error::unexpected_result};
  }
}

Stream::Outcome Stream::Handshake() {
  ClearErrors();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return {};
  return Failure(result);
}

Stream::Outcome Stream::Shutdown() {
  ClearErrors();
  int result = SSL_shutdown(ssl_);
  // 0: ours has gone out; the second call waits for the peer's.
  if (result == 0) result = SSL_shutdown(ssl_);
  if (result == 1) return {};
  return Failure(result);
}

Stream::Outcome Stream::Decrypt(void* out, std::size_t size) {
  ClearErrors();
  std::size_t got = 0;
  if (SSL_read_ex(ssl_, out, size, &got) == 1) return {Outcome::Done, got, {}};
  return Failure(0);
}

std::size_t Stream::Encrypt(const std::uint8_t* data, std::size_t size, std::size_t already) {
  if (writeError_) return 0;
  if (!output_) output_ = OutputBuffers::Take();
  std::uint8_t* const stage = output_.get() + OutputSize;
  std::size_t taken = 0;
  while (taken < size && already + taken < MaxWritePlaintext) {
    const std::size_t left = std::min(size - taken, MaxWritePlaintext - already - taken);
    if (staged_ == 0 && left >= StageSize) {
      // Whole records straight from the caller's bytes.
      const std::size_t whole = left - left % StageSize;
      const std::size_t records = whole / StageSize;
      if (OutputSize - outputTail_ < whole + records * RecordOverhead) break;
      ClearErrors();
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, data + taken, whole, &written) != 1) {
        writeError_ = Failure(0).error;
        if (!writeError_) writeError_ = asio::ssl::error::unexpected_result;
        break;
      }
      taken += written;
      continue;
    }
    const std::size_t piece = std::min(left, StageSize - staged_);
    if (OutputSize - outputTail_ < staged_ + piece + RecordOverhead) break;
    std::memcpy(stage + staged_, data + taken, piece);
    staged_ += piece;
    taken += piece;
    if (staged_ == StageSize) SealStaged();
  }
  return taken;
}

void Stream::SealStaged() {
  if (staged_ == 0 || writeError_) return;
  const std::size_t size = std::exchange(staged_, 0);
  ClearErrors();
  std::size_t written = 0;
  if (OutputSize - outputTail_ < size + RecordOverhead ||
      SSL_write_ex(ssl_, output_.get() + OutputSize, size, &written) != 1) {
    writeError_ = Failure(0).error;
    if (!writeError_) writeError_ = asio::ssl::error::unexpected_result;
  }
}

}  // namespace quarl::tls
