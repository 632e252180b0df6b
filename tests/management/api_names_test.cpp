// Named tunnels and what an add's reply says about the tunnel it made, over real HTTP.
#include "api_server.h"
#include "http/json.h"
#include "management/handler.h"
#include "support/backends.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace quarl::management {
namespace {

namespace bhttp = boost::beast::http;

// `extra` lands straight after the opening brace, so it must be empty or hold whole members that
// end in a comma: `"name":"x",` gives `{"name":"x","local":...`. The doubled braces are fmt's
// escape for literal ones.
std::string AddBody(unsigned short port, const std::string& extra = "") {
  return fmt::format(R"({{{}"local":{{"host":"127.0.0.1","port":{},"path":"t"}},)"
                     R"("remote":{{"host":"127.0.0.1","port":22}}}})",
                     extra, port);
}

boost::json::value Parse(const std::string& text) {
  return boost::json::parse(text);
}

TEST(ManagementApiAdd, TheReplyNamesTheNewTunnelAndTodaysBodyStays) {
  ApiServer server;
  const Reply plain =
      Send(server.Port(), bhttp::verb::post, "/server/add", AddBody(testing::UnusedPort()));
  ASSERT_EQ(plain.status, 200) << plain.body;
  // Compared as raw text, trailing newline included, so a change in key order or spacing fails
  // here too.
  EXPECT_EQ(plain.body, "{\"status\":\"success\",\"message\":\"\",\"data\":\"success\"}\n");
  const auto listed = Parse(Send(server.Port(), bhttp::verb::get, "/server/list").body);
  const std::string id(listed.at(0).at("id").as_string());
  // The plain body carries no identifier, so it is read from the list, where a fresh registry has
  // this tunnel as its one element, and compared with the Location header.
  EXPECT_EQ(plain.location, "/server/get/" + id);
  const Reply got = Send(server.Port(), bhttp::verb::get, plain.location);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(Parse(got.body), listed.at(0));

  // Asked for, the data is the record as the list shows it, the chosen port included.
  const Reply withRecord =
      Send(server.Port(), bhttp::verb::post, "/server/add?reply=record", AddBody(0));
  ASSERT_EQ(withRecord.status, 200) << withRecord.body;
  const auto data = Parse(withRecord.body).at("data");
  // The record is compared with what its own Location serves, which keeps the check independent of
  // the list's order.
  EXPECT_EQ(data, Parse(Send(server.Port(), bhttp::verb::get, withRecord.location).body));
  // The add asked for port 0, so any other number shows that the record holds the port really
  // bound and not the one requested.
  EXPECT_NE(data.at("local").at("port").as_int64(), 0);

  // An unknown reply form has to be refused before a tunnel is made; the count of two at the end
  // covers just the two additions that succeeded.
  const Reply badForm = Send(server.Port(), bhttp::verb::post, "/server/add?reply=id", AddBody(0));
  EXPECT_EQ(badForm.status, 400);
  EXPECT_EQ(Send(server.Port(), bhttp::verb::get, "/server/get/404").status, 404);
  EXPECT_EQ(Parse(Send(server.Port(), bhttp::verb::get, "/server/list").body).as_array().size(),
            2u);
}

TEST(ManagementApiAdd, ANameIsUniqueAndShowsOnlyWhenSet) {
  ApiServer server;
  // Each call takes an unused port of its own, so that a refusal below comes from the name and not
  // from a port already in use.
  const auto add = [&](const std::string& target, const std::string& extra) {
    return Send(server.Port(), bhttp::verb::post, target, AddBody(testing::UnusedPort(), extra));
  };
  const Reply named = add("/server/add?reply=record", R"("name":"web-1.a_b",)");
  ASSERT_EQ(named.status, 200) << named.body;
  const std::string id(Parse(named.body).at("data").at("id").as_string());
  ASSERT_EQ(add("/server/add", "").status, 200);

  const auto list = Parse(Send(server.Port(), bhttp::verb::get, "/server/list").body).as_array();
  ASSERT_EQ(list.size(), 2u);
  // Boost.JSON objects iterate in insertion order, so comparing the vectors checks both which
  // members exist and that `name` stands between `id` and `local`.
  std::vector<std::string> keys;
  for (const auto& member : list[0].as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "local", "remote"}));
  keys.clear();
  for (const auto& member : list[1].as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "local", "remote"}));
  const auto stats = Parse(Send(server.Port(), bhttp::verb::get, "/server/stats").body);
  EXPECT_EQ(stats.at(id).at("name"), "web-1.a_b");
  // An unnamed tunnel has no `name` member at all, rather than an empty or null one.
  EXPECT_FALSE(stats.at(std::string(list[1].at("id").as_string())).as_object().contains("name"));

  const std::string taken = fmt::format("the name \"web-1.a_b\" is taken by tunnel {}", id);
  const std::string badName = "name: a tunnel name is 1 to 64 of A-Z a-z 0-9 . _ -";
  // One row for each way a name is refused. A clash is 409, in a dry run as well, while a
  // malformed name is 400; 65 characters is one past the limit of 64.
  const struct {
    std::string what, target, extra;
    unsigned status;
    std::string message;
  } refusals[] = {
      {"taken", "/server/add", R"("name":"web-1.a_b",)", 409, taken},
      {"taken, dry run", "/server/add?dry_run=1", R"("name":"web-1.a_b",)", 409, taken},
      {"empty", "/server/add", R"("name":"",)", 400, badName},
      {"a space", "/server/add", R"("name":"a b",)", 400, badName},
      {"65 characters", "/server/add", fmt::format(R"("name":"{}",)", std::string(65, 'n')), 400,
       badName},
      {"a number", "/server/add", R"("name":7,)", 400,
       "json: cannot unmarshal number into field name of type string"},
  };
  for (const auto& refusal : refusals) {
    const Reply reply = add(refusal.target, refusal.extra);
    EXPECT_EQ(reply.status, refusal.status) << refusal.what;
    EXPECT_EQ(Parse(reply.body).at("message"), refusal.message.c_str()) << refusal.what;
  }
  // Still the named tunnel and the unnamed one: neither the refusals nor the dry run left anything
  // behind.
  EXPECT_EQ(Parse(Send(server.Port(), bhttp::verb::get, "/server/list").body).as_array().size(),
            2u);

  // Once its tunnel is deleted, the name is free again.
  ASSERT_EQ(Send(server.Port(), bhttp::verb::post, "/server/del/" + id).status, 200);
  // The same body got 409 in the table above, so this 200 depends on the deletion having released
  // the name.
  EXPECT_EQ(add("/server/add", R"("name":"web-1.a_b",)").status, 200);
}

}  // namespace
}  // namespace quarl::management
