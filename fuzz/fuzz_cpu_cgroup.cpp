// The readers of the kernel's cgroup texts on arbitrary input: /proc/self/cgroup and
// /proc/self/mountinfo (split at the first NUL), cpu.max, and the v1 quota and period. A cgroup
// found is of the mount it names, its directory at or below the mount point; a quota is positive.
#include "runtime/usable_cpus.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quarl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = std::min(text.find('\0'), text.size());
  const auto first = text.substr(0, split);
  const auto second = text.substr(std::min(split + 1, text.size()));
  if (const auto cgroup = runtime::FindCpuCgroup(first, second)) {
    const auto& mount = cgroup->mountPoint;
    const auto [outside, _] = std::mismatch(mount.begin(), mount.end(), cgroup->directory.begin(),
                                            cgroup->directory.end());
    if (outside != mount.end()) std::abort();
  }
  for (const auto quota : {runtime::QuotaOfCpuMax(text), runtime::QuotaOfCfs(first, second)}) {
    if (quota && !(*quota > 0)) std::abort();
  }
  if (const auto threads = runtime::ParseThreadCount(text)) {
    if (*threads < 1 || *threads > runtime::MostThreads) std::abort();
  }
  return 0;
}
