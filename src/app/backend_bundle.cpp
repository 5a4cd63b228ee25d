/*
 * Unpacks the backend archive into a folder named after the archive's own hash, so a changed
 * archive gets a new folder and an unchanged one is reused. Entry names and link attributes are
 * checked for the whole archive before the first entry is written. A marker file is written last
 * and is what makes a folder count as finished; an interrupted unpacking is therefore done again
 * over the same folder. Folders of other archives are removed only after the new one is complete.
 */
#include "app/backend_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/files.h"
#include "util/blake3.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace zembra::main {
namespace {

// The archive is only read, so it is discarded rather than closed with zip_close, which would try
// to commit changes.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The entry's path below the target folder, or an error when it would leave it.
Result<fs::path> safe_relative(const std::string& name) {
  auto rel = platform::archive_entry_path(name);
  if (!rel) return fail("archive entry escapes the backend folder: " + name);
  return *rel;
}

// Creates each missing folder of `rel` below `root`, refusing to pass through a symbolic link.
Result<void> make_dirs(const fs::path& root, const fs::path& rel) {
  auto made = platform::make_folders_below(root, rel);
  if (made) return {};
  // An error number of 0 means no system call failed: something other than a real folder is in the
  // way.
  if (made.error().error == 0) return fail("not a folder: " + made.error().at.string());
  return fail("cannot create " + made.error().at.string());
}

Result<void> write_entry(zip_t* z, zip_uint64_t index, const fs::path& target) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, index, 0));
  if (!f) return fail(std::string("cannot read archive entry: ") + zip_strerror(z));
  // O_TRUNC replaces what an interrupted unpacking left behind. O_NOFOLLOW makes the open fail if
  // the last component is a symbolic link, so nothing is written through it.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot write " + target.string() + ": " + std::strerror(errno));
  std::vector<char> buf(1 << 16);
  Result<void> out;
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) {
      out = fail("cannot read archive entry: " + std::string(zip_file_strerror(f.get())));
      break;
    }
    if (n == 0) break;
    const char* p = buf.data();
    // write may take less than it was given: if 40000 of 65536 bytes go out, the loop continues
    // with the remaining 25536 from the advanced pointer.
    while (n > 0) {
      ssize_t w = ::write(fd, p, static_cast<size_t>(n));
      if (w < 0) {
        // A signal before any byte was written is not a failure, so the same piece is tried again.
        if (errno == EINTR) continue;
        ::close(fd);
        return fail("cannot write " + target.string() + ": " + std::strerror(errno));
      }
      p += w;
      n -= w;
    }
  }
  // Some write errors appear only at close, so its result counts, but it does not replace an
  // earlier read error.
  if (::close(fd) != 0 && out) out = fail("cannot write " + target.string());
  return out;
}

}  // namespace

Result<fs::path> extract_backend_bundle(const fs::path& archive, const fs::path& data_dir) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) return fail("cannot read " + archive.string() + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + archive.string());
  const std::string hash = util::blake3_hex(bytes);
  // Sixteen hex digits are 64 bits of the hash, enough to tell bundles apart while keeping the
  // name short.
  const fs::path folder = data_dir / ("app-backend-" + hash.substr(0, 16));

  std::error_code ec;
  // Both files are required: the marker shows that unpacking finished, and index.js that the
  // content is still there. This return also skips the removal of old folders.
  if (fs::exists(folder / ".complete", ec) && fs::exists(folder / "index.js", ec)) return folder;
  fs::create_directories(folder, ec);
  if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());

  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves the buffer with the caller, so `bytes` must outlive the archive; it is declared
  // earlier and is thus destroyed later.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  if (src == nullptr) return fail(std::string("cannot open archive: ") + zip_error_strerror(&zerr));
  std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(src, ZIP_RDONLY, &zerr));
  if (!z) {
    // The archive takes over the source only when opening succeeds, so on failure it is freed
    // here.
    zip_source_free(src);
    std::string why = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return fail("cannot open archive: " + why);
  }
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  // Check every name first, so a hostile entry anywhere in the archive fails the unpacking before any write.
  std::vector<std::pair<fs::path, bool>> plan;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) return fail("unreadable archive entry name");
    auto rel = safe_relative(name);
    if (!rel) return std::unexpected(rel.error());
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // For Unix entries the upper 16 bits hold the file mode: 0xA1FF0000 shifted by 16 gives
    // 0xA1FF, octal 120777, a symbolic link.
    if (zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX && S_ISLNK(attr >> 16))
      return fail(std::string("archive entry is a symbolic link: ") + name);
    const bool is_dir = std::string_view(name).ends_with("/");
    // One plan item is added per entry, even for an empty path, so that the index in the second
    // loop matches the archive's.
    plan.emplace_back(*rel, is_dir);
  }
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto& [rel, is_dir] = plan[static_cast<size_t>(i)];
    if (rel.empty()) continue;
    if (is_dir) {
      if (auto r = make_dirs(folder, rel); !r) return std::unexpected(r.error());
      continue;
    }
    // An archive need not list its folders, so the parents of each file are made here too.
    if (auto r = make_dirs(folder, rel.parent_path()); !r) return std::unexpected(r.error());
    if (auto r = write_entry(z.get(), static_cast<zip_uint64_t>(i), folder / rel); !r) return std::unexpected(r.error());
  }
  {
    std::ofstream marker(folder / ".complete", std::ios::binary | std::ios::trunc);
    marker << hash;
    // Closing explicitly flushes the marker while its state can still be tested; the destructor
    // would hide a failure.
    marker.close();
    if (!marker) return fail("cannot write " + (folder / ".complete").string());
  }
  std::printf("[Backend] extracted backend.zip \xE2\x86\x92 %s\n", folder.c_str());
  std::fflush(stdout);
  remove_stale_backend_dirs(data_dir, folder);
  return folder;
}

// Removal is best effort: an entry that cannot be inspected or deleted is left and the scan goes
// on. `keep` is compared as a path, so it must be built from the same `data_dir`.
void remove_stale_backend_dirs(const fs::path& data_dir, const fs::path& keep) {
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (p == keep) continue;
    // A separate error code keeps a failed removal apart from the iterator's own errors, which end
    // the loop.
    std::error_code tec;
    // Links are skipped because is_directory follows them and would accept a link to a folder.
    if (!it->is_directory(tec) || it->is_symlink(tec)) continue;
    const std::string name = p.filename().string();
    if (!utf8::is_valid(name)) continue;
    // The dash in the prefix matters: app-backend-old is removed, while app-backends is kept.
    if (name == "app-backend" || name.starts_with("app-backend-")) fs::remove_all(p, tec);
  }
}

}  // namespace zembra::main
