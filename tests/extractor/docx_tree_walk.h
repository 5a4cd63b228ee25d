#pragma once
// The DOCX main document reader as a tree walk over pugixml's DOM: how the text of a main document part was
// read before the one-pass reader. The tests and the fuzzer hold the one-pass reader to it: for every part
// both accept, the same text.
#include <pugixml.hpp>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zembra::extractor::tree_walk {

inline bool is(const pugi::xml_node& n, std::string_view w, std::string_view local) {
  std::string_view name = n.name();
  return name.size() == w.size() + local.size() && name.starts_with(w) && name.ends_with(local);
}

// Text elements of runs that are direct children of the paragraph, then a line feed.
inline void paragraph(const pugi::xml_node& p, std::string_view w, std::string& out) {
  for (pugi::xml_node r = p.first_child(); r; r = r.next_sibling()) {
    if (!is(r, w, "r")) continue;
    for (pugi::xml_node t = r.first_child(); t; t = t.next_sibling())
      if (is(t, w, "t")) out += t.child_value();
  }
  out += '\n';
}

inline void block(const pugi::xml_node& b, std::string_view w, std::string& out) {
  if (is(b, w, "p")) return paragraph(b, w, out);
  if (!is(b, w, "tbl")) return;
  for (pugi::xml_node row = b.first_child(); row; row = row.next_sibling()) {
    if (!is(row, w, "tr")) continue;
    for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
      if (!is(cell, w, "tc")) continue;
      for (pugi::xml_node c = cell.first_child(); c; c = c.next_sibling())
        if (is(c, w, "p")) paragraph(c, w, out);
      out += '\t';
    }
    out += '\n';
  }
}

// The text of a main document part, or pugixml's error / "not a WordprocessingML document".
inline Result<std::string> document_text(std::string xml) {
  pugi::xml_document doc;
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single;
  pugi::xml_parse_result r = doc.load_buffer_inplace(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!r) return fail(std::string(r.description()) + " at offset " + std::to_string(r.offset));
  const pugi::xml_node root = doc.document_element();
  std::optional<std::string> w;
  for (pugi::xml_attribute a : root.attributes()) {
    std::string_view name = a.name(), value = a.value();
    if (value != "http://schemas.openxmlformats.org/wordprocessingml/2006/main" &&
        value != "http://purl.oclc.org/ooxml/wordprocessingml/main")
      continue;
    if (name == "xmlns") w = "";
    else if (name.starts_with("xmlns:")) w = std::string(name.substr(6)) + ":";
    else continue;
    break;
  }
  if (!w) return fail("not a WordprocessingML document");
  std::string out;
  const pugi::xml_node body = root.child((*w + "body").c_str());
  for (pugi::xml_node b = body.first_child(); b; b = b.next_sibling()) block(b, *w, out);
  return out;
}

}  // namespace zembra::extractor::tree_walk
