#pragma once
// The one rule that turns text into index terms, applied alike to the text of
// every grain when it is indexed and to every query when it is searched: a
// term is a run of 1 to 64 alphanumeric characters (Unicode Alphabetic or a
// number), lower-cased with the full mapping. Longer runs are dropped whole.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orrindb_store {

// The terms of `text` in text order, repeats included.
std::vector<std::string> tokenize(std::string_view text);

struct TokenFreqs {
  // One entry per distinct term, each count at least 1. Callers must not
  // depend on the order (today it is the order of first occurrence).
  std::vector<std::pair<std::string, uint64_t>> terms;
  // The number of terms of the text, the sum of the counts.
  uint64_t doc_len = 0;
};

TokenFreqs token_freqs(std::string_view text);

}  // namespace orrindb_store
