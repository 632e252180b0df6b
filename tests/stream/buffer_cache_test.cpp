#include "stream/buffer_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>
#include <vector>

// Array allocations of the sizes the tests' caches use are counted while alive, so that a test
// can tell a buffer kept for reuse from one freed. Every array allocation of this executable
// passes through here, with its size in a header in front of the block.
namespace {

constexpr std::size_t FirstCountedSize = 1001;
constexpr std::size_t CountedSizes = 8;
constexpr std::size_t HeaderSize = alignof(std::max_align_t);
std::array<std::atomic<int>, CountedSizes> liveBlocks{};

std::atomic<int>* CounterFor(std::size_t size) {
  if (size < FirstCountedSize || size >= FirstCountedSize + CountedSizes) return nullptr;
  return &liveBlocks[size - FirstCountedSize];
}

}  // namespace

void* operator new[](std::size_t size) {
  void* block = std::malloc(HeaderSize + size);
  if (!block) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  if (auto* counter = CounterFor(size)) ++*counter;
  return static_cast<char*>(block) + HeaderSize;
}

void operator delete[](void* pointer) noexcept {
  if (!pointer) return;
  void* block = static_cast<char*>(pointer) - HeaderSize;
  if (auto* counter = CounterFor(*static_cast<std::size_t*>(block))) --*counter;
  std::free(block);
}

void operator delete[](void* pointer, std::size_t) noexcept {
  operator delete[](pointer);
}

namespace quarl::stream {
namespace {

template <std::size_t Size>
int LiveBlocks() {
  return liveBlocks[Size - FirstCountedSize].load();
}

TEST(BufferCacheTest, AGivenBackBufferIsTheNextOneTaken) {
  using Cache = BufferCache<1001, 4>;
  auto first = Cache::Take();
  std::uint8_t* const address = first.get();
  first.reset();
  EXPECT_EQ(LiveBlocks<1001>(), 1) << "kept for reuse, not freed";
  auto second = Cache::Take();
  EXPECT_EQ(second.get(), address);
  EXPECT_EQ(LiveBlocks<1001>(), 1) << "nothing new allocated";

  // Of another size: allocated for the caller and freed when given back, never kept.
  auto odd = Cache::Take(1002);
  EXPECT_EQ(LiveBlocks<1002>(), 1);
  odd.reset();
  EXPECT_EQ(LiveBlocks<1002>(), 0);
}

TEST(BufferCacheTest, AThreadKeepsNoMoreThanItsBound) {
  constexpr std::size_t Kept = 3;
  using Cache = BufferCache<1003, Kept>;
  std::vector<Cache::Buffer> taken;
  for (std::size_t i = 0; i < Kept + 2; ++i) taken.push_back(Cache::Take());
  EXPECT_EQ(LiveBlocks<1003>(), static_cast<int>(Kept + 2));
  taken.clear();
  EXPECT_EQ(LiveBlocks<1003>(), static_cast<int>(Kept)) << "the buffers beyond the bound are freed";
}

TEST(BufferCacheTest, AThreadsShelfIsFreedWithItAndLaterBuffersAreFreedAtOnce) {
  using Cache = BufferCache<1004, 4>;
  // Made before the thread's shelf, so destroyed after it: it lets its buffer go as the thread
  // ends, when the shelf is gone already.
  struct LateHolder {
    Cache::Buffer buffer;
  };
  std::thread worker([] {
    thread_local LateHolder holder;
    auto kept = Cache::Take();
    holder.buffer = Cache::Take();
    kept.reset();  // on the shelf until the thread ends
  });
  worker.join();
  EXPECT_EQ(LiveBlocks<1004>(), 0);
}

}  // namespace
}  // namespace quarl::stream
