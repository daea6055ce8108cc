/*
 * Pins how text becomes tokens: keyword lookup, token names, the full token stream, and the errors
 * with their position. A helper runs the lexer to the end or to the first error and copies the
 * tokens out, and table-driven tests compare the result. Another test runs the short path for
 * common tokens against the full lexer over a generated set of small inputs. Parser messages
 * depend on several of these results, such as the wording of expected-token lists.
 */
#include "quarn_parser/src/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quarn_parser::error::Error;
using quarn_parser::lexer::keyword_or_id_token;
using quarn_parser::lexer::Lexer;
using quarn_parser::lexer::to_utf8;
using quarn_parser::token::TokenType;
using Kind = Error::Kind;
using enum TokenType;

// Lookup must match the whole word, ignoring ASCII case, and fall back to TK_ID for anything else,
// including the empty string. Several words may share one code: TEMP and TEMPORARY both give
// TK_TEMP, while FULL and NATURAL give TK_JOIN_KW. ROWID, STRICT, DOMAIN and SEQUENCE are plain
// identifiers here, so the parser has to recognise them by their text.
TEST(Keywords, MatchWordsCaseInsensitivelyAndNothingElse) {
  struct Case {
    std::string word;
    TokenType want;
  } cases[] = {
      {"SELECT", TK_SELECT}, {"select", TK_SELECT}, {"SeLeCt", TK_SELECT}, {"SELECTS", TK_ID},
      {"SELEC", TK_ID}, {"SELECT_", TK_ID}, {"TEMPORARY", TK_TEMP}, {"temp", TK_TEMP},
      {"CURRENT_TIMESTAMP", TK_CTIME_KW}, {"current_date", TK_CTIME_KW}, {"CURRENT", TK_CURRENT},
      {"ROWID", TK_ID}, {"STRICT", TK_ID}, {"DOMAIN", TK_ID}, {"SEQUENCE", TK_ID},
      {"TYPE", TK_TYPE}, {"", TK_ID}, {"column", TK_COLUMNKW}, {"autoincrement", TK_AUTOINCR},
      {"full", TK_JOIN_KW}, {"Natural", TK_JOIN_KW}, {"regexp", TK_LIKE_KW}, {"GLOB", TK_LIKE_KW},
      {"a", TK_ID}, {"AS ", TK_ID}, {"\xC3\x89ND", TK_ID}, {"CURRENT-DATE", TK_ID},
      {"materialized", TK_MATERIALIZED}, {"transaction", TK_TRANSACTION}, {"within", TK_WITHIN},
      {"concurrent", TK_CONCURRENT}, {"optimize", TK_OPTIMIZE}, {"isnull", TK_ISNULL},
      // Bytes one bit away from a keyword's letters, and a NUL where padding goes.
      {"CURRENT\x7F" "DATE", TK_ID}, {"current\x7Ftime", TK_ID}, {"\xF3" "ELECT", TK_ID},
      {"{ND", TK_ID}, {std::string("AS\0", 3), TK_ID}, {std::string("OR\0\0\0\0\0\0\0", 9), TK_ID},
      {"SELECT$", TK_ID}, {"S3LECT", TK_ID}, {"CURRENT_TIMESTAMPS", TK_ID},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_or_id_token(c.word), c.want) << c.word;
  // The low seven bits of TK_TYPE must equal the code of TK_ID, which also puts TK_ID below 128.
  // Renumbering the tokens has to keep this relation.
  EXPECT_EQ(static_cast<unsigned>(TK_TYPE) & 127, static_cast<unsigned>(TK_ID));
}

// Walks all 256 byte values instead of a hand-written list, so a newly added keyword is covered
// without editing the loop. Second spellings such as TEMPORARY are not reached this way, as a code
// has one canonical text.
TEST(Keywords, EveryCanonicalWordReadsBackAsItsOwnCode) {
  int words = 0;
  for (unsigned code = 0; code < 256; ++code) {
    auto t = static_cast<TokenType>(code);
    auto text = quarn_parser::token::as_str(t);
    // Skips codes without text, then operators and punctuation, whose text does not begin with a
    // letter. The cast matters because isalpha is undefined for negative char values.
    if (!text || !std::isalpha(static_cast<unsigned char>((*text)[0]))) continue;
    ++words;
    EXPECT_EQ(keyword_or_id_token(*text), t) << *text;
  }
  // The exact count catches a keyword that lost its text and would otherwise be skipped silently
  // by the loop. Adding or removing a keyword means updating it.
  EXPECT_EQ(words, 137);
}

// The canonical text is optional, while the debug name exists even for TK_NONE. Expected-token
// lists use their own wording: nothing for an empty list, a plain "or" between two items, and
// commas with a final "or" for four.
TEST(Tokens, CanonicalTextAndExpectedLists) {
  using quarn_parser::token::as_str;
  using quarn_parser::token::debug_name;
  using quarn_parser::token::format_expected_tokens;
  EXPECT_EQ(as_str(TK_TEMP), "TEMP");
  EXPECT_EQ(as_str(TK_COLUMNKW), "COLUMN");
  EXPECT_EQ(as_str(TK_ARRAY_CONTAINS), "@>");
  EXPECT_FALSE(as_str(TK_CTIME_KW));
  EXPECT_FALSE(as_str(TK_NONE));
  EXPECT_EQ(debug_name(TK_NONE), "TK_NONE");
  EXPECT_EQ(debug_name(TK_LIKE_KW), "TK_LIKE_KW");
  std::vector<TokenType> none;
  EXPECT_EQ(format_expected_tokens(none), "nothing");
  std::vector<TokenType> semi{TK_SEMI};
  EXPECT_EQ(format_expected_tokens(semi), ";");
  std::vector<TokenType> two{TK_EOF, TK_NONE};
  EXPECT_EQ(format_expected_tokens(two), "end of file or unknown token");
  std::vector<TokenType> four{TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW};
  EXPECT_EQ(format_expected_tokens(four), "identifier, string, INDEXED, or JOIN");
}

// Holds its own copy of the text, so the result stays valid after the lexer and its input are
// gone.
struct Tok {
  TokenType type;
  std::string text;
  bool operator==(const Tok&) const = default;
};

// Found by gtest through argument-dependent lookup, so it has to stay in the same namespace as
// Tok. Without it, failures would show raw bytes instead of token names.
void PrintTo(const Tok& t, std::ostream* os) {
  *os << quarn_parser::token::debug_name(t.type) << " '" << t.text << "'";
}

// All tokens (whitespace included) up to the end or the first error.
std::vector<Tok> lex_all(std::string_view sql, std::optional<Error>* err = nullptr) {
  Lexer lx(sql);
  std::vector<Tok> out;
  // The outer layer is empty at the end of input; the inner layer holds either a token or an
  // error.
  while (auto r = lx.next()) {
    // Stopping at the error is required, not just convenient: a failed token can leave the lexer
    // where it was, so going on would meet the same error for ever.
    if (!*r) {
      if (err) *err = r->error();
      break;
    }
    out.push_back({(*r)->token_type, std::string((*r)->value)});
  }
  return out;
}

// Whitespace and comments arrive as TK_NONE tokens, so the rows list them too. String and
// quoted-identifier tokens keep their quotes, but a blob token drops the x and the quotes: x'0A1B'
// yields 0A1B. An unclosed block comment runs to the end of input without being an error.
TEST(Lexer, TokenSequences) {
  struct Case {
    std::string sql;
    std::vector<Tok> want;
  } cases[] = {
      {"SELECT 1;", {{TK_SELECT, "SELECT"}, {TK_NONE, " "}, {TK_INTEGER, "1"}, {TK_SEMI, ";"}}},
      {"'it''s'", {{TK_STRING, "'it''s'"}}},
      {"\"a\"\"b\"", {{TK_ID, "\"a\"\"b\""}}},
      {"`x`", {{TK_ID, "`x`"}}},
      {"x'0A1B'", {{TK_BLOB, "0A1B"}}},
      {"X''", {{TK_BLOB, ""}}},
      {"0x1F", {{TK_INTEGER, "0x1F"}}},
      {"0xA_B", {{TK_INTEGER, "0xA_B"}}},
      {"1_000", {{TK_INTEGER, "1_000"}}},
      {"1.5", {{TK_FLOAT, "1.5"}}},
      {".5", {{TK_FLOAT, ".5"}}},
      {"1e10", {{TK_FLOAT, "1e10"}}},
      {"1.5E-3", {{TK_FLOAT, "1.5E-3"}}},
      {"1.e5", {{TK_FLOAT, "1.e5"}}},
      {"1.x", {{TK_FLOAT, "1."}, {TK_ID, "x"}}},
      {"1.", {{TK_FLOAT, "1."}}},
      {"1._5", {{TK_FLOAT, "1."}, {TK_ID, "_5"}}},
      {"? ?12 :name @x $y @1 $1",
       {{TK_VARIABLE, "?"}, {TK_NONE, " "}, {TK_VARIABLE, "?12"}, {TK_NONE, " "},
        {TK_VARIABLE, ":name"}, {TK_NONE, " "}, {TK_VARIABLE, "@x"}, {TK_NONE, " "},
        {TK_VARIABLE, "$y"}, {TK_NONE, " "}, {TK_VARIABLE, "@1"},
        {TK_NONE, " "}, {TK_VARIABLE, "$1"}}},
      {":1", {{TK_COLON, ":"}, {TK_INTEGER, "1"}}},
      {"::", {{TK_COLON, ":"}, {TK_COLON, ":"}}},
      {"@>", {{TK_ARRAY_CONTAINS, "@>"}}},
      {"a->b", {{TK_ID, "a"}, {TK_PTR, "->"}, {TK_ID, "b"}}},
      {"a->>b", {{TK_ID, "a"}, {TK_PTR, "->>"}, {TK_ID, "b"}}},
      {"a-- c\nb", {{TK_ID, "a"}, {TK_NONE, "-- c\n"}, {TK_ID, "b"}}},
      {"a--", {{TK_ID, "a"}, {TK_NONE, "--"}}},
      {"/* open", {{TK_NONE, "/* open"}}},
      {"/**/x", {{TK_NONE, "/**/"}, {TK_ID, "x"}}},
      {"/*/ x */y", {{TK_NONE, "/*/ x */"}, {TK_ID, "y"}}},
      {"<> == = != <= >= << >> < > || | && & ~ %",
       {{TK_NE, "<>"}, {TK_NONE, " "}, {TK_EQ, "=="}, {TK_NONE, " "}, {TK_EQ, "="}, {TK_NONE, " "},
        {TK_NE, "!="}, {TK_NONE, " "}, {TK_LE, "<="}, {TK_NONE, " "}, {TK_GE, ">="}, {TK_NONE, " "},
        {TK_LSHIFT, "<<"}, {TK_NONE, " "}, {TK_RSHIFT, ">>"}, {TK_NONE, " "}, {TK_LT, "<"},
        {TK_NONE, " "}, {TK_GT, ">"}, {TK_NONE, " "}, {TK_CONCAT, "||"}, {TK_NONE, " "},
        {TK_BITOR, "|"}, {TK_NONE, " "}, {TK_ARRAY_OVERLAP, "&&"}, {TK_NONE, " "},
        {TK_BITAND, "&"}, {TK_NONE, " "}, {TK_BITNOT, "~"}, {TK_NONE, " "}, {TK_REM, "%"}}},
      {"#abc d", {{TK_ILLEGAL, "#abc"}, {TK_NONE, " "}, {TK_ID, "d"}}},
      {"caf\xC3\xA9 x", {{TK_ID, "caf\xC3\xA9"}, {TK_NONE, " "}, {TK_ID, "x"}}},
      {"a.b[1]", {{TK_ID, "a"}, {TK_DOT, "."}, {TK_ID, "b"}, {TK_LBRACKET, "["},
                  {TK_INTEGER, "1"}, {TK_RBRACKET, "]"}}},
      {"\t\r\n\f x", {{TK_NONE, "\t\r\n\f "}, {TK_ID, "x"}}},
  };
  for (const auto& c : cases) {
    std::optional<Error> err;
    EXPECT_EQ(lex_all(c.sql, &err), c.want) << c.sql;
    // The message dereferences err, which is fine because gtest evaluates the streamed part just
    // when the check fails.
    EXPECT_FALSE(err) << c.sql << ": " << err->to_string();
  }
}

// The text and offset mark the faulty part, which need not be the whole token. In 1e the error is
// the e at offset 1, in 1.5x it is .5 at offset 1, and in 1_2_x it is the last digit group, 2_, at
// offset 2. An empty message in a row means that the wording is not checked.
TEST(Lexer, ErrorsCarryKindTextAndOffset) {
  struct Case {
    std::string sql;
    Kind kind;
    std::string text;
    size_t offset;
    std::string message;
  } cases[] = {
      {"'abc", Kind::UnterminatedLiteral, "'abc", 0, "non-terminated literal ''abc' at offset 0"},
      {"x \"ab", Kind::UnterminatedLiteral, "\"ab", 2, ""},
      {"x'ABC'", Kind::UnrecognizedToken, "x'ABC'", 0, "unrecognized token 'x'ABC'' at offset 0"},
      {"x'0G'", Kind::UnterminatedLiteral, "x'0", 0, ""},
      {"x'0", Kind::UnterminatedLiteral, "x'0", 0, ""},
      {"0x", Kind::MalformedHexInteger, "0x", 0, "malformed hex integer '0x' at offset 0"},
      {"0x1g", Kind::BadNumber, "0x1", 0, "bad number '0x1' at offset 0"},
      {"0x_1", Kind::BadNumber, "", 2, ""},
      {"0x1_", Kind::BadNumber, "1_", 2, ""},
      {"1__0", Kind::BadNumber, "1_", 0, ""},
      {"1_", Kind::BadNumber, "1_", 0, ""},
      {"1_2_x", Kind::BadNumber, "2_", 2, ""},
      {"12abc", Kind::BadNumber, "12", 0, ""},
      {"1e", Kind::BadExponentPart, "e", 1, "bad exponent part 'e' at offset 1"},
      {"1e+", Kind::BadExponentPart, "e+", 1, ""},
      {"1e5x", Kind::BadExponentPart, "e5", 1, ""},
      {"1.5x", Kind::BadFractionalPart, ".5", 1, "bad fractional part '.5' at offset 1"},
      {"$", Kind::BadVariableName, "$", 0, "bad variable name '$' at offset 0"},
      {"a @", Kind::BadVariableName, "@", 2, ""},
      {"!", Kind::ExpectedEqualsSign, "!", 0, "expected = sign '!' at offset 0"},
      {"\\x y", Kind::UnrecognizedToken, "\\x", 0, ""},
      {"\v", Kind::UnrecognizedToken, "\v", 0, ""},
      {"a ^b", Kind::UnrecognizedToken, "^b", 2, ""},
      {"'\xFF", Kind::UnterminatedLiteral, "'\xEF\xBF\xBD", 0, ""},
  };
  for (const auto& c : cases) {
    std::optional<Error> err;
    // The tokens before the error are dropped on purpose; this test looks at the error alone.
    lex_all(c.sql, &err);
    // Must be an assertion, since the checks that follow read through err.
    ASSERT_TRUE(err) << c.sql;
    EXPECT_EQ(err->kind(), c.kind) << c.sql << ": " << err->debug();
    // The last row feeds a lone 0xFF byte and expects the three bytes of U+FFFD here, so the error
    // text is valid UTF-8 even when the input is not.
    EXPECT_EQ(err->token_text(), c.text) << c.sql;
    EXPECT_EQ(err->offset(), c.offset) << c.sql;
    if (!c.message.empty()) {
      EXPECT_EQ(err->to_string(), c.message);
    }
  }
}

TEST(Lexer, ErrorPositionAfterFailure) {
  // A failed token leaves the lexer where it started, so asking again repeats it ...
  Lexer lx("1e");
  auto a = lx.next();
  // True when a result is present but holds an error, as opposed to the end of input.
  ASSERT_TRUE(a && !*a);
  EXPECT_EQ(lx.offset(), 0u);
  // ... except an unrecognised run, which is skipped.
  Lexer ly("^^ x");
  auto b = ly.next();
  ASSERT_TRUE(b && !*b);
  // The run ^^ ends at the space, so the lexer has moved from 0 to 2 and the next call can go on
  // from there.
  EXPECT_EQ(ly.offset(), 2u);
  EXPECT_EQ(b->error().span().len, 2u);
}

// The short step for common tokens must read each token it takes exactly as
// the full lexer does, and take nothing the full lexer would read
// differently: every text of up to three bytes from bytes that start,
// continue, end or break tokens, lexed from every offset both ways.
TEST(Lexer, CommonTokenStepAgreesWithTheFullLexer) {
  // These are 23 bytes, giving 12167 three-byte texts. The NUL is appended separately because a
  // string built from a literal stops at the first one.
  const std::string bytes = std::string("aXx_9E0.?=(,;[]'\"$:-\x80 ") + std::string(1, '\0');
  size_t taken = 0;
  std::string text;
  // Reads text by reference, so each call sees the current combination. An ASSERT inside leaves
  // this lambda and not the test, and the loops carry on with the next text.
  auto check = [&] {
    // The bound includes text.size(), so the step is also tried at the very end of the input.
    for (size_t at = 0; at <= text.size(); ++at) {
      Lexer fast(text), full(text);
      fast.set_offset(at);
      full.set_offset(at);
      quarn_parser::lexer::Token t;
      // Declining a token is allowed, but then the offset must be unchanged, or the full lexer
      // would take over from the wrong place.
      if (!fast.next_common(t)) {
        EXPECT_EQ(fast.offset(), at) << text << " at " << at;
        continue;
      }
      ++taken;
      auto r = full.next();
      ASSERT_TRUE(r && *r) << text << " at " << at;
      EXPECT_EQ((Tok{t.token_type, std::string(t.value)}), (Tok{(*r)->token_type, std::string((*r)->value)}))
          << text << " at " << at;
      // Equal tokens are not enough: both paths must also stop at the same place, since a blob
      // token's text is shorter than what it consumed.
      EXPECT_EQ(fast.offset(), full.offset()) << text << " at " << at;
    }
  };
  for (char a : bytes) {
    for (char b : bytes) {
      for (char c : bytes) {
        text = {a, b, c};
        check();
        // Leaves the two-byte text {a, b}. It is checked again for each c, which costs time but
        // changes nothing.
        text.resize(2);
        check();
      }
    }
  }
  // Guards against a hollow pass: a step that declined everything would satisfy all the checks
  // above.
  EXPECT_GT(taken, 10000u);
}

// A truncated but otherwise valid sequence counts as one error and gets one mark. In the surrogate
// case the second byte is not allowed after the first, so each of the three bytes gets its own
// mark.
TEST(Lexer, ToUtf8ReplacesInvalidSequences) {
  EXPECT_EQ(to_utf8("abc"), "abc");
  EXPECT_EQ(to_utf8("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(to_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_utf8("\xE2\x82"), "\xEF\xBF\xBD");           // truncated sequence: one mark
  EXPECT_EQ(to_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
