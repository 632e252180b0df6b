// JSON text as the web layer writes it: compact, HTML-safe, valid UTF-8.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace quarl::http {

// Encodes `value` compactly with object keys in insertion order, followed by one "\n".
// Strings escape '<', '>', '&', U+2028 and U+2029 so replies are safe to embed in HTML/JS;
// invalid UTF-8 bytes become U+FFFD. Non-finite doubles, which JSON cannot carry, become null.
std::string EncodeJson(const boost::json::value& value);

}  // namespace quarl::http
