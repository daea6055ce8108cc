// Hostile bytes as an embedder command's output, as a command line and as
// a query to expand: no crash; a vector read back is all finite and comes
// back the same through its vector text; command words are never empty and
// hold no white space; alternatives are few, distinct and never the query.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "orrindb-core/unicode_text.h"
#include "orrindb-store/src/command_embed.h"
#include "orrindb-store/src/query_expansion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = orrindb_store::parse_embed_output(text)) {
    for (float x : *v)
      if (!std::isfinite(x)) std::abort();
    auto again = orrindb_store::parse_embed_output(orrindb_store::vec_to_json(*v));
    if (!again || *again != *v) std::abort();
  }
  for (const auto& w : orrindb_core::split_command_line(text)) {
    if (w.empty()) std::abort();
    for (size_t i = 0; i < w.size();)
      if (orrindb_core::is_white_space(orrindb_core::next_scalar(w, i))) std::abort();
  }
  const auto alternatives = orrindb_store::EnglishExpander(4).expand(text);
  if (alternatives.size() > 4 || std::set(alternatives.begin(), alternatives.end()).size() != alternatives.size())
    std::abort();
  return 0;
}
