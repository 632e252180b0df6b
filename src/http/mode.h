// The web layer's mode, chosen once per process from QUARL_MODE: debug (also when empty),
// release or test. Debug mode prints the engines' set-up and status-override notices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarl::http {

enum class Mode { Debug, Release, Test };

// The environment variable that holds the mode.
inline constexpr std::string_view ModeVariable = "QUARL_MODE";

struct ModeSetting {
  Mode mode = Mode::Debug;
  std::optional<std::string> error;  // set when the variable holds an unknown value; names it
};

// Empty or "debug", "release", "test"; anything else is an error.
ModeSetting ParseMode(std::string_view text);
// Reads QUARL_MODE (unset counts as empty).
ModeSetting ModeFromEnvironment();

// Fixes the process's mode; start-up calls it once, before any engine is made.
void SetMode(Mode mode);
// The mode set with SetMode; if none was set, QUARL_MODE read once, debug when unknown.
Mode CurrentMode();
inline bool IsDebugMode() {
  return CurrentMode() == Mode::Debug;
}

// Writes one debug notice line to standard output, in debug mode only.
void DebugPrint(std::string_view message);
// The notice for one registered route: method, path, handler name and how many handlers run.
void DebugPrintRoute(std::string_view method, std::string_view path, std::string_view handlerName,
                     std::size_t handlers);
// The notice that an engine runs in debug mode and how to switch to release mode.
void DebugPrintModeWarning();

}  // namespace quarl::http
