// CleanPath, ParseTarget and Router::Find. Byte 0 picks the method, the rest is the target.
// Invariants: a cleaned path starts with "/", holds no "//", "/./" or "/../", and cleaning it
// again changes nothing; a redirect's location is found as it is given.
#include "http/router.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quarl::http;

namespace {

// Aborts the process when a property of path cleaning, target parsing or routing fails, so the
// fuzzer keeps the input. The raw target goes through the cleaning checks first, then its parsed
// path does, followed by an encode and parse round trip. Lookups run against one route table
// shared by all inputs, and a redirect is followed once to see that it lands.
void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckClean(std::string_view input) {
  const std::string cleaned = CleanPath(input);
  Check(!cleaned.empty() && cleaned.front() == '/');
  Check(cleaned.find("//") == std::string::npos);
  Check(cleaned.find("/../") == std::string::npos);
  Check(cleaned.find("/./") == std::string::npos);
  // The searches above need a slash after the dots, so a path ending in "/.." or "/." would slip
  // past them.
  Check(!(cleaned.size() >= 3 && cleaned.ends_with("/..")));
  Check(!(cleaned.size() >= 2 && cleaned.ends_with("/.")));
  Check(CleanPath(cleaned) == cleaned);
  if (!input.empty() && input.back() == '/') Check(cleaned.back() == '/');
}

const Router& Routes() {
  // Built on the first call and never freed, so later inputs reuse the same table and no
  // destructor runs at exit.
  static const Router* router = [] {
    auto* r = new Router;
    using beast_http::verb;
    r->Add(verb::get, "/ping", 0);
    r->Add(verb::post, "/server/add", 1);
    r->Add(verb::post, "/server/del/:id", 2);
    r->Add(verb::get, "/server/list", 3);
    r->Add(verb::get, "/server/stats", 4);
    r->Add(verb::get, "/metrics", 5);
    r->Add(verb::get, "/resources/*filepath", 6);
    r->Add(verb::head, "/resources/*filepath", 6);
    r->Add(verb::get, "/a/:x/b/:y/", 7);
    r->Add(verb::put, "/dir/", 8);
    r->AddLiteral(verb::get, "/lit/:x/*y", 9);
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr beast_http::verb methods[] = {beast_http::verb::get, beast_http::verb::post,
                                                 beast_http::verb::put, beast_http::verb::head,
                                                 beast_http::verb::delete_};
  // The remainder keeps the index inside the five entries: byte 7 gives 2, which is put.
  const auto method = methods[data[0] % 5];
  const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);

  CheckClean(target);
  if (const auto parsed = ParseTarget(target)) {
    CheckClean(parsed->path);
    // The encoded path decodes back to itself.
    const std::string encoded = EncodePath(parsed->path);
    const auto back =
        ParseTarget(encoded.empty() || encoded.front() != '/' ? "/" + encoded : encoded);
    Check(back.has_value());
    // A path without a leading slash had one added before parsing, so only paths that began with
    // "/" can be compared.
    if (!parsed->path.empty() && parsed->path.front() == '/') Check(back->path == parsed->path);
  }

  const Match match = Routes().Find(method, target);
  if (match.kind == Match::Kind::Redirect) {
    Check(match.status == 301 || match.status == 307);
    Check(!match.location.empty() && match.location.front() == '/');
    // The query is cut off before the second lookup; with no "?", find gives npos and substr keeps
    // the whole location.
    const std::string_view location =
        std::string_view(match.location).substr(0, match.location.find('?'));
    const Match again = Routes().Find(method, location);
    Check(again.kind == Match::Kind::Found);
  }
  return 0;
}
