// Where the bench tools' own backends listen: 127.0.0.1, so that no traffic leaves the machine.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quarl::bench {

inline boost::asio::ip::address Loopback() {
  return boost::asio::ip::make_address_v4("127.0.0.1");
}

// Makes `acceptor` listen on 127.0.0.1:`port`, reusing the address so that a port just closed
// can be bound again at once; the error of the step that failed, if any.
// With `sharePort`, several processes listen on the port at once and the kernel spreads the
// connections among them (SO_REUSEPORT).
inline boost::system::error_code ListenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor,
                                                  unsigned short port, int backlog,
                                                  bool sharePort = false) {
  using boost::asio::ip::tcp;
  const tcp::endpoint endpoint(Loopback(), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  if (!ec && sharePort) acceptor.set_option(ReusePort(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(backlog, ec);
  return ec;
}

}  // namespace quarl::bench
