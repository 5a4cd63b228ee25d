#pragma once
// Reads the parts of an Office Open XML package (a ZIP archive held in memory), with a cap on how far
// any one part may inflate, so a small archive cannot blow up into gigabytes of memory.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

struct zip;

namespace zembra::extractor {

// The most bytes one part of a DOCX or XLSX package may inflate to (256 MiB). A part that declares a
// larger size, or turns out larger while it is inflated, is refused.
inline constexpr std::size_t kMaxPartBytes = std::size_t{256} << 20;

class ZipParts {
 public:
  // The archive over `bytes` (not copied: they must outlive the object). Error: libzip's text.
  static Result<ZipParts> open(std::string_view bytes);
  ZipParts(ZipParts&& o) noexcept;
  ZipParts& operator=(ZipParts&&) = delete;
  ~ZipParts();

  bool has(std::string_view name) const;
  // The inflated part. Errors: "{name} is missing", "{name} inflates beyond the 256 MiB limit", or
  // "{name}: " and libzip's text.
  Result<std::string> read(std::string_view name, std::size_t limit = kMaxPartBytes) const;

 private:
  explicit ZipParts(struct zip* z) : zip_(z) {}
  struct zip* zip_ = nullptr;
};

// A relationship target resolved against the folder of the part that names it ("xl/" for
// "worksheets/sheet1.xml"); an absolute target ("/xl/...") loses its slash; "." and ".." are applied.
std::string resolve_part(std::string_view base_folder, std::string_view target);

}  // namespace zembra::extractor
