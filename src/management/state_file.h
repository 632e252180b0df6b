// The registry on disk: every tunnel with its identifier, record and secret digest, in list
// order, so that the tunnels an operator created survive a restart.
#pragma once

#include "http/bearer.h"
#include "management/model.h"
#include "stream/error.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarl::management {

struct SavedTunnel {
  std::string id;
  WebsocketTunnelServer record;
  std::optional<http::SecretDigest> secretDigest;
  std::optional<std::chrono::system_clock::time_point> expiresAt;  // from its ttl
  // What an agent presents to an agent tunnel's endpoint; none: no agent is admitted.
  std::optional<http::SecretDigest> agentSecretDigest = std::nullopt;
};

// The version written into every file; a file of another version is never read nor replaced.
inline constexpr std::int64_t StateFormatVersion = 1;

// {"format":1,"tunnels":[{"id":..,"local":{..},"remote":{..},"secret_sha256":"<hex>",
// "agent_secret_sha256":"<hex>","expires_at_ms":<Unix time>},..]}; the last three only when the
// tunnel has them.
std::string EncodeState(const std::vector<SavedTunnel>& tunnels);
// The tunnels of a file's text, or why it cannot be read.
stream::Result<std::vector<SavedTunnel>> DecodeState(std::string_view text);
// One tunnel as the file holds it in its list, and back: where each tunnel is kept on its own.
std::string EncodeSavedTunnel(const SavedTunnel& tunnel);
stream::Result<SavedTunnel> DecodeSavedTunnel(std::string_view text);

class StateFile {
 public:
  // Takes the file for this process alone: an exclusive lock on "<path>.lock", which names the
  // process that holds it. Error: why not (another process holds it, the lock is a symbolic
  // link, or the lock cannot be had). When `path` is a symbolic link, the file it leads to now
  // is the one read and replaced, and the link stays.
  static stream::Result<std::unique_ptr<StateFile>> Open(std::string path);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // The saved tunnels; none when there is no file yet.
  stream::Result<std::vector<SavedTunnel>> Load() const;
  // Replaces the file, so that a crash at any moment leaves the old or the new one whole: a
  // temporary file of a new name beside it ("<file>.tmp.<random>", removed if the save fails)
  // written and synced, renamed over the old one, the folder synced. Mode 0600.
  stream::Error Save(const std::vector<SavedTunnel>& tunnels);

  const std::string& Path() const { return path_; }

 private:
  StateFile(std::string path, std::string target, int lockFd)
      : path_(std::move(path)), target_(std::move(target)), lockFd_(lockFd) {}

  std::string path_;
  std::string target_;  // path_, or the file its links led to at open
  int lockFd_;
};

}  // namespace quarl::management
