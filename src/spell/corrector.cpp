/*
 * Builds the word index and applies it to one query at a time. build_corrector fills the
 * vocabulary first, then files its words by length and adds the lower-cased whitelist.
 * correct_query strips the non-letters around each word and, for an eligible unknown key, has
 * sole_candidate search just the lengths one edit can reach. A unique hit replaces the word;
 * otherwise the key goes into the unresolved list.
 */
#include "spell/corrector.h"

#include <algorithm>

#include "platform/log.h"
#include "util/utf8.h"

namespace zembra::spell {
namespace {

constexpr std::size_t kMinWordLetters = 4;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_letters(std::string_view s) { return std::all_of(s.begin(), s.end(), is_letter); }

// Same length, at most one position differs.
bool one_substitution(std::string_view a, std::string_view b) {
  int differences = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && ++differences > 1) return false;
  return true;
}

// `longer` is `shorter` with exactly one character more.
bool one_insertion(std::string_view longer, std::string_view shorter) {
  // Greedy walk: a character of `longer` that does not match is skipped. For "house" and "hose"
  // the u is the one skip and j ends at 4. As `longer` has exactly one character more, at most one
  // skip already means that all of `shorter` was matched.
  std::size_t j = 0;
  int skips = 0;
  for (char c : longer) {
    if (j < shorter.size() && c == shorter[j]) {
      ++j;
    } else if (++skips > 1) {
      return false;
    }
  }
  return true;
}

// The single candidate one edit from `key`, or nothing when there are none or several.
const std::string* sole_candidate(const SpellCorrector& sc, std::string_view key) {
  const std::string* found = nullptr;
  const std::size_t n = key.size();
  // The caller's minimum of 4 letters keeps n - 1 from wrapping around at zero.
  for (std::size_t len : {n - 1, n, n + 1}) {
    auto bucket = sc.buckets.find(len);
    if (bucket == sc.buckets.end()) continue;
    for (const std::string& word : bucket->second) {
      bool candidate = len == n ? one_substitution(word, key)
                                : (len > n ? one_insertion(word, key) : one_insertion(key, word));
      if (!candidate) continue;
      if (found != nullptr) return nullptr;  // a second candidate ends the search
      found = &word;
    }
  }
  return found;
}

}  // namespace

void add_vocabulary_words(const std::vector<std::string>& words, std::unordered_set<std::string>& vocabulary) {
  for (const std::string& w : words) {
    std::string lower = utf8::to_lower(w);
    if (lower.size() >= kMinWordLetters && all_letters(lower)) vocabulary.insert(std::move(lower));
  }
}

SpellCorrector build_corrector(const std::vector<std::string>& chunk_words, const std::vector<std::string>& whitelisted) {
  SpellCorrector sc;
  add_vocabulary_words(chunk_words, sc.vocabulary);
  // Filled from the set, not from chunk_words, so a word occurs once in its bucket; a repeat would
  // look like a second candidate to sole_candidate.
  for (const std::string& w : sc.vocabulary) sc.buckets[w.size()].push_back(w);
  for (const std::string& w : whitelisted) sc.whitelist.insert(utf8::to_lower(w));
  return sc;
}

std::string collect_trailing_non_letters(std::string_view word) {
  std::size_t last = word.size();
  while (last > 0 && !is_letter(word[last - 1])) --last;
  if (last == 0) return std::string(word);  // no letter at all: every character comes after none
  return std::string(word.substr(last));
}

Correction correct_query(const SpellCorrector& sc, std::string_view query) {
  Correction out;
  if (sc.vocabulary.empty()) {
    out.text = std::string(query);
    return out;
  }
  std::string joined;
  for (std::string_view word : utf8::split_white_space(query)) {
    std::size_t first = 0;
    while (first < word.size() && !is_letter(word[first])) ++first;
    std::size_t last = word.size();
    while (last > first && !is_letter(word[last - 1])) --last;
    const std::string_view core = word.substr(first, last - first);
    const std::string key = utf8::to_lower(core);

    std::string result(word);
    // A core with a non-letter inside, such as "don't", fails all_letters: it passes through
    // unchanged and is not reported as unresolved.
    if (key.size() >= kMinWordLetters && all_letters(key) && !sc.vocabulary.contains(key) &&
        !(!sc.whitelist.empty() && sc.whitelist.contains(key))) {
      if (const std::string* candidate = sole_candidate(sc, key)) {
        // With "house" as the one near word, "(Hose?" becomes "(house?": the punctuation stays,
        // the capital does not.
        result = std::string(word.substr(0, first)) + *candidate + collect_trailing_non_letters(word);
        log::debug("spell", "[spell] '{}' \u2192 '{}'", key, *candidate);
      } else {
        // Reached both when no word is near and when several are.
        out.unresolved.push_back(key);
      }
    }
    if (!joined.empty()) joined += ' ';
    joined += result;
  }
  out.text = std::move(joined);
  return out;
}

}  // namespace zembra::spell
