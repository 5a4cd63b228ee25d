/*
 * Reads machine figures from Linux text files and system calls and returns them as plain structs
 * or numbers. Nothing is cached, so a load figure needs two read_cpu_times samples taken some time
 * apart and then handed to cpu_usage_between. Depending on the function, unreadable input gives a
 * failed Result, an empty value, 0, a skipped entry or a fallback count.
 */
#include "platform/sysinfo.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace zembra::platform::sysinfo {
namespace {

// Compared with the exact type word; overlay is absent, so a container's root file system still
// counts.
const std::set<std::string> kPseudo = {
    "proc",     "sysfs",   "tmpfs",    "devtmpfs",  "devpts",  "cgroup",     "cgroup2", "securityfs",
    "pstore",   "debugfs", "tracefs",  "configfs",  "fusectl", "mqueue",     "hugetlbfs", "bpf",
    "autofs",   "binfmt_misc", "nsfs", "rpc_pipefs", "ramfs", "efivarfs", "squashfs", "selinuxfs",
    "fuse.gvfsd-fuse", "fuse.portal", "nfsd"};

// mountinfo escapes blanks and backslashes as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three more characters must exist before they are read. For \040 the loop gives 0, 4, then 4
    // * 8 + 0 = 32, a blank; a backslash without three octal digits is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (int k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::vector<Disk> disks(const std::filesystem::path& mountinfo) {
  std::vector<Disk> out;
  std::set<std::string> seen;
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional fields...] - fstype source super-options
    std::istringstream ss(line);
    std::string id, parent, dev, root, mount, opts, word;
    if (!(ss >> id >> parent >> dev >> root >> mount >> opts)) continue;
    // The number of optional fields varies, so only the lone "-" tells where the type begins. On a
    // line without one, word ends up as something else and the next test drops the line.
    while (ss >> word && word != "-") {
    }
    std::string fstype;
    if (word != "-" || !(ss >> fstype)) continue;
    if (kPseudo.count(fstype) != 0) continue;
    // Bind mounts repeat a device number; listing one twice would inflate total_free_bytes.
    if (!seen.insert(dev).second) continue;
    Disk d;
    d.mount_point = unescape(mount);
    d.fs_type = fstype;
    d.device = dev;
    struct statvfs st {};
    if (::statvfs(d.mount_point.c_str(), &st) != 0) continue;
    // Block counts are in units of f_frsize, and the cast widens before multiplying so large
    // volumes cannot overflow a narrower type.
    d.total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    d.free_bytes = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
    if (d.total_bytes == 0) continue;
    out.push_back(std::move(d));
  }
  return out;
}

uint64_t total_free_bytes(const std::vector<Disk>& disks) {
  uint64_t sum = 0;
  for (const Disk& d : disks) sum += d.free_bytes;
  return sum;
}

Result<CpuTimes> read_cpu_times(const std::filesystem::path& proc_stat) {
  std::ifstream in(proc_stat);
  std::string label;
  // The first line holds the machine-wide sums; a single core's label, such as cpu0, is not
  // accepted.
  if (!(in >> label) || label != "cpu") return fail("cannot read processor counters from " + proc_stat.string());
  std::string rest;
  std::getline(in, rest);
  std::istringstream ss(rest);
  CpuTimes t;
  uint64_t v = 0;
  // i is the column. "10 0 5 80 5 0 0 0 3 0" gives total 100 and idle 80 + 5 = 85; the trailing 3
  // is not added again.
  for (int i = 0; ss >> v; ++i) {
    // user nice system idle iowait irq softirq steal guest guest_nice; guest time is already in user/nice.
    if (i >= 8) break;
    t.total += v;
    if (i == 3 || i == 4) t.idle += v;
  }
  if (t.total == 0) return fail("cannot read processor counters from " + proc_stat.string());
  return t;
}

float cpu_usage_between(const CpuTimes& before, const CpuTimes& after) {
  // Also prevents a division by zero and an unsigned wrap when the samples are equal or swapped.
  if (after.total <= before.total) return 0.0f;
  const double total = static_cast<double>(after.total - before.total);
  // The iowait counter may go down between samples, which would wrap the subtraction. With total
  // up by 100 and idle up by 60, the result is 40.
  const double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0.0;
  double busy = (total - idle) / total * 100.0;
  if (busy < 0) busy = 0;
  if (busy > 100) busy = 100;
  return static_cast<float>(busy);
}

Result<Memory> read_memory(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo);
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  Memory m;
  bool have_total = false, have_avail = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    if (!(ss >> key >> kb)) continue;
    if (key == "MemTotal:") {
      m.total_bytes = kb * 1024;
      have_total = true;
    } else if (key == "MemAvailable:") {
      m.available_bytes = kb * 1024;
      have_avail = true;
    }
  }
  // Old kernels do not report MemAvailable; the call then fails instead of claiming that 0 bytes
  // are available.
  if (!have_total || !have_avail || m.total_bytes == 0) return fail("cannot read memory figures from " + meminfo.string());
  return m;
}

unsigned usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Reached when the mask cannot be read, for instance because the machine has more processors
  // than cpu_set_t holds. hardware_concurrency may return 0, hence the max.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  // statm counts pages, so 2500 resident pages of 4096 bytes give 10240000.
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string machine_id(const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string line;
    if (in && std::getline(in, line)) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
      // A blank first line does not end the search; the next file is tried.
      if (!line.empty()) return line;
    }
  }
  return {};
}

}  // namespace zembra::platform::sysinfo
