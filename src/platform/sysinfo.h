#pragma once
// System information from /proc and statvfs: disks, processor load, memory.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace zembra::platform::sysinfo {

struct Disk {
  std::string mount_point;
  std::string fs_type;
  std::string device;  // "major:minor"
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;  // the whole volume's free space, not limited to the caller's quota
};

// Mounted real file systems, one entry per device (the first mount of each), pseudo file systems skipped.
// A volume whose size cannot be read is left out.
std::vector<Disk> disks(const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

// Sum of free bytes over all disks (0 for none).
uint64_t total_free_bytes(const std::vector<Disk>& disks);

struct CpuTimes {
  uint64_t idle = 0;   // idle + iowait
  uint64_t total = 0;  // all jiffies
};
Result<CpuTimes> read_cpu_times(const std::filesystem::path& proc_stat = "/proc/stat");
// Machine-wide load between two samples, 0..100.
float cpu_usage_between(const CpuTimes& before, const CpuTimes& after);

struct Memory {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};
Result<Memory> read_memory(const std::filesystem::path& meminfo = "/proc/meminfo");

// The processors this process may run on (its affinity mask; at least 1).
unsigned usable_cpu_count();

// This process's resident memory in bytes (/proc/self/statm); 0 when it cannot be read.
std::uint64_t resident_bytes();

// The machine's id (systemd's /etc/machine-id, else D-Bus's copy), its first line; empty when neither
// can be read.
std::string machine_id(const std::vector<std::filesystem::path>& files = {"/etc/machine-id", "/var/lib/dbus/machine-id"});

}  // namespace zembra::platform::sysinfo
