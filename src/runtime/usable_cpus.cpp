/*
 * Works out how many CPUs the process can use by combining the kernel's affinity mask with its
 * cgroup's CPU quota. FindUsableCpus reads two /proc/self files, FindCpuCgroup turns their text
 * into a directory, and SmallestQuota climbs from there to the mount point. The parsers take text
 * rather than paths and give nullopt for what does not fit, so when no cgroup is found the quota
 * stays unset and Count falls back to the mask. No state is kept between calls.
 */
#include "runtime/usable_cpus.h"

#include <fmt/format.h>

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace quarl::runtime {

namespace {

std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// The words of `text` between runs of `separator`.
std::vector<std::string_view> Words(std::string_view text, char separator) {
  // The words are views into the caller's buffer, which must outlive them.
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const auto end = std::min(text.find(separator), text.size());
    if (end > 0) words.push_back(text.substr(0, end));
    // When no separator is left, end equals the size; the clamp keeps end + 1 from overrunning and
    // empties the text, which ends the loop.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return words;
}

std::optional<long long> WholeNumber(std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12x" fails, as does a trailing newline; callers trim
  // first. A minus sign is accepted.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> Ratio(std::optional<long long> quota, std::optional<long long> period) {
  // Also drops cgroup v1's "-1" for unlimited, and keeps a zero period out of the division.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

bool Lists(std::string_view commaList, std::string_view item) {
  const auto items = Words(commaList, ',');
  // Compares whole items, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The whole file, or nothing when it cannot be read (a controller not mounted, no such cgroup).
std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::optional<double> QuotaIn(const CpuCgroup& cgroup, const std::filesystem::path& directory) {
  if (cgroup.v2) {
    const auto text = ReadFile(directory / "cpu.max");
    return text ? QuotaOfCpuMax(*text) : std::nullopt;
  }
  const auto quota = ReadFile(directory / "cpu.cfs_quota_us");
  const auto period = ReadFile(directory / "cpu.cfs_period_us");
  return quota && period ? QuotaOfCfs(*quota, *period) : std::nullopt;
}

// A limit set on a cgroup above the process's holds for it too: the smallest one counts.
std::optional<double> SmallestQuota(const CpuCgroup& cgroup) {
  std::optional<double> smallest;
  for (auto directory = cgroup.directory;; directory = directory.parent_path()) {
    if (const auto quota = QuotaIn(cgroup, directory); quota && (!smallest || *quota < *smallest)) {
      smallest = quota;
    }
    // The mount point's own quota is read before stopping. The second test ends the climb at "/",
    // which is its own parent.
    if (directory == cgroup.mountPoint || directory == directory.parent_path()) break;
  }
  return smallest;
}

unsigned CpusInAffinityMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than the set; hardware_concurrency may then
  // return 0, hence the floor of 1.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    // More CPUs than a cpu_set_t holds: the mask is not what limits the process there.
    return std::max(1u, std::thread::hardware_concurrency());
  }
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

unsigned UsableCpus::Count() const {
  if (!quota) return affinity;
  const double rounded = std::ceil(*quota);
  // Comparing as doubles first means a huge quota is never cast to unsigned. With 8 CPUs in the
  // mask, a quota of 0.5 gives 1 and one of 12 gives 8.
  return rounded >= affinity ? affinity : std::max(1u, static_cast<unsigned>(rounded));
}

std::string UsableCpus::Describe() const {
  const std::string mask =
      fmt::format("{} CPU{} in the affinity mask", affinity, affinity == 1 ? "" : "s");
  if (!quota) return mask + ", no CPU quota";
  return fmt::format("{}, a CPU quota of {:g} CPU{}", mask, *quota, *quota == 1 ? "" : "s");
}

UsableCpus FindUsableCpus() {
  UsableCpus cpus;
  cpus.affinity = CpusInAffinityMask();
  const auto membership = ReadFile("/proc/self/cgroup");
  const auto mounts = ReadFile("/proc/self/mountinfo");
  if (membership && mounts) {
    if (const auto cgroup = FindCpuCgroup(*membership, *mounts))
      cpus.quota = SmallestQuota(*cgroup);
  }
  return cpus;
}

std::optional<unsigned> ParseThreadCount(std::string_view text) {
  // Four digits are enough for MostThreads. The digit test refuses the minus sign WholeNumber
  // would take; "0008" passes as 8.
  if (text.empty() || text.size() > 4 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto value = WholeNumber(text);
  if (!value || *value < 1 || *value > MostThreads) return std::nullopt;
  return static_cast<unsigned>(*value);
}

std::optional<double> QuotaOfCpuMax(std::string_view text) {
  // Untrimmed, the file's final newline would stick to the period and fail its parse. "150000
  // 100000\n" gives 1.5.
  const auto words = Words(Trimmed(text), ' ');
  if (words.size() != 2 || words[0] == "max") return std::nullopt;
  return Ratio(WholeNumber(words[0]), WholeNumber(words[1]));
}

std::optional<double> QuotaOfCfs(std::string_view quota, std::string_view period) {
  return Ratio(WholeNumber(Trimmed(quota)), WholeNumber(Trimmed(period)));
}

std::optional<CpuCgroup> FindCpuCgroup(std::string_view procSelfCgroup,
                                       std::string_view mountInfo) {
  // "ID:CONTROLLERS:PATH" per hierarchy; v2's is "0::PATH". Where the cpu controller is bound
  // to a v1 hierarchy (a hybrid layout), v2 has no cpu.max for it.
  std::optional<CpuCgroup> found;
  std::string_view path;
  for (const auto line : Words(procSelfCgroup, '\n')) {
    const auto first = line.find(':');
    // An npos is passed on, since npos + 1 wraps to 0 and would restart the search. Only two
    // colons split the line, so the path may contain more.
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto controllers = line.substr(first + 1, second - first - 1);
    if (Lists(controllers, "cpu")) {
      found = CpuCgroup{false, {}, {}};
      path = line.substr(second + 1);
      break;
    }
    // No break here: a later line with a v1 cpu controller must still replace this match.
    if (line.substr(0, first) == "0" && controllers.empty()) {
      found = CpuCgroup{true, {}, {}};
      path = line.substr(second + 1);
    }
  }
  if (!found || path.empty() || path.front() != '/') return std::nullopt;

  // "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS"
  for (const auto line : Words(mountInfo, '\n')) {
    const auto fields = Words(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields varies, so the type is located from the dash. These bounds
    // guarantee fields[3], fields[4] and dash[1] to dash[3]; a missing dash fails the second one.
    if (dash - fields.begin() < 5 || fields.end() - dash < 4) continue;
    const auto type = dash[1];
    const auto superOptions = dash[3];
    const bool cpuHierarchy =
        found->v2 ? type == "cgroup2" : (type == "cgroup" && Lists(superOptions, "cpu"));
    if (!cpuHierarchy) continue;
    const std::string_view root = fields[3];
    found->mountPoint = std::filesystem::path(fields[4]);
    // The mount shows the hierarchy from ROOT down; a cgroup outside it (a container that sees
    // its host's path) is taken to be the mount's top.
    std::string_view below;
    if (root == "/") {
      // The match must end at a component boundary: under root "/jobs", "/jobs/a" becomes "/a",
      // but "/jobs-2" is outside.
      below = path;
    } else if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/')) {
      below = path.substr(root.size());
    }
    // The leading slash has to go, because appending an absolute path with / would replace the
    // mount point.
    const auto relative = std::filesystem::path(below).relative_path();
    const auto directory =
        relative.empty() ? found->mountPoint : (found->mountPoint / relative).lexically_normal();
    // Normalising a path with ".." can leave the mount: "/../x" under /sys/fs/cgroup becomes
    // /sys/fs/x. Comparing by component detects this and falls back to the mount point, so
    // SmallestQuota's climb starts inside the mount.
    const auto [outside, _] = std::mismatch(found->mountPoint.begin(), found->mountPoint.end(),
                                            directory.begin(), directory.end());
    found->directory = outside == found->mountPoint.end() ? directory : found->mountPoint;
    return found;
  }
  return std::nullopt;
}

}  // namespace quarl::runtime
