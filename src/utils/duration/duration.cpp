#include "utils/duration/duration.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace quarl::utils {

stream::Result<std::chrono::milliseconds> ParseDuration(const std::string& text) {
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const std::string_view unit(end, text.data() + text.size() - end);
  const auto bad = [&] { return stream::InvalidInput(fmt::format("bad duration '{}'", text)); };
  if (ec != std::errc() || value > 1'000'000'000ULL) return bad();
  if (unit.empty() || unit == "s") return std::chrono::milliseconds(std::chrono::seconds(value));
  if (unit == "ms") return std::chrono::milliseconds(value);
  if (unit == "m") return std::chrono::milliseconds(std::chrono::minutes(value));
  return bad();
}

}  // namespace quarl::utils
