/*
 * Owns both ends of a kernel pipe, with -1 marking an end not held, so that each descriptor is
 * closed once however the object moves.
 */
#include "stream/pipe.h"

#include <boost/system/system_category.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quarl::stream {

std::pair<Pipe, Error> Pipe::Open(std::size_t capacity) {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    return {Pipe{}, error_code(errno, boost::system::system_category())};
  }
  // Owned from here on, so a failure below closes both ends on return.
  Pipe pipe(ends[0], ends[1]);
  // The default (16 pages) is less than one relay read; the system may round up.
  if (::fcntl(pipe.writeEnd_, F_SETPIPE_SZ, static_cast<int>(capacity)) < 0) {
    // errno is read before the destructor of `pipe` calls close, which could overwrite it.
    return {Pipe{}, error_code(errno, boost::system::system_category())};
  }
  return {std::move(pipe), Error{}};
}

Pipe::Pipe(Pipe&& other) noexcept
    : readEnd_(std::exchange(other.readEnd_, -1)), writeEnd_(std::exchange(other.writeEnd_, -1)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  // Without this check a self-move would close the very ends it should keep.
  if (this != &other) {
    Reset();
    readEnd_ = std::exchange(other.readEnd_, -1);
    writeEnd_ = std::exchange(other.writeEnd_, -1);
  }
  return *this;
}

Pipe::~Pipe() {
  Reset();
}

void Pipe::Reset() {
  if (readEnd_ >= 0) ::close(readEnd_);
  if (writeEnd_ >= 0) ::close(writeEnd_);
  readEnd_ = writeEnd_ = -1;
}

}  // namespace quarl::stream
