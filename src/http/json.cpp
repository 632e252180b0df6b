/*
 * Turns a JSON value into text by walking it recursively and appending to a single string. Append
 * picks the form by kind and leaves strings, object keys included, to AppendString and
 * floating-point numbers to AppendDouble.
 */
#include "http/json.h"

#include "utils/utf8/utf8.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace quarl::http {
namespace {

// Goes through the text one character at a time: ASCII is escaped or copied, and longer sequences
// are checked as UTF-8 first. Every path moves `i` forward, so the loop ends on malformed input
// too.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char Hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(Hex[c >> 4]);
          out.push_back(Hex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(Hex[c >> 4]);
            out.push_back(Hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8::ValidSequenceLength(s.substr(i));
    // Only the one bad byte is skipped, so a valid character right behind it is still read, and
    // each bad byte gets its own replacement.
    if (n == 0) {
      out += utf8::ReplacementChar;
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript string literals.
    if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Without a precision, to_chars writes the shortest digits that read back as the same number, so
// 3.0 becomes "3" and 2.50 becomes "2.5".
void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf{};
  const double magnitude = std::fabs(d);
  // Plain decimals for ordinary magnitudes, exponent form for very large or small ones.
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  if (ec != std::errc{}) {
    out += "null";
    return;
  }
  std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  if (plain) {
    out.append(text);
    return;
  }
  // "1e-07" -> "1e-7": drop the exponent's leading zeros.
  const auto e = text.find('e');
  // Keeps everything through the sign after 'e', which to_chars always writes: "1e+21" splits into
  // "1e+" and "21". The loop leaves at least one digit.
  out.append(text.substr(0, e + 2));
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
}

// Calls itself for each element and member, so the depth of the calls follows the nesting of the
// value. The comma goes before every item but the first, which leaves empty containers as [] and
// {}.
void Append(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      AppendString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, element);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, member.key());
        out.push_back(':');
        Append(out, member.value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string EncodeJson(const boost::json::value& value) {
  std::string out;
  Append(out, value);
  out.push_back('\n');
  return out;
}

}  // namespace quarl::http
