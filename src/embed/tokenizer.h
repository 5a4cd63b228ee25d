#pragma once
// Our reader of a transformer tokenizer definition (`tokenizer.json`) for BERT-style WordPiece models:
// the BERT normaliser (text cleaning, CJK spacing, accent stripping, lower-casing), the BERT
// pre-tokeniser (whitespace and punctuation split), the WordPiece model, the special tokens and template of
// the post-processor, and the truncation and padding settings the file itself defines. Read-only after
// loading; safe to share between threads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.h"

namespace zembra::vault_engine::embeddings {

struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  std::vector<std::int64_t> attention_mask;
};

class Tokenizer {
 public:
  // Reads and checks a tokenizer definition. Errors name what is wrong ("unsupported model type X", ...).
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json(std::string_view json_text);

  // Encodes one text; with `add_special_tokens` the post-processor's template wraps it
  // (for BERT models: the classification token first, the separator token last).
  Result<Encoding> encode(std::string_view text, bool add_special_tokens = true) const;

  // The normalised, pre-tokenised words of a text (what WordPiece sees); for tests and diagnostics.
  std::vector<std::string> pre_tokenize(std::string_view text) const;

  std::optional<std::int64_t> token_to_id(std::string_view token) const;
  std::size_t vocab_size() const { return vocab_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Special {
    std::string content;
    std::int64_t id = 0;
    bool single_word = false;
  };
  struct TemplatePiece {
    bool is_sequence = false;  // true: the text's own tokens; false: a special token
    std::vector<std::int64_t> ids;
    std::int64_t type_id = 0;
  };
  struct Truncation {
    std::size_t max_length = 0;
    bool left = false;  // cut from the start instead of the end
  };
  struct Padding {
    std::optional<std::size_t> fixed;  // pad every encoding to this length; none = to its own length
    std::size_t multiple_of = 0;
    bool left = false;
    std::int64_t pad_id = 0, pad_type_id = 0;
  };

  Tokenizer() = default;
  void normalize_into(std::u32string_view in, std::u32string& out) const;
  void word_piece(std::u32string_view word, std::vector<std::int64_t>& ids) const;
  void encode_plain(std::string_view text, std::vector<std::int64_t>& ids) const;

  std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> vocab_;
  std::int64_t unk_id_ = 0;
  std::string prefix_ = "##";
  std::size_t max_chars_per_word_ = 100;

  bool normalizer_ = false;  // a BERT normaliser is defined
  bool clean_text_ = true, chinese_chars_ = true, strip_accents_ = true, lowercase_ = true;
  bool pre_tokenizer_ = false;  // a BERT pre-tokeniser is defined (else: whitespace only)

  std::vector<Special> added_;  // matched in the raw text, longest first
  std::vector<TemplatePiece> single_;  // post-processor template for one sequence (empty = none)
  std::optional<Truncation> truncation_;
  std::optional<Padding> padding_;
};

}  // namespace zembra::vault_engine::embeddings
