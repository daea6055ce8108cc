/*
 * Reduces an error text to a comparable form: normalize_signature trims, lower-cases and cuts it,
 * then splits it at white space and lets append_word rewrite each word. "Error 404 at /usr/x1"
 * becomes "error # at <path>".
 */
#include "tessor/src/signature.h"

#include "tessor/src/unicode_text.h"

namespace tessor {

namespace {

constexpr size_t kSignatureChars = 80;

void append_word(std::string& out, std::string_view word) {
  if (!out.empty()) out.push_back(' ');
  if (word.find_first_of("/\\") != std::string_view::npos) {
    out += "<path>";
    return;
  }
  bool in_digits = false;
  // Each run of digits gives one mark, however long: "v12.3" becomes "v#.#".
  for (char c : word) {
    bool digit = c >= '0' && c <= '9';
    if (digit) {
      if (!in_digits) out.push_back('#');
    } else {
      out.push_back(c);
    }
    in_digits = digit;
  }
}

}  // namespace

std::string normalize_signature(std::string_view text) {
  // Lower-casing can change the number of characters, so the cut must come after it to give the
  // same signatures.
  std::string lowered = to_lower_full(trim_white_space(text));
  std::string_view head = first_scalars(lowered, kSignatureChars);
  std::string out;
  size_t i = 0;
  size_t word_start = std::string_view::npos;
  while (i < head.size()) {
    size_t at = i;
    bool space = is_white_space(next_scalar(head, i));
    if (space) {
      if (word_start != std::string_view::npos) append_word(out, head.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // The last word has no white space after it to end it.
  if (word_start != std::string_view::npos) append_word(out, head.substr(word_start));
  return out;
}

}  // namespace tessor
