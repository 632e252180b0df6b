// Routing by method and path: static segments, ":name" and "*name" parameters,
// trailing-slash redirects. Handlers are referred to by id so the router knows nothing of them.
#pragma once

#include "http/message.h"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarl::http {

// Resolves doubled slashes, "." and ".." (never above the root); the result starts with "/"
// and keeps a trailing slash if `path` had one.
std::string CleanPath(std::string_view path);

// A request target split into its percent-decoded path and its query (still encoded).
struct Target {
  std::string path;
  std::string query;
};

// Splits and decodes an origin-form (or absolute-form) request target; nullopt if malformed.
std::optional<Target> ParseTarget(std::string_view target);

// `path` (decoded) percent-encoded for use in a Location header.
std::string EncodePath(std::string_view path);

struct Match {
  enum class Kind { Found, Redirect, NotFound };
  Kind kind = Kind::NotFound;
  std::size_t handlerId = 0;
  std::vector<std::pair<std::string, std::string>> params;  // Found: name, decoded value
  std::string location;                                     // Redirect: where to go
  unsigned status = 0;                                      // Redirect: 301 or 307

  // The value of the parameter `name`, empty if there is none.
  std::string_view Param(std::string_view name) const;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a route; `pattern` starts with "/" and may hold ":name" segments and one trailing
  // "*name" segment. Returns why the route cannot be added if it clashes with an existing one.
  std::optional<std::string> Add(beast_http::verb method, std::string pattern,
                                 std::size_t handlerId);
  // Adds a route matched exactly as written: ":" and "*" have no special meaning.
  std::optional<std::string> AddLiteral(beast_http::verb method, std::string path,
                                        std::size_t handlerId);

  // Matches the raw request target (path and optional query) against the routes of `method`.
  Match Find(beast_http::verb method, std::string_view target) const;

 private:
  struct Node;
  std::optional<std::string> Insert(beast_http::verb method, std::string pattern,
                                    std::size_t handlerId, bool literal);

  std::map<beast_http::verb, std::unique_ptr<Node>> trees_;
};

}  // namespace quarl::http
