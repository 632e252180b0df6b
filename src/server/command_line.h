// The command line of quarl-tunnel. Everything it needs comes from the environment, so the only
// arguments are --help and --version.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarl::server {

// Answers --help or --version, or refuses any other argument with one line on stderr. The exit
// status when the process should end now; nullopt (no arguments) when the server should start.
std::optional<int> HandleArguments(const std::vector<std::string>& args);

std::string Usage();

}  // namespace quarl::server
