// DecodeState on arbitrary file contents: a fault with a text, or tunnels that encode and
// decode again to the same tunnels.
#include "management/state_file.h"

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quarl::management;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [tunnels, fault] = DecodeState(text);
  if (fault) {
    if (fault.Message().empty() || !tunnels.empty()) std::abort();
    return 0;
  }
  auto [again, againFault] = DecodeState(EncodeState(tunnels));
  if (againFault || again.size() != tunnels.size()) std::abort();
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (again[i].id != tunnels[i].id || again[i].secretDigest != tunnels[i].secretDigest ||
        boost::json::serialize(ToJson(again[i].record)) !=
            boost::json::serialize(ToJson(tunnels[i].record))) {
      std::abort();
    }
  }
  return 0;
}
