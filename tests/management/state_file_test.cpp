// The state file on its own: its text both ways, the faults that stop a start, the lock, and
// how a save replaces the file.
#include "management/state_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace quarl::management {
namespace {

namespace fs = std::filesystem;

// The flag sets two things together, TLS on the local side and a secret digest, so a tunnel
// without a secret also covers the plain local form.
SavedTunnel Tunnel(std::string id, std::string path, bool withSecret) {
  SavedTunnel tunnel;
  tunnel.id = std::move(id);
  tunnel.record.Local.Host = "127.0.0.1";
  tunnel.record.Local.Port = 8080;
  tunnel.record.Local.Path = std::move(path);
  tunnel.record.Local.Tls = withSecret;
  tunnel.record.Remote.Host = "backend.example";
  tunnel.record.Remote.Port = 22;
  if (withSecret) tunnel.secretDigest = http::DigestOf("a-secret-of-the-tunnel");
  return tunnel;
}

// A file that cannot be opened reads as an empty string rather than failing, so callers compare
// against text that is not empty or decode the result.
std::string Text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test an empty folder of its own. The process number in the name keeps test programs
// running at the same time apart, and clearing the folder first removes what a crashed run with
// the same name left behind.
class StateFileTest : public ::testing::Test {
 protected:
  StateFileTest() {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  ~StateFileTest() override { fs::remove_all(folder_); }

  // Must stay declared before path_, which is built from it. Both are ready when the constructor
  // body runs, although that stands above them.
  const fs::path folder_ =
      fs::temp_directory_path() / fmt::format("quarl_state_{}_{}", ::getpid(),
                                              ::testing::UnitTest::GetInstance()->random_seed());
  const std::string path_ = (folder_ / "tunnels.json").string();
};

TEST(StateText, RoundTripsEveryFieldInOrder) {
  // The identifiers are deliberately not in ascending order, so a codec that sorted them would
  // fail the comparison by index further down.
  std::vector<SavedTunnel> tunnels = {Tunnel("20", "b", true), Tunnel("10", "a", false),
                                      Tunnel("30", "c", false), Tunnel("40", "d", true)};
  tunnels[2].record.Name = "db-main";
  tunnels[1].record.Local.ProxyProtocol = true;
  tunnels[1].record.Remote.ProxyProtocol = "v1";
  tunnels[1].record.Limits = tunnel::TrafficLimits{.connectionsPerClient = 4, .bytesPerSecond = 1};
  // Clears the host and port set by the helper, so this tunnel has a socket path as its only
  // remote address.
  tunnels[2].record.Remote = {};
  tunnels[2].record.Remote.Unix = "/run/app.sock";
  tunnels[3].record.Remote = {};
  tunnels[3].record.Remote.Agent = true;
  tunnels[3].agentSecretDigest = http::DigestOf("a-secret-of-its-agents");
  auto [decoded, fault] = DecodeState(EncodeState(tunnels));
  ASSERT_FALSE(fault) << fault.Message();
  ASSERT_EQ(decoded.size(), 4u);
  EXPECT_TRUE(decoded[3].record.Remote.Agent);
  EXPECT_FALSE(decoded[0].record.Remote.Agent);
  // The closing brace directly after the agent flag shows that no empty host or zero port is
  // written for an agent tunnel.
  EXPECT_NE(EncodeSavedTunnel(tunnels[3]).find(R"("remote":{"agent":true},"secret_sha256":")"),
            std::string::npos)
      << EncodeSavedTunnel(tunnels[3]);
  // A tunnel without agents is written as before them.
  EXPECT_EQ(EncodeSavedTunnel(tunnels[0]).find("agent"), std::string::npos);
  EXPECT_EQ(decoded[2].record.Name, "db-main");
  EXPECT_FALSE(decoded[0].record.Name);
  EXPECT_EQ(decoded[1].record.Local.ProxyProtocol, true);
  EXPECT_EQ(decoded[1].record.Remote.ProxyProtocol, "v1");
  EXPECT_FALSE(decoded[0].record.Local.ProxyProtocol) << "absent stays absent";
  EXPECT_FALSE(decoded[0].record.Remote.ProxyProtocol);
  EXPECT_EQ(decoded[1].record.Limits, tunnels[1].record.Limits);
  EXPECT_FALSE(decoded[0].record.Limits);
  // One tunnel as the fleet keeps it in etcd: the same form.
  auto [one, oneFault] = DecodeSavedTunnel(EncodeSavedTunnel(tunnels[1]));
  ASSERT_FALSE(oneFault) << oneFault.Message();
  EXPECT_EQ(one.record.Limits, tunnels[1].record.Limits);
  EXPECT_EQ(decoded[2].record.Remote.Unix, "/run/app.sock");
  EXPECT_FALSE(decoded[0].record.Remote.Unix);
  // Comparing the records as JSON covers the fields not checked one by one above. The digests are
  // compared separately because they sit beside the record, not in it.
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    EXPECT_EQ(decoded[i].id, tunnels[i].id);
    EXPECT_EQ(ToJson(decoded[i].record), ToJson(tunnels[i].record));
    EXPECT_EQ(decoded[i].secretDigest, tunnels[i].secretDigest);
    EXPECT_EQ(decoded[i].agentSecretDigest, tunnels[i].agentSecretDigest);
  }
  auto [agents, agentsFault] = DecodeSavedTunnel(EncodeSavedTunnel(tunnels[3]));
  ASSERT_FALSE(agentsFault) << agentsFault.Message();
  EXPECT_EQ(agents.agentSecretDigest, tunnels[3].agentSecretDigest);
  EXPECT_EQ(EncodeState({}), "{\"format\":1,\"tunnels\":[]}\n");
  // Only the digest is written: the secret itself appears nowhere.
  EXPECT_EQ(EncodeState(tunnels).find("a-secret"), std::string::npos);
  EXPECT_NE(EncodeState(tunnels).find("\"agent_secret_sha256\":\"" +
                                      [] {
                                        std::string hex;
                                        // The bytes are taken as unsigned so that values from 0x80
                                        // up do not turn negative, and padded to two digits so
                                        // that 0x0a becomes "0a" and the total stays at 64.
                                        for (unsigned char byte :
                                             http::DigestOf("a-secret-of-its-agents"))
                                          hex += fmt::format("{:02x}", byte);
                                        return hex;
                                      }() +
                                      "\""),
            std::string::npos);
}

TEST(StateText, RefusesWhatItCannotReadWholly) {
  // Each fault is matched only as a prefix, which leaves the JSON parser free to word the rest. A
  // tunnel is named by its identifier when that is usable and otherwise by its position counted
  // from 1, as in "tunnel 2" for the one with 21 digits. The overlong host and identifier are each
  // one byte past their limit.
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"", "not JSON: "},
      {"{\"format\":1,\"tunnels\":[]", "not JSON: "},
      {"[]", "no format version"},
      {"{\"format\":\"1\",\"tunnels\":[]}", "no format version"},
      {"{\"format\":2,\"tunnels\":[]}", "format version 2 is not 1, the one this program reads"},
      {"{\"format\":1}", "no tunnel list"},
      {"{\"format\":1,\"tunnels\":[{\"local\":{}}]}", "tunnel 1: no identifier"},
      {R"({"format":1,"tunnels":[{"id":"7","local":{"port":"80"}}]})",
       "tunnel 7: json: cannot unmarshal string into field local.port of type int64"},
      {R"({"format":1,"tunnels":[{"id":"7","secret_sha256":"abc"}]})",
       "tunnel 7: secret_sha256 is not 64 hex digits"},
      {R"({"format":1,"tunnels":[{"id":"7","remote":{"agent":true},"agent_secret_sha256":7}]})",
       "tunnel 7: agent_secret_sha256 is not 64 hex digits"},
      {R"({"format":1,"tunnels":[{"id":"7","remote":{"host":"h","port":1},"agent_secret_sha256":")" +
           std::string(64, 'a') + R"("}]})",
       "tunnel 7: agent_secret_sha256 is for an agent tunnel"},
      {R"({"format":1,"tunnels":[{"id":"7","remote":{"host":")" + std::string(254, 'h') +
           R"("}}]})",
       "tunnel 7: remote.host: a host is at most 253 bytes"},
      {R"({"format":1,"tunnels":[{"id":"7"},{"id":")" + std::string(21, '9') + R"("}]})",
       "tunnel 2: an identifier is at most 20 bytes"},
  };
  for (const auto& c : cases) {
    auto [tunnels, fault] = DecodeState(c.text);
    ASSERT_TRUE(fault) << c.text;
    EXPECT_TRUE(fault.Message().starts_with(c.fault)) << c.text << " -> " << fault.Message();
    // A fault yields no tunnels at all, even in the last case, where tunnel 7 comes first and is
    // valid. A caller therefore cannot start with part of the list by accident.
    EXPECT_TRUE(tunnels.empty());
  }
}

TEST_F(StateFileTest, OneProcessAtATimeAndASaveReplacesTheFileWhole) {
  auto [file, fault] = StateFile::Open(path_);
  ASSERT_TRUE(file) << fault.Message();
  // A missing file counts as an empty list and not as a fault, which is what lets a first start
  // succeed.
  auto [none, noFault] = file->Load();
  EXPECT_FALSE(noFault);
  EXPECT_TRUE(none.empty()) << "no file yet: nothing saved";

  // The lock is per open file description, so a second one in this process is refused too.
  auto [second, held] = StateFile::Open(path_);
  EXPECT_FALSE(second);
  EXPECT_EQ(held.Message(), fmt::format("{} is in use by process {}", path_, ::getpid()));

  ASSERT_FALSE(file->Save({Tunnel("1", "a", true)}));
  // The second save hands over the complete list again, since a save replaces the contents rather
  // than adding to them.
  ASSERT_FALSE(file->Save({Tunnel("1", "a", true), Tunnel("2", "b", false)}));
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  // The mask drops the file type bits that stat reports in the same field. Only the owner may read
  // or write, as the file holds secret digests.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The temporary file has become the state file: nothing else is left beside it.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder_)) names.push_back(item.path().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{path_, path_ + ".lock"}));
  auto [loaded, loadFault] = file->Load();
  ASSERT_FALSE(loadFault);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1].id, "2");

  file.reset();  // gives the lock up
  // The lock file is still in the folder at this point, so it is the held lock and not the file's
  // existence that keeps a second opener out.
  auto [again, againFault] = StateFile::Open(path_);
  EXPECT_TRUE(again) << againFault.Message();
}

TEST_F(StateFileTest, AFileItCannotReadIsReportedAndLeftAsItIs) {
  // The unnamed stream closes at the end of this statement, so the text is on disk before the file
  // is opened.
  std::ofstream(path_) << "{\"format\":9,\"tunnels\":[]}";
  auto [file, fault] = StateFile::Open(path_);
  // Opening succeeds although the contents are unusable; the fault appears only when the file is
  // loaded.
  ASSERT_TRUE(file) << fault.Message();
  auto [tunnels, loadFault] = file->Load();
  ASSERT_TRUE(loadFault);
  EXPECT_EQ(loadFault.Message(),
            fmt::format("{}: format version 9 is not 1, the one this program reads", path_));
  EXPECT_EQ(Text(path_), "{\"format\":9,\"tunnels\":[]}");

  fs::remove(path_);
  fs::create_directory(path_);  // a folder where the file should be
  // The same StateFile is used after its path has been swapped for a folder, so this load has to
  // look at the path afresh. Only the start of the message is checked, because the rest is the
  // system's wording.
  const auto reloaded = file->Load();
  ASSERT_TRUE(reloaded.error);
  EXPECT_TRUE(reloaded.error.Message().starts_with(fmt::format("cannot read {}: ", path_)))
      << reloaded.error.Message();
  // A save cannot replace a folder: it fails, and takes its temporary file away again.
  const stream::Error saveFault = file->Save({Tunnel("1", "a", false)});
  ASSERT_TRUE(saveFault);
  EXPECT_TRUE(saveFault.Message().starts_with(fmt::format("state file {}: rename: ", path_)))
      << saveFault.Message();
  std::size_t files = 0;
  // The folder standing at the state file's path is not a regular file and adds nothing, so a
  // temporary file left behind would make the count 2.
  for (const auto& item : fs::directory_iterator(folder_)) files += item.is_regular_file();
  EXPECT_EQ(files, 1u) << "only the lock";
}

TEST_F(StateFileTest, LinksPlantedBesideTheFileAreNeverWrittenThrough) {
  const fs::path victim = folder_ / "victim";
  const fs::path elsewhere = folder_ / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string kept = (elsewhere / "tunnels.json").string();
  // The three links are treated differently: one at the temporary name is left alone, one at the
  // state file is followed to its target, and one at the lock makes the opening fail.
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string openFault;  // empty: it opens, and a save writes the tunnels
    std::string savedAt;    // where the saved tunnels are then read
  } cases[] = {
      {"a link at the old temporary name", [&] { fs::create_symlink(victim, path_ + ".tmp"); }, "",
       path_},
      {"the state file is a link, relative, to a file not made yet",
       [&] { fs::create_symlink(fs::path("elsewhere") / "tunnels.json", path_); }, "", kept},
      {"a link at the lock", [&] { fs::create_symlink(victim, path_ + ".lock"); },
       fmt::format("cannot open {}.lock: it is a symbolic link, which is never followed; remove it",
                   path_),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link deletes the link and not its target, and a name that does not exist is no
    // error. Without this, creating a link over a leftover from the previous case would throw. The
    // lock itself was given up when that case's StateFile went out of scope.
    for (const auto& file : {path_, path_ + ".tmp", path_ + ".lock", kept}) fs::remove(file);
    std::ofstream(victim) << "precious";
    c.plant();
    // Checks for links by name without following them, so one replaced by an ordinary file drops
    // out of the list and the comparison at the end notices.
    const auto links = [&] {
      std::vector<std::string> linked;
      for (const auto& name : {path_, path_ + ".tmp", path_ + ".lock"}) {
        if (fs::is_symlink(name)) linked.push_back(name);
      }
      return linked;
    };
    const std::vector<std::string> planted = links();
    auto [file, fault] = StateFile::Open(path_);
    if (!c.openFault.empty()) {
      EXPECT_FALSE(file);
      EXPECT_EQ(fault.Message(), c.openFault);
    } else {
      ASSERT_TRUE(file) << fault.Message();
      ASSERT_FALSE(file->Save({Tunnel("1", "a", true)}));
      // Reads the target path directly. For the relative link this is the file inside "elsewhere",
      // because a relative target is resolved from the folder holding the link, and that file did
      // not exist before the save.
      auto [decoded, decodeFault] = DecodeState(Text(c.savedAt));
      ASSERT_FALSE(decodeFault) << decodeFault.Message();
      ASSERT_EQ(decoded.size(), 1u);
      auto [loaded, loadFault] = file->Load();
      ASSERT_FALSE(loadFault) << loadFault.Message();
      EXPECT_EQ(loaded.size(), 1u) << "a load reads what the save wrote";
    }
    EXPECT_EQ(links(), planted) << "every link planted stays a link";
    // Checked after a refused opening as well, since opening a lock through the link could already
    // have emptied the victim.
    EXPECT_EQ(Text(victim), "precious");
  }
}

}  // namespace
}  // namespace quarl::management
