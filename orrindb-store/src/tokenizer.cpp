#include "orrindb-store/src/tokenizer.h"

#include <algorithm>
#include <unordered_map>

#include "orrindb-core/unicode_text.h"

namespace orrindb_store {
namespace {

constexpr size_t kMaxTermChars = 64;

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  // A term and its separator take two bytes at least: room for the terms
  // of a short text at once, rather than regrowing through 1, 2, 4, ...
  out.reserve(std::min<size_t>(text.size() / 2 + 1, 64));
  size_t run_begin = 0;  // byte offset of the current run
  size_t run_chars = 0;  // scalar values in it
  auto flush = [&](size_t end) {
    // The limit is measured before lower-casing, which may lengthen a run.
    if (run_chars > 0 && run_chars <= kMaxTermChars)
      out.push_back(orrindb_core::to_lower_full(text.substr(run_begin, end - run_begin)));
    run_chars = 0;
  };
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    // Most text is ASCII: its bytes are classified here rather than by a
    // call per character, with the same answer the calls give.
    const auto b = static_cast<unsigned char>(text[i]);
    bool alnum;
    if (b < 0x80) {
      ++i;
      alnum = (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
    } else {
      alnum = orrindb_core::is_alphanumeric(orrindb_core::next_scalar(text, i));
    }
    if (alnum) {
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
  std::vector<std::string> terms = tokenize(text);
  f.terms.reserve(terms.size());
  for (std::string& term : terms) {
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
