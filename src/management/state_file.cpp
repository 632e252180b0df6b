#include "management/state_file.h"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/errc.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <utility>

namespace quarl::management {

namespace {

namespace json = boost::json;

std::string Hex(const http::SecretDigest& digest) {
  std::string text;
  for (unsigned char byte : digest) text += fmt::format("{:02x}", byte);
  return text;
}

// Undoes Hex, two digits to a byte with the high one first: "a7" gives 10, then 10 << 4 | 7 = 167.
// Upper-case digits are refused, as Hex writes lower case. The length check up front keeps every
// substr below in range.
std::optional<http::SecretDigest> FromHex(std::string_view text) {
  http::SecretDigest digest{};
  if (text.size() != 2 * digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    unsigned value = 0;
    for (char c : text.substr(2 * i, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    digest[i] = static_cast<unsigned char>(value);
  }
  return digest;
}

// `code`: the errno of the call that failed, read before anything else could change it.
stream::Error SystemFault(int code, std::string_view what) {
  return stream::Error(boost::system::error_code(code, boost::system::system_category()),
                       fmt::format("{}: {}", what, std::strerror(code)));
}

// `code`: the errno of the step that failed, taken before anything else could change it.
stream::Error SaveFault(int code, const std::string& path, std::string_view step) {
  return stream::Error(boost::system::error_code(code, boost::system::system_category()),
                       fmt::format("state file {}: {}: {}", path, step, std::strerror(code)));
}

// Writes all of `text`, going on after short writes and interruptions.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write has taken nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // no progress and no error: say so rather than leave errno stale
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The file a save replaces: `path` itself, or what the links at `path` lead to, so that a state
// file kept behind a link stays behind it. Read once, at open.
stream::Result<std::string> LinkTarget(const std::string& path) {
  constexpr int MostLinks = 40;  // as many as the kernel follows in one path
  std::filesystem::path file = path;
  for (int links = 0; links < MostLinks; ++links) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) {
      return file.string();
    }
    std::filesystem::path next = std::filesystem::read_symlink(file, ec);
    if (ec) return SystemFault(ec.value(), fmt::format("cannot read the link {}", file.string()));
    file = next.is_absolute() ? next : file.parent_path() / next;
  }
  return SystemFault(ELOOP, fmt::format("cannot follow the links at {}", path));
}

// A new file beside `target`, under a name no one else has: created exclusively and never through
// a link, so nothing planted at a temporary's name is ever written to. The fd is -1 on failure,
// errno telling why.
std::pair<std::string, int> CreateTemporary(const std::string& target) {
  constexpr int Attempts = 16;  // a name already taken is a rare collision or a planted file
  std::string name = target + ".tmp";
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) return {name, -1};
    name = fmt::format("{}.tmp.{:016x}", target, bits);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return {name, fd};
  }
  return {name, -1};
}

}  // namespace

namespace {

json::object SavedToJson(const SavedTunnel& tunnel) {
  json::object entry = EntryToJson(tunnel.id, tunnel.record).as_object();
  if (tunnel.secretDigest) entry["secret_sha256"] = Hex(*tunnel.secretDigest);
  if (tunnel.agentSecretDigest) entry["agent_secret_sha256"] = Hex(*tunnel.agentSecretDigest);
  if (tunnel.expiresAt) {
    entry["expires_at_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(tunnel.expiresAt->time_since_epoch())
            .count();
  }
  return entry;
}

// `position`: the tunnel's place in its list, named when it has no identifier.
stream::Result<SavedTunnel> SavedFromJson(const json::value& item, std::size_t position) {
  const auto fail = [](std::string why) { return stream::InvalidInput(std::move(why)); };
  const auto* entry = item.if_object();
  const auto* id = entry ? entry->if_contains("id") : nullptr;
  if (!id || !id->is_string() || id->get_string().empty()) {
    return fail(fmt::format("tunnel {}: no identifier", position));
  }
  // Identifiers are 64-bit numbers in decimal.
  constexpr std::size_t LongestID = 20;
  if (id->get_string().size() > LongestID) {
    return fail(fmt::format("tunnel {}: an identifier is at most {} bytes", position, LongestID));
  }
  SavedTunnel tunnel;
  tunnel.id = std::string(id->get_string());
  BindResult bound = BindWebsocketTunnelServer(item);
  if (bound.error) return fail(fmt::format("tunnel {}: {}", tunnel.id, *bound.error));
  tunnel.record = std::move(bound.record);
  for (auto [key, digest] : {std::pair{"secret_sha256", &tunnel.secretDigest},
                             std::pair{"agent_secret_sha256", &tunnel.agentSecretDigest}}) {
    const auto* secret = entry->if_contains(key);
    if (!secret) continue;
    *digest = secret->is_string() ? FromHex(secret->get_string()) : std::nullopt;
    if (!*digest) return fail(fmt::format("tunnel {}: {} is not 64 hex digits", tunnel.id, key));
  }
  // Only an agent tunnel admits agents.
  if (tunnel.agentSecretDigest && !tunnel.record.Remote.Agent) {
    return fail(fmt::format("tunnel {}: agent_secret_sha256 is for an agent tunnel", tunnel.id));
  }
  if (const auto* expiry = entry->if_contains("expires_at_ms")) {
    if (!expiry->is_int64()) {
      return fail(fmt::format("tunnel {}: expires_at_ms is not a whole number", tunnel.id));
    }
    tunnel.expiresAt = std::chrono::system_clock::time_point(
        // Up to the year 2096: within what the system clock's nanoseconds can hold.
        std::chrono::milliseconds(
            std::clamp<std::int64_t>(expiry->get_int64(), 0, 4'000'000'000'000)));
  }
  return tunnel;
}

}  // namespace

// No tunnels give an empty "tunnels" array, which DecodeState accepts; a document without that key
// is refused.
std::string EncodeState(const std::vector<SavedTunnel>& tunnels) {
  json::array list;
  for (const auto& tunnel : tunnels) list.push_back(SavedToJson(tunnel));
  return json::serialize(json::object{{"format", StateFormatVersion}, {"tunnels", list}}) + "\n";
}

std::string EncodeSavedTunnel(const SavedTunnel& tunnel) {
  return json::serialize(SavedToJson(tunnel));
}

stream::Result<SavedTunnel> DecodeSavedTunnel(std::string_view text) {
  boost::system::error_code ec;
  const json::value value = json::parse(text, ec);
  if (ec) return stream::InvalidInput(fmt::format("not JSON: {}", ec.message()));
  return SavedFromJson(value, 1);
}

stream::Result<std::vector<SavedTunnel>> DecodeState(std::string_view text) {
  std::vector<SavedTunnel> tunnels;
  const auto fail = [](std::string why) { return stream::InvalidInput(std::move(why)); };
  boost::system::error_code ec;
  const json::value value = json::parse(text, ec);
  if (ec) return fail(fmt::format("not JSON: {}", ec.message()));
  const auto* top = value.if_object();
  const auto* format = top ? top->if_contains("format") : nullptr;
  if (!format || !format->is_int64()) return fail("no format version");
  if (format->get_int64() != StateFormatVersion) {
    return fail(fmt::format("format version {} is not {}, the one this program reads",
                            format->get_int64(), StateFormatVersion));
  }
  const auto* list = top->if_contains("tunnels");
  if (!list || !list->is_array()) return fail("no tunnel list");
  for (const auto& item : list->get_array()) {
    auto [tunnel, error] = SavedFromJson(item, tunnels.size() + 1);
    if (error) return error;
    tunnels.push_back(std::move(tunnel));
  }
  return tunnels;
}

stream::Result<std::unique_ptr<StateFile>> StateFile::Open(std::string path) {
  const std::string lockPath = path + ".lock";
  // Never through a link: one planted there would have its target truncated and overwritten.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int code = errno;
    if (code == ELOOP) {
      return stream::Error(boost::system::error_code(code, boost::system::system_category()),
                           fmt::format("cannot open {}: it is a symbolic link, which is never "
                                       "followed; remove it",
                                       lockPath));
    }
    return SystemFault(code, fmt::format("cannot open {}", lockPath));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    const bool held = code == EWOULDBLOCK;
    stream::Error fault = SystemFault(code, fmt::format("cannot lock {}", lockPath));
    if (held) {
      char holder[32] = {};
      const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
      std::string pid(holder, n > 0 ? static_cast<std::size_t>(n) : 0);
      pid.erase(pid.find_last_not_of(" \n") + 1);
      fault = stream::Error(
          fault.Code(), fmt::format("{} is in use by process {}", path, pid.empty() ? "?" : pid));
    }
    ::close(fd);
    return fault;
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    const int code = errno;
    stream::Error fault = SystemFault(code, fmt::format("cannot write {}", lockPath));
    ::close(fd);
    return fault;
  }
  auto [target, linkFault] = LinkTarget(path);
  if (linkFault) {
    ::close(fd);
    return linkFault;
  }
  return std::unique_ptr<StateFile>(new StateFile(std::move(path), std::move(target), fd));
}

// Closing the descriptor releases the lock. The lock file itself stays on disk.
StateFile::~StateFile() {
  ::close(lockFd_);
}

stream::Result<std::vector<SavedTunnel>> StateFile::Load() const {
  const int fd = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT) return std::vector<SavedTunnel>{};
    return SystemFault(code, fmt::format("cannot read {}", path_));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      stream::Error fault = SystemFault(code, fmt::format("cannot read {}", path_));
      ::close(fd);
      return fault;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto [tunnels, fault] = DecodeState(text);
  if (fault) return stream::InvalidInput(fmt::format("{}: {}", path_, fault.Message()));
  return std::move(tunnels);
}

stream::Error StateFile::Save(const std::vector<SavedTunnel>& tunnels) {
  const std::string text = EncodeState(tunnels);
  auto [temporary, fd] = CreateTemporary(target_);
  if (fd < 0) {
    const int code = errno;
    return SaveFault(code, path_, fmt::format("create {}", temporary));
  }
  const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
  const int writeCode = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return SaveFault(writeCode, path_, fmt::format("write {}", temporary));
  }
  if (::rename(temporary.c_str(), target_.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return SaveFault(code, path_, "rename");
  }
  // The rename is durable only once the folder holding both names is.
  const std::string parent = std::filesystem::path(target_).parent_path().string();
  const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return SaveFault(errno, path_, "open folder");
  const bool synced = ::fsync(dir) == 0;
  const int syncCode = errno;
  ::close(dir);
  return synced ? stream::Error{} : SaveFault(syncCode, path_, "sync folder");
}

}  // namespace quarl::management
