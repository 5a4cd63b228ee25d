// Text extraction on real files: documents generated at build time by scripts/make-document-fixtures.py
// (python3-docx, python3-openpyxl, python3-reportlab, python3-xlwt) and hand-made faulty variants.
#include "extractor/extractor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/log.h"
#include "support/child_run.h"
#include "support/test_env.h"

namespace zembra::extractor {
namespace {

using test::repeat;

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return test::build_dir() / "test-fixtures" / "documents" / name; }

std::string bytes_of(const std::string& name) {
  const fs::path p = fixture(name);
  EXPECT_TRUE(fs::exists(p)) << p;
  return test::read_file(p);
}

std::string text_or_error(const Result<std::string>& r) { return r ? *r : "ERR:" + r.error().message; }

TEST(ExtractText, PlainTextAndTheFallback) {
  struct Case {
    std::string ext;
    std::string bytes;
    std::string want;  // "ERR:..." for an error
  };
  const std::string fifty = repeat("a", 50);
  const Case cases[] = {
      {"txt", "", ""},
      {"md", "   ", "   "},
      {"csv", "a,\"b\",c\r\n1,2,3\n", "a,\"b\",c\r\n1,2,3\n"},
      {"json", "{\"k\":1}", "{\"k\":1}"},
      {"txt", "\xEF\xBB\xBFwith BOM", "\xEF\xBB\xBFwith BOM"},
      // Every maximal ill-formed part becomes one U+FFFD.
      {"txt", "a\xFF" "b\xE2\x82" "c\xF0\x9F\x98", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD"},
      {"ts", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Upper-case extensions are not in the lists: they go to the fallback.
      {"TXT", "short", "ERR:No text extractor for .TXT files"},
      {"log", fifty, "ERR:No text extractor for .log files"},
      {"log", fifty + "1", fifty + "1"},
      {"html", "<p>" + repeat("word ", 13) + "</p>", "<p>" + repeat("word ", 13) + "</p>"},
      {"html", "<p>" + repeat("word ", 12) + "</p>", "ERR:No text extractor for .html files"},  // 48 + 2
      {"", "tiny", "ERR:No text extractor for . files"},
      // Letters of any script and numbers of any kind count; punctuation, symbols and U+FFFD do not.
      {"ini", repeat("\xD0\xB6", 25) + repeat("\xD9\xA3", 25) + "\xE2\x85\xA0", repeat("\xD0\xB6", 25) + repeat("\xD9\xA3", 25) + "\xE2\x85\xA0"},
      {"ini", repeat("\xD0\xB6", 50) + repeat("!?\xE2\x82\xAC\xFF", 40), "ERR:No text extractor for .ini files"},
      // A binary file with enough letters in it is taken as text.
      {"bin", std::string("\x00\x01\x02", 3) + repeat("A", 51), std::string("\x00\x01\x02", 3) + repeat("A", 51)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext + " " + c.bytes.substr(0, 20));
    EXPECT_EQ(text_or_error(extract_text(c.ext, c.bytes)), c.want);
  }
}

TEST(ExtractText, Docx) {
  struct Case {
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"paragraphs.docx", "One\nTwo\n"},
      {"table.docx", "a\n\tb\n\t\nc\n\td\n\t\n"},
      // Hyperlinks, tracked insertions and the header give nothing.
      {"hyperlink-header.docx", "Visible text\n"},
      {"header-only.docx", "ERR:DOCX contains no extractable text"},
      {"picture-only.docx", "ERR:DOCX contains no extractable text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(text_or_error(extract_text("docx", bytes_of(c.file))), c.want);
  }
}

TEST(ExtractText, BadDocxGivesTheParseErrorNeverACrash) {
  const std::string good = bytes_of("paragraphs.docx");
  const std::pair<std::string, std::string> cases[] = {
      {"", "DOCX parse error: word/document.xml is missing"},  // libzip reads no bytes as an empty archive
      {good.substr(0, good.size() / 2), "DOCX parse error: "},
      {good.substr(0, 100), "DOCX parse error: "},
      {"PK\x03\x04 not really a zip", "DOCX parse error: "},
      {bytes_of("workbook.xlsx"), "DOCX parse error: xl/workbook.xml is not a WordprocessingML document"},
  };
  for (const auto& [bytes, prefix] : cases) {
    auto r = extract_text("docx", bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
  }
}

// A DOCX package holding only word/document.xml with one paragraph of the given runs, built with libzip.
std::string docx_with_runs(const std::vector<std::string>& runs, const fs::path& where) {
  std::string xml = R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p>)";
  for (const std::string& r : runs) xml += "<w:r><w:t>" + r + "</w:t></w:r>";
  xml += "</w:p></w:body></w:document>";
  int err = 0;
  zip_t* z = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  if (z == nullptr) return {};
  EXPECT_GE(zip_file_add(z, "word/document.xml", zip_source_buffer(z, xml.data(), xml.size(), 0), 0), 0);
  EXPECT_EQ(zip_close(z), 0);
  return test::read_file(where);
}

// The document's bytes are passed on, and the text is made UTF-8 only where it is not: ill-formed bytes on
// either side of the places where ASCII is skipped in blocks, and a character split over two runs.
TEST(ExtractText, DocxTextIsMadeUtf8OnlyWhereItIsNot) {
  const std::string fffd = "\xEF\xBF\xBD", euro = "\xE2\x82\xAC";
  struct Case {
    std::vector<std::string> runs;
    std::string want;
  };
  const Case cases[] = {
      {{repeat("a", 31) + euro + repeat("b", 40)}, repeat("a", 31) + euro + repeat("b", 40) + "\n"},
      {{repeat("a", 32) + euro}, repeat("a", 32) + euro + "\n"},
      {{"x\xC3", "\xA9y"}, "x\xC3\xA9y\n"},  // whole once the runs are joined
      {{repeat("\xD0\xB6", 40) + " " + repeat("\xD0\xB6", 40)}, repeat("\xD0\xB6", 40) + " " + repeat("\xD0\xB6", 40) + "\n"},
      {{repeat("a", 31) + "\xFF" + repeat("b", 40)}, repeat("a", 31) + fffd + repeat("b", 40) + "\n"},
      {{repeat("a", 64) + "\xE2\x82"}, repeat("a", 64) + fffd + "\n"},
      {{repeat("a", 40), "\xC0\xAF" + repeat("c", 7)}, repeat("a", 40) + fffd + fffd + repeat("c", 7) + "\n"},
      {{repeat("a", 33) + euro + "\xA9" + repeat("d", 33)}, repeat("a", 33) + euro + fffd + repeat("d", 33) + "\n"},
  };
  const fs::path where = fs::path(testing::TempDir()) / "runs.docx";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(text_or_error(extract_text("docx", docx_with_runs(c.runs, where))), c.want);
  }
}

// A damaged archive entry gives libzip's texts: a CRC that does not match, deflate data that is not valid or
// ends early; a declared size that is wrong (smaller or larger) is let through, the CRC being right.
TEST(ExtractText, DamagedDocxEntriesAreRefusedAsLibzipRefusesThem) {
  const std::string words = [] {
    std::string w;
    for (int i = 0; i < 200; ++i) w += "some words " + std::to_string(i) + " ";
    return w;
  }();
  const std::string good = docx_with_runs({words}, fs::path(testing::TempDir()) / "damaged.docx");
  const std::size_t central = good.find("PK\x01\x02"), local = good.find("PK\x03\x04");
  ASSERT_NE(central, std::string::npos);
  ASSERT_EQ(local, 0u);
  auto get32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(good[at + i])} << (8 * i);
    return v;
  };
  // Sets a field of both headers (offsets in the central and the local header) to its value plus `delta`.
  auto patched = [&](std::size_t central_at, std::size_t local_at, std::uint32_t delta) {
    std::string b = good;
    for (std::size_t at : {central + central_at, local + local_at}) {
      const std::uint32_t v = get32(at) + delta;
      for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    }
    return b;
  };
  std::string corrupt = good;
  corrupt[30 + 17 + 40] ^= 0x55;  // inside the deflate data, after the local header and the name
  const std::string text = "ERR:DOCX parse error: word/document.xml: ";
  const std::pair<std::string, std::string> cases[] = {
      {patched(16, 14, 1), text + "CRC error"},
      {patched(20, 18, static_cast<std::uint32_t>(-20)), text + "CRC error"},  // the data ends early
      {corrupt, text + "Zlib error: data error"},
      {patched(24, 22, static_cast<std::uint32_t>(-10)), words + "\n"},
      {patched(24, 22, 10), words + "\n"},
      {good, words + "\n"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(text_or_error(extract_text("docx", bytes)), want);
}

TEST(ExtractText, ZipBombsAreRefusedAtTheCap) {
  // 300 MiB of inflated XML, once with an honest size in the archive and once claiming 1000 bytes.
  for (const char* file : {"bomb.docx", "bomb-small-header.docx"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(text_or_error(extract_text("docx", bytes_of(file))),
              "ERR:DOCX parse error: word/document.xml inflates beyond the 256 MiB limit");
  }
}

TEST(ExtractText, Pdf) {
  EXPECT_EQ(text_or_error(extract_text("pdf", bytes_of("image-only.pdf"))),
            "ERR:PDF contains no extractable text (may be scanned/image-only PDF)");

  // poppler ends each page's text with a line feed and a form feed; each page that gave text gets one more line feed.
  EXPECT_EQ(text_or_error(extract_text("pdf", bytes_of("three-pages.pdf"))),
            "Page one text\n\f\nPage two text\n\f\nPage three text\n\f\n");

  // The page tree holds three entries and the second is not a page: the text of pages 1 and 3, each with
  // its line feed, and one debug record. poppler skips the broken entry and counts the pages after it
  // down, so the page it cannot give is the last one, and the record names page 3.
  log::Capture capture("debug");
  EXPECT_EQ(text_or_error(extract_text("pdf", bytes_of("broken-page.pdf"))), "First page words\n\f\nThird page words\n\f\n");
  int page_records = 0;
  for (const auto& r : capture.records()) {
    if (!r.message.starts_with("[extractor] PDF page ")) continue;
    ++page_records;
    EXPECT_EQ(r.message, "[extractor] PDF page 3 text extraction failed: the page object cannot be read");
    EXPECT_EQ(r.level, log::Level::Debug);
    EXPECT_EQ(r.target, "zembra_desktop::extractor");
  }
  EXPECT_EQ(page_records, 1);
}

TEST(ExtractText, BadPdfGivesTheParseError) {
  for (const std::string& bytes : {std::string(), std::string("not a pdf at all"), bytes_of("paragraphs.docx")}) {
    auto r = extract_text("pdf", bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("PDF parse error: ")) << r.error().message;
  }
}

TEST(ExtractText, Spreadsheets) {
  struct Case {
    std::string ext;
    std::string file;
    std::string want;
  };
  const std::string data_and_empty = "=== Data ===\n1\tx\n2.5\t\n=== Empty ===\n";
  const Case cases[] = {
      {"xlsx", "workbook.xlsx", data_and_empty},
      // An .xls that really is an XLSX workbook opens: XLSX is tried first.
      {"xls", "workbook.xlsx", data_and_empty},
      {"xls", "tiny.xls", "=== Data ===\n1\tx\n2.5\t2024-01-01\n=== Empty ===\n"},
      {"xlsx", "tiny.xls", "=== Data ===\n1\tx\n2.5\t2024-01-01\n=== Empty ===\n"},
      {"xlsx", "cells.xlsx",
       "=== Cells ===\n"
       "true\t#ERR(Div0)\t3\t0.1\t1000000000000000000000\t[date-time serial 45292.5, 1900 date system]\t"
       "[duration serial 1.5, 1900 date system]\tinline text\t-5\n"
       "false\t#ERR(NA)\tshared text\trich text\t\t\t\t\t\n"},
      {"xlsx", "dates-1904.xlsx", "=== Dates ===\n[date-time serial 43830, 1904 date system]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext + " " + c.file);
    EXPECT_EQ(text_or_error(extract_text(c.ext, bytes_of(c.file))), c.want);
  }
  const std::string good = bytes_of("workbook.xlsx");
  for (const std::string& bytes : {std::string(), good.substr(0, good.size() / 2), std::string("a,b,c\n"),
                                   bytes_of("paragraphs.docx")}) {
    EXPECT_EQ(text_or_error(extract_text("xlsx", bytes)), "ERR:XLSX/XLS parse error: unrecognised spreadsheet format");
  }
}

TEST(FormatSheetCell, EveryKind) {
  const std::pair<SheetCell, std::string> cases[] = {
      {SheetCell{}, ""},
      {SheetCell{std::int64_t{-42}}, "-42"},
      {SheetCell{3.0}, "3"},
      {SheetCell{0.1}, "0.1"},
      {SheetCell{1e21}, "1000000000000000000000"},
      {SheetCell{-2.5e-7}, "-0.00000025"},
      {SheetCell{1.0 / 3.0}, "0.3333333333333333"},
      {SheetCell{std::string("text")}, "text"},
      {SheetCell{true}, "true"},
      {SheetCell{false}, "false"},
      {SheetCell{SerialDateTime{45292.25, false, true}}, "[date-time serial 45292.25, 1904 date system]"},
      {SheetCell{IsoDateTime{"2024-01-01T12:00:00"}}, "2024-01-01T12:00:00"},
      {SheetCell{IsoDuration{"PT36H"}}, "PT36H"},
      {SheetCell{CellError::Div0}, "#ERR(Div0)"},
      {SheetCell{CellError::NA}, "#ERR(NA)"},
      {SheetCell{CellError::Name}, "#ERR(Name)"},
      {SheetCell{CellError::Null}, "#ERR(Null)"},
      {SheetCell{CellError::Num}, "#ERR(Num)"},
      {SheetCell{CellError::Ref}, "#ERR(Ref)"},
      {SheetCell{CellError::Value}, "#ERR(Value)"},
      {SheetCell{CellError::GettingData}, "#ERR(GettingData)"},
  };
  for (const auto& [cell, want] : cases) EXPECT_EQ(format_sheet_cell(cell), want);
}

// A one-sheet XLSX package around `sheet_data` (the rows of <sheetData>), built with libzip.
std::string xlsx_with_sheet(const std::string& sheet_data, const fs::path& where) {
  const std::string workbook =
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      R"(<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
  const std::string rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" )"
      R"(Target="worksheets/sheet1.xml"/></Relationships>)";
  const std::string sheet = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                            sheet_data + "</sheetData></worksheet>";
  int err = 0;
  zip_t* z = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  if (z == nullptr) return {};
  for (const auto& [name, body] : {std::pair<const char*, const std::string*>{"xl/workbook.xml", &workbook},
                                   {"xl/_rels/workbook.xml.rels", &rels},
                                   {"xl/worksheets/sheet1.xml", &sheet}}) {
    zip_source_t* src = zip_source_buffer(z, body->data(), body->size(), 0);
    EXPECT_GE(zip_file_add(z, name, src, ZIP_FL_OVERWRITE), 0) << name;
  }
  EXPECT_EQ(zip_close(z), 0);
  return test::read_file(where);
}

// Hostile workbooks cost what their text costs: cells in columns A and XFD on many rows, and a small
// package holding a 100 MiB sheet. Each runs in a child under a 256 MiB address-space limit.
TEST(SpreadsheetCaps, HostileWorkbooksStayWithinMemoryAndTime) {
  test::TempDir dir;
  std::string wide_rows;
  for (int r = 1; r <= 20000; ++r)
    wide_rows += fmt::format(R"(<row r="{0}"><c r="A{0}" t="inlineStr"><is><t>a</t></is></c><c r="XFD{0}"><v>{0}</v></c></row>)", r);
  const std::string wide = xlsx_with_sheet(wide_rows, dir.path() / "wide.xlsx");
  wide_rows = {};
  std::string huge_rows;
  const std::string one = R"(<row><c t="inlineStr"><is><t>x</t></is></c></row>)";
  huge_rows.reserve((100u << 20) + one.size());
  while (huge_rows.size() < (100u << 20)) huge_rows += one;
  const std::string huge = xlsx_with_sheet(huge_rows, dir.path() / "huge.xlsx");
  huge_rows = std::string();
  ASSERT_LT(huge.size(), 2u << 20);

  const std::string padded = "a" + repeat("\t", 64) + "1\n";
  EXPECT_EQ(test::run_in_child(
                [&] {
                  auto text = extract_text("xlsx", wide);
                  if (!text) return text.error().message;
                  if (!text->starts_with("=== S ===\n" + padded)) return text->substr(0, 200);
                  return text->size() < (4u << 20) ? std::string() : "text of " + std::to_string(text->size()) + " bytes";
                },
                20, 256ull << 20),
            "ok");
  EXPECT_EQ(test::run_in_child(
                [&] {
                  auto text = extract_text("xlsx", huge);
                  const std::string want = "XLSX/XLS parse error: xl/worksheets/sheet1.xml inflates beyond the 16 MiB limit";
                  if (text) return "text of " + std::to_string(text->size()) + " bytes";
                  return text.error().message == want ? std::string() : text.error().message;
                },
                20, 256ull << 20),
            "ok");
}

// Gaps of empty cells keep one tab a cell up to 64, so ordinary layouts are unchanged.
TEST(SpreadsheetCaps, ShortGapsKeepTheirPlaces) {
  test::TempDir dir;
  const std::string book = xlsx_with_sheet(
      R"(<row r="1"><c r="B1"><v>1</v></c><c r="E1"><v>2</v></c></row><row r="2"><c r="C2"><v>3</v></c></row>)",
      dir.path() / "gaps.xlsx");
  EXPECT_EQ(text_or_error(extract_text("xlsx", book)), "=== S ===\n1\t\t\t2\n\t3\t\t\n");
}

class FileCommands : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const fs::path p = dir_.path() / name;
    test::write_file(p, content);
    return p.string();
  }
  test::TempDir dir_;
};

TEST_F(FileCommands, ExtensionComesFromTheFileName) {
  const std::string words = repeat("word ", 20);  // 80 letters: enough for the fallback
  EXPECT_EQ(text_or_error(extract_file_text(write("Notes.TXT", "hi"))), "hi");
  EXPECT_EQ(text_or_error(extract_file_text(write("README", "hi"))), "ERR:No text extractor for .readme files");
  EXPECT_EQ(text_or_error(extract_file_text(write("archive.tar.gz", "hi"))), "ERR:No text extractor for .gz files");
  EXPECT_EQ(text_or_error(extract_file_text(write("name.", "hi"))), "ERR:No text extractor for . files");
  EXPECT_EQ(text_or_error(extract_file_text(write("README", words))), words);
  EXPECT_EQ(text_or_error(extract_file_text(write("REPORT.DOCX", bytes_of("paragraphs.docx")))), "One\nTwo\n");
}

TEST_F(FileCommands, TextIsCutAt8000Characters) {
  const std::string note = "\n\n[... file truncated to 8,000 characters for context ...]";
  const std::string cyrillic = repeat("\xD0\xB6", 8000);  // 16000 bytes, 8000 characters
  EXPECT_EQ(text_or_error(extract_file_text(write("a.txt", repeat("x", 8000)))), repeat("x", 8000));
  EXPECT_EQ(text_or_error(extract_file_text(write("b.txt", repeat("x", 8001)))), repeat("x", 8000) + note);
  EXPECT_EQ(text_or_error(extract_file_text(write("c.txt", cyrillic))), cyrillic);
  EXPECT_EQ(text_or_error(extract_file_text(write("d.txt", cyrillic + "\xE4\xB8\xAD"))), cyrillic + note);
}

TEST_F(FileCommands, UnreadablePathsGiveTheSystemsText) {
  const std::string missing = (dir_.path() / "missing.txt").string();
  EXPECT_EQ(text_or_error(extract_file_text(missing)), "ERR:Cannot read file " + missing + ": No such file or directory");
  EXPECT_EQ(text_or_error(read_file_base64(missing)), "ERR:Cannot read file " + missing + ": No such file or directory");
  const std::string folder = dir_.path().string();
  EXPECT_EQ(text_or_error(extract_file_text(folder)), "ERR:Cannot read file " + folder + ": Is a directory");
  EXPECT_EQ(text_or_error(read_file_base64(folder)), "ERR:Cannot read file " + folder + ": Is a directory");
  EXPECT_EQ(text_or_error(extract_file_text(write("empty.pdf", ""))).substr(0, 20), "ERR:PDF parse error:");
}

// Nothing a path names can hold the reader or make it grow: a FIFO with no writer, a device that never
// ends and a file over the cap are refused at once (each runs in a child that a hang would kill).
TEST_F(FileCommands, OnlyRegularFilesWithinTheCapAreRead) {
  const std::string fifo = (dir_.path() / "pipe.txt").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = write("big.txt", repeat("x", 1001));
  const std::string fits = write("fits.txt", repeat("x", 1000));
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {fifo, "ERR:Cannot read file " + fifo + ": not a regular file"},
      {"/dev/zero", "ERR:Cannot read file /dev/zero: not a regular file"},
      {big, "ERR:Cannot read file " + big + ": file exceeds the size limit of 1000 bytes"},
      {fits, repeat("x", 1000)},
  };
  for (const auto& c : cases) {
    const bool refused = c.want.starts_with("ERR:");
    const std::string text = test::run_in_child(
        [&] {
          const std::string r = text_or_error(extract_file_text(c.path, 1000));
          return r == c.want ? std::string() : r;
        },
        10, 64ull << 20);
    EXPECT_EQ(text, "ok") << c.path;
    const std::string base64 = test::run_in_child(
        [&] {
          const std::string r = text_or_error(read_file_base64(c.path, 1000));
          return (refused ? r == c.want : !r.starts_with("ERR:")) ? std::string() : r;
        },
        10, 64ull << 20);
    EXPECT_EQ(base64, "ok") << c.path;
  }
}

TEST_F(FileCommands, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF\x00", 4), "+/+/AA=="},
  };
  int i = 0;
  for (const auto& [bytes, want] : cases) EXPECT_EQ(text_or_error(read_file_base64(write("f" + std::to_string(i++), bytes))), want);

  // A file larger than one encoding piece, checked by decoding it back.
  std::string big;
  for (int k = 0; k < 3 * (1 << 18) + 5; ++k) big += static_cast<char>((k * 131) % 256);
  auto encoded = read_file_base64(write("big.bin", big));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->size(), (big.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded->find('\n'), std::string::npos);
  auto decode = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : (c == '/' ? 63 : 0);
  };
  std::string decoded;
  for (std::size_t g = 0; g < encoded->size(); g += 4) {
    const std::uint32_t v = (decode((*encoded)[g]) << 18) | (decode((*encoded)[g + 1]) << 12) |
                            (decode((*encoded)[g + 2]) << 6) | decode((*encoded)[g + 3]);
    decoded += static_cast<char>(v >> 16);
    if ((*encoded)[g + 2] != '=') decoded += static_cast<char>((v >> 8) & 0xFF);
    if ((*encoded)[g + 3] != '=') decoded += static_cast<char>(v & 0xFF);
  }
  EXPECT_EQ(decoded, big);
}

}  // namespace
}  // namespace zembra::extractor
