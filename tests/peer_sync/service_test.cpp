// The sync service over a browse channel fed by the test (a stand-in for its mDNS daemon), on a real
// migrated database; the status and peer commands' JSON.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <deque>

#include <future>
#include <map>
#include <set>

#include "db/db_fixture.h"
#include "peer_sync/push.h"
#include "peer_sync/service.h"
#include "platform/log.h"
#include "util/org_key.h"

namespace zembra {
namespace {

namespace mdns = network::mdns;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Every test shares this one identity. A record is taken as another device of the organisation
// when its TXT tag equals kTag and its node_id is not kNode, so a test makes a foreign or self
// record by changing just one of the two.
const std::string kServiceOrg = "org-1";
const std::string kTag = util::org_key::discovery_tag(kServiceOrg);  // what records carry in place of the id
const std::string kNode = "11111111-2222-4333-8444-555555555555";
const std::string kType(peer_sync::kSyncServiceType);

mdns::ServiceInfo record(const std::string& instance, std::vector<mdns::TxtEntry> txt,
                         std::vector<std::string> addresses = {"127.0.0.2"}, std::uint16_t port = 47321) {
  auto r = mdns::make_service(kType, instance, "h.local.", std::move(addresses), port, std::move(txt));
  EXPECT_TRUE(r);
  return *r;
}

// One run of the service over `events`; the channel closes after them and the run ends at the first
// pause that follows.
class SyncService : public test::DbTest {
 protected:
  // The service runs on the calling thread, so when this returns the hooks have recorded
  // everything and a test can read the members without waiting. Nothing recorded is cleared here:
  // a test that calls run() again finds the earlier pushes, proofs and pauses still counted.
  void run(std::vector<mdns::BrowseEvent> events) {
    channel_ = std::make_shared<mdns::BrowseChannel>();
    for (auto& e : events) channel_->send(std::move(e));
    // Closing before the service starts makes the run finite and repeatable: the queued events are
    // still delivered in order, and after the last one the service finds the channel ended instead
    // of waiting for more.
    channel_->close();
    peer_sync::SyncServiceOptions o;
    // Each of the three start steps fails on demand through its optional error text. An error from
    // here or from browse ends the run as an error status, while one from register_service leaves
    // the service browsing.
    o.start_daemon = [this]() -> Result<peer_sync::SyncMdns> {
      if (daemon_error_) return fail(*daemon_error_);
      peer_sync::SyncMdns m;
      m.register_service = [this](const mdns::ServiceInfo& info) -> Result<void> {
        if (register_error_) return fail(*register_error_);
        registered_.push_back(info);
        return {};
      };
      m.browse = [this](std::string_view type, mdns::BrowseOptions opt) -> Result<std::shared_ptr<mdns::BrowseChannel>> {
        // Kept before the error check, so the options asked for are known even when the browse is
        // made to fail.
        browse_options_ = opt;
        if (browse_error_) return fail(*browse_error_);
        EXPECT_EQ(type, kType);
        return channel_;
      };
      m.shutdown = [this] { ++shutdowns_; };
      return m;
    };
    o.host_name = [this] { return host_name_; };
    // Pushes are only noted, never run, so no connection is opened and no push sets last_sync_at
    // or a mark.
    o.start_push = [this](peer_sync::PushTarget t) { pushes_.push_back(t); };
    // The outcome is chosen by host alone, in a fixed order: held_hosts_ first, then outcomes_,
    // then refuse_, and a host in none of them proves the key. A host listed in both outcomes_ and
    // refuse_ therefore ends as outcomes_ says.
    o.prove = [this](const std::string& host, std::uint16_t port, const std::string&) {
      proofs_.push_back(host + ":" + std::to_string(port));
      std::promise<peer_sync::ProofOutcome> p;
      if (held_hosts_.contains(host)) {  // proved only at the first pause
        held_.push_back(std::move(p));
        // The future is taken from the promise stored in held_, because the local one gave up its
        // state when it was moved. It stays unready until pause() sets it, which is how a test
        // keeps a proof under way while later events are handled.
        return held_.back().get_future().share();
      }
      if (auto it = outcomes_.find(host); it != outcomes_.end()) {
        p.set_value(it->second);
      } else {
        p.set_value(refuse_.contains(host) ? peer_sync::ProofOutcome::NoKey : peer_sync::ProofOutcome::Proved);
      }
      return p.get_future().share();
    };
    o.own_address = own_address_;
    // No time passes here. The pause stands for the moment when slow proofs finish: each held
    // promise is fulfilled once, and the queue is then emptied, since setting a promise a second
    // time would throw.
    o.pause = [this](std::chrono::nanoseconds) {
      ++pauses_;
      for (auto& h : held_) h.set_value(peer_sync::ProofOutcome::Proved);
      held_.clear();
    };
    // Two pauses are needed, not one: the first completes the held proofs, the turn after it lets
    // the service take their results in, and the second ends the run. Stopping at the first would
    // leave those nodes neither admitted nor refused.
    o.stopping = [this] { return pauses_ >= 2; };
    o.requery = 3s;
    peer_sync::run_sync_service(kServiceOrg, kNode, state_, pool_, o);
  }

  // The order puts this node's own row first, so tests read r[0] as itself and the peers from r[1]
  // on, sorted by node id.
  std::vector<db::Row> rows() {
    return *pool_.query("SELECT node_id, org_id, display_name, host_addr, port, is_self FROM sync_peers ORDER BY is_self DESC, node_id");
  }

  db::DbPool pool_ = open();
  // Shared with the service during a run and read by the tests after it. The peer map, the status
  // and listener_problem live here, so a test that wants a clean start replaces the whole object.
  std::shared_ptr<peer_sync::PeerSyncState> state_ = std::make_shared<peer_sync::PeerSyncState>();
  std::shared_ptr<mdns::BrowseChannel> channel_;
  std::optional<std::string> daemon_error_, browse_error_, register_error_;
  std::optional<std::string> host_name_ = "desk-1";
  std::vector<mdns::ServiceInfo> registered_;
  std::optional<mdns::BrowseOptions> browse_options_;
  std::vector<peer_sync::PushTarget> pushes_;
  std::vector<std::string> proofs_;  // "host:port" of every proof asked for
  std::set<std::string> refuse_;      // hosts whose proof fails (no key)
  std::map<std::string, peer_sync::ProofOutcome> outcomes_;  // hosts whose proof ends so (before refuse_)
  std::set<std::string> held_hosts_;  // hosts whose proof completes only at the first pause
  std::deque<std::promise<peer_sync::ProofOutcome>> held_;
  // A loopback address of its own is what makes the other 127.x addresses contactable in these
  // tests. With a LAN address here they would be refused before any proof, as the
  // ContactableAddress cases show.
  std::string own_address_ = "127.0.0.1";
  int pauses_ = 0;
  int shutdowns_ = 0;
};

// One run takes in a record of each kind, so it also shows that those passed over do not disturb
// the ones that count. The two p1 records differ in address and port, which makes the second a
// move that needs its own proof.
TEST_F(SyncService, AnnouncesItselfAndRegistersPeersOfItsOrganisation) {
  log::Capture cap("peer_sync=info");
  const std::string me = kNode + "." + kType;
  run({mdns::SearchStarted{kType},
       mdns::ServiceResolved{record(kNode, {{"tag", kTag}, {"node_id", kNode}})},          // itself
       mdns::ServiceResolved{record("other", {{"tag", util::org_key::discovery_tag("org-2")}, {"node_id", "n-other"}})},
       mdns::ServiceResolved{record("old", {{"org_id", kServiceOrg}, {"node_id", "n-old"}})},  // an older build's record
       mdns::ServiceResolved{record("zembra-master", {{"version", "2.0.0"}, {"type", "master"}})},
       mdns::ServiceResolved{record("p1", {{"tag", kTag}, {"node_id", "p1"}}, {"127.0.0.2"}, 47400)},
       mdns::ServiceResolved{record("p1", {{"tag", kTag}, {"node_id", "p1"}}, {"127.0.0.3"}, 47401)},
       mdns::ServiceResolved{record("p2", {{"tag", kTag}, {"node_id", "p2"}}, {})},  // no address
       mdns::ServiceRemoved{kType, "nobody." + kType},
       mdns::ServiceRemoved{kType, "p1." + kType}});
  (void)me;
  // The record: instance = node id, host without hyphens, port 47321, TXT the organisation's tag (never
  // its id) then node_id.
  ASSERT_EQ(registered_.size(), 1u);
  EXPECT_EQ(registered_[0].instance, kNode);
  EXPECT_EQ(registered_[0].host, "11111111222243338444555555555555.local.");
  EXPECT_EQ(registered_[0].port, 47321);
  EXPECT_TRUE(registered_[0].addresses.empty());
  EXPECT_EQ(registered_[0].txt, (std::vector<mdns::TxtEntry>{{"tag", kTag}, {"node_id", kNode}}));
  ASSERT_TRUE(browse_options_);
  EXPECT_TRUE(browse_options_->every_answer);
  EXPECT_EQ(browse_options_->requery_interval, std::chrono::nanoseconds(3s));
  // Two pushes to p1 (one per resolve, each after a proof at its address), none to p2 (no address to
  // prove anything at), none to itself or others.
  EXPECT_EQ(proofs_, (std::vector<std::string>{"127.0.0.2:47400", "127.0.0.3:47401"}));
  // The size is asserted, not just expected, because the next lines index into the vector. The
  // second push is the one examined: it must carry the address p1 moved to, not the one it was
  // first admitted at.
  ASSERT_EQ(pushes_.size(), 2u);
  EXPECT_EQ(pushes_[1].peer_node_id, "p1");
  EXPECT_EQ(pushes_[1].host, "127.0.0.3");
  EXPECT_EQ(pushes_[1].port, 47401);
  EXPECT_EQ(pushes_[1].org_id, kServiceOrg);
  EXPECT_EQ(pushes_[1].node_id, kNode);
  // Rows: its own (host name, no address, 47321) and p1 updated; p1's row stays after it left.
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0][0].as_text(), kNode);
  EXPECT_EQ(r[0][2].as_text(), "desk-1");
  EXPECT_TRUE(r[0][3].is_null());
  EXPECT_EQ(r[0][4].as_int(), 47321);
  EXPECT_EQ(r[1][0].as_text(), "p1");
  EXPECT_EQ(r[1][2].as_text(), "p1." + kType);
  EXPECT_EQ(r[1][3].as_text(), "127.0.0.3");
  EXPECT_EQ(r[1][4].as_int(), 47401);
  // p1 left: no peer remains.
  EXPECT_THAT(peer_sync::get_sync_status(*state_),
              ::testing::StartsWith(R"({"status":"alone","node_id":")" + kNode + R"(","reason":"The devices)"));
  EXPECT_EQ(peer_sync::get_sync_peers(*state_), "[]");
  // The whole list is compared, order included, so the events passed over, such as the node's own
  // record, the other organisation's and the removal of an unknown instance, must leave no line at
  // this level.
  std::vector<std::string> lines;
  for (const auto& rec : cap.records()) lines.push_back(rec.message);
  EXPECT_THAT(lines, ElementsAre("[peer_sync] Registered " + kNode + " on " + kType,
                                 "[peer_sync] Browsing for peers on " + kType, "[peer_sync] Discovered peer: p1",
                                 "[peer_sync] Discovered peer: p1", "[peer_sync] Peer left: p1",
                                 "[peer_sync] mDNS browse ended — no further peers will be found"));
  EXPECT_EQ(pauses_, 2);  // one pause per turn once the channel closed, one warn line
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_EQ(state_->org_id->get(), kServiceOrg);
}

// A record admits nobody by itself: a node enters the map and sync_peers, or moves, only after its new
// address proved the organisation's key, and only addresses this node may contact are tried.
TEST_F(SyncService, OnlyAProvedAddressAdmitsOrMovesAPeer) {
  // Proofs at this host end as NoKey, whichever port is asked. Both the record that tries to move
  // p1 and the one for a new node use it, so moving and admitting are tested against the same
  // refusal.
  refuse_ = {"127.0.0.9"};
  run({mdns::ServiceResolved{record("p1", {{"tag", kTag}, {"node_id", "p1"}}, {"127.0.0.2"})},
       // Another host names p1 (a copied record, no key): p1 stays where it proved the key.
       mdns::ServiceResolved{record("p1", {{"tag", kTag}, {"node_id", "p1"}}, {"127.0.0.9"})},
       // A record with no key at all: never admitted.
       mdns::ServiceResolved{record("fake", {{"tag", kTag}, {"node_id", "fake"}}, {"127.0.0.9"}, 47500)},
       // This node's own address: not even tried.
       mdns::ServiceResolved{record("mirror", {{"tag", kTag}, {"node_id", "mirror"}}, {"127.0.0.1"})}});
  EXPECT_EQ(proofs_, (std::vector<std::string>{"127.0.0.2:47321", "127.0.0.9:47321", "127.0.0.9:47500"}));
  ASSERT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(pushes_[0].host, "127.0.0.2");
  const auto peers = state_->peers->get();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers.at("p1").host_addr, "127.0.0.2");
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1][3].as_text(), "127.0.0.2");
}

// The cap holds at admission: nodes whose proofs were under way while the map still had room do not push
// it past kMaxPeers.
TEST_F(SyncService, ProofsUnderWayDoNotPushThePeerSetPastItsCap) {
  std::vector<mdns::BrowseEvent> events;
  // This stops one short of the cap: with kMaxPeers at 64 it makes p0 to p62, 63 peers that prove
  // the key at once and leave room for exactly one more.
  for (std::size_t i = 0; i + 1 < peer_sync::kMaxPeers; ++i) {
    const std::string id = fmt::format("p{}", i);
    events.push_back(mdns::ServiceResolved{record(id, {{"tag", kTag}, {"node_id", id}}, {fmt::format("127.0.0.{}", i + 2)})});
  }
  // All eight are held, so each proof begins while the map has one place free. At the first pause
  // they all succeed together: one fills the 64th place and the other seven must be turned away,
  // although each had room when its proof started.
  for (int i = 0; i < 8; ++i) {
    const std::string id = fmt::format("late{}", i), host = fmt::format("127.0.1.{}", i + 1);
    held_hosts_.insert(host);
    events.push_back(mdns::ServiceResolved{record(id, {{"tag", kTag}, {"node_id", id}}, {host})});
  }
  log::Capture cap;
  run(std::move(events));
  EXPECT_EQ(state_->peers->get().size(), peer_sync::kMaxPeers);
  // The rows are counted as well as the map, so a node refused for lack of room must not leave a
  // row in sync_peers either.
  EXPECT_EQ(rows().size(), peer_sync::kMaxPeers + 1);  // with its own row
  EXPECT_TRUE(cap.contains("is not admitted: the peer set is full (64 devices)"));
}

// The count shown is of the peers admitted: announcements that proved nothing, or proved the key for
// another node, or never answered, are not counted, however many there are.
TEST_F(SyncService, TheStatusCountsOnlyAdmittedPeers) {
  // These two outcomes come before refuse_ in the prove hook, so together the three hosts give one
  // kind of failure each: no answer, another node answering, and no key.
  outcomes_ = {{"127.0.0.7", peer_sync::ProofOutcome::Unreachable}, {"127.0.0.8", peer_sync::ProofOutcome::OtherNode}};
  refuse_ = {"127.0.0.9"};
  std::vector<mdns::BrowseEvent> events{mdns::ServiceResolved{record("p1", {{"tag", kTag}, {"node_id", "p1"}})}};
  // Seventy is more than the peer cap of 64, and the ports 40000 to 40069 make every address and
  // port distinct, so a count that included announcements would show plainly here.
  for (int i = 0; i < 70; ++i) {
    const std::string id = fmt::format("relayed-{}", i);
    events.push_back(mdns::ServiceResolved{
        record(id, {{"tag", kTag}, {"node_id", id}}, {"127.0.0.9"}, static_cast<std::uint16_t>(40000 + i))});
  }
  events.push_back(mdns::ServiceResolved{record("silent", {{"tag", kTag}, {"node_id", "silent"}}, {"127.0.0.7"})});
  events.push_back(mdns::ServiceResolved{record("p1", {{"tag", kTag}, {"node_id", "p1"}}, {"127.0.0.8"})});
  run(std::move(events));
  const auto status = nlohmann::json::parse(peer_sync::get_sync_status(*state_));
  EXPECT_EQ(status["status"], "synced");
  EXPECT_EQ(status["peer_count"], 1);
  const auto peers = nlohmann::json::parse(peer_sync::get_sync_peers(*state_));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["node_id"], "p1");
  EXPECT_EQ(peers[0]["host_addr"], "127.0.0.2");
}

// Alone, the status says why in words: what the service saw of the organisation's devices on the network,
// and what keeps others from this one.
TEST_F(SyncService, AloneSaysWhyInWords) {
  const std::string other_tag = util::org_key::discovery_tag("org-2");
  // Each case is one full run. The words are fragments that must all occur in the reason, so the
  // sentences around them may change without breaking the test. The two optional errors default to
  // none and are given just where the cause lies on this device.
  struct Case {
    std::string name;
    std::vector<mdns::BrowseEvent> events;
    std::vector<std::string> words;  // each in the reason
    std::optional<std::string> register_error = std::nullopt;
    std::optional<std::string> listener_problem = std::nullopt;
  };
  std::vector<Case> cases;
  // Even with no device heard, the reason also says that the search has stopped, because run()
  // closes the browse channel behind the events.
  cases.push_back({"nothing heard", {mdns::SearchStarted{kType}},
                   {"No device of this organisation has answered on the local network yet",
                    "the same organisation id (config_set org_id)",
                    "The search for other devices has stopped"}});
  cases.push_back({"another organisation's device",
                   {mdns::ServiceResolved{record("o1", {{"tag", other_tag}, {"node_id", "o1"}}, {"127.0.0.5"})}},
                   {"Other devices are on this network, but they hold another organisation id"}});
  cases.push_back({"no proof of the key",
                   {mdns::ServiceResolved{record("f1", {{"tag", kTag}, {"node_id", "f1"}}, {"127.0.0.9"})}},
                   {"127.0.0.9:47321", "did not prove that it holds the organisation's key"}});
  cases.push_back({"no answer",
                   {mdns::ServiceResolved{record("s1", {{"tag", kTag}, {"node_id", "s1"}}, {"127.0.0.7"})}},
                   {"127.0.0.7:47321", "did not answer"}});
  cases.push_back({"another node answers",
                   {mdns::ServiceResolved{record("s2", {{"tag", kTag}, {"node_id", "s2"}}, {"127.0.0.8"})}},
                   {"127.0.0.8:47321", "answered as another device"}});
  // The first is a public IPv4 address and the second an IPv6 one outside the local ranges, so
  // there is nowhere to try a proof. The reason names both, in text order and not in the order the
  // record gave them.
  cases.push_back({"no LAN address",
                   {mdns::ServiceResolved{record("w1", {{"tag", kTag}, {"node_id", "w1"}}, {"8.8.8.8", "2001:db8::1"})}},
                   {"2001:db8::1, 8.8.8.8", "outside the local network"}});
  cases.push_back({"the peers left",
                   {mdns::ServiceResolved{record("p1", {{"tag", kTag}, {"node_id", "p1"}})},
                    mdns::ServiceRemoved{kType, "p1." + kType}},
                   {"The devices of this organisation that were connected have left the network"}});
  // A failed registration is not an error status: this node can still find others by browsing, so
  // it remains alone, and the text of the failure is passed on in the reason.
  cases.push_back({"not announced", {}, {"Other devices cannot find this one", "no multicast"}, "no multicast"});
  cases.push_back({"the sync port not opened", {}, {"No device of this organisation", "port 47321 could not"},
                   std::nullopt, "Other devices cannot send their changes to this one: its sync port 47321 could not "
                   "be opened (Address already in use)."});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state keeps one case's peers and findings out of the next one's reason; without it,
    // the peers that left in an earlier case could still colour a later one. The database is not
    // renewed, so rows from earlier cases stay.
    state_ = std::make_shared<peer_sync::PeerSyncState>();
    // The counter ends each run at 2, and stopping() is true from 2 on, so without this reset the
    // later cases would be told to stop from the outset.
    pauses_ = 0;
    outcomes_ = {{"127.0.0.7", peer_sync::ProofOutcome::Unreachable}, {"127.0.0.8", peer_sync::ProofOutcome::OtherNode}};
    refuse_ = {"127.0.0.9"};
    register_error_ = c.register_error;
    // Set on the new state and before the run, since the service reads the problem from there when
    // it words the reason.
    state_->listener_problem->set(c.listener_problem);
    run(std::move(c.events));
    const auto status = nlohmann::json::parse(peer_sync::get_sync_status(*state_));
    EXPECT_EQ(status["status"], "alone");
    EXPECT_EQ(status["node_id"], kNode);
    // Reading with an empty default turns a missing reason into a failed match for this case,
    // where a plain access could throw and end the loop.
    const std::string reason = status.value("reason", "");
    for (const auto& w : c.words) EXPECT_THAT(reason, ::testing::HasSubstr(w));
  }
}

TEST(ContactableAddress, OnlyTheLanAndLoopbackBesideALoopbackSelf) {
  struct Case {
    const char* address;
    const char* own;
    bool contactable;
  };
  const Case cases[] = {
      {"192.168.1.20", "0.0.0.0", true},     {"10.4.0.9", "192.168.1.5", true},
      {"172.20.0.3", "0.0.0.0", true},       {"169.254.3.3", "0.0.0.0", true},
      {"fe80::1", "0.0.0.0", true},          {"fd12::7", "0.0.0.0", true},
      {"203.0.113.7", "203.0.113.5", true},  // the own /24 of a LAN with public addresses
      {"203.0.114.7", "203.0.113.5", false}, {"8.8.8.8", "0.0.0.0", false},
      {"2001:db8::1", "0.0.0.0", false},     {"127.0.0.1", "0.0.0.0", false},
      {"127.0.0.1", "192.168.1.5", false},   {"::1", "0.0.0.0", false},
      {"127.0.0.3", "127.0.0.2", true},      {"127.0.0.2", "127.0.0.2", false},
      {"192.168.1.5", "192.168.1.5", false}, {"0.0.0.0", "0.0.0.0", false},
      {"224.0.0.251", "0.0.0.0", false},     {"255.255.255.255", "0.0.0.0", false},
      {"not an address", "0.0.0.0", false},  {"::ffff:192.168.1.20", "0.0.0.0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(peer_sync::contactable_address(c.address, c.own), c.contactable) << c.address << " from " << c.own;
}

// 2,000 records of the organisation's tag at addresses that hold no key: no row, no push, no peer, a
// bounded number of proofs, and at most one summary line.
TEST_F(SyncService, AFloodOfUnprovedPeersLeavesNothingBehind) {
  // The 2,000 ids are all different but share one host and the four ports 40000 to 40003, 500
  // records to each. Four proofs show that a refusal is remembered by address and port: if it were
  // remembered by node id, every record would cost a proof.
  std::vector<mdns::BrowseEvent> events;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "fake-" + std::to_string(i);
    events.push_back(mdns::ServiceResolved{record(id, {{"tag", kTag}, {"node_id", id}}, {"127.0.0.9"},
                                                  static_cast<std::uint16_t>(40000 + i % 4))});
  }
  refuse_ = {"127.0.0.9"};
  log::Capture cap;
  run(std::move(events));
  EXPECT_EQ(proofs_.size(), 4u) << "one proof per address and port, then refused for a while";
  EXPECT_TRUE(pushes_.empty());
  EXPECT_TRUE(state_->peers->get().empty());
  EXPECT_EQ(rows().size(), 1u);  // its own
  // The limit covers the whole run, with the lines about registering and browsing included, so it
  // leaves no room for a line per refused record.
  EXPECT_LT(cap.records().size(), 10u);
}

TEST_F(SyncService, ThePeerSetAndItsRowsAreBounded) {
  std::vector<mdns::BrowseEvent> events;
  // Six nodes beyond the cap, at distinct addresses that all prove the key, so nothing but the cap
  // can keep them out. A node left out for lack of room must not be pushed to either, hence the
  // same count for pushes_.
  for (std::size_t i = 0; i < peer_sync::kMaxPeers + 6; ++i) {
    const std::string id = "p" + std::to_string(i);
    events.push_back(mdns::ServiceResolved{record(id, {{"tag", kTag}, {"node_id", id}},
                                                  {"127.0.1." + std::to_string(i + 1)})});
  }
  run(std::move(events));
  EXPECT_EQ(state_->peers->get().size(), peer_sync::kMaxPeers);
  EXPECT_EQ(pushes_.size(), peer_sync::kMaxPeers);
  // Stale rows go at the start; beyond the row cap the least recently seen go.
  ASSERT_TRUE(pool_.execute("UPDATE sync_peers SET last_seen_at = 1 WHERE node_id = 'p0'"));
  // Ten rows over the row cap, each seen one second later than the one before, so which of them
  // are the least recent is never a tie. The cast is needed because braces do not allow the
  // unsigned sum to narrow to a signed field.
  for (std::size_t i = 0; i < peer_sync::kMaxPeerRows + 10; ++i)
    ASSERT_TRUE(peer_sync::upsert_peer(pool_, {"row-" + std::to_string(i), kServiceOrg, std::nullopt, "10.0.0.1", 1,
                                               static_cast<std::int64_t>(2'000'000'000 + i), false}));
  // The time given as now is 2,000,000,000, so p0, last seen at 1, is far too old and must go by
  // age, while the surplus of newer rows goes by the cap. This node's own row is outside that
  // count, hence the one extra.
  ASSERT_TRUE(peer_sync::prune_peers(pool_, 2'000'000'000));
  auto r = rows();
  EXPECT_EQ(r.size(), peer_sync::kMaxPeerRows + 1);  // with its own
  EXPECT_EQ(r[0][0].as_text(), kNode);
  for (const auto& row : r) EXPECT_NE(row[0].as_text(), "p0");
}

TEST_F(SyncService, StatusFollowsThePeerMap) {
  // The same record arrives twice before the peer leaves. Peers are keyed by node id, so the
  // repeat adds no second entry and a single removal empties the map.
  run({mdns::ServiceResolved{record("p1", {{"tag", kTag}, {"node_id", "p1"}})},
       mdns::ServiceResolved{record("p1", {{"tag", kTag}, {"node_id", "p1"}})},
       mdns::ServiceRemoved{kType, "p1." + kType}});
  EXPECT_THAT(peer_sync::get_sync_status(*state_),
              ::testing::StartsWith(R"({"status":"alone","node_id":")" + kNode + R"(","reason":)"));
  EXPECT_EQ(peer_sync::get_sync_peers(*state_), "[]");
  EXPECT_EQ(rows().size(), 2u);  // the row of the peer that left stays
}

// The tag alone decides whether a record belongs to the organisation. A missing node_id is read as
// an empty string, which then serves as the key like any other id, so all such records would share
// one entry.
TEST_F(SyncService, APeerWithoutNodeIdIsRegisteredUnderTheEmptyId) {
  run({mdns::ServiceResolved{record("anon", {{"tag", kTag}})}});
  ASSERT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(pushes_[0].peer_node_id, "");
  EXPECT_EQ(state_->peers->get().count(""), 1u);
}

TEST_F(SyncService, DiscoveryThatCannotStartIsAnErrorStatus) {
  struct Case {
    std::optional<std::string> daemon, browse;
    std::string status;
    std::string log_text;
  };
  const Case cases[] = {
      {"no socket", std::nullopt,
       R"({"status":"error","node_id":")" + kNode + R"(","reason":"mDNS init failed: no socket"})",
       "[peer_sync] mDNS daemon failed to start: no socket"},
      {std::nullopt, "stopped",
       R"({"status":"error","node_id":")" + kNode + R"(","reason":"mDNS browse failed: stopped"})",
       "[peer_sync] mDNS browse failed: stopped"},
  };
  // One fixture serves both runs without resetting pauses_, because a failed start returns before
  // the first pause and the count stays at 0. Both errors are assigned each time, so the second
  // case clears the daemon error of the first.
  for (const auto& c : cases) {
    log::Capture cap;
    daemon_error_ = c.daemon;
    browse_error_ = c.browse;
    run({});
    EXPECT_EQ(peer_sync::get_sync_status(*state_), c.status);
    EXPECT_TRUE(cap.contains(c.log_text));
    EXPECT_EQ(pauses_, 0);
  }
}

TEST_F(SyncService, WithoutTheDatabaseItStillBrowsesButStoresAndPushesNothing) {
  log::Capture cap;
  // Closed before the run, so both the write of the own row and that of p1 fail. The proof itself
  // still succeeds, which shows that a peer whose row cannot be stored is not pushed to and does
  // not change the status from alone.
  pool_.close();
  host_name_ = std::nullopt;
  run({mdns::ServiceResolved{record("p1", {{"tag", kTag}, {"node_id", "p1"}})}});
  EXPECT_TRUE(cap.contains("[peer_sync] Failed to upsert self peer: "));
  EXPECT_TRUE(cap.contains("[peer_sync] upsert_peer DB error: "));
  EXPECT_TRUE(pushes_.empty());
  EXPECT_THAT(peer_sync::get_sync_status(*state_),
              ::testing::StartsWith(R"({"status":"alone","node_id":")" + kNode + R"(","reason":)"));
}

// The second write meets the row of the same node_id. Its display name, address, port and time
// replace the old ones, even where the new value is null, but org-a and the self flag stay, so a
// record heard from the network cannot turn the own row into a peer's.
TEST_F(SyncService, UpsertKeepsOrganisationAndSelfFlagOnConflict) {
  ASSERT_TRUE(peer_sync::upsert_peer(pool_, {"n", "org-a", "d1", "10.0.0.1", 1, 100, true}));
  ASSERT_TRUE(peer_sync::upsert_peer(pool_, {"n", "org-b", std::nullopt, "10.0.0.2", std::nullopt, 200, false}));
  auto r = *pool_.query_row("SELECT org_id, display_name, host_addr, port, last_seen_at, is_self FROM sync_peers");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].as_text(), "org-a");
  EXPECT_TRUE((*r)[1].is_null());
  EXPECT_EQ((*r)[2].as_text(), "10.0.0.2");
  EXPECT_TRUE((*r)[3].is_null());
  EXPECT_EQ((*r)[4].as_int(), 200);
  EXPECT_EQ((*r)[5].as_int(), 1);
}

TEST(SyncStatusJson, EachVariantAsItsTable) {
  struct Case {
    records::PeerSyncStatus status;
    std::string json;
  };
  // The strings are compared whole, so the order of the keys is part of what is checked. An absent
  // reason is left out altogether, while an absent last_sync_at is written as null.
  const Case cases[] = {
      {records::SyncDisabled{}, R"({"status":"disabled"})"},
      {records::SyncInitialising{}, R"({"status":"initialising"})"},
      {records::SyncAlone{"n"}, R"({"status":"alone","node_id":"n"})"},
      {records::SyncAlone{"n", "No device answered."}, R"({"status":"alone","node_id":"n","reason":"No device answered."})"},
      {records::SyncSynced{2, "n", std::nullopt}, R"({"status":"synced","node_id":"n","peer_count":2,"last_sync_at":null})"},
      {records::SyncSynced{1, "n", 1700000000}, R"({"status":"synced","node_id":"n","peer_count":1,"last_sync_at":1700000000})"},
      {records::SyncError{"n", "mDNS init failed: x"}, R"({"status":"error","node_id":"n","reason":"mDNS init failed: x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(records::status_json(c.status), c.json);
}

TEST(SyncStatusCommands, BeforeTheServiceAndWithALaterPush) {
  peer_sync::PeerSyncState state;
  EXPECT_EQ(peer_sync::get_sync_status(state), R"({"status":"disabled"})");
  EXPECT_EQ(peer_sync::get_sync_peers(state), "[]");
  // The status holds no sync time, yet the command must report the one set on the next line: the
  // time is taken from last_sync_at when the status is asked for, so a push need not rewrite the
  // status.
  state.status->set(records::SyncSynced{1, "me", std::nullopt});
  state.last_sync_at->set(1700000123);  // a push completed after the status was set
  EXPECT_EQ(peer_sync::get_sync_status(state), R"({"status":"synced","node_id":"me","peer_count":1,"last_sync_at":1700000123})");
  // Given as b before a, so that the list coming back as a then b shows it ordered by node id.
  state.peers->set({{"b", {"b", "o"}}, {"a", {"a", "o"}}});
  auto peers = peer_sync::collect_peers(state);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].node_id, "a");
  EXPECT_EQ(peers[1].node_id, "b");
}

TEST_F(SyncService, MarkNeverMovesBackWithinAnEpochOfThePeersDatabase) {
  // A peer with no mark reads as 0, the start of the history, so a first push offers it
  // everything.
  EXPECT_EQ(peer_sync::read_mark(pool_, "p").seq, 0);
  ASSERT_TRUE(peer_sync::write_mark(pool_, "p", 10));
  // A lower mark is no error: the write succeeds and 10 stays. A push that finishes late with an
  // older version therefore cannot cause changes already acknowledged to be sent again.
  ASSERT_TRUE(peer_sync::write_mark(pool_, "p", 5));
  EXPECT_EQ(peer_sync::read_mark(pool_, "p").seq, 10);
  ASSERT_TRUE(peer_sync::write_mark(pool_, "p", 12));
  EXPECT_EQ(peer_sync::read_mark(pool_, "p").seq, 12);
  // The first epoch named keeps the mark; another one (the peer restored a backup) starts it again.
  ASSERT_TRUE(peer_sync::write_mark(pool_, "p", 11, 7));
  EXPECT_EQ(peer_sync::read_mark(pool_, "p").seq, 12);
  EXPECT_EQ(peer_sync::read_mark(pool_, "p").epoch, 7);
  // Epoch 7 is already the stored one, so 3 is merely an older mark and 12 stays. With epoch 8,
  // two lines further on, the same 3 replaces it, because the 12 counted for a database the peer
  // no longer has.
  ASSERT_TRUE(peer_sync::write_mark(pool_, "p", 3, 7));
  EXPECT_EQ(peer_sync::read_mark(pool_, "p").seq, 12);
  ASSERT_TRUE(peer_sync::write_mark(pool_, "p", 3, 8));
  EXPECT_EQ(peer_sync::read_mark(pool_, "p").seq, 3);
  EXPECT_EQ(peer_sync::read_mark(pool_, "p").epoch, 8);
  EXPECT_EQ(peer_sync::read_mark(pool_, "q").epoch, std::nullopt);
}

}  // namespace
}  // namespace zembra
