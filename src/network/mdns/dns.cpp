/*
 * Turns packet bytes into a Message and back. parse_message drives a Reader, a cursor over the
 * packet, through the header, the questions and the three record sections; write_message drives a
 * Writer, which grows a buffer and remembers where names were written so that later names can
 * point to them. Both walk the sections in the same order, and the first error ends the whole
 * call. Labels and escaped text are converted by escape_label and split_name, which must stay
 * inverses of each other.
 */
#include "network/mdns/dns.h"

#include <map>

#include "util/utf8.h"

namespace zembra::network::mdns {
namespace {

// Views the packet without owning it, so the bytes must outlive the reader. A failed integer read
// returns false and leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

  bool u8(std::uint8_t& v) {
    if (pos_ + 1 > p_.size()) return false;
    v = p_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > p_.size()) return false;
    v = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (pos_ + 4 > p_.size()) return false;
    v = static_cast<std::uint32_t>(p_[pos_]) << 24 | static_cast<std::uint32_t>(p_[pos_ + 1]) << 16 |
        static_cast<std::uint32_t>(p_[pos_ + 2]) << 8 | p_[pos_ + 3];
    pos_ += 4;
    return true;
  }

  // A name at the current position; the position moves past its bytes in place (not past pointed-to
  // labels). Every pointer must point strictly before the pointer itself, which rules out loops; the
  // jump count is capped besides.
  Result<std::string> name() { return name_at(pos_, &pos_); }

  // Reads the name at `at` and sets `*end` to where its own bytes stop. Suppose "local." lies at
  // offset 20 and the name at 40 is the label "_tcp" and then a pointer to 20: the pointer sits at
  // 45, so `*end` becomes 47 while reading goes on at 20. `*end` can be set before a later check
  // fails, so it means nothing after an error.
  Result<std::string> name_at(std::size_t at, std::size_t* end) const {
    std::string out;
    std::size_t wire = 1;  // the final zero
    std::size_t cur = at;
    bool jumped = false;
    int jumps = 0;
    // Starting at the name itself means that even the first pointer must leave for bytes before
    // this name.
    std::size_t floor = at;
    while (true) {
      if (cur >= p_.size()) return fail("name runs past the packet");
      const std::uint8_t len = p_[cur];
      if (len == 0) {
        if (!jumped && end) *end = cur + 1;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        if (cur + 1 >= p_.size()) return fail("truncated compression pointer");
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | p_[cur + 1];
        // Each pointer goes strictly before the one before it: no loop is possible.
        if (target >= cur || target >= floor) return fail("compression pointer does not point back");
        floor = target;
        if (++jumps > 128) return fail("too many compression pointers");
        if (!jumped && end) *end = cur + 2;
        jumped = true;
        cur = target;
        continue;
      }
      // Pointers were taken above, so the top bits are 01 or 10 here, which as a length would be
      // 64 or more.
      if ((len & 0xC0) != 0) return fail("label over 63 bytes");
      if (cur + 1 + len > p_.size()) return fail("label runs past the packet");
      wire += 1 + len;
      if (wire > kMaxName) return fail("name over 255 bytes");
      out += escape_label(std::string_view(reinterpret_cast<const char*>(p_.data() + cur + 1), len));
      out += '.';
      cur += 1 + len;
    }
    if (out.empty()) out = ".";
    // Checked on the finished text: the dot between labels keeps a character split across two
    // labels from passing.
    if (!utf8::is_valid(out)) return fail("name is not UTF-8");
    return out;
  }

  std::size_t pos() const { return pos_; }
  void skip(std::size_t n) { pos_ += n; }
  std::size_t size() const { return p_.size(); }
  std::span<const std::uint8_t> bytes() const { return p_; }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

// Leaves the reader just after the record. The data is read through a subspan and name_at, neither
// of which moves the reader, so the one skip at the end serves every type, also those whose data
// is ignored.
Result<ResourceRecord> read_record(Reader& r) {
  ResourceRecord rr;
  auto name = r.name();
  if (!name) return std::unexpected(name.error());
  rr.name = std::move(*name);
  std::uint16_t klass = 0, rdlen = 0;
  if (!r.u16(rr.type) || !r.u16(klass) || !r.u32(rr.ttl) || !r.u16(rdlen)) return fail("truncated record");
  // The top bit of the class field is the flag: 0x8001 reads as class 1 with cache_flush set.
  rr.cache_flush = (klass & 0x8000) != 0;
  rr.klass = klass & 0x7FFF;
  const std::size_t start = r.pos();
  if (start + rdlen > r.size()) return fail("record data runs past the packet");
  const std::size_t end = start + rdlen;
  auto data = r.bytes().subspan(start, rdlen);
  switch (rr.type) {
    case kA:
    case kAaaa:
      if (rdlen != (rr.type == kA ? 4 : 16)) return fail("address of the wrong length");
      rr.address.assign(data.begin(), data.end());
      break;
    case kPtr: {
      std::size_t after = 0;
      // Read against the whole packet and not just `data`, because compression pointers count from
      // the packet's start.
      auto t = r.name_at(start, &after);
      if (!t) return std::unexpected(t.error());
      if (after != end) return fail("PTR data of the wrong length");
      rr.target = std::move(*t);
      break;
    }
    case kSrv: {
      // Six fixed bytes and at least one for the target; this also makes the reads of data[0] to
      // data[5] valid.
      if (rdlen < 7) return fail("truncated SRV record");
      rr.priority = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
      rr.weight = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
      rr.port = static_cast<std::uint16_t>(data[4] << 8 | data[5]);
      std::size_t after = 0;
      auto t = r.name_at(start + 6, &after);
      if (!t) return std::unexpected(t.error());
      if (after != end) return fail("SRV data of the wrong length");
      rr.target = std::move(*t);
      break;
    }
    case kTxt: {
      std::size_t i = 0;
      // The 5 bytes 03 'a' '=' '1' 00 give "a=1" at i = 0 and an empty string at i = 4; then i = 5
      // ends the loop.
      while (i < rdlen) {
        const std::size_t len = data[i];
        if (i + 1 + len > rdlen) return fail("TXT string runs past its record");
        rr.txt.emplace_back(reinterpret_cast<const char*>(data.data() + i + 1), len);
        i += 1 + len;
      }
      // No strings at all means the same as one empty string (RFC 6763 section 6.1), which is how the
      // writer puts an empty record: read it that way, so a record reads the same after a round trip.
      if (rdlen == 0) rr.txt.emplace_back();
      break;
    }
    default:
      break;
  }
  r.skip(rdlen);
  return rr;
}

// `offsets_` maps a name suffix, escaped and in lower case, to where it was written. Offsets count
// from the buffer's start, so one Writer must write the whole packet, header first.
class Writer {
 public:
  // Writes labels until the rest of the name is already known, then a pointer to it. After the
  // 12-byte header, "_x._tcp.local." stores offsets 12, 15 and 20 for its three suffixes; the same
  // name again takes just the bytes C0 0C. Matching ignores ASCII case, so the second name reads
  // back in the case of the first.
  Result<void> name(std::string_view text) {
    auto labels = split_name(text);
    if (!labels) return std::unexpected(labels.error());
    // Compression: the longest suffix written before.
    for (std::size_t i = 0; i < labels->size(); ++i) {
      std::string key;
      // Escaping keeps the label "a.b" apart from the labels "a" and "b", which would otherwise
      // share a key and so a pointer.
      for (std::size_t k = i; k < labels->size(); ++k) key += lower_name(escape_label((*labels)[k])) + ".";
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return {};
      }
      if (out_.size() < 0x3FFF) offsets_.emplace(std::move(key), static_cast<std::uint16_t>(out_.size()));
      out_.push_back(static_cast<std::uint8_t>((*labels)[i].size()));
      out_.insert(out_.end(), (*labels)[i].begin(), (*labels)[i].end());
    }
    out_.push_back(0);
    return {};
  }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::string_view b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void bytes(const std::vector<std::uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  std::size_t size() const { return out_.size(); }
  void patch16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  std::map<std::string, std::uint16_t> offsets_;
};

// After an error the buffer holds part of a record, so the caller must give up the whole packet.
Result<void> write_record(Writer& w, const ResourceRecord& rr) {
  if (auto r = w.name(rr.name); !r) return r;
  w.u16(rr.type);
  w.u16(static_cast<std::uint16_t>(rr.klass | (rr.cache_flush ? 0x8000 : 0)));
  w.u32(rr.ttl);
  const std::size_t len_at = w.size();
  // Placeholder, since the length is not known until names are compressed. An A record puts 4
  // bytes after this field, so size - len_at - 2 gives 4.
  w.u16(0);
  switch (rr.type) {
    case kA:
    case kAaaa:
      if (rr.address.size() != (rr.type == kA ? 4u : 16u)) return fail("address of the wrong length");
      w.bytes(rr.address);
      break;
    case kPtr:
      if (auto r = w.name(rr.target); !r) return r;
      break;
    case kSrv:
      w.u16(rr.priority);
      w.u16(rr.weight);
      w.u16(rr.port);
      if (auto r = w.name(rr.target); !r) return r;
      break;
    case kTxt:
      if (rr.txt.empty()) w.u8(0);  // an empty TXT record holds one empty string
      for (const auto& s : rr.txt) {
        if (s.size() > kMaxTxtEntry) return fail("TXT entry over 255 bytes");
        w.u8(static_cast<std::uint8_t>(s.size()));
        w.bytes(s);
      }
      break;
    default:
      return fail("record type not written");
  }
  // Data too long for 16 bits would wrap here, but such a packet is far over kMaxPacket and
  // write_message refuses it.
  w.patch16(len_at, static_cast<std::uint16_t>(w.size() - len_at - 2));
  return {};
}

}  // namespace

std::string escape_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '.' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// "a\.b.local." gives "a.b" and "local". The final dot is optional, a backslash at the very end is
// kept as a plain character, and the root gives no labels, which Writer::name turns into a single
// zero byte.
Result<std::vector<std::string>> split_name(std::string_view name) {
  std::vector<std::string> labels;
  if (name == "." || name.empty()) return labels;
  std::string cur;
  std::size_t wire = 1;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      cur += name[++i];
      continue;
    }
    if (c == '.') {
      if (cur.empty()) return fail("empty label in name");
      if (cur.size() > kMaxLabel) return fail("label over 63 bytes: " + cur);
      wire += 1 + cur.size();
      labels.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) {
    if (cur.size() > kMaxLabel) return fail("label over 63 bytes: " + cur);
    wire += 1 + cur.size();
    labels.push_back(std::move(cur));
  }
  if (wire > kMaxName) return fail("name over 255 bytes");
  return labels;
}

// Touches ASCII letters alone, whatever the locale, so UTF-8 bytes pass unchanged. Map keys in the
// writer and the engine depend on it.
std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Compares the text as it stands: a missing final dot or a needless escape makes two names differ.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<Message> parse_message(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket) return fail("packet over 9000 bytes");
  Reader r(packet);
  Message m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return fail("truncated header");
  // Each question takes at least 5 bytes and each record at least 11: counts beyond that cannot fit.
  const std::size_t left = packet.size() - r.pos();
  // Runs before anything is read into the message, so an inflated count fails at once. With 20
  // bytes left, two records would need 22 and are refused.
  if (std::size_t(qd) * 5 + (std::size_t(an) + ns + ar) * 11 > left) return fail("counts beyond the packet");
  for (int i = 0; i < qd; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    q.name = std::move(*name);
    std::uint16_t klass = 0;
    if (!r.u16(q.type) || !r.u16(klass)) return fail("truncated question");
    q.unicast_response = (klass & 0x8000) != 0;
    q.klass = klass & 0x7FFF;
    m.questions.push_back(std::move(q));
  }
  // The pointers reach into `m`, in wire order. Bytes left over after the last record are ignored.
  for (auto [count, into] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    for (int i = 0; i < count; ++i) {
      auto rr = read_record(r);
      if (!rr) return std::unexpected(rr.error());
      into->push_back(std::move(*rr));
    }
  }
  return m;
}

// A count that would wrap its 16 bits means at least 65536 entries of 5 bytes or more, which the
// size check at the end refuses.
Result<std::vector<std::uint8_t>> write_message(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto r = w.name(q.name); !r) return std::unexpected(r.error());
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rr : *section)
      if (auto r = write_record(w, rr); !r) return std::unexpected(r.error());
  if (w.size() > kMaxPacket) return fail("packet over 9000 bytes");
  return w.take();
}

}  // namespace zembra::network::mdns
