#include "runtime/io_pool.h"

#include "runtime/run_io.h"

#include <algorithm>
#include <thread>

namespace quarl::runtime {

IoPool::IoPool(unsigned threads) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    // A hint of 1: each context is run by its one thread (other threads may still post to it).
    contexts_.push_back(std::make_unique<Context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

IoPool::~IoPool() {
  for (auto& context : contexts_) context->DestroyHandlers();
}

asio::any_io_executor IoPool::Next() {
  const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[index]->get_executor();
}

void IoPool::Run(std::string_view program) {
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    workers.emplace_back([this, i, program] { RunIoContext(*contexts_[i], program); });
  }
  RunIoContext(*contexts_.front(), program);
  for (auto& worker : workers) worker.join();
}

void IoPool::Stop() {
  for (auto& guard : guards_) guard.reset();
  for (auto& context : contexts_) context->stop();
}

}  // namespace quarl::runtime
