// The PROXY protocol parser as the endpoint's reader drives it: bytes are handed over exactly as
// many as it asks for. Checks that it never asks beyond a header's end, never accepts more than
// the bounds, and that a header it accepts reads the same when given whole with bytes behind it.
#include "proxy_protocol/parser.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quarl;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t taken = 0;
  for (;;) {
    auto [progress, error] = proxy_protocol::Parse(input.substr(0, taken));
    if (error) return 0;
    if (progress.header) {
      const auto& header = *progress.header;
      Check(header.length == taken);
      Check(header.length <= (header.version == proxy_protocol::Version::V1
                                  ? proxy_protocol::LongestV1Header
                                  : proxy_protocol::LongestV2Header));
      auto [whole, wholeError] = proxy_protocol::Parse(input);
      Check(!wholeError && whole.header && whole.header->length == header.length &&
            whole.header->source == header.source);
      return 0;
    }
    Check(progress.more > 0);
    if (taken + progress.more > size) return 0;  // the input ends inside the header
    taken += progress.more;
  }
}
