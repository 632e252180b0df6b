// quarlctl's subcommands: each reads the management API through an ApiClient and prints a
// table (or lines) for people, or JSON with -o json.
#pragma once

#include "ctl/api_client.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace quarl::ctl {

enum class Output { Table, Json };

// Exit statuses, as quarl-tunnel and quarl-client use them.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitUsage = 2;

// Where a command writes: what it was asked for on `out`, failures on `err`.
struct Console {
  Output output = Output::Table;
  std::ostream& out;
  std::ostream& err;
};

struct AddArgs {
  std::string recordFile;  // -f: the add record as JSON; only name, ttl and secret beside it
  std::optional<std::string> name;
  std::optional<std::string> host;  // 0.0.0.0 when not given
  std::optional<std::int64_t> port;
  std::optional<std::string> path;
  std::optional<std::string> backend;  // host:port or unix:/path
  bool agent = false;                  // in place of a backend: the agents that dial in
  bool tls = false;
  std::optional<std::string> ttl;
  std::string secretFile;
};

struct CheckArgs {
  std::string tunnel;
  bool udp = false;
  std::optional<std::string> send;
  std::optional<std::string> expect;
};

struct ApplyArgs {
  std::string file;
  bool prune = false;
  bool dryRun = false;  // diff: only say what would be done, checking adds by the server's dry run
};

// Each returns the process's exit status; a tunnel is named by its identifier or its name.
int Add(ApiClient& api, const Console& console, const AddArgs& args);
int List(ApiClient& api, const Console& console);
int Remove(ApiClient& api, const Console& console, const std::string& tunnel, bool closeRelays);
int Conns(ApiClient& api, const Console& console, const std::string& tunnel);
int CloseConn(ApiClient& api, const Console& console, const std::string& tunnel,
              const std::string& conn);
// Follows the event stream; stops after `count` events when given.
int Events(ApiClient& api, const Console& console, std::optional<std::uint64_t> count);
// Whose secret the secret commands change: the clients' (the default) or an agent tunnel's
// agents'.
enum class SecretFor { Client, Agent };
int Mint(ApiClient& api, const Console& console, const std::string& tunnel,
         SecretFor role = SecretFor::Client);
int SetSecret(ApiClient& api, const Console& console, const std::string& tunnel,
              const std::string& file, SecretFor role = SecretFor::Client);
int RemoveSecret(ApiClient& api, const Console& console, const std::string& tunnel,
                 SecretFor role = SecretFor::Client);
// An agent tunnel's connected agents, oldest first.
int Agents(ApiClient& api, const Console& console, const std::string& tunnel);
int Check(ApiClient& api, const Console& console, const CheckArgs& args);
int Stats(ApiClient& api, const Console& console);
int Apply(ApiClient& api, const Console& console, const ApplyArgs& args);

// The first line of `path` without its line end, or why there is none.
stream::Result<std::string> ReadSecretFile(const std::string& path);

}  // namespace quarl::ctl
