// DOCX: the text of the main document part, read in one forward pass over its XML without building a tree.
//
// The pass keeps only what it needs: the names of the open elements (to match end tags) and, for each, what
// it is in the body (paragraph, run, text, table, row, cell or something that gives nothing). Nesting is a
// stack on the heap, so a deeply nested part costs memory in proportion to its size, never the C stack.
//
// What it gives is what a tree walk gives: for every paragraph that is a child of the body or of a table
// cell (a cell of a table that is a child of the body), the first text node of each text element of each run
// that is a child of the paragraph, then "\n"; "\t" after each cell and "\n" after each row. The first text
// node of an element is its first run of character data or CDATA section; character data of white space
// only counts just when it is followed by the element's end tag and nothing came before it.
//
// The text is written over the markup it comes from: every byte written stands for at least one byte already
// read (a character for itself or more, a separator for the "<" of its element's start tag), so writing
// never overtakes reading.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "extractor/readers.h"
#include "util/utf8.h"

namespace zembra::extractor {
namespace {

constexpr std::string_view kWordMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kWordStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";

enum CharClass : std::uint8_t { kSpace = 1, kNameStart = 2, kNameChar = 4, kTextStop = 8, kValueStop = 16 };

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> c{};
  for (int i = 0; i < 256; ++i) {
    const bool letter = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
    const bool start = letter || i == '_' || i == ':' || i >= 0x80;
    if (start) c[i] |= kNameStart | kNameChar;
    if ((i >= '0' && i <= '9') || i == '-' || i == '.') c[i] |= kNameChar;
  }
  for (int i : {' ', '\t', '\n', '\r'}) c[i] |= kSpace;
  for (int i : {'<', '&', '\r', '\0'}) c[i] |= kTextStop;
  for (int i : {'<', '&', '\0', '"', '\''}) c[i] |= kValueStop;
  return c;
}
constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

inline bool has(char c, std::uint8_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }

// Plain text from `p` up to the first of "<", "&", CR or NUL (or `end`), copied to `w` when kWrite. Copying
// goes ahead 16 bytes at a time only over bytes already read, so it is safe while `w` <= `p`.
template <bool kWrite>
const char* plain_text(const char* p, const char* end, char*& w) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), cr = _mm_set1_epi8('\r');
  const __m128i nul = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, nul)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) {
      const int k = __builtin_ctz(static_cast<unsigned>(mask));
      if constexpr (kWrite) std::memmove(w, p, static_cast<std::size_t>(k));
      w += k;
      return p + k;
    }
    if constexpr (kWrite) _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    w += 16;
    p += 16;
  }
#endif
  const char* q = p;
  while (q < end && !has(*q, kTextStop)) ++q;
  if constexpr (kWrite) std::memmove(w, p, static_cast<std::size_t>(q - p));
  w += q - p;
  return q;
}

bool starts(const char* p, std::string_view s) {
  // The part ends in a NUL that nothing here accepts, so comparing stops there at the latest.
  for (char c : s)
    if (*p++ != c) return false;
  return true;
}

// Names are short: a plain loop beats a call to memcmp.
inline bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The reference at `p` (on its "&"): the character it stands for, with `p` moved past its ";"; nullopt for
// anything but the five predefined entities and a character reference to a character XML allows.
std::optional<std::uint32_t> reference(const char*& p) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
  if (p[1] != '#') {
    for (auto [name, c] : kNamed)
      if (starts(p, name)) {
        p += name.size();
        return static_cast<unsigned char>(c);
      }
    return std::nullopt;
  }
  const bool hex = p[2] == 'x';
  const char* q = p + (hex ? 3 : 2);
  std::uint32_t c = 0;
  int digits = 0;
  for (;; ++q, ++digits) {
    int d;
    if (*q >= '0' && *q <= '9') d = *q - '0';
    else if (hex && (*q | 0x20) >= 'a' && (*q | 0x20) <= 'f') d = (*q | 0x20) - 'a' + 10;
    else break;
    c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    if (c > 0x10FFFF) return std::nullopt;
  }
  if (digits == 0 || *q != ';' || !is_xml_char(c)) return std::nullopt;
  p = q + 1;
  return c;
}

// What an open element is to the text.
enum class Role : std::uint8_t { Other, Root, Body, BodyParagraph, Table, Row, Cell, CellParagraph, Run, Text };

class Scanner {
 public:
  explicit Scanner(std::string& xml) : xml_(xml), base_(xml.data()), end_(xml.data() + xml.size()), w_(xml.data()) {}

  // Scans the whole part, writing the text; false on a failure, with what() and at() set.
  bool run() {
    const char* p = base_;
    if (starts(p, "\xEF\xBB\xBF")) p += 3;
    bool seen_root = false;
    while (p < end_) {
      if (has(*p, kSpace)) {
        ++p;
        continue;
      }
      if (*p != '<') return error(p, seen_root ? "text after the root element" : "text before the root element");
      if (p[1] == '?' || starts(p, "<!--")) {
        if (!(p = skip_markup(p))) return false;
        continue;
      }
      if (starts(p, "<!DOCTYPE")) return error(p, "document type declarations are not supported");
      if (seen_root) return error(p, "markup after the root element");
      if (!has(p[1], kNameStart)) return error(p, "malformed markup outside the root element");
      seen_root = true;
      if (!(p = root_tag(p))) return false;
      if (!frames_.empty() && !(p = content(p))) return false;
    }
    if (!seen_root) {
      what_ = "no root element";
      at_ = xml_.size();
      return false;
    }
    return true;
  }

  bool wordprocessing() const { return wml_; }
  std::string take() && {
    xml_.resize(static_cast<std::size_t>(w_ - base_));
    return std::move(xml_);
  }
  std::string_view what() const { return what_; }
  std::size_t at() const { return at_; }

 private:
  struct Frame {
    std::uint32_t name_at;  // where the name starts in names_
    Role role;
  };

  bool error(const char* p, const char* what) {
    if (p >= end_) {
      what_ = "unexpected end of the part";
      at_ = xml_.size();
    } else {
      what_ = what;
      at_ = static_cast<std::size_t>(p - base_);
    }
    return false;
  }
  const char* fail_at(const char* p, const char* what) {
    error(p, what);
    return nullptr;
  }

  // A comment or processing instruction at `p`: the position after it.
  const char* skip_markup(const char* p) {
    if (p[1] == '?') {
      if (!has(p[2], kNameStart)) return fail_at(p, "malformed processing instruction");
      const void* q = memmem(p + 2, static_cast<std::size_t>(end_ - p - 2), "?>", 2);
      if (q == nullptr) return fail_at(p, "unterminated processing instruction");
      return static_cast<const char*>(q) + 2;
    }
    const void* q = memmem(p + 4, static_cast<std::size_t>(end_ - p - 4), "-->", 3);
    if (q == nullptr) return fail_at(p, "unterminated comment");
    return static_cast<const char*>(q) + 3;
  }

  Role child_role(Role parent, std::string_view name) {
    auto is = [&](std::string_view local) {
      return name.size() == w_prefix_.size() + local.size() && same(name.substr(0, w_prefix_.size()), w_prefix_) &&
             same(name.substr(w_prefix_.size()), local);
    };
    switch (parent) {
      case Role::Root:
        if (wml_ && !seen_body_ && is("body")) {
          seen_body_ = true;
          return Role::Body;
        }
        return Role::Other;
      case Role::Body: return is("p") ? Role::BodyParagraph : is("tbl") ? Role::Table : Role::Other;
      case Role::BodyParagraph:
      case Role::CellParagraph: return is("r") ? Role::Run : Role::Other;
      case Role::Table: return is("tr") ? Role::Row : Role::Other;
      case Role::Row: return is("tc") ? Role::Cell : Role::Other;
      case Role::Cell: return is("p") ? Role::CellParagraph : Role::Other;
      case Role::Run: return is("t") ? Role::Text : Role::Other;
      case Role::Text: text_has_child_ = true; return Role::Other;
      default: return Role::Other;
    }
  }

  void open(std::string_view name, Role role) {
    frames_.push_back({static_cast<std::uint32_t>(names_.size()), role});
    names_.append(name);
    if (role == Role::Text) text_taken_ = text_has_child_ = false;
  }

  void close() {
    switch (frames_.back().role) {
      case Role::BodyParagraph:
      case Role::CellParagraph:
      case Role::Row: *w_++ = '\n'; break;
      case Role::Cell: *w_++ = '\t'; break;
      default: break;
    }
    names_.resize(frames_.back().name_at);
    frames_.pop_back();
  }

  // After an attribute's opening quote: the position after its closing quote. With `value`, its value with
  // the references replaced (white space is left as it is: the values kept are only compared with namespace
  // names, which hold none, so folding it to spaces would change no outcome).
  const char* attribute_value(const char* p, std::string* value) {
    const char quote = p[-1];
    for (;;) {
      const char* q = p;
      while (!has(*q, kValueStop)) ++q;
      if (value != nullptr) value->append(p, q);
      p = q;
      if (p >= end_) return fail_at(p, "unterminated attribute value");
      if (*p == quote) break;
      if (*p == '"' || *p == '\'') {
        if (value != nullptr) value->push_back(*p);
        ++p;
        continue;
      }
      if (*p == '<') return fail_at(p, "'<' in an attribute value");
      if (*p == '\0') return fail_at(p, "NUL character");
      const char* ref = p;
      auto c = reference(p);
      if (!c) return fail_at(ref, "malformed entity reference");
      if (value != nullptr) {
        char buf[4];
        value->append(buf, static_cast<std::size_t>(utf8::encode(*c, buf)));
      }
    }
    return p + 1;
  }

  // The attributes and end of a start tag whose name ends at `p`: the position after the tag, with
  // `self_closing` set for "/>". Each attribute goes to `attrs` when it is given.
  const char* tag_rest(const char* p, bool& self_closing, std::vector<std::pair<std::string, std::string>>* attrs) {
    for (;;) {
      if (*p == '>') {
        self_closing = false;
        return p + 1;
      }
      if (*p == '/') {
        if (p[1] != '>') return fail_at(p, "malformed start tag");
        self_closing = true;
        return p + 2;
      }
      if (!has(*p, kSpace)) return fail_at(p, "malformed start tag");
      while (has(*p, kSpace)) ++p;
      if (*p == '>' || *p == '/') continue;
      if (!has(*p, kNameStart)) return fail_at(p, "malformed attribute");
      const char* name = p;
      while (has(*p, kNameChar)) ++p;
      const char* name_end = p;
      while (has(*p, kSpace)) ++p;
      if (*p != '=') return fail_at(p, "malformed attribute");
      ++p;
      while (has(*p, kSpace)) ++p;
      if (*p != '"' && *p != '\'') return fail_at(p, "malformed attribute");
      std::string* value = nullptr;
      if (attrs != nullptr) {
        attrs->emplace_back(std::string(name, name_end), std::string());
        value = &attrs->back().second;
      }
      if (!(p = attribute_value(p + 1, value))) return nullptr;
      if (!has(*p, kSpace) && *p != '>' && *p != '/') return fail_at(p, "malformed attribute");
    }
  }

  // The root's start tag at `p`; the namespace prefix comes from its declarations.
  const char* root_tag(const char* p) {
    const char* name = ++p;
    while (has(*p, kNameChar)) ++p;
    const std::string_view root_name(name, static_cast<std::size_t>(p - name));
    std::vector<std::pair<std::string, std::string>> attrs;
    bool self_closing = false;
    if (!(p = tag_rest(p, self_closing, &attrs))) return nullptr;
    for (const auto& [attr, value] : attrs) {
      if (value != kWordMain && value != kWordStrict) continue;
      if (attr == "xmlns") {
        w_prefix_.clear();
      } else if (attr.starts_with("xmlns:")) {
        w_prefix_ = attr.substr(6) + ":";
      } else {
        continue;
      }
      wml_ = true;
      break;
    }
    if (!self_closing) open(root_name, Role::Root);
    return p;
  }

  // Character data at `p` inside an element whose role is `role`: written when it is the first text node
  // of a text element, otherwise only checked.
  const char* text(const char* p, Role role) {
    if (role == Role::Text && !text_taken_) {
      const char* q = p;
      while (has(*q, kSpace)) ++q;
      const bool blank = q >= end_ || *q == '<';
      if (!blank || (q[0] == '<' && q[1] == '/' && !text_has_child_)) {
        text_taken_ = text_has_child_ = true;
        return character_data<true>(p);
      }
      p = q;
      if (p >= end_) return p;
    }
    return character_data<false>(p);
  }

  template <bool kWrite>
  const char* character_data(const char* p) {
    char* w = w_;
    for (;;) {
      p = plain_text<kWrite>(p, end_, w);
      if (p >= end_ || *p == '<') break;
      if (*p == '\r') {
        if constexpr (kWrite) *w = '\n';
        ++w;
        p += p[1] == '\n' ? 2 : 1;
      } else if (*p == '&') {
        const char* ref = p;
        auto c = reference(p);
        if (!c) return fail_at(ref, "malformed entity reference");
        if constexpr (kWrite) w += utf8::encode(*c, w);
      } else {
        return fail_at(p, "NUL character");
      }
    }
    if constexpr (kWrite) w_ = w;
    return p;
  }

  // A CDATA section at `p`: written when it is the first text node of a text element.
  const char* cdata(const char* p, Role role) {
    const char* body = p + 9;
    const void* found = memmem(body, static_cast<std::size_t>(end_ - body), "]]>", 3);
    if (found == nullptr) return fail_at(p, "unterminated CDATA section");
    const char* stop = static_cast<const char*>(found);
    if (role == Role::Text) text_has_child_ = true;
    if (role == Role::Text && !text_taken_) {
      text_taken_ = true;
      for (const char* q = body; q < stop; ++q) {
        if (*q != '\r') {
          *w_++ = *q;
        } else {
          *w_++ = '\n';
          if (q + 1 < stop && q[1] == '\n') ++q;
        }
      }
    }
    return stop + 3;
  }

  // The content of the root element, from `p` up to and with the root's end tag.
  const char* content(const char* p) {
    while (!frames_.empty()) {
      if (p >= end_) return fail_at(p, "unexpected end of the part");
      if (*p != '<') {
        if (!(p = text(p, frames_.back().role))) return nullptr;
        continue;
      }
      const char c = p[1];
      if (has(c, kNameStart)) {
        const char* name = p + 1;
        const char* q = name + 1;
        while (has(*q, kNameChar)) ++q;
        const std::string_view tag(name, static_cast<std::size_t>(q - name));
        bool self_closing = false;
        if (!(q = tag_rest(q, self_closing, nullptr))) return nullptr;
        open(tag, child_role(frames_.back().role, tag));
        if (self_closing) close();
        p = q;
      } else if (c == '/') {
        const char* name = p + 2;
        const char* q = name;
        while (has(*q, kNameChar)) ++q;
        const std::string_view open_name = std::string_view(names_).substr(frames_.back().name_at);
        if (!same(std::string_view(name, static_cast<std::size_t>(q - name)), open_name))
          return fail_at(p, "end tag does not match the open element");
        while (has(*q, kSpace)) ++q;
        if (*q != '>') return fail_at(q, "malformed end tag");
        close();
        p = q + 1;
      } else if (c == '?' || starts(p, "<!--")) {
        if (!(p = skip_markup(p))) return nullptr;
      } else if (starts(p, "<![CDATA[")) {
        if (!(p = cdata(p, frames_.back().role))) return nullptr;
      } else {
        return fail_at(p, "malformed markup");
      }
    }
    return p;
  }

  std::string& xml_;
  const char* base_;
  const char* end_;
  char* w_;  // where the next byte of text goes
  std::vector<Frame> frames_;
  std::string names_;  // the open elements' names, one after the other
  std::string w_prefix_;
  bool wml_ = false;
  bool seen_body_ = false;
  bool text_taken_ = false;  // the open text element's first text node has been seen
  bool text_has_child_ = false;  // the open text element has a child node (an element or a text node)
  const char* what_ = "";
  std::size_t at_ = 0;
};

}  // namespace

Result<std::string> docx_document_text(std::string xml, std::string_view part) {
  Scanner scan(xml);
  if (!scan.run()) return fail(fmt::format("DOCX parse error: {}: {} at offset {}", part, scan.what(), scan.at()));
  if (!scan.wordprocessing()) return fail(fmt::format("DOCX parse error: {} is not a WordprocessingML document", part));
  return std::move(scan).take();
}

}  // namespace zembra::extractor
