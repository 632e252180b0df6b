// quarl-client's ParseForward on arbitrary text: a one-line fault that names the forward, or a
// forward whose parts are what a listener can use (a Unix socket path absolute, within a socket
// address, without NUL; a URL of ws or wss).
#include "client/options.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace quarl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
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
