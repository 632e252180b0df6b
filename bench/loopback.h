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
inline boost::system::error_code ListenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor,
                                                  unsigned short port, int backlog) {
  using boost::asio::ip::tcp;
  const tcp::endpoint endpoint(Loopback(), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(backlog, ec);
  return ec;
}

}  // namespace quarl::bench
