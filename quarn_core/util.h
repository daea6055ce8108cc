#pragma once
// Stateless SQL helpers shared by the catalog, the compilers and the
// interpreter: the lookup form and the quoting of identifiers, numeric and
// string literals of the syntax tree, the type class of a declared type, the
// text-to-number rule of CAST AS NUMERIC and the stored text of virtual
// tables. None of them keeps state, locks or performs I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/type_class.h"
#include "quarn_core/value.h"

namespace quarn_parser::ast {
struct Expr;
}

namespace quarn_core::util {

// The lookup form of an identifier: ASCII A-Z lowered, every other byte kept
// (no Unicode folding, no unquoting). Catalog keys use this form.
std::string normalize_ident(std::string_view ident);

// The name as it is spliced into SQL that is stored or parsed again: bare
// when it is a plain ASCII identifier that is no keyword (TYPE excepted),
// else in double quotes with inner double quotes doubled.
std::string quote_identifier(std::string_view name);

// The text of a name written between apostrophes (a PRAGMA string value).
Result<std::string> parse_string(const quarn_parser::ast::Expr& e);
// [+|-] numeric-literal as a number.
Result<Value> parse_signed_number(const quarn_parser::ast::Expr& e);
// A numeric literal's text as an INTEGER or REAL: "_" digit separators,
// hexadecimal as a 64-bit two's-complement pattern, decimal integers, else a
// REAL.
Result<Value> parse_numeric_literal(std::string_view text);

struct TypeFromName {
  schema::Type type;
  bool is_exact_integer;  // the name is INTEGER (ASCII case ignored)
  friend bool operator==(const TypeFromName&, const TypeFromName&) = default;
};
// The type class of a declared type name by the affinity precedence.
TypeFromName type_from_name(std::string_view name);

// Percent-decoding of URI parts; invalid UTF-8 in the result becomes U+FFFD.
std::string decode_percent(std::string_view text);

// Trims space, tab, line feed, form feed and carriage return (vertical tab is
// kept) at both ends.
std::string_view trim_ascii_whitespace(std::string_view text);

// CAST(text AS NUMERIC) (strict off) and the MustBeInt text rule (strict on):
// an INTEGER or REAL value, NULL for a NaN, nothing when there is no number.
std::optional<Value> checked_cast_text_to_numeric(std::string_view text, bool strict);

// How two numeric literal texts are compared: an integer, a double (the
// standard reading, which takes exponents, inf and nan) or neither.
struct NumericString {
  std::variant<std::monostate, int64_t, double> v;  // monostate: invalid
  static NumericString parse(std::string_view text);
  bool is_valid() const { return v.index() != 0; }
};
// Numeric literals that mean the same number: equal integers, or equal
// doubles (1 and 1.0 differ); texts that read as neither compare as written.
bool cmp_numeric_strings(std::string_view a, std::string_view b);

// The module name of a stored CREATE VIRTUAL TABLE text (a part of `sql`).
Result<std::string_view> module_name_from_sql(std::string_view sql);
// The module arguments of that text, in order; quoted arguments lose their
// quotes (doubled apostrophes read as one) and empty unquoted ones are
// skipped.
Result<std::vector<std::string>> module_args_from_sql(std::string_view sql);
// The same reading of the argument texts as the parser keeps them: what a
// module receives when the table is created and whenever it is loaded.
Result<std::vector<std::string>> module_args(const std::vector<std::string>& arg_texts);
// True only when the first command of `sql` is a plain CREATE VIRTUAL TABLE.
bool sql_is_create_virtual_table(std::string_view sql);

// How many leading arguments of a full-text function call name columns.
size_t count_fts_column_args(const quarn_parser::ast::Expr& e);

}  // namespace quarn_core::util
