#pragma once
// Secure random bytes from OpenSSL's generator. A generator failure is fatal (never weak randomness).
#include <cstdint>
#include <span>
#include <vector>

namespace zembra::util {

void fill_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t n);

}  // namespace zembra::util
