#pragma once
// CRC-32 with the polynomial of ZIP and gzip, the value zlib's crc32() gives, several times faster on
// processors with carry-less multiplication (PCLMULQDQ), which it uses when the processor has it.
#include <cstddef>
#include <cstdint>

namespace zembra::util {

// The CRC of `size` bytes at `data`, carried on from `crc` (0 to start; the result of the earlier piece
// to go on across pieces).
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace zembra::util
