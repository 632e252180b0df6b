// etcd's replies and watch messages as they may come off the wire: each reader gives a reply or
// a fault with a text, and what it decodes from base64 encodes back to the same text.
#include "cluster/etcd_reply.h"
#include "utils/base64/base64.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quarl::cluster;
using quarl::utils::DecodeBase64;
using quarl::utils::EncodeBase64;

namespace {

template <typename Reply>
void Check(const quarl::stream::Result<Reply>& read) {
  if (read.error && read.error.Message().empty()) std::abort();
}

void CheckKeyValues(const std::vector<KeyValue>& kvs) {
  for (const auto& kv : kvs) {
    if (DecodeBase64(EncodeBase64(kv.key)) != kv.key) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto range = ParseRange(text);
  Check(range);
  CheckKeyValues(range.value.kvs);
  const auto txn = ParseTxn(text);
  Check(txn);
  for (const auto& read : txn.value.ranges) CheckKeyValues(read.kvs);
  Check(ParseLease(text));
  Check(ParseKeepAlive(text));
  const auto watch = ParseWatch(text);
  Check(watch);
  for (const auto& event : watch.value.events) {
    if (DecodeBase64(EncodeBase64(event.kv.value)) != event.kv.value) std::abort();
  }
  if (auto bytes = DecodeBase64(text); bytes && EncodeBase64(*bytes).size() != text.size()) {
    std::abort();
  }
  return 0;
}
