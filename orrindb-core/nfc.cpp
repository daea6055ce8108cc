/*
 * Both functions work in stages of rising cost: ASCII text returns at once, since NFC never
 * changes it, then the UTF-8 is checked, and only then does ICU run. Without a normalizer, or
 * beyond the int32_t lengths ICU takes, is_nfc says true and to_nfc returns its input, repaired if
 * need be.
 */
#include "orrindb-core/nfc.h"

#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "orrindb-text/utf8.h"

namespace orrindb_core {

namespace {

const icu::Normalizer2* nfc_instance() {
  // Looked up once, on first use; a failure is remembered as null and not tried again.
  static const icu::Normalizer2* n = [] {
    UErrorCode st = U_ZERO_ERROR;
    const icu::Normalizer2* p = icu::Normalizer2::getNFCInstance(st);
    return U_SUCCESS(st) ? p : nullptr;
  }();
  return n;
}

}  // namespace

bool is_nfc(std::string_view s) {
  if (orrindb_text::is_ascii(s)) return true;
  if (!orrindb_text::is_valid_utf8(s)) return false;
  const icu::Normalizer2* n = nfc_instance();
  if (!n || s.size() > INT32_MAX) return true;  // kept as given
  UErrorCode st = U_ZERO_ERROR;
  UBool ok = n->isNormalizedUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), st);
  return U_SUCCESS(st) && ok;
}

std::string to_nfc(std::string_view s) {
  if (orrindb_text::is_ascii(s)) return std::string(s);
  std::string repaired;
  if (!orrindb_text::is_valid_utf8(s)) {
    // `s` now views `repaired`, which therefore lives outside this block.
    repaired = orrindb_text::utf8_lossy(s);
    s = repaired;
  }
  const icu::Normalizer2* n = nfc_instance();
  if (!n || s.size() > INT32_MAX) return std::string(s);
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode st = U_ZERO_ERROR;
  n->normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, st);
  if (U_FAILURE(st)) return std::string(s);
  return out;
}

}  // namespace orrindb_core
