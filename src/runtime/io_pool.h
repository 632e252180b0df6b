// One io_context per thread, with connections spread over them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quarl::runtime {

namespace asio = boost::asio;

// Each context is run by one thread, and a connection handed a context by Next stays on it: all
// its work then runs on one thread, with no strand to pass through and no wake-up of another
// thread between a read and the write it leads to.
class IoPool {
 public:
  explicit IoPool(unsigned threads);
  // Destroys what every context still holds before any context goes: work of one context may
  // hold another's (a relay that joins connections of two contexts).
  ~IoPool();

  // The first context: for the work that belongs to no one connection (listeners, registries).
  asio::io_context& Main() { return *contexts_.front(); }
  // The contexts' executors in turn.
  asio::any_io_executor Next();

  // Runs every context, each on a thread of its own (this one runs the first), until Stop.
  void Run(std::string_view program);
  void Stop();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  // An io_context whose handlers can be destroyed before it is.
  class Context : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void DestroyHandlers() { shutdown(); }
  };

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<WorkGuard> guards_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace quarl::runtime
