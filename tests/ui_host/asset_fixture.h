/*
 * Turns plain maps of files and script hashes into the asset table that a bundle reads,
 * compressing each file unless a test supplies its stored bytes. The table and its entries refer
 * to storage owned by the fixture, which must therefore outlive a bundle made from it. The two
 * helper functions also give tests the expected compressed bytes and hash sources.
 */
#pragma once
// A small asset table built in memory, the way the build's generator lays it out.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <map>
#include <string>
#include <vector>

#include "ui_host/asset_table.h"

namespace zembra::test {

inline std::string brotli(const std::string& raw) {
  // Sized for the worst case; the encoder then overwrites `size` with the real length, to which
  // the buffer is cut.
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, raw.size(), reinterpret_cast<const uint8_t*>(raw.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// "'sha256-<base64>'" of the text.
inline std::string csp_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // 32 digest bytes become 44 characters plus a closing zero, 45 in all, so 64 is enough.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

class AssetFixture {
 public:
  // `files`: key → raw bytes; `stored_override`: key → stored bytes used instead of the compressed file.
  // `pages`: HTML key → its inline-script sources; `global`: the script-file sources.
  AssetFixture(std::map<std::string, std::string> files, std::map<std::string, std::string> stored_override,
               std::map<std::string, std::vector<std::string>> pages, std::vector<std::string> global)
      : files_(std::move(files)), page_text_(std::move(pages)), global_text_(std::move(global)) {
    for (const auto& [key, raw] : files_) {
      auto it = stored_override.find(key);
      stored_.push_back(it != stored_override.end() ? it->second : brotli(raw));
    }
    // The entries point into `stored_`, so they are made only once it is complete: growing the
    // vector would move its strings and could leave earlier pointers dangling.
    std::size_t i = 0;
    for (const auto& [key, raw] : files_) {
      entries_.push_back({key, reinterpret_cast<const unsigned char*>(stored_[i].data()), stored_[i].size()});
      ++i;
    }
    for (const auto& g : global_text_) global_.push_back(g);
    for (const auto& [key, list] : page_text_) {
      auto& views = page_views_.emplace_back();
      for (const auto& s : list) views.push_back(s);
    }
    i = 0;
    // Both loops walk the same sorted map, so index i finds the views of the same page.
    for (const auto& [key, list] : page_text_) pages_.push_back({key, page_views_[i++]});
    table_ = {entries_, global_, pages_};
  }
  // A copied table would still point into the storage of the fixture it came from.
  AssetFixture(const AssetFixture&) = delete;

  const ui_host::AssetTable& table() const { return table_; }

 private:
  std::map<std::string, std::string> files_;
  std::map<std::string, std::vector<std::string>> page_text_;
  std::vector<std::string> global_text_;
  std::vector<std::string> stored_;
  std::vector<ui_host::AssetEntry> entries_;
  std::vector<std::string_view> global_;
  std::vector<std::vector<std::string_view>> page_views_;
  std::vector<ui_host::PageSources> pages_;
  ui_host::AssetTable table_;
};

}  // namespace zembra::test
