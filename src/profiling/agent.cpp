#include "profiling/agent.h"

#include "stream/deadline.h"
#include "utils/logx/logx.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quarl::profiling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using namespace std::chrono_literals;

namespace {

constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);

constexpr int SkippedFrames = 2;  // the signal handler and the kernel's signal trampoline
constexpr int MaxFrames = 64;
// Nothing is drained while an upload is awaited: at 100 samples per CPU second, 5 s leave 500 for
// each busy core, so the ring covers about two cores for that long. 1024 also divides 2^32, so the
// slot order continues unbroken when `nextSlot` wraps.
constexpr std::size_t RingSlots = 1024;
constexpr auto DrainPeriod = 100ms;
constexpr auto UploadTimeout = 5s;
constexpr std::size_t MaxReplyBody = 64 * 1024;
constexpr std::size_t MaxCachedNames = 100000;

// ---- Sampler: process-wide, since SIGPROF and ITIMER_PROF are. ----

enum SlotState : std::uint32_t { Empty, Writing, Full };

// `state` guards the two plain fields. The handler takes a slot from Empty through Writing to
// Full, and the reader returns it to Empty; whoever made the last change decides who may touch
// `depth` and `frames`.
struct Slot {
  std::atomic<std::uint32_t> state{Empty};
  int depth = 0;
  void* frames[SkippedFrames + MaxFrames];
};

Slot ring[RingSlots];
std::atomic<std::uint32_t> nextSlot{0};
std::atomic<bool> sampling{false};
std::atomic<bool> samplerOwned{false};
// An atomic built on a lock could deadlock when the signal interrupts the very thread that holds
// that lock.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Signal context: lock-free atomics and the primed backtrace() only; no allocation, locks or I/O.
void OnProfilingSignal(int) {
  // The signal can land between a failed call and the interrupted code's look at errno, so the
  // value is put back at the end.
  const int savedErrno = errno;
  if (sampling.load(std::memory_order_relaxed)) {
    Slot& slot = ring[nextSlot.fetch_add(1, std::memory_order_relaxed) % RingSlots];
    std::uint32_t expected = Empty;
    // A slot the reader has not emptied yet means it is behind: drop this sample.
    if (slot.state.compare_exchange_strong(expected, Writing, std::memory_order_acquire)) {
      slot.depth = backtrace(slot.frames, SkippedFrames + MaxFrames);
      // The release pairs with the acquire load in DrainSamples: a reader that sees Full also sees
      // the depth and frames written before it.
      slot.state.store(Full, std::memory_order_release);
    }
  }
  errno = savedErrno;
}

// Leaves slots in Writing alone, since a handler is still filling them. Such a slot can turn Full
// later, so ArmSampler discards once more before it starts.
void DiscardSamples() {
  for (auto& slot : ring) {
    std::uint32_t expected = Full;
    slot.state.compare_exchange_strong(expected, Empty, std::memory_order_acq_rel);
  }
}

// Takes the process's SIGPROF timer; false if another agent holds it or the system refuses.
bool ArmSampler(int rate) {
  bool expected = false;
  if (!samplerOwned.compare_exchange_strong(expected, true)) return false;

  // The first backtrace() loads the unwinder (dlopen, malloc): do it here, never in the handler.
  void* probe[4];
  backtrace(probe, 4);
  DiscardSamples();

  struct sigaction action {};
  action.sa_handler = OnProfilingSignal;
  action.sa_flags = SA_RESTART;  // interrupted system calls of other code resume
  sigemptyset(&action.sa_mask);
  // Installed before the timer is set, because the default action of SIGPROF ends the process.
  if (sigaction(SIGPROF, &action, nullptr) != 0) {
    samplerOwned = false;
    return false;
  }
  sampling = true;
  // Start keeps the rate within 1 to 1000, so this neither divides by zero nor reaches 0. A rate
  // of 100 gives 10000 us; a rate of 1 gives 1000000 us, split into 1 s and 0 us because tv_usec
  // must stay below a million.
  const long periodUs = 1000000 / rate;
  itimerval timer{};
  timer.it_interval.tv_sec = periodUs / 1000000;
  timer.it_interval.tv_usec = periodUs % 1000000;
  // A zero it_value would leave the timer disarmed whatever the interval says.
  timer.it_value = timer.it_interval;
  if (setitimer(ITIMER_PROF, &timer, nullptr) != 0) {
    sampling = false;
    samplerOwned = false;
    return false;
  }
  return true;
}

void DisarmSampler() {
  itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
  sampling = false;
  // The handler stays installed: a SIGPROF still pending would otherwise end the process.
  DiscardSamples();
  // Given up last, so another agent cannot arm the sampler while this one is still switching it
  // off.
  samplerOwned = false;
}

// Calls take(frames, count) for every finished sample, innermost frame first.
template <typename Take>
void DrainSamples(Take&& take) {
  for (auto& slot : ring) {
    if (slot.state.load(std::memory_order_acquire) != Full) continue;
    // A full slot of 66 frames yields 64. A stack holding nothing beyond the skipped frames yields
    // 0 or less and is dropped, though its slot is still freed.
    const int depth = slot.depth - SkippedFrames;
    // The frames are lent for the length of the call: the store below hands the slot back to the
    // handler, which may overwrite them.
    if (depth > 0) take(slot.frames + SkippedFrames, depth);
    slot.state.store(Empty, std::memory_order_release);
  }
}

// ---- Options ----

bool IsValidAccessKey(const std::string& key) {
  return key.size() == 40 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The service's base address, if it is one we can report to.
bool ParseServiceAddress(const std::string& text, urls::url& out) {
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) return false;
  if (parsed->scheme_id() != urls::scheme::http || parsed->host_address().empty()) return false;
  // port_number() is 0 for "host:0", for an empty port as in "host:" and for a number beyond
  // 65535, so one test refuses all three.
  if (parsed->has_port() && parsed->port_number() == 0) return false;
  // `parsed` is a view into `text`; the assignment copies it, so `out` does not depend on the
  // caller's string.
  out = *parsed;
  return true;
}

std::string SystemHostName() {
  char name[256] = {};
  // One byte is held back because a name cut short need not be terminated; the zeroed array then
  // ends it.
  if (gethostname(name, sizeof(name) - 1) != 0) return "unknown";
  return name;
}

// ---- Symbols ----

std::string Sanitise(std::string name) {
  // ';' separates frames and a line ends the stack in the collapsed format.
  for (auto& c : name) {
    if (c == ';') c = ':';
    // Without the cast, bytes of 0x80 and up would be negative where char is signed, and UTF-8
    // text would turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return name;
}

// Tries the symbol name, then the module with an offset, then the bare address. The offset does
// not depend on where the module was loaded: 0x7f0000001a2f in a module based at 0x7f0000000000
// ends in "+0x1a2f".
std::string Describe(std::uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0) {
    if (info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      // Names that are not mangled, such as those of C functions, fail to demangle and are kept as
      // they are. The text is copied before the buffer is freed.
      std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
      std::free(demangled);
      return Sanitise(std::move(name));
    }
    if (info.dli_fname != nullptr && info.dli_fbase != nullptr) {
      std::string module = info.dli_fname;
      module = module.substr(module.find_last_of('/') + 1);
      return Sanitise(fmt::format("{}+0x{:x}", module,
                                  address - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
    }
  }
  return fmt::format("0x{:x}", address);
}

}  // namespace

AgentOptions FromEnvironment(std::string applicationName) {
  AgentOptions options;
  options.applicationName = std::move(applicationName);
  if (const char* key = std::getenv("QUARL_PROFILER_KEY")) options.accessKey = key;
  if (const char* url = std::getenv("QUARL_PROFILER_URL")) options.serverAddress = url;
  return options;
}

// `window` and `names` have no lock, as they are used by the coroutine on the agent's thread
// alone. The counters and `profiling` are atomic because callers read them from other threads.
struct Agent::Impl {
  asio::awaitable<void> Run();
  void Collect();
  std::string Collapse();
  asio::awaitable<void> Upload(std::string body, std::chrono::system_clock::time_point from,
                               std::chrono::system_clock::time_point until);
  const std::string& Name(std::uintptr_t lookup);

  std::string applicationName;
  std::string hostName;
  urls::url service;
  std::string authorization;  // "Bearer <key>"
  std::chrono::milliseconds interval{};
  std::shared_ptr<logx::Logger> log;  // only with debug logging

  // Raw stacks of the current window, innermost frame first; owned by the agent's thread.
  std::map<std::vector<std::uintptr_t>, std::uint64_t> window;
  std::unordered_map<std::uintptr_t, std::string> names;

  std::atomic<std::uint64_t> samples{0};
  std::atomic<std::uint64_t> uploads{0};
  std::atomic<std::uint64_t> failedUploads{0};

  std::atomic<bool> profiling{false};  // from start until Stop
  // Held through the join, so a second caller of Stop returns after the thread has ended, not
  // while it is still ending.
  std::mutex stopMutex;
  std::thread thread;
  asio::io_context ioc{1};  // last: its pending coroutine goes before the state it points into
};

void Agent::Impl::Collect() {
  DrainSamples([this](void* const* frames, int depth) {
    std::vector<std::uintptr_t> stack(depth);
    for (int i = 0; i < depth; ++i) stack[i] = reinterpret_cast<std::uintptr_t>(frames[i]);
    ++window[std::move(stack)];
    samples.fetch_add(1, std::memory_order_relaxed);
  });
}

const std::string& Agent::Impl::Name(std::uintptr_t lookup) {
  // Clearing happens before the lookup, so the reference returned holds until the next call, which
  // may empty the cache.
  if (names.size() > MaxCachedNames) names.clear();  // libraries come and go
  auto [it, inserted] = names.try_emplace(lookup);
  if (inserted) it->second = Describe(lookup);
  return it->second;
}

std::string Agent::Impl::Collapse() {
  // Stacks that differ only in offsets within the same functions become one line.
  std::map<std::string, std::uint64_t> lines;
  for (const auto& [stack, count] : window) {
    std::string line;
    // Walks from the outermost caller inwards, the reverse of the stored order; for three frames i
    // is 2, 1, 0. The test comes before the decrement, so the unsigned index ends the loop
    // properly at 0 and an empty stack is skipped.
    for (std::size_t i = stack.size(); i-- > 0;) {
      // Callers hold return addresses, which may lie just past the call's function.
      const auto lookup = i == 0 ? stack[i] : stack[i] - 1;
      if (!line.empty()) line += ';';
      line += Name(lookup);
    }
    // Two raw stacks that both read "main;work", seen 3 and 4 times, end up as one line with 7.
    lines[line] += count;
  }
  // The next window starts empty here, before the upload is tried, so samples of a failed upload
  // are not sent again.
  window.clear();
  std::string body;
  for (const auto& [line, count] : lines) body += fmt::format("{} {}\n", line, count);
  return body;
}

asio::awaitable<void> Agent::Impl::Run() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto windowStart = std::chrono::system_clock::now();
  auto uploadAt = std::chrono::steady_clock::now() + interval;
  for (;;) {
    timer.expires_at(std::min(std::chrono::steady_clock::now() + DrainPeriod, uploadAt));
    auto [ec] = co_await timer.async_wait(AsTuple);
    if (ec) co_return;
    Collect();
    if (std::chrono::steady_clock::now() < uploadAt) continue;

    const auto windowEnd = std::chrono::system_clock::now();
    std::string body = Collapse();
    if (!body.empty()) co_await Upload(std::move(body), windowStart, windowEnd);
    windowStart = windowEnd;
    uploadAt += interval;
    if (uploadAt < std::chrono::steady_clock::now())
      uploadAt = std::chrono::steady_clock::now() + interval;
  }
}

asio::awaitable<void> Agent::Impl::Upload(std::string body,
                                          std::chrono::system_clock::time_point from,
                                          std::chrono::system_clock::time_point until) {
  const auto unixSeconds = [](std::chrono::system_clock::time_point t) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  urls::url target = service;
  std::string path = target.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  target.set_path(path + "/ingest");
  target.remove_fragment();
  auto params = target.params();
  params.clear();
  params.append({"name", applicationName});
  params.append({"hostname", hostName});
  params.append({"from", unixSeconds(from)});
  params.append({"until", unixSeconds(until)});
  params.append({"format", "folded"});

  http::request<http::string_body> request{http::verb::post, target.encoded_target(), 11};
  request.set(http::field::host, service.encoded_host_and_port());
  request.set(http::field::user_agent, "quarl-profiler");
  request.set(http::field::content_type, "text/plain");
  request.set(http::field::authorization, authorization);
  request.body() = std::move(body);
  request.prepare_payload();

  auto executor = co_await asio::this_coro::executor;
  std::string failure;
  asio::ip::tcp::resolver resolver(executor);
  const std::string port = service.has_port() ? std::string(service.port()) : "80";
  auto [resolveError, endpoints] =
      co_await resolver.async_resolve(service.host_address(), port, AsTuple);
  if (resolveError) {
    failure = resolveError.message();
  } else {
    asio::ip::tcp::socket socket(executor);
    // What went wrong, if anything.
    auto exchange = [&]() -> asio::awaitable<std::string> {
      auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, AsTuple);
      if (connectError) co_return connectError.message();
      auto [writeError, written] = co_await http::async_write(socket, request, AsTuple);
      if (writeError) co_return writeError.message();
      beast::flat_buffer buffer;
      http::response_parser<http::string_body> reply;
      reply.body_limit(MaxReplyBody);
      auto [readError, read] = co_await http::async_read(socket, buffer, reply, AsTuple);
      if (readError) co_return readError.message();
      const unsigned status = reply.get().result_int();
      co_return status / 100 == 2 ? std::string() : fmt::format("status {}", status);
    };
    // One deadline for connect, request and reply; the socket closes below either way.
    auto exchanging = exchange();
    auto [exchanged, timeoutError] =
        co_await stream::WithTimeout(std::move(exchanging), UploadTimeout);
    if (!timeoutError) {
      failure = std::move(exchanged);
    } else if (timeoutError == asio::error::timed_out) {
      // The words this log has always given a timeout.
      failure = beast::error_code(beast::error::timeout).message();
    } else {
      failure = timeoutError.Message();
    }
    beast::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  if (failure.empty()) {
    uploads.fetch_add(1, std::memory_order_relaxed);
  } else {
    failedUploads.fetch_add(1, std::memory_order_relaxed);
    if (log) log->Printf("profile upload failed: {}", failure);
  }
}

Agent::Agent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Agent::~Agent() {
  Stop();
}

bool Agent::Profiling() const {
  return impl_->profiling;
}

AgentStats Agent::Stats() const {
  return {impl_->samples.load(), impl_->uploads.load(), impl_->failedUploads.load()};
}

void Agent::Stop() {
  std::lock_guard lock(impl_->stopMutex);
  // Makes a second call do nothing, and likewise a call on an agent that was never switched on,
  // which must not disarm a sampler owned by another.
  if (!impl_->profiling.exchange(false)) return;
  DisarmSampler();
  impl_->ioc.stop();  // abandons a pending wait or upload at once
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Returns an agent even when it stays off, so callers need no null check and can ask Profiling
// instead.
std::shared_ptr<Agent> Start(AgentOptions options) {
  auto impl = std::make_unique<Agent::Impl>();
  const bool wanted = !options.disableAutomaticProfiling && IsValidAccessKey(options.accessKey) &&
                      ParseServiceAddress(options.serverAddress, impl->service);
  impl->applicationName = std::move(options.applicationName);
  impl->hostName = options.hostName.empty() ? SystemHostName() : std::move(options.hostName);
  if (wanted) impl->authorization = "Bearer " + options.accessKey;
  // Overwrites this copy of the key, which is possible now that the header value has been built
  // from it.
  std::fill(options.accessKey.begin(), options.accessKey.end(), '\0');
  impl->interval = options.uploadInterval > 0ms ? options.uploadInterval : 10s;
  if (options.debugLogging) impl->log = logx::NewGeneraLog("profiling");
  // A rate out of range falls back to the default rather than to the nearest bound: 5000 gives
  // 100, not 1000.
  const int rate = options.sampleRate >= 1 && options.sampleRate <= 1000 ? options.sampleRate : 100;

  std::shared_ptr<Agent> agent(new Agent(std::move(impl)));
  // An unwanted agent returns before ArmSampler is called and so leaves the sampler free for
  // another.
  if (!wanted || !ArmSampler(rate)) return agent;

  // The raw pointer stays valid for the thread because the destructor runs Stop, which joins the
  // thread before `impl_` is released.
  Agent::Impl* state = agent->impl_.get();
  // This queues the coroutine; its body begins when the thread below runs the context.
  asio::co_spawn(state->ioc, state->Run(), [](std::exception_ptr) {});
  try {
    state->thread = std::thread([state] {
      // The agent's own work is not profiled.
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGPROF);
      pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
      state->ioc.run();
    });
  } catch (const std::system_error&) {
    // Without a thread nothing would empty the ring, so the sampler is given back. `profiling` is
    // still false, which makes the later Stop a no-op.
    DisarmSampler();
    return agent;
  }
  state->profiling = true;
  return agent;
}

}  // namespace quarl::profiling
