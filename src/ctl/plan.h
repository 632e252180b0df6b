// What `apply` does to make the server's named tunnels match a tunnels file: worked out from the
// file and the server's list, before anything is changed.
#pragma once

#include "ctl/tunnels_file.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <vector>

namespace quarl::ctl {

struct Step {
  enum class Kind {
    Add,           // not on the server
    Recreate,      // its record changed: deleted, then added anew (a new endpoint)
    SetSecret,     // the file gives a secret file, the server's tunnel asks for none
    RemoveSecret,  // the server's tunnel asks for a secret, the file gives none
    Delete,        // on the server, not in the file (with --prune)
    Keep,          // on the server, not in the file (without --prune): left alone
    Unchanged,
  };
  Kind kind;
  std::string name;
  std::string id;                          // the server's tunnel, if it has one
  std::vector<std::string> changes;        // for Recreate: "local.port: 8080 -> 8081"
  const DesiredTunnel* desired = nullptr;  // for everything but Delete and Keep
};

// The steps, in file order, then the server's tunnels the file does not name. `listed`: the
// server's list; `stats`: its stats (whether each tunnel asks for a secret). Unnamed tunnels
// are never touched.
std::vector<Step> PlanApply(const std::vector<DesiredTunnel>& desired,
                            const boost::json::array& listed, const boost::json::object& stats,
                            bool prune);

// "add", "re-create", ...: how a step is named in the output.
std::string_view KindName(Step::Kind kind);

}  // namespace quarl::ctl
