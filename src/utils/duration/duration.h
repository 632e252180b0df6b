// Durations as operators write them in settings and options.
#pragma once

#include <chrono>
#include <string>
#include <utility>

namespace quarl::utils {

// "30", "30s", "500ms", "2m"; a bare number is seconds. On a bad text the error says so.
std::pair<std::chrono::milliseconds, std::string> ParseDuration(const std::string& text);

}  // namespace quarl::utils
