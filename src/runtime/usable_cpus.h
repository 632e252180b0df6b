// How many CPUs the process may use: its affinity mask, bounded by its cgroup's CPU quota.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::runtime {

// The most event loops a setting may ask for.
inline constexpr unsigned MostThreads = 1024;

struct UsableCpus {
  unsigned affinity = 1;        // CPUs in the affinity mask
  std::optional<double> quota;  // the cgroup's CPU quota in CPUs (quota / period), when set

  // The affinity count, at most the quota rounded up (a quota of 1.5 CPUs is 2), at least 1.
  unsigned Count() const;
  // "2 CPUs in the affinity mask, no CPU quota" or "... a CPU quota of 1.5 CPUs".
  std::string Describe() const;
};

// Read now from the kernel: sched_getaffinity, and the quota of the process's cgroup and of the
// cgroups above it (the smallest counts), cgroup v2 or v1.
UsableCpus FindUsableCpus();

// A thread-count setting: a whole number from 1 to MostThreads, digits only.
std::optional<unsigned> ParseThreadCount(std::string_view text);

// The kernel's texts, parsed; nothing when no limit is set or the text is not of the form.
// cgroup v2 cpu.max: "QUOTA PERIOD" or "max PERIOD".
std::optional<double> QuotaOfCpuMax(std::string_view text);
// cgroup v1: cpu.cfs_quota_us ("-1" when unlimited) and cpu.cfs_period_us.
std::optional<double> QuotaOfCfs(std::string_view quota, std::string_view period);

// Where the CPU controller's files of the process's cgroup are: the cgroup's directory and the
// top of its hierarchy as mounted here, found from /proc/self/cgroup and /proc/self/mountinfo.
struct CpuCgroup {
  bool v2 = false;
  std::filesystem::path mountPoint;
  std::filesystem::path directory;  // mountPoint or below it
};
std::optional<CpuCgroup> FindCpuCgroup(std::string_view procSelfCgroup, std::string_view mountInfo);

}  // namespace quarl::runtime
