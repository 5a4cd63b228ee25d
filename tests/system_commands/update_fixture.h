#pragma once
// What the updater's tests sign and serve: key pairs and signatures made by the real `minisign` tool,
// ZIP packages with any names and modes (hostile ones too), and Base64 in both directions.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace zembra::test {

// The path the updater asks for while 0.1.8 runs on this machine.
#if defined(__aarch64__)
inline constexpr const char* kUpdateArch = "aarch64";
#else
inline constexpr const char* kUpdateArch = "x86_64";
#endif
inline const std::string kRunningUpdatePath = std::string("/updates/linux/") + kUpdateArch + "/0.1.8";

// The trusted comment a release's signature carries: the product, the version and the target it binds.
inline std::string release_comment(const std::string& version,
                                   const std::string& target = std::string("linux-") + kUpdateArch,
                                   const std::string& product = "com.zembra.desktop") {
  return "product:" + product + " version:" + version + " target:" + target;
}

inline std::string base64_encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string base64_decode(const std::string& text) {
  std::string out(3 * text.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = text.ends_with("==") ? 2 : (text.ends_with("=") ? 1 : 0);
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// A key pair of the `minisign` tool (no password), in a folder of its own.
class MinisignKeyPair {
 public:
  MinisignKeyPair() {
    const std::string cmd =
        "minisign -G -W -p '" + pub().string() + "' -s '" + sec().string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "minisign -G failed (is Debian's minisign installed?)";
  }
  std::filesystem::path pub() const { return dir_.path() / "minisign.pub"; }
  std::filesystem::path sec() const { return dir_.path() / "minisign.key"; }
  // The key as the updater's setting holds it: the Base64 of the whole public-key file.
  std::string pubkey_setting() const { return base64_encode(read_file(pub())); }

  // The signature file of `file` made by the tool (legacy: "-l"), as its text.
  std::string sign_file(const std::filesystem::path& file, bool legacy,
                        const std::string& trusted_comment = "") const {
    const std::filesystem::path sig = dir_.path() / "out.minisig";
    std::filesystem::remove(sig);
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec().string() + "' -m '" +
                      file.string() + "' -x '" + sig.string() + "'";
    if (!trusted_comment.empty()) cmd += " -t '" + trusted_comment + "'";
    cmd += " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(sig);
  }

 private:
  TempDir dir_;
};

// One entry of a test package.
struct PackageEntry {
  std::string name;
  std::string content{};
  unsigned mode = S_IFREG | 0644;  // the Unix type and permission bits; S_IFDIR for a folder
};

// Writes a ZIP holding `entries` as given (names are not cleaned, so hostile ones stay hostile).
inline void write_zip(const std::filesystem::path& to, const std::vector<PackageEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(to.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if ((e.mode & S_IFMT) == S_IFDIR) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      ASSERT_NE(src, nullptr);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(z);
    ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                               static_cast<zip_uint32_t>(e.mode) << 16),
              0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Every file and folder below `root` (relative path → content, "<dir>" for a folder, "<link>" for a link),
// so that "nothing changed" compares two snapshots.
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "<link>";
    else if (it->is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = read_file(it->path());
  }
  return out;
}

}  // namespace zembra::test
