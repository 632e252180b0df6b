// A SOCKS5 proxy's answers as they may come off the wire, read the way quarl-client reads them:
// the method choice, the authentication reply, then a CONNECT reply sized from its head. Every
// reader gives a value or a fault with a text, and a reply sized once parses at that size.
#include "forward_proxy/socks5.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quarl::forward_proxy;

namespace {

void CheckFault(const quarl::stream::Error& error) {
  if (error && error.Message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 4) return 0;
  const bool withCredentials = input[0] & 1;
  input.remove_prefix(1);
  auto [method, methodError] = socks5::ParseMethodChoice(input.substr(0, 2), withCredentials);
  CheckFault(methodError);
  if (!methodError && method != socks5::NoAuthentication && method != socks5::UsernamePassword)
    std::abort();
  CheckFault(socks5::ParseAuthenticationReply(input.substr(2, 2)));
  input.remove_prefix(3);

  std::size_t needed = 5;
  std::string_view reply;
  while (reply.size() < needed) {
    if (input.size() < needed) return 0;  // the proxy stopped short: a read would fail
    reply = input.substr(0, needed);
    auto [sized, sizeError] = socks5::ReplySize(reply);
    CheckFault(sizeError);
    if (sizeError) return 0;
    if (sized < 5 || sized > 4 + 1 + 255 + 2) std::abort();
    if (reply.size() > sized) std::abort();  // a size never shrinks below what was read
    needed = sized;
  }
  auto [code, replyError] = socks5::ParseReply(reply);
  if (replyError) std::abort();  // sized, hence well formed
  if (socks5::ReplyName(code).empty()) std::abort();
  return 0;
}
