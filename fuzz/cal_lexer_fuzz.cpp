// Feeds arbitrary bytes to the CAL lexer: every input ends in a token list or
// one error value, never a crash. Accepted lists must tile the normalised
// text in order, each token's text being its slice, and lexing the
// normalised text again must give the same tokens.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orrindb-cal/src/lexer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orrindb_cal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string normalised;
  auto r = Lexer::tokenize(text, normalised);
  if (!r) {
    (void)r.error().to_string();
    return 0;
  }
  uint64_t prev_end = 0;
  for (const SpannedToken& t : *r) {
    if (t.span.start < prev_end || t.span.end <= t.span.start || t.span.end > normalised.size())
      __builtin_trap();
    if (normalised.compare(t.span.start, t.span.end - t.span.start, t.text) != 0) __builtin_trap();
    (void)t.token.description();
    (void)t.token.debug();
    prev_end = t.span.end;
  }
  auto again = Lexer::tokenize(normalised);
  if (!again || again->size() != r->size()) __builtin_trap();
  for (size_t i = 0; i < r->size(); ++i) {
    const Token& a = (*r)[i].token;
    const Token& b = (*again)[i].token;
    // NaN never comes out of the lexer, so equality is reflexive here.
    if (!(a == b) || (*r)[i].span != (*again)[i].span) __builtin_trap();
  }
  return 0;
}
