// Plain TCP and UDP backends on loopback for relay tests, run on threads of their own; socat as
// an echo behind a Unix socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarl::testing {

// Accepts connections on 127.0.0.1 and runs `serve` on each, in a thread per connection.
class TcpBackend {
 public:
  explicit TcpBackend(std::function<void(int fd)> serve);
  ~TcpBackend();
  unsigned short Port() const { return port_; }

  // Helpers for `serve`: read exactly / until closed, write all.
  static std::string ReadExactly(int fd, std::size_t size);
  static std::string ReadUntilClosed(int fd,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  static void WriteAll(int fd, const std::string& bytes);
  // Serves by echoing every byte back until the client closes.
  static void Echo(int fd);

 private:
  int listenFd_;
  unsigned short port_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  bool stopping_ = false;
};

// A UDP socket on 127.0.0.1 that the test drives directly.
class UdpBackend {
 public:
  UdpBackend();
  ~UdpBackend();
  unsigned short Port() const { return port_; }
  // The next datagram and who sent it; false on time-out.
  bool Receive(std::string& datagram, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends to whoever sent the last datagram.
  void Reply(const std::string& datagram);

 private:
  int fd_;
  unsigned short port_;
  std::vector<unsigned char> lastPeer_;
};

// A loopback port that nothing listens on, for TCP and UDP, outside the ephemeral range.
unsigned short UnusedPort();

// socat from Debian echoing on the Unix socket `path` (one child per connection): a real program
// behind a Unix socket backend. The socket file exists once the constructor returns.
class SocatUnixEcho {
 public:
  explicit SocatUnixEcho(std::filesystem::path path);
  ~SocatUnixEcho();
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t pid_ = -1;
};

}  // namespace quarl::testing
