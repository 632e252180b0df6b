// Reading a PROXY protocol header off a newly accepted socket, byte-exact: what follows it stays
// in the socket for whoever reads next (the HTTP parser, the TLS handshake).
#pragma once

#include "proxy_protocol/parser.h"
#include "stream/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace quarl::proxy_protocol {

// The header, complete before `deadline`; a late, malformed or too long one is an error (a
// wait that ran out is the caller's to end: the socket is then in no state to be used).
asio::awaitable<stream::Result<Header>> ReadHeader(asio::ip::tcp::socket& socket,
                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace quarl::proxy_protocol
