/*
 * Checks how request targets are cleaned, matched and redirected, and which route patterns can be
 * registered together. Add takes patterns with ":name" and "*name" wildcards, AddLiteral takes the
 * path as plain text, and both return an error text, or nullopt once the route is in. Find then
 * turns a method and a raw target into a Match, whose kind tells which of its other fields the
 * tests may compare.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace quarl::http {
namespace {

using beast_http::verb;
using Kind = Match::Kind;

TEST(CleanPath, ResolvesLikeAPathCleanAndKeepsTrailingSlash) {
  // Dot-dot segments stop at the root instead of failing: "/a/b/../../../c/" climbs past "/" and
  // ends as "/c/". A trailing slash survives only if the input ends in one, so "/a/b/.." gives
  // "/a" while "/a/b//" gives "/a/b/". Three dots are an ordinary name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},         {"/", "/"},         {"//", "/"},        {"a", "/a"},
      {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},  {"/../../x", "/x"},
      {"/a/b/..", "/a"}, {"/a/.", "/a"},     {"/a/b/", "/a/b/"}, {"/a/b//", "/a/b/"},
      {"/a/../", "/"},   {"/..", "/"},       {"/...", "/..."},   {"/a/b/../../../c/", "/c/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

// The management routes plus an endpoint-style literal route.
Router ManagementRouter() {
  Router r;
  EXPECT_EQ(r.Add(verb::get, "/ping", 1), std::nullopt);
  EXPECT_EQ(r.Add(verb::post, "/server/add", 2), std::nullopt);
  EXPECT_EQ(r.Add(verb::post, "/server/del/:id", 3), std::nullopt);
  EXPECT_EQ(r.Add(verb::get, "/server/list", 4), std::nullopt);
  EXPECT_EQ(r.Add(verb::get, "/resources/*filepath", 5), std::nullopt);
  // HEAD needs its own entry because Find does not fall back to the GET route: HEAD "/ping" below
  // is NotFound.
  EXPECT_EQ(r.Add(verb::head, "/resources/*filepath", 5), std::nullopt);
  EXPECT_EQ(r.AddLiteral(verb::get, "/tunnel", 6), std::nullopt);
  return r;
}

// One request and the match it should give. Fields that do not apply to the expected kind are left
// at zero or empty and are not compared.
struct FindCase {
  verb method;
  std::string_view target;
  Kind kind;
  std::size_t handler;  // Found
  std::vector<std::pair<std::string, std::string>> params;
  unsigned status;       // Redirect
  std::string location;  // Redirect
};

TEST(Router, FindsRedirectsAndRefuses) {
  const Router r = ManagementRouter();
  // Targets are raw: the query is cut off, escapes are decoded and the path is cleaned before
  // matching. So "/resources/x/../../../etc/passwd" becomes "/etc/passwd" and finds no route,
  // while "/resources/x/../y" stays inside with filepath "/y". A catch-all value keeps its leading
  // slash. GET redirects with 301, and POST with 307, which obliges the client to repeat the
  // method and body.
  const FindCase cases[] = {
      {verb::get, "/ping", Kind::Found, 1, {}, 0, ""},
      {verb::get, "/ping?x=1", Kind::Found, 1, {}, 0, ""},
      {verb::get, "//ping", Kind::Found, 1, {}, 0, ""},
      {verb::get, "/a/../ping", Kind::Found, 1, {}, 0, ""},
      {verb::get, "/p%69ng", Kind::Found, 1, {}, 0, ""},
      {verb::get, "/tunnel", Kind::Found, 6, {}, 0, ""},
      {verb::post, "/server/del/123", Kind::Found, 3, {{"id", "123"}}, 0, ""},
      {verb::post, "/server/del/a%20b", Kind::Found, 3, {{"id", "a b"}}, 0, ""},
      {verb::get, "/resources/a/b.css", Kind::Found, 5, {{"filepath", "/a/b.css"}}, 0, ""},
      {verb::get, "/resources/", Kind::Found, 5, {{"filepath", "/"}}, 0, ""},
      {verb::head, "/resources/x/../../../etc/passwd", Kind::NotFound, 0, {}, 0, ""},
      {verb::head, "/resources/x/../y", Kind::Found, 5, {{"filepath", "/y"}}, 0, ""},
      // Redirects keep the query and depend on the method.
      {verb::get, "/server/list/", Kind::Redirect, 0, {}, 301, "/server/list"},
      {verb::get, "/ping/?a=b", Kind::Redirect, 0, {}, 301, "/ping?a=b"},
      {verb::post, "/server/del/123/", Kind::Redirect, 0, {}, 307, "/server/del/123"},
      {verb::post, "/server/add/", Kind::Redirect, 0, {}, 307, "/server/add"},
      {verb::get, "/resources", Kind::Redirect, 0, {}, 301, "/resources/"},
      {verb::get, "/tunnel/", Kind::Redirect, 0, {}, 301, "/tunnel"},
      // Only the request's own method counts; never a 405.
      {verb::head, "/ping", Kind::NotFound, 0, {}, 0, ""},
      {verb::post, "/ping", Kind::NotFound, 0, {}, 0, ""},
      {verb::get, "/server/add", Kind::NotFound, 0, {}, 0, ""},
      {verb::options, "/ping", Kind::NotFound, 0, {}, 0, ""},
      {verb::post, "/server/del/", Kind::NotFound, 0, {}, 0, ""},
      {verb::post, "/server/del/1/2", Kind::NotFound, 0, {}, 0, ""},
      {verb::post, "/server/del/a%2Fb", Kind::NotFound, 0, {}, 0, ""},  // a decoded slash splits
      {verb::get, "/", Kind::NotFound, 0, {}, 0, ""},
      {verb::get, "/nothing", Kind::NotFound, 0, {}, 0, ""},
      {verb::get, "/%zz", Kind::NotFound, 0, {}, 0, ""},
  };
  for (const auto& c : cases) {
    const Match m = r.Find(c.method, c.target);
    const std::string what =
        std::string(beast_http::to_string(c.method)) + " " + std::string(c.target);
    // A wrong kind ends the test here, since the fields below would then mean nothing.
    ASSERT_EQ(m.kind, c.kind) << what;
    if (c.kind == Kind::Found) {
      EXPECT_EQ(m.handlerId, c.handler) << what;
      EXPECT_EQ(m.params, c.params) << what;
    }
    if (c.kind == Kind::Redirect) {
      EXPECT_EQ(m.status, c.status) << what;
      EXPECT_EQ(m.location, c.location) << what;
    }
  }
}

TEST(Router, RedirectLocationIsPercentEncoded) {
  Router r;
  ASSERT_EQ(r.AddLiteral(verb::get, "/a b", 1), std::nullopt);
  // Matching works on the decoded path "/a b/", so the space has to be encoded again before the
  // path can go into a Location header.
  const Match m = r.Find(verb::get, "/a%20b/");
  ASSERT_EQ(m.kind, Kind::Redirect);
  EXPECT_EQ(m.location, "/a%20b");
}

TEST(Router, LiteralRoutesIgnoreWildcardSyntax) {
  Router r;
  ASSERT_EQ(r.Add(verb::get, "/ping", 1), std::nullopt);
  ASSERT_EQ(r.AddLiteral(verb::get, "/", 2), std::nullopt);
  ASSERT_EQ(r.AddLiteral(verb::get, "/:x/*y", 3), std::nullopt);
  EXPECT_EQ(r.Find(verb::get, "/").handlerId, 2u);
  EXPECT_EQ(r.Find(verb::get, "/ping").handlerId, 1u);
  EXPECT_EQ(r.Find(verb::get, "/:x/*y").kind, Kind::Found);
  EXPECT_EQ(r.Find(verb::get, "/a/b").kind, Kind::NotFound);
  // The root route does not turn other paths into redirects.
  EXPECT_EQ(r.Find(verb::get, "/ping/").kind, Kind::Redirect);
}

TEST(Router, RefusesClashingRoutes) {
  struct Clash {
    std::string_view existing;
    bool existingLiteral;
    std::string_view added;
    bool addedLiteral;
  };
  // Two routes clash when some path could match both, in either order of adding and whether or not
  // one is literal. There is no precedence of fixed text over wildcards. The last pair is
  // stricter: "/server/del/" is refused beside "/server/del/:id" although an empty id is never
  // matched.
  const Clash clashes[] = {
      {"/ping", false, "/ping", true},
      {"/ping", false, "/:x", false},
      {"/ping", false, "/*x", false},
      {"/:x", false, "/ping", false},
      {"/:x", false, "/ping", true},
      {"/a/:x", false, "/a/:y", false},
      {"/a/*x", false, "/a/b", false},
      {"/a/*x", false, "/a/:b", false},
      {"/server/del/:id", false, "/server/del/", true},
  };
  // Each pair gets a new router, so an earlier pair cannot cause the clash. The existing pattern
  // also serves as the request target at the end: "/a/:x" is matched by itself, with ":x" as the
  // parameter's value.
  for (const auto& c : clashes) {
    Router r;
    ASSERT_EQ(c.existingLiteral ? r.AddLiteral(verb::get, std::string(c.existing), 1)
                                : r.Add(verb::get, std::string(c.existing), 1),
              std::nullopt);
    const auto error = c.addedLiteral ? r.AddLiteral(verb::get, std::string(c.added), 2)
                                      : r.Add(verb::get, std::string(c.added), 2);
    ASSERT_TRUE(error.has_value()) << c.existing << " then " << c.added;
    // The error must name the route already present, so that whoever adds the second one can find
    // the first.
    EXPECT_NE(error->find(std::string(c.existing)), std::string::npos) << *error;
    // The first route still answers.
    EXPECT_EQ(r.Find(verb::get, c.existing).handlerId, 1u) << c.existing;
  }
}

TEST(Router, RefusesMalformedPatterns) {
  Router r;
  // Three faults in turn: no leading slash, a catch-all that is not the last segment, and a
  // parameter without a name.
  EXPECT_TRUE(r.Add(verb::get, "ping", 1).has_value());
  EXPECT_TRUE(r.Add(verb::get, "/a/*rest/b", 1).has_value());
  EXPECT_TRUE(r.Add(verb::get, "/a/:", 1).has_value());
  // The same pattern under another method is no clash.
  EXPECT_EQ(r.Add(verb::get, "/x/:id", 1), std::nullopt);
  // Under GET this would clash with "/x/:id", just as "/:x" and "/ping" do above. Routes are
  // compared within one method.
  EXPECT_EQ(r.Add(verb::post, "/x/y", 2), std::nullopt);
}

}  // namespace
}  // namespace quarl::http
