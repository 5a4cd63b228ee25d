#pragma once
// Text extraction from a file's bytes, chosen by its extension: PDF (poppler-cpp), DOCX (libzip +
// pugixml), XLSX/XLS spreadsheets (libzip + pugixml, then libfreexl), a list of text formats decoded as
// UTF-8, and anything else when it looks like text. Errors are plain messages without a code prefix.
//
//   auto text = extractor::extract_text("pdf", bytes);        // Result<std::string>
//   auto ctx = extractor::extract_file_text("/home/me/a.docx");  // cut to 8000 characters
//   auto b64 = extractor::read_file_base64(path);
//
// Everything here is re-entrant and shares no state; a call holds the whole file in memory (within the cap).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/files.h"
#include "util/result.h"

namespace zembra::extractor {

// The text of a file's bytes. `extension` is matched exactly (callers lower-case it first):
//   "pdf", "docx", "xlsx"/"xls" (XLSX tried first, then XLS), the plain text list "txt" "md" "csv" "json"
//   "yaml" "yml" "toml" "rs" "py" "js" "ts" (decoded as UTF-8, ill-formed bytes become U+FFFD), and
//   anything else: the decoded text when it holds more than 50 letters or digits, else
//   "No text extractor for .{ext} files".
Result<std::string> extract_text(std::string_view extension, std::string_view bytes);

// The text of the file at `path` (extension from its file name, lower-cased), cut to its first 8000
// characters with the note "\n\n[... file truncated to 8,000 characters for context ...]" when longer.
// A file that cannot be read: "Cannot read file {path}: {system's error text}". Only a regular file is read,
// opened without blocking, and one larger than `max_bytes` is refused ("... not a regular file", "... file
// exceeds the size limit of N bytes").
Result<std::string> extract_file_text(std::string_view path,
                                      std::uint64_t max_bytes = platform::kDefaultMaxFileBytes);

// The file's bytes in standard Base64 (RFC 4648 section 4, padded, no line breaks); read as above.
Result<std::string> read_file_base64(std::string_view path, std::uint64_t max_bytes = platform::kDefaultMaxFileBytes);

// The most characters extract_file_text returns before its note.
inline constexpr std::size_t kFileTextMaxChars = 8000;

// One typed spreadsheet cell, as the XLSX and XLS readers give it.
enum class CellError { Div0, NA, Name, Null, Num, Ref, Value, GettingData };
struct SerialDateTime {  // a number cell formatted as a date, time or elapsed time
  double serial = 0;
  bool duration = false;  // an elapsed-time format ([h]:mm:ss) rather than a point in time
  bool is_1904 = false;   // the workbook counts its dates from 1904
};
struct IsoDateTime {
  std::string text;
};
struct IsoDuration {
  std::string text;
};
using SheetCell = std::variant<std::monostate, std::int64_t, double, std::string, bool, SerialDateTime,
                               IsoDateTime, IsoDuration, CellError>;

// The text of one cell: integers in decimal, doubles in their shortest round-trip form without an
// exponent ("3", "0.1", "1000000000000000000000"), booleans "true"/"false", errors "#ERR(Div0)", a serial
// date-time as "[date-time serial 45292.5, 1900 date system]" ("duration", "1904 date system"), empty "".
std::string format_sheet_cell(const SheetCell& cell);

// The shortest decimal text of a double that reads back as the same value, never in exponent notation.
std::string shortest_decimal(double value);

}  // namespace zembra::extractor
