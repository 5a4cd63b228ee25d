#pragma once
// The spell corrector: fixes a word of a chat question only when it is unknown and exactly one vault
// word lies one edit away (one substitution, insertion or deletion). Built once from the vault's words
// and the user dictionary's whitelist, then read-only (a rebuild makes a new one).
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zembra::spell {

struct SpellCorrector {
  // Lower-case words of at least 4 letters, only a to z.
  std::unordered_set<std::string> vocabulary;
  // Vocabulary words by their length.
  std::unordered_map<std::size_t, std::vector<std::string>> buckets;
  // Lower-cased user-dictionary words that are never changed (and never offered as a correction).
  std::unordered_set<std::string> whitelist;
};

SpellCorrector build_corrector(const std::vector<std::string>& chunk_words, const std::vector<std::string>& whitelisted);

// Lower-cases each word and keeps it when it has at least 4 bytes, all ASCII letters.
void add_vocabulary_words(const std::vector<std::string>& words, std::unordered_set<std::string>& vocabulary);

struct Correction {
  std::string text;                     // the words joined by single spaces (the query unchanged when
                                        // the vocabulary is empty)
  std::vector<std::string> unresolved;  // lower-cased keys that stayed unknown, once per occurrence
};
Correction correct_query(const SpellCorrector& corrector, std::string_view query);

// The characters after the word's last ASCII letter.
std::string collect_trailing_non_letters(std::string_view word);

}  // namespace zembra::spell
