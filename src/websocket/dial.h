// The client side of the opening handshake over plain TCP.
#pragma once

#include "stream/error.h"
#include "websocket/connection.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quarl::websocket {

// Connects to host:port, asks to upgrade `path` (with `extraHeaders` added to the request) and
// returns a client-role connection on the socket, which lives on `executor`. A refusal fails
// with "websocket: bad handshake: <status> <reason>"; the whole handshake is bounded in time.
asio::awaitable<std::pair<std::shared_ptr<connection>, stream::Error>> Dial(
    asio::any_io_executor executor, std::string host, unsigned short port, std::string path,
    std::vector<std::pair<std::string, std::string>> extraHeaders = {});

}  // namespace quarl::websocket
