// ParseTunnelsFile on arbitrary file contents: a fault naming a line, or tunnels that each have
// a name no other has, whose add body binds back to the same record.
#include "ctl/tunnels_file.h"

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

using namespace quarl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [tunnels, fault] = ctl::ParseTunnelsFile(text, "f.yaml");
  if (fault) {
    if (!fault.Message().starts_with("f.yaml:") || !tunnels.empty()) std::abort();
    return 0;
  }
  std::set<std::string> names;
  for (const auto& tunnel : tunnels) {
    if (!tunnel.record.Name || !names.insert(*tunnel.record.Name).second) std::abort();
    const auto bound =
        management::BindWebsocketTunnelServer(boost::json::value(ctl::AddBody(tunnel, {})));
    if (bound.error || boost::json::serialize(management::ToJson(bound.record)) !=
                           boost::json::serialize(management::ToJson(tunnel.record))) {
      std::abort();
    }
  }
  return 0;
}
