/*
 * Gives tests loopback peers to talk to: a threaded TCP server, a UDP socket the test drives by
 * hand, a free port number and a socat child behind a Unix socket. The TCP and UDP servers bind to
 * port 0 and read back the port the kernel chose, so parallel tests do not collide. The TCP side
 * runs one accepting thread plus a thread per connection, and the destructor joins them all. Its
 * static helpers wait with poll before reading, so a silent peer ends a read instead of hanging
 * the test.
 */
#include "support/backends.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace quarl::testing {

namespace {
sockaddr_in Loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

unsigned short BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// True also on hang-up or error, since poll reports those without being asked; the recv that
// follows then returns 0 or less and ends the caller's loop. A time-out gives false.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}
}  // namespace

TcpBackend::TcpBackend(std::function<void(int fd)> serve)
    : listenFd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  auto address = Loopback(0);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 512) != 0) {
    throw std::runtime_error("backend listen failed");
  }
  port_ = BoundPort(listenFd_);
  acceptor_ = std::thread([this, serve] {
    for (;;) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      // Taken after accept returns, so the destructor can set stopping_ while this thread is
      // blocked there. A connection accepted after that is closed unserved.
      std::lock_guard lock(mutex_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      connections_.emplace_back([fd, serve] {
        serve(fd);
        ::close(fd);
      });
    }
  });
}

// Shutting down the listening socket wakes the blocked accept. The acceptor is joined first: once
// it has ended nothing adds to connections_, so the vector can be walked without the lock. The
// joins then wait for running `serve` calls to return.
TcpBackend::~TcpBackend() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptor_.join();
  for (auto& t : connections_) t.join();
}

// Returns fewer than `size` bytes when the peer closes or stays silent for 10 s, so callers
// compare the length. The wait starts anew after each piece received.
std::string TcpBackend::ReadExactly(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    if (!WaitReadable(fd, std::chrono::seconds(10))) break;
    ssize_t n = ::recv(fd, out.data() + have, size - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

// `timeout` limits the silence between pieces, not the whole read; on time-out the bytes so far
// are returned, just as after a close.
std::string TcpBackend::ReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  char chunk[65536];
  while (WaitReadable(fd, timeout)) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

void TcpBackend::WriteAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the process. send may take part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void TcpBackend::Echo(int fd) {
  char chunk[65536];
  while (WaitReadable(fd, std::chrono::seconds(30))) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    WriteAll(fd, std::string(chunk, static_cast<std::size_t>(n)));
  }
}

UdpBackend::UdpBackend() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
  auto address = Loopback(0);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  port_ = BoundPort(fd_);
}

UdpBackend::~UdpBackend() {
  ::close(fd_);
}

bool UdpBackend::Receive(std::string& datagram, std::chrono::milliseconds timeout) {
  if (!WaitReadable(fd_, timeout)) return false;
  // Larger than the biggest UDP payload, so a datagram is not cut short.
  std::vector<char> buffer(70000);
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  ssize_t n =
      ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &size);
  if (n < 0) return false;
  datagram.assign(buffer.data(), static_cast<std::size_t>(n));
  // Keeps the address as raw bytes at the length the kernel reported; Reply passes them back
  // unchanged, so a successful Receive must come first.
  lastPeer_.assign(reinterpret_cast<unsigned char*>(&peer),
                   reinterpret_cast<unsigned char*>(&peer) + size);
  return true;
}

void UdpBackend::Reply(const std::string& datagram) {
  ::sendto(fd_, datagram.data(), datagram.size(), 0,
           reinterpret_cast<const sockaddr*>(lastPeer_.data()),
           static_cast<socklen_t>(lastPeer_.size()));
}

namespace {
// The lowest port the kernel hands out by itself (to port-0 binds and outgoing connections).
unsigned short FirstEphemeralPort() {
  unsigned first = 32768;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%u", &first) != 1) first = 32768;
    std::fclose(range);
  }
  return static_cast<unsigned short>(first);
}

// The probe socket is closed again at once, so the port is free for the caller but not reserved.
bool Bindable(int type, unsigned short port) {
  int fd = ::socket(AF_INET, type, 0);
  auto address = Loopback(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}
}  // namespace

// Chosen below the ephemeral range: a port freed here is never handed to another test's
// outgoing connection or port-0 bind, which is what made a bound-and-closed port unsafe.
unsigned short UnusedPort() {
  // With an ephemeral range from 32768, span is 22768 and the candidates are 10000 to 32767.
  const unsigned first = 10000;
  const unsigned end = std::max<unsigned>(FirstEphemeralPort(), first + 1000);
  const unsigned span = std::min<unsigned>(end, 65536) - first;
  thread_local std::mt19937 random{std::random_device{}()};
  // A random start keeps test processes running side by side from probing the same ports in the
  // same order. The modulo wraps the search: from start 22767, step 1 gives offset 0, port 10000.
  const unsigned start = random() % span;
  for (unsigned step = 0; step < span; ++step) {
    const auto port = static_cast<unsigned short>(first + (start + step) % span);
    if (Bindable(SOCK_STREAM, port) && Bindable(SOCK_DGRAM, port)) return port;
  }
  throw std::runtime_error("no unused port below the ephemeral range");
}

SocatUnixEcho::SocatUnixEcho(std::filesystem::path path) : path_(std::move(path)) {
  // Built before the fork: in a child of a threaded process, allocating memory could deadlock on a
  // lock another thread held.
  const std::string listen = "UNIX-LISTEN:" + path_.string() + ",fork";
  pid_ = ::fork();
  if (pid_ == 0) {
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::execlp("socat", "socat", listen.c_str(), "EXEC:cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The child starts in its own time, so the socket file's appearance is the sign that it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(path_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!std::filesystem::exists(path_)) throw std::runtime_error("socat did not listen");
}

SocatUnixEcho::~SocatUnixEcho() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace quarl::testing
