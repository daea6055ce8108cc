#pragma once
// The CAL lexer: refuses ill-formed UTF-8 and bidirectional controls in the
// text as received, normalises it to NFC, then makes one longest-match pass
// over the normalised text. Every offset, line and column of a token (and of
// CAL-E002 and CAL-E005) counts that normalised text: lines by line feeds
// only, columns in bytes. Pure; no state outlives a call.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/token.h"

namespace orrindb_cal {

class Lexer {
 public:
  static CalResult<std::vector<SpannedToken>> tokenize(std::string_view text);
  // The same, also handing back the normalised text the spans refer to.
  static CalResult<std::vector<SpannedToken>> tokenize(std::string_view text,
                                                       std::string& normalised);

  explicit Lexer(std::string source) : source_(std::move(source)) {}
  CalResult<std::vector<SpannedToken>> run() const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

// CAL-E070 for the first bidirectional embedding, override or isolate
// control (U+202A..U+202E, U+2066..U+2069) or the first ill-formed UTF-8
// byte. The position counts bytes of the text as received, always on line 1.
std::optional<CalError> check_bidi(std::string_view text);

// The text in Unicode Normalization Form C (the text itself when it is
// already normalised). The text must be well-formed UTF-8.
std::string nfc_normalize(std::string_view text);

}  // namespace orrindb_cal
