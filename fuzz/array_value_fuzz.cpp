// Hostile bytes as stored arrays, structs and unions, as brace lists and as
// LIKE/GLOB patterns: any result or error is fine, a crash or overread is
// not. A brace list that reads must write and read back to the same length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarn_core/functions/array_functions.h"
#include "quarn_core/functions/array_value.h"
#include "quarn_core/functions/column_checks.h"
#include "quarn_core/functions/pattern.h"
#include "quarn_core/functions/struct_union.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn_core;
  using namespace quarn_core::functions;
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  std::span<const uint8_t> p(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(p.data()), p.size());
  ValueRef blob = ValueRef::blob(p);
  ValueRef txt = ValueRef::text(text);

  // Stored forms.
  (void)array_values_from_blob(p);
  (void)format_text_array(p);
  (void)compute_array_length(blob);
  (void)array_element(p, sel % 6);
  (void)compute_array_length_at_dim(blob, 1 + sel % 4);
  size_t half = p.size() / 2;
  (void)compare_arrays(p.first(half), p.subspan(half));
  for (uint64_t i : {0, 1, 2, static_cast<int>(sel)}) (void)struct_field(blob, i);
  (void)union_extract(blob, sel);
  (void)exec_array_contains(blob, ValueRef::integer(1));
  (void)exec_array_position(blob, ValueRef::integer(sel));
  Value v = Value::blob(p);
  (void)array_encode(v, Affinity::Integer, sel & 1 ? "ANY" : "INTEGER", "t", "c");

  // Brace lists: what reads writes back and reads again with as many elements.
  if (auto elems = parse_text_array(text)) {
    auto stored = values_to_record_blob(*elems);
    if (!stored) std::abort();
    auto written = format_text_array(stored->as_blob());
    if (!written) std::abort();
    auto again = parse_text_array(*written);
    if (!again || again->size() != elems->size()) std::abort();
  }
  (void)compute_array_length_at_dim(txt, 2);
  (void)exec_string_to_array(txt, ValueRef::text(","), nullptr);

  // Patterns: the first half against the second. The cheap shapes must
  // agree with the matcher.
  if (p.size() < 2000) {
    auto cut = [](std::string_view t) { return t.substr(0, t.find('\0')); };
    std::string_view pat = text.substr(0, half), subj = text.substr(half);
    (void)exec_like(pat, subj, sel & 1 ? std::optional<uint32_t>('\\') : std::nullopt);
    auto like = exec_like(pat, subj, std::nullopt);
    auto glob = exec_glob(pat, subj);
    if (!like || !glob) std::abort();
    if (*like != (pattern_compare(cut(pat), cut(subj), kLikeInfo, std::nullopt) == PatternResult::Match)) std::abort();
    if (*glob != (pattern_compare(cut(pat), cut(subj), kGlobInfo, std::nullopt) == PatternResult::Match)) std::abort();
  }
  return 0;
}
