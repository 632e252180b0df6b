/*
 * Serves files from a temporary directory tree through ServeFile and checks the replies as a
 * client would see them. The fixture builds the tree, Fetch makes a request for one of its paths,
 * and Serve writes the generated message to a string and parses it back, so that headers, body and
 * framing are checked together. Further tests cover the HTTP date functions and the guessing of a
 * content type from the first bytes of a body.
 */
#include "http/static_files.h"

#include "http/router.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace quarl::http {
namespace {

namespace fs = std::filesystem;
using beast_http::field;
using Response = beast_http::response<beast_http::string_body>;

// Writes the generated reply out and reads it back with Beast's parser, as a client would.
Response Serve(const fs::path& root, std::string_view filePath, const Request& req) {
  // The reply carries the message generator and, beside it, the status, which can no longer be
  // read from the generator. The two are compared at the end.
  Reply served = ServeFile(root, filePath, req);
  beast_http::message_generator& gen = served.message;
  std::string wire;
  // The generator hands out the message piece by piece: prepare gives the next buffers, and
  // consume says how much of them was used. The guard turns a generator that never finishes into a
  // failed test instead of a hang.
  for (int guard = 0; !gen.is_done() && guard < 100000; ++guard) {
    boost::system::error_code ec;
    const auto buffers = gen.prepare(ec);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) break;
    std::size_t n = 0;
    for (const auto& b : buffers) {
      // Copied before consume is called, as the buffers are only good until then.
      wire.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    gen.consume(n);
  }
  beast_http::response_parser<beast_http::string_body> parser;
  // A reply to HEAD states the file's length but has no body; without this the parser would wait
  // for bytes that never come.
  parser.skip(req.method() == beast_http::verb::head);
  // Lets the single put below go on from the headers into the body; otherwise the parser would
  // stop after the headers.
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(wire), ec);
  EXPECT_FALSE(ec) << ec.message() << "\n" << wire;
  EXPECT_TRUE(parser.is_done()) << wire;
  EXPECT_EQ(served.status, parser.get().result_int()) << wire;
  return parser.release();
}

Request Get(std::string target, beast_http::verb method = beast_http::verb::get) {
  Request req{method, target, 11};
  req.set(field::host, "localhost");
  return req;
}

// Gives each test its own tree: root_ is the directory being served, and base_ around it holds a
// file that must never be reached.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // A random name keeps test runs at the same time from sharing, and deleting, one tree.
    base_ = fs::temp_directory_path() / ("quarl_static_" + std::to_string(rd()));
    root_ = base_ / "resources";
    fs::create_directories(root_ / "site");
    fs::create_directories(root_ / "empty");
    // A directory with a file's extension, to see that it is not answered as a stylesheet.
    fs::create_directories(root_ / "dir.css");
    Write(base_ / "secret.txt", "top secret");
    Write(root_ / "hello.txt", "hello, world");
    Write(root_ / "style.css", "body{}");
    Write(root_ / "app.js", "let x = 1;");
    Write(root_ / "data.json", "{}");
    Write(root_ / "pic.PNG", "\x89PNG");
    // The length is given because the content starts with a NUL byte, which would otherwise end
    // the string at once.
    Write(root_ / "mod.wasm", std::string("\0asm", 4));
    Write(root_ / "font.woff2", "wOF2");
    Write(root_ / "noext_html", "  <html><body>hi</body></html>");
    Write(root_ / "noext_text", "plain words\n");
    Write(root_ / "noext_binary", std::string("\x01\x02\x03\x00", 4));
    Write(root_ / "site" / "index.html", "<h1>index</h1>");
    Write(root_ / "digits.txt", "0123456789");
    // A link inside root that leads out of it: its path looks harmless, so cleaning the path alone
    // would not stop it.
    fs::create_symlink(base_ / "secret.txt", root_ / "escape.txt");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }

  // The path is what the router would pass on as filepath, while the request carries the full
  // target. Tests that need a query, a header or another method bring their own request.
  Response Fetch(std::string filePath, Request req) { return Serve(root_, filePath, req); }
  Response Fetch(std::string filePath) { return Fetch(filePath, Get("/resources" + filePath)); }

  fs::path base_;
  fs::path root_;
};

TEST_F(StaticFiles, ContentTypeFromExtensionElseContent) {
  // The extension decides first, in any letter case, as "pic.PNG" shows. The files without one are
  // told apart by their bytes: markup after leading spaces is HTML, and control bytes make it
  // binary.
  const std::pair<std::string, std::string> cases[] = {
      {"/hello.txt", "text/plain; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/pic.PNG", "image/png"},
      {"/mod.wasm", "application/wasm"},
      {"/font.woff2", "font/woff2"},
      {"/noext_html", "text/html; charset=utf-8"},
      {"/noext_text", "text/plain; charset=utf-8"},
      {"/noext_binary", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    const Response res = Fetch(path);
    EXPECT_EQ(res.result_int(), 200) << path;
    EXPECT_EQ(res[field::content_type], type) << path;
    EXPECT_EQ(res[field::accept_ranges], "bytes") << path;
  }
  EXPECT_EQ(Fetch("/hello.txt").body(), "hello, world");
}

TEST_F(StaticFiles, DirectoriesRedirectServeIndexOrListNothing) {
  Response res = Fetch("/site");
  EXPECT_EQ(res.result_int(), 301);
  // Locations are relative to the request: "site/" seen from "/resources/site" leads to
  // "/resources/site/". The slash is needed so that relative links in the index page resolve
  // inside the directory.
  EXPECT_EQ(res[field::location], "site/");

  res = Fetch("/site", Get("/resources/site?v=2"));
  EXPECT_EQ(res[field::location], "site/?v=2");

  res = Fetch("/site/");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(res.body(), "<h1>index</h1>");

  // A directory without an index is not listed. Its 404 has an HTML content type, unlike the bare
  // one for a missing file.
  for (const std::string dir : {"/", "/empty/", "/dir.css/"}) {
    res = Fetch(dir);
    EXPECT_EQ(res.result_int(), 404) << dir;
    EXPECT_EQ(res[field::content_type], "text/html; charset=utf-8") << dir;
  }

  res = Fetch("/site/index.html");
  EXPECT_EQ(res.result_int(), 301);
  // The index has one address, its directory; "./" leads from "/resources/site/index.html" to
  // "/resources/site/".
  EXPECT_EQ(res[field::location], "./");

  res = Fetch("/hello.txt/");
  EXPECT_EQ(res.result_int(), 301);
  EXPECT_EQ(res[field::location], "../hello.txt");
}

TEST_F(StaticFiles, MissingOrOutsideIsEmpty404) {
  // Raw targets go through the router first, as they do in the server.
  Router router;
  ASSERT_EQ(router.Add(beast_http::verb::get, "/resources/*filepath", 1), std::nullopt);
  const std::string targets[] = {
      "/resources/missing.txt",
      "/resources/../secret.txt",
      "/resources/%2e%2e/secret.txt",
      "/resources/..%2fsecret.txt",
      "/resources/%2E%2E%2F%2E%2E%2Fsecret.txt",
      "/resources/site/../../secret.txt",
      "/resources/....//secret.txt",
      "/resources/escape.txt",
      "/resources/hello.txt%00",
  };
  int served = 0;
  for (const auto& target : targets) {
    const Match m = router.Find(beast_http::verb::get, target);
    // Such targets never reach ServeFile: "/resources/%2e%2e/secret.txt" is decoded and cleaned to
    // "/secret.txt", which has no route.
    if (m.kind != Match::Kind::Found) continue;  // cleaned out of the tree entirely
    ++served;
    const Response res = Serve(root_, m.Param("filepath"), Get(target));
    EXPECT_EQ(res.result_int(), 404) << target;
    EXPECT_EQ(res.count(field::content_type), 0u) << target;
    EXPECT_EQ(res.body(), "") << target;
  }
  // Guards against the loop passing because the router turned every target away.
  EXPECT_EQ(served, 4);  // missing, "....", the symlink and the NUL name
  // ServeFile cleans on its own as well: ".." stops at root, so this names root/secret.txt.
  EXPECT_EQ(Fetch("/../../secret.txt").result_int(), 404);
  Write(root_ / "secret.txt", "public");
  // Now that root holds a file of that name, the same path finds it, and its body shows that it is
  // not the one outside root.
  EXPECT_EQ(Fetch("/../../secret.txt").body(), "public");
}

TEST_F(StaticFiles, RangesGivePartialContentOrUnsatisfiable) {
  struct RangeCase {
    std::string range;
    unsigned status;
    std::string body;
    std::string contentRange;
  };
  // The file has ten bytes, numbered 0 to 9. An end beyond the file is cut back, so 5-100 gives
  // 5-9, and a suffix longer than the file gives all of it, still as 206. A start at 10, a
  // reversed range or a malformed one gives 416 with the size, while an unknown unit is ignored
  // and the whole file sent.
  const RangeCase cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=4-2", 416, "", "bytes */10"},
      {"bytes=x-1", 416, "", "bytes */10"},
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    Request req = Get("/resources/digits.txt");
    req.set(field::range, c.range);
    const Response res = Fetch("/digits.txt", req);
    EXPECT_EQ(res.result_int(), c.status) << c.range;
    EXPECT_EQ(res.body(), c.body) << c.range;
    // A header that is absent reads as empty, which is how the 200 case expects no Content-Range.
    EXPECT_EQ(res[field::content_range], c.contentRange) << c.range;
  }
}

TEST_F(StaticFiles, LargeFilesStreamWholeAndInSlices) {
  std::string big(200000, '\0');
  // The repeating alphabet makes most shifted or swapped pieces show up as a difference.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Write(root_ / "big.txt", big);
  EXPECT_EQ(Fetch("/big.txt").body(), big);
  Request req = Get("/resources/big.txt");
  req.set(field::range, "bytes=20000-70000");
  const Response res = Fetch("/big.txt", req);
  EXPECT_EQ(res.result_int(), 206);
  // Both ends of a range are included, so 20000-70000 is 70000 - 20000 + 1 = 50001 bytes.
  EXPECT_EQ(res.body(), big.substr(20000, 50001));
}

TEST_F(StaticFiles, ConditionalRequestsGetNotModified) {
  // The validators depend on the file just written, so they are taken from a first reply and not
  // spelled out.
  const Response first = Fetch("/hello.txt");
  const std::string etag(first[field::etag]);
  const std::string lastModified(first[field::last_modified]);
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(lastModified.empty());

  // If-None-Match accepts a list, "*" and a weak "W/" form of the same tag. A date equal to or
  // later than the file's also means not modified.
  const std::pair<field, std::string> notModified[] = {
      {field::if_none_match, etag},
      {field::if_none_match, "\"other\", W/" + etag},
      {field::if_none_match, "*"},
      {field::if_modified_since, lastModified},
      {field::if_modified_since, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& [name, value] : notModified) {
    Request req = Get("/resources/hello.txt");
    req.set(name, value);
    const Response res = Fetch("/hello.txt", req);
    EXPECT_EQ(res.result_int(), 304) << value;
    EXPECT_EQ(res.body(), "") << value;
    // The 304 repeats the tag, so the client can tell which stored copy is still good.
    EXPECT_EQ(res[field::etag], etag) << value;
  }

  // A date that cannot be parsed is ignored, so the file is sent as if there were no condition.
  const std::pair<field, std::string> modified[] = {
      {field::if_none_match, "\"other\""},
      {field::if_modified_since, "Thu, 01 Jan 1970 00:00:01 GMT"},
      {field::if_modified_since, "not a date"},
  };
  for (const auto& [name, value] : modified) {
    Request req = Get("/resources/hello.txt");
    req.set(name, value);
    EXPECT_EQ(Fetch("/hello.txt", req).result_int(), 200) << value;
  }

  // A range under a stale validator sends the whole, current file.
  Request req = Get("/resources/digits.txt");
  req.set(field::range, "bytes=0-0");
  req.set(field::if_range, "\"stale\"");
  EXPECT_EQ(Fetch("/digits.txt", req).result_int(), 200);
}

TEST_F(StaticFiles, HeadSendsHeadersOnlyAndConnectionFollowsRequest) {
  Request req = Get("/resources/hello.txt", beast_http::verb::head);
  req.keep_alive(false);
  const Response res = Fetch("/hello.txt", req);
  EXPECT_EQ(res.result_int(), 200);
  // The length of "hello, world", as a GET would state it, although no body follows.
  EXPECT_EQ(res[field::content_length], "12");
  EXPECT_EQ(res[field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res.body(), "");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(Fetch("/hello.txt").keep_alive());
}

TEST(HttpDate, FormatsAndParsesEveryForm) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The three forms HTTP allows name the same second. The middle one has a two-digit year, and 94
  // has to be read as 1994.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHttpDate(text), std::optional<std::time_t>(784111777)) << text;
  }
  // A date without its time is refused rather than taken as midnight.
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994"), std::nullopt);
}

TEST(DetectContentType, LabelsShortReplies) {
  // JSON is labelled plain text, as is an empty body, so a handler that wants application/json has
  // to set it itself. A tag alone does not make HTML either: "<pre>" stays plain text.
  EXPECT_EQ(DetectContentType("pong"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("{\"status\":\"error\"}\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(""), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("<!DOCTYPE html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("<pre>"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("GIF89a..."), "image/gif");
}

}  // namespace
}  // namespace quarl::http
