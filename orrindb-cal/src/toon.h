#pragma once
// FORMAT toon: a grain list in the tabular form of TOON (Token-Oriented
// Object Notation), compact line-oriented text for a language model's
// context. One block per grain type, in ascending order of the type name:
//
//   facts[2]{subject,content,confidence}:
//   alice,works_at acme,0.9
//   bob,likes tea,
//
// The block name and columns come from the grain-type registry (a type it
// does not know names its own block, with the single column content); each
// grain is one row of comma-separated cells. Blocks are separated by one
// empty line; there is no line feed after the last row.
//
// A cell is quoted when TOON would read it as something other than the text
// it is: empty, padded with white space, true/false/null, holding a
// delimiter, quote, backslash, bracket, brace or line break, led by a minus,
// or, for a text, reading as a number ("42", "1e5", "05"), which a reader
// would take back as a number. The cells that carry numbers keep their bare
// form: the fact confidence and the consensus count skip quoting, and the
// skill proficiency and the non-string members of an unknown type's row are
// quoted only by the other rules (a negative number is, for its minus).
#include <span>
#include <string>
#include <string_view>

#include "orrindb-cal/src/grain_result.h"

namespace orrindb_cal {

// The whole document; no grains give the empty text.
std::string toon_document(std::span<const CalGrainResult> grains);

// One grain's row, cells joined by "," with no blanks, for the grain type
// named exactly (lower-case singular) and the grain's fields.
std::string toon_row_from_fields(std::string_view grain_type, const nlohmann::json& fields);

// One cell, quoted where the rules above ask: in double quotes, with \\ \"
// \n \r and \t escaped.
std::string toon_escape_simple(std::string_view cell);

// A number cell: the shortest decimal that reads back to the double, never
// with an exponent (1e21 is 1 and 21 zeros), no point on whole values, a
// minus on every negative (-0 included); NaN and infinities are null.
std::string toon_canonicalize(double v);

// Whether a text reads as a number: a sign, digits with at most one decimal
// point, and an optional exponent.
bool toon_number_like(std::string_view text);

}  // namespace orrindb_cal
