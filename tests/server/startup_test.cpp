// The quarl-tunnel binary as an operator starts it, on a loopback address.
#include "support/backends.h"
#include "support/test_certificates.h"
#include "support/tls_probe.h"
#include "support/ws_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace quarl::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text. WaitForOutput relies on this: output files
// that do not exist yet simply hold nothing so far.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback socket bound (and listening when asked) to an unused port (testing::UnusedPort).
class PortHolder {
 public:
  explicit PortHolder(bool listen) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(testing::UnusedPort());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The port is read back from the socket, so Port() tells what the kernel has bound.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (listen) ::listen(fd_, 1);
  }
  ~PortHolder() { Release(); }
  // Can be called more than once: the descriptor is set to -1, so the destructor finds nothing
  // left to close. The port number stays readable. Tests hold a port while they set things up and
  // release it just before the binary has to bind it.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  unsigned short Port() const { return port_; }

 private:
  int fd_;
  unsigned short port_ = 0;
};

// The binary run with the given environment and working directory, its output in files (or
// standard output on the descriptor given).
class Process {
 public:
  // With `openFiles`, the process's open-file limit, soft and hard; with `cpus`, the CPUs of its
  // affinity mask (as taskset -c sets it).
  Process(const std::map<std::string, std::string>& env, const fs::path& workDir, int stdoutFd = -1,
          std::optional<rlim_t> openFiles = std::nullopt,
          std::optional<std::vector<int>> cpus = std::nullopt) {
    // The pid separates test processes running side by side, the counter separates several
    // binaries started by one of them.
    dir_ = fs::temp_directory_path() / fmt::format("quarl_startup_{}_{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    const std::string out = (dir_ / "stdout").string();
    const std::string err = (dir_ / "stderr").string();
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    // Made before the fork: the child allocates nothing (a lock another thread held would stay
    // held in it).
    std::vector<char*> envp;
    // The pointers lead into the strings of envText, so that vector has to be complete before the
    // first one is taken; growing it afterwards could move the strings.
    for (auto& e : envText) envp.push_back(e.data());
    // execve finds the end of the list by this null pointer. The list replaces the inherited
    // environment entirely, so a QUARL_ variable set in the shell that runs the tests does not
    // reach the binary.
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(stdoutFd >= 0 ? stdoutFd : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
             STDOUT_FILENO);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
      // A failed preparation ends the child with 126 and a failed execve with 127, which keeps
      // both apart from the statuses 0, 1 and 2 the tests expect of the binary. _exit skips the
      // exit handlers and buffered output the child has inherited from the test.
      if (::chdir(workDir.c_str()) != 0) ::_exit(126);
      if (openFiles) {
        // Soft and hard limit are set alike, so the binary cannot raise its own limit back up.
        const rlimit limit{*openFiles, *openFiles};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      }
      if (cpus) {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        for (const int cpu : *cpus) CPU_SET(cpu, &mask);
        if (::sched_setaffinity(0, sizeof mask, &mask) != 0) ::_exit(126);
      }
      char* argv[] = {const_cast<char*>(QUARL_TUNNEL_BINARY), nullptr};
      ::execve(QUARL_TUNNEL_BINARY, argv, envp.data());
      ::_exit(127);
    }
  }
  ~Process() {
    // A process that was never waited for, as after a failed ASSERT, is killed and reaped here.
    // This happens before its directory is removed, because it may still be writing there.
    if (!exitStatus_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    fs::remove_all(dir_);
  }

  // The exit status once the process has ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    // Looks every 10 ms without blocking. A limit of 0ms still gives one look, which is how a test
    // asks whether the process is running. The status is kept, because a pid can be reaped just
    // once and later calls have to return the same answer.
    for (auto waited = 0ms; !exitStatus_ && waited <= limit; waited += 10ms) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Death by a signal becomes 128 plus its number, as shells show it: 143 for SIGTERM, 137
        // for SIGKILL. A status of 0 after SIGTERM therefore proves that the binary handled the
        // signal and ended by itself.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return exitStatus_;
  }

  // To be used before Wait() has given a status: afterwards the pid is reaped and may come to name
  // another process.
  void Signal(int signal) const { ::kill(pid_, signal); }
  pid_t Pid() const { return pid_; }

  std::string Stdout() const { return ReadFile(dir_ / "stdout"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }

  // Waits until standard output holds `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    // The log reaches the file some time after the event it tells of, so tests wait for a line
    // instead of reading once. The whole file is read again on every round. With a descriptor
    // passed to the constructor there is no such file, and this can only time out.
    for (auto waited = 0ms; waited <= limit; waited += 20ms) {
      if (Stdout().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  // Shared by all instances, so that two processes alive at once do not write into the same files.
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  // Empty until the process has been reaped; the destructor uses it to decide whether a kill is
  // still needed.
  std::optional<int> exitStatus_;
};

// One request on its own connection; the raw reply, once the server closes.
std::string Get(unsigned short port, const std::string& target) {
  testing::RawPeer peer(port);
  // "Connection: close" makes the server end the connection after the reply, and that end is what
  // tells Receive the reply is complete.
  peer.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target));
  return peer.Receive(1 << 20);
}

// Waits until the management API answers "/ping".
bool WaitServing(unsigned short port) {
  // Up to 250 tries 20 ms apart, so about 5 s. A refused connection throws, which during start-up
  // just means not yet. The body must begin with "pong", so an error page does not pass for a
  // running server.
  for (int attempt = 0; attempt < 250; ++attempt) {
    try {
      if (Get(port, "/ping").find("\r\n\r\npong") != std::string::npos) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string Post(unsigned short port, const std::string& target, const std::string& body) {
  testing::RawPeer peer(port);
  // Content-Length is taken from the body's size, so an empty body is announced as 0 and the
  // server does not wait for more.
  peer.Send(
      fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  "Content-Length: {}\r\n\r\n{}",
                  target, body.size(), body));
  return peer.Receive(1 << 20);
}

// The two settings the tests have in common; each test adds its own to the returned map. An empty
// mode is still passed as a variable that is set.
std::map<std::string, std::string> Env(unsigned short port, const std::string& mode) {
  return {{"QUARL_API_ADDR", fmt::format("127.0.0.1:{}", port)}, {"QUARL_MODE", mode}};
}

TEST(Startup, UnknownModeStopsBeforeServing) {
  // The usual way to a free port here: bind one, note its number, release it, then start the
  // binary on it.
  PortHolder free(false);
  const unsigned short port = free.Port();
  free.Release();
  Process process(Env(port, "bogus"), fs::current_path());
  const auto status = process.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  // The rejected value has to be quoted in the message, so that the operator can see which setting
  // was wrong.
  EXPECT_NE(process.Stderr().find("\"bogus\""), std::string::npos) << process.Stderr();
  EXPECT_EQ(process.Stdout(), "");
}

TEST(Startup, UnusableSettingsStopBeforeServingWithOneLine) {
  // The message is compared as a whole, so a second line or a changed word fails. 1441m is one
  // minute more than the 1440 of a day. In the list of two endpoints the first is good and the
  // message must name the second. The empty values show that a variable set to nothing is an error
  // and not the same as one left out.
  const struct {
    std::string name;
    std::string value;
    std::string says;
  } cases[] = {
      {"QUARL_DRAIN", "fast", "QUARL_DRAIN: bad duration 'fast'"},
      {"QUARL_DRAIN", "1441m", "QUARL_DRAIN: at most 24h"},
      {"QUARL_PING_INTERVAL", "5h", "QUARL_PING_INTERVAL: bad duration '5h'"},
      {"QUARL_PING_INTERVAL", "", "QUARL_PING_INTERVAL: bad duration ''"},
      {"QUARL_ETCD_ENDPOINTS", "https://127.0.0.1:2379",
       "QUARL_ETCD_ENDPOINTS: \"https://127.0.0.1:2379\" is not http://host:port"},
      {"QUARL_ETCD_ENDPOINTS", "http://127.0.0.1:2379, http://h",
       "QUARL_ETCD_ENDPOINTS: \"http://h\" is not http://host:port"},
      {"QUARL_ETCD_ENDPOINTS", " , ", "QUARL_ETCD_ENDPOINTS: no endpoint"},
      {"QUARL_THREADS", "0", "QUARL_THREADS: \"0\" is not a whole number from 1 to 1024"},
      {"QUARL_THREADS", "1025", "QUARL_THREADS: \"1025\" is not a whole number from 1 to 1024"},
      {"QUARL_THREADS", "four", "QUARL_THREADS: \"four\" is not a whole number from 1 to 1024"},
      {"QUARL_THREADS", "", "QUARL_THREADS: \"\" is not a whole number from 1 to 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    PortHolder free(false);
    auto env = Env(free.Port(), "release");
    free.Release();
    env[c.name] = c.value;
    Process process(env, fs::current_path());
    const auto status = process.Wait(10s);
    ASSERT_TRUE(status.has_value());
    // Status 2 stands for a setting whose value cannot be read. A start that fails for other
    // reasons, such as a taken port, ends with 1.
    EXPECT_EQ(*status, 2);
    EXPECT_EQ(process.Stderr(), "quarl-tunnel: " + c.says + "\n");
    EXPECT_EQ(process.Stdout(), "");
  }
}

TEST(Startup, UnknownLogFormatStopsBeforeServingWithStatusTwo) {
  PortHolder free(false);
  auto env = Env(free.Port(), "release");
  env["QUARL_LOG_FORMAT"] = "yaml";
  Process process(env, fs::current_path());
  // A timeout gives an empty optional, which is unequal to 2, so this line checks both that the
  // process ended and how.
  EXPECT_EQ(process.Wait(10s), 2);
  EXPECT_NE(process.Stderr().find("QUARL_LOG_FORMAT: \"yaml\""), std::string::npos)
      << process.Stderr();
  EXPECT_EQ(process.Stdout(), "");
}

// Every line is an object; an endpoint's open and close are events, and neither a delete nor a
// stop is written as an error.
TEST(Startup, JsonLogsAreOneObjectPerLineAndAStopIsNoError) {
  // Both holders exist together before either is released, which keeps the two port numbers
  // different.
  PortHolder free(false), tunnel(false);
  const unsigned short apiPort = free.Port(), tunnelPort = tunnel.Port();
  free.Release();
  tunnel.Release();
  auto env = Env(apiPort, "release");
  env["QUARL_LOG_FORMAT"] = "json";
  Process process(env, fs::current_path());
  ASSERT_TRUE(WaitServing(apiPort)) << process.Stderr();
  const std::string added =
      Post(apiPort, "/server/add",
           fmt::format(R"({{"local":{{"host":"127.0.0.1","port":{},"path":"t"}},)"
                       R"("remote":{{"host":"127.0.0.1","port":1}}}})",
                       tunnelPort));
  ASSERT_EQ(added.rfind("HTTP/1.1 200", 0), 0u) << added;
  const std::string listed = Get(apiPort, "/server/list");
  // Everything after the blank line that ends the headers is the body; the 4 skips that line's
  // bytes.
  const auto id = boost::json::parse(listed.substr(listed.find("\r\n\r\n") + 4))
                      .as_array()
                      .at(0)
                      .at("id")
                      .as_string();
  // A minted secret is the reply's alone: no log line carries it.
  const std::string minted = Post(apiPort, "/server/auth/mint/" + std::string(id), "");
  const std::string token(boost::json::parse(minted.substr(minted.find("\r\n\r\n") + 4))
                              .at("data")
                              .at("token")
                              .as_string());
  ASSERT_GE(token.size(), 16u) << minted;
  // The token may only be looked for once the line about minting is out. Searching earlier could
  // find nothing simply because the log had not been written yet.
  ASSERT_TRUE(process.WaitForOutput("secret.minted"));
  EXPECT_EQ(Post(apiPort, "/server/del/" + std::string(id), "").rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_TRUE(process.WaitForOutput("endpoint.closed"));
  process.Signal(SIGTERM);
  // The files are read after the process has ended, when no half-written last line can upset the
  // parsing.
  ASSERT_EQ(process.Wait(20s), 0);
  EXPECT_EQ(process.Stdout().find(token), std::string::npos);
  EXPECT_EQ(process.Stderr().find(token), std::string::npos);

  std::istringstream out(process.Stdout());
  std::map<std::string, std::string> levelOf;
  std::size_t requests = 0;
  for (std::string line; std::getline(out, line);) {
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    ASSERT_TRUE(value.is_object()) << line;
    const auto& object = value.as_object();
    // Lines with a status are the request log. They are counted and checked for a duration, then
    // skipped, so the level check below covers the other lines.
    if (object.contains("status")) {
      ++requests;
      EXPECT_TRUE(object.contains("duration_ms")) << line;
      continue;
    }
    EXPECT_NE(object.at("level"), "error") << line;
    if (object.contains("event")) {
      levelOf[std::string(object.at("event").as_string())] = object.at("level").as_string();
    }
  }
  EXPECT_GE(requests, 5u) << process.Stdout();  // pings, the add, list, mint and delete
  for (const char* event :
       {"pool.size", "tunnel.added", "endpoint.listening", "tunnel.deleted", "endpoint.closed"}) {
    // operator[] gives an empty string for an event that was never logged, so a missing event
    // fails here just like one at the wrong level.
    EXPECT_EQ(levelOf[event], "info") << event << "\n" << process.Stdout();
  }
  // The stop is told on standard error, as objects too.
  std::istringstream err(process.Stderr());
  std::vector<std::string> stopEvents;
  for (std::string line; std::getline(err, line);) {
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    stopEvents.emplace_back(value.at("event").as_string());
  }
  // Exactly these two, in this order; a further line on standard error would make the vectors
  // differ.
  EXPECT_EQ(stopEvents, (std::vector<std::string>{"stop", "stopped"})) << process.Stderr();
}

// The first two CPUs this test may run on (fewer when it has fewer).
std::vector<int> TwoOwnCpus() {
  cpu_set_t own;
  CPU_ZERO(&own);
  std::vector<int> cpus;
  // The test's own mask is asked, because the binary can only be pinned to CPUs it is allowed to
  // use. With CPUs 2, 3 and 6 allowed the result is 2 and 3. When the mask cannot be read the list
  // is empty, and the caller skips its test.
  if (::sched_getaffinity(0, sizeof own, &own) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
  }
  return cpus;
}

std::size_t ThreadsOf(pid_t pid) {
  // The kernel keeps one directory per thread under /proc/<pid>/task, so counting the entries
  // counts the threads.
  const auto tasks = fs::directory_iterator(fmt::format("/proc/{}/task", pid));
  return static_cast<std::size_t>(std::distance(fs::begin(tasks), fs::end(tasks)));
}

// The pool runs one event loop per CPU of the affinity mask, or as many as QUARL_THREADS says;
// the start line says how many and why, and each is a thread of its own: the process's threads
// beside the event loops are as many in every case.
TEST(Startup, EventLoopsFollowTheAffinityMaskOrTheSetting) {
  const std::vector<int> two = TwoOwnCpus();
  if (two.size() < 2) GTEST_SKIP() << "this test runs on fewer than 2 CPUs";
  // The last row sets more loops than there are CPUs in the mask and expects 5, so the setting
  // wins over the mask. In the first row the number depends on the machine, hence no expected
  // count.
  const struct {
    std::optional<std::string> threads;
    std::optional<std::vector<int>> cpus;
    std::string reason;  // a pattern of what the line says in brackets
    std::optional<unsigned> loops;
  } cases[] = {
      {std::nullopt, std::nullopt, R"(\d+ CPUs? in the affinity mask, .*CPU quota.*)",
       std::nullopt},
      {std::nullopt, two, "2 CPUs in the affinity mask, (no CPU quota|a CPU quota of .*)", 2u},
      {"3", std::nullopt, "QUARL_THREADS=3", 3u},
      {"1", two, "QUARL_THREADS=1", 1u},
      {"5", two, "QUARL_THREADS=5", 5u},
  };
  // The first group is the number of loops, the second the reason in brackets. "loops?" lets the
  // singular through for the case with one loop.
  const std::regex startLine(R"(pool[^\n]* main\.cpp:\d+: (\d+) event loops? \((.*)\))");
  // Filled by the first case and compared in the later ones. If the first shows 8 loops in 11
  // threads, 3 are left over, and the case with 5 loops must then show 8 threads.
  std::optional<std::size_t> otherThreads;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    PortHolder free(false);
    const unsigned short port = free.Port();
    free.Release();
    auto env = Env(port, "release");
    if (c.threads) env["QUARL_THREADS"] = *c.threads;
    Process process(env, fs::current_path(), -1, std::nullopt, c.cpus);
    ASSERT_TRUE(WaitServing(port)) << process.Stderr();
    // The API can answer before the log's writer has put the start line into the file, so serving
    // alone is not enough to read it.
    ASSERT_TRUE(process.WaitForOutput("event loop"));
    const std::string out = process.Stdout();
    std::smatch said;
    ASSERT_TRUE(std::regex_search(out, said, startLine)) << out;
    const unsigned loops = std::stoul(said[1]);
    if (c.loops) {
      EXPECT_EQ(loops, *c.loops) << said[0];
    } else {
      // Unpinned: one per CPU the machine gives this test (a CPU quota may make them fewer).
      EXPECT_GE(loops, 1u);
      EXPECT_LE(loops, static_cast<unsigned>(CPU_SETSIZE));
    }
    EXPECT_TRUE(std::regex_match(std::string(said[2]), std::regex(c.reason))) << said[0];
    const std::size_t threads = ThreadsOf(process.Pid());
    // Says that there are at least as many threads as loops. Without it the unsigned subtraction
    // below could wrap around to a huge number.
    ASSERT_GT(threads, loops - 1);
    if (!otherThreads) otherThreads = threads - loops;
    EXPECT_EQ(threads - loops, *otherThreads) << said[0];
  }
}

TEST(Startup, TakenPortEndsWithOneLineAndStatusOne) {
  // This holder listens and is not released, so the binary's own bind to the port must fail.
  PortHolder taken(true);
  Process process(Env(taken.Port(), "release"), fs::current_path());
  const auto status = process.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string err = process.Stderr();
  // One newline means one message, with neither a trace nor a repeated error behind it.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(fmt::format("127.0.0.1:{}", taken.Port())), std::string::npos) << err;
}

TEST(Startup, ModesDecideTheFrameworkLines) {
  struct ModeCase {
    std::string mode;
    bool routeLines;
  };
  // An empty mode is expected to behave like debug.
  for (const auto& c : {ModeCase{"release", false}, ModeCase{"test", false}, ModeCase{"", true},
                        ModeCase{"debug", true}}) {
    SCOPED_TRACE("mode \"" + c.mode + "\"");
    PortHolder free(false);
    const unsigned short port = free.Port();
    free.Release();
    Process process(Env(port, c.mode), fs::current_path());
    ASSERT_TRUE(WaitServing(port)) << process.Stderr();
    // The log's writer may still be on its way with the start-up lines.
    if (c.routeLines) {
      // This route is the last of the list below, so once its line is out the earlier ones are
      // there as well.
      EXPECT_TRUE(process.WaitForOutput("HEAD   /resources/*filepath "));
    }
    const std::string out = process.Stdout();
    const std::vector<std::string> routes = {
        "GET    /ping ",        "POST   /server/add ",          "POST   /server/del/:id ",
        "GET    /server/list ", "GET    /resources/*filepath ", "HEAD   /resources/*filepath "};
    // The search goes on from the previous hit, which makes the order of the lines part of the
    // test. In the quiet modes nothing is found and `at` stays 0, so the whole output is searched
    // for each route.
    std::size_t at = 0;
    for (const auto& route : routes) {
      const std::size_t found = out.find(route, at);
      EXPECT_EQ(found != std::string::npos, c.routeLines) << route << "\n" << out;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(out.find("[QUARL-debug]") != std::string::npos, c.routeLines) << out;
    // Every request gets a log line, in every mode.
    EXPECT_TRUE(process.WaitForOutput("\"/ping\"")) << out;
    // The output is read afresh, because `out` was taken before the wait for the request's line.
    EXPECT_NE(process.Stdout().find("| 200 |"), std::string::npos);
  }
}

TEST(Startup, DebugModeNotesTheStatusABindingFailureCannotSend) {
  PortHolder free(false);
  const unsigned short port = free.Port();
  free.Release();
  Process process(Env(port, "debug"), fs::current_path());
  ASSERT_TRUE(WaitServing(port)) << process.Stderr();
  EXPECT_TRUE(
      process.WaitForOutput("POST   /server/add               --> "
                            "quarl::management::TunnelController::AddServer (3 handlers)\n"))
      << process.Stdout();

  testing::RawPeer peer(port);
  // A POST without any body is what makes the binding fail.
  peer.Send("POST /server/add HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(peer.Receive(1 << 20).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  // The 500 the handler asks for after the 400 went out: noted, and what the log line shows.
  ASSERT_TRUE(process.WaitForOutput("\"/server/add\"")) << process.Stdout();
  const std::string out = process.Stdout();
  const std::string notice =
      "[QUARL-debug] [WARNING] Headers were already written. Wanted to override status code 400 "
      "with 500\n";
  const std::size_t noticeAt = out.find(notice);
  ASSERT_NE(noticeAt, std::string::npos) << out;
  // The log line has to follow the notice directly: the text from the notice's end up to the next
  // newline is cut out and checked by itself.
  const std::size_t lineAt = noticeAt + notice.size();
  const std::string logLine = out.substr(lineAt, out.find('\n', lineAt) - lineAt);
  EXPECT_NE(logLine.find("| 500 |"), std::string::npos) << out;
  EXPECT_NE(logLine.find("POST    \"/server/add\""), std::string::npos) << out;
}

TEST(Startup, ServesResourcesOfItsWorkingDirectory) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quarl_cwd_{}", ::getpid());
  fs::create_directories(dir / "resources");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the binary is started.
  std::ofstream(dir / "resources" / "hello.txt") << "hello from the working directory";
  {
    // The inner block ends the process before its working directory is removed.
    PortHolder free(false);
    const unsigned short port = free.Port();
    free.Release();
    Process process(Env(port, "release"), dir);
    ASSERT_TRUE(WaitServing(port)) << process.Stderr();
    const std::string reply = Get(port, "/resources/hello.txt");
    // The resources are found although no setting names them, so the path is taken relative to the
    // working directory given to Process.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\nhello from the working directory"), std::string::npos) << reply;
    EXPECT_EQ(Get(port, "/resources/absent.txt").rfind("HTTP/1.1 404", 0), 0u);
  }
  fs::remove_all(dir);
}

TEST(Startup, AStateFileItCannotUseStopsTheStartAndIsLeftAsItIs) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quarl_state_start_{}", ::getpid());
  // A directory left by an aborted run with the same pid would bring its old state file into this
  // one.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "tunnels.json";
  // Each process gets the same state file but a port of the caller's choice, which is what lets
  // two of them compete for the file below.
  const auto start = [&](unsigned short port) {
    auto env = Env(port, "release");
    env["QUARL_STATE_FILE"] = file.string();
    return std::make_unique<Process>(env, dir);
  };
  PortHolder free(false);
  const unsigned short port = free.Port();
  free.Release();

  const struct {
    std::string content;
    std::string fault;
  } cases[] = {
      {"{\"format\":1,\"tunnels\":[", "not JSON"},
      {"{\"format\":2,\"tunnels\":[]}", "format version 2 is not 1"},
  };
  for (const auto& c : cases) {
    // The temporary stream closes here, so the binary finds the complete content.
    std::ofstream(file, std::ios::trunc) << c.content;
    auto process = start(port);
    ASSERT_EQ(process->Wait(10s), 1) << c.content;
    const std::string err = process->Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with(fmt::format("quarl-tunnel: QUARL_STATE_FILE: {}: ", file.string())))
        << err;
    EXPECT_NE(err.find(c.fault), std::string::npos) << err;
    // The file must be byte for byte as before. Overwriting it with an empty state would lose the
    // operator's tunnels over what may be a small slip in the text.
    EXPECT_EQ(ReadFile(file), c.content);
  }

  // A missing file is no fault: the start below must succeed, and that process then keeps the file
  // in use.
  fs::remove(file);
  auto serving = start(port);
  ASSERT_TRUE(WaitServing(port)) << serving->Stderr();
  // The second process gets its own port, so that its failure can only come from the state file
  // and not from a taken address.
  PortHolder other(false);
  const unsigned short otherPort = other.Port();
  other.Release();
  auto second = start(otherPort);
  ASSERT_EQ(second->Wait(10s), 1);
  EXPECT_NE(second->Stderr().find(" is in use by process "), std::string::npos) << second->Stderr();
  fs::remove_all(dir);
}

// Restored tunnels and their connections leave descriptors for the management API: the
// endpoints that find none wait with their error, and the operator still gets in.
TEST(Startup, TunnelsBeyondTheDescriptorLimitWaitWithTheirErrorAndTheApiAnswers) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quarl_fd_reserve_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The tunnels share one port and differ in their address, so 300 endpoints need just one unused
  // port number.
  const unsigned short tunnelPort = testing::UnusedPort();
  boost::json::array tunnels;
  for (int i = 0; i < 300; ++i) {
    tunnels.push_back(boost::json::object{
        {"id", std::to_string(1000 + i)},
        {"local",
         {{"tls", false},
          {"host", i == 0 ? "127.0.0.1" : fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250)},
          {"port", tunnelPort},
          {"path", "t"}}},
        {"remote", {{"host", "127.0.0.1"}, {"port", 9}}}});
  }
  std::ofstream(dir / "tunnels.json")
      << boost::json::serialize(boost::json::object{{"format", 1}, {"tunnels", tunnels}});
  PortHolder free(false);
  const unsigned short port = free.Port();
  free.Release();
  auto env = Env(port, "release");
  env["QUARL_STATE_FILE"] = (dir / "tunnels.json").string();
  // 300 listening endpoints cannot fit into 256 descriptors, so some have to stay closed whatever
  // else the process has open.
  Process process(env, dir, -1, 256);
  ASSERT_TRUE(WaitServing(port)) << process.Stderr();

  // Connections to an open endpoint take what is left below the reserve, not the reserve.
  std::vector<std::unique_ptr<testing::RawPeer>> held;
  for (int i = 0; i < 200; ++i) {
    try {
      held.push_back(std::make_unique<testing::RawPeer>(tunnelPort));
    } catch (const std::exception&) {
      // A connection that cannot be made ends the loop, since trying further would not change the
      // picture. How many were made does not matter.
      break;
    }
  }
  EXPECT_NE(Get(port, "/ping").find("\r\n\r\npong"), std::string::npos);
  const std::string stats = Get(port, "/server/stats");
  const auto figures = boost::json::parse(stats.substr(stats.find("\r\n\r\n") + 4)).as_object();
  std::size_t waiting = 0;
  std::size_t listed = 0;
  for (const auto& [id, tunnel] : figures) {
    // This member of the statistics is not a tunnel and would spoil the count.
    if (id == "deleted_tunnels") continue;
    ++listed;
    if (const auto* error = tunnel.as_object().if_contains("open_error")) {
      ++waiting;
      EXPECT_NE(std::string(error->as_string()).find("kept for the management API"),
                std::string::npos)
          << *error;
    }
  }
  EXPECT_EQ(listed, 300u);
  // Together with the next line: the limit was really met, yet some endpoints did open. The count
  // of 300 above shows that a waiting tunnel is still listed and not dropped.
  EXPECT_GT(waiting, 0u);
  EXPECT_LT(waiting, 300u);
  process.Signal(SIGTERM);
  EXPECT_EQ(process.Wait(20s), 0) << process.Stderr();
  fs::remove_all(dir);
}

TEST(Startup, AUnixSocketBackendComesBackFromTheStateFileAsItWasSent) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quarl_state_unix_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string socketPath = (dir / "app.sock").string();
  // Started before the tunnel is added and kept for both runs, so after the restart the only thing
  // that could be lost is the tunnel's own record.
  testing::SocatUnixEcho backend(socketPath);
  const unsigned short apiPort = testing::UnusedPort();
  const unsigned short tunnelPort = testing::UnusedPort();
  const auto start = [&] {
    auto env = Env(apiPort, "release");
    env["QUARL_STATE_FILE"] = (dir / "tunnels.json").string();
    return std::make_unique<Process>(env, dir);
  };
  // The same text goes into the request and is looked for in the list after the restart, so a path
  // that came back altered would not match.
  const std::string remote = fmt::format(R"("remote":{{"unix":"{}"}})", socketPath);

  auto first = start();
  ASSERT_TRUE(WaitServing(apiPort)) << first->Stderr();
  const std::string added =
      Post(apiPort, "/server/add",
           fmt::format(R"({{"local":{{"host":"127.0.0.1","port":{},"path":"t"}},{}}})", tunnelPort,
                       remote));
  ASSERT_NE(added.find(R"("status":"success")"), std::string::npos) << added;
  first->Signal(SIGTERM);
  // The first process has to be gone before the second starts, since both use the same port and
  // the same state file.
  ASSERT_EQ(first->Wait(10s), 0) << first->Stderr();

  auto second = start();
  ASSERT_TRUE(WaitServing(apiPort)) << second->Stderr();
  // The closing brackets after the text say that the remote part is the last member of the last
  // tunnel, with nothing added behind it.
  EXPECT_NE(Get(apiPort, "/server/list").find(remote + "}]"), std::string::npos)
      << Get(apiPort, "/server/list");
  testing::WsClient client(tunnelPort, "/t");
  // The length 2 is needed because the first byte is zero; a plain literal would end there and
  // send nothing in front of the text. The 17 below is the length of that text without the two
  // bytes.
  client.WriteBinary(std::string("\x00\x01", 2) + "after the restart");
  EXPECT_EQ(client.ReadBytes(17), "after the restart");
  fs::remove_all(dir);
}

// The JSON body of a raw reply.
boost::json::value JsonBody(const std::string& reply) {
  const auto start = reply.find("\r\n\r\n");
  // A reply without the end of its headers gives a JSON null, so the caller's next access throws
  // and the test fails instead of parsing header text.
  return boost::json::parse(start == std::string::npos ? "null" : reply.substr(start + 4));
}

TEST(Startup, AnAgentTunnelAdmitsAgentsByItsAgentSecretAcrossARestart) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quarl_state_agent_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const unsigned short apiPort = testing::UnusedPort();
  const unsigned short tunnelPort = testing::UnusedPort();
  const auto start = [&] {
    auto env = Env(apiPort, "release");
    env["QUARL_STATE_FILE"] = (dir / "tunnels.json").string();
    return std::make_unique<Process>(env, dir);
  };

  auto first = start();
  ASSERT_TRUE(WaitServing(apiPort)) << first->Stderr();
  const std::string added = Post(
      apiPort, "/server/add",
      fmt::format(
          R"({{"local":{{"host":"127.0.0.1","port":{},"path":"t"}},"remote":{{"agent":true}}}})",
          tunnelPort));
  ASSERT_NE(added.find(R"("status":"success")"), std::string::npos) << added;
  const std::string list = Get(apiPort, "/server/list");
  const std::string id(JsonBody(list).as_array().at(0).as_object().at("id").as_string());
  EXPECT_NE(list.find(R"("remote":{"agent":true}}])"), std::string::npos) << list;

  // Without an agent secret no agent is admitted; then the minted one admits it.
  EXPECT_THROW(testing::AgentControl(tunnelPort, "/t", "not-minted-yet-0123456789"),
               std::runtime_error);
  // The query asks for a secret of the agent kind. The same call without it, a few lines below,
  // gives the client's, which is used later as the wrong one.
  const auto minted = JsonBody(Post(apiPort, "/server/auth/mint/" + id + "?for=agent", ""));
  const std::string secret(minted.at("data").at("token").as_string());
  EXPECT_EQ(minted.at("data").at("for"), "agent");
  const std::string clientSecret(
      JsonBody(Post(apiPort, "/server/auth/mint/" + id, "")).at("data").at("token").as_string());
  const std::string saved = ReadFile(dir / "tunnels.json");
  EXPECT_NE(saved.find("\"agent_secret_sha256\":\""), std::string::npos) << saved;
  // The digest proves that something was stored, and the missing plain text proves that a reader
  // of the file does not learn the secret itself.
  EXPECT_EQ(saved.find(secret), std::string::npos) << "only the digest is kept";
  EXPECT_EQ(first->Stdout().find(secret), std::string::npos) << "a secret is never logged";

  {
    // The inner block closes this control connection before the process is stopped and before the
    // second one gets its own agent.
    testing::AgentControl agent(tunnelPort, "/t", secret);
    const auto welcome = agent.Next("welcome");
    ASSERT_TRUE(welcome);
    const std::string session(boost::json::parse(*welcome).at("session").as_string());

    const auto agents = JsonBody(Get(apiPort, "/server/agents/" + id));
    ASSERT_EQ(agents.as_array().size(), 1u) << agents;
    const auto& listed = agents.as_array().at(0).as_object();
    // The name in the list must be the session told in the welcome, which ties the API's view to
    // this very connection.
    EXPECT_EQ(listed.at("agent"), boost::json::value(session));
    EXPECT_TRUE(listed.at("address").as_string().starts_with("127.0.0.1:"));
    EXPECT_TRUE(std::regex_match(std::string(listed.at("since").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_EQ(listed.at("relays"), 0);

    // The backend check is the agent's: it is asked over its control connection.
    std::string checked;
    // The request does not return until the agent has answered, and the agent is played by this
    // thread. Sent from here, it would wait for an answer that nobody gives.
    std::thread checking([&] { checked = Post(apiPort, "/server/check/" + id, ""); });
    const auto check = agent.Next("check");
    if (check) {
      // The answer repeats the id of the question, by which the server can match it to the waiting
      // request.
      agent.Send(boost::json::serialize(
          boost::json::object{{"type", "checked"}, {"id", boost::json::parse(*check).at("id")}}));
    }
    // The join comes before the ASSERT on purpose: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable would end the whole test program.
    checking.join();
    ASSERT_TRUE(check);
    const auto report = JsonBody(checked).at("data");
    EXPECT_EQ(report.at("ok"), true) << checked;
    EXPECT_EQ(report.at("backend"), "agent");
    EXPECT_EQ(Post(apiPort, "/server/check/" + id + "?proto=udp", "").rfind("HTTP/1.1 400", 0), 0u);

    testing::RawPeer events(apiPort);
    events.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nLast-Event-ID: 0\r\n\r\n");
    // The event stream has no end of its own, so the read is given 2 s and whatever has come by
    // then is searched.
    const std::string stream = events.Receive(1 << 16, 2s);
    EXPECT_NE(stream.find(fmt::format(R"("tunnel":"{}","agent":"{}")", id, session)),
              std::string::npos)
        << stream;
    EXPECT_NE(stream.find("event: agent_connected"), std::string::npos) << stream;

    const std::string metrics = Get(apiPort, "/metrics");
    EXPECT_NE(metrics.find(fmt::format("quarl_tunnel_agents_connected{{id=\"{}\"}} 1\n", id)),
              std::string::npos)
        << metrics;

    // The client secret is not the agent's: refused before anything is registered, and counted.
    try {
      testing::AgentControl wrong(tunnelPort, "/t", clientSecret);
      // Reached only when no exception came, which means that the wrong secret was accepted.
      ADD_FAILURE() << "an agent with the client secret was admitted";
    } catch (const std::runtime_error& refused) {
      EXPECT_NE(std::string(refused.what()).find("401"), std::string::npos) << refused.what();
    }
    const auto stats = JsonBody(Get(apiPort, "/server/stats")).at(id).as_object();
    EXPECT_EQ(stats.at("agents_connected"), 1);
    // Two refusals: the secret that had not been minted, before the welcome, and the client secret
    // just now. The agent that is connected stays counted as one, so the refusal did not disturb
    // it.
    EXPECT_EQ(stats.at("agents_refused"), 2);
  }
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(10s), 0) << first->Stderr();

  // The agent secret's digest comes back with the tunnel.
  auto second = start();
  ASSERT_TRUE(WaitServing(apiPort)) << second->Stderr();
  testing::AgentControl agent(tunnelPort, "/t", secret);
  EXPECT_TRUE(agent.Next("welcome"));
  // One agent, the one just connected: the secret survives the restart, the first run's connection
  // does not.
  EXPECT_EQ(JsonBody(Get(apiPort, "/server/agents/" + id)).as_array().size(), 1u);
  EXPECT_EQ(Get(apiPort, "/server/agents/0").rfind("HTTP/1.1 404", 0), 0u);
  fs::remove_all(dir);
}

// POSTs `body` on its own connection; the raw reply.

TEST(Startup, AStopSignalLetsRelaysFinishThenClosesTheRestWithGoingAway) {
  testing::TcpBackend echo(testing::TcpBackend::Echo);
  const fs::path dir = fs::temp_directory_path() / fmt::format("quarl_stop_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The ports go out through the references, because each start picks new ones. Failures in here
  // are EXPECTs, since an ASSERT returns without a value and cannot be used in a lambda that
  // returns the process.
  const auto start = [&](const std::string& drain, unsigned short& apiPort,
                         unsigned short& tunnelPort) {
    PortHolder free(false), tunnel(false);
    apiPort = free.Port();
    tunnelPort = tunnel.Port();
    free.Release();
    tunnel.Release();
    auto env = Env(apiPort, "release");
    env["QUARL_DRAIN"] = drain;
    env["QUARL_STATE_FILE"] = (dir / "tunnels.json").string();
    auto process = std::make_unique<Process>(env, dir);
    EXPECT_TRUE(WaitServing(apiPort)) << process->Stderr();
    const std::string added =
        Post(apiPort, "/server/add",
             fmt::format(R"({{"local":{{"host":"127.0.0.1","port":{},"path":"t"}},)"
                         R"("remote":{{"host":"127.0.0.1","port":{}}}}})",
                         tunnelPort, echo.Port()));
    EXPECT_EQ(added.rfind("HTTP/1.1 200", 0), 0u) << added;
    return process;
  };
  const auto relay = [](unsigned short port) {
    auto client = std::make_unique<testing::WsClient>(port, "/t");
    client->WriteBinary(std::string("\x00\x01", 2) + "x");
    // The echo proves that the relay reaches the backend before any signal is sent. The two
    // leading bytes go with the first message; later ones, such as the "y" below, carry just their
    // data.
    EXPECT_EQ(client->ReadBytes(1), "x");
    return client;
  };

  unsigned short apiPort = 0, tunnelPort = 0;
  {
    auto process = start("3s", apiPort, tunnelPort);
    auto running = relay(tunnelPort);
    process->Signal(SIGTERM);
    // New connections are refused at once; the relay under way goes on through the drain.
    bool refused = false;
    // The wait is at most about 100 times 20 ms, so 2 s, which leaves part of the 3 s drain for
    // the checks on the running relay.
    for (int i = 0; i < 100 && !refused; ++i) {
      try {
        // A reply means that the API still takes connections, so the loop tries again; a refused
        // connection throws and ends it.
        Get(apiPort, "/ping");
        std::this_thread::sleep_for(20ms);
      } catch (const std::exception&) {
        refused = true;
      }
    }
    EXPECT_TRUE(refused);
    EXPECT_THROW(testing::WsClient(tunnelPort, "/t"), std::exception);
    running->WriteBinary("y");
    EXPECT_EQ(running->ReadBytes(1), "y");
    // At the end of the drain it is closed, saying why.
    EXPECT_FALSE(running->Read(10s));
    EXPECT_EQ(running->CloseCode(), 1001);
    // Status 0 although a relay was cut off: running out of drain time is a normal stop.
    EXPECT_EQ(process->Wait(10s), 0);
    EXPECT_NE(process->Stderr().find("quarl-tunnel: SIGTERM: stopping; running relays have 3000ms"),
              std::string::npos)
        << process->Stderr();
    EXPECT_NE(process->Stderr().find("stopped; 1 relays closed with 1001 going away"),
              std::string::npos)
        << process->Stderr();
  }
  // A stop is not a delete: the tunnel is still in the state file.
  EXPECT_NE(ReadFile(dir / "tunnels.json").find(fmt::format("\"port\":{}", tunnelPort)),
            std::string::npos);
  // Otherwise the next start would restore the first run's tunnel beside the one it adds.
  fs::remove(dir / "tunnels.json");
  {
    // A second signal does not wait for the drain.
    auto process = start("60s", apiPort, tunnelPort);
    auto running = relay(tunnelPort);
    process->Signal(SIGINT);
    // Still running after 200 ms, so the first signal was taken as the start of a drain. This also
    // keeps the two signals apart: sent back to back, they could merge into one.
    ASSERT_FALSE(process->Wait(200ms)) << "the drain had begun";
    process->Signal(SIGINT);
    EXPECT_EQ(process->Wait(10s), 0);
    EXPECT_NE(process->Stderr().find("SIGINT again: stopping now"), std::string::npos)
        << process->Stderr();
  }
  fs::remove_all(dir);
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The next search starts one character further on, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Standard output a pipe nobody reads: lines that find no room are dropped and counted, relays
// and requests go on, and a stop still ends the process.
TEST(Startup, AnOutputNobodyReadsHoldsNoRelayUp) {
  testing::TcpBackend echo(testing::TcpBackend::Echo);
  int ends[2];
  // Close-on-exec keeps the original descriptors of the pipe out of the binary. Its standard
  // output is a copy made by dup2, which does not carry the flag, and so stays open.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  PortHolder api(false), tunnel(false);
  const unsigned short apiPort = api.Port();
  const unsigned short tunnelPort = tunnel.Port();
  api.Release();
  tunnel.Release();
  auto env = Env(apiPort, "release");
  env["QUARL_DRAIN"] = "2s";
  Process process(env, fs::current_path(), ends[1]);
  ::close(ends[1]);
  ASSERT_TRUE(WaitServing(apiPort)) << process.Stderr();
  const std::string added =
      Post(apiPort, "/server/add",
           fmt::format(R"({{"local":{{"host":"127.0.0.1","port":{},"path":"t"}},)"
                       R"("remote":{{"host":"127.0.0.1","port":{}}}}})",
                       tunnelPort, echo.Port()));
  ASSERT_EQ(added.rfind("HTTP/1.1 200", 0), 0u) << added;
  testing::WsClient client(tunnelPort, "/t");
  client.WriteBinary(std::string("\x00\x01", 2) + "x");
  // Shows that the relay works before the flood, so that a failure in a later round can be put
  // down to the blocked output.
  ASSERT_EQ(client.ReadBytes(1, 5s), "x");

  // Each request's log line holds its 2 KiB target: 40 rounds of 100 make 8 MiB of lines, twice
  // what the log's buffer holds.
  constexpr std::size_t PerRound = 100;
  const std::string target = "/" + std::string(2048, 'a');
  std::string requests;
  // The requests are sent in one go on a single connection. Only the last asks for the close, so
  // the server answers the other 99 first and the reading ends after the hundredth reply.
  for (std::size_t i = 0; i < PerRound; ++i) {
    requests += fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target,
                            i + 1 == PerRound ? "Connection: close\r\n" : "");
  }
  for (int round = 0; round < 40; ++round) {
    testing::RawPeer peer(apiPort);
    peer.Send(requests);
    ASSERT_EQ(Occurrences(peer.Receive(1 << 20), "HTTP/1.1 404"), PerRound) << "round " << round;
    // One byte through the relay per round, while the log has nowhere to go. A writer that blocked
    // an event loop would show here as a timeout after 5 s.
    client.WriteBinary("y");
    ASSERT_EQ(client.ReadBytes(1, 5s), "y") << "round " << round;
  }
  const std::string metrics = Get(apiPort, "/metrics");
  // The newline in front makes the name match at the start of a line, so a "# HELP" or "# TYPE"
  // line with the same name is passed over. The space behind it leads straight to the value.
  const std::string name = "\nquarl_log_lines_dropped_total ";
  const auto at = metrics.find(name);
  ASSERT_NE(at, std::string::npos) << metrics;
  EXPECT_GT(std::stoull(metrics.substr(at + name.size())), 0u) << metrics.substr(at, 64);

  // Closed before the signal, so the drain has no relay to wait for and the 10 s below measure the
  // output alone.
  client.Close();
  process.Signal(SIGTERM);
  // The read end is still open at this point, so the pipe is full and not broken: a stop that
  // insisted on writing out its lines would hang.
  EXPECT_EQ(process.Wait(10s), 0) << "the stop waited for the output";
  ::close(ends[0]);
}

TEST(StartupTls, UnusableTlsSettingsStopBeforeServingWithOneLine) {
  const auto& made = testing::MakeTestCertificates();
  const std::string missing = made.dir + "/missing.pem";
  using Settings = std::map<std::string, std::string>;
  const Settings usable{{"QUARL_TLS_CERT", made.serverCert}, {"QUARL_TLS_KEY", made.serverKey}};
  const auto with = [&](Settings more) {
    // insert leaves existing keys alone, so what the caller passes wins over the usable pair and a
    // case can replace one part of it.
    more.insert(usable.begin(), usable.end());
    return more;
  };
  // Missing partners, unreadable files and pairs that do not match end with 1; a value that is not
  // 0 or 1 ends with 2. The key file given as a certificate is valid PEM, so that case shows that
  // the kind of content is checked and not just its form.
  const struct {
    Settings settings;
    int status;
    std::string says;
  } cases[] = {
      {{{"QUARL_TLS_CERT", made.serverCert}}, 1, "QUARL_TLS_CERT is set without QUARL_TLS_KEY"},
      {{{"QUARL_TLS_KEY", made.serverKey}}, 1, "QUARL_TLS_KEY is set without QUARL_TLS_CERT"},
      {{{"QUARL_TLS_CERT", missing}, {"QUARL_TLS_KEY", made.serverKey}},
       1,
       "TLS certificate " + missing + ": No such file or directory"},
      {{{"QUARL_TLS_CERT", made.serverKey}, {"QUARL_TLS_KEY", made.serverKey}},
       1,
       "TLS certificate " + made.serverKey + ": no PEM certificate in it"},
      {{{"QUARL_TLS_CERT", made.serverCert}, {"QUARL_TLS_KEY", made.otherServerKey}},
       1,
       "TLS key " + made.otherServerKey + ": does not match certificate " + made.serverCert},
      {with({{"QUARL_TLS_CLIENT_CA", missing}}), 1,
       "TLS client CA " + missing + ": No such file or directory"},
      {{{"QUARL_TLS_CLIENT_CA", made.clientCa}},
       1,
       "QUARL_TLS_CLIENT_CA needs QUARL_TLS_CERT and QUARL_TLS_KEY"},
      {{{"QUARL_API_TLS", "1"}}, 1, "QUARL_API_TLS=1 needs QUARL_TLS_CERT and QUARL_TLS_KEY"},
      {with({{"QUARL_API_TLS", "yes"}}), 2, "QUARL_API_TLS: \"yes\" is not 0 or 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    PortHolder free(false);
    auto env = Env(free.Port(), "release");
    free.Release();
    env.insert(c.settings.begin(), c.settings.end());
    Process process(env, fs::current_path());
    const auto status = process.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(process.Stderr(), "quarl-tunnel: " + c.says + "\n");
    EXPECT_EQ(process.Stdout(), "");
  }
}

// The management API over TLS, a tunnel endpoint ending TLS itself, and SIGHUP's reloads.
TEST(StartupTls, SighupReloadsTheCertificateAndAFailedReloadKeepsTheOld) {
  const auto& made = testing::MakeTestCertificates();
  // The test works on copies, because it overwrites both files and the made certificates are
  // shared with other tests.
  const fs::path dir = fs::path(made.dir) / fmt::format("startup_{}", ::getpid());
  fs::create_directories(dir);
  const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  fs::copy_file(made.serverCert, cert, fs::copy_options::overwrite_existing);
  fs::copy_file(made.serverKey, key, fs::copy_options::overwrite_existing);

  PortHolder free(false);
  const unsigned short port = free.Port();
  free.Release();
  auto env = Env(port, "release");
  env.insert(
      {{"QUARL_TLS_CERT", cert.string()}, {"QUARL_TLS_KEY", key.string()}, {"QUARL_API_TLS", "1"}});
  Process process(env, fs::current_path());
  // Goes through TLS and checks against the test CA. Get, Post and WaitServing speak plain HTTP
  // and do not work on this port.
  const auto request = [&](const std::string& method, const std::string& target,
                           const std::string& body = "") {
    return testing::TlsExchange(
        port, made.ca,
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    method, target, body.size(), body));
  };
  bool serving = false;
  // The counterpart of WaitServing for TLS: up to 250 tries, with a pause of 20 ms after each
  // failed connection.
  for (int attempt = 0; attempt < 250 && !serving; ++attempt) {
    try {
      serving = request("GET", "/ping").find("\r\n\r\npong") != std::string::npos;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(serving) << process.Stderr();
  // Plain HTTP on the TLS port is not served.
  EXPECT_EQ(Get(port, "/ping").find("pong"), std::string::npos);

  const unsigned short tlsTunnel = testing::UnusedPort();
  const unsigned short plainTunnel = testing::UnusedPort();
  for (const auto& [tls, tunnelPort] :
       {std::pair{true, tlsTunnel}, std::pair{false, plainTunnel}}) {
    const auto added =
        request("POST", "/server/add",
                fmt::format(R"({{"local":{{"tls":{},"host":"127.0.0.1","port":{},"path":"t"}},)"
                            R"("remote":{{"host":"127.0.0.1","port":9}}}})",
                            tls, tunnelPort));
    ASSERT_EQ(added.rfind("HTTP/1.1 200", 0), 0u) << added;
  }
  const auto stats = request("GET", "/server/stats");
  EXPECT_NE(
      stats.find(fmt::format(
          R"("url":"wss://127.0.0.1:{}/t","backend":"127.0.0.1:9","tls":"server")", tlsTunnel)),
      std::string::npos)
      << stats;
  EXPECT_NE(
      stats.find(fmt::format(R"("url":"ws://127.0.0.1:{}/t","backend":"127.0.0.1:9","tls":"none")",
                             plainTunnel)),
      std::string::npos)
      << stats;
  const auto list = request("GET", "/server/list");
  // Whether an endpoint ends TLS is told by the statistics above; the list does not carry that
  // field.
  EXPECT_EQ(list.find("\"tls\":\"server\""), std::string::npos) << list;
  EXPECT_EQ(testing::PresentedName(port), "server");
  EXPECT_EQ(testing::PresentedName(tlsTunnel), "server");

  // Only the certificate is spoiled and the key stays good, so the message has to name the
  // certificate's file.
  std::ofstream(cert, std::ios::trunc) << "not a certificate";
  process.Signal(SIGHUP);
  // The signal is handled at some later moment, so the log line is awaited first. Without that
  // wait the old name would be presented simply because the reload had not happened yet.
  EXPECT_TRUE(
      process.WaitForOutput("reload failed, still serving the previous certificate: "
                            "certificate " +
                            cert.string() + ": no PEM certificate in it"))
      << process.Stdout();
  EXPECT_EQ(testing::PresentedName(port), "server");
  // Checked on the tunnel as well as on the API, since both have to keep the old certificate after
  // the failure.
  EXPECT_EQ(testing::PresentedName(tlsTunnel), "server");

  fs::copy_file(made.otherServerCert, cert, fs::copy_options::overwrite_existing);
  fs::copy_file(made.otherServerKey, key, fs::copy_options::overwrite_existing);
  // Sent after both files are in place. A signal between the two copies would find a new
  // certificate with the old key, which do not match.
  process.Signal(SIGHUP);
  EXPECT_TRUE(process.WaitForOutput("reloaded certificate " + cert.string())) << process.Stdout();
  EXPECT_EQ(testing::PresentedName(port), "other-server");
  // The tunnel was opened before the reload, so an endpoint that is already listening takes the
  // new certificate for new connections without being added again.
  EXPECT_EQ(testing::PresentedName(tlsTunnel), "other-server");
  EXPECT_FALSE(process.Wait(0ms).has_value());  // SIGHUP never ended it
}

}  // namespace
}  // namespace quarl::server
