/*
 * Feeds hand-written mountinfo, stat and meminfo texts from a temporary folder to the parsers, so
 * most expected numbers do not depend on the host. Disk sizes come from the actual file system and
 * are therefore only checked to be above zero. The processor and memory tests end with a read from
 * the default path, which needs the host's own files.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace si = zembra::platform::sysinfo;
using zembra::test::TempDir;
using zembra::test::write_file;

TEST(SysInfo, DisksAreRealFileSystemsOncePerDevice) {
  TempDir dir;
  const std::string root = dir.path().string();
  // The temp folder stands in for two mounts of one device; /proc and a tmpfs are pseudo file systems.
  write_file(dir / "mountinfo",
             "22 1 8:1 / " + root + " rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
             "23 22 8:1 /sub " + root + " rw - ext4 /dev/sda1 rw\n"
             "24 22 0:5 / /proc rw - proc proc rw\n"
             "25 22 0:6 / /run rw - tmpfs tmpfs rw\n"
             "26 22 8:2 / /nonexistent/mount rw - ext4 /dev/sda2 rw\n"
             "garbage line\n");
  auto disks = si::disks(dir / "mountinfo");
  // One of six lines survives: the second repeats device 8:1, two are pseudo file systems, one
  // mount point does not exist and the last does not parse.
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].mount_point, root);
  EXPECT_EQ(disks[0].device, "8:1");
  EXPECT_GT(disks[0].total_bytes, 0u);
  EXPECT_EQ(si::total_free_bytes(disks), disks[0].free_bytes);
  EXPECT_EQ(si::total_free_bytes({}), 0u);
}

TEST(SysInfo, MountPointsWithEscapedBlanks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "my disk");
  // The kernel writes a blank in a mount path as octal \040; the parser has to decode it to reach
  // the real folder.
  std::string escaped = (dir / "my\\040disk").string();
  write_file(dir / "mountinfo", "22 1 8:1 / " + escaped + " rw - ext4 /dev/sda1 rw\n");
  auto disks = si::disks(dir / "mountinfo");
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].mount_point, (dir / "my disk").string());
}

TEST(SysInfo, ProcessorLoadBetweenTwoSamples) {
  TempDir dir;
  write_file(dir / "stat1", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3\n");
  // Idle grows by 50 and I/O wait by 50, user and system by 100 each.
  write_file(dir / "stat2", "cpu  200 0 200 750 150 0 0 0 0 0\n");
  auto a = si::read_cpu_times(dir / "stat1");
  auto b = si::read_cpu_times(dir / "stat2");
  ASSERT_TRUE(a && b);
  // 300 jiffies passed, 100 of them idle or waiting: two thirds busy.
  EXPECT_NEAR(si::cpu_usage_between(*a, *b), 66.666f, 0.01f);
  // With the samples swapped the counters run backwards; the result is 0, not a negative or
  // wrapped share.
  EXPECT_EQ(si::cpu_usage_between(*b, *a), 0.0f);
  write_file(dir / "bad", "intr 1 2 3\n");
  EXPECT_FALSE(si::read_cpu_times(dir / "bad").has_value());
  EXPECT_TRUE(si::read_cpu_times().has_value());
}

TEST(SysInfo, MemoryFromMeminfo) {
  TempDir dir;
  write_file(dir / "meminfo", "MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable:    4000 kB\n");
  auto m = si::read_memory(dir / "meminfo");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->total_bytes, 16000u * 1024);
  EXPECT_EQ(m->available_bytes, 4000u * 1024);
  write_file(dir / "partial", "MemTotal: 16000 kB\n");
  // A missing MemAvailable gives no result at all rather than a half-filled one.
  EXPECT_FALSE(si::read_memory(dir / "partial").has_value());
  EXPECT_TRUE(si::read_memory().has_value());
}
