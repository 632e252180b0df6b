/*
 * Turns a request path into a reply from a directory tree. ServeFile cleans the path, opens it
 * under the root and picks between a 404, a redirect that settles the slash form, and SendFile.
 * SendFile derives validators from the file's stat data, evaluates the conditional headers, picks
 * a content type, then applies a range. The open descriptor travels from Open to the reply, so the
 * stat data and the bytes sent come from the same file. The content-type and date helpers keep no
 * state between calls.
 */
#include "http/static_files.h"

#include "http/router.h"

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace quarl::http {
namespace {

namespace beast = boost::beast;
using beast_http::field;
using beast_http::status;

// A slice of an open file as a body, read in chunks as it is sent; file_body always sends the
// whole file, which a range reply cannot use.
struct FileSliceBody {
  // The slice must lie inside the file as it was when measured. The file is owned here, so the
  // descriptor stays open while the body is being sent.
  struct value_type {
    beast::file file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  static std::uint64_t size(const value_type& body) { return body.length; }

  // Beast calls init once and then get until no more data is announced. A slice of 20000 bytes
  // comes out as 16384 with "more" true, then 3616 with "more" false.
  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool IsRequest, class Fields>
    writer(beast_http::header<IsRequest, Fields>&, value_type& body) : body_(body) {}

    // Seeks even when the slice starts at 0, so the position the descriptor had before does not
    // matter.
    void init(beast::error_code& ec) {
      body_.file.seek(body_.offset, ec);
      remain_ = body_.length;
    }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (remain_ == 0) return boost::none;
      // Capping at what remains keeps a file that has grown since it was measured from sending
      // more than the length announced.
      const auto amount = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, sizeof(buf_)));
      const std::size_t n = body_.file.read(buf_, amount, ec);
      if (ec) return boost::none;
      if (n == 0) {  // the file shrank under us
        // The head has already promised the full length, so ending quietly here would leave the
        // client waiting for bytes that never come.
        ec = beast_http::error::short_read;
        return boost::none;
      }
      remain_ -= n;
      // The buffer points into buf_, so its bytes hold only until the next get overwrites them.
      return {{const_buffers_type(buf_, n), remain_ > 0}};
    }

   private:
    value_type& body_;
    std::uint64_t remain_ = 0;
    char buf_[16384];
  };
};

using EmptyResponse = beast_http::response<beast_http::empty_body>;
using FileResponse = beast_http::response<FileSliceBody>;

template <typename Response>
void CopyConnection(Response& res, const Request& req) {
  // The version goes first because Beast's keep_alive writes the Connection header by the
  // version's default: 1.1 persists unless told otherwise, 1.0 closes.
  res.version(req.version());
  res.keep_alive(req.keep_alive());
}

EmptyResponse Bare(status code, const Request& req) {
  EmptyResponse res{code, req.version()};
  CopyConnection(res, req);
  return res;
}

Reply NotFound(const Request& req) {
  auto res = Bare(status::not_found, req);
  // An explicit zero tells a client on a kept-alive connection that the reply ends with its head.
  res.content_length(0);
  return res;
}

// A small text body; HEAD gets its headers only.
Reply Text(status code, std::string contentType, std::string body, const Request& req) {
  if (req.method() == beast_http::verb::head) {
    auto res = Bare(code, req);
    res.set(field::content_type, contentType);
    // Announces the length a GET would send, although no body follows.
    res.content_length(body.size());
    return res;
  }
  StringResponse res{code, req.version()};
  CopyConnection(res, req);
  res.set(field::content_type, contentType);
  res.body() = std::move(body);
  // Takes Content-Length from the body, so it must come after the body is set.
  res.prepare_payload();
  return res;
}

// Keeps the client's query across a redirect: "?v=2" for a target ending in "?v=2", nothing when
// there is no query or the target does not parse.
std::string QuerySuffix(const Request& req) {
  auto target = ParseTarget(req.target());
  return target && !target->query.empty() ? "?" + target->query : "";
}

// Relative redirects need no knowledge of where the file tree is mounted in the URL space.
Reply Redirect(std::string location, const Request& req) {
  auto res = Bare(status::moved_permanently, req);
  // The location must arrive already percent-encoded; it is sent as given, with the query behind
  // it.
  res.set(field::location, location + QuerySuffix(req));
  res.content_length(0);
  return res;
}

// Escapes everything but letters, digits and "-._~", so "a b?.txt" becomes "a%20b%3F.txt". Left
// bare, a '?' would start a query and a ':' could be read as the end of a URL scheme.
std::string EncodeName(std::string_view name) {
  return boost::urls::encode(name, boost::urls::unreserved_chars);
}

// The descriptor and the stat data taken from it. They describe the same file even if the path is
// given to another one afterwards.
struct OpenFile {
  beast::file file;
  struct stat info {};
};

// Opens without blocking on FIFOs, and refuses anything whose real location is outside root.
bool Open(const std::filesystem::path& root, const std::filesystem::path& path, OpenFile& out) {
  std::error_code fsError;
  // Both paths are resolved through their symbolic links before comparing, since the root may
  // itself be reached through a link. Resolving needs the path to exist, so a missing file already
  // fails here.
  const auto realRoot = std::filesystem::canonical(root, fsError);
  if (fsError) return false;
  const auto realPath = std::filesystem::canonical(path, fsError);
  if (fsError) return false;
  // Compares whole path components, not characters: with root /srv/www, the path /srv/www2/a
  // differs at the second component, where a plain string prefix would match.
  const auto [rootEnd, pathAt] =
      std::mismatch(realRoot.begin(), realRoot.end(), realPath.begin(), realPath.end());
  if (rootEnd != realRoot.end()) return false;
  // Directories open too with O_RDONLY; ServeFile tells them apart by their mode.
  const int fd = ::open(realPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The file object owns the descriptor from here on, so it is closed even when fstat fails.
  out.file.native_handle(fd);
  return ::fstat(fd, &out.info) == 0;
}

// Entity tags in an If-Match / If-None-Match list; "*" matches any.
bool EtagListMatches(std::string_view list, std::string_view etag, bool weakCompare) {
  const auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  if (trim(list) == "*") return true;
  const auto strip = [](std::string_view tag) {
    return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag;
  };
  // Each pass skips separators and consumes one tag. For W/"a,b", "c" the first tag is W/"a,b"
  // with its comma, and the next pass starts at "c".
  while (!list.empty()) {
    list = trim(list);
    while (!list.empty() && list.front() == ',') list = trim(list.substr(1));
    if (list.empty()) break;
    // A tag is an optional "W/" and a quoted string; commas may stand inside the quotes.
    std::size_t start = list.substr(0, 2) == "W/" ? 2 : 0;
    // A malformed element ends the search as "no match"; tags after it are not looked at.
    if (start >= list.size() || list[start] != '"') return false;
    const std::size_t close = list.find('"', start + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = list.substr(0, close + 1);
    list.remove_prefix(close + 1);
    // Weak comparison ignores the "W/" mark on either side; strong comparison needs both tags
    // unmarked and identical.
    if (weakCompare) {
      if (strip(tag) == strip(etag)) return true;
    } else if (tag.substr(0, 2) != "W/" && etag.substr(0, 2) != "W/" && tag == etag) {
      return true;
    }
  }
  return false;
}

// A range as start and count. After a Partial outcome, length is at least 1 and first + length
// does not pass the file's end.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// SendFile answers these with 200, 206 and 416. Whole also stands for a header that is ignored,
// such as one with another unit.
enum class RangeOutcome { Whole, Partial, Unsatisfiable };

// One "bytes=" range against a file of `size` bytes. Lists of several ranges are answered
// with the whole file, which the protocol allows.
RangeOutcome ParseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
  constexpr std::string_view Unit = "bytes=";
  if (header.substr(0, Unit.size()) != Unit) return RangeOutcome::Whole;
  std::string_view rangeText = header.substr(Unit.size());
  while (!rangeText.empty() && rangeText.front() == ' ') rangeText.remove_prefix(1);
  while (!rangeText.empty() && rangeText.back() == ' ') rangeText.remove_suffix(1);
  if (rangeText.find(',') != std::string_view::npos) return RangeOutcome::Whole;
  const std::size_t dash = rangeText.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::Unsatisfiable;
  const auto number = [](std::string_view s, std::uint64_t& value) {
    // Nineteen digits, at most 9999999999999999999, still fit in 64 bits, so the sum below cannot
    // overflow. A longer number counts as invalid.
    if (s.empty() || s.size() > 19) return false;
    value = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  const std::string_view firstText = rangeText.substr(0, dash);
  const std::string_view lastText = rangeText.substr(dash + 1);
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (firstText.empty()) {  // "-n": the final n bytes
    if (!number(lastText, last) || last == 0 || size == 0) return RangeOutcome::Unsatisfiable;
    // Asking for more than the file holds gives all of it: "-200" of 1000 bytes is first 800,
    // length 200, while "-5000" is first 0, length 1000.
    out.length = std::min(last, size);
    out.first = size - out.length;
    return RangeOutcome::Partial;
  }
  // An empty file has no valid start, so even "0-" is unsatisfiable there.
  if (!number(firstText, first) || first >= size) return RangeOutcome::Unsatisfiable;
  if (lastText.empty()) {
    last = size - 1;
  } else if (!number(lastText, last) || last < first) {
    return RangeOutcome::Unsatisfiable;
  }
  // An end past the file is cut back, not refused: "900-5000" of 1000 bytes gives last 999 and
  // length 100. The size is at least 1 here, so size - 1 does not wrap.
  last = std::min(last, size - 1);
  out.first = first;
  out.length = last - first + 1;
  return RangeOutcome::Partial;
}

template <typename Response>
void SetValidators(Response& res, const std::string& etag, const std::string& lastModified) {
  if (!lastModified.empty()) res.set(field::last_modified, lastModified);
  res.set(field::etag, etag);
}

// Expects a regular file that is already open; the name serves only to choose the content type.
// The order matters: preconditions can end the request before any content is read, and the range
// is worked out before the headers that report it.
Reply SendFile(OpenFile opened, std::string_view name, const Request& req) {
  const auto& info = opened.info;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::time_t modified = info.st_mtim.tv_sec;
  // A time at or before the epoch counts as unknown: no Last-Modified is sent and the date
  // conditions below are skipped, while the entity tag still works.
  const std::string lastModified = modified > 0 ? FormatHttpDate(modified) : "";
  // Nanoseconds since the epoch and the size, both in hex: one second after the epoch with 16
  // bytes gives "3b9aca00-10". A change of either gives a new tag.
  const std::string etag = fmt::format("\"{:x}-{:x}\"",
                                       static_cast<std::uint64_t>(modified) * 1000000000u +
                                           static_cast<std::uint64_t>(info.st_mtim.tv_nsec),
                                       size);
  const bool readOnly =
      req.method() == beast_http::verb::get || req.method() == beast_http::verb::head;

  // Preconditions, in the order HTTP defines them.
  if (auto ifMatch = req.find(field::if_match); ifMatch != req.end()) {
    // If-Match takes the strong comparison, so a tag marked "W/" does not satisfy it.
    if (!EtagListMatches(ifMatch->value(), etag, false))
      return Bare(status::precondition_failed, req);
  } else if (auto since = req.find(field::if_unmodified_since);
             since != req.end() && modified > 0) {
    // Compares whole seconds, as HTTP dates carry no fractions. A date that does not parse is
    // ignored.
    if (auto date = ParseHttpDate(since->value()); date && modified > *date) {
      return Bare(status::precondition_failed, req);
    }
  }
  // Carries the same validators as the full reply, so the client can keep using them for its
  // stored copy.
  const auto notModified = [&] {
    auto res = Bare(status::not_modified, req);
    SetValidators(res, etag, lastModified);
    return res;
  };
  // The mere presence of If-None-Match switches off If-Modified-Since, even when no tag matches. A
  // match means 304 for GET and HEAD but 412 for other methods.
  if (auto ifNoneMatch = req.find(field::if_none_match); ifNoneMatch != req.end()) {
    if (EtagListMatches(ifNoneMatch->value(), etag, true)) {
      if (readOnly) return notModified();
      return Bare(status::precondition_failed, req);
    }
  } else if (auto since = req.find(field::if_modified_since);
             readOnly && since != req.end() && modified > 0) {
    if (auto date = ParseHttpDate(since->value()); date && modified <= *date) return notModified();
  }

  std::string contentType = ContentTypeByExtension(name);
  if (contentType.empty()) {
    std::array<char, 512> head{};
    // Reads at offset 0 without moving the file position. A failed read or an empty file gives an
    // empty view, which is then typed as plain text.
    const ssize_t n = ::pread(opened.file.native_handle(), head.data(), head.size(), 0);
    contentType =
        DetectContentType(std::string_view(head.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
  }

  ByteRange range{0, size};
  RangeOutcome outcome = RangeOutcome::Whole;
  if (auto rangeHeader = req.find(field::range); rangeHeader != req.end() && readOnly) {
    bool rangeApplies = true;
    if (auto ifRange = req.find(field::if_range); ifRange != req.end()) {
      const std::string_view value = ifRange->value();
      if (!value.empty() && (value.front() == '"' || value.substr(0, 2) == "W/")) {
        // The tag made above has no "W/", so a weak tag here never matches and the whole file is
        // sent.
        rangeApplies = value == etag;
      } else {
        auto date = ParseHttpDate(value);
        // The date must be equal, not just as new: a part is only useful to a client that holds
        // exactly this version.
        rangeApplies = date && modified > 0 && *date == modified;
      }
    }
    if (rangeApplies) outcome = ParseRange(rangeHeader->value(), size, range);
  }
  if (outcome == RangeOutcome::Unsatisfiable) {
    auto res = Bare(status::range_not_satisfiable, req);
    // Tells the client the real size, so it can ask again with a range that fits.
    res.set(field::content_range, fmt::format("bytes */{}", size));
    res.content_length(0);
    return res;
  }

  // Shared by the HEAD and GET replies, so that both announce the same headers, length included.
  const auto fillHeaders = [&](auto& res) {
    CopyConnection(res, req);
    res.set(field::content_type, contentType);
    res.set(field::accept_ranges, "bytes");
    SetValidators(res, etag, lastModified);
    if (outcome == RangeOutcome::Partial) {
      // The end is inclusive: first 500 and length 500 of 1000 bytes give "bytes 500-999/1000".
      res.set(field::content_range,
              fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size));
    }
    res.content_length(range.length);
  };
  const status code = outcome == RangeOutcome::Partial ? status::partial_content : status::ok;
  if (req.method() == beast_http::verb::head) {
    EmptyResponse res{code, req.version()};
    fillHeaders(res);
    return res;
  }
  FileResponse res{code, req.version()};
  // Hands the descriptor to the reply, which reads from it while sending. Whatever needs the open
  // file, such as the content sniffing above, has to come before this.
  res.body().file = std::move(opened.file);
  res.body().offset = range.first;
  res.body().length = range.length;
  fillHeaders(res);
  return res;
}

// Only the text is upper-cased, so the prefix must be given in capitals; a prefix with small
// letters would match nothing. The casts keep bytes above 0x7F from reaching toupper as negative
// values.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) !=
        static_cast<unsigned char>(prefix[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

Reply ServeFile(const std::filesystem::path& root, std::string_view filePath,
                const Request& request) {
  // The system calls take C strings, which would end at the NUL and name a different file from the
  // one asked for.
  if (filePath.find('\0') != std::string_view::npos) return NotFound(request);
  // Cleaning a "/"-rooted path never climbs above "/", so the name stays under root.
  const std::string clean = CleanPath(filePath);
  const bool slashForm = clean.back() == '/';
  // Strips the slashes at both ends: "/docs/" gives "docs", "/a.txt" gives "a.txt", and "/" gives
  // an empty string, meaning the root itself. No leading slash may remain, because joining an
  // absolute path would discard the root.
  const std::string relative =
      clean.substr(1, slashForm && clean.size() > 1 ? clean.size() - 2 : std::string::npos);
  const std::filesystem::path fullPath = relative.empty() ? root : root / relative;
  const std::string name = fullPath.filename().string();

  OpenFile opened;
  if (!Open(root, fullPath, opened)) return NotFound(request);

  if (S_ISDIR(opened.info.st_mode)) {
    // Seen from "/docs", the relative "docs/" leads to "/docs/". With the slash in place, relative
    // links in the index page resolve inside the directory.
    if (!slashForm) return Redirect(EncodeName(name) + "/", request);
    OpenFile index;
    // Open checks the index on its own, so an index.html that links outside the root is not served
    // either.
    if (Open(root, fullPath / "index.html", index) && S_ISREG(index.info.st_mode)) {
      return SendFile(std::move(index), "index.html", request);
    }
    // Directories are not listed: the listing page stays empty.
    return Text(status::not_found, "text/html; charset=utf-8", "<pre>\n</pre>\n", request);
  }
  // Leaves out FIFOs, devices and the like, which have no fixed size to announce.
  if (!S_ISREG(opened.info.st_mode)) return NotFound(request);
  // Seen from "/a.txt/", the browser is inside a directory "a.txt", so "../a.txt" leads back to
  // "/a.txt".
  if (slashForm) return Redirect("../" + EncodeName(name), request);
  // A directory's index is only served under the directory's own name.
  if (name == "index.html") return Redirect("./", request);
  return SendFile(std::move(opened), name, request);
}

std::string ContentTypeByExtension(std::string_view fileName) {
  static constexpr std::pair<std::string_view, std::string_view> Types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  // Only the last extension counts: "a.tar.gz" is looked up as ".gz". An empty result makes
  // SendFile look at the content instead.
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension(fileName.substr(dot));
  // The table is in lower case, so "PHOTO.JPG" finds its entry only after this.
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [ext, type] : Types) {
    if (ext == extension) return std::string(type);
  }
  return {};
}

// Tries binary signatures first, then markup, then the presence of control bytes. The order
// matters: UTF-16 text contains zero bytes, so its byte order mark must be recognised before the
// last scan would call it binary.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  // An entry must not have an empty prefix, as that would match every input. The last one gives
  // its length because it begins with a zero byte, where a plain literal would end.
  static constexpr Magic Exact[] = {
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const auto& magic : Exact) {
    if (data.substr(0, magic.prefix.size()) == magic.prefix) return std::string(magic.type);
  }
  // The size is tested first because substr throws when its start lies beyond the end. Bytes 4 to
  // 7 hold a length that varies, so they are not compared.
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP")
    return "image/webp";

  // Markup is recognised after leading white space, by tag name followed by a space or '>'.
  std::string_view text = data;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view HtmlTags[] = {"<!DOCTYPE HTML",
                                                  "<HTML",
                                                  "<HEAD",
                                                  "<SCRIPT",
                                                  "<IFRAME",
                                                  "<H1",
                                                  "<DIV",
                                                  "<FONT",
                                                  "<TABLE",
                                                  "<A",
                                                  "<STYLE",
                                                  "<TITLE",
                                                  "<B",
                                                  "<BODY",
                                                  "<BR",
                                                  "<P",
                                                  "<!--"};
  for (const auto tag : HtmlTags) {
    // The character after the tag keeps short names from matching longer ones: "<base>" is not
    // taken for "<B", and "<br>" fails at "<B" but matches at "<BR". Input that ends right after
    // the name does not count.
    if (StartsWithNoCase(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  // Scans the data with its leading white space. Tab, line feed, form feed, carriage return and
  // escape are allowed, as is every byte from 0x20 up, so text in any 8-bit encoding passes. Empty
  // input ends as plain text.
  for (const char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string FormatHttpDate(std::time_t time) {
  // Fixed English names keep the date independent of the process locale. The epoch itself comes
  // out as "Thu, 01 Jan 1970 00:00:00 GMT".
  static constexpr std::string_view Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", Days[tm.tm_wday], tm.tm_mday,
                     Months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  const std::string value(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // Starts afresh for each format, as a failed attempt may have filled in some fields.
    std::tm tm{};
    const char* end = ::strptime(value.c_str(), format, &tm);
    // The whole text must be used up, so anything trailing makes the format fail. timegm reads the
    // fields as UTC, whatever the local time zone.
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace quarl::http
