// File requests from a peer: the organisation, the vault folders (as given and with links resolved), the
// program's own files, the receiver address, the size limit, and at most two files held at once.
#include <gmock/gmock.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "db/db_fixture.h"
#include "platform/log.h"
#include "sync_exchange/exchange_support.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::exchange_bytes;
using test::frame;

const std::string kOrg = "org-1";

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The sends a listener made, through a stand-in for the QUIC sender.
struct Sends {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<std::string, std::string, std::string>> done;  // receiver, name, bytes
  bool hold = false;  // sends wait until released
  int waiting = 0;

  tcp_sync::SendFile sender() {
    return [this](std::string to, std::string name, std::vector<std::uint8_t> data) -> asio::awaitable<Result<void>> {
      return send(this, std::move(to), std::move(name), std::move(data));
    };
  }
  static asio::awaitable<Result<void>> send(Sends* self, std::string to, std::string name,
                                            std::vector<std::uint8_t> data) {
    {
      std::unique_lock lock(self->mu);
      ++self->waiting;
      self->cv.notify_all();
    }
    while (true) {
      {
        std::lock_guard lock(self->mu);
        if (!self->hold) break;
      }
      co_await platform::shared_runtime().sleep(10ms);
    }
    std::lock_guard lock(self->mu);
    --self->waiting;
    self->done.emplace_back(to, name, std::string(data.begin(), data.end()));
    self->cv.notify_all();
    co_return Result<void>{};
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return done.size() >= n; });
  }
};

class FileRequests : public test::DbTest {
 protected:
  FileRequests() {
    std::filesystem::create_directories(vault_ / "sub");
    std::filesystem::create_directories(outside_);
    write_file(vault_ / "a.txt", "hello");
    write_file(vault_ / "at-limit.bin", std::string(8192, 'x'));
    write_file(vault_ / "over-limit.bin", std::string(8193, 'x'));
    write_file(vault_ / "zembra.db", "not for peers");
    write_file(outside_ / "secret.txt", "secret");
    std::filesystem::create_symlink(outside_ / "secret.txt", vault_ / "link.txt");
    EXPECT_TRUE(pool_.execute("INSERT INTO indexed_folders (path) VALUES (?1)", {vault_.string()}));
    exchange_->send_file = sends_.sender();
    exchange_->max_file_bytes = 8192;  // the stand-in for 500 MiB
  }

  std::string request(const std::string& path, const std::string& receiver = "0.0.0.0:5555",
                      const std::string& org = kOrg) {
    nlohmann::json body = {{"msg_type", "file_request"}, {"org_id", org}, {"receiver_addr", receiver},
                           {"source_path", path}};
    auto bytes = exchange_bytes(listener_.port, frame(body.dump()));
    return bytes.size() >= 4 ? bytes.substr(4) : bytes;
  }

  db::DbPool pool_ = open();
  std::filesystem::path vault_ = home_.path() / "vault";
  std::filesystem::path outside_ = home_.path() / "elsewhere";
  Sends sends_;
  std::shared_ptr<tcp_sync::Exchange> exchange_ = tcp_sync::make_exchange(kOrg, pool_);
  test::RunningListener listener_{kOrg, pool_, {.exchange = exchange_}};
};

TEST_F(FileRequests, AnsweredOnlyForSharedFilesToTheRequester) {
  struct Case {
    const char* what;
    std::string path;
    std::string receiver;
    std::string reply;     // "" = none
    std::string log_text;  // in a warn line ("" = none expected)
  };
  const std::string v = vault_.string();
  const Case cases[] = {
      {"outside the vault folders", (outside_ / "secret.txt").string(), "0.0.0.0:5555",
       R"({"ok":false,"reason":"not shared"})", "not shared"},
      {"through a link out of a vault folder", v + "/link.txt", "0.0.0.0:5555", R"({"ok":false,"reason":"not shared"})",
       "not shared"},
      {"climbing out with ..", v + "/../elsewhere/secret.txt", "0.0.0.0:5555",
       R"({"ok":false,"reason":"not shared"})", "not shared"},
      {"the program's database inside a vault folder", v + "/zembra.db", "0.0.0.0:5555",
       R"({"ok":false,"reason":"not shared"})", "not shared"},
      {"a foreign receiver", v + "/a.txt", "10.1.2.3:5555", R"({"ok":false,"reason":"receiver mismatch"})",
       "file_request receiver 10.1.2.3:5555 is not the requester 127.0.0.1"},
      {"a receiver without a port", v + "/a.txt", "0.0.0.0", R"({"ok":false,"reason":"receiver mismatch"})", ""},
      {"a missing file", v + "/none.txt", "0.0.0.0:5555", "", "file_request stat '" + v + "/none.txt': No such file or directory"},
      {"a folder", v + "/sub", "0.0.0.0:5555", "", "file_request read '" + v + "/sub': Is a directory"},
      {"one byte over the limit", v + "/over-limit.bin", "0.0.0.0:5555", R"({"ok":false,"reason":"file too large"})",
       "file_request: '" + v + "/over-limit.bin' exceeds 500 MB limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture cap;
    EXPECT_EQ(request(c.path, c.receiver), c.reply);
    if (!c.log_text.empty()) {
      for (int i = 0; i < 200 && !cap.contains(c.log_text); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(cap.contains(c.log_text));
    }
  }
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(sends_.mu);
  EXPECT_TRUE(sends_.done.empty());
}

TEST_F(FileRequests, ServedFileGoesToTheRequestingAddress) {
  log::Capture cap;
  EXPECT_EQ(request(vault_.string() + "/a.txt"), R"({"filename":"a.txt","ok":true})");
  EXPECT_EQ(request(vault_.string() + "/at-limit.bin", "127.0.0.1:6000"), R"({"filename":"at-limit.bin","ok":true})");
  ASSERT_TRUE(sends_.wait_for(2));
  std::lock_guard lock(sends_.mu);
  EXPECT_THAT(sends_.done,
              ::testing::UnorderedElementsAre(std::make_tuple("127.0.0.1:5555", "a.txt", "hello"),
                                              std::make_tuple("127.0.0.1:6000", "at-limit.bin", std::string(8192, 'x'))));
  for (int i = 0; i < 200 && !cap.contains("[tcp_sync] file_request: pushed 'a.txt' (5 bytes) to 127.0.0.1:5555"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cap.contains("[tcp_sync] file_request: pushed 'a.txt' (5 bytes) to 127.0.0.1:5555"));
}

TEST_F(FileRequests, AtMostTwoFilesAreHeldAtOnce) {
  {
    std::lock_guard lock(sends_.mu);
    sends_.hold = true;
  }
  const std::string path = vault_.string() + "/a.txt";
  auto first = std::async(std::launch::async, [&] { return request(path); });
  auto second = std::async(std::launch::async, [&] { return request(path); });
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  // The third waits for a place before it reads the file and answers.
  auto third = std::async(std::launch::async, [&] { return request(path); });
  EXPECT_EQ(third.wait_for(500ms), std::future_status::timeout);
  {
    std::lock_guard lock(sends_.mu);
    EXPECT_EQ(sends_.waiting, 2);
    sends_.hold = false;
  }
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(third.get(), R"({"filename":"a.txt","ok":true})");
  EXPECT_TRUE(sends_.wait_for(3));
}

TEST(ReceiverAddress, UnspecifiedHostBecomesTheRequester) {
  const auto v4 = asio::ip::make_address("192.168.1.7");
  const auto v6 = asio::ip::make_address("fe80::1");
  const auto mapped = asio::ip::make_address("::ffff:192.168.1.7");
  struct Case {
    std::string given;
    asio::ip::address peer;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"0.0.0.0:7000", v4, "192.168.1.7:7000"},
      {"[::]:7000", v4, "192.168.1.7:7000"},
      {"192.168.1.7:7000", v4, "192.168.1.7:7000"},
      {"192.168.1.7:7000", mapped, "192.168.1.7:7000"},
      {"192.168.1.8:7000", v4, std::nullopt},
      {"0.0.0.0:7000", v6, "[fe80::1]:7000"},
      {"[fe80::1]:7000", v6, "[fe80::1]:7000"},
      {"host.example:7000", v4, std::nullopt},
      {"0.0.0.0:70000", v4, std::nullopt},
      {"0.0.0.0:", v4, std::nullopt},
      {"garbage", v4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(tcp_sync::receiver_for(c.given, c.peer), c.want);
  }
}

}  // namespace
}  // namespace zembra
