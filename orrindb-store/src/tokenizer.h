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
  // depend on the order (today it is the order of first occurrence). The
  // views are into `lowered`: valid while this lives, also after a move,
  // until the next token_freqs into it.
  std::vector<std::pair<std::string_view, uint64_t>> terms;
  // The number of terms of the text, the sum of the counts.
  uint64_t doc_len = 0;

  TokenFreqs() = default;
  TokenFreqs(TokenFreqs&&) noexcept = default;
  TokenFreqs& operator=(TokenFreqs&&) noexcept = default;
  // A copy's views would point into the original.
  TokenFreqs(const TokenFreqs&) = delete;
  TokenFreqs& operator=(const TokenFreqs&) = delete;

  // Every term lowered, end to end: a string of its own per term was most
  // of the counting's cost. A vector, whose bytes stay put when it moves.
  std::vector<char> lowered;
  // (offset, length) in `lowered` of every term in text order.
  std::vector<std::pair<uint32_t, uint32_t>> runs;
};

TokenFreqs token_freqs(std::string_view text);
// The same into `out`, whose buffers are kept: a caller counting text after
// text allocates nothing once they have grown.
void token_freqs(std::string_view text, TokenFreqs& out);

}  // namespace orrindb_store
