// Buffers each thread keeps for reuse. A reader can then take a buffer only while it has bytes in
// hand, so that an idle connection holds none, and a busy one still pays no allocation, system
// call or fresh page for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quarl::stream {

// Keeps up to `Kept` buffers of `Size` bytes per thread: about as many as a thread's busiest
// moment had in use at once, never more than Kept x Size bytes.
template <std::size_t Size, std::size_t Kept>
class BufferCache {
 public:
  // Puts a buffer back on the shelf of the thread that lets it go; one of another size, or one
  // the shelf has no room for, is freed.
  struct GiveBack {
    std::size_t size = Size;
    void operator()(std::uint8_t* block) const noexcept {
      Shelf* shelf = ThisThreadsShelf();
      if (shelf && size == Size && shelf->count < Kept) {
        shelf->blocks[shelf->count++] = block;
      } else {
        delete[] block;
      }
    }
  };
  using Buffer = std::unique_ptr<std::uint8_t[], GiveBack>;

  // A buffer of `size` bytes, from the shelf when it has one of that size.
  static Buffer Take(std::size_t size = Size) {
    Shelf* shelf = ThisThreadsShelf();
    if (shelf && size == Size && shelf->count > 0) {
      return Buffer(shelf->blocks[--shelf->count], GiveBack{});
    }
    return Buffer(new std::uint8_t[size], GiveBack{size});
  }

 private:
  struct Shelf {
    std::array<std::uint8_t*, Kept> blocks{};
    std::size_t count = 0;
    ~Shelf() {
      for (std::size_t i = 0; i < count; ++i) delete[] blocks[i];
      ShelfGone() = true;
    }
  };
  // A buffer let go while its thread ends, after the shelf is gone, is simply freed.
  static bool& ShelfGone() {
    thread_local bool gone = false;  // trivially destructible: valid to the thread's last moment
    return gone;
  }
  static Shelf* ThisThreadsShelf() {
    if (ShelfGone()) return nullptr;
    thread_local Shelf shelf;
    return &shelf;
  }
};

}  // namespace quarl::stream
