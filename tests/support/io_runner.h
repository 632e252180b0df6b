// An io_context served by background threads, with a way to run a coroutine to completion from
// the test's own thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarl::testing {

class IoRunner {
 public:
  explicit IoRunner(int threads = 2) : guard_(context_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~IoRunner() { Stop(); }

  // Stops the context and joins its threads; what other contexts hand it later is dropped with
  // it. Runners that hand each other work are stopped together before either is destroyed.
  void Stop() {
    guard_.reset();
    context_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Destroys the handlers the context still holds (after Stop): runners whose work holds each
  // other's have theirs destroyed before either runner is.
  void DestroyHandlers() { context_.DestroyHandlers(); }

  boost::asio::any_io_executor Executor() { return context_.get_executor(); }

  // Runs the coroutine on the context and waits (bounded) for its result.
  template <typename T>
  T Run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto future = boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish in time");
    }
    return future.get();
  }

 private:
  struct Context : boost::asio::io_context {
    void DestroyHandlers() { shutdown(); }
  };
  Context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace quarl::testing
