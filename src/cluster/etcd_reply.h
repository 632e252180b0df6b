// etcd's v3 JSON gateway, in words: the request bodies we send and the replies we read. Keys and
// values travel as base64; 64-bit numbers come back as strings, and fields at their zero value
// are left out.
#pragma once

#include "stream/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::cluster {

// The end of the key range that holds every key starting with `prefix`.
std::string PrefixEnd(std::string_view prefix);

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t modRevision = 0;
};

struct RangeReply {
  std::vector<KeyValue> kvs;
  std::int64_t revision = 0;  // the store's revision the reply was read at
};

struct TxnReply {
  bool succeeded = false;
  std::int64_t revision = 0;
  // What the range operations among the branch taken returned, in their order.
  std::vector<RangeReply> ranges;
};

struct LeaseReply {
  std::int64_t id = 0;
  std::int64_t ttl = 0;  // seconds left; 0: the lease is gone
};

struct WatchEvent {
  bool deleted = false;  // a delete, else a put
  KeyValue kv;
};

// One message of a watch stream.
struct WatchReply {
  bool created = false;
  bool canceled = false;
  // Set when the revision asked for is compacted away: nothing after it can be resumed.
  std::int64_t compactRevision = 0;
  std::int64_t revision = 0;
  std::vector<WatchEvent> events;
};

// Each reads one reply body; the error says why it is not such a reply (an error record of the
// gateway is given with its message).
stream::Result<RangeReply> ParseRange(std::string_view text);
stream::Result<TxnReply> ParseTxn(std::string_view text);
stream::Result<LeaseReply> ParseLease(std::string_view text);
// Lease keep-alive and watch messages come wrapped in {"result":...} (or {"error":...}).
stream::Result<LeaseReply> ParseKeepAlive(std::string_view text);
stream::Result<WatchReply> ParseWatch(std::string_view text);

// Request bodies.
std::string RangeRequest(std::string_view key, std::string_view rangeEnd = {});
std::string LeaseGrantRequest(std::int64_t ttlSeconds);
std::string KeepAliveRequest(std::int64_t lease);
std::string WatchRequest(std::string_view prefix, std::int64_t startRevision);

// A transaction: the comparisons that must all hold, the operations done when they do and
// those done when they do not.
struct Compare {
  enum class Target { CreateRevision, ModRevision, Lease };
  std::string key;
  Target target = Target::CreateRevision;
  std::int64_t equals = 0;  // compared for equality
};
struct Operation {
  enum class Kind { Put, Delete, Range };
  Kind kind = Kind::Put;
  std::string key;
  std::string value;       // Put
  std::int64_t lease = 0;  // Put: kept while the lease lives; 0: none
};
std::string TxnRequest(const std::vector<Compare>& compares, const std::vector<Operation>& success,
                       const std::vector<Operation>& failure);

}  // namespace quarl::cluster
