// PDF: the text of every page of the page tree, one line feed after each page that gave its text.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "extractor/readers.h"
#include "platform/log.h"
#include "util/utf8.h"

namespace zembra::extractor {
namespace {

// poppler reports problems of damaged files on standard error by default; they go to the debug log.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(
        [](const std::string& message, void*) { log::debug("extractor", "[extractor] poppler: {}", message); },
        nullptr);
  });
}

}  // namespace

Result<std::string> pdf_text(std::string_view bytes) {
  quiet_poppler();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("PDF parse error: file too large");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return fail("PDF parse error: not a readable PDF document");
  if (doc->is_locked()) return fail("PDF parse error: the document is encrypted");

  std::string out;
  const int pages = doc->pages();
  for (int number = 1; number <= pages; ++number) {
    std::unique_ptr<poppler::page> page(doc->create_page(number - 1));
    if (!page) {
      log::debug("extractor", "[extractor] PDF page {} text extraction failed: {}", number,
                 "the page object cannot be read");
      continue;
    }
    poppler::byte_array text = page->text().to_utf8();
    out.append(text.data(), text.size());
    out += '\n';
  }
  if (utf8::trim(out).empty()) return fail("PDF contains no extractable text (may be scanned/image-only PDF)");
  return out;
}

}  // namespace zembra::extractor
