// quarlctl: the operator's command line for a quarl-tunnel management API.
#include "ctl/api_client.h"
#include "ctl/commands.h"
#include "runtime/version.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

namespace {

using namespace quarl::ctl;

const char* Environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "quarlctl: add, list, check and delete the tunnels of a quarl-tunnel server, or "
      "make its named tunnels match a file (apply)",
      "quarlctl"};
  app.set_version_flag("--version", std::string("quarlctl ") + quarl::runtime::Version);
  app.require_subcommand(1);
  app.fallthrough();

  ApiOptions api;
  api.server = Environment("QUARL_API_URL", "http://127.0.0.1:8081");
  std::string tokenFile;
  std::string output = "table";
  int timeoutSeconds = 30;
  app.add_option("--server", api.server,
                 "the management API (default $QUARL_API_URL, else "
                 "http://127.0.0.1:8081)");
  app.add_option("--token-file", tokenFile,
                 "the API token: the file's first line (default $QUARL_API_TOKEN)")
      ->check(CLI::ExistingFile);
  app.add_option("--ca", api.caFile, "a CA file trusted for https:// besides the system's")
      ->check(CLI::ExistingFile);
  app.add_flag("--insecure", api.insecure, "https:// without checking the server's certificate");
  app.add_option("-o,--output", output, "table (the default) or json")
      ->check(CLI::IsMember({"table", "json"}));
  app.add_option("--timeout", timeoutSeconds, "seconds each request may take (default 30)")
      ->check(CLI::PositiveNumber);

  AddArgs add;
  auto* addCommand = app.add_subcommand("add", "add a tunnel");
  addCommand->add_option("-f,--file", add.recordFile, "the add record, as JSON")
      ->check(CLI::ExistingFile);
  addCommand->add_option("--name", add.name, "a unique name: 1-64 of A-Z a-z 0-9 . _ -");
  addCommand->add_option("--host", add.host, "the endpoint's host (default 0.0.0.0)");
  addCommand->add_option("--port", add.port, "the endpoint's port")->check(CLI::Range(0, 65535));
  addCommand->add_option("--path", add.path, "the endpoint's path");
  addCommand->add_option("--backend", add.backend,
                         "where it relays to: host:port, or unix:/path for a Unix socket");
  addCommand
      ->add_flag("--agent", add.agent,
                 "no backend address: the agents that dial in (quarl-client -R) are its backend")
      ->excludes("--backend");
  addCommand->add_flag("--tls", add.tls, "the endpoint is wss://");
  addCommand->add_option("--ttl", add.ttl, "a time to live (90s, 2h, ...)");
  addCommand
      ->add_option("--secret-file", add.secretFile, "the endpoint's secret: the file's first line")
      ->check(CLI::ExistingFile);

  auto* lsCommand = app.add_subcommand("ls", "list the tunnels with their figures");

  std::string tunnel;
  std::string conn;
  bool closeRelays = false;
  auto* rmCommand = app.add_subcommand("rm", "delete a tunnel");
  rmCommand->add_option("ID", tunnel, "the tunnel's id or name")->required();
  rmCommand->add_flag("--close", closeRelays, "close its running relays too");

  auto* connsCommand = app.add_subcommand("conns", "list a tunnel's live connections");
  connsCommand->add_option("ID", tunnel, "the tunnel's id or name")->required();

  auto* closeCommand = app.add_subcommand("close", "close one live connection of a tunnel");
  closeCommand->add_option("ID", tunnel, "the tunnel's id or name")->required();
  closeCommand->add_option("CONN", conn, "the connection's id (see conns)")->required();

  bool eventsJson = false;
  std::optional<std::uint64_t> eventCount;
  auto* eventsCommand = app.add_subcommand("events", "follow what happens, one line per event");
  eventsCommand->add_flag("--json", eventsJson, "each event as a JSON line");
  eventsCommand->add_option("-n,--count", eventCount, "stop after this many events")
      ->check(CLI::PositiveNumber);

  // --for: whose secret; an agent tunnel has one for its clients and one for its agents.
  std::string secretFor = "client";
  const auto addFor = [&secretFor](CLI::App* command) {
    command
        ->add_option("--for", secretFor,
                     "client (the default): the clients' secret; agent: an agent tunnel's agents'")
        ->check(CLI::IsMember({"client", "agent"}));
  };
  auto* mintCommand = app.add_subcommand("mint", "give a tunnel a fresh secret and show it once");
  mintCommand->add_option("ID", tunnel, "the tunnel's id or name")->required();
  addFor(mintCommand);

  std::string secretFile;
  auto* secretCommand = app.add_subcommand("secret", "mint, set or remove a tunnel's secret");
  secretCommand->require_subcommand(1);
  auto* secretMint = secretCommand->add_subcommand("mint", "as quarlctl mint");
  secretMint->add_option("ID", tunnel, "the tunnel's id or name")->required();
  addFor(secretMint);
  auto* secretSet = secretCommand->add_subcommand("set", "set the secret from a file");
  secretSet->add_option("ID", tunnel, "the tunnel's id or name")->required();
  secretSet->add_option("--file", secretFile, "the secret: the file's first line")
      ->required()
      ->check(CLI::ExistingFile);
  addFor(secretSet);
  auto* secretRm = secretCommand->add_subcommand(
      "rm", "remove the secret: the endpoint opens to every client (--for agent: admits no agent)");
  secretRm->add_option("ID", tunnel, "the tunnel's id or name")->required();
  addFor(secretRm);

  auto* agentsCommand = app.add_subcommand("agents", "list an agent tunnel's connected agents");
  agentsCommand->add_option("ID", tunnel, "the tunnel's id or name")->required();

  CheckArgs check;
  auto* checkCommand = app.add_subcommand("check", "dial a tunnel's backend now");
  checkCommand->add_option("ID", check.tunnel, "the tunnel's id or name")->required();
  checkCommand->add_flag("--udp", check.udp, "send one datagram instead of a TCP connect");
  checkCommand->add_option("--send", check.send, "UDP: the datagram's text")->needs("--udp");
  checkCommand->add_option("--expect", check.expect, "UDP: the reply that must come")
      ->needs("--udp");

  auto* statsCommand = app.add_subcommand("stats", "every tunnel's figures");

  ApplyArgs apply;
  auto* applyCommand =
      app.add_subcommand("apply", "make the server's named tunnels match a tunnels file");
  applyCommand->add_option("-f,--file", apply.file, "the tunnels file (YAML or JSON)")
      ->required()
      ->check(CLI::ExistingFile);
  applyCommand->add_flag("--prune", apply.prune, "delete named tunnels the file does not have");
  applyCommand->add_flag("--dry-run", apply.dryRun, "only say what would be done (as diff)");
  ApplyArgs diff;
  diff.dryRun = true;
  auto* diffCommand = app.add_subcommand("diff", "say what apply would do, changing nothing");
  diffCommand->add_option("-f,--file", diff.file, "the tunnels file (YAML or JSON)")
      ->required()
      ->check(CLI::ExistingFile);
  diffCommand->add_flag("--prune", diff.prune, "as apply --prune would");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {
    return app.exit(done);
  } catch (const CLI::ParseError& e) {
    std::cerr << "quarlctl: " << e.what() << " (see --help)\n";
    return ExitUsage;
  }

  if (!tokenFile.empty()) {
    auto [token, error] = ReadSecretFile(tokenFile);
    if (error) {
      std::cerr << "quarlctl: --token-file: " << error.Message() << "\n";
      return ExitUsage;
    }
    api.token = std::move(token);
  } else {
    api.token = Environment("QUARL_API_TOKEN", "");
  }
  api.timeout = std::chrono::seconds(timeoutSeconds);
  auto [client, openError] = ApiClient::Open(std::move(api));
  if (openError) {
    std::cerr << "quarlctl: " << openError.Message() << "\n";
    return ExitUsage;
  }
  // The parsed subcommand, run.
  const auto runCommand = [&](ApiClient& c, Console& console) {
    if (addCommand->parsed()) return Add(c, console, add);
    if (lsCommand->parsed()) return List(c, console);
    if (rmCommand->parsed()) return Remove(c, console, tunnel, closeRelays);
    if (connsCommand->parsed()) return Conns(c, console, tunnel);
    if (closeCommand->parsed()) return CloseConn(c, console, tunnel, conn);
    if (eventsCommand->parsed()) {
      if (eventsJson) console.output = Output::Json;
      return Events(c, console, eventCount);
    }
    const SecretFor role = secretFor == "agent" ? SecretFor::Agent : SecretFor::Client;
    if (mintCommand->parsed() || secretMint->parsed()) return Mint(c, console, tunnel, role);
    if (secretSet->parsed()) return SetSecret(c, console, tunnel, secretFile, role);
    if (secretRm->parsed()) return RemoveSecret(c, console, tunnel, role);
    if (agentsCommand->parsed()) return Agents(c, console, tunnel);
    if (checkCommand->parsed()) return Check(c, console, check);
    if (statsCommand->parsed()) return Stats(c, console);
    if (applyCommand->parsed()) return Apply(c, console, apply);
    return Apply(c, console, diff);
  };
  Console console{output == "json" ? Output::Json : Output::Table, std::cout, std::cerr};
  try {
    return runCommand(*client, console);
  } catch (const std::exception& e) {
    // A reply of a form no command expects.
    std::cerr << "quarlctl: " << e.what() << "\n";
    return ExitFailed;
  }
}
