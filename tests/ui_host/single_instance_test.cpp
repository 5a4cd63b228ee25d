// One instance per user: a later launch hands its arguments to the running one over the runtime socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/test_env.h"
#include "ui_host/single_instance.h"

namespace zembra::ui_host {
namespace {

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
  SingleInstance::Callback callback() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(mu);
      launches.push_back(std::move(l));
      cv.notify_all();
    };
  }
};

bool is_primary(const auto& acquired) {
  return std::holds_alternative<std::unique_ptr<SingleInstance>>(acquired);
}

TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsAndWorkingFolder) {
  test::TempDir dir;
  Inbox inbox;
  auto first = SingleInstance::acquire(dir.path(), {{"--headless"}, "/a"}, inbox.callback());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(is_primary(*first));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kInstanceSocketName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is private to the user";

  auto second = SingleInstance::acquire(dir.path(), {{"--flag", "a b"}, "/home/x"}, {});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(is_primary(*second));
  std::unique_lock lock(inbox.mu);
  // The hand-over returns only after the running instance took the message.
  ASSERT_EQ(inbox.launches.size(), 1u);
  EXPECT_EQ(inbox.launches[0].args, (std::vector<std::string>{"--flag", "a b"}));
  EXPECT_EQ(inbox.launches[0].cwd, "/home/x");
}

TEST(SingleInstance, TheNextLaunchAfterTheFirstEndedRunsOnItsOwn) {
  test::TempDir dir;
  Inbox inbox;
  {
    auto first = SingleInstance::acquire(dir.path(), {}, inbox.callback());
    ASSERT_TRUE(first && is_primary(*first));
  }
  // A socket file left behind (an instance that crashed) does not confuse the next one.
  test::write_file(dir.path() / kInstanceSocketName, "stale");
  auto next = SingleInstance::acquire(dir.path(), {}, inbox.callback());
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(is_primary(*next));
}

TEST(SingleInstance, SimultaneousLaunchesYieldExactlyOnePrimary) {
  test::TempDir dir;
  Inbox inbox;
  constexpr int kLaunches = 6;
  std::vector<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver>> results(kLaunches);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i) {
    threads.emplace_back([&, i] {
      auto r = SingleInstance::acquire(dir.path(), {{std::to_string(i)}, "/"}, inbox.callback());
      if (!r) ++failures;
      else results[i] = std::move(*r);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  int primaries = 0;
  for (const auto& r : results) primaries += is_primary(r) && std::get<0>(r) != nullptr ? 1 : 0;
  EXPECT_EQ(primaries, 1);
  std::lock_guard lock(inbox.mu);
  EXPECT_EQ(inbox.launches.size(), static_cast<std::size_t>(kLaunches - 1));
}

// A holder of the lock with no socket: a killed instance the kernel has not torn down yet (or one that
// hangs). `release_after` lets the lock go; zero keeps it.
struct EndingHolder {
  int fd;
  std::thread releaser;
  EndingHolder(const std::filesystem::path& dir, std::chrono::milliseconds release_after) {
    fd = ::open((dir / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    if (release_after.count() > 0)
      releaser = std::thread([this, release_after] {
        std::this_thread::sleep_for(release_after);
        ::close(fd);
        fd = -1;
      });
  }
  ~EndingHolder() {
    if (releaser.joinable()) releaser.join();
    if (fd >= 0) ::close(fd);
  }
};

TEST(SingleInstance, ALaunchWhileTheLastInstanceIsStillEndingWaitsForItsLock) {
  using namespace std::chrono_literals;
  {  // The holder lets go after a while: the new launch becomes the instance instead of failing.
    test::TempDir dir;
    Inbox inbox;
    EndingHolder holder(dir.path(), 800ms);
    auto next = SingleInstance::acquire(dir.path(), {}, inbox.callback());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(is_primary(*next));
  }
  {  // A holder that never answers nor lets go: a clear error once the wait is over.
    test::TempDir dir;
    EndingHolder holder(dir.path(), 0ms);
    const auto start = std::chrono::steady_clock::now();
    auto next = SingleInstance::acquire(dir.path(), {}, {}, 300ms);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message, "SINGLE_INSTANCE: another instance holds the lock but does not answer");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
}  // namespace zembra::ui_host
