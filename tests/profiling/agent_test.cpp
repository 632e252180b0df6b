/*
 * Runs a profiling agent against loopback HTTP servers inside the test process and checks what it
 * uploads, which settings keep it off and what it reports when uploads fail. Receiver records
 * requests on its own thread while the test thread burns CPU through BurnUntil, so that the
 * sampler has something to hit; the recorded bodies are then taken apart by Lines and
 * ParseStackLine. The request list and the connection count are shared by the two threads under
 * one mutex. ITIMER_PROF belongs to the whole process, so an agent has to be stopped or destroyed
 * before the next one can sample.
 */
#include "profiling/agent.h"

#include "support/log_capture.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarl::profiling {

// Named and exported so the reported stacks can be matched against it.
[[gnu::noipa]] double BurnCpuForProfiler(std::chrono::milliseconds span) {
  // Volatile makes each addition a real load and store. Without it the loop could be optimised
  // away, and the samples would land in the clock calls instead of here.
  volatile double sink = 0;
  const auto until = std::chrono::steady_clock::now() + span;
  // The clock is read once per 10000 additions, so the span can be overrun by one inner loop, and
  // most of the time is spent in this function's own frame.
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 10000; ++i) sink = sink + i * 0.5;
  }
  return sink;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// Errors arrive as the first tuple element instead of being thrown, so the coroutines below can
// end with a plain co_return when a socket closes.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
// Forty lower-case hex digits, the form the agent accepts. The rows of refused keys are made by
// changing its length, its case or one digit.
const std::string Key = "0123456789abcdef0123456789abcdef01234567";

struct Received {
  std::string method;
  std::string target;
  std::string authorization;
  std::string contentType;
  std::string body;
};

// A monitoring service stand-in on loopback: answers 200 and records every request.
class Receiver {
 public:
  // Port 0 lets the system pick an unused port, which Url() reads back. The thread starts in the
  // body, after every member is built, because Accept and Serve use the mutex and the vectors
  // declared below thread_.
  Receiver() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The join has to come before the members go, since the coroutines run on that thread and touch
  // them. stop() makes run() return even with an accept or a read still pending.
  ~Receiver() {
    ioc_.stop();
    thread_.join();
  }

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // Waits until `done(requests)` holds or the time is up; returns whether it held.
  template <typename Done>
  bool WaitUntil(Done done, std::chrono::milliseconds timeout = 10s) {
    // The predicate runs with the mutex held and is tried before any waiting, so a timeout of 0ms
    // is a plain poll of the current state. `done` must not call back into Requests() or
    // Connections(), which take the same mutex.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(requests_); });
  }
  std::vector<Received> Requests() {
    // A copy is returned, so the caller can walk it while further uploads are being recorded.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int Connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      // Each connection gets its own coroutine, so one that is kept open does not hold up the next
      // accept. All of them run on the single thread of ioc_.
      asio::co_spawn(ioc_, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(asio::ip::tcp::socket socket) {
    // Lives outside the loop because a read may take in bytes of the following request, which the
    // next round then finds here.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [readError, read] = co_await http::async_read(socket, buffer, request, asTuple);
      if (readError) co_return;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the reply is written, so a client that has its 200 can count on the
        // request being in the list. The reverse does not hold: a test that sees the request may
        // still be ahead of the client's own upload count.
        requests_.push_back({std::string(request.method_string()), std::string(request.target()),
                             std::string(request[http::field::authorization]),
                             std::string(request[http::field::content_type]), request.body()});
      }
      changed_.notify_all();
      http::response<http::string_body> reply{http::status::ok, 11};
      reply.body() = "ok";
      reply.keep_alive(request.keep_alive());
      // Sets Content-Length from the body. On a kept-alive connection this is how the client knows
      // where the reply ends.
      reply.prepare_payload();
      auto [writeError, written] = co_await http::async_write(socket, reply, asTuple);
      if (writeError) co_return;
    }
  }

  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context ioc_{1};
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> requests_;
  int connections_ = 0;
};

// An interval timer is off when its value is zero. The interval is checked too, so a disarmed
// timer has to be cleared completely for this to give false.
bool ProfTimerArmed() {
  itimerval current{};
  getitimer(ITIMER_PROF, &current);
  return current.it_value.tv_sec != 0 || current.it_value.tv_usec != 0 ||
         current.it_interval.tv_sec != 0 || current.it_interval.tv_usec != 0;
}

std::string HostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the last zero byte stays and ends the string even
  // if the name is cut.
  gethostname(name, sizeof(name) - 1);
  return name;
}

AgentOptions Options(std::string url, std::string key = Key) {
  AgentOptions options;
  options.applicationName = "quarl_tunnel";
  options.serverAddress = std::move(url);
  options.accessKey = std::move(key);
  options.uploadInterval = 200ms;
  return options;
}

// Burns CPU in short bursts until `done()` or the bounded time is up.
template <typename Done>
bool BurnUntil(Done done, std::chrono::seconds limit = 10s) {
  // `done` is asked before the deadline is looked at, so a condition that already holds gives true
  // without burning at all. The limit can be passed by about one 20 ms burst plus the time `done`
  // takes.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    BurnCpuForProfiler(20ms);
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A collapsed-stack line, "root;...;leaf count": its frames, root first, and its count.
struct StackLine {
  std::vector<std::string> frames;
  long count = 0;
};

bool ParseStackLine(const std::string& line, StackLine& out) {
  // The last space is the separator, since frame names may hold spaces themselves: "main;f(int,
  // long) 12" gives the frames "main" and "f(int, long)" and the count 12. A count starting with 0
  // is refused, which rules out both zero counts and padded ones.
  const auto space = line.rfind(' ');
  if (space == std::string::npos || space + 1 == line.size() || line[space + 1] == '0')
    return false;
  for (std::size_t i = space + 1; i < line.size(); ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  out.count = std::stol(line.substr(space + 1));
  out.frames.clear();
  std::istringstream stack(line.substr(0, space));
  for (std::string frame; std::getline(stack, frame, ';');) {
    // An empty frame, as in "a;;b 3", makes the whole line invalid. `out` may be partly filled by
    // then, so it counts only when true is returned.
    if (frame.empty()) return false;
    out.frames.push_back(frame);
  }
  return !out.frames.empty();
}

TEST(ProfilingAgent, PostsCollapsedStacksToService) {
  Receiver receiver;
  auto agent = Start(Options(receiver.Url()));
  ASSERT_TRUE(agent->Profiling());
  EXPECT_TRUE(ProfTimerArmed());

  const auto burnSeen = [](const std::vector<Received>& requests) {
    for (const auto& r : requests) {
      if (r.body.find("BurnCpuForProfiler") != std::string::npos) return true;
    }
    return false;
  };
  // Recorded by the receiver, and its reply read by the agent.
  ASSERT_TRUE(BurnUntil([&] {
    return receiver.WaitUntil(burnSeen, 0ms) && agent->Stats().uploads >= 1;
  })) << (receiver.Requests().empty() ? "no request" : receiver.Requests().back().body);
  // Stopping first freezes the counters and the request list, so the checks below look at a
  // finished run.
  agent->Stop();
  EXPECT_FALSE(agent->Profiling());
  EXPECT_FALSE(ProfTimerArmed());
  EXPECT_GT(agent->Stats().samples, 0u);
  EXPECT_GE(agent->Stats().uploads, 1u);

  // Taken after the stop, so no window can end later than this. It also pins the unit: times in
  // milliseconds would be about a thousand times larger and fail the upper bound.
  const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  long long previousUntil = 0;
  bool rootFirst = false;
  for (const auto& request : receiver.Requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.authorization, "Bearer " + Key);
    EXPECT_EQ(request.contentType, "text/plain");

    auto target = boost::urls::parse_origin_form(request.target);
    ASSERT_TRUE(target) << request.target;
    EXPECT_EQ(target->path(), "/ingest");
    std::map<std::string, std::string> query;
    // The values are percent-decoded here, so a host name with escaped characters still compares
    // equal.
    for (auto param : target->params()) query[param.key] = param.value;
    EXPECT_EQ(query["name"], "quarl_tunnel");
    EXPECT_EQ(query["hostname"], HostName());
    EXPECT_EQ(query["format"], "folded");
    const long long from = std::stoll(query["from"]);
    const long long until = std::stoll(query["until"]);
    EXPECT_LE(from, until);
    EXPECT_GE(from, previousUntil);  // windows follow one another
    EXPECT_LE(until, nowSeconds);
    EXPECT_GT(from, nowSeconds - 60);
    previousUntil = until;

    bool deep = false;
    for (const auto& line : Lines(request.body)) {
      StackLine stack;
      ASSERT_TRUE(ParseStackLine(line, stack)) << line;
      deep = deep || stack.frames.size() > 1;
      // Root first: main comes before the burning function it calls through the test body.
      const auto named = [&](const std::string& text) {
        return std::find_if(stack.frames.begin(), stack.frames.end(), [&](const std::string& f) {
          return f.find(text) != std::string::npos;
        });
      };
      const auto burn = named("BurnCpuForProfiler");
      // When no frame names main, named() gives the end iterator, which is not before `burn`, so
      // the line does not count. One matching line in the whole run is enough, since samples may
      // also come from other stacks.
      if (burn != stack.frames.end() && named("main") < burn) rootFirst = true;
    }
    EXPECT_TRUE(deep) << request.body;
  }
  EXPECT_TRUE(rootFirst);
}

TEST(ProfilingAgent, StaysOffWithoutValidSettings) {
  Receiver receiver;
  struct Row {
    const char* what;
    std::string url;
    std::string key;
    bool disabled = false;
  };
  const std::vector<Row> rows = {
      {"39-char key", receiver.Url(), Key.substr(1)},
      {"41-char key", receiver.Url(), Key + "0"},
      {"upper-case key", receiver.Url(), "0123456789ABCDEF0123456789abcdef01234567"},
      {"non-hex key", receiver.Url(), "g123456789abcdef0123456789abcdef01234567"},
      {"no key", receiver.Url(), ""},
      {"no address", "", Key},
      {"https address", "https" + receiver.Url().substr(4), Key},
      {"not an address", "127.0.0.1 nowhere", Key},
      {"switched off", receiver.Url(), Key, true},
  };
  // The agents are kept alive through the burn below; destroyed at once, they would have no time
  // to upload anything by mistake.
  std::vector<std::shared_ptr<Agent>> agents;
  for (const auto& row : rows) {
    auto options = Options(row.url, row.key);
    options.disableAutomaticProfiling = row.disabled;
    agents.push_back(Start(options));
    EXPECT_FALSE(agents.back()->Profiling()) << row.what;
  }
  EXPECT_FALSE(ProfTimerArmed());
  // Three upload intervals pass with CPU busy: nothing may reach the service.
  BurnUntil([] { return false; }, 1s);
  EXPECT_EQ(receiver.Connections(), 0);
  for (auto& agent : agents) EXPECT_EQ(agent->Stats().samples, 0u);
}

TEST(ProfilingAgent, SettingsFromEnvironment) {
  Receiver receiver;
  struct Row {
    const char* key;
    std::string url;
    bool profiling;
  };
  const std::vector<Row> rows = {
      {nullptr, "", false},
      {Key.c_str(), "", false},
      {nullptr, receiver.Url(), false},
      {Key.c_str(), receiver.Url(), true},
  };
  for (const auto& row : rows) {
    if (row.key) setenv("QUARL_PROFILER_KEY", row.key, 1);
    if (!row.url.empty()) setenv("QUARL_PROFILER_URL", row.url.c_str(), 1);
    auto options = FromEnvironment("quarl_tunnel");
    // Cleared as soon as the options are read, so that one row's values do not show up in the next
    // row or in another test.
    unsetenv("QUARL_PROFILER_KEY");
    unsetenv("QUARL_PROFILER_URL");

    EXPECT_EQ(options.applicationName, "quarl_tunnel");
    EXPECT_EQ(options.accessKey, row.key ? row.key : "");
    EXPECT_EQ(options.serverAddress, row.url);
    EXPECT_EQ(options.uploadInterval, 10s);
    EXPECT_EQ(options.sampleRate, 100);
    EXPECT_FALSE(options.debugLogging);

    auto agent = Start(options);
    EXPECT_EQ(agent->Profiling(), row.profiling) << row.url;
    EXPECT_EQ(ProfTimerArmed(), row.profiling);
    agent->Stop();
    EXPECT_FALSE(ProfTimerArmed());
  }
  EXPECT_EQ(receiver.Connections(), 0);  // ten seconds never passed
}

// A port nothing listens on: bound once, then released.
std::string ClosedUrl() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // The acceptor closes on return, so a later connect to this port is refused at once instead of
  // timing out.
  return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

TEST(ProfilingAgent, UnreachableServiceFailsQuietly) {
  for (bool debugLogging : {false, true}) {
    testing::Logs().Clear();
    auto options = Options(ClosedUrl());
    options.debugLogging = debugLogging;
    auto agent = Start(options);
    ASSERT_TRUE(agent->Profiling());
    EXPECT_TRUE(BurnUntil([&] { return agent->Stats().failedUploads >= 2; }));
    EXPECT_TRUE(agent->Profiling());
    EXPECT_GT(agent->Stats().samples, 0u);
    EXPECT_EQ(agent->Stats().uploads, 0u);
    agent->Stop();
    EXPECT_FALSE(ProfTimerArmed());

    // Compared after Stop(), when both figures are at rest: with debug logging there is one line
    // per failed upload, without it none.
    EXPECT_EQ(testing::Logs().Count("upload failed"),
              debugLogging ? agent->Stats().failedUploads : 0u)
        << "debug logging " << debugLogging;
    EXPECT_EQ(testing::Logs().Count(Key), 0u);
  }
}

// A service that takes the connection and never answers: the upload fails at its deadline, and
// the debug log gives the timeout in the words it always has.
TEST(ProfilingAgent, AServiceThatNeverAnswersFailsTheUploadAtItsDeadline) {
  testing::Logs().Clear();
  // Listening but never accepting: the system completes the connection and takes the request.
  asio::io_context ioc;
  asio::ip::tcp::acceptor silent(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto options = Options("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  options.debugLogging = true;
  auto agent = Start(options);
  ASSERT_TRUE(agent->Profiling());
  // The deadline is 5 s.
  EXPECT_TRUE(BurnUntil([&] { return agent->Stats().failedUploads >= 1; }, 15s));
  agent->Stop();
  EXPECT_EQ(agent->Stats().uploads, 0u);
  EXPECT_GE(testing::Logs().Count("profile upload failed: The socket was closed due to a timeout"),
            1u);
}

TEST(ProfilingAgent, OneSamplerPerProcess) {
  // The addresses do not matter here, since nothing is expected to arrive; what counts is who
  // holds the process's one profiling timer.
  auto first = Start(Options(ClosedUrl()));
  auto second = Start(Options(ClosedUrl()));
  EXPECT_TRUE(first->Profiling());
  EXPECT_FALSE(second->Profiling());
  first.reset();  // the destructor stops it and frees the timer
  EXPECT_FALSE(ProfTimerArmed());
  auto third = Start(Options(ClosedUrl()));
  EXPECT_TRUE(third->Profiling());
}

}  // namespace
}  // namespace quarl::profiling
