/*
 * Translates between the cluster's structures and the JSON of etcd's v3 gateway, without any input
 * or output of its own. Replies pass through ParseObject, which rejects bad JSON and error
 * records, and then through readers for the header, key-values and leases; streamed replies are
 * first unwrapped by ParseResult. An absent field reads as zero, false or empty, whereas a number,
 * key or list of the wrong type gives a fault text and an empty reply. Requests are built the
 * other way round, with keys and values in base64 and 64-bit numbers as strings. The functions
 * keep no state, so calls do not affect one another.
 */
#include "cluster/etcd_reply.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>

namespace quarl::cluster {

namespace {

namespace json = boost::json;

using Fault = std::optional<std::string>;

// A 64-bit field: a string of digits (how the gateway writes them) or a number; 0 when absent.
std::optional<std::int64_t> Int64Field(const json::object& object, std::string_view name) {
  const json::value* field = object.if_contains(name);
  // Protobuf's JSON form may leave out fields that hold their default, so absence means 0 and is
  // no fault.
  if (!field) return 0;
  if (field->is_int64()) return field->get_int64();
  if (field->is_uint64()) return static_cast<std::int64_t>(field->get_uint64());
  if (!field->is_string()) return std::nullopt;
  const auto& text = field->get_string();
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12a" stops at the a and is refused, as are an empty string
  // and a value beyond 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Unlike Int64Field, this has no fault to report: a field that is absent or not a boolean reads as
// false.
bool BoolField(const json::object& object, std::string_view name) {
  const json::value* field = object.if_contains(name);
  return field && field->is_bool() && field->get_bool();
}

// The gateway's error record, unary ({"error":"..","message":".."}) or streamed
// ({"error":{"message":".."}}), as its message.
Fault ErrorRecord(const json::object& object) {
  // The mere presence of "error" marks a failure, whatever its type. {"error":"x","message":"y"}
  // becomes "etcd: y", and without the message it becomes "etcd: x".
  const json::value* error = object.if_contains("error");
  if (!error) return std::nullopt;
  const json::value* message = object.if_contains("message");
  // For the streamed form the inner message replaces the outer one even when there is none inside,
  // so the two forms are not mixed.
  if (const auto* inner = error->if_object()) message = inner->if_contains("message");
  if (message && message->is_string()) return fmt::format("etcd: {}", message->get_string());
  if (error->is_string()) return fmt::format("etcd: {}", error->get_string());
  return "etcd: an error without a message";
}

// Every Parse function starts here, directly or through ParseResult.
std::pair<json::object, Fault> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return {{}, fmt::format("etcd reply is not JSON: {}", ec.message())};
  auto* object = value.if_object();
  if (!object) return {{}, "etcd reply is not a JSON object"};
  // Has to be checked before any field is read. As absent fields count as defaults, an error
  // record would otherwise pass for a valid reply with revision 0 and no keys.
  if (auto fault = ErrorRecord(*object)) return {{}, std::move(fault)};
  return {std::move(*object), std::nullopt};
}

// The message inside a streamed reply's {"result":...}.
std::pair<json::object, Fault> ParseResult(std::string_view text) {
  auto [object, fault] = ParseObject(text);
  if (fault) return {{}, std::move(fault)};
  auto* result = object.if_contains("result");
  if (!result || !result->is_object()) return {{}, "etcd reply has no result"};
  return {std::move(result->get_object()), std::nullopt};
}

// A reply without a header gives 0. Nullopt is kept for a header or revision of the wrong type,
// which callers turn into a fault.
std::optional<std::int64_t> HeaderRevision(const json::object& reply) {
  const json::value* header = reply.if_contains("header");
  if (!header) return 0;
  if (!header->is_object()) return std::nullopt;
  return Int64Field(header->get_object(), "revision");
}

std::pair<KeyValue, Fault> ReadKeyValue(const json::value& item) {
  const auto* object = item.if_object();
  if (!object) return {{}, "etcd key-value is not an object"};
  KeyValue kv;
  // Key and value follow the same rules, so one loop fills both through pointers into kv. An
  // absent field leaves its string empty, as happens for an empty value or a deleted key.
  for (auto [name, out] : {std::pair{"key", &kv.key}, std::pair{"value", &kv.value}}) {
    const json::value* field = object->if_contains(name);
    if (!field) continue;
    // Stays unset when the field is not a string, so a wrong type and bad base64 end in the same
    // fault.
    std::optional<std::string> bytes;
    if (field->is_string()) bytes = DecodeBase64(field->get_string());
    if (!bytes) return {{}, fmt::format("etcd {} is not base64", name)};
    *out = std::move(*bytes);
  }
  const auto modRevision = Int64Field(*object, "mod_revision");
  if (!modRevision) return {{}, "etcd mod_revision is not a number"};
  kv.modRevision = *modRevision;
  return {std::move(kv), std::nullopt};
}

// Serves both a plain range reply and the ranges inside a transaction's reply. No "kvs" means that
// no key matched; one unreadable item fails the whole reply, so callers do not act on a partial
// list.
std::pair<RangeReply, Fault> ReadRange(const json::object& object) {
  RangeReply reply;
  const auto revision = HeaderRevision(object);
  if (!revision) return {{}, "etcd revision is not a number"};
  reply.revision = *revision;
  if (const json::value* kvs = object.if_contains("kvs")) {
    if (!kvs->is_array()) return {{}, "etcd kvs is not a list"};
    for (const auto& item : kvs->get_array()) {
      auto [kv, fault] = ReadKeyValue(item);
      if (fault) return {{}, std::move(fault)};
      reply.kvs.push_back(std::move(kv));
    }
  }
  return {std::move(reply), std::nullopt};
}

std::pair<LeaseReply, Fault> ReadLease(const json::object& object) {
  const auto id = Int64Field(object, "ID");
  const auto ttl = Int64Field(object, "TTL");
  if (!id || !ttl) return {{}, "etcd lease figures are not numbers"};
  return {LeaseReply{*id, *ttl}, std::nullopt};
}

// Keys and values are arbitrary bytes, which a JSON string cannot hold as they are.
json::string Base64Json(std::string_view bytes) {
  return json::string(EncodeBase64(bytes));
}

// Wraps the operation in an object whose single field name tells etcd its kind. Delete and Range
// send no range_end, so each touches exactly one key.
json::object OperationJson(const Operation& operation) {
  switch (operation.kind) {
    case Operation::Kind::Put: {
      json::object put{{"key", Base64Json(operation.key)}, {"value", Base64Json(operation.value)}};
      // Lease 0 stands for no lease, and the field is then left out.
      if (operation.lease != 0) put["lease"] = std::to_string(operation.lease);
      return {{"request_put", std::move(put)}};
    }
    case Operation::Kind::Delete:
      return {{"request_delete_range", json::object{{"key", Base64Json(operation.key)}}}};
    case Operation::Kind::Range:
      return {{"request_range", json::object{{"key", Base64Json(operation.key)}}}};
  }
  return {};
}

}  // namespace

// Each started group of three bytes takes four characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
std::string EncodeBase64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a zero byte after the text and does not count it in n. It lands on
  // the string's own terminator, so no extra room is needed.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Accepts exactly what EncodeBase64 would write, and nullopt means anything else. Empty text
// decodes to empty bytes.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts the padding as zero bytes.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // For "YQ==" the decoder reports 3 bytes; two padding characters are taken off and the single
  // byte "a" remains.
  bytes.resize(static_cast<std::size_t>(n) - padding);
  // The decoder lets some other text through (blanks, stray padding): only the canonical form is
  // the form etcd writes.
  if (EncodeBase64(bytes) != text) return std::nullopt;
  return bytes;
}

// Gives the first key after all keys with the prefix, for use as an exclusive range end. "a/"
// becomes "a0", because 0 follows the slash in ASCII.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // The cast is needed where char is signed: 0xff would be -1 there and pass the test.
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      ++end.back();
      return end;
    }
    // A 0xff byte cannot be raised, so it is dropped and the byte before it is raised instead: "a"
    // followed by 0xff becomes "b".
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

std::pair<RangeReply, Fault> ParseRange(std::string_view text) {
  auto [object, fault] = ParseObject(text);
  if (fault) return {{}, std::move(fault)};
  return ReadRange(object);
}

// Reads the outcome and the results of the range operations. A transaction whose compares failed
// is still a valid reply, with succeeded false and the results of the failure branch.
std::pair<TxnReply, Fault> ParseTxn(std::string_view text) {
  auto [object, fault] = ParseObject(text);
  if (fault) return {{}, std::move(fault)};
  TxnReply reply;
  reply.succeeded = BoolField(object, "succeeded");
  const auto revision = HeaderRevision(object);
  if (!revision) return {{}, "etcd revision is not a number"};
  reply.revision = *revision;
  if (const json::value* responses = object.if_contains("responses")) {
    if (!responses->is_array()) return {{}, "etcd responses is not a list"};
    for (const auto& item : responses->get_array()) {
      const auto* response = item.if_object();
      const json::value* range = response ? response->if_contains("response_range") : nullptr;
      // Replies to puts and deletes are passed over, so positions in ranges count range operations
      // only: after a put and two ranges, ranges[0] belongs to the first range, not to the put.
      if (!range) continue;
      if (!range->is_object()) return {{}, "etcd response_range is not an object"};
      auto [read, rangeFault] = ReadRange(range->get_object());
      if (rangeFault) return {{}, std::move(rangeFault)};
      reply.ranges.push_back(std::move(read));
    }
  }
  return {std::move(reply), std::nullopt};
}

std::pair<LeaseReply, Fault> ParseLease(std::string_view text) {
  auto [object, fault] = ParseObject(text);
  if (fault) return {{}, std::move(fault)};
  return ReadLease(object);
}

// Differs from ParseLease only in the wrapping: the figures sit inside "result". An absent TTL
// reads as 0 and is not a fault.
std::pair<LeaseReply, Fault> ParseKeepAlive(std::string_view text) {
  auto [object, fault] = ParseResult(text);
  if (fault) return {{}, std::move(fault)};
  return ReadLease(object);
}

// Reads one line of a watch stream. A message may carry no events at all, for instance one that
// only says the watch was created or canceled, so callers have to look at the flags as well.
std::pair<WatchReply, Fault> ParseWatch(std::string_view text) {
  auto [object, fault] = ParseResult(text);
  if (fault) return {{}, std::move(fault)};
  WatchReply reply;
  reply.created = BoolField(object, "created");
  reply.canceled = BoolField(object, "canceled");
  const auto compacted = Int64Field(object, "compact_revision");
  const auto revision = HeaderRevision(object);
  if (!compacted || !revision) return {{}, "etcd revision is not a number"};
  reply.compactRevision = *compacted;
  reply.revision = *revision;
  if (const json::value* events = object.if_contains("events")) {
    if (!events->is_array()) return {{}, "etcd events is not a list"};
    for (const auto& item : events->get_array()) {
      const auto* event = item.if_object();
      const json::value* kv = event ? event->if_contains("kv") : nullptr;
      // Stricter than ParseTxn, which skips items it has no use for: passing over an event would
      // silently lose a change.
      if (!kv) return {{}, "etcd event has no key-value"};
      auto [read, kvFault] = ReadKeyValue(*kv);
      if (kvFault) return {{}, std::move(kvFault)};
      const json::value* type = event->if_contains("type");
      // The gateway may leave out the type of a put, as that is the default value, so everything
      // other than "DELETE" counts as a put.
      const bool deleted = type && type->is_string() && type->get_string() == "DELETE";
      reply.events.push_back(WatchEvent{deleted, std::move(read)});
    }
  }
  return {std::move(reply), std::nullopt};
}

// An empty rangeEnd is left out of the request, and etcd then looks up the single key.
std::string RangeRequest(std::string_view key, std::string_view rangeEnd) {
  json::object request{{"key", Base64Json(key)}};
  if (!rangeEnd.empty()) request["range_end"] = Base64Json(rangeEnd);
  return json::serialize(request);
}

// The number goes out as a string, as Protobuf's JSON form writes 64-bit integers. Readers that
// hold JSON numbers as doubles would lose digits above 2^53.
std::string LeaseGrantRequest(std::int64_t ttlSeconds) {
  return json::serialize(json::object{{"TTL", std::to_string(ttlSeconds)}});
}

std::string KeepAliveRequest(std::int64_t lease) {
  return json::serialize(json::object{{"ID", std::to_string(lease)}});
}

// Watches from the prefix up to PrefixEnd, so "a/" covers "a/x" but not "a0".
std::string WatchRequest(std::string_view prefix, std::int64_t startRevision) {
  json::object create{{"key", Base64Json(prefix)}, {"range_end", Base64Json(PrefixEnd(prefix))}};
  // Left out for 0 or less, which makes etcd start with changes from now on. A caller resuming
  // after revision 41 passes 42, as the start itself is included.
  if (startRevision > 0) create["start_revision"] = std::to_string(startRevision);
  return json::serialize(json::object{{"create_request", std::move(create)}});
}

// Builds an atomic step: etcd runs the success list when all compares hold and otherwise the
// failure list. The order of operations is kept, which is what lets callers match ParseTxn's
// ranges to their requests.
std::string TxnRequest(const std::vector<Compare>& compares, const std::vector<Operation>& success,
                       const std::vector<Operation>& failure) {
  json::array compareList;
  for (const auto& compare : compares) {
    // Equality is the only comparison offered. A create revision equal to 0 is etcd's way to say
    // that the key does not exist.
    json::object item{{"key", Base64Json(compare.key)}, {"result", "EQUAL"}};
    const std::string value = std::to_string(compare.equals);
    // The target and the field with the value must name the same property, so each case sets both
    // together.
    switch (compare.target) {
      case Compare::Target::CreateRevision:
        item["target"] = "CREATE";
        item["create_revision"] = value;
        break;
      case Compare::Target::ModRevision:
        item["target"] = "MOD";
        item["mod_revision"] = value;
        break;
      case Compare::Target::Lease:
        item["target"] = "LEASE";
        item["lease"] = value;
        break;
    }
    compareList.push_back(std::move(item));
  }
  json::array successList;
  for (const auto& operation : success) successList.push_back(OperationJson(operation));
  json::array failureList;
  for (const auto& operation : failure) failureList.push_back(OperationJson(operation));
  // Empty lists are written as [], so a transaction without compares is valid and takes the
  // success branch.
  return json::serialize(json::object{{"compare", std::move(compareList)},
                                      {"success", std::move(successList)},
                                      {"failure", std::move(failureList)}});
}

}  // namespace quarl::cluster
