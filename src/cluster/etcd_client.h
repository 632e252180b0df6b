// A client of etcd's v3 JSON gateway: one HTTP/1.1 request per call, each within a deadline, to
// the first of the cluster's endpoints that answers.
#pragma once

#include "cluster/etcd_reply.h"
#include "stream/error.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::cluster {

struct EtcdEndpoint {
  std::string host;
  unsigned short port = 0;
  std::string Url() const;
};

// "http://host:port[,http://host:port...]"; why not, when the list is no such thing.
stream::Result<std::vector<EtcdEndpoint>> ParseEndpoints(std::string_view list);

// One open watch: its messages, in order, as etcd sends them. A read waits as long as etcd
// stays quiet; Close (on the executor the reads run on) ends it at once.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  virtual boost::asio::awaitable<stream::Result<WatchReply>> Next() = 0;
  virtual void Close() = 0;
};

class EtcdClient {
 public:
  explicit EtcdClient(std::vector<EtcdEndpoint> endpoints,
                      std::chrono::steady_clock::duration deadline = std::chrono::seconds(2));

  boost::asio::awaitable<stream::Result<RangeReply>> Range(std::string key, std::string rangeEnd);
  boost::asio::awaitable<stream::Result<TxnReply>> Txn(std::string request);
  boost::asio::awaitable<stream::Result<LeaseReply>> Grant(std::int64_t ttlSeconds);
  boost::asio::awaitable<stream::Result<LeaseReply>> KeepAlive(std::int64_t lease);
  // Every change under `prefix` from `startRevision` on (0: from now). Opening has the
  // deadline; the stream then lives until it fails or is closed.
  boost::asio::awaitable<stream::Result<std::shared_ptr<WatchStream>>> Watch(
      std::string prefix, std::int64_t startRevision);

 private:
  // The reply body of a POST of `body` to `target`, from the first endpoint that gives one.
  boost::asio::awaitable<stream::Result<std::string>> Post(std::string target, std::string body);

  std::vector<EtcdEndpoint> endpoints_;
  std::chrono::steady_clock::duration deadline_;
  // The endpoint that answered last: tried first next time.
  std::atomic<std::size_t> preferred_{0};
};

// A reply body that does not read as etcd's.
boost::system::error_code BadReply();

}  // namespace quarl::cluster
