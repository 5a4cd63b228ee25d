#pragma once
// BLAKE3 (default hash mode), portable. Content hashes in the program are BLAKE3 in lower-case hex.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zembra::util {

class Blake3 {
 public:
  Blake3();
  void update(const void* data, size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The first `out_len` bytes of the output (32 is the standard digest). The hasher stays usable.
  std::vector<uint8_t> finalize(size_t out_len = 32) const;
  std::string finalize_hex() const;

 private:
  struct Chunk {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
  };
  void add_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks);
  Chunk chunk_;
  std::array<std::array<uint32_t, 8>, 54> stack_{};
  uint8_t stack_len_ = 0;
};

std::string blake3_hex(std::string_view data);
Result<std::string> blake3_file_hex(const std::filesystem::path& file);

}  // namespace zembra::util
