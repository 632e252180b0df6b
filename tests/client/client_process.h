// quarl-client as a child process and a local application's TCP connection to one of its
// forwards: what the client's end-to-end suites drive it with.
#pragma once

#include "support/backends.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarl::client {

using namespace std::chrono_literals;
using testing::TcpBackend;
using testing::UdpBackend;
namespace fs = std::filesystem;

inline std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

inline bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

inline fs::path TempDir(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / (name + ".XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The quarl-client binary as a child process; its log lines go to a file the test reads.
class ClientProcess {
 public:
  // `environment`: variables set for the child, after the proxy variables of the test's own
  // environment are removed (a test's endpoints are reached directly unless it says otherwise).
  explicit ClientProcess(std::vector<std::string> args, bool pipeStdio = false,
                         std::vector<std::pair<std::string, std::string>> environment = {}) {
    dir_ = TempDir("quarl-client-test");
    logPath_ = dir_ / "client.log";
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    if (pipeStdio && (::pipe(toChild) != 0 || ::pipe(fromChild) != 0))
      throw std::runtime_error("pipe");
    args.insert(args.begin(), QUARL_CLIENT_BINARY);
    // Everything the child needs is made before the fork: the test runs threads (a server in
    // process), and an allocation in the child could wait forever for a lock one of them held.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view variable(*entry);
      const auto name = variable.substr(0, variable.find('='));
      const bool proxy = name == "http_proxy" || name == "https_proxy" || name == "HTTPS_PROXY" ||
                         name == "all_proxy" || name == "ALL_PROXY" || name == "no_proxy" ||
                         name == "NO_PROXY";
      const bool replaced = std::any_of(environment.begin(), environment.end(),
                                        [&](const auto& set) { return set.first == name; });
      if (!proxy && !replaced) variables.emplace_back(variable);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string logPath = logPath_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, STDERR_FILENO);
      if (pipeStdio) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
      } else {
        int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
      }
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pipeStdio) {
      ::close(toChild[0]);
      ::close(fromChild[1]);
      stdinFd = toChild[1];
      stdoutFd = fromChild[0];
    }
  }
  ~ClientProcess() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdinFd >= 0) ::close(stdinFd);
    if (stdoutFd >= 0) ::close(stdoutFd);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string Log() const {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::size_t CountLog(const std::string& text) const {
    const auto log = Log();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  // The port of the `index`-th "listening on KIND" line (forwards are opened in order).
  // The port of the index-th listener, waiting (bounded) until its line has been logged: the
  // forwards open one after another.
  unsigned short ListeningPort(const std::string& kind, std::size_t index = 0) const {
    const std::regex line("listening on " + kind + R"( \S*:(\d+))");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      const auto log = Log();
      std::size_t i = 0;
      for (auto it = std::sregex_iterator(log.begin(), log.end(), line);
           it != std::sregex_iterator(); ++it, ++i) {
        if (i == index) return static_cast<unsigned short>(std::stoi((*it)[1]));
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return 0;
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  // How many threads the process runs now.
  std::size_t Threads() const {
    const auto tasks = fs::directory_iterator(fmt::format("/proc/{}/task", pid_));
    return static_cast<std::size_t>(std::distance(fs::begin(tasks), fs::end(tasks)));
  }
  // The exit status, or -1 if the process is still running after `timeout`.
  int Wait(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

  int stdinFd = -1;
  int stdoutFd = -1;

 private:
  fs::path dir_;
  fs::path logPath_;
  pid_t pid_ = -1;
  int status_ = -1;
};

inline bool ConnectToLoopback(int fd, unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A TCP connection from a local application to a forward.
class LocalTcp {
 public:
  explicit LocalTcp(unsigned short port)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)), connected_(ConnectToLoopback(fd_, port)) {}
  ~LocalTcp() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Send(const std::string& bytes) { TcpBackend::WriteAll(fd_, bytes); }
  void ShutdownSending() { ::shutdown(fd_, SHUT_WR); }
  std::string Receive(std::size_t size, std::chrono::milliseconds timeout = 10s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
      if (!WaitReadable(fd_, 100ms)) continue;
      ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, size - got.size()), 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  // True once the forward has closed the connection (end of stream or reset).
  bool ClosedByPeer(std::chrono::milliseconds timeout = 10s) {
    if (!WaitReadable(fd_, timeout)) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }
  std::string Echo(const std::string& bytes) {
    std::thread writer([&] { Send(bytes); });
    auto got = Receive(bytes.size());
    writer.join();
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A UDP socket of a local application talking to a forward.
class LocalUdp {
 public:
  explicit LocalUdp(unsigned short port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    ConnectToLoopback(fd_, port);
  }
  ~LocalUdp() { ::close(fd_); }
  void Send(const std::string& datagram) { ::send(fd_, datagram.data(), datagram.size(), 0); }
  std::string Receive(std::chrono::milliseconds timeout = 10s) {
    if (!WaitReadable(fd_, timeout)) return "<time-out>";
    std::string buffer(70000, '\0');
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_;
};

// Echoes datagrams until stopped; each loop turn is bounded by Receive's time-out.
class UdpEcho {
 public:
  UdpEcho()
      : thread_([this] {
          std::string datagram;
          for (int turns = 0; !stop_ && turns < 10000; ++turns) {
            if (backend_.Receive(datagram, 100ms)) backend_.Reply(datagram);
          }
        }) {}
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }
  unsigned short Port() const { return backend_.Port(); }

 private:
  UdpBackend backend_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quarl::client
