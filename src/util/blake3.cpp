/*
 * Computes BLAKE3 incrementally as a binary tree over 1024-byte chunks. Input collects in a
 * 64-byte block, full blocks are folded into the current chunk's chaining value, and finished
 * chunks are merged into subtrees kept on a small stack. The newest block and chunk stay open
 * until more input arrives, because the last ones need different flags. Finalising works on
 * copies, joining the open chunk with the stacked subtrees, so hashing can continue afterwards.
 */
#include "util/blake3.h"

#include <cstring>
#include <fstream>

#include "util/hex.h"

namespace zembra::util {
namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr size_t kBlockLen = 64, kChunkLen = 1024;
constexpr uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Full 16-word compression output.
std::array<uint32_t, 16> compress(const std::array<uint32_t, 8>& cv, const uint8_t block[64], uint8_t block_len,
                                  uint64_t counter, uint32_t flags) {
  // Words are assembled by shifts in little-endian order, so the result does not depend on the
  // machine's byte order.
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
           uint32_t(block[4 * i + 3]) << 24;
  uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],
                    cv[6],  cv[7],  kIv[0], kIv[1], kIv[2], kIv[3],
                    uint32_t(counter), uint32_t(counter >> 32), block_len, flags};
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // Seven rounds need six reorderings of the message. The copy p is needed because permuting in
    // place would overwrite words still to be read.
    if (round < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  std::array<uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    // This upper half is used only for root output; first8 drops it when a chaining value is
    // wanted.
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

std::array<uint32_t, 8> first8(const std::array<uint32_t, 16>& w) {
  std::array<uint32_t, 8> r;
  std::memcpy(r.data(), w.data(), 32);
  return r;
}

// What the last compression of a node needs; the root flag is added only at finalisation.
struct Output {
  std::array<uint32_t, 8> cv;
  std::array<uint8_t, 64> block;
  uint8_t block_len;
  uint64_t counter;
  uint32_t flags;
  std::array<uint32_t, 8> chaining_value() const { return first8(compress(cv, block.data(), block_len, counter, flags)); }
};

// The block is the left child's 32 bytes followed by the right child's, so swapping the arguments
// changes the hash.
Output parent_output(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right) {
  Output o{kIv, {}, kBlockLen, 0, kParent};
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) {
      o.block[4 * i + b] = uint8_t(left[i] >> (8 * b));
      o.block[32 + 4 * i + b] = uint8_t(right[i] >> (8 * b));
    }
  }
  return o;
}

}  // namespace

Blake3::Blake3() { chunk_.cv = kIv; }

// total_chunks counts the chunk being added and must not be zero, or the loop would not end. With
// 4 (binary 100), the new chunk merges with chunk 3, then with the pair 1-2, leaving one stack
// entry. The stack thus holds one subtree per set bit of the count.
void Blake3::add_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(stack_[--stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::update(const void* data, size_t len) {
  const auto* in = static_cast<const uint8_t*>(data);
  while (len > 0) {
    size_t chunk_used = size_t(chunk_.blocks_compressed) * kBlockLen + chunk_.block_len;
    // After exactly 1024 bytes, 15 blocks are compressed and 64 bytes are buffered; the chunk
    // closes only when another byte comes. This test must precede the full-block test below, which
    // would compress the last block without kChunkEnd.
    if (chunk_used == kChunkLen) {
      // Finish this chunk (its last block is still buffered) and start the next one.
      uint32_t flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      auto cv = first8(compress(chunk_.cv, chunk_.block.data(), chunk_.block_len, chunk_.counter, flags));
      uint64_t total = chunk_.counter + 1;
      add_chunk_cv(cv, total);
      chunk_ = Chunk{};
      chunk_.cv = kIv;
      chunk_.counter = total;
      continue;
    }
    if (chunk_.block_len == kBlockLen) {
      uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = first8(compress(chunk_.cv, chunk_.block.data(), kBlockLen, chunk_.counter, flags));
      ++chunk_.blocks_compressed;
      // Compression reads all 64 bytes, so a short final block must be padded with zeros, not with
      // leftovers.
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    size_t take = std::min(kBlockLen - chunk_.block_len, len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, in, take);
    chunk_.block_len = uint8_t(chunk_.block_len + take);
    in += take;
    len -= take;
  }
}

std::vector<uint8_t> Blake3::finalize(size_t out_len) const {
  uint32_t flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  Output out{chunk_.cv, chunk_.block, chunk_.block_len, chunk_.counter, flags};
  // Joins from the top of the stack, smallest subtree first. With 7 chunks, the open seventh joins
  // 5-6, then the result joins 1-4. The last node stays uncompressed so that the root flag can
  // still be added.
  for (int i = stack_len_ - 1; i >= 0; --i) out = parent_output(stack_[i], out.chaining_value());
  std::vector<uint8_t> bytes;
  bytes.reserve(out_len);
  // Each pass yields up to 64 bytes, with the output block number as counter: 100 bytes take two
  // passes, the second stopping after 36.
  for (uint64_t block = 0; bytes.size() < out_len; ++block) {
    auto w = compress(out.cv, out.block.data(), out.block_len, block, out.flags | kRoot);
    for (uint32_t word : w)
      for (int b = 0; b < 4 && bytes.size() < out_len; ++b) bytes.push_back(uint8_t(word >> (8 * b)));
  }
  return bytes;
}

std::string Blake3::finalize_hex() const { return to_hex(finalize(32)); }

std::string blake3_hex(std::string_view data) {
  Blake3 h;
  h.update(data);
  return h.finalize_hex();
}

Result<std::string> blake3_file_hex(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot open " + file.string());
  Blake3 h;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last, partial read sets the stream's fail state but still delivers bytes, so the count
    // decides.
    if (in.gcount() > 0) h.update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end of the file also sets the fail bit, so only bad() marks a real read error
  // here.
  if (in.bad()) return fail("cannot read " + file.string());
  return h.finalize_hex();
}

}  // namespace zembra::util
