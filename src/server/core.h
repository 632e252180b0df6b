// The process-wide holder of what start-up keeps alive for the process's lifetime.
#pragma once

#include "profiling/agent.h"

#include <memory>
#include <utility>

namespace quarl::server {

class core {
 public:
  // Written once by start-up before serving begins, read-only afterwards: no lock.
  void SetAgent(std::shared_ptr<profiling::Agent> handle) { agent = std::move(handle); }
  const std::shared_ptr<profiling::Agent>& GetAgent() const { return agent; }

 private:
  std::shared_ptr<profiling::Agent> agent;
};

// The process's one holder, made on first use.
core& GetCore();

}  // namespace quarl::server
