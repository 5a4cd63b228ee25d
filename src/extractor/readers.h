#pragma once
// The per-format readers behind extract_text. Each gives the laid-out text of one file, or the error
// message that extract_text returns.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "util/result.h"

namespace zembra::extractor {

// "DOCX parse error: {}" or "DOCX contains no extractable text" on failure.
Result<std::string> docx_text(std::string_view bytes);

// The text of a DOCX main document part (`xml`, its inflated XML, which the text is written over; `part`, its
// name): each paragraph of the body or of a cell of a body table as a line, a tab after each cell, a line
// feed after each row. Errors: "DOCX parse error: {part}: {what} at offset {n}" for XML that is not
// well-formed, "DOCX parse error: {part} is not a WordprocessingML document".
Result<std::string> docx_document_text(std::string xml, std::string_view part);

// "PDF parse error: {}" or "PDF contains no extractable text (may be scanned/image-only PDF)".
Result<std::string> pdf_text(std::string_view bytes);

// "XLSX/XLS parse error: unrecognised spreadsheet format" or "Spreadsheet contains no extractable text".
Result<std::string> spreadsheet_text(std::string_view bytes);

// Shared by the OOXML readers: the prefix ("w:", "" for the default namespace) that `node` or the nearest
// of its ancestors binds to one of `uris`; nullopt when none is bound.
std::optional<std::string> namespace_prefix(const pugi::xml_node& node, std::initializer_list<std::string_view> uris);

// Parses XML in place (the text is modified); the error names the part.
Result<void> parse_xml(pugi::xml_document& doc, std::string& text, std::string_view part);

}  // namespace zembra::extractor
