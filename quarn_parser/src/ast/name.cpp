/*
 * Turns identifier tokens into Name values and back into SQL text. from_bytes strips the quotes or
 * brackets and undoes doubled quotes, and assign_bytes does the same into an existing Name.
 * as_ident goes the other way and uses is_keyword to decide whether a bare name needs quotes. Text
 * whose quotes do not balance is kept whole, so writing it out and reading it again gives the same
 * value.
 */
#include "quarn_parser/src/ast/name.h"

#include <algorithm>
#include <array>

namespace quarn_parser::ast {

namespace {

// Every keyword of the dialect, upper case, sorted. TYPE is left out: it is a
// keyword only in some positions and may stand bare as a name.
constexpr std::array<std::string_view, 150> kKeywords = {
    "ABORT",        "ACTION",      "ADD",        "AFTER",       "ALL",          "ALTER",
    "ALWAYS",       "ANALYZE",     "AND",        "AS",          "ASC",          "ATTACH",
    "AUTOINCREMENT", "BEFORE",     "BEGIN",      "BETWEEN",     "BY",           "CASCADE",
    "CASE",         "CAST",        "CHECK",      "COLLATE",     "COLUMN",       "COMMIT",
    "CONCURRENT",   "CONFLICT",    "CONSTRAINT", "CREATE",      "CROSS",        "CURRENT",
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "DATABASE", "DEFAULT", "DEFERRABLE",
    "DEFERRED",     "DELETE",      "DESC",       "DETACH",      "DISTINCT",     "DO",
    "DROP",         "EACH",        "ELSE",       "END",         "ESCAPE",       "EXCEPT",
    "EXCLUDE",      "EXCLUSIVE",   "EXISTS",     "EXPLAIN",     "FAIL",         "FILTER",
    "FIRST",        "FOLLOWING",   "FOR",        "FOREIGN",     "FROM",         "FULL",
    "GENERATED",    "GLOB",        "GROUP",      "GROUPS",      "HAVING",       "IF",
    "IGNORE",       "IMMEDIATE",   "IN",         "INDEX",       "INDEXED",      "INITIALLY",
    "INNER",        "INSERT",      "INSTEAD",    "INTERSECT",   "INTO",         "IS",
    "ISNULL",       "JOIN",        "KEY",        "LAST",        "LEFT",         "LIKE",
    "LIMIT",        "MATCH",       "MATERIALIZED", "NATURAL",   "NO",           "NOT",
    "NOTHING",      "NOTNULL",     "NULL",       "NULLS",       "OF",           "OFFSET",
    "ON",           "OPTIMIZE",    "OR",         "ORDER",       "OTHERS",       "OUTER",
    "OVER",         "PARTITION",   "PLAN",       "PRAGMA",      "PRECEDING",    "PRIMARY",
    "QUERY",        "RAISE",       "RANGE",      "RECURSIVE",   "REFERENCES",   "REGEXP",
    "REINDEX",      "RELEASE",     "RENAME",     "REPLACE",     "RESTRICT",     "RETURNING",
    "RIGHT",        "ROLLBACK",    "ROW",        "ROWS",        "SAVEPOINT",    "SELECT",
    "SET",          "TABLE",       "TEMP",       "TEMPORARY",   "THEN",         "TIES",
    "TO",           "TRANSACTION", "TRIGGER",    "UNBOUNDED",   "UNION",        "UNIQUE",
    "UPDATE",       "USING",       "VACUUM",     "VALUES",      "VIEW",         "VIRTUAL",
    "WHEN",         "WHERE",       "WINDOW",     "WITH",        "WITHIN",       "WITHOUT",
};

// Changes only a to z, whatever the locale: 'a' is 97 and becomes 65, 'A'.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Bytes from 0x80 up are not accepted, so as_ident puts quotes around a bare name with non-ASCII
// letters.
bool is_ident_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Doubles each q inside the value so that it cannot end the quoted text early: a"b becomes "a""b".
std::string quoted(std::string_view value, char q) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back(q);
  for (char c : value) {
    out.push_back(c);
    if (c == q) out.push_back(q);
  }
  out.push_back(q);
  return out;
}

}  // namespace

bool is_keyword(std::string_view word) {
  // 17 is the length of CURRENT_TIMESTAMP, the longest entry. A longer keyword would need both
  // this limit and the buffer raised.
  if (word.empty() || word.size() > 17) return false;
  char buf[17];
  for (size_t i = 0; i < word.size(); ++i) {
    if (static_cast<unsigned char>(word[i]) >= 0x80) return false;
    buf[i] = ascii_upper(word[i]);
  }
  std::string_view up(buf, word.size());
  // Relies on the table's byte order; a misplaced entry could be missed. The array size must also
  // match the entry count, since unfilled slots would be empty strings at the end and break the
  // order.
  return std::binary_search(kKeywords.begin(), kKeywords.end(), up);
}

void Name::assign_bytes(std::string_view t) {
  // The zero byte stands for empty text and matches no quote, so an empty token takes the plain
  // path and gives an empty bare name, as in from_bytes.
  const char first = t.empty() ? '\0' : t.front();
  if (first == '"' || first == '\'' || first == '`' || first == '[') {
    *this = from_bytes(t);
    return;
  }
  // A reused name may still carry the quote of its previous token.
  quote.reset();
  value.assign(t);
}

Name Name::from_bytes(std::string_view t) {
  const size_t n = t.size();
  if (n == 0) return Name(std::nullopt, std::string());
  const char first = t.front();
  if (first == '"' || first == '\'' || first == '`') {
    // The length check keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (n >= 2 && t.back() == first) {
      std::string v;
      v.reserve(n - 2);
      std::string_view inner = t.substr(1, n - 2);
      for (size_t i = 0; i < inner.size(); ++i) {
        v.push_back(inner[i]);
        // Skips the second quote of a doubled pair: the inner text a""b gives a"b. A single quote
        // inside is kept.
        if (inner[i] == first && i + 1 < inner.size() && inner[i + 1] == first) ++i;
      }
      return Name(first, std::move(v));
    }
    // Unbalanced text (possible for catalog names that hold quote
    // characters) is kept whole so that nothing is lost.
    return Name(std::nullopt, std::string(t));
  }
  // Brackets have no doubling and are not remembered: [a b] gives the bare value a b, which
  // as_ident writes as "a b".
  if (first == '[') {
    if (n >= 2 && t.back() == ']') return Name(std::nullopt, std::string(t.substr(1, n - 2)));
    return Name(std::nullopt, std::string(t));
  }
  return Name(std::nullopt, std::string(t));
}

// A name that came with a quote gets that quote back even if it could stand bare. Otherwise empty
// text, a leading digit, other characters or a keyword force double quotes: 1a becomes "1a" and
// select becomes "select", while type stays bare.
std::string Name::as_ident() const {
  if (quote) return quoted(value, *quote);
  bool bare = !value.empty() && !(value[0] >= '0' && value[0] <= '9');
  for (size_t i = 0; bare && i < value.size(); ++i) bare = is_ident_byte(static_cast<unsigned char>(value[i]));
  if (bare && !is_keyword(value)) return value;
  return quoted(value, '"');
}

// Ignores the stored quote: the value it's gives 'it''s'.
std::string Name::as_literal() const { return quoted(value, '\''); }

}  // namespace quarn_parser::ast
