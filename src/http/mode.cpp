/*
 * Holds the process's mode in one atomic, fixed by SetMode or else by the first CurrentMode call,
 * which reads the environment. The debug notices all pass through DebugPrint, which checks that
 * mode before it writes.
 */
#include "http/mode.h"

#include "utils/logx/logx.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

namespace quarl::http {
namespace {

// -1 until the mode is fixed, then the Mode's value.
std::atomic<int> processMode{-1};

}  // namespace

ModeSetting ParseMode(std::string_view text) {
  if (text.empty() || text == "debug") return {Mode::Debug, std::nullopt};
  if (text == "release") return {Mode::Release, std::nullopt};
  if (text == "test") return {Mode::Test, std::nullopt};
  return {Mode::Debug,
          fmt::format("unknown mode \"{}\" in {}: use \"debug\", \"release\" or \"test\"", text,
                      ModeVariable)};
}

ModeSetting ModeFromEnvironment() {
  const char* value = std::getenv(std::string(ModeVariable).c_str());
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  return ParseMode(value == nullptr ? std::string_view{} : std::string_view{value});
}

void SetMode(Mode mode) {
  processMode.store(static_cast<int>(mode));
}

Mode CurrentMode() {
  int mode = processMode.load();
  if (mode < 0) {
    // Engines made without start-up having fixed the mode (tests) read it here, once.
    const int fromEnvironment = static_cast<int>(ModeFromEnvironment().mode);
    // Stores only if the mode is still unset, so a value another thread fixed meanwhile wins. The
    // load after it is needed because a successful exchange leaves `mode` at -1.
    processMode.compare_exchange_strong(mode, fromEnvironment);
    mode = processMode.load();
  }
  return static_cast<Mode>(mode);
}

void DebugPrint(std::string_view message) {
  if (!IsDebugMode()) return;
  std::string line = fmt::format("[QUARL-debug] {}", message);
  // The prefix keeps the line from being empty, so back() is valid.
  if (line.back() != '\n') line += '\n';
  logx::StandardOutput()->WriteLine(line);
}

void DebugPrintRoute(std::string_view method, std::string_view path, std::string_view handlerName,
                     std::size_t handlers) {
  // Pads the method to 6 and the path to 25 characters to line up columns; longer ones are not
  // cut.
  DebugPrint(fmt::format("{:<6} {:<25} --> {} ({} handlers)", method, path, handlerName, handlers));
}

void DebugPrintModeWarning() {
  DebugPrint(
      fmt::format("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
                  " - using env:\texport {}=release",
                  ModeVariable));
}

}  // namespace quarl::http
