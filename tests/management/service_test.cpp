// The tunnel registry on its own: order, deletion, failures and concurrent use.
#include "management/service.h"
#include "api_server.h"
#include "http/json.h"
#include "management/local_store.h"
#include "support/backends.h"
#include "support/io_runner.h"
#include "support/ws_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace quarl::management {
namespace {

// A tunnel server on a port of the system's choosing, relaying to the discard port.
WebsocketTunnelServer Record(std::string path, std::int64_t remotePort = 9) {
  WebsocketTunnelServer record;
  record.Local.Host = "127.0.0.1";
  record.Local.Port = 0;
  record.Local.Path = std::move(path);
  record.Remote.Host = "127.0.0.1";
  record.Remote.Port = remotePort;
  return record;
}

// Keeps the order of the list, so a single comparison checks both which tunnels exist and how they
// are ordered.
std::vector<std::string> Paths(const TunnelService& service) {
  std::vector<std::string> paths;
  for (const auto& entry : service.ListServer()) paths.push_back(entry->Local().Path);
  return paths;
}

class ServiceTest : public ::testing::Test {
 protected:
  ~ServiceTest() override {
    for (const auto& entry : service->ListServer())
      EXPECT_FALSE(io.Run(service->DeleteServer(entry->ID())));
  }

  void Add(std::string path) {
    ASSERT_FALSE(io.Run(service->AddServer(Record(std::move(path)))).error) << "add failed";
  }

  testing::IoRunner io{2};
  std::shared_ptr<TunnelService> service = NewRegistry(io.Executor());
};

TEST_F(ServiceTest, KeepsOrderOfAdditionAcrossDeletes) {
  EXPECT_EQ(http::EncodeJson(ListToJson(service->ListServer())), "[]\n");
  Add("a");
  Add("b");
  Add("c");
  auto entries = service->ListServer();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_LT(std::stoll(entries[0]->ID()), std::stoll(entries[1]->ID()));
  EXPECT_LT(std::stoll(entries[1]->ID()), std::stoll(entries[2]->ID()));

  EXPECT_FALSE(io.Run(service->DeleteServer(entries[1]->ID())));
  EXPECT_EQ(Paths(*service), (std::vector<std::string>{"a", "c"}));
  Add("d");
  EXPECT_EQ(Paths(*service), (std::vector<std::string>{"a", "c", "d"}));

  // The listed record is the one added, but a local port of 0 is listed as the port chosen.
  const auto first = service->ListServer().front();
  const auto port = first->Record().Local.Port;
  EXPECT_NE(port, 0);
  EXPECT_EQ(first->Url(), fmt::format("ws://127.0.0.1:{}/a", port));
  EXPECT_EQ(
      http::EncodeJson(first->ToJson()),
      fmt::format("{{\"id\":\"{}\",\"local\":{{\"tls\":false,\"host\":\"127.0.0.1\",\"port\":{},"
                  "\"path\":\"a\"}},\"remote\":{{\"host\":\"127.0.0.1\",\"port\":9}}}}\n",
                  first->ID(), port));
}

TEST_F(ServiceTest, DeletesOnlyAnExactIdentifierOnce) {
  Add("a");
  Add("b");
  const auto entries = service->ListServer();
  const std::string id = entries[0]->ID();
  for (const std::string& other : {std::string(), "0" + id, id + " ", std::string("123")}) {
    EXPECT_FALSE(io.Run(service->DeleteServer(other)));
    EXPECT_EQ(service->ListServer().size(), 2u) << "deleted by \"" << other << "\"";
  }
  EXPECT_FALSE(io.Run(service->DeleteServer(id)));
  EXPECT_FALSE(io.Run(service->DeleteServer(id)));
  EXPECT_EQ(Paths(*service), (std::vector<std::string>{"b"}));
  // An entry handed out earlier stays intact after its removal.
  EXPECT_EQ(entries[0]->ID(), id);
  EXPECT_EQ(entries[0]->Local().Path, "a");

  EXPECT_FALSE(io.Run(service->DeleteServer(entries[1]->ID())));
  EXPECT_EQ(http::EncodeJson(ListToJson(service->ListServer())), "[]\n");
}

TEST_F(ServiceTest, FailedCreationLeavesTheListUnchanged) {
  Add("a");
  struct Failure {
    WebsocketTunnelServer record;
    std::string message;  // empty: any message
  };
  WebsocketTunnelServer noLocalHost = Record("x");
  noLocalHost.Local.Host.clear();
  const std::vector<Failure> failures = {
      {Record("x", 70000), ""},  // backend port out of range: refused without a lookup
      {noLocalHost, "host 为空"},
  };
  for (const auto& failure : failures) {
    const stream::Error error = io.Run(service->AddServer(failure.record)).error;
    ASSERT_TRUE(error);
    if (!failure.message.empty()) {
      EXPECT_EQ(error.Message(), failure.message);
    }
    EXPECT_EQ(Paths(*service), (std::vector<std::string>{"a"}));
  }
}

TEST_F(ServiceTest, ConcurrentUseKeepsIdentifiersUniqueAndOrdered) {
  constexpr int Workers = 8;
  constexpr int Rounds = 6;
  testing::IoRunner many(4);
  std::vector<std::future<void>> done;
  for (int w = 0; w < Workers; ++w) {
    done.push_back(boost::asio::co_spawn(
        many.Executor(),
        [this, w]() -> boost::asio::awaitable<void> {
          for (int r = 0; r < Rounds; ++r) {
            const std::string path = "w" + std::to_string(w) + "r" + std::to_string(r);
            if (auto [added, error] = co_await service->AddServer(Record(path)); error) {
              throw std::runtime_error(error.Message());
            }
            // Every other round deletes what this worker added last.
            if (r % 2 == 1) {
              for (const auto& entry : service->ListServer()) {
                if (entry->Local().Path == path) co_await service->DeleteServer(entry->ID());
              }
            }
          }
        },
        boost::asio::use_future));
  }
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    d.get();
  }
  const auto entries = service->ListServer();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(Workers * Rounds / 2));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ids.insert(entries[i]->ID());
    if (i > 0) {
      EXPECT_LT(std::stoll(entries[i - 1]->ID()), std::stoll(entries[i]->ID()));
    }
    EXPECT_EQ(entries[i]->Local().Path.back() % 2, 0) << "a deleted entry is still listed";
  }
  EXPECT_EQ(ids.size(), entries.size());
}

// A registry kept in a state file in a folder of its own, and a second registry restored from
// it, as after a restart.
class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest() {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    auto [file, fault] = StateFile::Open((folder_ / "tunnels.json").string());
    EXPECT_TRUE(file) << fault.Message();
    stateFile_ = std::move(file);
    first_ = KeptInTheFile();
  }
  ~RestoreTest() override {
    for (const auto& service : {first_, second_}) {
      if (service) io_.Run(service->StopServing(std::chrono::seconds(0)));
    }
    std::error_code ignored;  // a save may still be renaming its file: never throw here
    std::filesystem::remove_all(folder_, ignored);
  }

  std::vector<SavedTunnel> Saved() {
    auto [tunnels, fault] = stateFile_->Load();
    EXPECT_FALSE(fault) << fault.Message();
    return tunnels;
  }

  // A registry whose store holds what the file holds now, and saves to it.
  std::shared_ptr<TunnelService> KeptInTheFile() {
    auto save = [file = stateFile_](const std::vector<SavedTunnel>& set) {
      return file->Save(set);
    };
    auto store = std::make_shared<LocalTunnelStore>(IDGenerator::NewIDGenerator(1).generator,
                                                    std::move(save), Saved());
    return NewRegistry(io_.Executor(), {}, std::move(store));
  }

  // As after a restart: the second registry restores what the file holds.
  void Restart() {
    second_ = KeptInTheFile();
    io_.Run(second_->Restore(Saved()));
  }

  // Waits (bounded) until `done` holds.
  static bool Eventually(const std::function<bool()>& done) {
    // At most 200 waits of 50 ms, about ten seconds. The condition is asked once more at the end,
    // so a change during the last wait still counts.
    for (int i = 0; i < 200 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  }

  const std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / fmt::format("quarl_restore_{}", ::getpid());
  testing::IoRunner io_{2};
  std::shared_ptr<StateFile> stateFile_;
  std::shared_ptr<TunnelService> first_;  // before the restart
  std::shared_ptr<TunnelService> second_;
};

TEST_F(RestoreTest, EveryChangeIsSavedAndARestartRestoresItAll) {
  const std::string secret = "the-secret-of-tunnel-b";
  ASSERT_FALSE(io_.Run(first_->AddServer(Record("a"))).error);
  ASSERT_FALSE(io_.Run(first_->AddServer(Record("b"), secret)).error);
  ASSERT_FALSE(io_.Run(first_->AddServer(Record("c"))).error);
  auto entries = first_->ListServer();
  ASSERT_EQ(Saved().size(), 3u);
  ASSERT_FALSE(io_.Run(first_->DeleteServer(entries[0]->ID())));
  ASSERT_EQ(Saved().size(), 2u);
  ASSERT_FALSE(io_.Run(first_->UpdateSecret(entries[2], std::string("the-secret-of-tunnel-c"))));
  ASSERT_TRUE(Saved()[1].secretDigest);
  ASSERT_FALSE(io_.Run(first_->UpdateSecret(entries[2], std::nullopt)));
  ASSERT_FALSE(Saved()[1].secretDigest);
  // The process ends: its endpoints close, the file stays.
  io_.Run(first_->StopServing(std::chrono::seconds(0)));

  Restart();
  const auto restored = second_->ListServer();
  ASSERT_EQ(restored.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(http::EncodeJson(restored[i]->ToJson()), http::EncodeJson(entries[i + 1]->ToJson()));
    EXPECT_EQ(restored[i]->OpenError(), "");
  }
  const auto port = static_cast<unsigned short>(restored[0]->Local().Port);
  EXPECT_THROW(testing::WsClient(port, "/b"), std::exception);
  testing::WsClient admitted(port, "/b", {{"Authorization", "Bearer " + secret}});
  testing::WsClient open(static_cast<unsigned short>(restored[1]->Local().Port), "/c");

  ASSERT_FALSE(io_.Run(second_->AddServer(Record("d"))).error);
  EXPECT_GT(std::stoll(second_->ListServer().back()->ID()), std::stoll(restored[1]->ID()));
  EXPECT_EQ(Saved().size(), 3u);
}

TEST_F(RestoreTest, ATunnelThatCannotOpenStaysListedAndOpensOnceItCan) {
  namespace ip = boost::asio::ip;
  auto holder = std::make_unique<ip::tcp::acceptor>(
      io_.Executor(), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const auto port = holder->local_endpoint().port();
  auto other = std::make_unique<ip::tcp::acceptor>(
      io_.Executor(), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const auto otherPort = other->local_endpoint().port();
  std::vector<SavedTunnel> saved(2);
  saved[0] = {"100", Record("waiting"), std::nullopt, std::nullopt};
  saved[0].record.Local.Port = port;
  saved[1] = {"200", Record("deleted"), std::nullopt, std::nullopt};
  saved[1].record.Local.Port = otherPort;

  ASSERT_FALSE(stateFile_->Save(saved));
  Restart();
  const auto entries = second_->ListServer();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->ID(), "100");
  EXPECT_NE(entries[0]->OpenError().find("Address already in use"), std::string::npos)
      << entries[0]->OpenError();
  EXPECT_EQ(entries[0]->Url(), fmt::format("ws://127.0.0.1:{}/waiting", port));
  EXPECT_EQ(entries[0]->Figures().connectionsAccepted, 0u);

  // Deleted while it waits: it never opens.
  ASSERT_FALSE(io_.Run(second_->DeleteServer("200")));
  other.reset();
  holder.reset();
  EXPECT_TRUE(Eventually([&] { return entries[0]->OpenError().empty(); }));
  testing::WsClient client(port, "/waiting");
  ASSERT_EQ(Saved().size(), 1u);
  // Its next attempt would have come 1 s after the first: it has still not opened after that.
  // (Read off the entry, not by binding its port: another process may take a freed port.)
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(entries[1]->State(), EntryState::Deleted);
  EXPECT_FALSE(entries[1]->Relays()) << "a deleted entry opened its endpoint";
}

TEST_F(RestoreTest, ATimeToLiveGoesOnAcrossARestartAndOneThatEndedMeanwhileIsDropped) {
  std::vector<SavedTunnel> saved(2);
  saved[0] = {"100", Record("ended"), std::nullopt,
              std::chrono::system_clock::now() - std::chrono::seconds(1)};
  saved[1] = {"200", Record("later"), std::nullopt,
              std::chrono::system_clock::now() + std::chrono::hours(1)};
  ASSERT_FALSE(stateFile_->Save(saved));
  Restart();
  const auto entries = second_->ListServer();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->ID(), "200");
  EXPECT_EQ(entries[0]->ExpiresAt(), Saved().at(0).expiresAt);
  EXPECT_EQ(Saved().size(), 1u) << "the ended one is dropped from the file too";
}

TEST_F(RestoreTest, AChangeThatCannotBeSavedIsNotInForce) {
  ASSERT_FALSE(io_.Run(first_->AddServer(Record("a"))).error);
  const auto entry = first_->ListServer().at(0);
  // A folder where the file is: no rename can replace it, so every save fails, even for root.
  const auto file = folder_ / "tunnels.json";
  const auto aside = folder_ / "kept.json";
  std::filesystem::rename(file, aside);
  std::filesystem::create_directory(file);

  const stream::Error secretError =
      io_.Run(first_->UpdateSecret(entry, std::string("a-secret-not-saved")));
  ASSERT_TRUE(secretError);
  EXPECT_NE(secretError.Message().find("state file"), std::string::npos) << secretError.Message();
  EXPECT_FALSE(entry->Secret().IsSet())
      << "a secret that is not on disk must not lock the endpoint";
  EXPECT_TRUE(io_.Run(first_->AddServer(Record("b"))).error);
  EXPECT_EQ(Paths(*first_), (std::vector<std::string>{"a"}))
      << "an add that is not on disk is undone";
  EXPECT_TRUE(io_.Run(first_->DeleteServer(entry->ID())));
  EXPECT_TRUE(first_->ListServer().empty());

  // Once saving works again, the delete that was answered with an error is saved by its retry.
  std::filesystem::remove(file);
  std::filesystem::rename(aside, file);
  ASSERT_EQ(Saved().size(), 1u);
  EXPECT_FALSE(io_.Run(first_->DeleteServer(entry->ID())));
  EXPECT_TRUE(Saved().empty());
}

TEST_F(RestoreTest, AnExpiryDuringTheRestoreKeepsTheOthersInTheFile) {
  std::vector<SavedTunnel> saved(3);
  saved[0] = {"100", Record("soon"), std::nullopt,
              std::chrono::system_clock::now() + std::chrono::milliseconds(300)};
  saved[1] = {"200", Record("b"), std::nullopt, std::nullopt};
  saved[2] = {"300", Record("c"), std::nullopt, std::nullopt};
  ASSERT_FALSE(stateFile_->Save(saved));
  Restart();
  // The expiry removes the entry from the file, then from the list: wait for both.
  EXPECT_TRUE(Eventually([&] { return Saved().size() == 2; }));
  EXPECT_TRUE(Eventually([&] { return second_->ListServer().size() == 2; }));
  const auto file = Saved();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0].id, "200");
  EXPECT_EQ(file[1].id, "300");
}

}  // namespace
}  // namespace quarl::management

namespace quarl::management {
namespace {

// A shared set in memory: what the registry commits there, and identifiers while it is up.
class FakeSharedSet final : public TunnelStore {
 public:
  bool Shared() const override { return true; }
  stream::Error Admits(const WebsocketTunnelServer&) const override { return {}; }
  stream::Result<std::string> NextID() override {
    if (!up) return stream::Error(Unavailable(), "no lease");
    return std::to_string(++lastID);
  }
  asio::awaitable<stream::Error> Add(SavedTunnel tunnel) override {
    added.push_back(std::move(tunnel));
    co_return stream::Error{};
  }
  asio::awaitable<stream::Error> Replace(SavedTunnel tunnel) override {
    replaced.push_back(std::move(tunnel));
    co_return stream::Error{};
  }
  asio::awaitable<stream::Error> Remove(std::string id) override {
    removed.push_back(std::move(id));
    co_return stream::Error{};
  }
  void ReportOpening(std::string, std::string) override {}

  bool up = true;
  std::int64_t lastID = 100;
  std::vector<SavedTunnel> added;
  std::vector<SavedTunnel> replaced;
  std::vector<std::string> removed;
};

// Lets the system pick a port by binding to 0. The probe closes on return, which leaves the port
// for the tunnel to bind.
std::int64_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Picks a new port at each call, so a test that reports the same tunnel twice unchanged has to
// keep the value and reuse it.
SavedTunnel Saved(std::string id, std::string path) {
  WebsocketTunnelServer record = Record(std::move(path));
  record.Local.Port = FreePort();
  return SavedTunnel{std::move(id), std::move(record), std::nullopt, std::nullopt};
}

std::vector<std::string> IDs(const TunnelService& service) {
  std::vector<std::string> ids;
  for (const auto& entry : service.ListServer()) ids.push_back(entry->ID());
  return ids;
}

class SharedServiceTest : public ::testing::Test {
 protected:
  ~SharedServiceTest() override {
    for (const auto& entry : service->ListServer()) io.Run(service->Withdraw(entry->ID()));
  }

  testing::IoRunner io{2};
  std::shared_ptr<FakeSharedSet> shared = std::make_shared<FakeSharedSet>();
  std::shared_ptr<TunnelService> service = NewRegistry(io.Executor(), {}, shared);
};

TEST_F(SharedServiceTest, AnAddIsCommittedToTheSetThenServedHere) {
  WebsocketTunnelServer record = Record("a");
  record.Local.Port = FreePort();
  ASSERT_FALSE(io.Run(service->AddServer(record, std::string("0123456789abcdef"))).error);
  ASSERT_EQ(shared->added.size(), 1u);
  EXPECT_EQ(shared->added[0].id, "101");
  EXPECT_TRUE(shared->added[0].secretDigest);
  ASSERT_EQ(IDs(*service), std::vector<std::string>{"101"});
  EXPECT_EQ(service->ListServer()[0]->OpenError(), "");
  EXPECT_TRUE(service->ListServer()[0]->Relays());
}

TEST_F(SharedServiceTest, WithoutIdentifiersAnAddIsUnavailable) {
  shared->up = false;
  WebsocketTunnelServer record = Record("a");
  record.Local.Port = FreePort();
  auto error = io.Run(service->AddServer(record)).error;
  EXPECT_TRUE(IsUnavailable(error));
  EXPECT_TRUE(shared->added.empty());
  EXPECT_TRUE(service->ListServer().empty());
}

TEST_F(SharedServiceTest, ADeleteIsCommittedToTheSetThenClosedHere) {
  // Brings in a tunnel as if the set had reported it, so this instance serves one that it did not
  // add.
  io.Run(service->Adopt({Saved("7", "a")}));
  ASSERT_FALSE(io.Run(service->DeleteServer("7")));
  EXPECT_EQ(shared->removed, std::vector<std::string>{"7"});
  EXPECT_TRUE(service->ListServer().empty());
}

TEST_F(SharedServiceTest, ASecretChangeIsCommittedToTheSetThenTakenHere) {
  io.Run(service->Adopt({Saved("7", "a")}));
  const auto entry = service->FindServer("7");
  ASSERT_FALSE(io.Run(service->UpdateSecret(entry, std::string("0123456789abcdef"))));
  ASSERT_EQ(shared->replaced.size(), 1u);
  // What is committed is the digest of the new secret, not the secret itself.
  EXPECT_EQ(shared->replaced[0].secretDigest, http::DigestOf("0123456789abcdef"));
  EXPECT_TRUE(entry->Secret().IsSet());

  // Another instance cleared it: the report of the set takes it away here too.
  auto cleared = shared->replaced[0];
  // A copy of the committed tunnel without its digest, under the same identifier. Adopting it must
  // change the entry already held here, since the check below uses the pointer taken earlier.
  cleared.secretDigest.reset();
  io.Run(service->Adopt({cleared}));
  EXPECT_FALSE(entry->Secret().IsSet());
}

TEST_F(SharedServiceTest, AdoptedTunnelsAreListedInIdentifierOrderOnce) {
  io.Run(service->Adopt({Saved("300", "c")}));
  // The order is by number, not by arrival or by text: as text, "100" would come before "20".
  // Tunnel 300 is not in this report and stays, so Adopt adds or updates but does not remove.
  io.Run(service->Adopt({Saved("20", "a"), Saved("100", "b")}));
  const auto first = service->FindServer("300");
  io.Run(service->Adopt({Saved("300", "c")}));
  EXPECT_EQ(IDs(*service), (std::vector<std::string>{"20", "100", "300"}));
  EXPECT_EQ(service->FindServer("300"), first);  // reported again: still the same endpoint
  for (const auto& entry : service->ListServer()) EXPECT_EQ(entry->OpenError(), "");
}

TEST_F(SharedServiceTest, ResyncKeepsWhatIsInBothOpenAsItIs) {
  // Made once and used in both reports, so the second describes the tunnel with the same port and
  // must not disturb it.
  auto kept = Saved("1", "kept");
  io.Run(service->Adopt({kept, Saved("2", "gone")}));
  const auto before = service->FindServer("1");
  // Here the report is the whole set, unlike with Adopt: tunnel 2 is missing from it and is
  // dropped, 3 is new and is added.
  io.Run(service->Resync({kept, Saved("3", "new")}));
  EXPECT_EQ(IDs(*service), (std::vector<std::string>{"1", "3"}));
  // The same object as before, so the tunnel was not closed and opened again, which would have cut
  // its connections.
  EXPECT_EQ(service->FindServer("1"), before);
  EXPECT_TRUE(before->Relays());
}

}  // namespace
}  // namespace quarl::management

namespace quarl::management {
namespace {

// A state file on a disk that stalls: every save after the first `fast` ones waits until the
// test lets it go.
class StallingDisk {
 public:
  LocalTunnelStore::SaveFunction Save() {
    return [this](const std::vector<SavedTunnel>& set) {
      std::unique_lock lock(mutex_);
      if (++saves_ > fast_) {
        stalled_ = true;
        stalledOrReleased_.notify_all();
        stalledOrReleased_.wait(lock, [this] { return released_; });
      }
      kept_ = set.size();
      return stream::Error{};
    };
  }
  bool WaitStalled() {
    std::unique_lock lock(mutex_);
    return stalledOrReleased_.wait_for(lock, std::chrono::seconds(10), [this] { return stalled_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    stalledOrReleased_.notify_all();
  }
  std::size_t Kept() {
    std::lock_guard lock(mutex_);
    return kept_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable stalledOrReleased_;
  int fast_ = 1;
  int saves_ = 0;
  bool stalled_ = false;
  bool released_ = false;
  std::size_t kept_ = 0;
};

TEST(LocalTunnelStore, AStalledSaveDelaysOnlyTheChangeThatWaitsForIt) {
  StallingDisk disk;
  // One thread carries the registry, the endpoints and the relays: a save made on it would
  // stop the relay below.
  testing::IoRunner io{1};
  auto store =
      std::make_shared<LocalTunnelStore>(IDGenerator::NewIDGenerator(1).generator, disk.Save());
  auto registry = NewRegistry(io.Executor(), {}, store);
  testing::TcpBackend echo(testing::TcpBackend::Echo);
  ASSERT_FALSE(io.Run(registry->AddServer(Record("a", echo.Port()))).error);
  const auto port = static_cast<unsigned short>(registry->ListServer().at(0)->Local().Port);
  testing::WsClient relay(port, "/a");
  relay.WriteBinary(std::string("\x00\x01", 2) + "before");
  ASSERT_EQ(relay.ReadBytes(6), "before");

  auto stalledAdd = boost::asio::co_spawn(io.Executor(), registry->AddServer(Record("b")),
                                          boost::asio::use_future);
  ASSERT_TRUE(disk.WaitStalled());
  // The save of "b" waits on the disk; the relay's thread does not.
  for (const std::string message : {"during", "the", "stall"}) {
    relay.WriteBinary(message);
    EXPECT_EQ(relay.ReadBytes(message.size(), std::chrono::seconds(5)), message);
  }
  EXPECT_EQ(registry->ListServer().size(), 1u) << "listed before it was saved";
  EXPECT_EQ(stalledAdd.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  disk.Release();
  ASSERT_EQ(stalledAdd.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(stalledAdd.get().error);
  EXPECT_EQ(disk.Kept(), 2u);
  EXPECT_EQ(registry->ListServer().size(), 2u);
  io.Run(registry->StopServing(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace quarl::management

namespace quarl::management {
namespace {

// An opener whose endpoints never open: what the registry does with an add's failure and a
// restore's, without a port bound.
class RefusingOpener final : public EndpointOpener {
 public:
  explicit RefusingOpener(asio::any_io_executor executor)
      : EndpointOpener(std::move(executor), {}, std::make_shared<EventLog>()) {}
  asio::awaitable<stream::Result<std::shared_ptr<tunnel::WSServer>>> Open(
      std::string, const WebsocketTunnelServer&, std::shared_ptr<websocket::EndpointSecret>,
      std::shared_ptr<websocket::EndpointSecret>) override {
    ++attempts;
    co_return stream::Error(boost::asio::error::address_in_use, "the port is taken");
  }
  std::atomic<int> attempts{0};
};

TEST(Registry, AnEndpointThatCannotOpenIsTheAddsErrorAloneAndWaitsToReopenWhenRestored) {
  testing::IoRunner io{1};
  auto opener = std::make_shared<RefusingOpener>(io.Executor());
  auto store = std::make_shared<LocalTunnelStore>(IDGenerator::NewIDGenerator(1).generator);
  auto registry =
      TunnelService::NewTunnelService(io.Executor(), store, opener, std::make_shared<EventLog>());

  EXPECT_EQ(io.Run(registry->AddServer(Record("a"))).error.Message(), "the port is taken");
  EXPECT_TRUE(registry->ListServer().empty());
  EXPECT_TRUE(store->Tunnels().empty()) << "an add that did not open is not kept";

  io.Run(registry->Restore({SavedTunnel{"100", Record("kept"), std::nullopt, std::nullopt}}));
  const auto entry = registry->FindServer("100");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->State(), EntryState::WaitingToReopen);
  EXPECT_EQ(entry->OpenError(), "the port is taken");
  EXPECT_FALSE(entry->Relays());
  const int attempts = opener->attempts;
  ASSERT_FALSE(io.Run(registry->DeleteServer("100")));
  EXPECT_EQ(entry->State(), EntryState::Deleted);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first retry's time
  EXPECT_EQ(opener->attempts, attempts) << "a deleted entry is not opened again";
}

}  // namespace
}  // namespace quarl::management
