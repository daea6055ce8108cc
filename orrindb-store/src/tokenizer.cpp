#include "orrindb-store/src/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "orrindb-core/unicode_text.h"

namespace orrindb_store {
namespace {

constexpr size_t kMaxTermChars = 64;

// Calls `take` with every run of `text` that makes a term, before lowering,
// and whether the run is all ASCII: the scan knows it, and asking again
// took a pass over every term.
template <class F>
void for_each_run(std::string_view text, F&& take) {
  size_t run_begin = 0;  // byte offset of the current run
  size_t run_chars = 0;  // scalar values in it
  bool run_ascii = true;
  auto flush = [&](size_t end) {
    // The limit is measured before lower-casing, which may lengthen a run.
    if (run_chars > 0 && run_chars <= kMaxTermChars) take(text.substr(run_begin, end - run_begin), run_ascii);
    run_chars = 0;
    run_ascii = true;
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
      if (alnum) run_ascii = false;
    }
    if (alnum) {
      if (run_chars == 0) run_begin = at;
      ++run_chars;
    } else {
      flush(at);
    }
  }
  flush(text.size());
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  // A term and its separator take two bytes at least: room for the terms
  // of a short text at once, rather than regrowing through 1, 2, 4, ...
  out.reserve(std::min<size_t>(text.size() / 2 + 1, 64));
  for_each_run(text, [&](std::string_view run, bool) { out.push_back(orrindb_core::to_lower_full(run)); });
  return out;
}

TokenFreqs token_freqs(std::string_view text) {
  TokenFreqs f;
  token_freqs(text, f);
  return f;
}

void token_freqs(std::string_view text, TokenFreqs& f) {
  f.terms.clear();
  f.doc_len = 0;
  f.lowered.clear();
  f.runs.clear();
  // First every term lowered into the one buffer, so that the views taken
  // after stay put. Lowered ASCII is no longer than the text: the buffer is
  // made that long once and each ASCII term written in place, rather than
  // a byte at a time through push_back; only a lower-casing that lengthens
  // a term grows it.
  f.lowered.resize(text.size());
  size_t used = 0;
  auto room = [&](size_t n) {
    if (f.lowered.size() < used + n) f.lowered.resize(used + n);
    return f.lowered.data() + used;
  };
  for_each_run(text, [&](std::string_view run, bool ascii) {
    const size_t at = used;
    if (ascii) {
      // The full mapping of ASCII, as to_lower_full gives it.
      char* out = room(run.size());
      for (size_t k = 0; k < run.size(); ++k) {
        const char ch = run[k];
        out[k] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
      }
      used += run.size();
    } else {
      const std::string lower = orrindb_core::to_lower_full(run);
      if (!lower.empty()) std::memcpy(room(lower.size()), lower.data(), lower.size());
      used += lower.size();
    }
    f.runs.emplace_back(static_cast<uint32_t>(at), static_cast<uint32_t>(used - at));
  });
  f.lowered.resize(used);
  // A grain's text has a few dozen distinct terms at most: a scan of those
  // found so far beats a hash map that allocates a node for each. Longer
  // texts switch to the map once.
  constexpr size_t kScanLimit = 32;
  std::unordered_map<std::string_view, size_t> slot;
  f.terms.reserve(f.runs.size());
  for (const auto& [at, len] : f.runs) {
    const std::string_view term(f.lowered.data() + at, len);
    ++f.doc_len;
    size_t found = f.terms.size();
    if (slot.empty()) {
      // The length and first byte before the bytes: most terms met differ
      // in one of them, and the compare was a call each.
      for (size_t i = 0; i < f.terms.size(); ++i) {
        const std::string_view seen = f.terms[i].first;
        if (seen.size() == term.size() && (term.empty() || seen[0] == term[0]) && seen == term) {
          found = i;
          break;
        }
      }
    } else if (auto it = slot.find(term); it != slot.end()) {
      found = it->second;
    }
    if (found < f.terms.size()) {
      ++f.terms[found].second;
      continue;
    }
    if (f.terms.size() == kScanLimit)
      for (size_t i = 0; i < f.terms.size(); ++i) slot.emplace(f.terms[i].first, i);
    if (!slot.empty()) slot.emplace(term, f.terms.size());
    f.terms.emplace_back(term, 1);
  }
}

}  // namespace orrindb_store
