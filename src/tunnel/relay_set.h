// The live relays of one tunnel server, so that something can always end them.
#pragma once

#include "stream/stream_conn.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quarl::tunnel {

// A relay joins when its connection is taken from the endpoint and leaves when it has ended:
// one insert and one erase per connection, nothing per byte. Ending a relay is a signal (its
// client connection is closed, which ends both of its directions), never a poll.
class RelaySet : public std::enable_shared_from_this<RelaySet> {
 public:
  // A relay's place in the set, held by whatever runs the relay; leaving is its destruction.
  class Membership {
   public:
    Membership(std::shared_ptr<RelaySet> set, std::uint64_t id) : set_(std::move(set)), id_(id) {}
    ~Membership() { set_->Leave(id_); }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

   private:
    std::shared_ptr<RelaySet> set_;
    std::uint64_t id_;
  };

  std::shared_ptr<Membership> Join(std::shared_ptr<stream::StreamConn> client);
  std::size_t Size() const;
  // Closes every member's client connection, each on its own executor, and returns at once.
  void CloseAll(stream::CloseCause cause = stream::CloseCause::Normal);
  // Calls `callback` once, as soon as the set is empty: at once when it is now. A callback not
  // yet called is replaced.
  void WhenEmpty(std::function<void()> callback);

 private:
  void Leave(std::uint64_t id);

  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<stream::StreamConn>> members_;
  std::function<void()> whenEmpty_;
};

}  // namespace quarl::tunnel
