// The kernel's texts about CPU limits, as the pool reads them, and the count it makes of them.
#include "runtime/usable_cpus.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace quarl::runtime {
namespace {

TEST(UsableCpus, CgroupV2CpuMax) {
  const struct {
    std::string_view text;
    std::optional<double> quota;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2.0},
      {"150000 100000\n", 1.5},
      {"50000 100000", 0.5},
      {"  400000   100000  \n", 4.0},
      {"0 100000\n", std::nullopt},
      {"-1 100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"100000\n", std::nullopt},
      {"", std::nullopt},
      {"100000 100000 100000\n", std::nullopt},
      {"1e5 100000\n", std::nullopt},
      {"100000x 100000\n", std::nullopt},
      {"max\n", std::nullopt},
      {"99999999999999999999 100000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotaOfCpuMax(c.text), c.quota) << '"' << c.text << '"';
  }
}

TEST(UsableCpus, CgroupV1CfsQuotaAndPeriod) {
  const struct {
    std::string_view quota;
    std::string_view period;
    std::optional<double> cpus;
  } cases[] = {
      {"-1\n", "100000\n", std::nullopt},   {"300000\n", "100000\n", 3.0},
      {"250000\n", "100000\n", 2.5},        {"1000\n", "100000\n", 0.01},
      {"300000\n", "0\n", std::nullopt},    {"300000\n", "\n", std::nullopt},
      {"lots\n", "100000\n", std::nullopt}, {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotaOfCfs(c.quota, c.period), c.cpus)
        << '"' << c.quota << "\" \"" << c.period << '"';
  }
}

TEST(UsableCpus, CountIsTheMaskBoundedByTheQuotaRoundedUp) {
  const struct {
    unsigned affinity;
    std::optional<double> quota;
    unsigned count;
    std::string_view says;
  } cases[] = {
      {8, std::nullopt, 8, "8 CPUs in the affinity mask, no CPU quota"},
      {8, 2.0, 2, "8 CPUs in the affinity mask, a CPU quota of 2 CPUs"},
      {8, 1.5, 2, "8 CPUs in the affinity mask, a CPU quota of 1.5 CPUs"},
      {8, 0.01, 1, "8 CPUs in the affinity mask, a CPU quota of 0.01 CPUs"},
      {2, 6.0, 2, "2 CPUs in the affinity mask, a CPU quota of 6 CPUs"},
      {1, 1.0, 1, "1 CPU in the affinity mask, a CPU quota of 1 CPU"},
      {4, 1e12, 4, "4 CPUs in the affinity mask, a CPU quota of 1e+12 CPUs"},
  };
  for (const auto& c : cases) {
    const UsableCpus cpus{c.affinity, c.quota};
    EXPECT_EQ(cpus.Count(), c.count) << c.says;
    EXPECT_EQ(cpus.Describe(), c.says);
  }
}

TEST(UsableCpus, ThreadCountSetting) {
  const struct {
    std::string_view text;
    std::optional<unsigned> count;
  } cases[] = {
      {"1", 1u},
      {"3", 3u},
      {"1024", 1024u},
      {"0012", 12u},
      {"0", std::nullopt},
      {"1025", std::nullopt},
      {"", std::nullopt},
      {"-2", std::nullopt},
      {"+2", std::nullopt},
      {" 2", std::nullopt},
      {"2 ", std::nullopt},
      {"2.0", std::nullopt},
      {"two", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseThreadCount(c.text), c.count) << '"' << c.text << '"';
  }
}

constexpr std::string_view HybridMounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
constexpr std::string_view UnifiedMounts =
    "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";

TEST(UsableCpus, FindsTheCgroupDirectoryOfTheCpuController) {
  const struct {
    std::string_view membership;
    std::string_view mounts;
    std::optional<CpuCgroup> cgroup;
  } cases[] = {
      // cgroup v2 only, as systemd sets it up.
      {"0::/system.slice/quarl.service\n", UnifiedMounts,
       CpuCgroup{true, "/sys/fs/cgroup", "/sys/fs/cgroup/system.slice/quarl.service"}},
      // A container with its own cgroup namespace: its cgroup is the mount's top.
      {"0::/\n", UnifiedMounts, CpuCgroup{true, "/sys/fs/cgroup", "/sys/fs/cgroup"}},
      // Hybrid: the cpu controller is on v1, whatever the v2 line says.
      {"9:cpuset:/\n4:cpu,cpuacct:/user.slice\n0::/user.slice\n", HybridMounts,
       CpuCgroup{false, "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu,cpuacct/user.slice"}},
      // v1 in a container that sees its host's path, the mount showing from that path down.
      {"4:cpu,cpuacct:/docker/abc\n",
       "50 40 0:33 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
       CpuCgroup{false, "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu"}},
      {"4:cpu,cpuacct:/docker/abc/inner\n",
       "50 40 0:33 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
       CpuCgroup{false, "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu/inner"}},
      // A cgroup outside what the mount shows, or one climbing out of it: the mount's top.
      {"4:cpu:/other\n", "50 40 0:33 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       CpuCgroup{false, "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu"}},
      {"0::/../../etc\n", UnifiedMounts, CpuCgroup{true, "/sys/fs/cgroup", "/sys/fs/cgroup"}},
      // "cpuacct" or "cpuset" is not the cpu controller.
      {"3:cpuacct:/a\n", HybridMounts, std::nullopt},
      // No mount of the hierarchy, or texts of no known form.
      {"0::/a\n", HybridMounts.substr(0, HybridMounts.find("46 ")), std::nullopt},
      {"0::/a\n", "", std::nullopt},
      {"", UnifiedMounts, std::nullopt},
      {"garbage\n", UnifiedMounts, std::nullopt},
      {"0::relative\n", UnifiedMounts, std::nullopt},
      {"0::/a\n", "29 23 0:26 / /sys/fs/cgroup - cgroup2\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = FindCpuCgroup(c.membership, c.mounts);
    ASSERT_EQ(found.has_value(), c.cgroup.has_value()) << c.membership;
    if (!found) continue;
    EXPECT_EQ(found->v2, c.cgroup->v2) << c.membership;
    EXPECT_EQ(found->mountPoint, c.cgroup->mountPoint) << c.membership;
    EXPECT_EQ(found->directory, c.cgroup->directory) << c.membership;
  }
}

// This process's own figures: the mask the kernel reports, and a count within it.
TEST(UsableCpus, ThisProcessCountsItsAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const UsableCpus cpus = FindUsableCpus();
  EXPECT_EQ(cpus.affinity, static_cast<unsigned>(CPU_COUNT(&set)));
  EXPECT_GE(cpus.Count(), 1u);
  EXPECT_LE(cpus.Count(), cpus.affinity);
}

}  // namespace
}  // namespace quarl::runtime
