// Serving files from a directory: content types, directories, conditional and range requests.
#pragma once

#include "http/message.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::http {

// Answers `request` with the file `filePath` (a "/"-rooted path, decoded) under `root`.
// Nothing outside `root` is ever reached. A directory is redirected to its slash form and then
// served by its "index.html"; without one it is 404 with an empty listing page. A name that
// cannot be opened is 404 with no body and no content type.
Reply ServeFile(const std::filesystem::path& root, std::string_view filePath,
                const Request& request);

// The content type of a body from its first bytes (at most 512 are looked at); text types
// carry "; charset=utf-8". Used for bodies that come without a content type.
std::string DetectContentType(std::string_view data);

// The content type for a file name's extension, empty if the extension is not known.
std::string ContentTypeByExtension(std::string_view fileName);

// An HTTP date ("Tue, 15 Dec 2026 13:05:09 GMT") and its reverse, which also takes the
// obsolete RFC 850 and asctime forms.
std::string FormatHttpDate(std::time_t time);
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace quarl::http
