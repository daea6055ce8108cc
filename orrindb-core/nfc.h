#pragma once
// Unicode Normalization Form C, through ICU. Every text a grain stores passes
// here, so that texts that differ only in composition hash alike.
#include <string>
#include <string_view>

namespace orrindb_core {

// Whether `s` is well-formed UTF-8 already in NFC (then it is stored as is).
bool is_nfc(std::string_view s);
// The NFC form of `s`. Ill-formed UTF-8 is first repaired with U+FFFD, so a
// stored text is always well-formed.
std::string to_nfc(std::string_view s);

}  // namespace orrindb_core
