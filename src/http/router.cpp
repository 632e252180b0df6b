/*
 * Keeps one tree of path segments per method and matches request paths against it. Insert grows
 * the tree a segment at a time and refuses a route that would leave a lookup two ways to go. Find
 * decodes the target, cleans the path and walks the tree; if that misses, it tries the path with
 * its trailing slash added or removed and answers with a redirect. Decoding comes before cleaning,
 * so an escaped dot or slash acts like a plain one.
 */
#include "http/router.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <fmt/format.h>

namespace quarl::http {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // "<=" lets an empty path through once and ends the loop after the last segment, when start is
  // size + 1. "/a//b/../c/" collects a and b, drops b, then adds c.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  // Splitting lost the trailing slash, so it is put back here: the example above gives "/a/c/". A
  // path with no segments left, such as "/..", becomes "/".
  if (out.empty() || (!path.empty() && path.back() == '/')) out.push_back('/');
  return out;
}

std::optional<Target> ParseTarget(std::string_view target) {
  if (!target.empty() && target.front() == '/') {
    if (auto url = boost::urls::parse_origin_form(target)) {
      return Target{url->path(), std::string(url->encoded_query())};
    }
  } else if (auto url = boost::urls::parse_absolute_uri(target)) {
    return Target{url->path(), std::string(url->encoded_query())};
  }
  // Clients send characters strict RFC 3986 forbids ("|", "{"): accept them as long as the
  // percent-escapes are well formed.
  if (target.empty() || target.front() != '/') return std::nullopt;
  const std::size_t queryStart = target.find('?');
  // Fails on a broken escape such as "%zz". Without a "?", queryStart is npos and the whole target
  // is the path.
  auto rawPath = boost::urls::make_pct_string_view(target.substr(0, queryStart));
  if (!rawPath) return std::nullopt;
  Target out{rawPath->decode(), ""};
  if (queryStart != std::string_view::npos) out.query = std::string(target.substr(queryStart + 1));
  return out;
}

std::string EncodePath(std::string_view path) {
  // pchars lacks "/", which must stay a separator. A decoded "?" or "%" is escaped again, so "/a
  // b?" becomes "/a%20b%3F".
  return boost::urls::encode(path, boost::urls::pchars + boost::urls::grammar::lut_chars('/'));
}

std::string_view Match::Param(std::string_view name) const {
  // The first of two equal names wins. The view points into params, so it must not outlive this
  // Match.
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

// One path segment position. Static children and wildcards never share a node, so a lookup
// needs no backtracking.
struct Router::Node {
  std::string pattern;  // the route that made this node, to name it in clash reports
  // The transparent comparator allows lookups by string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::optional<std::size_t> catchAll;
  std::string catchAllName;
  std::string catchAllPattern;
  // Empty on a node that only leads to longer routes; an optional because 0 is a valid id.
  std::optional<std::size_t> handler;
  std::string handlerPattern;
};

namespace {

std::vector<std::string_view> SplitSegments(std::string_view path) {
  // "/" -> {""}, "/a/b" -> {"a", "b"}, "/a/" -> {"a", ""}
  std::vector<std::string_view> segments;
  // Needs a path that starts with "/": Insert checks this, and CleanPath ensures it for lookups.
  // The segments are views into the caller's string.
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

std::string Clash(std::string_view pattern, std::string_view existing) {
  return fmt::format("route '{}' clashes with existing route '{}'", pattern, existing);
}

}  // namespace

// Defined here because destroying the trees needs the complete Node type.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

std::optional<std::string> Router::Add(beast_http::verb method, std::string pattern,
                                       std::size_t handlerId) {
  return Insert(method, std::move(pattern), handlerId, false);
}

std::optional<std::string> Router::AddLiteral(beast_http::verb method, std::string path,
                                              std::size_t handlerId) {
  return Insert(method, std::move(path), handlerId, true);
}

std::optional<std::string> Router::Insert(beast_http::verb method, std::string pattern,
                                          std::size_t handlerId, bool literal) {
  if (pattern.empty() || pattern.front() != '/') {
    return fmt::format("route '{}' must begin with '/'", pattern);
  }
  auto& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  // These views point into pattern, so it is copied into nodes during the walk and moved only
  // after it.
  const auto segments = SplitSegments(pattern);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    const bool wildcard = !literal && !segment.empty() && (segment[0] == ':' || segment[0] == '*');
    if (node->catchAll) return Clash(pattern, node->catchAllPattern);
    if (!wildcard) {
      if (node->param) return Clash(pattern, node->param->pattern);
      auto it = node->statics.find(segment);
      if (it == node->statics.end()) {
        auto child = std::make_unique<Node>();
        child->pattern = pattern;
        it = node->statics.emplace(std::string(segment), std::move(child)).first;
      }
      node = it->second.get();
      continue;
    }
    const std::string_view name = segment.substr(1);
    if (name.empty()) return fmt::format("route '{}' has a parameter without a name", pattern);
    if (!node->statics.empty()) return Clash(pattern, node->statics.begin()->second->pattern);
    if (segment[0] == '*') {
      if (i + 1 != segments.size()) {
        return fmt::format("route '{}' has '*{}' before its last segment", pattern, name);
      }
      if (node->param) return Clash(pattern, node->param->pattern);
      node->catchAll = handlerId;
      node->catchAllName = std::string(name);
      node->catchAllPattern = pattern;
      return std::nullopt;
    }
    // Routes may share a parameter node only under the same name: "/:id/a" and "/:id/b" fit
    // together, "/:id/a" and "/:name/b" clash.
    if (node->param && node->paramName != name) return Clash(pattern, node->param->pattern);
    if (!node->param) {
      node->param = std::make_unique<Node>();
      node->param->pattern = pattern;
      node->paramName = std::string(name);
    }
    node = node->param.get();
  }
  if (node->handler) return Clash(pattern, node->handlerPattern);
  node->handler = handlerId;
  node->handlerPattern = std::move(pattern);
  return std::nullopt;
}

namespace {

// Walks `path` down the tree; the handler and the parameters, or nullopt.
template <typename NodeT>
std::optional<std::size_t> Lookup(const NodeT& root, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>& params) {
  const auto segments = SplitSegments(path);
  const NodeT* node = &root;
  std::size_t offset = 0;  // where segment i starts in path, after its slash
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    offset += 1;
    if (node->catchAll) {
      params.emplace_back(node->catchAllName, std::string(path.substr(offset - 1)));
      return node->catchAll;
    }
    if (auto it = node->statics.find(segment); it != node->statics.end()) {
      // A parameter never matches an empty segment, so "/users/" does not reach "/users/:id".
      node = it->second.get();
    } else if (node->param && !segment.empty()) {
      params.emplace_back(node->paramName, std::string(segment));
      node = node->param.get();
    } else {
      return std::nullopt;
    }
    offset += segment.size();
  }
  return node->handler;
}

}  // namespace

Match Router::Find(beast_http::verb method, std::string_view target) const {
  Match match;
  const auto tree = trees_.find(method);
  if (tree == trees_.end()) return match;
  const auto parsed = ParseTarget(target);
  if (!parsed) return match;
  const std::string path = CleanPath(parsed->path);
  if (auto handler = Lookup(*tree->second, path, match.params)) {
    match.kind = Match::Kind::Found;
    match.handlerId = *handler;
    return match;
  }
  // A failed walk may already have stored parameters on its way down.
  match.params.clear();
  if (path == "/") return match;
  const std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
  std::vector<std::pair<std::string, std::string>> ignored;
  // Redirects only where the other form has a route, so the client is not sent to a second miss.
  if (!Lookup(*tree->second, other, ignored)) return match;
  match.kind = Match::Kind::Redirect;
  // 307 makes the client repeat the same method and body, which 301 does not guarantee.
  match.status = method == beast_http::verb::get ? 301 : 307;
  match.location = EncodePath(other);
  if (!parsed->query.empty()) match.location += "?" + parsed->query;
  return match;
}

}  // namespace quarl::http
