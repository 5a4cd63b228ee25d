// The system-and-communication context: the backend's recent WhatsApp chats read over loopback HTTP
// (header, time limit, every kind of reply), and the status block from memory and processor figures read
// from /proc-format files.
#include "query/live_context.h"

#include <gtest/gtest.h>

#include "embed/tests_async.h"
#include "support/stub_server.h"
#include "support/test_env.h"

namespace zembra {
namespace {

using namespace query::pipeline;
using test::StubReply;
using test::StubServer;

// Matching ignores case and looks for the phrase as written. "STATUSES" counts because it contains
// "status", while "statistics" does not contain it, and three blanks between "recent" and
// "activity" break that phrase.
TEST(SystemContext, TriggerWords) {
  struct Case {
    const char* text;
    bool wanted;
  } cases[] = {{"Give me my morning BRIEFING", true},
               {"what's the status of the server", true},
               {"Any Recent Activity?", true},
               {"recent   activity", false},
               {"statistics", false},
               {"STATUSES", true},
               {"hello", false}};
  for (const auto& c : cases) EXPECT_EQ(wants_system_context(c.text), c.wanted) << c.text;
}

TEST(SystemContext, StatusBlockRoundsEachFigureDownFirst) {
  const double gib = 1ull << 30;
  // 15.9 GiB total, 7.2 available: 15 total, 15 - 7 = 8 used.
  EXPECT_EQ(system_status_block(static_cast<std::uint64_t>(15.9 * gib), static_cast<std::uint64_t>(7.2 * gib), 12.34f),
            "[SYSTEM STATUS]\nMemory: 8GB / 15GB used\nCPU Load: 12.3%\nSovereign Node: Operational");
  // Zero total less zero available stays 0 and does not wrap round, and the load keeps its one
  // decimal place.
  EXPECT_EQ(system_status_block(0, 0, 0.0f),
            "[SYSTEM STATUS]\nMemory: 0GB / 0GB used\nCPU Load: 0.0%\nSovereign Node: Operational");
}

TEST(SystemContext, WhatsAppTextForEveryReply) {
  // Wraps a status and body as a call that succeeded. The two fail(...) rows stand for calls that
  // got no HTTP reply at all.
  auto reply = [](int status, std::string body) {
    return Result<platform::http::Response>(platform::http::Response{.status = status, .body = std::move(body)});
  };
  // Only a failed call reads as unreachable; a body that is not JSON, not an array or an empty
  // array means no activity. Values are printed as JSON, so a missing unread count shows as null,
  // a string count keeps its quotes and a quote inside a name is escaped.
  struct Case {
    Result<platform::http::Response> reply;
    std::string text;
  } cases[] = {
      {fail("connection refused"), "WhatsApp service unreachable."},
      {fail("timed out"), "WhatsApp service unreachable."},
      {reply(200, "[]"), "No recent WhatsApp activity."},
      {reply(200, R"({"name":"Ana"})"), "No recent WhatsApp activity."},
      {reply(200, "not json"), "No recent WhatsApp activity."},
      {reply(200, R"([{"name":"Ana","unread":2,"conversation":"see you at 5"},{"name":"Bo","conversation":"ok"}])"),
       "Chat: \"Ana\" (2 unread)\n\"see you at 5\"\n\nChat: \"Bo\" (null unread)\n\"ok\""},
      // The status is not looked at: an error page that is an array still counts.
      {reply(500, R"([{"name":"x\"y","unread":"3","conversation":["a"]}])"),
       "Chat: \"x\\\"y\" (\"3\" unread)\n[\"a\"]"},
      {reply(503, "Service Unavailable"), "No recent WhatsApp activity."},
  };
  for (const auto& c : cases) EXPECT_EQ(whatsapp_text(c.reply), c.text);
}

class SystemContextRequest : public ::testing::Test {
 protected:
  SystemContextRequest() {
    // In GiB, 16672358 kB is 15.9 and 7549747 kB is 7.2, which gives 15 total and 15 - 7 = 8 used.
    // MemFree is far smaller, so reading it instead of MemAvailable would show 15 used.
    test::write_file(dir_ / "meminfo", "MemTotal:       16672358 kB\nMemFree:  100 kB\nMemAvailable:    7549747 kB\n");
    // The first line sums to 1000 jiffies. Idle (700) and I/O wait (100) are not busy, which
    // leaves 200. The cpu0 line must not be added in.
    test::write_file(dir_ / "stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  }
  SystemContextOptions options() {
    // The 300 ms limit is far below the 3000 ms delay of the slow backend test, so that request
    // has to be given up.
    return {.local_secret = "s3cret", .url = "", .limit = std::chrono::milliseconds(300),
            .meminfo = dir_ / "meminfo", .proc_stat = dir_ / "stat"};
  }

  test::TempDir dir_;
  StubServer backend_;
  // Declared after backend_ because it needs the server's address, and destroyed before it. The
  // trailing slash must not be doubled: the stub answers at "/api/whatsapp/recent".
  test::ScopedEnv url_{"BACKEND_URL", backend_.url() + "/"};
};

TEST_F(SystemContextRequest, SegmentWithTheSecretHeaderAndFigures) {
  backend_.on("GET", "/api/whatsapp/recent",
              {.body = R"([{"name":"Ana","unread":1,"conversation":"Lunch tomorrow?"}])"});
  auto seg = run_now(system_and_communication_context(options()));
  EXPECT_EQ(seg.name, "SYSTEM_AND_COMMUNICATION_CONTEXT");
  EXPECT_EQ(seg.kind, 1);
  // First reading of this file: the load since boot, 200 busy of 1000.
  EXPECT_EQ(seg.text,
            "[SYSTEM STATUS]\nMemory: 8GB / 15GB used\nCPU Load: 20.0%\nSovereign Node: Operational\n\n"
            "[COMMUNICATION CONTEXT (WhatsApp)]\nChat: \"Ana\" (1 unread)\n\"Lunch tomorrow?\"\n\n"
            "Instruction: If there are unread messages, suggest a concise draft reply for the user to review.");
  // Checked before the second call below, which sends a request of its own.
  ASSERT_EQ(backend_.requests().size(), 1u);
  EXPECT_EQ(backend_.requests()[0].header("x-zembra-local"), "s3cret");

  // The next reading compares with the previous one: 100 more jiffies, 50 of them busy.
  test::write_file(dir_ / "stat", "cpu  150 0 100 750 100 0 0 0 0 0\n");
  // The options are built afresh, so the previous reading is kept outside them. Load since boot
  // would now be 250 of 1100, about 22.7%; 50.0% can only come from the difference of the two
  // readings.
  auto again = run_now(system_and_communication_context(options()));
  EXPECT_NE(again.text.find("CPU Load: 50.0%"), std::string::npos) << again.text;
}

TEST_F(SystemContextRequest, SlowOrAbsentBackendIsUnreachable) {
  backend_.on("GET", "/api/whatsapp/recent", {.body = "[]", .delay = std::chrono::milliseconds(3000)});
  const auto start = std::chrono::steady_clock::now();
  auto slow = run_now(system_and_communication_context(options()));
  // The bound lies below the stub's 3000 ms delay, so passing proves the call did not wait for the
  // reply, with room for a slow machine above the 300 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_NE(slow.text.find("[COMMUNICATION CONTEXT (WhatsApp)]\nWhatsApp service unreachable.\n\n"), std::string::npos);

  backend_.stop();
  auto absent = run_now(system_and_communication_context(options()));
  EXPECT_NE(absent.text.find("WhatsApp service unreachable."), std::string::npos);
  // Unreadable figures: zero.
  auto o = options();
  // Only the memory file is missing. The processor file is still readable, so the check stops
  // before the CPU line.
  o.meminfo = dir_ / "missing";
  auto zero = run_now(system_and_communication_context(o));
  EXPECT_TRUE(zero.text.starts_with("[SYSTEM STATUS]\nMemory: 0GB / 0GB used\n")) << zero.text;
}

}  // namespace
}  // namespace zembra
