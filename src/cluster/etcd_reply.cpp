#include "cluster/etcd_reply.h"

#include "utils/base64/base64.h"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <optional>
#include <utility>

namespace quarl::cluster {

namespace {

namespace json = boost::json;

using stream::Error;
using stream::InvalidInput;
using stream::Result;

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
// ({"error":{"message":".."}}), as an error with its message; none without a record.
Error ErrorRecord(const json::object& object) {
  const json::value* error = object.if_contains("error");
  if (!error) return {};
  const json::value* message = object.if_contains("message");
  if (const auto* inner = error->if_object()) message = inner->if_contains("message");
  if (message && message->is_string()) {
    return InvalidInput(fmt::format("etcd: {}", message->get_string()));
  }
  if (error->is_string()) return InvalidInput(fmt::format("etcd: {}", error->get_string()));
  return InvalidInput("etcd: an error without a message");
}

Result<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return InvalidInput(fmt::format("etcd reply is not JSON: {}", ec.message()));
  auto* object = value.if_object();
  if (!object) return InvalidInput("etcd reply is not a JSON object");
  if (auto error = ErrorRecord(*object)) return error;
  return std::move(*object);
}

// The message inside a streamed reply's {"result":...}.
Result<json::object> ParseResult(std::string_view text) {
  auto [object, error] = ParseObject(text);
  if (error) return error;
  auto* result = object.if_contains("result");
  if (!result || !result->is_object()) return InvalidInput("etcd reply has no result");
  return std::move(result->get_object());
}

// A reply without a header gives 0. Nullopt is kept for a header or revision of the wrong type,
// which callers turn into a fault.
std::optional<std::int64_t> HeaderRevision(const json::object& reply) {
  const json::value* header = reply.if_contains("header");
  if (!header) return 0;
  if (!header->is_object()) return std::nullopt;
  return Int64Field(header->get_object(), "revision");
}

Result<KeyValue> ReadKeyValue(const json::value& item) {
  const auto* object = item.if_object();
  if (!object) return InvalidInput("etcd key-value is not an object");
  KeyValue kv;
  for (auto [name, out] : {std::pair{"key", &kv.key}, std::pair{"value", &kv.value}}) {
    const json::value* field = object->if_contains(name);
    if (!field) continue;
    std::optional<std::string> bytes;
    if (field->is_string()) bytes = utils::DecodeBase64(field->get_string());
    if (!bytes) return InvalidInput(fmt::format("etcd {} is not base64", name));
    *out = std::move(*bytes);
  }
  const auto modRevision = Int64Field(*object, "mod_revision");
  if (!modRevision) return InvalidInput("etcd mod_revision is not a number");
  kv.modRevision = *modRevision;
  return kv;
}

Result<RangeReply> ReadRange(const json::object& object) {
  RangeReply reply;
  const auto revision = HeaderRevision(object);
  if (!revision) return InvalidInput("etcd revision is not a number");
  reply.revision = *revision;
  if (const json::value* kvs = object.if_contains("kvs")) {
    if (!kvs->is_array()) return InvalidInput("etcd kvs is not a list");
    for (const auto& item : kvs->get_array()) {
      auto [kv, error] = ReadKeyValue(item);
      if (error) return error;
      reply.kvs.push_back(std::move(kv));
    }
  }
  return reply;
}

Result<LeaseReply> ReadLease(const json::object& object) {
  const auto id = Int64Field(object, "ID");
  const auto ttl = Int64Field(object, "TTL");
  if (!id || !ttl) return InvalidInput("etcd lease figures are not numbers");
  return LeaseReply{*id, *ttl};
}

json::string Base64Json(std::string_view bytes) {
  return json::string(utils::EncodeBase64(bytes));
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

Result<RangeReply> ParseRange(std::string_view text) {
  auto [object, error] = ParseObject(text);
  if (error) return error;
  return ReadRange(object);
}

Result<TxnReply> ParseTxn(std::string_view text) {
  auto [object, error] = ParseObject(text);
  if (error) return error;
  TxnReply reply;
  reply.succeeded = BoolField(object, "succeeded");
  const auto revision = HeaderRevision(object);
  if (!revision) return InvalidInput("etcd revision is not a number");
  reply.revision = *revision;
  if (const json::value* responses = object.if_contains("responses")) {
    if (!responses->is_array()) return InvalidInput("etcd responses is not a list");
    for (const auto& item : responses->get_array()) {
      const auto* response = item.if_object();
      const json::value* range = response ? response->if_contains("response_range") : nullptr;
      if (!range) continue;
      if (!range->is_object()) return InvalidInput("etcd response_range is not an object");
      auto [read, rangeError] = ReadRange(range->get_object());
      if (rangeError) return rangeError;
      reply.ranges.push_back(std::move(read));
    }
  }
  return reply;
}

Result<LeaseReply> ParseLease(std::string_view text) {
  auto [object, error] = ParseObject(text);
  if (error) return error;
  return ReadLease(object);
}

Result<LeaseReply> ParseKeepAlive(std::string_view text) {
  auto [object, error] = ParseResult(text);
  if (error) return error;
  return ReadLease(object);
}

Result<WatchReply> ParseWatch(std::string_view text) {
  auto [object, error] = ParseResult(text);
  if (error) return error;
  WatchReply reply;
  reply.created = BoolField(object, "created");
  reply.canceled = BoolField(object, "canceled");
  const auto compacted = Int64Field(object, "compact_revision");
  const auto revision = HeaderRevision(object);
  if (!compacted || !revision) return InvalidInput("etcd revision is not a number");
  reply.compactRevision = *compacted;
  reply.revision = *revision;
  if (const json::value* events = object.if_contains("events")) {
    if (!events->is_array()) return InvalidInput("etcd events is not a list");
    for (const auto& item : events->get_array()) {
      const auto* event = item.if_object();
      const json::value* kv = event ? event->if_contains("kv") : nullptr;
      if (!kv) return InvalidInput("etcd event has no key-value");
      auto [read, kvError] = ReadKeyValue(*kv);
      if (kvError) return kvError;
      const json::value* type = event->if_contains("type");
      const bool deleted = type && type->is_string() && type->get_string() == "DELETE";
      reply.events.push_back(WatchEvent{deleted, std::move(read)});
    }
  }
  return reply;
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
