#pragma once
// Unicode text rules the engine applies to keys, signatures and reasons:
// White_Space trimming, full lower-casing, counting scalar values, and the
// quoted form in which error details show a caller's text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orrindb-core/unicode_text.h"

namespace tessor {

// Decoding, the alphanumeric rule and lower-casing are shared with the memory
// store, so that keys and signatures split and fold as stored texts do.
using orrindb_core::append_utf8;
using orrindb_core::is_alphanumeric;
using orrindb_core::is_white_space;
using orrindb_core::next_scalar;
using orrindb_core::to_lower_full;
using orrindb_core::trim_white_space;

// Trimmed, then lower-cased: how keys, subjects and relations are compared.
std::string normalize_text(std::string_view s);
// Number of Unicode scalar values.
size_t scalar_count(std::string_view s);
// The first n scalar values.
std::string_view first_scalars(std::string_view s, size_t n);

// The quoted form: in double quotes, with \" \\ \t \r \n \0 escaped and any
// other character that is not printable written as \u{hex}.
std::string quoted_form(std::string_view s);
// [quoted, quoted, ...]
std::string quoted_form_list(std::span<const std::string> items);

}  // namespace tessor
