// Reading a bench tool's command line: "--name value" pairs and numbers written in full.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarl::bench {

// The whole of `text` as a number, or nothing.
template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Stores `text` in `field` when it is a number of the field's type; false when it is not.
template <typename Number>
bool StoreNumber(std::string_view text, Number& field) {
  const auto parsed = ParseNumber<Number>(text);
  if (parsed) field = *parsed;
  return parsed.has_value();
}

// What a tool made of one "--name value" pair.
enum class OptionValue { Taken, Bad, Unknown };

// Hands every "--name value" pair to `take(name, value)`, in order, until one is not taken;
// why the command line is not usable, or an empty string.
template <typename Take>
std::string ForEachOption(int argc, char** argv, Take take) {
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 == argc) return fmt::format("{} needs a value", name);
    const std::string_view value = argv[i + 1];
    switch (take(name, value)) {
      case OptionValue::Taken:
        break;
      case OptionValue::Bad:
        return fmt::format("bad value for {}: {}", name, value);
      case OptionValue::Unknown:
        return fmt::format("unknown option {}", name);
    }
  }
  return {};
}

}  // namespace quarl::bench
