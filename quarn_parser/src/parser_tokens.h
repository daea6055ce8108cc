#pragma once
// Token-code sets shared by the parser's readers.
#include <array>
#include <cstdint>
#include <initializer_list>

#include "quarn_parser/src/token.h"

namespace quarn_parser::parser {

class TokenSet {
 public:
  constexpr TokenSet(std::initializer_list<token::TokenType> codes) {
    for (auto c : codes) bits_[static_cast<uint8_t>(c) >> 6] |= uint64_t{1} << (static_cast<uint8_t>(c) & 63);
  }
  constexpr bool contains(token::TokenType t) const {
    auto c = static_cast<uint16_t>(t);
    return c < 256 && (bits_[c >> 6] >> (c & 63)) & 1;
  }

 private:
  std::array<uint64_t, 4> bits_{};
};

#define QUARN_ID_KEYWORDS                                                                        \
  TK_EXPLAIN, TK_QUERY, TK_PLAN, TK_BEGIN, TK_DEFERRED, TK_IMMEDIATE, TK_EXCLUSIVE, TK_END,      \
      TK_ROLLBACK, TK_SAVEPOINT, TK_RELEASE, TK_IF, TK_TEMP, TK_ABORT, TK_ACTION, TK_AFTER,      \
      TK_ANALYZE, TK_ASC, TK_ATTACH, TK_BEFORE, TK_BY, TK_CASCADE, TK_CAST, TK_CONFLICT,         \
      TK_DATABASE, TK_DESC, TK_DETACH, TK_EACH, TK_FAIL, TK_MATCH, TK_LIKE_KW, TK_DO, TK_FOR,    \
      TK_IGNORE, TK_INITIALLY, TK_INSTEAD, TK_NO, TK_KEY, TK_OF, TK_OFFSET, TK_PRAGMA, TK_RAISE, \
      TK_RECURSIVE, TK_REPLACE, TK_RESTRICT, TK_ROW, TK_ROWS, TK_TRIGGER, TK_VACUUM, TK_VIEW,    \
      TK_VIRTUAL, TK_WITH, TK_NULLS, TK_FIRST, TK_LAST, TK_CURRENT, TK_FOLLOWING, TK_PARTITION,  \
      TK_PRECEDING, TK_RANGE, TK_UNBOUNDED, TK_EXCLUDE, TK_GROUPS, TK_OTHERS, TK_TIES,           \
      TK_ALWAYS, TK_MATERIALIZED, TK_REINDEX, TK_RENAME, TK_CTIME_KW, TK_CONCURRENT,             \
      TK_OPTIMIZE, TK_TYPE

namespace sets {
using enum token::TokenType;
// Keywords that read as plain names in operand, collation and type positions.
inline constexpr TokenSet kIdKeywords{QUARN_ID_KEYWORDS};
// Everything that may stand where a name is expected.
inline constexpr TokenSet kNameSet{TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW, QUARN_ID_KEYWORDS};
// Codes mapped to TK_ID inside the contextual lookahead.
inline constexpr TokenSet kFallback{TK_ID,       TK_STRING,    TK_JOIN_KW, QUARN_ID_KEYWORDS,
                                    TK_WITHOUT,  TK_COLUMNKW,  TK_GENERATED, TK_UNION,
                                    TK_EXCEPT,   TK_INTERSECT, TK_WINDOW,  TK_OVER,
                                    TK_FILTER,   TK_WITHIN};
}  // namespace sets

// Whether a token may begin a name, a [bracketed] one included.
constexpr bool starts_name(token::TokenType t) {
  return t == token::TokenType::TK_LBRACKET || sets::kNameSet.contains(t);
}

#undef QUARN_ID_KEYWORDS

}  // namespace quarn_parser::parser
