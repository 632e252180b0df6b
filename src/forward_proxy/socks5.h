// The messages of a SOCKS5 CONNECT (RFC 1928) with username/password authentication
// (RFC 1929): the requests written and the proxy's replies read. A reply's fault reads as what
// the proxy did ("refused the SOCKS5 credentials"), to follow the proxy's name.
#pragma once

#include "stream/error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarl::forward_proxy::socks5 {

inline constexpr std::uint8_t NoAuthentication = 0x00;
inline constexpr std::uint8_t UsernamePassword = 0x02;

// The greeting: the methods offered, username/password only `withCredentials`.
std::string Greeting(bool withCredentials);

// The method the proxy chose (two bytes); an error for a bad version, "no acceptable methods"
// and a method not offered.
stream::Result<std::uint8_t> ParseMethodChoice(std::string_view reply, bool withCredentials);

// The username/password request; user and password are 1 to 255 bytes each.
stream::Result<std::string> AuthenticationRequest(std::string_view user, std::string_view password);

// The answer to it (two bytes): an error unless the status is success.
stream::Error ParseAuthenticationReply(std::string_view reply);

// CONNECT to `host` (an IP address without brackets, or a name of at most 255 bytes) and port.
stream::Result<std::string> ConnectRequest(std::string_view host, unsigned short port);

// A reply's size in all, from its first bytes: at least 5 are needed to know it (less: 5), the
// smallest reply being 10. An error when those bytes cannot begin a reply.
stream::Result<std::size_t> ReplySize(std::string_view head);

// The reply code of a whole reply (ReplySize bytes; 0: succeeded); an error for a malformed
// one. The bound address it carries is of no use to a client and is not kept.
stream::Result<std::uint8_t> ParseReply(std::string_view reply);

// The name RFC 1928 gives a reply code ("connection refused"), or "reply code N".
std::string ReplyName(std::uint8_t code);

}  // namespace quarl::forward_proxy::socks5
