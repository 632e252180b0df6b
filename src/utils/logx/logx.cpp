#include "utils/logx/logx.h"

#include <unistd.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <unordered_map>
#include <utility>

namespace quarl::logx {

namespace {
std::atomic<Format> currentFormat{Format::Text};
std::atomic<std::uint64_t> linesDropped{0};

// Writes all of `bytes` unless the descriptor fails; false then.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Standard output: on the caller's thread, or through the queue once there is one. The queue,
// once set, stays for the life of the process.
class StandardOutputSink : public LineSink {
 public:
  void WriteLine(std::string_view line) override {
    if (QueuedSink* queue = queue_.load(std::memory_order_acquire)) {
      queue->WriteLine(line);
    } else {
      direct_.WriteLine(line);
    }
  }

  std::shared_ptr<QueuedSink> Queue() {
    std::lock_guard lock(mutex_);
    if (!owned_) {
      owned_ = std::make_shared<QueuedSink>(STDOUT_FILENO);
      queue_.store(owned_.get(), std::memory_order_release);
    }
    return owned_;
  }

 private:
  FdSink direct_{STDOUT_FILENO};
  std::mutex mutex_;
  std::shared_ptr<QueuedSink> owned_;
  std::atomic<QueuedSink*> queue_{nullptr};
};

std::shared_ptr<StandardOutputSink> StandardOutputInstance() {
  static const auto sink = std::make_shared<StandardOutputSink>();
  return sink;
}

std::string_view BaseName(std::string_view file) {
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return file;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "info";
}

// The prefix is glued to the date in the text layout ("quarl-client ", "WSServer"); as a
// logger's name it goes without the blanks.
std::string_view LoggerName(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == ' ') prefix.remove_suffix(1);
  return prefix;
}

std::shared_ptr<LineSink>& DefaultSinkSlot() {
  static std::shared_ptr<LineSink> slot = StandardOutput();
  return slot;
}
std::mutex defaultSinkMutex;

// Per kind of limited line: the second being counted, its lines, and the lines suppressed
// since the last report.
struct KindWindow {
  std::chrono::steady_clock::time_point start;
  int written = 0;
  std::uint64_t suppressed = 0;
};

struct Limiter {
  std::mutex mutex;
  std::unordered_map<std::string, KindWindow> kinds;
};

Limiter& KindLimiter() {
  static auto* limiter = new Limiter();  // used by loggers until the process ends
  return *limiter;
}

// Lines come in bursts (a tunnel connection writes a handful within a fraction of a
// millisecond): once woken by the first, a QueuedSink's writer gathers what follows for this
// long, so that the others wake nobody and the output takes them in one write.
constexpr auto GatherLines = std::chrono::milliseconds(2);
// A batch this large leaves at once.
constexpr std::size_t FullBatch = 64 << 10;

const Event LinesSuppressed{"log.suppressed", Level::Warn, "repeated log lines suppressed"};
const Event LinesDroppedEvent{"log.dropped", Level::Warn,
                              "log lines dropped: the output could not keep up"};
}  // namespace

void FdSink::WriteLine(std::string_view line) {
  std::lock_guard lock(mutex_);
  // One write per line keeps lines whole; a failed output must not take the server down.
  WriteAll(fd_, line);
}

struct QueuedSink::Shared {
  Shared(int descriptor, std::size_t bytes) : fd(descriptor), capacity(bytes) {}

  const int fd;
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable changed;  // lines to write, a close, or the writer has caught up
  std::string pending;              // whole lines, at most `capacity` bytes
  std::uint64_t droppedUnreported = 0;
  std::uint64_t dropped = 0;
  bool closing = false;
  bool writing = false;        // the writer holds a batch taken from `pending`
  bool writerWaiting = false;  // the writer waits for a first line: an append must wake it
};

QueuedSink::QueuedSink(int fd, std::size_t capacity)
    : shared_(std::make_shared<Shared>(fd, capacity)), writer_(WriterLoop, shared_) {}

QueuedSink::~QueuedSink() {
  Close(std::chrono::seconds(1));
}

void QueuedSink::WriteLine(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closing || shared_->pending.size() + line.size() > shared_->capacity) {
      // After the close nothing more is written, nor told.
      if (!shared_->closing) ++shared_->droppedUnreported;
      ++shared_->dropped;
      linesDropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const bool belowFull = shared_->pending.size() < FullBatch;
    shared_->pending.append(line);
    wake = shared_->writerWaiting || (belowFull && shared_->pending.size() >= FullBatch);
  }
  if (wake) shared_->changed.notify_all();
}

std::uint64_t QueuedSink::Dropped() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->dropped;
}

bool QueuedSink::Close(std::chrono::steady_clock::duration limit) {
  if (!writer_.joinable()) return true;
  bool finished = false;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->closing = true;
    shared_->changed.notify_all();
    finished = shared_->changed.wait_for(lock, limit, [&] {
      return !shared_->writing && shared_->pending.empty() && shared_->droppedUnreported == 0;
    });
  }
  // A writer stuck on its descriptor keeps the shared state alive and ends with the process.
  if (finished) {
    writer_.join();
  } else {
    writer_.detach();
  }
  return finished;
}

void QueuedSink::WriterLoop(std::shared_ptr<Shared> shared) {
  std::string batch;
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->writerWaiting = true;
    shared->changed.wait(lock, [&] {
      return !shared->pending.empty() || shared->droppedUnreported > 0 || shared->closing;
    });
    shared->writerWaiting = false;
    if (shared->pending.empty() && shared->droppedUnreported == 0) break;  // closing, all out
    shared->changed.wait_for(
        lock, GatherLines, [&] { return shared->closing || shared->pending.size() >= FullBatch; });
    batch.clear();
    std::swap(batch, shared->pending);
    const std::uint64_t dropped = std::exchange(shared->droppedUnreported, 0);
    shared->writing = true;
    lock.unlock();
    // The lines dropped came after those taken here, so their count follows them.
    if (dropped > 0) {
      const std::string message =
          fmt::format("log: {} lines dropped: the output could not keep up", dropped);
      const auto where = std::source_location::current();
      batch += CurrentFormat() == Format::Text
                   ? FormatLine("", std::time(nullptr), where.file_name(), where.line(), message)
                   : FormatJsonLine("log", std::chrono::system_clock::now(), where.file_name(),
                                    where.line(), LinesDroppedEvent.level, LinesDroppedEvent.key,
                                    LinesDroppedEvent.message, {{"dropped", dropped}});
    }
    WriteAll(shared->fd, batch);
    lock.lock();
    shared->writing = false;
    shared->changed.notify_all();
  }
}

std::shared_ptr<LineSink> StandardOutput() {
  return StandardOutputInstance();
}

std::shared_ptr<QueuedSink> QueueStandardOutput() {
  return StandardOutputInstance()->Queue();
}

std::uint64_t LinesDropped() {
  return linesDropped.load(std::memory_order_relaxed);
}

std::shared_ptr<LineSink> SetDefaultSink(std::shared_ptr<LineSink> sink) {
  std::lock_guard lock(defaultSinkMutex);
  std::swap(DefaultSinkSlot(), sink);
  return sink;
}

std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "text") return Format::Text;
  if (name == "json") return Format::Json;
  return std::nullopt;
}

void SetFormat(Format format) {
  currentFormat.store(format, std::memory_order_relaxed);
}

Format CurrentFormat() {
  return currentFormat.load(std::memory_order_relaxed);
}

Logger::Logger(std::string prefix, std::shared_ptr<LineSink> sink)
    : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void Logger::Write(const std::source_location& where, std::string_view message) const {
  if (CurrentFormat() == Format::Json) {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    sink_->WriteLine(FormatJsonLine(prefix_, std::chrono::system_clock::now(), where.file_name(),
                                    where.line(), Level::Info, {}, message, {}));
    return;
  }
  sink_->WriteLine(
      FormatLine(prefix_, std::time(nullptr), where.file_name(), where.line(), message));
}

bool Logger::Admit(std::string_view kind, const std::source_location& where) const {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t suppressed = 0;
  {
    Limiter& limiter = KindLimiter();
    std::lock_guard lock(limiter.mutex);
    auto [it, added] = limiter.kinds.try_emplace(std::string(kind));
    KindWindow& window = it->second;
    if (added || now - window.start >= std::chrono::seconds(1)) {
      window.start = now;
      window.written = 0;
      suppressed = std::exchange(window.suppressed, 0);
    }
    if (window.written >= LimitedLinesPerSecond) {
      ++window.suppressed;
      return false;
    }
    ++window.written;
  }
  if (suppressed > 0) {
    const std::string text =
        fmt::format("log: {} \"{}\" lines suppressed: at most {} a second of a kind are written",
                    suppressed, kind, LimitedLinesPerSecond);
    if (CurrentFormat() == Format::Text) {
      Write(where, text);
    } else {
      WriteEvent(where, LinesSuppressed, {{"kind", kind}, {"suppressed", suppressed}});
    }
  }
  return true;
}

void Logger::WriteEvent(const std::source_location& where, const Event& event,
                        Fields fields) const {
  sink_->WriteLine(FormatJsonLine(prefix_, std::chrono::system_clock::now(), where.file_name(),
                                  where.line(), event.level, event.key, event.message, fields));
}

std::string FormatUtcTime(std::chrono::system_clock::time_point when) {
  const auto sinceEpoch = when.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  // Times formatted one after another mostly share their second: it is converted once.
  thread_local std::optional<std::time_t> cachedSecond;
  thread_local std::string cachedText;
  const std::time_t whole = seconds.count();
  if (cachedSecond != whole) {
    std::tm utc{};
    gmtime_r(&whole, &utc);
    cachedText = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    cachedSecond = whole;
  }
  std::string out;
  out.reserve(cachedText.size() + 5);
  fmt::format_to(std::back_inserter(out), "{}.{:03}Z", cachedText, millis);
  return out;
}

std::string FormatJsonLine(std::string_view prefix, std::chrono::system_clock::time_point when,
                           std::string_view file, unsigned line, Level level,
                           std::string_view event, std::string_view message, Fields fields) {
  boost::json::object object;
  object["time"] = FormatUtcTime(when);
  object["level"] = LevelName(level);
  object["logger"] = LoggerName(prefix);
  object["source"] = fmt::format("{}:{}", BaseName(file), line);
  if (!event.empty()) object["event"] = event;
  object["message"] = message;
  // The fixed keys above are never overwritten by a field of the same name.
  for (const Field& field : fields) object.emplace(field.name, field.Value());
  std::string out = boost::json::serialize(object);
  out.push_back('\n');
  return out;
}

namespace {
// "YYYY/MM/DD HH:MM:SS" of `when` in local time. A thread's lines mostly share their second,
// which is converted and formatted once.
std::string_view LocalDateTime(std::time_t when) {
  thread_local std::optional<std::time_t> cachedSecond;
  thread_local std::string cachedText;
  if (cachedSecond != when) {
    std::tm local{};
    localtime_r(&when, &local);
    cachedText =
        fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cachedSecond = when;
  }
  return cachedText;
}
}  // namespace

std::string FormatLine(std::string_view prefix, std::time_t when, std::string_view file,
                       unsigned line, std::string_view message) {
  file = BaseName(file);
  std::string out;
  out.reserve(prefix.size() + file.size() + message.size() + 32);
  fmt::format_to(std::back_inserter(out), "{}{} {}:{}: {}", prefix, LocalDateTime(when), file, line,
                 message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

std::shared_ptr<Logger> NewGeneraLog(std::string prefix) {
  std::shared_ptr<LineSink> sink;
  {
    std::lock_guard lock(defaultSinkMutex);
    sink = DefaultSinkSlot();
  }
  return std::make_shared<Logger>(std::move(prefix), std::move(sink));
}

}  // namespace quarl::logx
