// Hostile bytes into the store's tokenizer, which every grain text and
// every query passes through: no crash, and the frequencies agree with the
// term list (every term non-empty, counts summing to the length, a term
// counted as often as it occurs).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "orrindb-store/src/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto terms = orrindb_store::tokenize(text);
  const auto freqs = orrindb_store::token_freqs(text);
  std::map<std::string_view, uint64_t> counted;
  for (const auto& t : terms) {
    if (t.empty()) std::abort();
    ++counted[t];
  }
  if (freqs.doc_len != terms.size() || freqs.terms.size() != counted.size()) std::abort();
  for (const auto& [term, n] : freqs.terms)
    if (n == 0 || counted[term] != n) std::abort();
  return 0;
}
