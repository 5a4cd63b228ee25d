// One instance per user: a later launch hands its arguments to the running one over the runtime socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace zembra::ui_host
