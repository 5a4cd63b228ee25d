#pragma once
// Cutting a document's extracted text into the chunks stored in document_chunks: paragraphs (split at
// "\n\n"), long paragraphs into sentences, long sentences into word pieces, packed up to 2048 bytes with
// a tail of up to 200 bytes of the previous chunk repeated in front. Lengths are bytes of UTF-8; every
// cut falls on a character boundary. Pure: no I/O, no state.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::vault {

inline constexpr std::size_t CHUNK_MAX_BYTES = 2048;
inline constexpr std::size_t CHUNK_OVERLAP_BYTES = 200;

// The chunks of a text, in order (possibly none).
std::vector<std::string> chunk_text(std::string_view text);

// A sentence longer than CHUNK_MAX_BYTES as pieces of whole words joined by single spaces, each at most
// CHUNK_MAX_BYTES unless it is one longer word.
std::vector<std::string> split_long_sentence(std::string_view sentence);

}  // namespace zembra::vault
