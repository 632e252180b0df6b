// The backends a tunnel server of the run relays to: TCP and UDP, on the same port number.
#pragma once

#include "support.h"

#include <boost/system/error_code.hpp>

#include <list>
#include <optional>

namespace quarl::bench::soak {

struct Context;

// Checks every connection's upload to the byte and sends the download its header asks for. A
// fault closes it with all its connections and opens it again.
class TcpBackend {
 public:
  TcpBackend(unsigned short port, int tunnelIndex) : port_(port), tunnelIndex_(tunnelIndex) {}

  unsigned short Port() const { return port_; }
  // Changes whenever the backend closes or opens: a connection that saw it change may have been
  // cut by the fault.
  std::uint64_t Epoch() const { return epoch_; }
  bool Down() const { return down_; }

  // Listens on 127.0.0.1:Port() and serves what the relay connects; the listen error, if any.
  boost::system::error_code Open(Context& context);
  // Closes the listener and every connection it holds.
  void Close();

 private:
  using Sessions = std::list<std::shared_ptr<tcp::socket>>;

  asio::awaitable<void> AcceptLoop(Context& context, std::uint64_t epoch);
  asio::awaitable<void> Session(Context& context, std::shared_ptr<tcp::socket> socket,
                                Sessions::iterator where, std::uint64_t epoch);

  unsigned short port_;
  int tunnelIndex_;
  std::optional<tcp::acceptor> acceptor_;
  Sessions sessions_;
  std::uint64_t epoch_ = 0;
  bool down_ = false;
};

// Binds 127.0.0.1:`port` for UDP and answers every request datagram, once checked, with a
// reply of the size it asks for, for as long as the run lasts; the bind error, if any.
boost::system::error_code ServeUdpBackend(Context& context, unsigned short port, int tunnelIndex);

}  // namespace quarl::bench::soak
