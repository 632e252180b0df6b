/*
 * Lets a coroutine on one executor use a connection that belongs to another. UsedFrom adds the
 * wrapper only when the two executors differ. The wrapper builds the inner operation, spawns it on
 * the connection's executor and hands its result to the caller; the address getters skip that and
 * call straight through.
 */
#include "stream/conn_on_executor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::stream {

namespace {

class ConnOnExecutor final : public StreamConn {
 public:
  ConnOnExecutor(asio::any_io_executor here, std::shared_ptr<StreamConn> conn)
      : here_(std::move(here)), conn_(std::move(conn)), there_(conn_->GetExecutor()) {}

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    return There(conn_->Read(buffer));
  }
  asio::awaitable<IoResult> ReadAvailable(asio::mutable_buffer buffer) override {
    return There(conn_->ReadAvailable(buffer));
  }
  asio::awaitable<void> WaitReadable() override { return There(conn_->WaitReadable()); }
  asio::awaitable<IoResult> Write(asio::const_buffer bytes) override {
    return There(conn_->Write(bytes));
  }
  // The span, like the buffers of Read and Write, is passed on uncopied, so what it refers to must
  // stay valid until the awaitable completes.
  asio::awaitable<IoResult> WriteEach(std::span<const asio::const_buffer> pieces) override {
    return There(conn_->WriteEach(pieces));
  }
  asio::awaitable<void> Close() override { return There(conn_->Close()); }
  asio::awaitable<void> CloseFor(CloseCause cause) override {
    return There(conn_->CloseFor(cause));
  }
  asio::awaitable<void> CloseWithReason(const CloseReason& reason) override {
    return There(conn_->CloseWithReason(reason));
  }
  asio::awaitable<Error> EndSending() override { return There(conn_->EndSending()); }
  asio::awaitable<Error> AwaitEnd() override { return There(conn_->AwaitEnd()); }
  Endpoint LocalAddr() const override { return conn_->LocalAddr(); }
  Endpoint RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string_view ForwardedFor() const override { return conn_->ForwardedFor(); }
  // Answers with the caller's side, so UsedFrom given this object and the same executor again adds
  // no second layer.
  asio::any_io_executor GetExecutor() override { return here_; }

 private:
  // The operation runs as a task on the connection's executor, holding the connection; the
  // caller's coroutine resumes on its own.
  template <typename T>
  asio::awaitable<T> There(asio::awaitable<T> operation) {
    // With use_awaitable nothing is spawned until the caller awaits the result.
    return asio::co_spawn(there_, std::move(operation), asio::use_awaitable);
  }

  asio::any_io_executor here_;
  std::shared_ptr<StreamConn> conn_;
  // Declared after conn_ because its initializer reads conn_, and members are initialized in
  // declaration order.
  asio::any_io_executor there_;
};

}  // namespace

std::shared_ptr<StreamConn> UsedFrom(asio::any_io_executor here, std::shared_ptr<StreamConn> conn) {
  // `conn` must not be null: it is dereferenced at once.
  if (conn->GetExecutor() == here) return conn;
  return std::make_shared<ConnOnExecutor>(std::move(here), std::move(conn));
}

}  // namespace quarl::stream
