#include "orrindb-store/src/tokenizer.h"

#include <unordered_map>

#include "orrindb-core/unicode_text.h"

namespace orrindb_store {
namespace {

constexpr size_t kMaxTermChars = 64;

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  size_t run_begin = 0;  // byte offset of the current run
  size_t run_chars = 0;  // scalar values in it
  auto flush = [&](size_t end) {
    // The limit is measured before lower-casing, which may lengthen a run.
    if (run_chars > 0 && run_chars <= kMaxTermChars)
      out.push_back(orrindb_core::to_lower_full(text.substr(run_begin, end - run_begin)));
    run_chars = 0;
  };
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t c = orrindb_core::next_scalar(text, i);
    if (orrindb_core::is_alphanumeric(c)) {
      if (run_chars == 0) run_begin = at;
      ++run_chars;
    } else {
      flush(at);
    }
  }
  flush(text.size());
  return out;
}

TokenFreqs token_freqs(std::string_view text) {
  // A grain's text has a few dozen distinct terms at most: a scan of those
  // found so far beats a hash map that allocates a node and a copy of the
  // term for each. Longer texts switch to the map once.
  constexpr size_t kScanLimit = 32;
  TokenFreqs f;
  std::unordered_map<std::string, size_t> slot;
  for (std::string& term : tokenize(text)) {
    ++f.doc_len;
    size_t at = f.terms.size();
    if (slot.empty()) {
      for (size_t i = 0; i < f.terms.size(); ++i) {
        if (f.terms[i].first == term) {
          at = i;
          break;
        }
      }
    } else if (auto it = slot.find(term); it != slot.end()) {
      at = it->second;
    }
    if (at < f.terms.size()) {
      ++f.terms[at].second;
      continue;
    }
    if (f.terms.size() == kScanLimit)
      for (size_t i = 0; i < f.terms.size(); ++i) slot.emplace(f.terms[i].first, i);
    if (!slot.empty()) slot.emplace(term, f.terms.size());
    f.terms.emplace_back(std::move(term), 1);
  }
  return f;
}

}  // namespace orrindb_store
