// Tunnels as code: a YAML (or JSON) file whose `tunnels:` list holds add records, each with its
// name, and secrets only as `secret_file: path` references.
#pragma once

#include "management/model.h"
#include "stream/error.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::ctl {

struct DesiredTunnel {
  management::WebsocketTunnelServer record;  // Name always set
  boost::json::value ttl;                    // as written; null without one
  std::optional<std::string> secretFile;     // relative paths taken from the file's folder
  int line = 0;                              // where the tunnel begins in the file
};

// The tunnels of a file's `text`, in file order. `fileName` names the file in messages, which
// read "<fileName>:<line>: <why>", and is where relative secret files are looked for.
stream::Result<std::vector<DesiredTunnel>> ParseTunnelsFile(std::string_view text,
                                                            const std::string& fileName);

// The body that adds `tunnel` (its secret, read from its file, given as `secret`).
boost::json::object AddBody(const DesiredTunnel& tunnel, const std::optional<std::string>& secret);

}  // namespace quarl::ctl
