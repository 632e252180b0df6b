// Durations as operators write them in settings and options.
#pragma once

#include "stream/error.h"

#include <chrono>
#include <string>

namespace quarl::utils {

// "30", "30s", "500ms", "2m"; a bare number is seconds. On a bad text the error says so.
stream::Result<std::chrono::milliseconds> ParseDuration(const std::string& text);

}  // namespace quarl::utils
