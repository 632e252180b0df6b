#include "runtime/fd_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace quarl::runtime {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int FirstReservedDescriptor() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<int>::max();
  const auto open = std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max());
  const auto reserve = std::clamp<rlim_t>(open / 128, 16, 128);
  return static_cast<int>(open > reserve ? open - reserve : 0);
}

}  // namespace quarl::runtime
