// A small CPU profiling agent: samples the process's stacks on SIGPROF and reports them, as
// collapsed stacks, to a monitoring service over plain HTTP on a schedule of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quarl::profiling {

struct AgentOptions {
  std::string applicationName;
  // Base address of the monitoring service, "http://host[:port][/prefix]". We know no default
  // service, so empty leaves the agent off; https is not supported and leaves it off too.
  std::string serverAddress;
  // 40 lower-case hex characters, anything else leaves the agent off. Held in memory only:
  // never logged, shown or written anywhere.
  std::string accessKey;
  // Host name reported with every window; empty takes the system's host name.
  std::string hostName;
  std::chrono::milliseconds uploadInterval = std::chrono::seconds(10);
  int sampleRate = 100;  // samples per second of process CPU time, 1..1000
  bool disableAutomaticProfiling = false;
  // Off: the agent writes nothing at all. On: failed uploads are logged (never the key).
  bool debugLogging = false;
};

// Options for `applicationName` with the key from QUARL_PROFILER_KEY and the service address
// from QUARL_PROFILER_URL; unset variables leave the fields empty (and so the agent off).
AgentOptions FromEnvironment(std::string applicationName);

struct AgentStats {
  std::uint64_t samples = 0;        // stacks taken from the sampler so far
  std::uint64_t uploads = 0;        // windows the service accepted (2xx)
  std::uint64_t failedUploads = 0;  // windows lost to connection, timeout or status failures
};

class Agent {
 public:
  ~Agent();  // stops
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Whether this agent samples and reports: from Start until Stop. Never when the options leave it
  // off, or when another agent of this process already owns the process-wide SIGPROF timer.
  bool Profiling() const;
  AgentStats Stats() const;

  // Disarms the timer and ends the background thread promptly, an upload under way included.
  // The samples of the unfinished window are dropped, so Stop never waits on the service.
  // Idempotent; not to be called from the agent's own thread.
  void Stop();

 private:
  struct Impl;  // keeps Asio and Beast out of this header
  explicit Agent(std::unique_ptr<Impl> impl);
  friend std::shared_ptr<Agent> Start(AgentOptions options);

  std::unique_ptr<Impl> impl_;
};

// Starts an agent and returns at once; sampling and reporting run on a background thread.
// Failures are silent and never affect the rest of the process.
std::shared_ptr<Agent> Start(AgentOptions options);

}  // namespace quarl::profiling
