// The mDNS library without sockets: the packet reader and writer, the record builder, and the protocol
// engine driven through its packets and times.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "network/mdns/dns.h"
#include "network/mdns/engine.h"
#include "network/mdns/service.h"

namespace {

using namespace zembra::network::mdns;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Time = Engine::Time;

// The trailing dot matters: instance names are built below as label + "." + kType, and a host is
// written the same way with its own final dot.
const std::string kType = "_zembra._tcp.local.";

// Of the four record builders, this one alone sets cache_flush, which the round-trip test checks
// for. The ip argument must be a valid dotted IPv4 address, since the four bytes are filled only
// when inet_pton succeeds.
ResourceRecord a_record(std::string host, const char* ip, std::uint32_t ttl = 120) {
  ResourceRecord r;
  r.name = std::move(host);
  r.type = kA;
  r.ttl = ttl;
  r.cache_flush = true;
  unsigned char b[4];
  inet_pton(AF_INET, ip, b);
  r.address.assign(b, b + 4);
  return r;
}
// A ttl of 0 turns the record into a goodbye for the target. The default of 4500 seconds outlasts
// the 120 of the SRV and A builders, which lets a test have the SRV lapse while the PTR still
// lives.
ResourceRecord ptr_record(std::string name, std::string target, std::uint32_t ttl = 4500) {
  ResourceRecord r;
  r.name = std::move(name);
  r.type = kPtr;
  r.ttl = ttl;
  r.target = std::move(target);
  return r;
}
// The host goes into target, the same field that a PTR uses for the name it points to.
ResourceRecord srv_record(std::string name, std::string host, std::uint16_t port, std::uint32_t ttl = 120) {
  ResourceRecord r;
  r.name = std::move(name);
  r.type = kSrv;
  r.ttl = ttl;
  r.port = port;
  r.target = std::move(host);
  return r;
}
// The entries are raw strings, one for each string of the record, so a "key=value" pair must be
// joined by the caller.
ResourceRecord txt_record(std::string name, std::vector<std::string> entries, std::uint32_t ttl = 4500) {
  ResourceRecord r;
  r.name = std::move(name);
  r.type = kTxt;
  r.ttl = ttl;
  r.txt = std::move(entries);
  return r;
}
// The flags 0x8400 set the DNS response and authoritative bits, so is_response() holds for what is
// read back. The result of write_message is dereferenced without a check, so the answers must be
// ones that can be written.
Bytes response(std::vector<ResourceRecord> answers) {
  Message m;
  m.flags = 0x8400;
  m.answers = std::move(answers);
  return *write_message(m);
}

TEST(MdnsPacket, WritesAndReadsEveryRecordKindWithCompression) {
  Message m;
  m.flags = 0x8400;
  m.questions.push_back({kType, kPtr, kClassIn, true});
  // The escaped dot belongs to the label: "node\.one" is one label of eight characters, not two
  // labels. The reader has to give the backslash back, or the target compared below would differ.
  m.answers.push_back(ptr_record(kType, "node\\.one." + kType));
  m.answers.push_back(srv_record("node\\.one." + kType, "host.local.", 47321));
  // Three shapes of entry: a pair, a key without "=", and an empty string. All three must come
  // back in order and unmerged.
  m.answers.push_back(txt_record("node\\.one." + kType, {"node_id=abc", "flag", ""}));
  m.additionals.push_back(a_record("HOST.local.", "10.1.2.3"));
  ResourceRecord six;
  six.name = "host.local.";
  six.type = kAaaa;
  six.ttl = 120;
  // Zeroing sixteen bytes and then setting three of them gives the link-local address fe80::1.
  six.address.assign(16, 0);
  six.address[0] = 0xfe;
  six.address[1] = 0x80;
  six.address[15] = 1;
  m.additionals.push_back(six);
  auto bytes = write_message(m);
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto back = parse_message(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(back->is_response());
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicast_response);
  ASSERT_EQ(back->answers.size(), 3u);
  EXPECT_EQ(back->answers[0].target, "node\\.one._zembra._tcp.local.");
  EXPECT_EQ(back->answers[1].port, 47321);
  EXPECT_EQ(back->answers[1].target, "host.local.");
  EXPECT_EQ(back->answers[2].txt, (std::vector<std::string>{"node_id=abc", "flag", ""}));
  ASSERT_EQ(back->additionals.size(), 2u);
  EXPECT_EQ(back->additionals[0].address, (Bytes{10, 1, 2, 3}));
  EXPECT_TRUE(back->additionals[0].cache_flush);
  EXPECT_EQ(back->additionals[1].address, six.address);
  // The type's name is written once and pointed to after.
  std::size_t plain = 0;
  // Slides a seven-byte window, the length of "_zembra", over the packet. Five names in the
  // message end in kType (the question, the PTR's name and target, the SRV's and the TXT's names),
  // so a count of one shows that the other four use pointers. The test i + 7 <= size also avoids
  // an unsigned subtraction that could wrap on a short packet.
  for (std::size_t i = 0; i + 7 <= bytes->size(); ++i)
    if (std::string(bytes->begin() + i, bytes->begin() + i + 7) == "_zembra") ++plain;
  EXPECT_EQ(plain, 1u);
}

// A header with the given counts, then `body`.
Bytes packet(std::uint16_t qd, std::uint16_t an, Bytes body, std::uint16_t flags = 0x8400) {
  // The header is twelve bytes with an ID of 0, so the body starts at offset 12 and {0xC0, 12}
  // points at its first byte. Flags are written high byte first. Only the low byte of each count
  // is kept, so qd and an must stay at or below 255; the last four zeros are the authority and
  // additional counts.
  Bytes p = {0, 0, std::uint8_t(flags >> 8), std::uint8_t(flags), 0, std::uint8_t(qd), 0, std::uint8_t(an), 0, 0, 0, 0};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}
// Writes one label: its length byte, then the text. It adds no end of name, so a caller follows it
// with {0} or with a pointer, and it checks no limit, which lets the cases below build names that
// are too long.
Bytes label_bytes(std::string_view text) {
  Bytes b{std::uint8_t(text.size())};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
// Joins the parts in order; it lets a case be written as name, fixed part and data without
// counting bytes by hand.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kQuestionTail = {0, 12, 0, 1};           // PTR IN
// What follows a record's name. The caller puts the name in front ({0} is the root) and adds the
// two-byte data length and the data behind.
const Bytes kRecordHead = {0, 1, 0, 1, 0, 0, 0, 120};  // A IN ttl 120

// A TXT record with no strings at all (zero-length data, as some responders send) means one empty string:
// it reads that way, and so reads the same once written again.
TEST(MdnsPacket, TxtWithoutStringsReadsAsOneEmptyString) {
  const Bytes packet = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0,  // a response with one answer
                        1, 'n', 5, 'l', 'o', 'c', 'a', 'l', 0,     // n.local.
                        0, 16, 0, 1, 0, 0, 0x11, 0x94, 0, 0};      // TXT, IN, TTL 4500, no data
  auto m = parse_message(packet);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].txt, (std::vector<std::string>{""}));
  // Writing and reading again guards against a writer that turns the one empty string into
  // something else, which would make the content look changed.
  auto again = parse_message(*write_message(*m));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answers[0].txt, m->answers[0].txt);
}

TEST(MdnsPacket, DropsMalformedPackets) {
  std::string long_name;
  Bytes name_over_255;
  // Each round appends a 61-byte label (a length byte and 60 letters). Five of them and the final
  // zero make 306 bytes, while every single label stays under 63, so only the limit on the whole
  // name can reject it.
  for (int i = 0; i < 5; ++i) name_over_255 = cat({name_over_255, label_bytes(std::string(60, 'a'))});
  name_over_255.push_back(0);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Offsets count from the start of the packet. In the loop case, "a" with its zero and tail takes
  // 12 to 18, "b" starts at 19, and its pointer leads back to 19. The forward pointers to 40 land
  // on padding inside the packet, so they must be refused for their direction, not for running out
  // of bytes. The SRV case declares seven data bytes: six fixed ones and a length of 5, whose
  // label then lies beyond the record but still inside the packet.
  const Case cases[] = {
      {"truncated header", {0, 0, 0x84, 0, 0}},
      {"pointer to itself", packet(1, 0, cat({{0xC0, 12}, kQuestionTail}))},
      {"pointer forward", packet(1, 0, cat({{0xC0, 40}, kQuestionTail, Bytes(40, 0)}))},
      {"pointer past the packet", packet(1, 0, cat({{0xFF, 0xFF}, kQuestionTail}))},
      {"pointer loop through a label", packet(2, 0, cat({label_bytes("a"), {0}, kQuestionTail, label_bytes("b"), {0xC0, 19}, kQuestionTail}))},
      {"truncated pointer", packet(1, 0, {0xC0})},
      {"label over 63 bytes", packet(1, 0, cat({{0x40}, Bytes(64, 'x'), {0}, kQuestionTail}))},
      {"reserved label kind", packet(1, 0, cat({{0x80, 1, 'x', 0}, kQuestionTail}))},
      {"name over 255 bytes", packet(1, 0, cat({name_over_255, kQuestionTail}))},
      {"label past the packet", packet(1, 0, cat({{10, 'a', 'b'}}))},
      {"counts beyond the packet", packet(0, 200, cat({{0}, kRecordHead, {0, 4, 1, 2, 3, 4}}))},
      {"question count beyond the packet", packet(3, 0, cat({{0}, kQuestionTail}))},
      {"truncated record", packet(0, 1, cat({{0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 1}}))},
      {"record data past the packet", packet(0, 1, cat({{0}, kRecordHead, {0, 40, 1, 2, 3, 4}}))},
      {"A record of 5 bytes", packet(0, 1, cat({{0}, kRecordHead, {0, 5, 1, 2, 3, 4, 5}}))},
      {"SRV shorter than its fixed part", packet(0, 1, cat({{0, 0, 33, 0, 1, 0, 0, 0, 120, 0, 3, 1, 2, 3}}))},
      {"SRV target past its data", packet(0, 1, cat({{0, 0, 33, 0, 1, 0, 0, 0, 120, 0, 7, 0, 0, 0, 0, 0, 80, 5}, label_bytes("host"), {0}}))},
      {"PTR target pointing forward", packet(0, 1, cat({{0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 2, 0xC0, 40}, Bytes(30, 0)}))},
      {"TXT string past its record", packet(0, 1, cat({{0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 3, 9, 'a', 'b'}}))},
      {"name not UTF-8", packet(1, 0, cat({{2, 0xC3, 0x28, 0}, kQuestionTail}))},
      {"over 9000 bytes", packet(0, 0, Bytes(9000, 0))},
  };
  for (const auto& c : cases) {
    auto r = parse_message(c.bytes);
    EXPECT_FALSE(r) << c.what;
    if (!r) {
      // A refusal must also explain itself, so an error with an empty text fails the case too.
      EXPECT_FALSE(r.error().message.empty()) << c.what;
    }
  }
  // The same shapes, well formed, are read.
  EXPECT_TRUE(parse_message(packet(2, 0, cat({label_bytes("a"), {0}, kQuestionTail, label_bytes("b"), {0xC0, 12}, kQuestionTail}))));
  EXPECT_TRUE(parse_message(packet(0, 1, cat({{0}, kRecordHead, {0, 4, 1, 2, 3, 4}}))));
}

TEST(MdnsRecord, BuildingChecksTheLimits) {
  struct Case {
    const char* what;
    std::string type, instance, host;
    std::vector<std::string> addresses;
    std::vector<TxtEntry> txt;
    // A part of the expected message, not the whole: the check uses find, so the wording around it
    // may change.
    const char* error;  // nullptr: accepted
  };
  // One character either side of the 63-byte label limit.
  const std::string l63(63, 'i'), l64(64, 'i');
  // The entry limit counts the key and the "=" as well: "k=" and 253 letters make 255 and pass,
  // 254 letters make 256 and fail. The type label case works the same way, as "_" in front of 63
  // letters gives 64.
  const Case cases[] = {
      {"master record", kType, "zembra-master", "zembra-master.local.", {}, {{"version", "2.0.0"}, {"type", "master"}}, nullptr},
      {"63-byte instance, 255-byte entry", kType, l63, "h.local.", {"10.0.0.1", "fe80::1"}, {{"k", std::string(253, 'v')}}, nullptr},
      {"64-byte instance", kType, l64, "h.local.", {}, {}, "instance name over 63 bytes"},
      {"256-byte TXT entry", kType, "n", "h.local.", {}, {{"k", std::string(254, 'v')}}, "TXT entry over 255 bytes"},
      {"64-byte host label", kType, "n", l64 + ".local.", {}, {}, "label over 63 bytes"},
      {"64-byte type label", "_" + l63 + "._tcp.local.", "n", "h.local.", {}, {}, "label over 63 bytes"},
      {"type outside .local.", "_zembra._tcp.example.", "n", "h.local.", {}, {}, "must end in \".local.\""},
      {"empty TXT key", kType, "n", "h.local.", {}, {{"", "v"}}, "empty key"},
      {"TXT key with =", kType, "n", "h.local.", {}, {{"a=b", "v"}}, "holds \"=\""},
      {"not an address", kType, "n", "h.local.", {"10.0.0.300"}, {}, "not an IP address"},
      {"empty instance", kType, "", "h.local.", {}, {}, "instance name is empty"},
  };
  for (const auto& c : cases) {
    auto r = make_service(c.type, c.instance, c.host, c.addresses, 3002, c.txt);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message;
      // The plain join is right here because no accepted instance holds a dot that would need
      // escaping.
      EXPECT_EQ(r->fullname, c.instance + "." + c.type) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.what << ": " << r.error().message;
    }
  }
}

// Engines joined by one stand-in link: every packet reaches every engine (the sender too, as multicast
// loops back), each on its own interface.
struct Link {
  // Not owned: the engines must outlive the link. Each needs at least one interface, because pump
  // takes the front one's index.
  std::vector<Engine*> engines;
  void pump(Time now) {
    // The bound of 20 rounds keeps two engines that go on answering each other from hanging the
    // test; normally an empty round ends the loop earlier.
    for (int round = 0; round < 20; ++round) {
      // All engines are drained before anything is delivered, so replies caused by this round's
      // packets go out in the next one, and the order of the engines does not decide who hears
      // what first.
      std::vector<Bytes> sent;
      for (auto* e : engines)
        for (auto& o : e->take_outgoing()) sent.push_back(std::move(o.bytes));
      if (sent.empty()) return;
      for (const auto& p : sent)
        for (auto* e : engines) e->on_packet(p, e->interfaces().front().index, now);
    }
  }
  // Time moves for every engine first, so that whatever falls due at now is queued, and then pump
  // delivers it and all the replies with the same now.
  void tick(Time now) {
    for (auto* e : engines) e->on_time(now);
    pump(now);
  }
};

struct Recorder {
  std::vector<BrowseEvent> events;
  // The sink captures this, so the Recorder must stay at its address for as long as the engine may
  // report to it.
  Engine::Sink sink() {
    return [this](BrowseEvent e) { events.push_back(std::move(e)); };
  }
  // Copies out the events of one kind in the order they arrived, leaving the list untouched, so a
  // test can ask again and again and compare growing totals.
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
};

// Instance and TXT vary, while host "n1.local." and port 47321 are fixed. With no addresses given,
// the engine answers with those of the interface it sends on, which the next test checks. The
// arguments must pass make_service, whose result is dereferenced unchecked.
ServiceInfo node(std::string instance, std::vector<TxtEntry> txt, std::vector<std::string> addresses = {}) {
  return *make_service(kType, std::move(instance), "n1.local.", std::move(addresses), 47321, std::move(txt));
}

TEST(MdnsEngine, RegisteredServiceIsFoundAndResolvedWithTheInterfaceAddress) {
  Engine a({{1, "eth-a", "127.0.0.2"}}), b({{2, "eth-b", "127.0.0.3"}});
  Link link{{&a, &b}};
  Recorder seen;
  const Time t0{};
  a.add_service(node("n1", {{"node_id", "n1"}, {"org_id", "o"}}), t0);
  b.add_browse(kType, {}, seen.sink(), t0);
  // One tick is enough for the whole exchange: the query, the announcement and any replies travel
  // within pump's rounds, all at t0.
  link.tick(t0);
  ASSERT_EQ(seen.all<SearchStarted>().size(), 1u);
  ASSERT_EQ(seen.all<ServiceFound>().size(), 1u);
  EXPECT_EQ(seen.all<ServiceFound>()[0].fullname, "n1._zembra._tcp.local.");
  auto resolved = seen.all<ServiceResolved>();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].info.fullname, "n1._zembra._tcp.local.");
  EXPECT_EQ(resolved[0].info.instance, "n1");
  EXPECT_EQ(resolved[0].info.host, "n1.local.");
  EXPECT_EQ(resolved[0].info.addresses, (std::vector<std::string>{"127.0.0.2"}));
  EXPECT_EQ(resolved[0].info.port, 47321);
  EXPECT_EQ(resolved[0].info.txt, (std::vector<TxtEntry>{{"node_id", "n1"}, {"org_id", "o"}}));
  // The second announcement and later queries bring the same content: no second "resolved".
  for (auto t = t0; t < t0 + 20s; t += 250ms) link.tick(t);
  EXPECT_EQ(seen.all<ServiceResolved>().size(), 1u);
}

TEST(MdnsEngine, AnnouncesTwiceOneSecondApartAndSaysGoodbye) {
  Engine a({{1, "eth-a", "10.0.0.2"}});
  const Time t0{};
  a.add_service(node("n1", {}), t0);
  std::vector<int> announced_at_ms;
  // The clock is only a number passed in, so five seconds run in fifty steps without waiting.
  // Draining the outgoing packets at each step is what ties a packet to the time that caused it.
  for (auto t = t0; t < t0 + 5s; t += 100ms) {
    a.on_time(t);
    for (auto& o : a.take_outgoing()) {
      auto m = parse_message(o.bytes);
      ASSERT_TRUE(m && m->is_response());
      EXPECT_EQ(m->answers.size(), 4u);  // PTR, SRV, TXT, A
      announced_at_ms.push_back(int((t - t0) / 1ms));
    }
  }
  EXPECT_EQ(announced_at_ms, (std::vector<int>{0, 1000}));
  // Takes no time argument: the goodbye is queued at once and must be fetched with take_outgoing.
  // It repeats the records with a TTL of 0, which tells listeners to forget them.
  a.goodbye_all();
  auto out = a.take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  auto m = parse_message(out[0].bytes);
  ASSERT_TRUE(m);
  for (const auto& r : m->answers) EXPECT_EQ(r.ttl, 0u);
}

TEST(MdnsEngine, ChangeRemovalAndReturnAreReported) {
  Engine a({{1, "eth-a", "10.0.0.2"}}), b({{2, "eth-b", "10.0.0.3"}});
  Link link{{&a, &b}};
  Recorder seen, every;
  Time t{};
  a.add_service(node("n1", {{"v", "1"}}), t);
  b.add_browse(kType, {}, seen.sink(), t);
  // A second browse for the same type on the same engine, with its own sink. It differs in wanting
  // every answer, so the two recorders show the same traffic with and without the filter for
  // unchanged content.
  b.add_browse(kType, {.every_answer = true, .requery_interval = std::nullopt}, every.sink(), t);
  link.tick(t);
  t += 1s;
  link.tick(t);  // second announcement: same content
  EXPECT_EQ(seen.all<ServiceResolved>().size(), 1u);
  EXPECT_GE(every.all<ServiceResolved>().size(), 2u);
  // A TXT change is reported again.
  a.add_service(node("n1", {{"v", "2"}}), t);
  link.tick(t);
  // Adding the same instance again replaces the first registration: the listener sees a changed
  // TXT, not a second service, and no second "found" is counted at the end.
  ASSERT_EQ(seen.all<ServiceResolved>().size(), 2u);
  EXPECT_EQ(seen.all<ServiceResolved>()[1].info.txt_value("v"), "2");
  // A goodbye removes it; its return is reported although the content is the same.
  a.goodbye_all();
  // pump and not tick: the goodbye is already queued, and letting the engines act on the time
  // first is not needed to deliver it.
  link.pump(t);
  ASSERT_EQ(seen.all<ServiceRemoved>().size(), 1u);
  EXPECT_EQ(seen.all<ServiceRemoved>()[0].fullname, "n1._zembra._tcp.local.");
  a.add_service(node("n1", {{"v", "2"}}), t);
  link.tick(t);
  // Three in all: the first sight, the TXT change and the return. "Found" comes to two, since the
  // change in between was not a new service.
  EXPECT_EQ(seen.all<ServiceResolved>().size(), 3u);
  EXPECT_EQ(seen.all<ServiceFound>().size(), 2u);
  b.stop_browses();
  EXPECT_EQ(seen.all<SearchStopped>().size(), 1u);
}

TEST(MdnsEngine, ABrowseForEveryAnswerIsAnsweredAtEachRequery) {
  Engine a({{1, "eth-a", "10.0.0.2"}}), b({{2, "eth-b", "10.0.0.3"}});
  Link link{{&a, &b}};
  Recorder every;
  Time t{};
  a.add_service(node("n1", {{"v", "1"}}), t);
  b.add_browse(kType, {.every_answer = true, .requery_interval = 5s}, every.sink(), t);
  // Forty-one ticks cover seconds 0 to 40, so the five-second interval falls due at 5, 10 and so
  // on up to 40: eight times after the first query.
  for (int i = 0; i <= 40; ++i, t += 1s) link.tick(t);
  // Its queries carry no known answers, so each of the eight re-queries brings the record again.
  EXPECT_GE(every.all<ServiceResolved>().size(), 8u);
}

TEST(MdnsEngine, RecordsExpireByTtl) {
  Engine b({{2, "eth-b", "10.0.0.3"}});
  Recorder seen;
  Time t0{};
  b.add_browse(kType, {}, seen.sink(), t0);
  const std::string name = "short._zembra._tcp.local.";
  // Only the PTR has a short TTL of 3 seconds; the SRV and A have 120 and the TXT 4500. The
  // removal below must therefore come from the PTR alone.
  b.on_packet(response({ptr_record(kType, name, 3), srv_record(name, "s.local.", 9), txt_record(name, {"type=x"}),
                        a_record("s.local.", "10.0.0.9")}),
              2, t0);
  ASSERT_EQ(seen.all<ServiceResolved>().size(), 1u);
  b.on_time(t0 + 2900ms);
  EXPECT_TRUE(seen.all<ServiceRemoved>().empty());
  // The end is inclusive: at 2.9 seconds the service is still there, at exactly 3 it is gone.
  b.on_time(t0 + 3s);
  ASSERT_EQ(seen.all<ServiceRemoved>().size(), 1u);
  EXPECT_EQ(seen.all<ServiceRemoved>()[0].fullname, name);
}

TEST(MdnsEngine, UnansweredAddressQueryResolvesWithoutAddressAfterOneSecond) {
  Engine b({{2, "eth-b", "10.0.0.3"}});
  Recorder seen;
  Time t0{};
  b.add_browse(kType, {}, seen.sink(), t0);
  b.on_time(t0);
  (void)b.take_outgoing();
  const std::string name = "quiet._zembra._tcp.local.";
  // PTR, SRV and TXT arrive without an address. The first query was fetched and thrown away just
  // before, so what goes out next is the engine's reaction to this packet.
  b.on_packet(response({ptr_record(kType, name), srv_record(name, "quiet.local.", 9), txt_record(name, {})}), 2, t0);
  // It asks for the host's address.
  bool asked = false;
  for (auto& o : b.take_outgoing()) {
    auto m = parse_message(o.bytes);
    for (const auto& q : m->questions) asked = asked || (q.type == kA && q.name == "quiet.local.");
  }
  EXPECT_TRUE(asked);
  b.on_time(t0 + 999ms);
  EXPECT_TRUE(seen.all<ServiceResolved>().empty());
  // The engine has no timer of its own and relies on its caller to come back. If next_wakeup gave
  // a time later than the one-second limit, a caller sleeping until then would report the service
  // late.
  ASSERT_TRUE(b.next_wakeup());
  EXPECT_LE(*b.next_wakeup(), t0 + 1s);
  b.on_time(t0 + 1s);
  ASSERT_EQ(seen.all<ServiceResolved>().size(), 1u);
  EXPECT_TRUE(seen.all<ServiceResolved>()[0].info.addresses.empty());
  // The late address changes the content: reported again.
  b.on_packet(response({a_record("quiet.local.", "10.0.0.8")}), 2, t0 + 1500ms);
  ASSERT_EQ(seen.all<ServiceResolved>().size(), 2u);
  EXPECT_EQ(seen.all<ServiceResolved>()[1].info.addresses, (std::vector<std::string>{"10.0.0.8"}));
}

TEST(MdnsEngine, QueriesAtGrowingOrFixedIntervals) {
  // Runs a fresh engine for 20 seconds with nobody answering and notes the second of each query.
  // The division by 1s drops fractions, so a query at 1.0 or 1.9 seconds would both read 1.
  // Responses are left out of the list.
  auto query_times = [](BrowseOptions options) {
    Engine b({{2, "eth-b", "10.0.0.3"}});
    Recorder seen;
    Time t0{};
    b.add_browse(kType, options, seen.sink(), t0);
    std::vector<int> at;
    for (auto t = t0; t < t0 + 20s; t += 100ms) {
      b.on_time(t);
      for (auto& o : b.take_outgoing())
        if (!parse_message(o.bytes)->is_response()) at.push_back(int((t - t0) / 1s));
    }
    return at;
  };
  // The gaps double: 1, 2, 4 and 8 seconds. With a fixed 5 seconds the query at 20 is not listed,
  // because the loop stops before t0 + 20s.
  EXPECT_EQ(query_times({}), (std::vector<int>{0, 1, 3, 7, 15}));
  EXPECT_EQ(query_times({.every_answer = false, .requery_interval = 5s}), (std::vector<int>{0, 5, 10, 15}));
}

TEST(MdnsEngine, AnswersEachQuestionKind) {
  Engine a({{1, "eth-a", "10.0.0.2"}});
  const Time t0{};
  a.add_service(node("n1", {{"k", "v"}}), t0);
  a.on_time(t0);
  // Lets both announcements go out, at 0 and 1 second, so that they can be discarded; otherwise
  // the first case would count them among its answers.
  a.on_time(t0 + 1s);
  (void)a.take_outgoing();
  struct Case {
    std::string name;
    std::uint16_t type;
    std::vector<std::uint16_t> answer_types;
  };
  // The answer types are compared in order. "N1" shows that names match whatever their case. The
  // kAny question gives SRV and TXT but no PTR, as the PTR belongs to the type's name and not to
  // the instance's. The "_services" name is the standard DNS-SD question for the service types on
  // offer. An unknown instance, and AAAA on an interface with only an IPv4 address, get no answer
  // at all.
  const Case cases[] = {
      {kType, kPtr, {kPtr}},
      {"n1._zembra._tcp.local.", kSrv, {kSrv}},
      {"N1._zembra._tcp.local.", kTxt, {kTxt}},
      {"n1.local.", kA, {kA}},
      {"n1._zembra._tcp.local.", kAny, {kSrv, kTxt}},
      {"_services._dns-sd._udp.local.", kPtr, {kPtr}},
      {"other._zembra._tcp.local.", kSrv, {}},
      {"n1.local.", kAaaa, {}},
  };
  for (const auto& c : cases) {
    Message q;
    q.questions.push_back({c.name, c.type, kClassIn, false});
    a.on_packet(*write_message(q), 1, t0 + 2s);
    auto out = a.take_outgoing();
    std::vector<std::uint16_t> types;
    for (auto& o : out) {
      auto m = parse_message(o.bytes);
      ASSERT_TRUE(m);
      // Only the answer section is compared, so records sent along as additionals do not affect a
      // case.
      for (const auto& r : m->answers) {
        types.push_back(r.type);
        if (r.type == kA) EXPECT_EQ(r.address, (Bytes{10, 0, 0, 2}));
      }
    }
    EXPECT_EQ(types, c.answer_types) << c.name << " " << c.type;
  }
  // A question whose answer the asker holds already (known answer) is not answered.
  Message q;
  q.questions.push_back({kType, kPtr, kClassIn, false});
  // A known answer travels in the answer section of the query itself, here with 4000 seconds left.
  q.answers.push_back(ptr_record(kType, "n1._zembra._tcp.local.", 4000));
  a.on_packet(*write_message(q), 1, t0 + 2s);
  EXPECT_TRUE(a.take_outgoing().empty());
}

// What one hostile responder on the link can make the engine keep: records live at most max_ttl, addresses
// are kept only for hosts a browse waits on, services, hosts and addresses are capped, and what was
// refused is counted by kind.
TEST(MdnsEngine, FloodIsBoundedAndForgotten) {
  // Small limits make the sums below easy to follow, and the ten-second max_ttl brings the expiry
  // within reach of the test.
  const Limits limits{.max_ttl = 10s, .max_instances = 8, .max_hosts = 8, .max_addresses = 2};
  Engine b({{2, "eth-b", "10.0.0.3", 24}}, limits);
  Recorder seen;
  const Time t0{};
  b.add_browse(kType, {}, seen.sink(), t0);
  // The sender's address and the IP TTL its packet arrived with.
  const PacketSource hostile{"10.0.0.66", 255};
  for (int i = 0; i < 200; ++i) {
    const std::string name = "flood" + std::to_string(i) + "." + kType;
    const std::string host = "flood" + std::to_string(i) + ".local.";
    std::vector<ResourceRecord> rs = {ptr_record(kType, name, 0xFFFFFFFF), srv_record(name, host, 9, 0xFFFFFFFF),
                                      txt_record(name, {"type=x"}, 0xFFFFFFFF)};
    for (int a = 1; a <= 5; ++a) {
      auto rec = a_record(host, ("10.0.0." + std::to_string(a)).c_str(), 0xFFFFFFFF);
      // The cache-flush bit marks a record as replacing older ones of its name. Cleared, the five
      // addresses add up for one host and meet the limit of two.
      rec.cache_flush = false;
      rs.push_back(rec);
    }
    rs.push_back(a_record("elsewhere" + std::to_string(i) + ".local.", "10.0.0.7", 0xFFFFFFFF));  // nobody asked
    b.on_packet(response(rs), 2, t0, hostile);
  }
  EXPECT_EQ(b.instance_count(), 8u);
  EXPECT_LE(b.cached_hosts(), 8u);
  EXPECT_EQ(seen.all<ServiceResolved>().size(), 8u);
  for (const auto& r : seen.all<ServiceResolved>()) EXPECT_EQ(r.info.addresses.size(), 2u);
  auto skipped = b.take_skipped();
  // 200 services for 8 places leave 192 refused.
  EXPECT_EQ(skipped[static_cast<std::size_t>(Skip::TooManyInstances)], 192u);
  // Each of the 8 admitted hosts offers 5 addresses and keeps 2, so 3 are refused for each, 24 in
  // all. The addresses of refused services and the "elsewhere" ones are not part of this count.
  EXPECT_EQ(skipped[static_cast<std::size_t>(Skip::TooManyAddresses)], 8u * 3u);
  // Taking the counts resets them, which is why the two checks above share one saved copy.
  EXPECT_EQ(b.take_skipped()[static_cast<std::size_t>(Skip::TooManyInstances)], 0u);  // taken once
  // A TTL of 2^32-1 s lives max_ttl: everything is gone after it.
  b.on_time(t0 + 9s);
  EXPECT_EQ(b.instance_count(), 8u);
  b.on_time(t0 + 10s);
  EXPECT_EQ(b.instance_count(), 0u);
  EXPECT_EQ(b.cached_hosts(), 0u);
  EXPECT_EQ(seen.all<ServiceRemoved>().size(), 8u);
}

// RFC 6762's cache rules against a hostile responder on the link: a service's records, its goodbye
// included, count only from the responder that announced it; names that never resolve go within a minute
// and are the first to make room in a full browse; a service that resolved is never pushed out by a
// stranger. Each case starts from a peer resolved at 10.0.0.2 in a browse of four places.
TEST(MdnsEngine, OnlyTheAnnouncerChangesAServiceAndUnresolvedNamesMakeRoom) {
  const std::string peer = "peer." + kType, host = "peer.local.";
  const PacketSource real{"10.0.0.2", 255}, hostile{"10.0.0.66", 255}, moved{"10.0.0.5", 255};
  // A ttl of 0 is carried over to all four records and so makes a full goodbye; any other value
  // applies to the SRV and A only, with PTR and TXT at 4500.
  auto announce = [&](const char* address, std::uint16_t port, std::uint32_t ttl = 120) {
    return response({ptr_record(kType, peer, ttl == 0 ? 0 : 4500), srv_record(peer, host, port, ttl),
                     txt_record(peer, {"node_id=peer"}, ttl == 0 ? 0 : 4500), a_record(host, address, ttl)});
  };
  // Sends PTR records only, for the names from up to but not including to. Without an SRV such a
  // name cannot resolve.
  auto flood = [](int from, int to, std::uint32_t ttl = 4500) {
    std::vector<ResourceRecord> rs;
    for (int i = from; i < to; ++i) rs.push_back(ptr_record(kType, "x" + std::to_string(i) + "." + kType, ttl));
    return response(rs);
  };
  struct Step {
    // Counted from t0, not from the step before, so the steps of a case must be in rising order.
    std::chrono::seconds at;
    std::optional<Bytes> packet;  // none: only time passes
    PacketSource from;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::size_t instances;                   // in the browse afterwards
    std::size_t removed;                     // "removed" events
    std::optional<std::uint16_t> port;       // of the last "resolved" event; none: the peer is gone
    std::uint64_t not_the_announcer;         // records refused as another host's
  };
  // The last number counts refused PTR, SRV and TXT records; an A record adds nothing to it, so
  // the full forged goodbye of four records gives 3 and the forged update gives 2. In the flood
  // case the peer and x0 to x2 fill the four places, and the 297 later names may only push each
  // other out. In the last case the SRV's 120 seconds are over at 121, so the next announcement
  // may come from another address.
  const Case cases[] = {
      {"a forged goodbye for the peer", {{1s, response({ptr_record(kType, peer, 0)}), hostile}}, 1, 0, 47321, 1},
      {"a forged full goodbye (PTR, SRV, TXT at TTL 0)", {{1s, announce("10.0.0.66", 1, 0), hostile}}, 1, 0, 47321, 3},
      {"a forged update to another host and port",
       {{1s, response({srv_record(peer, "evil.local.", 9), txt_record(peer, {"node_id=evil"}),
                       a_record("evil.local.", "10.0.0.66")}),
         hostile}},
       1, 0, 47321, 2},
      {"the announcer's own goodbye", {{1s, announce("10.0.0.2", 47321, 0), real}}, 0, 1, std::nullopt, 0},
      {"the announcer's own update", {{1s, announce("10.0.0.2", 47400), real}}, 1, 0, 47400, 0},
      {"names that never resolve go within a minute, unreported",
       {{1s, flood(0, 3), hostile}, {60s, std::nullopt, hostile}, {61s, std::nullopt, hostile}}, 1, 0, 47321, 0},
      {"a flood of names makes room for a new name, never for the peer's",
       {{1s, flood(0, 3), hostile}, {2s, flood(3, 300), hostile}}, 4, 0, 47321, 0},
      {"the peer moved: its SRV lapsed, then its new address announces it",
       {{121s, std::nullopt, real}, {122s, announce("10.0.0.5", 47321), moved}}, 1, 0, 47321, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine b({{2, "eth-b", "10.0.0.3", 24}}, {.max_instances = 4});
    Recorder seen;
    const Time t0{};
    b.add_browse(kType, {}, seen.sink(), t0);
    b.on_packet(announce("10.0.0.2", 47321), 2, t0, real);
    // The starting point for every case: the checks further down read the last "resolved" event
    // and need this one to exist.
    ASSERT_EQ(seen.all<ServiceResolved>().size(), 1u);
    (void)b.take_skipped();
    // The packet comes before on_time of the same moment, so the engine sees the new records
    // before it expires old ones. A step without a packet ignores its from.
    for (const auto& step : c.steps) {
      if (step.packet) b.on_packet(*step.packet, 2, t0 + step.at, step.from);
      b.on_time(t0 + step.at);
    }
    EXPECT_EQ(b.instance_count(), c.instances);
    EXPECT_EQ(seen.all<ServiceRemoved>().size(), c.removed);
    if (c.port) {
      const auto resolved = seen.all<ServiceResolved>();
      // Where the case changes nothing, the last event is still the one from the start, so a
      // wrongly accepted update would show here as a newer one.
      EXPECT_EQ(resolved.back().info.port, *c.port);
      EXPECT_EQ(resolved.back().info.txt_value("node_id"), "peer");
      EXPECT_NE(resolved.back().info.host, "evil.local.");
    }
    EXPECT_EQ(b.take_skipped()[static_cast<std::size_t>(Skip::NotTheAnnouncer)], c.not_the_announcer);
  }
}

// The flood of names that never resolve fills a browse, and a device that comes later is still admitted.
TEST(MdnsEngine, ADeviceAfterAFloodOfUnresolvedNamesIsAdmitted) {
  Engine b({{2, "eth-b", "10.0.0.3", 24}}, {.max_instances = 4});
  Recorder seen;
  const Time t0{};
  b.add_browse(kType, {}, seen.sink(), t0);
  std::vector<ResourceRecord> rs;
  for (int i = 0; i < 300; ++i) rs.push_back(ptr_record(kType, "x" + std::to_string(i) + "." + kType));
  b.on_packet(response(rs), 2, t0, PacketSource{"10.0.0.66", 255});
  // The 300 names share four places, so the browse is full when the late device speaks up.
  EXPECT_EQ(b.instance_count(), 4u);
  const std::string late = "late." + kType;
  b.on_packet(response({ptr_record(kType, late), srv_record(late, "late.local.", 47321), txt_record(late, {"a=b"}),
                        a_record("late.local.", "10.0.0.4")}),
              2, t0 + 5s, PacketSource{"10.0.0.4", 255});
  ASSERT_EQ(seen.all<ServiceResolved>().size(), 1u);
  EXPECT_EQ(seen.all<ServiceResolved>()[0].info.fullname, late);
  // Still four: the late device took the place of an unresolved name. At five seconds these names
  // are far from their one-minute end, so the room comes from pushing one out and not from expiry.
  EXPECT_EQ(b.instance_count(), 4u);
}

// Responses count only from this link (RFC 6762 section 11), and a host's addresses only from the
// responder that named the host: another host's extra A record for the master's name, with or without
// the cache-flush bit, changes nothing; an address outside the interface's subnet is refused.
TEST(MdnsEngine, OnlyOnLinkResponsesAndTheNamingRespondersAddresses) {
  const std::string master = "zembra-master." + kType;
  const std::string host = "zembra-master.local.";
  // The address in the A record is chosen apart from the packet's sender, so a case can vary where
  // a packet comes from while its content stays the same.
  auto master_packet = [&](const char* address) {
    return response({ptr_record(kType, master), srv_record(master, host, 3002), txt_record(master, {"type=master"}),
                     a_record(host, address)});
  };
  struct Case {
    const char* what;
    PacketSource from;
    std::vector<std::pair<Bytes, PacketSource>> after;  // packets of others once the master resolved
    std::optional<std::vector<std::string>> addresses;   // none: never resolved
    // Which refusal to look up, and how often it must have happened; a count of 0 states that this
    // kind of refusal did not occur.
    Skip counted;
    std::uint64_t count;
  };
  const PacketSource real{"127.0.0.2", 255}, hostile{"127.0.0.9", 255};
  const Case cases[] = {
      {"on the subnet, TTL 1", {"127.0.0.2", 1}, {}, std::vector<std::string>{"127.0.0.2"}, Skip::OffLink, 0},
      {"off the subnet, TTL 255", {"192.168.7.2", 255}, {}, std::vector<std::string>{"127.0.0.2"}, Skip::OffLink, 0},
      {"off the subnet, routed", {"192.168.7.2", 63}, {}, std::nullopt, Skip::OffLink, 1},
      {"an extra A record of another host, smaller and cache-flush",
       real,
       {{response({a_record(host, "127.0.0.1")}), hostile}, {response({a_record(host, "10.1.2.3")}), hostile}},
       std::vector<std::string>{"127.0.0.2"},
       Skip::AddressOutsideSubnet,
       0},
      {"the responder names an address outside the subnet",
       real,
       {{response({a_record(host, "10.1.2.3")}), real}},
       std::vector<std::string>{"127.0.0.2"},
       Skip::AddressOutsideSubnet,
       1},
  };
  for (const auto& c : cases) {
    Engine b({{2, "lo", "127.0.0.3", 8}});
    Recorder seen;
    Time t{};
    b.add_browse(kType, {}, seen.sink(), t);
    b.on_packet(master_packet("127.0.0.2"), 2, t, c.from);
    for (const auto& [bytes, from] : c.after) b.on_packet(bytes, 2, t += 100ms, from);
    // Two seconds go past the one-second wait for an address, so a service that would be reported
    // without one has been reported by now.
    b.on_time(t += 2s);
    auto resolved = seen.all<ServiceResolved>();
    if (!c.addresses) {
      EXPECT_TRUE(resolved.empty()) << c.what;
    } else {
      ASSERT_FALSE(resolved.empty()) << c.what;
      EXPECT_EQ(resolved.back().info.addresses, *c.addresses) << c.what;
    }
    EXPECT_EQ(b.take_skipped()[static_cast<std::size_t>(c.counted)], c.count) << c.what;
  }
}

TEST(MdnsEngine, NewInterfacesAreAnnouncedOnAndQueriedAgain) {
  Engine a({});
  const Time t0{};
  a.add_service(node("n1", {}), t0);
  Recorder seen;
  a.add_browse(kType, {}, seen.sink(), t0);
  // The announcements and queries that fall due in these five seconds have no interface to go out
  // on and must not pile up for later.
  for (auto t = t0; t < t0 + 5s; t += 500ms) a.on_time(t);
  EXPECT_TRUE(a.take_outgoing().empty());  // no interface: nothing goes out
  // The new interface starts its own round: the announcement and the query are due at once, as if
  // the service and the browse had just been added.
  a.set_interfaces({{3, "eth-new", "10.0.0.4", 24}}, t0 + 5s);
  a.on_time(t0 + 5s);
  int announcements = 0, queries = 0;
  for (auto& o : a.take_outgoing()) {
    EXPECT_EQ(o.interface_index, 3);
    auto m = parse_message(o.bytes);
    ASSERT_TRUE(m);
    if (!m->is_response()) {
      ++queries;
      continue;
    }
    ++announcements;
    for (const auto& r : m->answers)
      if (r.type == kA) EXPECT_EQ(r.address, (Bytes{10, 0, 0, 4}));
  }
  EXPECT_EQ(announcements, 1);
  EXPECT_EQ(queries, 1);
  a.on_time(t0 + 6s);
  // Both schedules count from the moment the interface appeared, not from t0, so their second
  // packets fall due together at 6 seconds.
  EXPECT_EQ(a.take_outgoing().size(), 2u);  // the second announcement, the query after one second
}

TEST(MdnsChannel, HoldsAtMostItsCapacity) {
  BrowseChannel ch(2);
  EXPECT_TRUE(ch.send(SearchStarted{kType}));
  EXPECT_TRUE(ch.send(ServiceFound{kType, "a." + kType}));
  // A full channel refuses the new event and counts it instead of blocking the sender or pushing
  // out an older one.
  EXPECT_FALSE(ch.send(ServiceFound{kType, "b." + kType}));
  EXPECT_EQ(ch.dropped(), 1u);
  ASSERT_TRUE(ch.recv_timeout(1ms));
  EXPECT_TRUE(ch.send(ServiceFound{kType, "c." + kType}));  // room again
}

TEST(MdnsChannel, TimedAndBlockingReceive) {
  BrowseChannel ch;
  auto r = ch.recv_timeout(20ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecvError::Timeout);
  ch.send(SearchStarted{kType});
  // Closing refuses later events but keeps those already queued, so a receiver can still drain
  // what was sent before.
  ch.close();
  ch.send(SearchStopped{kType});  // after the close: dropped
  auto first = ch.recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<SearchStarted>(*first));
  // Once closed and empty, the blocking receive returns an error; without that, a reader thread
  // would wait for ever.
  EXPECT_FALSE(ch.recv());
  // Closed takes precedence over Timeout, which lets a polling reader tell the end of the browse
  // from a quiet moment.
  EXPECT_EQ(ch.recv_timeout(1s).error(), RecvError::Closed);
}

}  // namespace
