// quarl-client's ParseForward on arbitrary text: a one-line fault that names the forward, or a
// forward whose parts are what a listener can use (a Unix socket path absolute, within a socket
// address, without NUL; a URL of ws or wss). The same text as a -R: a fault that names it, or a
// ws or wss URL and a target a tunnel's backend address can be.
#include "client/options.h"
#include "stream/resolve.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace quarl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto [reverse, reverseFault] = client::ParseReverse(text);
  if (reverseFault) {
    if (!reverseFault.Message().starts_with("bad reverse '")) std::abort();
  } else {
    if (!reverse.url.starts_with("ws://") && !reverse.url.starts_with("wss://")) std::abort();
    const auto path = stream::UnixPathOf(reverse.target);
    if (path ? path->empty() || path->front() != '/' || path->size() > 107
             : static_cast<bool>(stream::SplitHostPort(reverse.target).error)) {
      std::abort();
    }
  }
  auto [forward, fault] = client::ParseForward(text);
  if (fault) {
    if (!fault.Message().starts_with("bad forward '")) std::abort();
    return 0;
  }
  if (!forward.url.starts_with("ws://") && !forward.url.starts_with("wss://")) std::abort();
  if (forward.kind == client::ForwardKind::Unix) {
    const auto& path = forward.unixPath;
    if (path.empty() || path.front() != '/' || path.size() > 107 ||
        path.find('\0') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
