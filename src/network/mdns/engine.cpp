/*
 * Runs the mDNS protocol as a state machine without socket, clock or thread: the caller passes in
 * packets and the time, and results leave as queued packets and as events to the sinks of the
 * browses. on_packet sends queries to answer_query and responses to take_response, which updates
 * the instances and the shared address cache `hosts_` and then lets evaluate decide what to
 * report. Adding a service or a browse just schedules work, so the caller must run on_time when
 * next_wakeup says and collect packets with take_outgoing. Nothing here locks, so calls must not
 * overlap.
 */
#include "network/mdns/engine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace zembra::network::mdns {
namespace {

constexpr std::string_view kServicesName = "_services._dns-sd._udp.local.";

std::optional<std::string> address_text(const std::vector<std::uint8_t>& bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int family = bytes.size() == 4 ? AF_INET : AF_INET6;
  if (inet_ntop(family, bytes.data(), buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Leaves cache_flush off: several responders may own the same PTR name, and the bit would tell
// listeners to forget the others' records.
ResourceRecord ptr(std::string name, std::string target, std::uint32_t ttl) {
  ResourceRecord r;
  r.name = std::move(name);
  r.type = kPtr;
  r.ttl = ttl;
  r.target = std::move(target);
  return r;
}

std::string txt_string(const TxtEntry& e) { return e.value ? e.key + "=" + *e.value : e.key; }

// Splits at the first '=': "a=b=c" gives key "a" and value "b=c", "a=" gives an empty value and
// "a" no value. txt_string turns each of these back into the same text.
TxtEntry txt_entry(const std::string& s) {
  const auto eq = s.find('=');
  if (eq == std::string::npos) return {s, std::nullopt};
  return {s.substr(0, eq), s.substr(eq + 1)};
}

// The first label of `fullname` (escapes undone), given that `type` follows it.
std::string instance_label(const std::string& fullname, const std::string& type) {
  // "Node._zembra._tcp.local." less the type leaves "Node.", whose label is "Node". The name must
  // not be shorter than the type, or the length wraps; take_response makes sure of it with
  // ends_in_type.
  const std::string head = fullname.substr(0, fullname.size() - type.size());
  auto labels = split_name(head);
  if (!labels || labels->empty()) return head;
  return labels->front();
}

bool ends_in_type(const std::string& fullname, const std::string& type) {
  if (fullname.size() <= type.size() + 1) return false;
  if (!same_name(std::string_view(fullname).substr(fullname.size() - type.size()), type)) return false;
  // exactly one label before the type
  auto labels = split_name(fullname.substr(0, fullname.size() - type.size()));
  return labels && labels->size() == 1;
}

// What makes two records the same for known answers and duplicates. TTL, class, the flush bit and
// SRV priority and weight take no part, so equal data with another TTL still matches.
auto record_key(const ResourceRecord& r) {
  return std::make_tuple(lower_name(r.name), r.type, lower_name(r.target), r.port, r.txt, r.address);
}

// The cache's key of a host's addresses as one responder gave them.
std::string host_key(std::string_view host, std::string_view source) {
  std::string key = lower_name(host);
  key += '|';
  key += source;
  return key;
}

// Tests the top ten bits, fe80::/10: a second byte of 0xbf passes, since 0xbf & 0xc0 is 0x80, and
// 0xc0 does not.
bool link_local_v6(const std::vector<std::uint8_t>& address) {
  return address.size() == 16 && address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
}

}  // namespace

std::string_view skip_text(Skip kind) {
  switch (kind) {
    case Skip::OffLink: return "responses from off-link sources";
    case Skip::AddressOutsideSubnet: return "address records outside the interface's subnet";
    case Skip::TooManyInstances: return "services over the cap";
    case Skip::TooManyHosts: return "hosts over the cap";
    case Skip::TooManyAddresses: return "addresses over the cap";
    case Skip::NotTheAnnouncer: return "records for a service from a host other than the one that announced it";
  }
  return "records";
}

bool on_subnet(const Interface& iface, std::string_view address) {
  in_addr own{}, other{};
  if (inet_pton(AF_INET, iface.address.c_str(), &own) != 1) return false;
  if (inet_pton(AF_INET, std::string(address).c_str(), &other) != 1) return false;
  // A prefix of 24 shifts by 8 and gives 0xFFFFFF00, then put in network order like the addresses.
  // Prefix 0 is set apart because shifting a 32-bit value by 32 is undefined.
  const int prefix = std::clamp(iface.prefix, 0, 32);
  const std::uint32_t mask = prefix == 0 ? 0u : htonl(~std::uint32_t{0} << (32 - prefix));
  return (own.s_addr & mask) == (other.s_addr & mask);
}

// The order is a contract: answer_query takes PTR, SRV and TXT by index 0, 1 and 2 and the
// addresses from 3 on. A `ttl_scale` of 1 gives the normal lifetimes, and 0 gives TTL 0
// throughout, which is a goodbye. An address that is neither IPv4 nor IPv6 text is left out.
std::vector<ResourceRecord> service_records(const ServiceInfo& s, const Interface& iface, std::uint32_t ttl_scale) {
  std::vector<ResourceRecord> out;
  out.push_back(ptr(s.type, s.fullname, kOtherTtl * ttl_scale));
  ResourceRecord srv;
  srv.name = s.fullname;
  srv.type = kSrv;
  srv.cache_flush = true;
  srv.ttl = kHostTtl * ttl_scale;
  srv.port = s.port;
  srv.target = s.host;
  out.push_back(srv);
  ResourceRecord txt;
  txt.name = s.fullname;
  txt.type = kTxt;
  txt.cache_flush = true;
  txt.ttl = kOtherTtl * ttl_scale;
  for (const auto& e : s.txt) txt.txt.push_back(txt_string(e));
  out.push_back(txt);
  std::vector<std::string> addrs = s.addresses;
  if (addrs.empty()) addrs.push_back(iface.address);
  for (const auto& a : addrs) {
    ResourceRecord r;
    r.name = s.host;
    r.cache_flush = true;
    r.ttl = kHostTtl * ttl_scale;
    unsigned char buf[16];
    if (inet_pton(AF_INET, a.c_str(), buf) == 1) {
      r.type = kA;
      r.address.assign(buf, buf + 4);
    } else if (inet_pton(AF_INET6, a.c_str(), buf) == 1) {
      r.type = kAaaa;
      r.address.assign(buf, buf + 16);
    } else {
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

Engine::Engine(std::vector<Interface> interfaces, Limits limits)
    : interfaces_(std::move(interfaces)), limits_(limits) {}

// Services are announced afresh and browses start again from the one-second interval, both at the
// next on_time. Found instances stay, so no removal is reported.
void Engine::set_interfaces(std::vector<Interface> interfaces, Time now) {
  interfaces_ = std::move(interfaces);
  hosts_.clear();  // addresses learnt on the old links; asked for again
  for (auto& r : services_) {
    r.announcements_left = 2;
    r.next_announce = now;
  }
  for (auto& b : browses_) {
    b.next_query = now;
    b.interval = std::chrono::seconds(1);
    // With the old query time in place, evaluate could take the wait as over and report the
    // service without addresses.
    for (auto& [key, inst] : b.instances) inst.address_query_at.reset();
  }
}

std::array<std::uint64_t, kSkipKinds> Engine::take_skipped() { return std::exchange(skipped_, {}); }

std::size_t Engine::instance_count() const {
  std::size_t n = 0;
  for (const auto& b : browses_) n += b.instances.size();
  return n;
}

Engine::Time Engine::expiry(std::uint32_t ttl, Time now) const {
  return now + std::min<std::chrono::seconds>(std::chrono::seconds(ttl), limits_.max_ttl);
}

// Hosts named by the SRV records now held, one key per host and responder. take_response stores
// addresses for these alone, and on_time drops the rest.
std::set<std::string> Engine::wanted_hosts() const {
  std::set<std::string> out;
  for (const auto& b : browses_)
    for (const auto& [key, inst] : b.instances)
      if (inst.srv) out.insert(host_key(inst.srv->host, inst.srv->source));
  return out;
}

const Interface* Engine::interface_by_index(int index) const {
  for (const auto& i : interfaces_)
    if (i.index == index) return &i;
  return nullptr;
}

// A message that write_message refuses is dropped, and the caller is not told.
void Engine::queue(const Message& m, int interface_index) {
  auto bytes = write_message(m);
  if (bytes) outgoing_.push_back({interface_index, std::move(*bytes)});
}

void Engine::queue_all(const Message& m) {
  for (const auto& i : interfaces_) queue(m, i.index);
}

std::vector<Outgoing> Engine::take_outgoing() { return std::exchange(outgoing_, {}); }

void Engine::announce(const ServiceInfo& info, std::uint32_t ttl_scale) {
  for (const auto& iface : interfaces_) {
    Message m;
    m.flags = 0x8400;
    m.answers = service_records(info, iface, ttl_scale);
    queue(m, iface.index);
  }
}

// A service with the same full name replaces the earlier one, without a goodbye for the old data.
// Two announcements are scheduled, which on_time sends at least a second apart.
void Engine::add_service(ServiceInfo info, Time now) {
  for (auto& r : services_) {
    if (same_name(r.info.fullname, info.fullname)) {
      r.info = std::move(info);
      r.announcements_left = 2;
      r.next_announce = now;
      return;
    }
  }
  services_.push_back({std::move(info), 2, now});
}

// The goodbyes are merely queued, so take_outgoing must still run afterwards. They are built
// before the list is cleared; from then on queries for these services get no answer.
void Engine::goodbye_all() {
  for (const auto& r : services_) announce(r.info, 0);
  services_.clear();
}

// SearchStarted reaches the sink inside this call, before the caller has the id. The first query
// leaves at the next on_time.
std::uint64_t Engine::add_browse(std::string type, BrowseOptions options, Sink sink, Time now) {
  Browse b;
  b.id = next_browse_id_++;
  b.type = std::move(type);
  b.options = options;
  b.sink = std::move(sink);
  b.next_query = now;
  b.interval = std::chrono::seconds(1);
  b.sink(SearchStarted{b.type});
  browses_.push_back(std::move(b));
  return browses_.back().id;
}

// Sinks get SearchStopped but no ServiceRemoved for what they had found. Cached addresses go at
// the next on_time, when no instance wants them any more.
void Engine::stop_browses() {
  for (auto& b : browses_) b.sink(SearchStopped{b.type});
  browses_.clear();
}

std::vector<ResourceRecord> Engine::address_records(const ServiceInfo& s, const Interface& iface, std::uint32_t ttl,
                                                    bool want_v4, bool want_v6) const {
  std::vector<ResourceRecord> out;
  for (auto& r : service_records(s, iface, 1)) {
    if ((r.type == kA && want_v4) || (r.type == kAaaa && want_v6)) {
      r.ttl = ttl;
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Gathers the answers to all questions into one response on the interface the query came in on,
// and stays silent when nothing matches. Known answers hold back PTR records; questions for SRV,
// TXT and addresses are answered regardless.
void Engine::answer_query(const Message& query, const Interface& iface) {
  std::vector<ResourceRecord> answers, extra;
  // For a TTL of 4500, a listed record with 2250 left keeps the answer back and one with 2249 does
  // not.
  auto known = [&](const ResourceRecord& r) {
    // Known-answer suppression (RFC 6762 section 7.1): the asker already holds it with half its TTL left.
    for (const auto& k : query.answers)
      if (k.ttl >= r.ttl / 2 && record_key(k) == record_key(r)) return true;
    return false;
  };
  for (const auto& q : query.questions) {
    if (q.klass != kClassIn && q.klass != kAny) continue;
    const bool any = q.type == kAny;
    for (const auto& reg : services_) {
      const ServiceInfo& s = reg.info;
      auto recs = service_records(s, iface, 1);  // PTR, SRV, TXT, addresses
      if ((any || q.type == kPtr) && same_name(q.name, s.type)) {
        if (!known(recs[0])) {
          answers.push_back(recs[0]);
          // SRV, TXT and addresses ride along, so the asker can resolve the service without asking
          // again.
          extra.insert(extra.end(), recs.begin() + 1, recs.end());
        }
      }
      if ((any || q.type == kPtr) && same_name(q.name, kServicesName)) {
        auto r = ptr(std::string(kServicesName), s.type, kOtherTtl);
        if (!known(r)) answers.push_back(std::move(r));
      }
      if (same_name(q.name, s.fullname)) {
        if (any || q.type == kSrv) {
          answers.push_back(recs[1]);
          extra.insert(extra.end(), recs.begin() + 3, recs.end());
        }
        if (any || q.type == kTxt) answers.push_back(recs[2]);
      }
      if (same_name(q.name, s.host)) {
        auto a = address_records(s, iface, kHostTtl, any || q.type == kA, any || q.type == kAaaa);
        answers.insert(answers.end(), a.begin(), a.end());
      }
    }
  }
  if (answers.empty()) return;
  Message m;
  m.flags = 0x8400;
  // One set serves both lists, answers first: a record given as an answer is not repeated as an
  // additional, and several services of one type give a single answer to a question for
  // kServicesName.
  std::set<decltype(record_key(answers[0]))> seen;
  for (auto& r : answers)
    if (seen.insert(record_key(r)).second) m.answers.push_back(std::move(r));
  for (auto& r : extra)
    if (seen.insert(record_key(r)).second) m.additionals.push_back(std::move(r));
  queue(m, iface.index);
}

// Checks expiry itself, as on_time may not have cleaned up yet. The fixed order matters because
// evaluate compares the list with the last report, and a shuffled one would look like a change.
std::vector<std::string> Engine::live_addresses(const Srv& srv, Time now) const {
  std::vector<std::string> out;
  auto it = hosts_.find(host_key(srv.host, srv.source));
  if (it == hosts_.end()) return out;
  for (const auto& [addr, h] : it->second)
    if (h.expires > now) out.push_back(addr);
  std::sort(out.begin(), out.end());
  return out;
}

void Engine::take_response(const Message& m, const Interface& iface, const std::string& source, Time now) {
  // The passes do not depend on the records' order in the packet: PTR comes before SRV and TXT so
  // that these find their instance, services before addresses so that a host named in this same
  // packet is already wanted, and reports last so that they see all of it. Authority records are
  // not read.
  std::vector<const ResourceRecord*> records;
  for (const auto& r : m.answers) records.push_back(&r);
  for (const auto& r : m.additionals) records.push_back(&r);

  // The services first: PTR, then SRV and TXT of the services a browse knows.
  std::vector<std::set<std::string>> touched(browses_.size());
  for (std::size_t bi = 0; bi < browses_.size(); ++bi) {
    Browse& b = browses_[bi];
    for (const auto* r : records) {
      if (r->type != kPtr || !same_name(r->name, b.type) || !ends_in_type(r->target, b.type)) continue;
      const std::string key = lower_name(r->target);
      auto it = b.instances.find(key);
      if (it != b.instances.end() && it->second.source != source) {
        // Another responder's record for a known name counts only once the announcer's SRV has lapsed
        // (it left, or moved to another address), and then only as a new announcement.
        if (r->ttl == 0 || it->second.srv || !it->second.last_resolved) {
          skip(Skip::NotTheAnnouncer);
          continue;
        }
        it->second.source = source;
      }
      // TTL 0 is a goodbye and takes effect at once; for a name not held it does nothing. A later
      // PTR in the same packet can bring the name back.
      if (r->ttl == 0) {
        if (it != b.instances.end()) {
          b.sink(ServiceRemoved{b.type, it->second.fullname});
          b.instances.erase(it);
          touched[bi].erase(key);
        }
        continue;
      }
      if (it == b.instances.end()) {
        if (b.instances.size() >= limits_.max_instances && !make_room(b)) {
          skip(Skip::TooManyInstances);
          continue;
        }
        Instance inst;
        inst.fullname = r->target;
        inst.label = instance_label(r->target, r->target.substr(r->target.size() - b.type.size()));
        inst.source = source;
        inst.found_at = now;
        it = b.instances.emplace(key, std::move(inst)).first;
        b.sink(ServiceFound{b.type, it->second.fullname});
      }
      it->second.ptr_expires = expiry(r->ttl, now);
      touched[bi].insert(key);
    }
    for (const auto* r : records) {
      if (r->type != kSrv && r->type != kTxt) continue;
      auto it = b.instances.find(lower_name(r->name));
      if (it == b.instances.end()) continue;
      Instance& inst = it->second;
      if (inst.source != source) {
        // A name that only one responder named, and that never resolved, goes to the responder that
        // gives its SRV record; otherwise another responder's records are not taken.
        if (r->type != kSrv || r->ttl == 0 || inst.srv || inst.last_resolved) {
          skip(Skip::NotTheAnnouncer);
          continue;
        }
        inst.source = source;
        // The TXT data came from the former responder and must not be mixed with the new one's
        // SRV.
        inst.txt.reset();
      }
      if (r->type == kSrv) {
        // A new host or responder needs an address query of its own; the old query time would cut
        // its wait short.
        if (inst.srv && (!same_name(inst.srv->host, r->target) || inst.srv->source != source))
          inst.address_query_at.reset();
        if (r->ttl == 0) inst.srv.reset();
        else inst.srv = Srv{r->target, source, r->port, expiry(r->ttl, now)};
      } else {
        if (r->ttl == 0) {
          inst.txt.reset();
        } else {
          Txt t;
          t.expires = expiry(r->ttl, now);
          // Empty strings give no entry, but `inst.txt` is still set: an empty TXT record counts
          // as received, so evaluate does not go on asking for it.
          for (const auto& s : r->txt)
            if (!s.empty()) t.entries.push_back(txt_entry(s));
          inst.txt = std::move(t);
        }
      }
      touched[bi].insert(it->first);
    }
  }

  // Then addresses, only of the hosts a browse waits on and only from the responder that named the host
  // in its SRV record: an A record of anyone else for the same name is not taken. A cache-flush record
  // replaces what that responder said before of its host and family.
  const std::set<std::string> wanted = wanted_hosts();
  std::set<std::string> touched_hosts;
  // Host and type pairs this packet has already cleared. When a host sends two A records with the
  // flush bit, the first clears the old addresses and the second is added beside it instead of
  // wiping it out.
  std::set<std::pair<std::string, std::uint16_t>> flushed;
  for (const auto* r : records) {
    if ((r->type != kA && r->type != kAaaa) || r->klass != kClassIn) continue;
    const std::string key = host_key(r->name, source);
    if (!wanted.contains(key)) continue;
    auto text = address_text(r->address);
    if (!text) continue;
    // Only an address of this link: the interface's subnet, or an IPv6 link-local address.
    if (r->type == kA ? !on_subnet(iface, *text) : !link_local_v6(r->address)) {
      skip(Skip::AddressOutsideSubnet);
      continue;
    }
    auto it = hosts_.find(key);
    if (it == hosts_.end()) {
      if (r->ttl == 0) continue;
      if (hosts_.size() >= limits_.max_hosts) {
        skip(Skip::TooManyHosts);
        continue;
      }
      it = hosts_.emplace(key, std::map<std::string, HostAddress>{}).first;
    }
    auto& known = it->second;
    if (r->cache_flush && flushed.emplace(key, r->type).second)
      std::erase_if(known, [&](const auto& kv) { return kv.second.type == r->type; });
    if (r->ttl == 0) {
      known.erase(*text);
    } else if (!known.contains(*text) && known.size() >= limits_.max_addresses) {
      // The cap holds back new addresses alone; one already held can still be renewed.
      skip(Skip::TooManyAddresses);
    } else {
      known[*text] = {r->type, expiry(r->ttl, now)};
    }
    // `known` refers into the entry erased here, so it must not be used afterwards. The host still
    // counts as touched, so that its services are evaluated again without the address.
    if (known.empty()) hosts_.erase(it);
    touched_hosts.insert(key);
  }

  for (std::size_t bi = 0; bi < browses_.size(); ++bi) {
    Browse& b = browses_[bi];
    for (auto& [key, inst] : b.instances) {
      // A packet with addresses alone names no instance, so the services on that host are found
      // through their SRV records.
      const bool by_host = inst.srv && touched_hosts.contains(host_key(inst.srv->host, inst.srv->source));
      if (touched[bi].contains(key) || by_host) evaluate(b, inst, now, true);
    }
  }
}

// Evicts the instance found longest ago among those never resolved, without telling the sink.
// Returns false when all have resolved, and the newcomer is then refused.
bool Engine::make_room(Browse& b) {
  auto oldest = b.instances.end();
  for (auto it = b.instances.begin(); it != b.instances.end(); ++it)
    if (!it->second.last_resolved && (oldest == b.instances.end() || it->second.found_at < oldest->second.found_at))
      oldest = it;
  if (oldest == b.instances.end()) return false;
  b.instances.erase(oldest);
  return true;
}

// Asks for what is missing, and reports once SRV and TXT are in and addresses have come or the
// wait for them is over. `answer_arrived` is false when the timer calls, so a browse that wants
// every answer gets repeats for received records alone.
void Engine::evaluate(Browse& b, Instance& inst, Time now, bool answer_arrived) {
  if (!inst.srv || !inst.txt) {
    // Limits an instance to one such query per second, however many packets touch it.
    if (!inst.record_query_at || now - *inst.record_query_at >= std::chrono::seconds(1)) {
      Message q;
      q.questions.push_back({inst.fullname, kSrv, kClassIn, false});
      q.questions.push_back({inst.fullname, kTxt, kClassIn, false});
      queue_all(q);
      inst.record_query_at = now;
    }
    return;
  }
  auto addrs = live_addresses(*inst.srv, now);
  if (addrs.empty()) {
    // The first time no address is known, ask and wait kAddressWait; on_time then calls again. If
    // none has come by then, the service is reported with an empty address list.
    if (!inst.address_query_at) {
      Message q;
      q.questions.push_back({inst.srv->host, kA, kClassIn, false});
      queue_all(q);
      inst.address_query_at = now;
      return;
    }
    if (now < *inst.address_query_at + kAddressWait) return;
  }
  ServiceInfo info;
  info.type = b.type;
  info.instance = inst.label;
  info.fullname = inst.fullname;
  info.host = inst.srv->host;
  info.addresses = std::move(addrs);
  info.port = inst.srv->port;
  info.txt = inst.txt->entries;
  // The whole ServiceInfo is compared, so a new port, TXT entry or address gives a new report,
  // while a plain renewal of the same data gives none.
  const bool changed = !inst.last_resolved || *inst.last_resolved != info;
  if (changed || (b.options.every_answer && answer_arrived)) {
    inst.last_resolved = info;
    b.sink(ServiceResolved{std::move(info)});
  }
}

// Packets from an interface not in use and malformed ones are dropped uncounted. Without `from`
// the link check does not apply and the source is empty text, so all such packets count as one
// responder.
void Engine::on_packet(std::span<const std::uint8_t> packet, int interface_index, Time now,
                       const std::optional<PacketSource>& from) {
  const Interface* iface = interface_by_index(interface_index);
  if (iface == nullptr) return;
  auto m = parse_message(packet);
  if (!m) return;
  if (!m->is_response()) {
    answer_query(*m, *iface);
    return;
  }
  // A response counts only from this link (RFC 6762 section 11): a source on the interface's subnet, or
  // an IP TTL of 255, which no router forwards.
  if (from && from->ip_ttl != 255 && !on_subnet(*iface, from->address)) {
    skip(Skip::OffLink);
    return;
  }
  take_response(*m, *iface, from ? from->address : std::string(), now);
}

void Engine::on_time(Time now) {
  for (auto& r : services_) {
    if (r.announcements_left > 0 && r.next_announce <= now) {
      announce(r.info, 1);
      --r.announcements_left;
      // Counted from `now` and not from the planned time, so after a late call the two
      // announcements still keep their distance.
      r.next_announce = now + std::chrono::seconds(1);
    }
  }
  // Addresses expire, and go with the last service that waited on their host.
  const std::set<std::string> wanted = wanted_hosts();
  for (auto& [host, addrs] : hosts_) std::erase_if(addrs, [&](const auto& kv) { return kv.second.expires <= now; });
  std::erase_if(hosts_, [&](const auto& kv) { return kv.second.empty() || !wanted.contains(kv.first); });
  for (auto& b : browses_) {
    if (b.next_query <= now) {
      Message q;
      q.questions.push_back({b.type, kPtr, kClassIn, false});
      // Known answers with more than half their lifetime left (RFC 6762 section 7.1); a browse that wants
      // every answer lists none, or the responders would stay silent and there would be nothing to report.
      for (const auto& [key, inst] : b.instances)
        if (!b.options.every_answer && inst.ptr_expires - now > std::chrono::seconds(kOtherTtl / 2))
          q.answers.push_back(ptr(b.type, inst.fullname,
                                  static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                 inst.ptr_expires - now).count())));
      queue_all(q);
      // Without a fixed interval the gap doubles, giving queries at 0, 1, 3 and 7 s and so on for
      // as long as it stays under kMaxQueryInterval, and then stays at that length.
      if (b.options.requery_interval) {
        b.next_query = now + *b.options.requery_interval;
      } else {
        b.next_query = now + b.interval;
        b.interval = std::min<std::chrono::nanoseconds>(b.interval * 2, kMaxQueryInterval);
      }
    }
    for (auto it = b.instances.begin(); it != b.instances.end();) {
      Instance& inst = it->second;
      // The PTR record carries the instance's life: when it ends the service is removed, even if
      // SRV and TXT are still current.
      if (inst.ptr_expires <= now) {
        b.sink(ServiceRemoved{b.type, inst.fullname});
        it = b.instances.erase(it);
        continue;
      }
      if (!inst.last_resolved && now >= inst.found_at + kUnresolvedLife) {
        it = b.instances.erase(it);  // never reported resolved: nobody is told it left
        continue;
      }
      // The instance outlives its SRV and nothing is reported here, but a name that had resolved
      // can now be taken over by another responder's PTR.
      if (inst.srv && inst.srv->expires <= now) inst.srv.reset();
      if (inst.txt && inst.txt->expires <= now) inst.txt.reset();
      // Comes after the two resets, so that evaluate does not report from an expired SRV or TXT.
      if (inst.address_query_at && now >= *inst.address_query_at + kAddressWait) evaluate(b, inst, now, false);
      ++it;
    }
  }
}

// The earliest time at which on_time has work, or nothing when no deadline is set; a time already
// past means work is due now. It mirrors the deadlines on_time acts on, so a new one there needs a
// line here. Packets and new services or browses change the result, so it must be asked for again
// after them.
std::optional<Engine::Time> Engine::next_wakeup() const {
  std::optional<Time> t;
  auto take = [&](Time x) {
    if (!t || x < *t) t = x;
  };
  for (const auto& r : services_)
    if (r.announcements_left > 0) take(r.next_announce);
  for (const auto& [host, addrs] : hosts_)
    for (const auto& [a, h] : addrs) take(h.expires);
  for (const auto& b : browses_) {
    take(b.next_query);
    for (const auto& [key, inst] : b.instances) {
      take(inst.ptr_expires);
      if (!inst.last_resolved) take(inst.found_at + kUnresolvedLife);
      if (inst.srv) take(inst.srv->expires);
      if (inst.txt) take(inst.txt->expires);
      // The query time stays set after a report. Without the last_resolved test it would give the
      // same past time on each call, and a caller sleeping until then would never rest.
      if (inst.address_query_at && !inst.last_resolved) take(*inst.address_query_at + kAddressWait);
    }
  }
  return t;
}

}  // namespace zembra::network::mdns
