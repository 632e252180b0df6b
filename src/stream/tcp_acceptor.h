// A listening stream socket (TCP or Unix) with the one accept policy of this process: failures
// that pass are waited out with a growing pause instead of being spun on.
#pragma once

#include "stream/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <tuple>
#include <utility>

namespace quarl::stream {

namespace asio = boost::asio;

// Whether a listener on an IPv6 address takes IPv4 connections too.
enum class Ipv4Too { Yes, No };

// Whether a listener may take the descriptors kept back for the management API
// (runtime::FirstReservedDescriptor): the API's own listener may, the endpoints' may not, so
// that neither tunnels nor their connections can lock the operator out. With LeaveReserve, a
// listening socket that would take a reserved descriptor is not opened, and a connection that
// would is closed at once and reported as EMFILE.
enum class Descriptors { All, LeaveReserve };

// Failures of accept that pass: out of descriptors or memory, or a connection that failed before
// it was taken (the network errors accept(2) passes on). Any other failure means the listener
// itself is gone (closed) or broken.
bool IsPassingAcceptError(const error_code& ec);

template <typename Protocol>
class StreamAcceptor {
 public:
  using Socket = typename Protocol::socket;
  using Endpoint = typename Protocol::endpoint;

  // Takes over a socket that listens already.
  explicit StreamAcceptor(typename Protocol::acceptor acceptor, Descriptors use = Descriptors::All);

  // TCP: binds and listens at once, with SO_REUSEADDR (a port given up a moment ago can be taken
  // again) and the system's longest backlog. With Ipv4Too::Yes, "::" on a machine without IPv6
  // is every IPv4 address.
  static Result<StreamAcceptor> Listen(asio::any_io_executor executor,
                                       asio::ip::tcp::endpoint address, Ipv4Too ipv4Too,
                                       Descriptors use = Descriptors::All);

  // The next connection, its socket on `executor`. After a failure that passes, the next call
  // first pauses: 5 ms, doubling up to 1 s, none again after a success.
  asio::awaitable<std::tuple<error_code, Socket>> Accept(asio::any_io_executor executor);
  // Ends a pending Accept or its pause at once. Runs on the strand that Accept runs on.
  void Close();

  Endpoint LocalEndpoint() const;
  // The listening socket, for options that the sockets it accepts inherit.
  int NativeHandle() { return acceptor_.native_handle(); }
  asio::any_io_executor GetExecutor() { return acceptor_.get_executor(); }

 private:
  typename Protocol::acceptor acceptor_;
  Descriptors use_;
  asio::steady_timer pause_;
  std::chrono::milliseconds backoff_{0};
};

using TcpAcceptor = StreamAcceptor<asio::ip::tcp>;
using UnixAcceptor = StreamAcceptor<asio::local::stream_protocol>;

template <>
Result<TcpAcceptor> TcpAcceptor::Listen(asio::any_io_executor executor,
                                        asio::ip::tcp::endpoint address, Ipv4Too ipv4Too,
                                        Descriptors use);

extern template class StreamAcceptor<asio::ip::tcp>;
extern template class StreamAcceptor<asio::local::stream_protocol>;

}  // namespace quarl::stream
