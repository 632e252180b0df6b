// A kernel pipe: where bytes wait between a splice(2) out of one socket and into another,
// without passing through user space.
#pragma once

#include "stream/error.h"

#include <cstddef>
#include <utility>

namespace quarl::stream {

class Pipe {
 public:
  // A pipe that holds at least `capacity` bytes, both ends non-blocking; an error where the
  // system has no descriptors (or memory) to spare.
  static std::pair<Pipe, Error> Open(std::size_t capacity);

  Pipe() = default;
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  explicit operator bool() const { return readEnd_ >= 0; }
  int ReadEnd() const { return readEnd_; }
  int WriteEnd() const { return writeEnd_; }

 private:
  Pipe(int readEnd, int writeEnd) : readEnd_(readEnd), writeEnd_(writeEnd) {}
  void Reset();

  int readEnd_ = -1;
  int writeEnd_ = -1;
};

}  // namespace quarl::stream
