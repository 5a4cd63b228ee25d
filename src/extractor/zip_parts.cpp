#include "extractor/zip_parts.h"

#include <zip.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "util/crc32.h"

namespace zembra::extractor {
namespace {

std::string limit_text(std::size_t limit) {
  if (limit % (std::size_t{1} << 20) == 0) return fmt::format("{} MiB", limit >> 20);
  return fmt::format("{} bytes", limit);
}

// libzip's text for one of its error codes (with zlib's code for ZIP_ER_ZLIB).
std::string libzip_text(int code, int zlib_code = 0) {
  zip_error_t error;
  zip_error_init(&error);
  zip_error_set(&error, code, zlib_code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The deflated bytes of entry `index`, inflated and checked against the CRC the archive gives, up to `limit`
// bytes (`too_big` past it). libzip would inflate them too, but checks the CRC with zlib's table-driven code,
// which takes as long as inflating a text part; util::crc32 takes a fraction of that.
Result<std::string> inflate_entry(zip_t* z, zip_uint64_t index, const zip_stat_t& st, std::size_t limit,
                                  const std::string& name, const std::string& too_big) {
  zip_file_t* f = zip_fopen_index(z, index, ZIP_FL_COMPRESSED);
  if (f == nullptr) return fail(name + ": " + zip_strerror(z));
  std::string packed;
  std::size_t have = 0;
  zip_int64_t got = 0;
  packed.resize_and_overwrite(static_cast<std::size_t>(st.comp_size), [&](char* p, std::size_t size) {
    while (have < size && (got = zip_fread(f, p + have, size - have)) > 0) have += static_cast<std::size_t>(got);
    return have;
  });
  if (got < 0) {
    std::string text = name + ": " + zip_error_strerror(zip_file_get_error(f));
    zip_fclose(f);
    return fail(text);
  }
  zip_fclose(f);

  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail(name + ": " + libzip_text(ZIP_ER_MEMORY));
  zs.next_in = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_in = static_cast<uInt>(packed.size());
  int ret = Z_OK;
  // Into place up to the declared size (no zero fill first), then in small pieces appended (a lying size).
  // The CRC goes along in windows of 256 KiB, over bytes still in the cache.
  std::string out;
  std::uint32_t crc = 0;
  out.resize_and_overwrite((st.valid & ZIP_STAT_SIZE) ? static_cast<std::size_t>(st.size) : 0, [&](char* p, std::size_t size) {
    std::size_t done = 0;
    while (done < size && ret == Z_OK) {
      const std::size_t window = std::min<std::size_t>(size - done, std::size_t{1} << 18);
      zs.next_out = reinterpret_cast<Bytef*>(p + done);
      zs.avail_out = static_cast<uInt>(window);
      while (zs.avail_out > 0 && ret == Z_OK) ret = inflate(&zs, Z_NO_FLUSH);
      const std::size_t n = window - zs.avail_out;
      crc = util::crc32(crc, p + done, n);
      done += n;
    }
    return done;
  });
  char more[1 << 14];
  while (ret == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(more);
    zs.avail_out = sizeof more;
    ret = inflate(&zs, Z_NO_FLUSH);
    const std::size_t n = sizeof more - zs.avail_out;
    if (out.size() + n > limit) {
      inflateEnd(&zs);
      return fail(too_big);
    }
    out.append(more, n);
    crc = util::crc32(crc, more, n);
  }
  inflateEnd(&zs);
  // As libzip has it: data that ends early is whatever it inflated to, which the CRC then refuses; a size
  // other than the declared one is let through (the cap above is what guards memory).
  if (ret != Z_STREAM_END && ret != Z_BUF_ERROR) return fail(name + ": " + libzip_text(ZIP_ER_ZLIB, ret));
  if (crc != st.crc) return fail(name + ": " + libzip_text(ZIP_ER_CRC));
  return out;
}

}  // namespace

Result<ZipParts> ZipParts::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (z == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_error_fini(&error);
  return ZipParts(z);
}

ZipParts::ZipParts(ZipParts&& o) noexcept : zip_(o.zip_) { o.zip_ = nullptr; }

ZipParts::~ZipParts() {
  if (zip_ != nullptr) zip_discard(zip_);
}

bool ZipParts::has(std::string_view name) const {
  const std::string n(name);
  return zip_name_locate(zip_, n.c_str(), 0) >= 0 || zip_name_locate(zip_, n.c_str(), ZIP_FL_NOCASE) >= 0;
}

Result<std::string> ZipParts::read(std::string_view name, std::size_t limit) const {
  const std::string n(name);
  zip_int64_t index = zip_name_locate(zip_, n.c_str(), 0);
  if (index < 0) index = zip_name_locate(zip_, n.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return fail(n + " is missing");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0)
    return fail(n + ": " + zip_strerror(zip_));
  const std::string too_big = fmt::format("{} inflates beyond the {} limit", n, limit_text(limit));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > limit) return fail(too_big);
  constexpr zip_uint64_t kDeflateFields = ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
  if ((st.valid & kDeflateFields) == kDeflateFields && st.comp_method == ZIP_CM_DEFLATE &&
      st.encryption_method == ZIP_EM_NONE && st.comp_size <= kMaxPartBytes)
    return inflate_entry(zip_, static_cast<zip_uint64_t>(index), st, limit, n, too_big);

  zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) return fail(n + ": " + zip_strerror(zip_));
  // The declared size may lie: read into place (no zero fill first: the part overwrites it), but count what
  // actually comes out and stop one byte past the limit.
  std::string out;
  std::size_t have = 0;
  zip_int64_t first = 0;
  out.resize_and_overwrite((st.valid & ZIP_STAT_SIZE) ? static_cast<std::size_t>(st.size) : 0, [&](char* p, std::size_t size) {
    while (have < size) {
      first = zip_fread(f, p + have, size - have);
      if (first <= 0) break;
      have += static_cast<std::size_t>(first);
    }
    return have;
  });
  if (first < 0) {
    std::string text = n + ": " + zip_error_strerror(zip_file_get_error(f));
    zip_fclose(f);
    return fail(text);
  }
  char more[1 << 14];
  for (;;) {
    // Past the declared size, in small pieces appended (a lying size).
    const bool in_place = have < out.size();
    const zip_int64_t got = in_place ? zip_fread(f, out.data() + have, out.size() - have) : zip_fread(f, more, sizeof more);
    if (got < 0) {
      std::string text = n + ": " + zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      return fail(text);
    }
    if (got == 0) break;
    if (!in_place) {
      if (have + static_cast<std::size_t>(got) > limit) {
        zip_fclose(f);
        return fail(too_big);
      }
      out.append(more, static_cast<std::size_t>(got));
    }
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  zip_fclose(f);
  return out;
}

std::string resolve_part(std::string_view base_folder, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1)) : std::string(base_folder) + std::string(target);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace zembra::extractor
