/*
 * Feeds JSON bodies to the binding functions and checks either the record they fill or the fault
 * they report, then checks the JSON forms of records and responses. The cases are largely table
 * rows: a loop binds each body, stops at an expected fault, and otherwise compares the result.
 * Records are mostly compared as text, through ToJson and the encoder, so changing the key order
 * or the rule for showing an optional key breaks binding tests as well. No server runs and the
 * tests share no state, so they can run in any order.
 */
#include "management/model.h"

#include "http/json.h"

#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace quarl::management {
namespace {

namespace json = boost::json;

std::string Encode(const json::value& v) {
  return http::EncodeJson(v);
}

// Shows how lenient binding is: members that are absent or null leave zero values, keys match in
// any letter case, unknown keys are skipped, and reading stops after the first JSON value.
TEST(Bind, FillsTheRecordFromTheFirstJsonValue) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // the bound record, as listed
  };
  // The form of a record with nothing set. These keys are listed even when empty, while optional
  // ones such as limits are left out.
  const std::string zero =
      R"({"local":{"tls":false,"host":"","port":0,"path":""},"remote":{"host":"","port":0}})";
  // Written in the list's own key order and without spaces, so the same text serves as body and as
  // expected result.
  const std::string full =
      R"({"local":{"tls":true,"host":"0.0.0.0","port":8080,"path":"tunnel"},"remote":{"host":"127.0.0.1","port":22}})";
  // In the folding row, C5 BF is the long s (U+017F), which folds to a plain s, so the key matches
  // host. For repeated keys the order in the text decides: port 7 and then 6 gives 6, while the
  // outer Port is an unknown key. Repeated objects merge, so a host from the first and a port from
  // the second both survive. The last row nests 2000 arrays under an ignored key, far beyond the
  // 32 levels Boost.JSON's parser allows by default.
  const Case cases[] = {
      {"full record", full, full},
      {"empty object", "{}", zero},
      {"top-level null", "null", zero},
      {"nulls leave zero values",
       R"({"local":{"tls":null,"host":null,"port":null,"path":null},"remote":null})", zero},
      {"keys in capitals",
       R"({"LOCAL":{"TLS":true,"Host":"0.0.0.0","PORT":8080,"Path":"tunnel"},"Remote":{"HOST":"127.0.0.1","pOrT":22}})",
       full},
      {"folded non-ASCII letters", "{\"local\":{\"ho\xC5\xBFt\":\"h\"}}",
       R"({"local":{"tls":false,"host":"h","port":0,"path":""},"remote":{"host":"","port":0}})"},
      {"unknown keys ignored at every level",
       R"({"extra":[1,{"a":[[[]]]}],"local":{"port":1,"x":"y"},"remote":{"zone":{}}})",
       R"({"local":{"tls":false,"host":"","port":1,"path":""},"remote":{"host":"","port":0}})"},
      {"trailing bytes not read", full + "} garbage {", full},
      {"second value not read", "{\"remote\":{\"port\":1}} {\"remote\":{\"port\":2}}",
       R"({"local":{"tls":false,"host":"","port":0,"path":""},"remote":{"host":"","port":1}})"},
      {"same field twice: later member wins", R"({"Port":5,"remote":{"Port":7,"port":6}})",
       R"({"local":{"tls":false,"host":"","port":0,"path":""},"remote":{"host":"","port":6}})"},
      {"later member merges into earlier", R"({"local":{"host":"a"},"LOCAL":{"port":3}})",
       R"({"local":{"tls":false,"host":"a","port":3,"path":""},"remote":{"host":"","port":0}})"},
      {"port range ends",
       R"({"local":{"port":-9223372036854775808},"remote":{"port":9223372036854775807}})",
       R"({"local":{"tls":false,"host":"","port":-9223372036854775808,"path":""},"remote":{"host":"","port":9223372036854775807}})"},
      {"invalid UTF-8 replaced", "{\"local\":{\"host\":\"a\xFF\"}}",
       "{\"local\":{\"tls\":false,\"host\":\"a\xEF\xBF\xBD\",\"port\":0,\"path\":\"\"},\"remote\":{"
       "\"host\":\"\",\"port\":0}}"},
      {"deep ignored value", "{\"x\":" + std::string(2000, '[') + std::string(2000, ']') + "}",
       zero},
  };
  for (const auto& c : cases) {
    const BindResult r = BindWebsocketTunnelServer(c.body);
    // Dereferencing the error here is sound: gtest evaluates the streamed operands only when the
    // assertion fails, and then the error is set.
    ASSERT_FALSE(r.error.has_value()) << c.name << ": " << *r.error;
    EXPECT_EQ(Encode(ToJson(r.record)), c.expected + "\n") << c.name;
  }
}

// A string carries its unit and a bare number means seconds, so 30 binds as 30000 ms. null is the
// same as leaving the member out.
TEST(Bind, ATimeToLiveIsADurationOrSeconds) {
  const struct {
    std::string body;
    // Milliseconds are the finest unit used here; the values given in seconds convert to them
    // without loss.
    std::optional<std::chrono::milliseconds> ttl;
  } cases[] = {
      {R"({"ttl":"90s"})", std::chrono::seconds(90)},
      {R"({"ttl":"1500ms"})", std::chrono::milliseconds(1500)},
      {R"({"ttl":30})", std::chrono::seconds(30)},
      {R"({"ttl":null})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    const BindResult r = BindWebsocketTunnelServer(c.body);
    ASSERT_FALSE(r.error) << c.body << ": " << *r.error;
    // Compares the optionals themselves, so a missing ttl that came back as 0 ms would fail.
    EXPECT_EQ(r.ttl, c.ttl) << c.body;
  }
}

TEST(Bind, RefusesMalformedBodiesAndWrongKinds) {
  struct Case {
    std::string body;
    std::string error;  // exact text, or empty to only require a failure
  };
  // An empty or blank body gives "EOF", one that ends inside a value "unexpected EOF"; "tru"
  // counts as the latter. Kind errors name the field in lower case however it was sent, as AUTH
  // shows. A port must be written as a plain integer that fits int64: 9223372036854775808 is one
  // too large, and 1e3 is refused although it equals 1000. No value is converted between kinds, so
  // "true" and 0 are no booleans.
  const Case cases[] = {
      {"", "EOF"},
      {" \r\n\t ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"local":{"host":"a")", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {R"({"a":1,})", ""},
      {"}", ""},
      {R"({"local":{"port":"8080"}})",
       "json: cannot unmarshal string into field local.port of type int64"},
      {R"({"local":{"port":1.5}})",
       "json: cannot unmarshal number into field local.port of type int64"},
      {R"({"remote":{"port":9223372036854775808}})",
       "json: cannot unmarshal number into field remote.port of type int64"},
      {R"({"local":{"port":1e3}})", ""},
      {R"({"local":{"host":1}})",
       "json: cannot unmarshal number into field local.host of type string"},
      {R"({"auth":{"token":5}})",
       "json: cannot unmarshal number into field auth.token of type string"},
      {R"({"AUTH":"secret"})", "json: cannot unmarshal string into field auth of type object"},
      {R"({"ttl":"0s"})", "ttl: a tunnel's time to live must be more than 0"},
      {R"({"ttl":-5})", "ttl: a tunnel's time to live must be more than 0"},
      {R"({"ttl":"soon"})", "ttl: bad duration 'soon'"},
      {R"({"ttl":true})", "json: cannot unmarshal bool into field ttl of type duration"},
      {R"({"local":{"path":[]}})", ""},
      {R"({"local":{"tls":"true"}})",
       "json: cannot unmarshal string into field local.tls of type bool"},
      {R"({"local":{"tls":0}})", ""},
      {R"({"local":[]})", "json: cannot unmarshal array into field local of type object"},
      {R"({"remote":"x"})", ""},
      {"[]", ""},
      {"\"text\"", ""},
  };
  for (const auto& c : cases) {
    const BindResult r = BindWebsocketTunnelServer(c.body);
    ASSERT_TRUE(r.error.has_value()) << c.body;
    // Holds for the rows without a fixed text too: a refusal has to say something.
    EXPECT_FALSE(r.error->empty()) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(*r.error, c.error) << c.body;
    }
  }
}

// Tries each bound at its last allowed length and one byte beyond, so a comparison that is off by
// one fails on one side or the other.
TEST(Bind, TextFieldsAreBoundedInLength) {
  // Doubled braces come out of fmt as single ones: local, host and a give {"local":{"host":"a"}}.
  const auto field = [](std::string_view part, std::string_view key, const std::string& text) {
    return fmt::format(R"({{"{}":{{"{}":"{}"}}}})", part, key, text);
  };
  // Exactly as long as allowed; the failing rows append one more character.
  const std::string host(253, 'h');
  const std::string path(1024, 'p');
  const std::string secret(1024, 's');
  struct Case {
    std::string body;
    std::string error;  // empty: it binds
  };
  // The invalid-byte rows straddle the host bound: 84 bytes grow to 252 and fit, 85 grow to 255
  // and do not. Faults use the lower-case field name even where the body said REMOTE and Host.
  const Case cases[] = {
      {field("local", "host", host), ""},
      {field("local", "host", host + "h"), "local.host: a host is at most 253 bytes"},
      {field("remote", "host", host), ""},
      {field("REMOTE", "Host", host + "h"), "remote.host: a host is at most 253 bytes"},
      // The text as kept counts: each invalid byte becomes the 3 bytes of U+FFFD.
      {field("local", "host", std::string(84, '\xFF')), ""},
      {field("local", "host", std::string(85, '\xFF')), "local.host: a host is at most 253 bytes"},
      {field("local", "path", path), ""},
      {field("local", "path", path + "p"), "local.path: a path is at most 1024 bytes"},
      {field("auth", "token", secret), ""},
      {field("auth", "token", secret + "s"), "auth.token: a tunnel secret is at most 1024 bytes"},
      {fmt::format(R"({{"name":"{}"}})", std::string(65, 'n')),
       "name: a tunnel name is 1 to 64 of A-Z a-z 0-9 . _ -"},
  };
  for (const auto& c : cases) {
    const BindResult r = BindWebsocketTunnelServer(c.body);
    // Only the start of the body is printed on failure, since some of these run past 1000 bytes.
    EXPECT_EQ(r.error.value_or(""), c.error) << c.body.substr(0, 40);
  }
  // The secret's own body has no auth object around the token, so the fault names plain "token".
  // The bound is the same; the s in the format string makes the text 1025 bytes long.
  EXPECT_EQ(BindTunnelSecret(fmt::format(R"({{"token":"{}s"}})", secret)).error.value_or(""),
            "token: a tunnel secret is at most 1024 bytes");
}

TEST(Bind, LimitsAreKeptAndShownOnlyWhenTheyBoundSomething) {
  // The empty record without its last closing brace, so that the shown limits can be appended
  // before the loop closes the object.
  const std::string base =
      R"({"local":{"tls":false,"host":"","port":0,"path":""},"remote":{"host":"","port":0})";
  struct Case {
    std::string limits;  // the "limits" member as sent; empty: none sent
    std::string shown;   // what the list shows after the record's members; empty: nothing
  };
  // null, an empty object, a null limit and an unknown name all count as no limit, and then no
  // limits key is shown. Limits that are set come out in a fixed order whatever order they were
  // sent in: the sixth row sends the bytes first and gets the connections first. The last row uses
  // the ends of both ranges, 1 with 1000000 and 1 with 1099511627776.
  const Case cases[] = {
      {"", ""},
      {R"("limits":null)", ""},
      {R"("limits":{})", ""},
      {R"("limits":{"connections":null,"other":5})", ""},
      {R"("limits":{"connections":3})", R"(,"limits":{"connections":3})"},
      {R"("limits":{"bytes_per_second_per_connection":1000,"Connections_Per_Client":2})",
       R"(,"limits":{"connections_per_client":2,"bytes_per_second_per_connection":1000})"},
      {R"("limits":{"connections":1000000,"connections_per_client":1,"bytes_per_second":1099511627776,"bytes_per_second_per_connection":1})",
       R"(,"limits":{"connections":1000000,"connections_per_client":1,"bytes_per_second":1099511627776,"bytes_per_second_per_connection":1})"},
  };
  for (const auto& c : cases) {
    const std::string body = c.limits.empty() ? "{}" : "{" + c.limits + "}";
    const BindResult r = BindWebsocketTunnelServer(body);
    ASSERT_FALSE(r.error.has_value()) << body << ": " << *r.error;
    const std::string shown = Encode(ToJson(r.record));
    EXPECT_EQ(shown, base + c.shown + "}\n") << body;
    // What the list shows binds back to the same record, as text (the state file, the fleet)
    // and as a value (quarlctl's add body).
    for (const BindResult& again :
         {BindWebsocketTunnelServer(shown), BindWebsocketTunnelServer(ToJson(r.record))}) {
      ASSERT_FALSE(again.error.has_value()) << shown << ": " << *again.error;
      // Only the limits are compared here; the rest of these records is empty.
      EXPECT_EQ(again.record.Limits, r.record.Limits) << shown;
    }
  }
}

// A limit that is present must lie in its range. 0 does not stand for "unlimited"; that is said by
// leaving the limit out or sending null.
TEST(Bind, RefusesLimitsThatAreNotWholeNumbersAboveZero) {
  struct Case {
    std::string limits;
    std::string error;
  };
  const std::string connections = "limits.connections: a limit is a whole number from 1 to 1000000";
  const std::string bytes =
      "limits.bytes_per_second: a limit is a whole number from 1 to 1099511627776";
  // Unlike a port, a limit of the wrong kind gets the same message as one out of range, so 1.5,
  // "3" and true all read alike. The general kind error appears only when limits itself is no
  // object. 1000001 and 1099511627777 are one past their ranges, and 18446744073709551615 does not
  // even fit a signed 64-bit integer, yet must end in the same message.
  const Case cases[] = {
      {R"({"connections":0})", connections},
      {R"({"connections":-1})", connections},
      {R"({"connections":1.5})", connections},
      {R"({"connections":"3"})", connections},
      {R"({"connections":true})", connections},
      {R"({"connections":1000001})", connections},
      {R"({"bytes_per_second":1099511627777})", bytes},
      {R"({"bytes_per_second":18446744073709551615})", bytes},
      {R"({"connections_per_client":0})",
       "limits.connections_per_client: a limit is a whole number from 1 to 1000000"},
      {R"({"bytes_per_second_per_connection":[]})",
       "limits.bytes_per_second_per_connection: a limit is a whole number from 1 to "
       "1099511627776"},
      {R"(5)", "json: cannot unmarshal number into field limits of type object"},
      {R"([])", "json: cannot unmarshal array into field limits of type object"},
  };
  for (const auto& c : cases) {
    const BindResult r = BindWebsocketTunnelServer(R"({"limits":)" + c.limits + "}");
    // An empty string stands for "no error" here, so a body that bound by mistake is reported as a
    // mismatch with the expected text.
    EXPECT_EQ(r.error.value_or(""), c.error) << c.limits;
  }
}

// In place of host and port: a Unix socket's path, or the agents that dial in.
TEST(Bind, AUnixSocketBackendIsAnAbsolutePathThatFitsASocketAddressAndAgentsTakeNoAddress) {
  // Wraps the given members as the remote object. In the format string the three braces in a row
  // are an escaped brace followed by the start of the placeholder.
  const auto remote = [](const std::string& members) {
    return fmt::format(R"({{"local":{{"port":8080}},"remote":{{{}}}}})", members);
  };
  // 107 bytes with the slash: on Linux a socket address has room for 108, and one of them goes to
  // the closing NUL.
  const std::string longest = "/" + std::string(106, 'u');
  struct Case {
    std::string body;
    std::string error;  // empty: it binds, and the list shows the remote as it was sent
  };
  // A leading NUL is refused as not absolute, because the first byte is no slash; a NUL further in
  // has its own message. The order of members does not matter, so a port sent before unix or agent
  // is refused like a host sent after it. A null host counts as absent and does not clash with
  // agent.
  const Case cases[] = {
      {remote(R"("unix":"/run/app.sock")"), ""},
      {remote(R"("UNIX":"/run/app.sock")"), ""},
      {remote(fmt::format(R"("unix":"{}")", longest)), ""},
      {remote(fmt::format(R"("unix":"{}u")", longest)),
       "remote.unix: a Unix socket path is at most 107 bytes"},
      {remote(R"("unix":"run/app.sock")"), "remote.unix: a Unix socket path must be absolute"},
      {remote(R"("unix":"")"), "remote.unix: a Unix socket path must be absolute"},
      {remote(R"("unix":"\u0000abstract")"), "remote.unix: a Unix socket path must be absolute"},
      {remote(R"("unix":"/run/a\u0000b")"), "remote.unix: a Unix socket path holds no NUL"},
      {remote(R"("unix":7)"),
       "json: cannot unmarshal number into field remote.unix of type string"},
      {remote(R"("unix":"/run/app.sock","host":"127.0.0.1")"),
       "remote.unix: a Unix socket backend takes no host or port"},
      {remote(R"("port":22,"unix":"/run/app.sock")"),
       "remote.unix: a Unix socket backend takes no host or port"},
      {remote(R"("agent":true)"), ""},
      {remote(R"("Agent":true,"host":null)"), ""},
      {remote(R"("agent":1)"),
       "json: cannot unmarshal number into field remote.agent of type bool"},
      {remote(R"("agent":true,"host":"10.0.0.1")"),
       "remote.agent: an agent tunnel's backend is its agents: remote.host is not taken with it"},
      {remote(R"("port":22,"agent":true)"),
       "remote.agent: an agent tunnel's backend is its agents: remote.port is not taken with it"},
      {remote(R"("agent":true,"unix":"/run/app.sock")"),
       "remote.agent: an agent tunnel's backend is its agents: remote.unix is not taken with it"},
      {remote(R"("agent":true,"proxy_protocol":"v2")"),
       "remote.agent: an agent reaches the backend itself: remote.proxy_protocol is not taken "
       "with it"},
  };
  for (const auto& c : cases) {
    const BindResult r = BindWebsocketTunnelServer(c.body);
    EXPECT_EQ(r.error.value_or(""), c.error) << c.body;
    // The rest looks at the record, which is meaningful only for a body that bound.
    if (r.error) continue;
    const boost::json::value shown = ToJson(r.record);
    // An agent remote is listed with the agent key alone: no empty host or zero port may appear
    // beside it.
    if (r.record.Remote.Agent) {
      EXPECT_EQ(boost::json::serialize(shown.at("remote")), R"({"agent":true})") << c.body;
      EXPECT_EQ(BackendAddress(r.record), "agent");
      continue;
    }
    // Each remaining row that binds is a Unix socket row, so the optional path is set and can be
    // dereferenced. Comparing whole objects also proves that no host or port is shown.
    EXPECT_EQ(shown.at("remote"), boost::json::object({{"unix", *r.record.Remote.Unix}})) << c.body;
    EXPECT_EQ(BackendAddress(r.record), "unix:" + *r.record.Remote.Unix);
  }
  // A record without them keeps its form: no "unix" or "agent" key appears, nor for
  // "agent":false, which is as absent.
  for (const auto* body : {R"({"remote":{"host":"h","port":1}})",
                           R"({"remote":{"host":"h","port":1,"agent":false}})"}) {
    // The cast selects binding from text: the function also takes a JSON value, and a bare
    // character pointer could convert to that as well.
    const BindResult tcp = BindWebsocketTunnelServer(std::string_view(body));
    ASSERT_FALSE(tcp.error) << *tcp.error;
    const boost::json::value tcpShown = ToJson(tcp.record);
    EXPECT_EQ(boost::json::serialize(tcpShown.at("remote")), R"({"host":"h","port":1})") << body;
  }
}

// Unlike a tunnel's body, which fails with "EOF" when empty or blank, a probe's may be missing
// altogether and then sends an empty text and expects nothing.
TEST(Bind, AUdpProbeBodyIsOptionalAndItsFieldsToo) {
  struct Case {
    const char* name;
    std::string body;
    std::string send;
    // Unset means that no answer is expected, which is not the same as an empty text: "Expect":""
    // must bind as set but empty.
    std::optional<std::string> expect;
    std::optional<std::string> error;
  };
  // A wrong kind inside the object is reported by field. When the body itself is no object there
  // is no field to name, so the message names the type instead.
  const Case cases[] = {
      {"no body", "", "", std::nullopt, std::nullopt},
      {"blank body", " \r\n", "", std::nullopt, std::nullopt},
      {"empty object", "{}", "", std::nullopt, std::nullopt},
      {"both", R"({"send":"ping","expect":"pong"})", "ping", "pong", std::nullopt},
      {"keys in capitals", R"({"SEND":"a","Expect":""})", "a", "", std::nullopt},
      {"null expect waits for nothing", R"({"expect":null})", "", std::nullopt, std::nullopt},
      {"wrong kind", R"({"send":1})", "", std::nullopt,
       "json: cannot unmarshal number into field send of type string"},
      {"wrong kind of body", "[]", "", std::nullopt,
       "json: cannot unmarshal array into value of type UdpProbe"},
      {"cut short", R"({"send":)", "", std::nullopt, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UdpProbeBindResult bound = BindUdpProbe(c.body);
    // Compares optionals, so an unexpected error and a missing one both fail.
    EXPECT_EQ(bound.error, c.error);
    if (c.error) continue;
    EXPECT_EQ(bound.send, c.send);
    EXPECT_EQ(bound.expect, c.expect);
  }
}

// For proxy_protocol, absent and null are the same and show no key, whereas an explicit false is
// kept and shown. That differs from the remote's agent flag, where false is dropped like an absent
// one.
TEST(JsonForms, ThePROXYProtocolFieldsAreShownOnlyAsSent) {
  struct Case {
    const char* body;
    const char* shown;  // the record's JSON form
  } const cases[] = {
      {R"({"local":{"host":"h","port":1,"path":"p"},"remote":{"host":"b","port":2}})",
       R"({"local":{"tls":false,"host":"h","port":1,"path":"p"},"remote":{"host":"b","port":2}})"},
      {R"({"local":{"host":"h","port":1,"path":"p","proxy_protocol":null},)"
       R"("remote":{"host":"b","port":2,"proxy_protocol":null}})",
       R"({"local":{"tls":false,"host":"h","port":1,"path":"p"},"remote":{"host":"b","port":2}})"},
      {R"({"local":{"host":"h","port":1,"path":"p","proxy_protocol":false},)"
       R"("remote":{"host":"b","port":2,"proxy_protocol":"v1"}})",
       R"({"local":{"tls":false,"host":"h","port":1,"path":"p","proxy_protocol":false},)"
       R"("remote":{"host":"b","port":2,"proxy_protocol":"v1"}})"},
      {R"({"local":{"host":"h","port":1,"path":"p","proxy_protocol":true},)"
       R"("remote":{"host":"b","port":2,"proxy_protocol":"v2"}})",
       R"({"local":{"tls":false,"host":"h","port":1,"path":"p","proxy_protocol":true},)"
       R"("remote":{"host":"b","port":2,"proxy_protocol":"v2"}})"},
  };
  for (const auto& c : cases) {
    auto bound = BindWebsocketTunnelServer(std::string_view(c.body));
    ASSERT_FALSE(bound.error) << *bound.error;
    EXPECT_EQ(Encode(ToJson(bound.record)), std::string(c.shown) + "\n") << c.body;
  }
  // Keys match in any letter case but this value does not: "V2" is refused. Swapping the kinds of
  // the two ends is refused too.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"remote":{"proxy_protocol":"V2"}})",
       R"(remote.proxy_protocol: the PROXY protocol version is "v1" or "v2")"},
      {R"({"remote":{"proxy_protocol":true}})",
       "json: cannot unmarshal bool into field remote.proxy_protocol of type string"},
      {R"({"local":{"proxy_protocol":"yes"}})",
       "json: cannot unmarshal string into field local.proxy_protocol of type bool"},
  };
  for (const auto& [body, fault] : refused) {
    // An optional without a value never equals a text, so a body that wrongly binds fails here
    // without a separate check.
    EXPECT_EQ(BindWebsocketTunnelServer(std::string_view(body)).error, fault) << body;
  }
}

// Clients see these texts byte for byte, so the order of keys and the closing newline are pinned,
// not just the values.
TEST(JsonForms, EntryAndResponsesHaveFixedKeyOrder) {
  WebsocketTunnelServer server;
  server.Local.Host = "0.0.0.0";
  server.Local.Port = 8080;
  server.Local.Path = "tunnel";
  // Sets host and port only; the remaining members of the remote keep their defaults, which is why
  // no optional key shows up below.
  server.Remote = {"127.0.0.1", 22};
  EXPECT_EQ(
      Encode(EntryToJson("1234567890", server)),
      R"({"id":"1234567890","local":{"tls":false,"host":"0.0.0.0","port":8080,"path":"tunnel"},"remote":{"host":"127.0.0.1","port":22}})"
      "\n");
  // Without an id the key stays in place with null instead of disappearing, so an entry has the
  // same keys either way.
  EXPECT_EQ(
      Encode(EntryToJson(std::nullopt, server)),
      R"({"id":null,"local":{"tls":false,"host":"0.0.0.0","port":8080,"path":"tunnel"},"remote":{"host":"127.0.0.1","port":22}})"
      "\n");
  // A success carries its text in data and leaves message empty. An error does the reverse and
  // sets data to null, not to an empty string.
  EXPECT_EQ(Encode(ToJson(NewSuccessResponse("删除成功"))),
            R"({"status":"success","message":"","data":"删除成功"})"
            "\n");
  EXPECT_EQ(Encode(ToJson(NewErrorResponseWithMessage("bad <host> & co"))),
            R"({"status":"error","message":"bad \u003chost\u003e \u0026 co","data":null})"
            "\n");
  EXPECT_EQ(Encode(ToJson(NewErrorResponseWithMessage("host 为空"))),
            R"({"status":"error","message":"host 为空","data":null})"
            "\n");
}

}  // namespace
}  // namespace quarl::management
