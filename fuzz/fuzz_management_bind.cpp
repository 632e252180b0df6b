// BindWebsocketTunnelServer on arbitrary bodies; a bound record (its limits too) survives ToJson
// and binding again.
// BindTunnelSecret on the same bodies: a fault or a secret, never an empty one.
// BindUdpProbe on them too: a fault with a text, or a probe that survives encoding and binding.
#include "management/model.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quarl::management;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const SecretBindResult secret = BindTunnelSecret(body);
  if (secret.error ? secret.error->empty() : secret.token.empty()) std::abort();
  const UdpProbeBindResult probe = BindUdpProbe(body);
  if (probe.error) {
    if (probe.error->empty()) std::abort();
  } else {
    boost::json::object encoded{{"send", probe.send}};
    if (probe.expect) encoded["expect"] = *probe.expect;
    const UdpProbeBindResult again = BindUdpProbe(boost::json::serialize(encoded));
    if (again.error || again.send != probe.send || again.expect != probe.expect) std::abort();
  }
  const BindResult first = BindWebsocketTunnelServer(body);
  if (first.error) {
    if (first.error->empty()) std::abort();  // a fault always has a text
    return 0;
  }
  const std::string json = boost::json::serialize(ToJson(first.record));
  const BindResult second = BindWebsocketTunnelServer(json);
  if (second.error) std::abort();
  const auto& a = first.record;
  const auto& b = second.record;
  if (a.Local.Tls != b.Local.Tls || a.Local.Host != b.Local.Host || a.Local.Port != b.Local.Port ||
      a.Local.Path != b.Local.Path || a.Remote.Host != b.Remote.Host ||
      a.Remote.Port != b.Remote.Port || a.Limits != b.Limits) {
    std::abort();
  }
  (void)boost::json::serialize(EntryToJson("id", first.record));
  return 0;
}
