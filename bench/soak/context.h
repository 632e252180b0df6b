// What the run's tasks share. One thread runs them all, and it outlives the io_context's run.
#pragma once

#include "management.h"
#include "options.h"
#include "report.h"
#include "server_process.h"
#include "support.h"
#include "tunnels.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

namespace quarl::bench::soak {

struct Context {
  Context(asio::io_context& io, Options options)
      : io(io),
        options(std::move(options)),
        api(io.get_executor(), this->options.apiHost, this->options.apiPort) {}

  asio::io_context& io;  // stopped when the run has ended or the server has died
  const Options options;
  const ManagementApi api;
  const Pattern pattern;
  Dice dice;
  Timeline timeline;
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  Tally tally;
  ServerFigures server;
  std::uint64_t nextId = 1;  // of the next tunnel connection
  int workersRunning = 0;
  int faultsRunning = 0;
  int backendSessions = 0;
  bool finished = false;
};

}  // namespace quarl::bench::soak
