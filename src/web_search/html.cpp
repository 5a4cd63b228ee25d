/*
 * Turns the bytes of a web reply into text the search can use. Bytes are first decoded to UTF-8 by
 * the reply's charset; the page string then goes into a Document, which caps the nesting and gives
 * the capped copy to gumbo. The two page readers, one for result pairs and one for page text, go
 * over the finished tree with walk and copy what they need into strings of their own. The nodes
 * belong to the Document, so node pointers are good only while it lives.
 */
#include "web_search/html.h"

#include <gumbo.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>

#include "util/utf8.h"
#include "web_search/web_search.h"

namespace zembra::web_search {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast is needed because tolower is undefined for negative values, which a plain char may
  // hold for bytes from 0x80 up.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes the first "charset=" in any letter case, cuts the value at the next ';' and strips blanks
// and quotes from both ends: `text/html; Charset="Latin1"; x=1` gives latin1. An empty value
// counts as no charset at all.
std::optional<std::string> charset_of(const std::optional<std::string>& content_type) {
  if (!content_type) return std::nullopt;
  const std::string lower = lower_ascii(*content_type);
  auto pos = lower.find("charset=");
  if (pos == std::string::npos) return std::nullopt;
  // A view into `lower`, so that string has to stay alive until the copy is made at the end.
  std::string_view v = std::string_view(lower).substr(pos + 8);
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// Web browsers read these labels as windows-1252; so do we.
std::string iconv_name(const std::string& label) {
  // Compared exactly, so the label must already be in lower case, as charset_of leaves it.
  static const char* const kCp1252[] = {"iso-8859-1", "iso8859-1", "latin1", "l1", "ascii", "us-ascii",
                                        "windows-1252", "cp1252", "x-cp1252"};
  for (const char* l : kCp1252)
    if (label == l) return "WINDOWS-1252";
  return label;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

namespace html {

std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type) {
  auto label = charset_of(content_type);
  if (!label || *label == "utf-8" || *label == "utf8") return utf8::to_valid_lossy(bytes);
  iconv_t cd = iconv_open("UTF-8", iconv_name(*label).c_str());
  // A label iconv does not know falls back to UTF-8; there is no descriptor to close on this path.
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8::to_valid_lossy(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    // iconv moves both pointers and lowers both counts by what it converted, even when it stops
    // with an error. The output is therefore appended before the error is looked at: 'a', a bad
    // byte, 'b' becomes a, U+FFFD, b in that order.
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (r == static_cast<size_t>(-1)) {
      // The buffer is merely full; the next round empties it and goes on from where `in` now
      // stands.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (cut at the end): one replacement character for the byte, then go on.
      out.append(kReplacement);
      ++in;
      --in_left;
      // Puts the converter back in its initial state, so a charset with shift states starts afresh
      // after the bad byte.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* o = buf;
  size_t o_left = sizeof buf;
  // Flushes what a stateful converter may still hold once the input is used up.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<size_t>(o - buf));
  iconv_close(cd);
  return utf8::to_valid_lossy(out);
}

namespace {

// '/' and '>' are not name characters, so the name in "<br/>" is read as br.
bool tag_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':'; }

// Elements that do not nest in the count: void elements, and those whose end tag may be left out.
bool uncounted(std::string_view name) {
  // Counting these would leave the depth too high for the rest of the page: 300 "<li>" without end
  // tags would use up a limit of 256 although the list is flat.
  static constexpr std::string_view kNames[] = {
      "area", "base", "basefont", "bgsound", "br", "col", "colgroup", "dd", "dt", "embed", "frame", "hr",
      "img", "input", "keygen", "li", "link", "meta", "optgroup", "option", "p", "param", "rb", "rp", "rt",
      "rtc", "source", "tbody", "td", "tfoot", "th", "thead", "tr", "track", "wbr"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Elements whose content is text up to their own end tag.
bool raw_text(std::string_view name) {
  static constexpr std::string_view kNames[] = {"iframe", "noembed", "noframes", "noscript", "plaintext",
                                                "script", "style", "textarea", "title", "xmp"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The position just past the '>' that ends the tag starting at `from` (quotes respected), or npos.
std::size_t tag_end(std::string_view s, std::size_t from) {
  // The open quote character, or 0 outside quotes. In `<a title="x>y">` the first '>' is passed
  // over, and a quote of the other kind inside is plain text.
  char quote = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Start tags are dropped only at full depth, and depth stands still while `dropped` is above zero,
// so the dropped elements are the innermost open ones. With max_depth 2,
// "<div><b><i>x</i></b></div>" becomes "<div><b>x</b></div>".
std::string cap_nesting(std::string_view s, std::size_t max_depth) {
  std::string out;
  out.reserve(s.size());
  std::size_t depth = 0;
  std::size_t dropped = 0;  // start tags removed and not yet matched by a removed end tag
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t lt = s.find('<', i);
    // Leaves before `i` has moved, so the text in front of a lone last '<' is still in the tail
    // appended after the loop.
    if (lt == std::string_view::npos || lt + 1 >= s.size()) break;
    out.append(s.substr(i, lt - i));
    i = lt;
    if (s.compare(lt, 4, "<!--") == 0) {
      const std::size_t close = s.find("-->", lt + 4);
      const std::size_t end = close == std::string_view::npos ? s.size() : close + 3;
      out.append(s.substr(lt, end - lt));
      i = end;
      continue;
    }
    const bool closing = s[lt + 1] == '/';
    const std::size_t name_at = lt + (closing ? 2 : 1);
    std::size_t name_end = name_at;
    while (name_end < s.size() && tag_char(s[name_end])) ++name_end;
    const std::size_t end = tag_end(s, lt + 1);
    if (name_end == name_at || end == std::string_view::npos) {
      // Not a tag ("a < b", "<!doctype", "<?xml"): kept as it stands.
      const std::size_t stop = end == std::string_view::npos ? s.size() : end;
      // Without a name only the '<' is copied and the scan goes on right behind it, so the tag in
      // "a < b<i>" is still found. A named tag that has no end takes the rest of the text with it.
      const std::size_t keep = name_end == name_at ? lt + 1 : stop;
      out.append(s.substr(lt, keep - lt));
      i = keep;
      continue;
    }
    const std::string name = lower_ascii(s.substr(name_at, name_end - name_at));
    // `end` is just past the '>', so this is the character before it; the name is not empty here,
    // so the index stays inside the tag.
    const bool self_closing = s[end - 2] == '/';
    bool keep = true;
    if (!uncounted(name) && !raw_text(name) && !self_closing) {
      if (closing) {
        // Names are not compared: a counted end tag is matched with the latest dropped start tag
        // first.
        if (dropped > 0) {
          --dropped;
          keep = false;
        } else if (depth > 0) {
          // The test for zero keeps a stray end tag from wrapping the unsigned count; the tag
          // itself is kept.
          --depth;
        }
      } else if (depth >= max_depth) {
        ++dropped;
        keep = false;
      } else {
        ++depth;
      }
    }
    if (keep) out.append(s.substr(lt, end - lt));
    i = end;
    if (!closing && raw_text(name)) {
      // The content runs to the element's own end tag, which the next round reads.
      std::size_t close = i;
      for (;;) {
        close = s.find("</", close);
        if (close == std::string_view::npos || lower_ascii(s.substr(close + 2, name.size())) == name) break;
        // Steps past this "</", or find would return the same place forever.
        close += 2;
      }
      const std::size_t stop = close == std::string_view::npos ? s.size() : close;
      out.append(s.substr(i, stop - i));
      i = stop;
    }
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

}  // namespace html

namespace {

// `text` is declared before `out` because members are set up in that order and gumbo's tree keeps
// pointers into the buffer it parsed. Copying is off since two owners would destroy the same tree
// twice.
struct Document {
  std::string text;  // the page with its nesting capped
  GumboOutput* out;
  explicit Document(std::string_view page)
      : text(html::cap_nesting(page)), out(gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size())) {}
  ~Document() { gumbo_destroy_output(&kGumboDefaultOptions, out); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
};

// Comment nodes are left out, so their content does not get into titles, snippets or page text.
bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

bool is_element(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

// Null for nodes without children of their own, such as text; only the member of the union that
// fits the node type may be read.
const GumboVector* children(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (is_element(n)) return &n->v.element.children;
  return nullptr;
}

// Every node below `n` (itself included) in document order; iterative, so deep nesting cannot exhaust
// the stack.
void walk(const GumboNode* n, const std::function<void(const GumboNode*)>& visit) {
  std::vector<const GumboNode*> stack{n};
  while (!stack.empty()) {
    const GumboNode* cur = stack.back();
    stack.pop_back();
    visit(cur);
    // Pushed last to first, so the first child is popped next and its whole subtree is visited
    // before its sibling.
    if (const GumboVector* c = children(cur))
      for (unsigned i = c->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(c->data[i - 1]));
  }
}

// Empty for nodes that are not elements and for tags gumbo does not know, so a custom element
// matches no name.
std::string_view tag_name(const GumboNode* n) {
  if (!is_element(n)) return {};
  if (n->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(n->v.element.tag);
  return {};
}

// Compares whole blank-separated words, case-sensitively: "a result-link" has the class
// result-link, "result-links" has not. `n` must be an element, since its attributes are read
// unchecked.
bool has_class(const GumboNode* n, std::string_view cls) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, "class");
  if (a == nullptr) return false;
  std::string_view v(a->value);
  constexpr std::string_view kBlank = " \t\n\f\r";
  size_t i = 0;
  while (i < v.size()) {
    i = v.find_first_not_of(kBlank, i);
    if (i == std::string_view::npos) break;
    size_t e = v.find_first_of(kBlank, i);
    if (v.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i) == cls) return true;
    i = e == std::string_view::npos ? v.size() : e;
  }
  return false;
}

std::vector<const GumboNode*> select(const GumboNode* root, std::string_view tag, std::string_view cls) {
  std::vector<const GumboNode*> out;
  walk(root, [&](const GumboNode* n) {
    if (is_element(n) && tag_name(n) == tag && has_class(n, cls)) out.push_back(n);
  });
  return out;
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

// The text of all text nodes within an element, in document order, trimmed.
std::string element_text(const GumboNode* n) {
  std::string out;
  walk(n, [&](const GumboNode* c) {
    if (is_text(c)) out += c->v.text.text;
  });
  return trimmed(out);
}

// The Lite page's pairing: the i-th link with the i-th cell, the first five pairs, empty pairs dropped.
Hits collect_ddg_results(const std::vector<const GumboNode*>& links, const std::vector<const GumboNode*>& cells) {
  Hits out;
  // Empty pairs use up their place: 7 links and 6 cells give 5 pairs, and if one of them is empty
  // 4 hits come back.
  const size_t pairs = std::min<size_t>({links.size(), cells.size(), 5});
  for (size_t i = 0; i < pairs; ++i) {
    std::string title = element_text(links[i]);
    std::string snippet = element_text(cells[i]);
    if (title.empty() && snippet.empty()) continue;
    const GumboAttribute* href = gumbo_get_attribute(&links[i]->v.element.attributes, "href");
    out.push_back({std::move(title), href ? decode_result_link(href->value) : std::string(), std::move(snippet)});
  }
  return out;
}

// Null is accepted because the document node, where a walk starts, has no parent.
bool excluded(const GumboNode* n) {
  if (n == nullptr || !is_element(n)) return false;
  std::string_view t = tag_name(n);
  return t == "script" || t == "style" || t == "nav" || t == "footer" || t == "header";
}

}  // namespace

// The hits own their strings, so they outlive `doc`, whose tree goes away on return.
Hits parse_ddg_lite_page(std::string_view html_text) {
  Document doc(html_text);
  return collect_ddg_results(select(doc.out->document, "a", "result-link"),
                             select(doc.out->document, "td", "result-snippet"));
}

std::string extract_page_text(std::string_view html_text) {
  Document doc(html_text);
  std::string out;
  walk(doc.out->document, [&](const GumboNode* n) {
    // walk cannot skip a subtree, so a text node is judged by its direct parent.
    if (excluded(n) || excluded(n->parent) || !is_text(n)) return;
    std::string_view t = utf8::trim(n->v.text.text);
    if (t.empty()) return;
    // Pieces are trimmed and joined by one blank: "<p>a </p><p> b</p>" gives "a b".
    if (!out.empty()) out += ' ';
    out += t;
  });
  return trimmed(out);
}

}  // namespace zembra::web_search
