/*
 * Checks the translation between etcd's JSON gateway format and the client's own structures, with
 * literal texts and no network. The parsers each give a reply together with an error, so a test
 * looks at the error first and then at the decoded fields. Keys and values travel as base64 and
 * 64-bit numbers as decimal strings, and the expectations cover both conversions. Fields the
 * gateway leaves out must read as empty, false or zero, while malformed ones must give an error.
 */
#include "cluster/etcd_reply.h"

#include "utils/base64/base64.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace quarl::cluster {
namespace {

// Replies as etcd 3.4's gateway wrote them.
constexpr std::string_view Header =
    R"("header":{"cluster_id":"15118495548433857066","member_id":"13668033151171901709","revision":"5","raft_term":"2"})";

TEST(EtcdReplyTest, Base64RoundTrips) {
  using utils::DecodeBase64;
  using utils::EncodeBase64;
  // The lengths 0 to 3 cover no padding, two padding signs, one, and a full group of three bytes.
  for (std::string_view bytes : {"", "a", "ab", "abc", "/quarl/tunnels/2133175144514846720"}) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), std::string(bytes));
  }
  EXPECT_EQ(EncodeBase64("/q/tunnels/7"), "L3EvdHVubmVscy83");
  // Three characters are not a whole group of four; the next text has the right length but a
  // character outside the alphabet.
  EXPECT_FALSE(DecodeBase64("abc"));
  EXPECT_FALSE(DecodeBase64("a#c="));
}

TEST(EtcdReplyTest, RefusesKeysAndValuesNotInTheBase64EtcdWrites) {
  // In "YR==" the R stands for 010001: its first two bits finish the byte of "a" and the other
  // four, 0001, should be zero. "YQ==" is the one accepted spelling of "a", so two texts can't
  // mean the same key.
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"kvs":[{"key":"YQ"}]})", "etcd key is not base64"},         // padding missing
      {R"({"kvs":[{"key":"YR=="}]})", "etcd key is not base64"},       // bits after the last byte
      {R"({"kvs":[{"key":"YQ==\n"}]})", "etcd key is not base64"},     // a line end
      {R"({"kvs":[{"value":" YQ=="}]})", "etcd value is not base64"},  // a blank
      {R"({"kvs":[{"value":"-_-_"}]})", "etcd value is not base64"},   // the URL alphabet
      {R"({"kvs":[{"value":7}]})", "etcd value is not base64"},
  };
  for (const auto& c : cases) {
    auto [reply, error] = ParseRange(c.text);
    EXPECT_EQ(error.Message(), c.message) << c.text;
  }
}

TEST(EtcdReplyTest, PrefixEndIsTheNextKeyAfterEveryKeyWithThePrefix) {
  // The last byte is raised by one: "/" is 0x2f and "0" is 0x30, so the range up to this end holds
  // the keys starting with "/q/tunnels/".
  EXPECT_EQ(PrefixEnd("/q/tunnels/"), "/q/tunnels0");
  // 0xff can't be raised, so it is dropped and the byte before it goes from "a" to "b".
  EXPECT_EQ(PrefixEnd("a\xff"), "b");
}

TEST(EtcdReplyTest, ReadsARange) {
  const std::string text =
      std::string("{") + std::string(Header) +
      R"(,"kvs":[{"key":"L3EvdHVubmVscy83","create_revision":"5","mod_revision":"5","version":"1","value":"eyJpZCI6IjcifQ=="}],"count":"1"})";
  auto [reply, fault] = ParseRange(text);
  ASSERT_FALSE(fault) << fault.Message();
  EXPECT_EQ(reply.revision, 5);
  ASSERT_EQ(reply.kvs.size(), 1u);
  EXPECT_EQ(reply.kvs[0].key, "/q/tunnels/7");
  EXPECT_EQ(reply.kvs[0].value, R"({"id":"7"})");
  EXPECT_EQ(reply.kvs[0].modRevision, 5);

  // No "kvs" at all is an empty range, not a fault.
  auto [empty, emptyFault] = ParseRange(std::string("{") + std::string(Header) + "}");
  ASSERT_FALSE(emptyFault);
  EXPECT_TRUE(empty.kvs.empty());
}

TEST(EtcdReplyTest, ReadsBothOutcomesOfATransaction) {
  auto [done, doneFault] =
      ParseTxn(std::string("{") + std::string(Header) +
               R"(,"succeeded":true,"responses":[{"response_put":{"header":{"revision":"3"}}}]})");
  ASSERT_FALSE(doneFault);
  EXPECT_TRUE(done.succeeded);
  // A put's response adds no entry, so positions in `ranges` count range responses only.
  EXPECT_TRUE(done.ranges.empty());

  // A comparison that failed: "succeeded" is left out, the failure branch's range answers.
  auto [refused, refusedFault] = ParseTxn(
      std::string("{") + std::string(Header) +
      R"(,"responses":[{"response_range":{"header":{"revision":"3"},"kvs":[{"key":"L3EvcG9ydHMvMQ==","create_revision":"3","mod_revision":"3","version":"1","value":"MQ=="}],"count":"1"}}]})");
  ASSERT_FALSE(refusedFault);
  EXPECT_FALSE(refused.succeeded);
  ASSERT_EQ(refused.ranges.size(), 1u);
  EXPECT_EQ(refused.ranges[0].kvs.at(0).value, "1");
}

TEST(EtcdReplyTest, ReadsLeases) {
  auto [granted, grantFault] = ParseLease(std::string("{") + std::string(Header) +
                                          R"(,"ID":"4111120700322998538","TTL":"10"})");
  ASSERT_FALSE(grantFault);
  // Above 2^53, so the number would lose digits if it passed through a double on the way.
  EXPECT_EQ(granted.id, 4111120700322998538);
  EXPECT_EQ(granted.ttl, 10);
  // A keep-alive of a lease that is gone: no TTL.
  auto [gone, goneFault] =
      ParseKeepAlive(std::string(R"({"result":{)") + std::string(Header) + R"(,"ID":"1"}})");
  ASSERT_FALSE(goneFault);
  // The missing TTL reads as 0 without a fault: a caller learns that the lease is gone from `ttl`,
  // not from the error.
  EXPECT_EQ(gone.ttl, 0);
}

TEST(EtcdReplyTest, ReadsWatchMessages) {
  auto [created, createdFault] =
      ParseWatch(std::string(R"({"result":{)") + std::string(Header) + R"(,"created":true}})");
  ASSERT_FALSE(createdFault);
  EXPECT_TRUE(created.created);
  EXPECT_TRUE(created.events.empty());

  auto [changes, changesFault] = ParseWatch(
      std::string(R"({"result":{)") + std::string(Header) +
      R"(,"events":[{"kv":{"key":"L3EvdHVubmVscy8x","create_revision":"2","mod_revision":"2","version":"1","value":"eyJpZCI6IjEifQ=="}},{"type":"DELETE","kv":{"key":"L3EvdHVubmVscy8x","mod_revision":"4"}}]}})");
  ASSERT_FALSE(changesFault);
  ASSERT_EQ(changes.events.size(), 2u);
  // The first event carries no "type", which means a put; only the deletion is spelled out.
  EXPECT_FALSE(changes.events[0].deleted);
  EXPECT_EQ(changes.events[0].kv.value, R"({"id":"1"})");
  EXPECT_TRUE(changes.events[1].deleted);
  EXPECT_EQ(changes.events[1].kv.key, "/q/tunnels/1");
  EXPECT_EQ(changes.events[1].kv.modRevision, 4);

  auto [compacted, compactedFault] = ParseWatch(
      R"({"result":{"header":{"revision":"9"},"canceled":true,"compact_revision":"6"}})");
  ASSERT_FALSE(compactedFault);
  EXPECT_TRUE(compacted.canceled);
  EXPECT_EQ(compacted.compactRevision, 6);
}

TEST(EtcdReplyTest, GivesTheGatewaysErrorsAndMalformedRepliesAsFaults) {
  auto [range, fault] = ParseRange(
      R"({"error":"illegal base64 data at input byte 0","message":"illegal base64 data at input byte 0","code":3})");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault.Message(), "etcd: illegal base64 data at input byte 0");
  // On a stream "error" is an object rather than a string, and must be a fault just the same.
  EXPECT_TRUE(ParseWatch(R"({"error":{"grpc_code":14,"message":"unavailable"}})").error);
  EXPECT_TRUE(ParseRange("not json").error);
  EXPECT_TRUE(ParseRange(R"({"kvs":[{"key":"###="}]})").error);
  EXPECT_TRUE(ParseRange(R"({"header":{"revision":"x"}})").error);
  // Valid JSON, but without the "result" that wraps a watch message.
  EXPECT_TRUE(ParseWatch(R"({"header":{}})").error);
}

TEST(EtcdReplyTest, WritesATransactionTheGatewayReads) {
  // A create revision of 0 is etcd's way to say that the key does not exist, so the put happens
  // only while the port is unclaimed; otherwise the range reads the present holder.
  const std::string text = TxnRequest({{"/q/ports/1", Compare::Target::CreateRevision, 0},
                                       {"/q/nodes/0", Compare::Target::Lease, 42}},
                                      {{Operation::Kind::Put, "/q/ports/1", "7", 0}},
                                      {{Operation::Kind::Range, "/q/ports/1", {}, 0}});
  const auto request = boost::json::parse(text).as_object();
  EXPECT_EQ(request.at("compare").as_array().at(0).at("target"), "CREATE");
  // The number 42 is sent as a string, as the gateway writes 64-bit numbers itself.
  EXPECT_EQ(request.at("compare").as_array().at(1).at("lease"), "42");
  // The value "7" is the single byte 0x37, in base64 "Nw==".
  EXPECT_EQ(request.at("success").as_array().at(0).at("request_put").at("value"), "Nw==");
  EXPECT_TRUE(request.at("failure").as_array().at(0).as_object().contains("request_range"));
}

}  // namespace
}  // namespace quarl::cluster
