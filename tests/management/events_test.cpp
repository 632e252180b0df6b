// What the operator sees of live traffic: the event log, the event stream over real HTTP, and
// the live connections of a tunnel, which can be closed one by one.
#include "management/events.h"
#include "api_server.h"
#include "http/json.h"
#include "management/handler.h"
#include "management/model.h"
#include "support/backends.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quarl::management {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct SseEvent {
  std::uint64_t id = 0;
  std::string type;
  json::object data;
};

// A subscriber of GET /events on a blocking socket: Beast reads the head, then the events are
// taken line by line. Every read gives up after 10 s.
class EventReader {
 public:
  explicit EventReader(unsigned short port, const std::map<std::string, std::string>& headers = {},
                       int receiveBuffer = 0, const char* from = "127.0.0.1")
      : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind({asio::ip::make_address(from), 0});
    // Set before connecting, so that the window announced to the server stays small.
    if (receiveBuffer > 0) {
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                   sizeof receiveBuffer);
    }
    timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, "/events", 11};
    request.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.set(name, value);
    bhttp::write(socket_, request);
    bhttp::response_parser<bhttp::empty_body> head;
    head.skip(true);  // the body is the stream itself, read below
    bhttp::read_header(socket_, buffer_, head);
    status_ = head.get().result_int();
    contentType_ = std::string(head.get()[bhttp::field::content_type]);
  }

  unsigned Status() const { return status_; }
  const std::string& ContentType() const { return contentType_; }

  // The next event, comments skipped; nothing once the stream has ended or stalled.
  std::optional<SseEvent> Next() {
    SseEvent event;
    bool any = false;
    for (;;) {
      auto line = Line();
      if (!line) return std::nullopt;
      if (line->empty()) {
        if (any) return event;
        continue;
      }
      if ((*line)[0] == ':') continue;
      any = true;
      const auto colon = line->find(": ");
      const std::string field = line->substr(0, colon);
      const std::string value = colon == std::string::npos ? "" : line->substr(colon + 2);
      if (field == "id") event.id = std::stoull(value);
      if (field == "event") event.type = value;
      if (field == "data") event.data = json::parse(value).as_object();
    }
  }

  // Events until one of `type` (returned last), at most `limit` of them.
  std::vector<SseEvent> Until(std::string_view type, int limit = 50) {
    std::vector<SseEvent> events;
    while (limit-- > 0) {
      auto event = Next();
      if (!event) break;
      events.push_back(std::move(*event));
      if (events.back().type == type) break;
    }
    return events;
  }

 private:
  std::optional<std::string> Line() {
    for (;;) {
      const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (const auto end = held.find('\n'); end != std::string_view::npos) {
        std::string line(held.substr(0, end));
        buffer_.consume(end + 1);
        return line;
      }
      boost::system::error_code ec;
      const std::size_t got = socket_.read_some(buffer_.prepare(4096), ec);
      if (ec) return std::nullopt;
      buffer_.commit(got);
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  unsigned status_ = 0;
  std::string contentType_;
};

std::vector<std::string> Types(const std::vector<SseEvent>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event.type);
  return types;
}

std::string Str(const json::value& value) {
  return std::string(value.as_string());
}

const std::string TunnelHeader = std::string("\x00\x01", 2);

TEST(EventLogTest, KeepsTheLatestEventsAndCountsWhatFellOut) {
  EventLog log(4);
  EXPECT_EQ(log.After(0, 10).events.size(), 0u);
  for (int i = 0; i < 6; ++i) log.Publish("tick", json::object{{"n", i}});
  EXPECT_EQ(log.LastId(), 6u);
  const struct {
    std::uint64_t after;
    std::size_t max;
    std::uint64_t lost;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {0, 10, 2, {3, 4, 5, 6}},  // 1 and 2 fell out of the history
      {1, 10, 1, {3, 4, 5, 6}}, {2, 10, 0, {3, 4, 5, 6}}, {4, 10, 0, {5, 6}}, {2, 3, 0, {3, 4, 5}},
      {6, 10, 0, {}},           {99, 10, 0, {}},  // from a server that has since restarted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    const auto batch = log.After(c.after, c.max);
    EXPECT_EQ(batch.lost, c.lost);
    std::vector<std::uint64_t> ids;
    for (const auto& event : batch.events) ids.push_back(event->id);
    EXPECT_EQ(ids, c.ids);
  }
  const auto last = log.After(5, 1).events.at(0);
  EXPECT_EQ(last->text.substr(0, 30), "id: 6\nevent: tick\ndata: {\"n\":5");
  EXPECT_EQ(last->text.substr(last->text.size() - 5), "Z\"}\n\n") << "one data line, then the end";
}

TEST(EventLogTest, LargeEventsAreBoundedByBytesAndTheNewestStays) {
  EventLog log(1024, 10'000);
  const std::string text(3'000, 'x');
  for (int i = 0; i < 10; ++i) log.Publish("big", json::object{{"text", text}});
  const auto held = log.After(0, 100);
  std::size_t bytes = 0;
  for (const auto& event : held.events) bytes += event->text.size();
  EXPECT_LE(bytes, 10'000u);
  EXPECT_EQ(held.lost + held.events.size(), 10u);
  EXPECT_EQ(held.events.back()->id, 10u);
  log.Publish("huge", json::object{{"text", std::string(20'000, 'y')}});
  const auto alone = log.After(0, 100);
  ASSERT_EQ(alone.events.size(), 1u) << "an event over the budget is still the latest";
  EXPECT_EQ(alone.events[0]->id, 11u);
  EXPECT_EQ(alone.lost, 10u);
}

TEST(EventLogTest, SubscribersAreBoundedAndEndWithTheLog) {
  asio::io_context io;
  EventLog log;
  std::vector<std::shared_ptr<EventLog::Doorbell>> doorbells;
  for (std::size_t i = 0; i < EventLog::MaxSubscribers; ++i) {
    doorbells.push_back(log.Subscribe(io.get_executor()));
    ASSERT_TRUE(doorbells.back());
  }
  EXPECT_FALSE(log.Subscribe(io.get_executor()));
  log.Unsubscribe(doorbells.back());
  doorbells.back() = log.Subscribe(io.get_executor());
  EXPECT_TRUE(doorbells.back());

  log.Publish("tick", {});
  log.Publish("tick", {});  // rings once: the bell holds at most one ring
  EXPECT_TRUE(doorbells[0]->ready());
  doorbells[0]->reset();
  log.Close();
  EXPECT_FALSE(doorbells[0]->is_open());
  EXPECT_FALSE(log.Subscribe(io.get_executor()));
}

TEST(EventLogTest, OneClientHoldsOnlyItsShareOfTheSubscribers) {
  asio::io_context io;
  EventLog log;
  const auto attacker = asio::ip::make_address("127.0.0.2");
  const auto operatorAddress = asio::ip::make_address("127.0.0.1");
  std::vector<std::shared_ptr<EventLog::Doorbell>> doorbells;
  for (std::size_t i = 0; i < EventLog::MaxSubscribersPerClient; ++i) {
    doorbells.push_back(log.Subscribe(io.get_executor(), attacker));
    ASSERT_TRUE(doorbells.back());
  }
  EXPECT_FALSE(log.Subscribe(io.get_executor(), attacker));
  EXPECT_EQ(log.SubscribersOf(attacker), EventLog::MaxSubscribersPerClient);
  EXPECT_TRUE(log.Subscribe(io.get_executor(), operatorAddress));
  log.Unsubscribe(doorbells.back());
  EXPECT_TRUE(log.Subscribe(io.get_executor(), attacker));
}

// Subscribers that never read, as many as the log takes, from one address: that address gets
// its share and 503 beyond it, and the operator's dashboard from another still subscribes.
TEST(Events, OneAddressHoldsItsShareOfSubscribersAndTheOperatorGetsIn) {
  ApiServer server;
  std::vector<std::unique_ptr<EventReader>> attacker;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < EventLog::MaxSubscribers; ++i) {
    attacker.push_back(std::make_unique<EventReader>(
        server.Port(), std::map<std::string, std::string>{}, 0, "127.0.0.2"));
    if (attacker.back()->Status() == 503) ++refused;
  }
  EXPECT_EQ(refused, EventLog::MaxSubscribers - EventLog::MaxSubscribersPerClient);
  EventReader dashboard(server.Port());
  EXPECT_EQ(dashboard.Status(), 200u);
}

TEST(Events, TheStreamTellsWhatHappensToTunnelsAndRelays) {
  EndpointSettings endpoints;
  endpoints.limits.headerTimeout = 1s;
  ApiServer server({}, endpoints);
  auto echo = StartEcho(server);
  EventReader events(server.Port());
  ASSERT_EQ(events.Status(), 200u);
  EXPECT_EQ(events.ContentType(), "text/event-stream; charset=utf-8");

  const unsigned short tunnelPort = testing::UnusedPort();
  ASSERT_EQ(Send(server.Port(), bhttp::verb::post, "/server/add",
                 fmt::format(R"({{"local":{{"host":"127.0.0.1","port":{},"path":"t"}},)"
                             R"("remote":{{"host":"127.0.0.1","port":{}}},)"
                             R"("auth":{{"token":"a-secret-of-some-length"}}}})",
                             tunnelPort, echo->local_endpoint().port()))
                .status,
            200u);
  const std::string id = server.api.controller->Service()->ListServer().at(0)->ID();
  auto added = events.Until("tunnel_added");
  ASSERT_EQ(Types(added), std::vector<std::string>{"tunnel_added"});
  EXPECT_EQ(Str(added[0].data.at("id")), id);
  EXPECT_EQ(Str(added[0].data.at("url")), fmt::format("ws://127.0.0.1:{}/t", tunnelPort));
  EXPECT_EQ(added[0].data.count("auth"), 0u) << "the secret is never shown";

  EXPECT_THROW(testing::WsClient(tunnelPort, "/t"), std::exception);
  auto refused = events.Until("upgrade_refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(Str(refused[0].data.at("tunnel")), id);
  EXPECT_EQ(refused[0].data.at("reason"), "websocket: the tunnel's secret is missing or wrong");

  const std::map<std::string, std::string> admitted = {
      {"Authorization", "Bearer a-secret-of-some-length"}, {"X-Forwarded-For", "203.0.113.7"}};
  {
    testing::WsClient client(tunnelPort, "/t", admitted);
    client.WriteBinary(TunnelHeader + "abc");
    EXPECT_EQ(client.ReadBytes(3), "abc");
    client.Close();
  }
  auto relayed = events.Until("conn_closed");
  ASSERT_EQ(Types(relayed), (std::vector<std::string>{"conn_opened", "conn_closed"}));
  EXPECT_EQ(relayed[0].data.at("forwarded_for"), "203.0.113.7");
  EXPECT_EQ(relayed[0].data.at("protocol"), "tcp");
  const auto& closed = relayed[1].data;
  EXPECT_EQ(closed.at("conn"), relayed[0].data.at("conn"));
  EXPECT_EQ(closed.at("bytes_client_to_backend"), 3);
  EXPECT_EQ(closed.at("bytes_backend_to_client"), 3);
  EXPECT_GE(closed.at("duration_ms").as_int64(), 0);
  EXPECT_EQ(closed.count("error"), 0u) << "a normal end";

  {  // sends no header: the header deadline ends it
    testing::WsClient silent(tunnelPort, "/t", admitted);
    EXPECT_FALSE(silent.Read(5s));
  }
  auto deadline = events.Until("deadline");
  ASSERT_FALSE(deadline.empty());
  EXPECT_EQ(deadline.back().type, "deadline");
  EXPECT_EQ(deadline.back().data.at("deadline"), "header");

  auto [unreachable, unreachablePort] = server.AddTunnel(testing::UnusedPort());
  {
    testing::WsClient client(unreachablePort, "/t");
    client.WriteBinary(TunnelHeader);
    EXPECT_FALSE(client.Read(5s));
  }
  auto failed = events.Until("conn_closed");
  ASSERT_EQ(Types(failed), (std::vector<std::string>{"tunnel_added", "conn_opened",
                                                     "backend_failed", "conn_closed"}));
  EXPECT_EQ(Str(failed[2].data.at("tunnel")), unreachable);
  EXPECT_EQ(failed[2].data.at("error"), "Connection refused");
  EXPECT_EQ(failed[3].data.at("error"), "Connection refused");

  ASSERT_EQ(Send(server.Port(), bhttp::verb::post, "/server/del/" + id + "?mode=close").status,
            200u);
  auto deleted = events.Until("tunnel_deleted");
  ASSERT_EQ(Types(deleted), std::vector<std::string>{"tunnel_deleted"});
  EXPECT_EQ(Str(deleted[0].data.at("id")), id);
  EXPECT_EQ(deleted[0].data.at("reason"), "operator");

  // Event numbers count up by one, so a subscriber can tell a gap.
  std::uint64_t previous = 0;
  for (const auto* batch : {&added, &refused, &relayed, &deadline, &failed, &deleted}) {
    for (const auto& event : *batch) {
      if (previous != 0) {
        EXPECT_EQ(event.id, previous + 1) << event.type;
      }
      previous = event.id;
    }
  }
  echo->close();
}

TEST(Events, AConnectionOverATunnelsLimitIsARefusedUpgrade) {
  ApiServer server;
  auto echo = StartEcho(server);
  EventReader events(server.Port());
  ASSERT_EQ(events.Status(), 200u);
  const unsigned short tunnelPort = testing::UnusedPort();
  ASSERT_EQ(Send(server.Port(), bhttp::verb::post, "/server/add",
                 fmt::format(R"({{"local":{{"host":"127.0.0.1","port":{},"path":"t"}},)"
                             R"("remote":{{"host":"127.0.0.1","port":{}}},)"
                             R"("limits":{{"connections_per_client":1}}}})",
                             tunnelPort, echo->local_endpoint().port()))
                .status,
            200u);
  const std::string id = server.api.controller->Service()->ListServer().at(0)->ID();
  testing::WsClient held(tunnelPort, "/t");
  EXPECT_THROW(testing::WsClient(tunnelPort, "/t"), std::exception);
  auto refused = events.Until("upgrade_refused");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(Str(refused.back().data.at("tunnel")), id);
  EXPECT_EQ(refused.back().data.at("reason"),
            "tunnel: connection limit per client reached (1 at once)");
  echo->close();
}

TEST(Events, ASubscriberResumesAfterTheLastEventItSaw) {
  ApiServer server;
  auto echo = StartEcho(server);
  std::vector<std::uint64_t> ids;
  {
    EventReader first(server.Port());
    for (int i = 0; i < 3; ++i) server.AddTunnel(echo->local_endpoint().port());
    for (const auto& event : first.Until("tunnel_added", 1)) ids.push_back(event.id);
    ASSERT_EQ(ids.size(), 1u);
  }
  EventReader resumed(server.Port(), {{"Last-Event-ID", std::to_string(ids[0])}});
  auto rest = resumed.Until("tunnel_added", 1);
  rest.push_back(resumed.Next().value());
  EXPECT_EQ(rest[0].id, ids[0] + 1);
  EXPECT_EQ(rest[1].id, ids[0] + 2);

  // Not a number: the stream starts with the next event, as it does without the header.
  EventReader fresh(server.Port(), {{"Last-Event-ID", "x"}});
  server.AddTunnel(echo->local_endpoint().port());
  EXPECT_EQ(fresh.Next().value().id, ids[0] + 3);
  echo->close();
}

// 1,000 relays come and go while a subscriber reads one event a second: the relays never wait
// for it, and it learns how many events it lost.
TEST(Events, ASlowSubscriberLosesEventsAndIsToldHowMany) {
  ApiServer server;
  auto echo = StartEcho(server);
  auto [id, tunnelPort] = server.AddTunnel(echo->local_endpoint().port());
  EventReader slow(server.Port(), {}, 4096);

  std::atomic<bool> flooding = true;
  std::vector<SseEvent> seen;
  std::uint64_t lost = 0;
  std::thread reader([&] {
    while (auto event = slow.Next()) {
      if (event->type == "lost") {
        lost += event->data.at("lost").to_number<std::uint64_t>();
      } else {
        seen.push_back(std::move(*event));
      }
      if (seen.size() > 0 && seen.back().type == "tunnel_deleted") return;
      if (flooding) std::this_thread::sleep_for(1s);
    }
  });
  constexpr int Relays = 1000;
  for (int i = 0; i < Relays; ++i) {
    testing::WsClient client(tunnelPort, "/t");
    client.WriteBinary(TunnelHeader + "x");
    ASSERT_EQ(client.ReadBytes(1), "x");
    client.Close();
  }
  // Every relay has run and ended while the subscriber was still reading slowly.
  server.StatsWhen(id, [](const json::object& stats) {
    return stats.at("active_tcp_relays").to_number<int>() == 0;
  });
  EXPECT_EQ(server.Stats(id).at("connections_accepted").to_number<int>(), Relays);
  flooding = false;
  ASSERT_EQ(Send(server.Port(), bhttp::verb::post, "/server/del/" + id).status, 200u);
  reader.join();

  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().type, "tunnel_deleted");
  EXPECT_GT(lost, 0u);
  // Nothing is lost without being counted: what came and what was reported lost add up.
  EXPECT_EQ(seen.size() + lost, seen.back().id - seen.front().id + 1);
  echo->close();
}

TEST(LiveConnections, AreListedWithTheirFiguresAndCanBeClosedOneByOne) {
  ApiServer server;
  auto echo = StartEcho(server);
  auto [id, tunnelPort] = server.AddTunnel(echo->local_endpoint().port());
  const auto conns = [&] {
    const Reply reply = Send(server.Port(), bhttp::verb::get, "/server/conns/" + id);
    EXPECT_EQ(reply.status, 200u);
    const auto body = json::parse(reply.body).as_object();
    EXPECT_EQ(Str(body.at("tunnel")), id);
    return body.at("conns").as_array();
  };
  EXPECT_TRUE(conns().empty());

  testing::WsClient kept(tunnelPort, "/t", {{"X-Forwarded-For", "198.51.100.4"}});
  kept.WriteBinary(TunnelHeader + "hello");
  EXPECT_EQ(kept.ReadBytes(5), "hello");
  testing::WsClient cut(tunnelPort, "/t");
  cut.WriteBinary(TunnelHeader);

  json::array listed;
  for (int i = 0; i < 100 && (listed = conns()).size() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(listed.size(), 2u);
  const auto& first = listed[0].as_object();
  EXPECT_EQ(first.at("forwarded_for"), "198.51.100.4");
  EXPECT_EQ(Str(first.at("client")).substr(0, 10), "127.0.0.1:");
  EXPECT_EQ(first.at("protocol"), "tcp");
  EXPECT_EQ(first.at("bytes_client_to_backend"), 5);
  EXPECT_EQ(first.at("bytes_backend_to_client"), 5);
  for (const char* field : {"started_at", "last_activity_at"}) {
    EXPECT_EQ(first.at(field).as_string().size(), 24u) << field;  // 2026-12-16T12:00:00.123Z
  }
  const std::string cutId(listed[1].at("id").as_string());

  const struct {
    std::string target;
    unsigned status;
    std::string message;
  } refusals[] = {
      {"/server/conns/close/" + id + "/999", 404,
       fmt::format("no connection \"999\" on tunnel \"{}\"", id)},
      {"/server/conns/close/" + id + "/x", 404,
       fmt::format("no connection \"x\" on tunnel \"{}\"", id)},
      {"/server/conns/close/0/" + cutId, 404, "no tunnel with id \"0\""},
  };
  for (const auto& refusal : refusals) {
    const Reply reply = Send(server.Port(), bhttp::verb::post, refusal.target);
    EXPECT_EQ(reply.status, refusal.status) << refusal.target;
    EXPECT_EQ(reply.body, http::EncodeJson(ToJson(NewErrorResponseWithMessage(refusal.message))));
  }
  EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/server/conns/0").status, 404u);

  const Reply closed =
      Send(server.Port(), bhttp::verb::post, "/server/conns/close/" + id + "/" + cutId);
  EXPECT_EQ(closed.status, 200u) << closed.body;
  EXPECT_FALSE(cut.Read());
  EXPECT_EQ(cut.CloseCode(), 1001);
  EXPECT_TRUE(
      testing::Logs().WaitFor(fmt::format("tunnel {}: connection {} from 127.0.0.1:", id, cutId)));

  kept.WriteBinary("again");
  EXPECT_EQ(kept.ReadBytes(5), "again") << "the other relay goes on";
  for (int i = 0; i < 100 && (listed = conns()).size() != 1; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("bytes_client_to_backend"), 10);
  echo->close();
}

}  // namespace
}  // namespace quarl::management
