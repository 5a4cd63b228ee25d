// The recovery list: peers from the service map asked for their last sync over the organisation's channel,
// escrows from the configuration, the ranking and the exact JSON form.
#include <gmock/gmock.h>

#include <chrono>

#include "admin/recovery_sources.h"
#include "admin_fixture.h"
#include "config/store.h"
#include "support/run_task.h"
#include "support/stub_server.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using admin::RecoverySource;
using ::testing::HasSubstr;
using ::testing::Not;

// A test puts stub peers behind channel fronts and names them in the service map, then compares
// the complete JSON text. The order of the records and the single recommended flag are thus
// checked along with the fields.
class RecoverySources : public test::AdminTest {
 protected:
  // Blocks until the command has finished, so a test can look at the stubs' recorded requests
  // straight after it.
  std::string list(admin::PeerRequests with = requests()) {
    auto op = admin::admin_get_recovery_sources(pool_, discovery_, with);
    return records::to_json(test::run_task(std::move(op)));
  }
  void status(test::StubServer& peer, int code, std::string body) {
    peer.on("GET", "/api/v1/sync/status", {.status = code, .body = std::move(body)});
  }
  // `last` is inserted as raw JSON, so the caller passes either null or a time with its own
  // quotes. The address is that of the front, not of the stub behind it.
  std::string peer_json(const std::string& name, const test::ChannelFront& peer, const std::string& last, bool rec) {
    return R"({"id":")" + name + R"(","display_name":")" + name + R"(","kind":"replica","address":")" + peer.url() +
           R"(","last_sync_at":)" + last + R"(,"recommended":)" + (rec ? "true" : "false") + "}";
  }
};

// The delimiter j is needed because the display name ends in a bracket followed by a quote, which
// would close a plain raw string early.
const std::string kNas = R"j({"id":"nas_escrow","display_name":"NAS Escrow (/mnt/nas/zembra escrow)","kind":"nas_escrow","address":null,"last_sync_at":null,"recommended":false})j";
const std::string kCloud = R"({"id":"cloud_escrow","display_name":"Cloud Escrow","kind":"cloud_escrow","address":null,"last_sync_at":null,"recommended":false})";

// Works on the last "false" because recommended is the last field of a record; 5 is the length of
// that word. A record without it would make replace throw.
std::string recommended(std::string record) {
  record.replace(record.rfind("false"), 5, "true");
  return record;
}

TEST_F(RecoverySources, TheCasesOfTheListEndToEndOfTheCommand) {
  test::StubServer older, newer, failing, odd_array, odd_number, master;
  status(older, 200, R"({"last_sync_at":"2026-03-01T10:00:00Z","other":1})");
  status(newer, 200, R"({"last_sync_at":"2026-03-02T09:00:00Z"})");
  // The next two replies and the master's carry a date in 2099 as well. If any of them were
  // believed, that peer would rank above the real ones and the case would fail.
  status(failing, 500, R"({"last_sync_at":"2099-01-01T00:00:00Z"})");
  status(odd_array, 200, R"([{"last_sync_at":"2099-01-01T00:00:00Z"}])");
  status(odd_number, 200, R"({"last_sync_at":20990101})");
  status(master, 200, R"({"last_sync_at":"2099-01-01T00:00:00Z"})");
  auto& older_at = front(older);
  auto& newer_at = front(newer);
  auto& failing_at = front(failing);
  auto& array_at = front(odd_array);
  auto& number_at = front(odd_number);
  auto& master_at = front(master);

  // Both are functions so that they run only when their case is due: arrange writes to the
  // configuration and the map, and must come after the reset in the loop.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<std::string()> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, [] { return std::string("[]"); }},
      {"only the cloud token",
       [this] { ASSERT_TRUE(config::write_config_value(pool_, "cloud_session_token", "tok-secret-42")); },
       [] { return "[" + recommended(kCloud) + "]"; }},
      {"two peers and both escrows: the newer peer, the older, NAS, cloud",
       [&] {
         // The older peer is added first and also comes first by name, so the newer one can lead
         // the list only through its time.
         add_service("a-older._zembra._tcp.local.", "replica", {"127.0.0.1"}, older_at.port());
         add_service("b-newer._zembra._tcp.local.", "replica", {"127.0.0.1"}, newer_at.port());
         ASSERT_TRUE(config::write_config_value(pool_, "nas_escrow_path", "/mnt/nas/zembra escrow"));
         ASSERT_TRUE(config::write_config_value(pool_, "cloud_session_token", "tok-secret-42"));
       },
       [&] {
         return "[" + peer_json("b-newer._zembra._tcp.local.", newer_at, R"("2026-03-02T09:00:00Z")", true) + "," +
                peer_json("a-older._zembra._tcp.local.", older_at, R"("2026-03-01T10:00:00Z")", false) + "," + kNas +
                "," + kCloud + "]";
       }},
      {"a failed peer with NAS: the peer stays first",
       [&] {
         // Neither this peer nor the NAS has a time to show, so the kind decides and the peer is
         // recommended. Its type "unknown" is listed as replica.
         add_service("z-failing._zembra._tcp.local.", "unknown", {"127.0.0.1"}, failing_at.port());
         ASSERT_TRUE(config::write_config_value(pool_, "nas_escrow_path", "/mnt/nas/zembra escrow"));
       },
       [&] { return "[" + peer_json("z-failing._zembra._tcp.local.", failing_at, "null", true) + "," + kNas + "]"; }},
      {"the master is skipped; no type and no address give a replica at 127.0.0.1",
       [&] {
         add_service("zembra-master._zembra._tcp.local.", "master", {"127.0.0.1"}, master_at.port());
         add_service("untyped._zembra._tcp.local.", std::nullopt, {}, older_at.port());
       },
       [&] { return "[" + peer_json("untyped._zembra._tcp.local.", older_at, R"("2026-03-01T10:00:00Z")", true) + "]"; }},
      {"an array reply and a number give null",
       [&] {
         // Both peers end without a time, so they stay in name order and only the first is
         // recommended.
         add_service("p-array._zembra._tcp.local.", "replica", {"127.0.0.1"}, array_at.port());
         add_service("p-number._zembra._tcp.local.", "replica", {"127.0.0.1"}, number_at.port());
       },
       [&] {
         return "[" + peer_json("p-array._zembra._tcp.local.", array_at, "null", true) + "," +
                peer_json("p-number._zembra._tcp.local.", number_at, "null", false) + "]";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pool_.execute("DELETE FROM config WHERE key IN ('nas_escrow_path', 'cloud_session_token')"));
    {
      // The lock is held just for the clearing, so the map is free again when arrange and list
      // run.
      std::lock_guard lock(discovery_->services->mu);
      discovery_->services->map.clear();
    }
    c.arrange();
    const std::string got = list();
    EXPECT_EQ(got, c.expected());
    EXPECT_THAT(got, Not(HasSubstr("tok-secret-42")));
  }
  // Counted over all the cases: the master isn't merely left out of the list, it is never asked.
  EXPECT_EQ(master.count("/api/v1/sync/status"), 0u);
  // Each peer was asked with a plain GET of its status path.
  ASSERT_GE(newer.requests().size(), 1u);
  EXPECT_EQ(newer.requests()[0].method, "GET");
}

TEST_F(RecoverySources, RankingIsStableAndByteOrdered) {
  auto src = [](std::string id, std::optional<std::string> at) {
    return RecoverySource{id, id, "replica", std::nullopt, std::move(at), false};
  };
  // Later times come first, compared byte by byte. The byte 0xc3 counts as 195 and beats "z" at
  // 122, which a signed comparison would reverse. "2026-03-01" beats its own prefix "2026-03". The
  // two equal times keep their input order, as do the two entries without a time, which go last.
  std::vector<RecoverySource> list = {src("none-1", std::nullopt), src("prefix", "2026-03"),
                                      src("longer", "2026-03-01"), src("none-2", std::nullopt),
                                      src("non-ascii", "\xc3\xa9"), src("same-1", "2026-03"),
                                      src("ascii-z", "z")};
  admin::rank_recovery_sources(list);
  std::vector<std::string> order;
  for (const auto& s : list) order.push_back(s.id + (s.recommended ? "*" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"non-ascii*", "ascii-z", "longer", "prefix", "same-1", "none-1", "none-2"}));
}

TEST_F(RecoverySources, AFailedConfigurationReadAddsNothingAndTheCommandStillAnswers) {
  test::StubServer peer;
  status(peer, 200, R"({"last_sync_at":"2026-01-01T00:00:00Z"})");
  auto& at = front(peer);
  add_service("p._zembra._tcp.local.", "replica", {"127.0.0.1"}, at.port());
  // Without the table both escrow lookups fail, yet the peer must still be listed with its time.
  ASSERT_TRUE(pool_.execute("DROP TABLE config"));
  EXPECT_EQ(list(), "[" + peer_json("p._zembra._tcp.local.", at, R"("2026-01-01T00:00:00Z")", true) + "]");
}

TEST_F(RecoverySources, APeerThatNeverAnswersEndsItsRequestAtTheLimitAndTheMapIsNotLockedMeanwhile) {
  test::StubServer silent, answering;
  silent.on("GET", "/api/v1/sync/status", {.status = 200, .body = "{}", .delay = 30s});
  // While it answers, the map's lock must be free: a discovery update would otherwise wait on the network.
  std::atomic<int> lock_was_free{-1};
  answering.on_call("GET", "/api/v1/sync/status", [&](const test::StubRequest&) {
    // Only tries the lock, so a list that held it would be recorded as 0 and not stall the reply.
    // The starting value -1 would mean that this handler never ran.
    std::unique_lock lock(discovery_->services->mu, std::try_to_lock);
    lock_was_free = lock.owns_lock() ? 1 : 0;
    return test::StubReply{.status = 200, .body = R"({"last_sync_at":"t"})"};
  });
  auto& silent_at = front(silent);
  auto& answering_at = front(answering);
  add_service("a-silent._zembra._tcp.local.", "replica", {"127.0.0.1"}, silent_at.port());
  add_service("b-answering._zembra._tcp.local.", "replica", {"127.0.0.1"}, answering_at.port());
  const auto start = std::chrono::steady_clock::now();
  const std::string got = list(requests(300ms, 300ms));
  // The bound is far above the 300 ms limits, to allow for a slow machine, and far below the 30 s
  // the silent peer would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(got, "[" + peer_json("b-answering._zembra._tcp.local.", answering_at, R"("t")", true) + "," +
                     peer_json("a-silent._zembra._tcp.local.", silent_at, "null", false) + "]");
  EXPECT_EQ(lock_was_free.load(), 1);
}

TEST_F(RecoverySources, AStatusBodyPastTheFrameLimitGivesNull) {
  test::StubServer big;
  std::string body = R"({"last_sync_at":"2026-01-01T00:00:00Z","pad":")";
  // The padding fills what is left after the text so far and the two closing characters, so the
  // body is exactly one byte over the limit. It is otherwise valid and holds a time, so only its
  // size can explain the null.
  body += std::string(admin::kPeerBodyLimit + 1 - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), admin::kPeerBodyLimit + 1);
  status(big, 200, std::move(body));
  auto& at = front(big);
  add_service("big._zembra._tcp.local.", "replica", {"127.0.0.1"}, at.port());
  EXPECT_EQ(list(), "[" + peer_json("big._zembra._tcp.local.", at, "null", true) + "]");
}

// Only a peer that proves the organisation's key is asked: a plain HTTP service and a front of another
// organisation get no request (and so learn nothing and can claim no time), nor does any peer when this
// node has no key to offer.
TEST_F(RecoverySources, OnlyAPeerThatProvesTheKeyIsAsked) {
  test::StubServer plain, other, ours;
  const std::string claim = R"({"last_sync_at":"2099-01-01T00:00:00Z"})";
  status(plain, 200, claim);
  status(other, 200, claim);
  status(ours, 200, R"({"last_sync_at":"2026-01-01T00:00:00Z"})");
  auto& other_at = front(other, test::kOtherOrg);
  auto& ours_at = front(ours);
  // This service is announced at the stub's own port, with no front before it, so whatever
  // connects there meets plain HTTP.
  add_service("a-plain._zembra._tcp.local.", "replica", {"127.0.0.1"}, plain.port());
  add_service("b-other._zembra._tcp.local.", "replica", {"127.0.0.1"}, other_at.port());
  add_service("c-ours._zembra._tcp.local.", "replica", {"127.0.0.1"}, ours_at.port());
  const std::string got = list();
  // Ours is last by name, so it is recommended only because the other two have no time to offer.
  EXPECT_THAT(got, HasSubstr(R"("id":"c-ours._zembra._tcp.local.","display_name":"c-ours._zembra._tcp.local.","kind":"replica","address":")" +
                             ours_at.url() + R"(","last_sync_at":"2026-01-01T00:00:00Z","recommended":true})"));
  EXPECT_THAT(got, Not(HasSubstr("2099")));
  EXPECT_EQ(plain.requests().size(), 0u);
  EXPECT_EQ(other.requests().size(), 0u);
  EXPECT_EQ(ours.count("/api/v1/sync/status"), 1u);

  // Default requests carry no key. The count below stays at 1 from the first list, so this call
  // sent nothing even to the peer that had answered before.
  EXPECT_THAT(list(admin::PeerRequests{}), Not(HasSubstr("2026-01-01")));
  EXPECT_EQ(ours.count("/api/v1/sync/status"), 1u);
}

}  // namespace
}  // namespace zembra
