// Spreadsheets: an XLSX workbook (libzip + pugixml) or, failing that, an XLS workbook (libfreexl); each
// sheet's used range laid out as a header line and one line of tab-joined cells per non-blank row.
#include <freexl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "extractor/extractor.h"
#include "extractor/readers.h"
#include "extractor/zip_parts.h"
#include "util/utf8.h"

namespace zembra::extractor {
namespace {

// The most one sheet (or the shared strings) may inflate to: parsing costs several times its size.
constexpr std::size_t kMaxSheetBytes = std::size_t{16} << 20;
// The most tabs a run of empty cells gives (see append_sheet).
constexpr std::uint32_t kMaxEmptyRun = 64;

constexpr std::string_view kSheetMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kSheetStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr std::string_view kRelations = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRelationsStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";

// One sheet's cells that hold a value (rows and columns counted from 0), kept flat: one allocation for
// the sheet rather than one per row.
struct Cell {
  std::uint32_t row = 0, col = 0;
  SheetCell value;
};
struct SheetCells {
  std::vector<Cell> cells;

  void add(std::uint32_t r, std::uint32_t c, SheetCell v) { cells.push_back(Cell{r, c, std::move(v)}); }
  // Cells in row and column order, a later cell replacing an earlier one at the same place.
  void settle() {
    auto before = [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; };
    bool ordered = true;
    for (std::size_t i = 1; i < cells.size() && ordered; ++i) ordered = before(cells[i - 1], cells[i]);
    if (ordered) return;
    std::stable_sort(cells.begin(), cells.end(), before);
    std::vector<Cell> unique;
    unique.reserve(cells.size());
    for (Cell& c : cells) {
      if (!unique.empty() && unique.back().row == c.row && unique.back().col == c.col) unique.back() = std::move(c);
      else unique.push_back(std::move(c));
    }
    cells = std::move(unique);
  }
};

// What a workbook reader gives: sheet names in order and each sheet's cells (nullopt: unreadable).
struct Workbook {
  std::vector<std::string> names;
  std::vector<std::optional<SheetCells>> sheets;
  std::optional<std::string> refused;  // a sheet over the size cap: the whole file is refused
};

// ------------------------------------------------------------------ XLSX

bool is(const pugi::xml_node& n, std::string_view ns, std::string_view local) {
  std::string_view name = n.name();
  return name.size() == ns.size() + local.size() && name.starts_with(ns) && name.ends_with(local);
}

enum class NumberKind { Plain, DateTime, Duration };

// Built-in number formats that show dates and times (ECMA-376 18.8.30) and the elapsed-time one.
NumberKind builtin_kind(int id) {
  if (id == 46) return NumberKind::Duration;
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58))
    return NumberKind::DateTime;
  return NumberKind::Plain;
}

// A custom format code shows a date or time when it has a date/time letter outside quoted text, escapes
// and bracketed sections; an elapsed-time bracket ([h], [mm], [ss]) makes it a duration.
NumberKind custom_kind(std::string_view code) {
  bool date = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const std::size_t end = code.find('"', i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      const std::size_t end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      std::string_view inside = code.substr(i + 1, end - i - 1);
      if (!inside.empty() && std::all_of(inside.begin(), inside.end(), [](char x) {
            return x == 'h' || x == 'H' || x == 'm' || x == 'M' || x == 's' || x == 'S';
          }))
        return NumberKind::Duration;
      i = end;
    } else if (c == ';') {
      break;  // the first section decides
    } else {
      const char l = static_cast<char>(c | 0x20);
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') date = true;
    }
  }
  return date ? NumberKind::DateTime : NumberKind::Plain;
}

std::optional<CellError> error_kind(std::string_view text) {
  static const std::pair<std::string_view, CellError> kinds[] = {
      {"#DIV/0!", CellError::Div0}, {"#N/A", CellError::NA},     {"#NAME?", CellError::Name},
      {"#NULL!", CellError::Null},  {"#NUM!", CellError::Num},   {"#REF!", CellError::Ref},
      {"#VALUE!", CellError::Value}, {"#GETTING_DATA", CellError::GettingData}};
  for (auto& [t, k] : kinds)
    if (t == text) return k;
  return std::nullopt;
}

// "AB12" -> (row 11, column 27), both counted from 0 / 1 as below; nullopt when malformed.
bool parse_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::size_t i = 0;
  std::uint64_t c = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    c = c * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
    if (c > (1u << 20)) return false;
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  std::uint32_t r = 0;
  auto [p, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  if (ec != std::errc() || p != ref.data() + ref.size() || r == 0) return false;
  row = r - 1;
  col = static_cast<std::uint32_t>(c - 1);
  return true;
}

// The concatenated text of <t> elements directly in `node` and in its rich-text runs (phonetic runs left out).
std::string rich_text(const pugi::xml_node& node, std::string_view s) {
  std::string out;
  for (pugi::xml_node k = node.first_child(); k; k = k.next_sibling()) {
    if (is(k, s, "t")) {
      out += k.child_value();
    } else if (is(k, s, "r")) {
      for (pugi::xml_node t = k.first_child(); t; t = t.next_sibling())
        if (is(t, s, "t")) out += t.child_value();
    }
  }
  return out;
}

std::optional<std::string> relationship_prefix(const pugi::xml_node& node) {
  return namespace_prefix(node, {kRelations, kRelationsStrict});
}

class Xlsx {
 public:
  static std::optional<Xlsx> open(std::string_view bytes) {
    auto zip = ZipParts::open(bytes);
    if (!zip) return std::nullopt;
    Xlsx x(std::move(*zip));
    if (!x.load()) return std::nullopt;
    return x;
  }

  Workbook read() {
    Workbook wb;
    for (auto& [name, part] : sheets_) {
      wb.names.push_back(name);
      std::string refused;
      wb.sheets.push_back(read_sheet(part, refused));
      if (!refused.empty()) {
        wb.refused = std::move(refused);
        break;
      }
    }
    return wb;
  }

 private:
  explicit Xlsx(ZipParts zip) : zip_(std::move(zip)) {}

  // The workbook, its relationships, shared strings and styles; false when this is no XLSX workbook.
  bool load() {
    std::string workbook_part = "xl/workbook.xml";
    if (auto rels = zip_.read("_rels/.rels")) {
      pugi::xml_document doc;
      if (parse_xml(doc, *rels, "_rels/.rels"))
        for (pugi::xml_node rel : doc.document_element().children())
          if (std::string_view(rel.attribute("Type").value()).ends_with("/officeDocument"))
            workbook_part = resolve_part("", rel.attribute("Target").value());
    }
    auto wb_xml = zip_.read(workbook_part);
    if (!wb_xml) return false;
    pugi::xml_document wb;
    if (!parse_xml(wb, *wb_xml, workbook_part)) return false;
    const pugi::xml_node root = wb.document_element();
    auto s = namespace_prefix(root, {kSheetMain, kSheetStrict});
    if (!s) return false;
    s_ = *s;
    const std::string folder = workbook_part.substr(0, workbook_part.rfind('/') + 1);

    // Relationship ids of the workbook part -> part names.
    std::unordered_map<std::string, std::string> targets;
    std::string shared_strings_part, styles_part;
    const std::string rels_part = folder + "_rels/" + workbook_part.substr(folder.size()) + ".rels";
    if (auto rels = zip_.read(rels_part)) {
      pugi::xml_document doc;
      if (!parse_xml(doc, *rels, rels_part)) return false;
      for (pugi::xml_node rel : doc.document_element().children()) {
        std::string target = std::string_view(rel.attribute("TargetMode").value()) == "External"
                                 ? std::string()
                                 : resolve_part(folder, rel.attribute("Target").value());
        std::string_view type = rel.attribute("Type").value();
        if (type.ends_with("/sharedStrings")) shared_strings_part = target;
        if (type.ends_with("/styles")) styles_part = target;
        targets[rel.attribute("Id").value()] = target;
      }
    }

    date1904_ = false;
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
      if (is(n, s_, "workbookPr")) {
        std::string_view v = n.attribute("date1904").value();
        date1904_ = v == "1" || v == "true";
      } else if (is(n, s_, "sheets")) {
        for (pugi::xml_node sheet = n.first_child(); sheet; sheet = sheet.next_sibling()) {
          if (!is(sheet, s_, "sheet")) continue;
          auto r = relationship_prefix(sheet);  // often declared on the element itself
          std::string id = r ? sheet.attribute((*r + "id").c_str()).value() : std::string();
          auto t = targets.find(id);
          sheets_.emplace_back(sheet.attribute("name").value(), t == targets.end() ? std::string() : t->second);
        }
      }
    }

    if (shared_strings_part.empty() && zip_.has("xl/sharedStrings.xml")) shared_strings_part = "xl/sharedStrings.xml";
    if (!shared_strings_part.empty() && zip_.has(shared_strings_part)) {
      auto xml = zip_.read(shared_strings_part, kMaxSheetBytes);
      if (!xml) return false;
      pugi::xml_document doc;
      if (!parse_xml(doc, *xml, shared_strings_part)) return false;
      for (pugi::xml_node si = doc.document_element().first_child(); si; si = si.next_sibling())
        if (is(si, s_, "si")) shared_.push_back(rich_text(si, s_));
    }

    if (styles_part.empty() && zip_.has("xl/styles.xml")) styles_part = "xl/styles.xml";
    if (!styles_part.empty() && zip_.has(styles_part)) {
      auto xml = zip_.read(styles_part);
      if (!xml) return false;
      pugi::xml_document doc;
      if (!parse_xml(doc, *xml, styles_part)) return false;
      std::unordered_map<int, NumberKind> custom;
      const pugi::xml_node style_root = doc.document_element();
      for (pugi::xml_node n = style_root.first_child(); n; n = n.next_sibling()) {
        if (is(n, s_, "numFmts")) {
          for (pugi::xml_node f = n.first_child(); f; f = f.next_sibling())
            if (is(f, s_, "numFmt")) custom[f.attribute("numFmtId").as_int()] = custom_kind(f.attribute("formatCode").value());
        }
      }
      for (pugi::xml_node n = style_root.first_child(); n; n = n.next_sibling()) {
        if (!is(n, s_, "cellXfs")) continue;
        for (pugi::xml_node xf = n.first_child(); xf; xf = xf.next_sibling()) {
          if (!is(xf, s_, "xf")) continue;
          const int id = xf.attribute("numFmtId").as_int();
          auto c = custom.find(id);
          xf_kinds_.push_back(c != custom.end() ? c->second : builtin_kind(id));
        }
      }
    }
    return true;
  }

  SheetCell cell_value(const pugi::xml_node& c) const {
    std::string_view type = c.attribute("t").value();
    if (type == "inlineStr") {
      for (pugi::xml_node k = c.first_child(); k; k = k.next_sibling())
        if (is(k, s_, "is")) return rich_text(k, s_);
      return std::monostate{};
    }
    pugi::xml_node v;
    for (pugi::xml_node k = c.first_child(); k; k = k.next_sibling())
      if (is(k, s_, "v")) v = k;
    if (!v) return std::monostate{};
    std::string_view text = v.child_value();
    if (type == "s") {
      std::size_t index = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
      if (ec != std::errc() || index >= shared_.size()) return std::monostate{};
      return shared_[index];
    }
    if (type == "str") return std::string(text);
    if (type == "b") return text == "1" || text == "true";
    if (type == "e") {
      if (auto k = error_kind(text)) return *k;
      return std::string(text);
    }
    if (type == "d") {
      if (text.starts_with('P')) return IsoDuration{std::string(text)};
      return IsoDateTime{std::string(text)};
    }
    // A number ("n" or no type).
    if (text.empty()) return std::monostate{};
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc()) return std::string(text);
    const std::size_t style = c.attribute("s").as_uint();
    const NumberKind kind = style < xf_kinds_.size() ? xf_kinds_[style] : NumberKind::Plain;
    if (kind != NumberKind::Plain) return SerialDateTime{d, kind == NumberKind::Duration, date1904_};
    return d;
  }

  // `refused` gets the reader's text when the sheet inflates beyond kMaxSheetBytes.
  std::optional<SheetCells> read_sheet(const std::string& part, std::string& refused) const {
    if (part.empty()) return std::nullopt;
    auto xml = zip_.read(part, kMaxSheetBytes);
    if (!xml) {
      if (xml.error().message.find(" inflates beyond ") != std::string::npos) refused = xml.error().message;
      return std::nullopt;
    }
    pugi::xml_document doc;
    if (!parse_xml(doc, *xml, part)) return std::nullopt;
    const pugi::xml_node root = doc.document_element();
    if (!is(root, s_, "worksheet")) return std::nullopt;  // a chart sheet or dialog sheet has no cells
    SheetCells cells;
    pugi::xml_node data;
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling())
      if (is(n, s_, "sheetData")) data = n;
    std::uint32_t next_row = 0;
    for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) {
      if (!is(row, s_, "row")) continue;
      std::uint32_t r = row.attribute("r").as_uint(next_row + 1);
      if (r == 0) r = next_row + 1;
      next_row = r;
      std::uint32_t next_col = 0;
      for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
        if (!is(c, s_, "c")) continue;
        std::uint32_t cr = r - 1, cc = next_col;
        if (const char* ref = c.attribute("r").value(); *ref != '\0') {
          if (!parse_ref(ref, cr, cc)) return std::nullopt;
        }
        next_col = cc + 1;
        SheetCell value = cell_value(c);
        if (!std::holds_alternative<std::monostate>(value)) cells.add(cr, cc, std::move(value));
      }
    }
    cells.settle();
    return cells;
  }

  ZipParts zip_;
  std::string s_;
  bool date1904_ = false;
  std::vector<std::pair<std::string, std::string>> sheets_;  // name, part
  std::vector<std::string> shared_;
  std::vector<NumberKind> xf_kinds_;
};

// ------------------------------------------------------------------ XLS (BIFF) through libfreexl

// libfreexl opens files by name only: the bytes go into an anonymous memory file, named through /proc.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) {
    fd_ = ::memfd_create("zembra-xls", MFD_CLOEXEC);
    if (fd_ < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

std::optional<Workbook> read_xls(std::string_view bytes) {
  // A compound document starts with its signature; anything else is not worth handing to the reader.
  static constexpr unsigned char kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0) return std::nullopt;
  MemoryFile file(bytes);
  if (!file.ok()) return std::nullopt;
  const void* handle = nullptr;
  if (freexl_open(file.path().c_str(), &handle) != FREEXL_OK) {
    if (handle) freexl_close(handle);
    return std::nullopt;
  }
  Workbook wb;
  unsigned int count = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) count = 0;
  for (unsigned short i = 0; i < count; ++i) {
    const char* name = nullptr;
    if (freexl_get_worksheet_name(handle, i, &name) != FREEXL_OK || name == nullptr) name = "";
    wb.names.emplace_back(name);
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_select_active_worksheet(handle, i) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle, &rows, &cols) != FREEXL_OK) {
      wb.sheets.emplace_back(std::nullopt);
      continue;
    }
    SheetCells cells;
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue v;
        if (freexl_get_cell_value(handle, r, c, &v) != FREEXL_OK) continue;
        SheetCell value;
        switch (v.type) {
          case FREEXL_CELL_INT: value = static_cast<std::int64_t>(v.value.int_value); break;
          case FREEXL_CELL_DOUBLE: value = v.value.double_value; break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT: value = std::string(v.value.text_value ? v.value.text_value : ""); break;
          // The reader gives dates and times as ISO 8601 text ("2024-01-01", "2024-01-01 12:00:00").
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME: value = IsoDateTime{v.value.text_value ? v.value.text_value : ""}; break;
          default: continue;
        }
        cells.add(r, c, std::move(value));
      }
    }
    wb.sheets.emplace_back(std::move(cells));
  }
  freexl_close(handle);
  return wb;
}

// ------------------------------------------------------------------ layout

// Empty cells keep their place with one tab each, but a run of them (between cells, or from a row's last
// cell to the sheet's last column) gives at most kMaxEmptyRun tabs: a sheet with cells in columns A and
// XFD costs what its text costs, not 16384 columns a row.
void append_sheet(const SheetCells& sheet, std::string& out) {
  if (sheet.cells.empty()) return;
  std::uint32_t first_col = UINT32_MAX, last_col = 0;
  for (const Cell& c : sheet.cells) {
    first_col = std::min(first_col, c.col);
    last_col = std::max(last_col, c.col);
  }
  auto tabs = [](std::string& line, std::uint32_t n) { line.append(std::min(n, kMaxEmptyRun), '\t'); };
  std::string line;
  for (std::size_t i = 0; i < sheet.cells.size();) {  // rows without cells are blank and left out
    const std::uint32_t row = sheet.cells[i].row;
    line.clear();
    std::uint32_t col = first_col;  // the column the line has reached
    for (; i < sheet.cells.size() && sheet.cells[i].row == row; ++i) {
      tabs(line, sheet.cells[i].col - col);
      line += format_sheet_cell(sheet.cells[i].value);
      col = sheet.cells[i].col;
    }
    tabs(line, last_col - col);
    if (utf8::trim(line).empty()) continue;
    out += line;
    out += '\n';
  }
}

}  // namespace

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  std::string out(buf, p);
  if (out == "-0") out = "0";
  return out;
}

std::string format_sheet_cell(const SheetCell& cell) {
  struct Visit {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return shortest_decimal(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const SerialDateTime& v) const {
      return fmt::format("[{} serial {}, {} date system]", v.duration ? "duration" : "date-time",
                         shortest_decimal(v.serial), v.is_1904 ? "1904" : "1900");
    }
    std::string operator()(const IsoDateTime& v) const { return v.text; }
    std::string operator()(const IsoDuration& v) const { return v.text; }
    std::string operator()(CellError e) const {
      static constexpr const char* names[] = {"Div0", "NA", "Name", "Null", "Num", "Ref", "Value", "GettingData"};
      return fmt::format("#ERR({})", names[static_cast<int>(e)]);
    }
  };
  return std::visit(Visit{}, cell);
}

Result<std::string> spreadsheet_text(std::string_view bytes) {
  std::optional<Workbook> wb;
  if (auto x = Xlsx::open(bytes)) wb = x->read();
  if (!wb) wb = read_xls(bytes);
  if (!wb) return fail("XLSX/XLS parse error: unrecognised spreadsheet format");
  if (wb->refused) return fail("XLSX/XLS parse error: " + *wb->refused);
  std::string out;
  for (std::size_t i = 0; i < wb->names.size(); ++i) {
    if (!wb->sheets[i]) continue;  // unreadable sheets are skipped without a word
    out += "=== " + wb->names[i] + " ===\n";
    append_sheet(*wb->sheets[i], out);
  }
  if (utf8::trim(out).empty()) return fail("Spreadsheet contains no extractable text");
  return out;
}

}  // namespace zembra::extractor
