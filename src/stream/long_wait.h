// A handler for a wait that may last as long as a connection stays idle.
#pragma once

#include <boost/asio/bind_allocator.hpp>

#include <cstddef>
#include <new>
#include <utility>

namespace quarl::stream {

// Memory of exactly the size asked for. (Asio gives an operation whose handler has no allocator
// of its own, or std::allocator, a block recycled on its thread when one is big enough.)
template <typename T>
struct OwnSizeAllocator {
  using value_type = T;
  OwnSizeAllocator() = default;
  template <typename U>
  OwnSizeAllocator(const OwnSizeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* block, std::size_t) noexcept { ::operator delete(block); }
  friend bool operator==(OwnSizeAllocator, OwnSizeAllocator) { return true; }
};

// A small wait would otherwise hold a block sized for the thread's biggest recent operation (a
// gathered write) for as long as it waits: an idle connection's waits (its sockets' readiness,
// its keep-alive) get blocks of their own size.
template <typename Handler>
auto LongWait(Handler handler) {
  return boost::asio::bind_allocator(OwnSizeAllocator<void>(), std::move(handler));
}

}  // namespace quarl::stream
