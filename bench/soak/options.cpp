#include "options.h"

#include "command_line.h"
#include "pattern.h"

#include <array>
#include <string_view>
#include <utility>
#include <variant>

namespace quarl::bench::soak {

namespace {

// Fills the API's host and port from HOST:PORT; false when the text is not that.
bool ParseApi(std::string_view text, Options& options) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto port = ParseNumber<unsigned short>(text.substr(colon + 1));
  if (!port) return false;
  options.apiHost = std::string(text.substr(0, colon));
  options.apiPort = *port;
  return true;
}

}  // namespace

const char* const Usage =
    "usage: quarl-soak --api HOST:PORT --pid PID [--duration S>=10] [--tunnels N>=4] "
    "[--tcp N] [--udp N] [--max-payload BYTES] [--ping-interval-ms MS] [--server-log FILE]\n";

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  using NumberField = std::variant<int*, std::size_t*>;
  const std::array<std::pair<std::string_view, NumberField>, 7> numbers{{
      {"--pid", &o.pid},
      {"--duration", &o.durationSeconds},
      {"--tunnels", &o.tunnels},
      {"--tcp", &o.tcpClients},
      {"--udp", &o.udpClients},
      {"--max-payload", &o.maxPayload},
      {"--ping-interval-ms", &o.pingIntervalMs},
  }};
  const std::string error =
      ForEachOption(argc, argv, [&](std::string_view name, std::string_view value) {
        if (name == "--api") return ParseApi(value, o) ? OptionValue::Taken : OptionValue::Bad;
        if (name == "--server-log") {
          o.serverLog = std::string(value);
          return OptionValue::Taken;
        }
        for (const auto& [numberName, field] : numbers) {
          if (numberName != name) continue;
          const bool valid =
              std::visit([value](auto* number) { return StoreNumber(value, *number); }, field);
          return valid ? OptionValue::Taken : OptionValue::Bad;
        }
        return OptionValue::Unknown;
      });
  if (!error.empty() || o.apiPort == 0 || o.pid <= 0 || o.durationSeconds < 10 || o.tunnels < 4 ||
      o.maxPayload > Pattern::Period) {
    return std::nullopt;
  }
  return o;
}

}  // namespace quarl::bench::soak
