// The real quarlctl against the real quarl-tunnel, both on loopback.
#include "support/backends.h"
#include "support/test_certificates.h"
#include "support/ws_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace quarl::ctl {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// A file that can't be opened reads as empty text. WaitForOutput relies on this, as it may look
// before the child has created its output file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so a
// program started afterwards finds the whole text.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A program run with `args` and `env` (added to none of this process's), its output in files
// under `dir`; killed if still running when dropped.
class Child {
 public:
  // The program starts in `dir`, so tests can name files there by a relative path, and it sees
  // exactly the variables in `env`. The tag names the output files, which are truncated on
  // opening: two children with the same tag would overwrite each other's output.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const fs::path& dir, std::string tag)
      : out_(dir / (tag + ".out")), err_(dir / (tag + ".err")) {
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    // Made before the fork: the child allocates nothing (a lock another thread held would stay
    // held in it).
    std::vector<char*> argv;
    // These pointers lead into argvText and envText, which must not change from here until execve.
    // Both arrays end with a null pointer because execve finds their length by it.
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
      ::dup2(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
      // 126 and 127 follow the shell's use for a program that could not be run. _exit leaves
      // without running exit handlers or flushing stdio buffers copied from the test process.
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // With a status the process has already been reaped and its pid may belong to another one, so
    // a signal is sent only without it.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      // Reaps the killed process, which would otherwise stay as a zombie until the tests end.
      Wait(10s);
    }
  }

  // The exit status once the program has ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    // Polls once even with a limit of zero. The limit counts the sleeps and not the clock, so the
    // real wait can be somewhat longer. A known status is returned at once, as a reaped pid can't
    // be waited for again.
    for (auto waited = 0ms; !status_ && waited <= limit; waited += 10ms) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A death by signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

  // Reads the whole output again on each round, so text written before the call counts too. It
  // doesn't notice that the program has ended: a crashed one costs the full limit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    for (auto waited = 0ms; waited <= limit; waited += 20ms) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Ran {
  // Stays -1 when the program did not end within the limit, which no real exit status can be.
  int status = -1;
  std::string out;
  std::string err;
};

// Gives each test a directory, an API port and at most one running server. Tests start the server
// through StartServer and then drive it with quarlctl through Ctl, or through CtlJson where the
// command has to succeed.
class QuarlctlTest : public ::testing::Test {
 protected:
  QuarlctlTest() {
    // Clears what an earlier run with the same pid and seed may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~QuarlctlTest() override {
    // The server works in dir_ and writes its output there, so it has to end before the directory
    // goes.
    server_.reset();
    fs::remove_all(dir_);
  }

  // The server on `address` (with the port of this test); ready once quarlctl with `ready`
  // (and the token, if there is one) lists its tunnels.
  void StartServer(std::map<std::string, std::string> env = {}, std::string address = "127.0.0.1",
                   std::vector<std::string> ready = {}) {
    env["QUARL_API_ADDR"] = fmt::format("{}:{}", address, apiPort_);
    env["QUARL_MODE"] = "release";
    if (env.contains("QUARL_API_TLS"))
      server_url_ = fmt::format("https://{}:{}", address, apiPort_);
    // Constructed in place, since a temporary Child would kill its program when dropped.
    server_.emplace(QUARL_TUNNEL_BINARY, std::vector<std::string>{}, env, dir_, "server");
    std::map<std::string, std::string> token;
    // Handed on explicitly, because a child inherits nothing from this process.
    if (env.contains("QUARL_API_TOKEN")) token["QUARL_API_TOKEN"] = env["QUARL_API_TOKEN"];
    ready.push_back("ls");
    // 250 pauses of 20ms give the server at least five seconds, plus the time the quarlctl runs
    // take themselves.
    for (int attempt = 0; attempt < 250; ++attempt) {
      if (Ctl(ready, token).status == 0) return;
      std::this_thread::sleep_for(20ms);
    }
    // FAIL returns from this function only; the calling test carries on.
    FAIL() << "the server did not answer: " << server_->Err();
  }

  const std::string& Server() const { return server_url_; }

  Ran Ctl(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // Goes in front of the command, as do the options that CtlJson adds.
    args.insert(args.begin(), {"--server", Server()});
    // The running number gives every call its own output files. A run that passes the 30 seconds
    // reports -1 and is killed when `child` is dropped.
    Child child(QUARLCTL_BINARY, args, env, dir_, fmt::format("ctl{}", runs_++));
    const auto status = child.Wait(30s);
    return Ran{status.value_or(-1), child.Out(), child.Err()};
  }

  // quarlctl's JSON output of a command that must succeed.
  json::value CtlJson(std::vector<std::string> args) {
    args.insert(args.begin(), {"-o", "json"});
    const Ran run = Ctl(args);
    EXPECT_EQ(run.status, 0) << args.back() << ": " << run.err;
    boost::system::error_code ec;
    // With the error code, text that isn't JSON fails the test below and gives a null value
    // instead of throwing here.
    json::value value = json::parse(run.out, ec);
    EXPECT_FALSE(ec) << run.out;
    return value;
  }

  // name -> id of the server's named tunnels, and how many are unnamed.
  std::map<std::string, std::string> Named(std::size_t* unnamed = nullptr) {
    std::map<std::string, std::string> named;
    if (unnamed) *unnamed = 0;
    const json::value listed = CtlJson({"ls"});
    for (const auto& entry : listed.as_array()) {
      const auto& e = entry.as_object();
      // An unnamed tunnel's entry has no "name" at all. Such entries are only counted, and only if
      // the caller passed a counter.
      if (e.contains("name")) {
        named[std::string(e.at("name").as_string())] = std::string(e.at("id").as_string());
      } else if (unnamed) {
        ++*unnamed;
      }
    }
    return named;
  }

  // The pid and the seed keep test processes that run side by side out of each other's files.
  const fs::path dir_ =
      fs::temp_directory_path() /
      fmt::format("quarl_ctl_{}_{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
  // Chosen once per test, so a server started a second time gets the same port. It must be
  // declared before server_url_, which is built from it.
  const unsigned short apiPort_ = testing::UnusedPort();
  std::string server_url_ = fmt::format("http://127.0.0.1:{}", apiPort_);
  std::optional<Child> server_;
  int runs_ = 0;
};

TEST_F(QuarlctlTest, AddsListsAndDeletesWithJsonOutput) {
  StartServer();
  const unsigned short port = testing::UnusedPort();
  const json::value added =
      CtlJson({"add", "--name", "web", "--host", "127.0.0.1", "--port", std::to_string(port),
               "--path", "t", "--backend", "127.0.0.1:22"});
  const std::string id(added.at("id").as_string());
  EXPECT_EQ(added.at("name"), "web");
  EXPECT_EQ(added.at("local").at("port").as_int64(), port);

  const json::value listed = CtlJson({"ls"});
  ASSERT_EQ(listed.as_array().size(), 1u);
  const auto& row = listed.at(0).as_object();
  EXPECT_EQ(row.at("id"), id.c_str());
  // The URL is put together from the host, the port and the path, with a slash set before "t".
  EXPECT_EQ(row.at("url"), fmt::format("ws://127.0.0.1:{}/t", port).c_str());
  EXPECT_EQ(row.at("backend"), "127.0.0.1:22");
  EXPECT_EQ(row.at("protected"), false);
  EXPECT_EQ(row.at("relays"), 0);

  const Ran table = Ctl({"ls"});
  EXPECT_EQ(table.status, 0);
  const std::string url = fmt::format("ws://127.0.0.1:{}/t", port);
  const auto line = [&](std::string_view a, std::string_view b, std::string_view c,
                        std::string_view d, std::string_view e, std::string_view f,
                        std::string_view g) {
    return fmt::format("{:<{}}  {:<4}  {:<{}}  {:<12}  {:<9}  {:<6}  {}\n", a, id.size(), b, c,
                       url.size(), d, e, f, g);
  };
  EXPECT_EQ(table.out, line("ID", "NAME", "URL", "BACKEND", "PROTECTED", "RELAYS", "BYTES") +
                           line(id, "web", url, "127.0.0.1:22", "no", "0", "0"));

  // The port is another one, so only the name can be what collides.
  const Ran taken = Ctl({"add", "--name", "web", "--port", std::to_string(testing::UnusedPort()),
                         "--path", "t", "--backend", "127.0.0.1:22"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err,
            fmt::format("quarlctl: the name \"web\" is taken by tunnel {} (HTTP 409)\n", id));

  // By name as by identifier.
  EXPECT_EQ(CtlJson({"rm", "web"}).at("deleted"), id.c_str());
  EXPECT_TRUE(CtlJson({"ls"}).as_array().empty());

  // A Unix socket backend, shown as the server names it; a relative one refused by the server.
  const json::value unixAdded =
      CtlJson({"add", "--name", "app", "--host", "127.0.0.1", "--port", std::to_string(port),
               "--path", "t", "--backend", "unix:/run/app.sock"});
  // This tunnel listens on the port of "web", so deleting that one must have freed it.
  EXPECT_EQ(unixAdded.at("remote"), json::object({{"unix", "/run/app.sock"}}));
  EXPECT_EQ(CtlJson({"ls"}).at(0).at("backend"), "unix:/run/app.sock");
  const Ran relative = Ctl({"add", "--port", std::to_string(testing::UnusedPort()), "--path", "t",
                            "--backend", "unix:run/app.sock"});
  EXPECT_EQ(relative.status, 1);
  EXPECT_NE(relative.err.find("remote.unix: a Unix socket path must be absolute"),
            std::string::npos)
      << relative.err;
  EXPECT_EQ(CtlJson({"rm", "app"}).at("deleted"), unixAdded.at("id"));
  // `id` belongs to the tunnel "web" deleted above, so it no longer matches anything.
  const Ran gone = Ctl({"rm", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, fmt::format("quarlctl: no tunnel with id or name \"{}\"\n", id));
}

TEST_F(QuarlctlTest, AnAgentTunnelIsAddedGivenItsAgentSecretAndListsItsAgents) {
  StartServer();
  const unsigned short port = testing::UnusedPort();
  // An agent and a backend exclude each other. Status 2 marks a usage error, and since nothing was
  // added the port is still free for the next command.
  const Ran both = Ctl({"add", "--port", std::to_string(port), "--path", "a", "--agent",
                        "--backend", "127.0.0.1:22"});
  EXPECT_EQ(both.status, 2) << both.err;
  const json::value added = CtlJson({"add", "--name", "db", "--host", "127.0.0.1", "--port",
                                     std::to_string(port), "--path", "a", "--agent"});
  EXPECT_EQ(added.at("remote"), json::object({{"agent", true}}));
  EXPECT_EQ(CtlJson({"ls"}).at(0).at("backend"), "agent");

  const json::value minted = CtlJson({"secret", "mint", "db", "--for", "agent"});
  EXPECT_EQ(minted.at("for"), "agent");
  const std::string secret(minted.at("token").as_string());
  EXPECT_EQ(CtlJson({"stats"}).at(std::string(added.at("id").as_string())).at("protected"), false)
      << "the clients' secret is another";
  {
    // The block keeps the agent connected while it is listed, and drops it at the end.
    testing::AgentControl agent(port, "/a", secret);
    // Waits until the server has welcomed the agent; a listing before that could come back empty.
    ASSERT_TRUE(agent.Next("welcome"));
    const json::value agents = CtlJson({"agents", "db"});
    ASSERT_EQ(agents.as_array().size(), 1u);
    EXPECT_EQ(agents.at(0).at("relays"), 0);
    const Ran table = Ctl({"agents", "db"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(table.out.starts_with("AGENT ")) << table.out;
    // Its own agent: no instance, and its figures.
    EXPECT_TRUE(std::regex_search(
        table.out, std::regex(std::string(agents.at(0).at("agent").as_string()) +
                              R"( +- +127\.0\.0\.1:\d+ +\d{4}-\d\d-\d\dT[\d:.]+Z +0 +0 +0 +0\n)")))
        << table.out;
  }

  // The line end is not part of the secret: the agent below connects with the text without it.
  WriteFile(dir_ / "agent.secret", "the-agents-secret-0123\n");
  EXPECT_EQ(
      Ctl({"secret", "set", "db", "--for", "agent", "--file", "agent.secret"}).out,
      fmt::format("agent secret set on tunnel {}\n", std::string_view(added.at("id").as_string())));
  EXPECT_TRUE(testing::AgentControl(port, "/a", "the-agents-secret-0123").Next("welcome"));
  // Setting a secret replaces the minted one, so the constructor throws when the old one is
  // refused.
  EXPECT_THROW(testing::AgentControl(port, "/a", secret), std::exception);
  // With no agent secret left nobody is admitted; a missing secret does not open the tunnel to all
  // agents.
  EXPECT_EQ(CtlJson({"secret", "rm", "db", "--for", "agent"}).at("agents_admitted"), false);
  EXPECT_THROW(testing::AgentControl(port, "/a", "the-agents-secret-0123"), std::exception);
  // A usage error, unlike the refusals with status 1 below: --for takes "agent" but not "server".
  const Ran wrongFor = Ctl({"mint", "db", "--for", "server"});
  EXPECT_EQ(wrongFor.status, 2) << wrongFor.err;

  // A tunnel without agents has none to list nor an agent secret to mint.
  const json::value plain =
      CtlJson({"add", "--host", "127.0.0.1", "--port", std::to_string(testing::UnusedPort()),
               "--path", "p", "--backend", "127.0.0.1:22"});
  const std::string plainId(plain.at("id").as_string());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"agents", plainId}, {"mint", plainId, "--for", "agent"}}) {
    const Ran refused = Ctl(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(fmt::format("tunnel {} has no agents", plainId)), std::string::npos)
        << refused.err;
  }

  // In a tunnels file as in a record; applied twice, it is unchanged.
  EXPECT_EQ(CtlJson({"rm", "db"}).at("deleted"), added.at("id"));
  // The doubled braces are fmt's escape; the file gets single ones. The port can be used again
  // because "db" was just removed.
  WriteFile(
      dir_ / "agents.yaml",
      fmt::format("tunnels:\n  - name: db\n    local: {{host: 127.0.0.1, port: {}, path: a}}\n"
                  "    remote: {{agent: true}}\n",
                  port));
  // Applies the file and gives the action of its first step, which is enough for a file with one
  // tunnel.
  const auto action = [this] {
    const json::value applied = CtlJson({"apply", "-f", "agents.yaml"});
    return std::string(applied.at("steps").at(0).at("action").as_string());
  };
  EXPECT_EQ(action(), "add");
  EXPECT_EQ(action(), "unchanged");
}

TEST_F(QuarlctlTest, UsageErrorsExit2AndAServerThatIsNotThereExits1) {
  // No server is started here, so "ls" fails with 1 for want of an answer. The rows with 2 are
  // mistakes in the command line itself, and "--version" succeeds without a server.
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},     {{"rm"}, 2},        {{"bogus"}, 2}, {{"apply"}, 2}, {{"-o", "yaml", "ls"}, 2},
      {{"ls"}, 1}, {{"--version"}, 0},
  };
  for (const auto& c : cases) {
    const Ran run = Ctl(c.args);
    EXPECT_EQ(run.status, c.status) << fmt::format("{}", fmt::join(c.args, " ")) << run.err;
    if (c.status != 0) {
      EXPECT_TRUE(run.err.starts_with("quarlctl: ")) << run.err;
    }
  }
}

TEST_F(QuarlctlTest, TheTokenComesFromAFileOrTheEnvironment) {
  StartServer({{"QUARL_API_TOKEN", "an-api-token-for-the-test"}});
  // No token is passed and none can slip in from the environment of whoever runs the tests.
  const Ran refused = Ctl({"stats"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "quarlctl: unauthorized (HTTP 401)\n");
  // The line end must be dropped on reading, or the token would not match the server's.
  WriteFile(dir_ / "token", "an-api-token-for-the-test\n");
  EXPECT_EQ(Ctl({"--token-file", (dir_ / "token").string(), "stats"}).status, 0);
  EXPECT_EQ(Ctl({"stats"}, {{"QUARL_API_TOKEN", "an-api-token-for-the-test"}}).status, 0);
}

TEST_F(QuarlctlTest, HttpsIsVerifiedAgainstTheCaAndTheUrlsHost) {
  // The server is reached under two addresses with the same certificate, so trust in the CA and
  // the match of the host are tested apart.
  const auto& certificates = testing::MakeTestCertificates();
  const std::map<std::string, std::string> tls = {{"QUARL_TLS_CERT", certificates.serverCert},
                                                  {"QUARL_TLS_KEY", certificates.serverKey},
                                                  {"QUARL_API_TLS", "1"}};
  // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  StartServer(tls, "127.0.0.2", {"--insecure"});
  // Fails for lack of the CA; the next run has the CA and fails on the address alone.
  const Ran untrusted = Ctl({"ls"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("certificate verify failed"), std::string::npos) << untrusted.err;
  const Ran otherName = Ctl({"--ca", certificates.ca, "ls"});
  EXPECT_EQ(otherName.status, 1) << "the address is not the certificate's";
  EXPECT_NE(otherName.err.find("certificate verify failed"), std::string::npos) << otherName.err;
  server_.reset();

  StartServer(tls, "127.0.0.1", {"--ca", certificates.ca});
  const Ran trusted = Ctl({"--ca", certificates.ca, "stats"});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  // The address fits now, but without --ca the issuer is still unknown.
  EXPECT_EQ(Ctl({"stats"}).status, 1);
}

TEST_F(QuarlctlTest, ApplyMakesTheNamedTunnelsMatchTheFile) {
  StartServer();
  // An unnamed tunnel is not the file's: apply never touches it.
  ASSERT_EQ(Ctl({"add", "--host", "127.0.0.1", "--port", std::to_string(testing::UnusedPort()),
                 "--path", "other", "--backend", "127.0.0.1:22"})
                .status,
            0);
  WriteFile(dir_ / "web.secret", "a-secret-of-the-web-tunnel\n");
  const unsigned short sshPort = testing::UnusedPort();
  const unsigned short webPort = testing::UnusedPort();
  // Rewrites tunnels.yaml, with the port "web" listens on and with or without "ssh". Both the
  // moved and the dropped tunnel below come from calling it again.
  const auto file = [&](unsigned short webListens, bool withSsh) {
    std::string text = "tunnels:\n";
    if (withSsh) {
      text += fmt::format(
          "  - name: ssh\n    local: {{host: 127.0.0.1, port: {}, path: ssh}}\n"
          "    remote: {{host: 127.0.0.1, port: 22}}\n",
          sshPort);
    }
    text += fmt::format(
        "  - name: web\n    local: {{host: 127.0.0.1, port: {}, path: web}}\n"
        "    remote: {{host: 127.0.0.1, port: 80}}\n    secret_file: web.secret\n",
        webListens);
    WriteFile(dir_ / "tunnels.yaml", text);
  };
  // Turns the steps into texts such as "add ssh", in the order reported, and checks on the way
  // that each step went well.
  const auto actions = [&](const json::value& applied) {
    std::vector<std::string> out;
    for (const auto& step : applied.at("steps").as_array()) {
      EXPECT_EQ(step.at("ok"), true) << json::serialize(step);
      out.push_back(fmt::format("{} {}", std::string_view(step.at("action").as_string()),
                                std::string_view(step.at("name").as_string())));
    }
    return out;
  };
  using Actions = std::vector<std::string>;

  file(webPort, true);
  const Ran diff = Ctl({"diff", "-f", "tunnels.yaml"});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(diff.out,
            "add ssh: checked by the server's dry run\nadd web: checked by the server's dry run\n"
            "2 to add, 0 to re-create, 0 to delete, 0 secrets to change, 0 unchanged\n");
  EXPECT_TRUE(Named().empty()) << "diff changes nothing";

  EXPECT_EQ(actions(CtlJson({"apply", "-f", "tunnels.yaml"})), (Actions{"add ssh", "add web"}));
  // The identifiers are kept to tell later whether a tunnel was left alone or made anew.
  const auto first = Named();
  ASSERT_EQ(first.size(), 2u);
  const json::value stats = CtlJson({"stats"});
  // Only "web" has a secret_file, so only its clients need a secret.
  EXPECT_EQ(stats.at(first.at("web")).at("protected"), true);
  EXPECT_EQ(stats.at(first.at("ssh")).at("protected"), false);

  // Again: nothing to do, and the same tunnels.
  EXPECT_EQ(actions(CtlJson({"apply", "-f", "tunnels.yaml"})),
            (Actions{"unchanged ssh", "unchanged web"}));
  // Equal identifiers show that nothing was deleted and added again behind an "unchanged".
  EXPECT_EQ(Named(), first);

  // A changed record is a new endpoint: the tunnel is deleted and added anew.
  const unsigned short movedPort = testing::UnusedPort();
  file(movedPort, true);
  const Ran planned = Ctl({"diff", "-f", "tunnels.yaml"});
  EXPECT_NE(planned.out.find(fmt::format("re-create web (id {}): its record changed, and a "
                                         "changed record needs a new endpoint: delete, then add\n"
                                         "    local.port: {} -> {}\n",
                                         first.at("web"), webPort, movedPort)),
            std::string::npos)
      << planned.out;
  const Ran recreated = Ctl({"apply", "-f", "tunnels.yaml"});
  EXPECT_EQ(recreated.status, 0) << recreated.err;
  const auto second = Named();
  ASSERT_EQ(second.size(), 2u);
  // Only the changed tunnel gets a new identifier; clients of "ssh" are not disturbed.
  EXPECT_EQ(second.at("ssh"), first.at("ssh"));
  EXPECT_NE(second.at("web"), first.at("web"));
  EXPECT_NE(recreated.out.find(
                fmt::format("deleted id {}, added id {}", first.at("web"), second.at("web"))),
            std::string::npos)
      << recreated.out;
  // The secret went with the deleted tunnel, so apply must set it again on the new one.
  EXPECT_EQ(CtlJson({"stats"}).at(second.at("web")).at("protected"), true);

  // A tunnel the file no longer has stays until --prune.
  file(movedPort, false);
  // A tunnel that stays although the file lacks it is reported last, whereas a deletion comes
  // first.
  EXPECT_EQ(actions(CtlJson({"apply", "-f", "tunnels.yaml"})),
            (Actions{"unchanged web", "keep ssh"}));
  EXPECT_EQ(Named().size(), 2u);
  // Only a plan even with --prune: the apply after it still finds "ssh" to delete.
  EXPECT_EQ(actions(CtlJson({"diff", "--prune", "-f", "tunnels.yaml"})),
            (Actions{"delete ssh", "unchanged web"}));
  EXPECT_EQ(actions(CtlJson({"apply", "--prune", "-f", "tunnels.yaml"})),
            (Actions{"delete ssh", "unchanged web"}));
  std::size_t unnamed = 0;
  // The map holds "web" alone, under its identifier from before the pruning, and the count shows
  // that the unnamed tunnel outlived every apply.
  EXPECT_EQ(Named(&unnamed), (std::map<std::string, std::string>{{"web", second.at("web")}}));
  EXPECT_EQ(unnamed, 1u);

  // An add the server would refuse fails the diff, naming it.
  WriteFile(dir_ / "bad.yaml",
            "tunnels:\n  - name: bad\n    local: {host: 127.0.0.1, port: 1, path: p}\n"
            "    remote: {host: no-such-host.invalid, port: 22}\n");
  // Names under .invalid are reserved and never resolve, so this fails the same way on any
  // network.
  const Ran refused = Ctl({"diff", "-f", "bad.yaml"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.starts_with("failed to add bad: ")) << refused.out;
}

TEST_F(QuarlctlTest, EventsAreFollowedLineByLine) {
  StartServer();
  // Started before the tunnel is added, and left running beside the other commands; "-n 1" makes
  // it end by itself after one event.
  Child events(QUARLCTL_BINARY, {"--server", Server(), "events", "--json", "-n", "1"}, {}, dir_,
               "events");
  // The server logs the request once the stream has begun.
  ASSERT_TRUE(server_->WaitForOutput("\"/events\""));
  const Ran added = Ctl({"add", "--name", "seen", "--port", std::to_string(testing::UnusedPort()),
                         "--path", "t", "--backend", "127.0.0.1:22"});
  ASSERT_EQ(added.status, 0) << added.err;
  // An empty result, for a program still running after 10 seconds, is not equal to 0 and fails as
  // well.
  ASSERT_EQ(events.Wait(10s), 0) << events.Err();
  // The whole output is parsed as one document, so a second event in it would throw and fail the
  // test.
  const json::value event = json::parse(events.Out());
  EXPECT_EQ(event.at("event"), "tunnel_added");
  EXPECT_EQ(event.at("data").at("name"), "seen");
}

}  // namespace
}  // namespace quarl::ctl
