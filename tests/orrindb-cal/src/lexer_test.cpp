/*
 * Checks that query text becomes the expected tokens, errors and source positions, and how tokens
 * describe, compare and print themselves. The lex helper flattens a result into one string, either
 * the debug forms or the error text, so one table of input and output pairs covers both outcomes.
 * Tests of spans and of number values call the tokenizer directly, because lex drops positions and
 * rounds nothing off for a bitwise check. The last two tests turn to the token type itself, and
 * the final one sends keyword spellings back through the lexer. The tests share no state and can
 * run in any order.
 */
#include "orrindb-cal/src/lexer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orrindb_cal {
namespace {

// The token list as debug forms joined by blanks, or the error text.
std::string lex(std::string_view text) {
  // An error replaces the whole list, so tokens read before the bad character do not show: "1 - 2"
  // gives just the error for "-", without the NumberLiteral(1.0) that precedes it.
  auto r = Lexer::tokenize(text);
  if (!r) return r.error().to_string();
  std::string out;
  for (const auto& t : *r) {
    // The blank goes in front of each token but the first, so a text without tokens, such as a
    // lone comment, gives "" with no stray blank.
    if (!out.empty()) out.push_back(' ');
    out += t.token.debug();
  }
  return out;
}

TEST(CalLexer, TokenTable) {
  // Words are matched whole and then looked up, so "recalls" is an Ident and not Recall followed
  // by "s". A minus sign belongs to the number right after it: "1-2" is 1.0 and -2.0, "1 - 2" is
  // an error, and "--1" is a comment. A section keyword whose braces do not form a body falls back
  // to Header(Bare), and the brace is then read as an ordinary token.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  \t\r\n -- only a comment\n--x", ""},
      {"recall Recall rEcAlL", "Recall Recall Recall"},
      {"recalls recall_x LIMIT10 ELEMENT_SUMMAR", "Ident(\"recalls\") Ident(\"recall_x\") Ident(\"LIMIT10\") Ident(\"ELEMENT_SUMMAR\")"},
      {"session_affinity sync", "SessionAffinity SyncOption"},
      {"SESSION AFFINITY", "Ident(\"SESSION\") Ident(\"AFFINITY\")"},
      {"SESSION-AFFINITY", "CAL-E002: Unexpected token: expected a valid CAL token, found \"-\""},
      {"1recall", "NumberLiteral(1.0) Recall"},
      {"\"a\"b", "StringLiteral(\"a\") Ident(\"b\")"},
      {"-> != >= <= > < = * ( ) [ ] { } , ; | / : . $ #",
       "Arrow NotEq Gte Lte Gt Lt Eq Asterisk LParen RParen LBracket RBracket LBrace RBrace Comma Semicolon Pipe "
       "Slash Colon Dot Dollar Hash"},
      {"== <> => ||", "Eq Eq Lt Gt Eq Gt Pipe Pipe"},
      {"// /* #", "Slash Slash Slash Asterisk Hash"},
      {"!", "CAL-E002: Unexpected token: expected a valid CAL token, found \"!\""},
      {"'a'", "CAL-E002: Unexpected token: expected a valid CAL token, found \"'\""},
      {"+1", "CAL-E002: Unexpected token: expected a valid CAL token, found \"+\""},
      // numbers
      {"-1", "NumberLiteral(-1.0)"},
      {"1-2", "NumberLiteral(1.0) NumberLiteral(-2.0)"},
      {"x-1", "Ident(\"x\") NumberLiteral(-1.0)"},
      {"1 - 2", "CAL-E002: Unexpected token: expected a valid CAL token, found \"-\""},
      {"--1", ""},
      {".5 1. 1e 0x10 1_000", "Dot NumberLiteral(5.0) NumberLiteral(1.0) Dot NumberLiteral(1.0) Ident(\"e\") "
                              "NumberLiteral(0.0) Ident(\"x10\") NumberLiteral(1.0) Ident(\"_000\")"},
      {"2.5e3 1E+2 1e-5 1e16", "NumberLiteral(2500.0) NumberLiteral(100.0) NumberLiteral(1e-5) NumberLiteral(1e16)"},
      {"1e400 -1e400", "NumberLiteral(inf) NumberLiteral(-inf)"},
      {"-0", "NumberLiteral(-0.0)"},
      // parameters
      {"$ $x $recall $1 $$x", "Dollar Parameter(\"x\") Parameter(\"recall\") Dollar NumberLiteral(1.0) Dollar Parameter(\"x\")"},
      {"$x.y", "Parameter(\"x\") Dot Ident(\"y\")"},
      // hash literals
      {"sha256:DEADBEEF", "HashLiteral(\"deadbeef\")"},
      {"SHA256:0123456", "Ident(\"SHA256\") Colon NumberLiteral(123456.0)"},
      {"\xC5\xBFha256:abcdef01", "HashLiteral(\"abcdef01\")"},
      {"sha256:" + std::string(70, 'a'), "HashLiteral(\"" + std::string(64, 'a') + "\") Ident(\"aaaaaa\")"},
      // strings
      {"\"a\\nb\\tc\\rd\\\"e\\\\f\"", "StringLiteral(\"a\\nb\\tc\\rd\\\"e\\\\f\")"},
      {"\"\\q\\x\\u0041\\0\\'\\/\"", "StringLiteral(\"\\\\q\\\\x\\\\u0041\\\\0\\\\'\\\\/\")"},
      {"\"line\nnext\"", "StringLiteral(\"line\\nnext\")"},
      {"\"abc", "CAL-E005: Unterminated string literal"},
      {"\"ab\\\ncd\"", "CAL-E005: Unterminated string literal"},
      {"\"", "CAL-E005: Unterminated string literal"},
      // sections
      {"HEADER", "Header(Bare)"},
      {"HEADER {x}", "Header(Body(\"x\"))"},
      {"HEADER { x }", "Header(Body(\" x \"))"},
      {"HEADER {{x}}", "Header(Bare) LBrace LBrace Ident(\"x\") RBrace RBrace"},
      {"HEADER {{{x}}}", "Header(Body(\"{{x}}\"))"},
      {"HEADER {unclosed", "Header(Bare) LBrace Ident(\"unclosed\")"},
      {"HEADER {", "Header(Bare) LBrace"},
      {"ELEMENT {a \"} b", "Element(Body(\"a \\\"\")) Ident(\"b\")"},
      {"FOOTER {\n}", "Footer(Body(\"\"))"},
      {"FOOTER {\n\nx\n\n}", "Footer(Body(\"\\nx\\n\"))"},
      {"FOOTER {  \r\nx\r\n  }", "Footer(Body(\"x\\r\"))"},
      {"HEADER -- c\n{x}", "Header(Bare) LBrace Ident(\"x\") RBrace"},
      {"footer\n\t{ a {b} c }", "Footer(Body(\" a {b} c \"))"},
      // unicode
      {"na\xC3\xAFve", "CAL-E002: Unexpected token: expected a valid CAL token, found \"\xC3\xAF\""},
      {"\xE2\x80\x8F", "CAL-E002: Unexpected token: expected a valid CAL token, found \"\\u{200f}\""},
      {"\"\xE2\x80\x8F\"", "StringLiteral(\"\\u{200f}\")"},
      {"\xC5\xBF" "cope", "CAL-E002: Unexpected token: expected a valid CAL token, found \"\xC5\xBF\""},
      {"\xE2\x84\xAANOWLEDGE", "Knowledge"},
      {"\"e\xCC\x81\"", "StringLiteral(\"\xC3\xA9\")"},
      {"?", "CAL-E002: Unexpected token: expected a valid CAL token, found \"?\""},
      {"\x01", "CAL-E002: Unexpected token: expected a valid CAL token, found \"\\u{1}\""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed input
  // tells which row failed.
  for (const auto& [text, want] : cases) EXPECT_EQ(lex(text), want) << "input: " << text;
}

TEST(CalLexer, SpansCountTheNormalisedTextInBytes) {
  auto r = Lexer::tokenize("RECALL\n  ?");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().position(), (Span{9, 10, 2, 3}));

  // é takes two bytes; the column counts them.
  auto ok = Lexer::tokenize("\"\xC3\xA9\" x");
  ASSERT_TRUE(ok);
  // The quote is byte 0, the letter bytes 1 and 2, the closing quote 3 and the blank 4, so x
  // starts at 5 and its column is 6; a count in characters would give 5.
  EXPECT_EQ((*ok)[1].span, (Span{5, 6, 1, 6}));

  // A decomposed é arrives composed, and later offsets count the composed text.
  std::string normalised;
  auto composed = Lexer::tokenize("\"e\xCC\x81\" x", normalised);
  ASSERT_TRUE(composed);
  EXPECT_EQ(normalised, "\"\xC3\xA9\" x");
  // In the input as given, x stands at byte 6, since e and its combining accent take three bytes.
  // Composition shortens them to two, so offsets have to be applied to the normalised text and not
  // to the caller's input.
  EXPECT_EQ((*composed)[1].span.start, 5u);

  // A raw line feed inside a string counts for the next token's line.
  auto lines = Lexer::tokenize("\"a\nb\" c\r\nd");
  ASSERT_TRUE(lines);
  // c is byte 6 and its line begins at byte 3, after the raw line feed, which gives column 4. The
  // carriage return and line feed before d count as one line break.
  EXPECT_EQ((*lines)[1].span, (Span{6, 7, 2, 4}));
  EXPECT_EQ((*lines)[2].span, (Span{9, 10, 3, 1}));
  EXPECT_EQ((*lines)[0].text, "\"a\nb\"");

  auto bad = Lexer::tokenize("x \"abc");
  ASSERT_FALSE(bad);
  // The error span runs from the opening quote to the end of the input, not just over the place
  // where the closing quote was expected.
  EXPECT_EQ(bad.error().position(), (Span{2, 6, 1, 3}));

  auto section = Lexer::tokenize("HEADER  {x} y");
  ASSERT_TRUE(section);
  EXPECT_EQ((*section)[0].text, "HEADER  {x}");
  // The section token's text covers keyword, blanks and braces, bytes 0 up to 11, although its
  // body is just "x".
  EXPECT_EQ((*section)[0].span, (Span{0, 11, 1, 1}));
}

// These characters fail inside strings, comments and section bodies alike, unlike U+200F, which
// the token table accepts within a string.
TEST(CalLexer, BidiControlsAreRefusedWhereverTheyStand) {
  for (const std::string& text : {std::string("a\nb\n\"x\xE2\x80\xAE\""), std::string("a\nb\n-- \xE2\x80\xAE"),
                                 std::string("a\nb\nHEADER {\xE2\x80\xAE}")}) {
    auto r = Lexer::tokenize(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "CAL-E070: Invalid UTF-8 or unsafe character in query: bidi override U+202E is not permitted "
              "(spec \u00a73.1)");
    const uint64_t at = text.find("\xE2\x80\xAE");
    EXPECT_EQ(r.error().position(), (Span{at, at + 3, 1, at + 1}));
  }
  // Together with U+202E above these make nine refused code points. All lie between U+0800 and
  // U+FFFF, so the three-byte UTF-8 form fits each: U+202A becomes E2 80 AA.
  for (char32_t cp : {0x202A, 0x202B, 0x202C, 0x202D, 0x2066, 0x2067, 0x2068, 0x2069}) {
    std::string s = "x";
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    auto r = Lexer::tokenize(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CalError::Kind::UnsafeCharacter);
  }
  auto lone = Lexer::tokenize("\xE2\x81\xA6");
  ASSERT_FALSE(lone);
  EXPECT_NE(lone.error().to_string().find("U+2066"), std::string::npos);
}

TEST(CalLexer, IllFormedUtf8IsRefusedWithItsOffset) {
  // In turn: a byte that UTF-8 never uses, an overlong zero, a surrogate, a sequence cut short and
  // a value above U+10FFFF. The span covers one byte however long the bad sequence is.
  for (const std::string& text : {std::string("ab\xFF"), std::string("ab\xC0\x80"), std::string("ab\xED\xA0\x80"),
                                 std::string("ab\xE2\x82"), std::string("ab\xF4\x90\x80\x80")}) {
    auto r = Lexer::tokenize(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "CAL-E070: Invalid UTF-8 or unsafe character in query: invalid UTF-8 at byte offset 2");
    EXPECT_EQ(r.error().position(), (Span{2, 3, 1, 3}));
  }
}

TEST(CalLexer, NumbersReadAsTheNearestDouble) {
  auto r = Lexer::tokenize("1e-320 1e-400 -1e-400 0.1 123456789012345678901234567890");
  ASSERT_TRUE(r);
  // Values too small for a normal double are kept as subnormals, and those below the subnormal
  // range become zero instead of an error.
  EXPECT_EQ((*r)[0].token.number, 1e-320);
  EXPECT_EQ((*r)[1].token.number, 0.0);
  // The sign bit is tested because -0.0 compares equal to 0.0, so an equality check would not
  // notice a lost sign.
  EXPECT_TRUE(std::signbit((*r)[2].token.number));
  EXPECT_EQ((*r)[3].token.number, 0.1);
  EXPECT_EQ((*r)[4].token.number, 1.2345678901234568e29);
}

TEST(CalTokens, DescriptionsEqualityAndDestructiveWords) {
  EXPECT_EQ(Token::of(TokenKind::ElementSummary).description(), "ELEMENT_SUMMARY");
  EXPECT_EQ(Token::of(TokenKind::SyncOption).description(), "SYNC");
  EXPECT_EQ(Token::of(TokenKind::Arrow).description(), "->");
  EXPECT_EQ(Token::with_text(TokenKind::HashLiteral, "ab").description(), "sha256:ab");
  EXPECT_EQ(Token::with_text(TokenKind::Parameter, "x").description(), "$x");
  // description puts quotes around the text without escaping the one inside, whereas debug writes
  // escapes.
  EXPECT_EQ(Token::with_text(TokenKind::StringLiteral, "a\"b").description(), "\"a\"b\"");
  EXPECT_EQ(Token::of(TokenKind::UnterminatedString).description(), "unterminated string");
  // description spells numbers out without an exponent and without a trailing ".0", while debug
  // gives "5.0" for 5 and "1e16" for 1e16.
  EXPECT_EQ(Token::of_number(1e20).description(), "100000000000000000000");
  EXPECT_EQ(Token::of_number(-0.0).description(), "-0");
  EXPECT_EQ(Token::of_number(5).description(), "5");
  EXPECT_EQ(Token::of_number(1e-7).description(), "0.0000001");
  EXPECT_EQ(Token::of_number(INFINITY).description(), "inf");

  // Number tokens compare as doubles do, so the two zeros are equal and NaN differs even from
  // itself.
  EXPECT_EQ(Token::of_number(0.0), Token::of_number(-0.0));
  EXPECT_NE(Token::of_number(NAN), Token::of_number(NAN));
  EXPECT_NE(Token::with_text(TokenKind::Ident, "a"), Token::with_text(TokenKind::Ident, "A"));
  // Between two bare section tokens leftover text does not count; between two with bodies the text
  // decides, as the "a" and "b" footers below show.
  Token bare = Token::of(TokenKind::Footer);
  bare.bare = true;
  bare.text = "ignored";
  Token bare2 = Token::of(TokenKind::Footer);
  bare2.bare = true;
  EXPECT_EQ(bare, bare2);
  EXPECT_EQ(bare.debug(), "Footer(Bare)");
  EXPECT_NE(Token::with_text(TokenKind::Footer, "a"), Token::with_text(TokenKind::Footer, "b"));
  EXPECT_EQ(Token::with_text(TokenKind::Ident, "facts").debug(), "Ident(\"facts\")");
  EXPECT_EQ(Token::of_number(5).debug(), "NumberLiteral(5.0)");
  EXPECT_EQ(Token::of_number(0.25).debug(), "NumberLiteral(0.25)");
  EXPECT_EQ(Token::of(TokenKind::Recall).debug(), "Recall");

  for (const char* w : {"KEY", "dek", "Seal", "ERASE", "write", "STORE", "GRANT", "INDEX", "DELETE", "INSERT",
                        "CREATE", "ROTATE", "MASTER", "SECRET", "POLICY", "UNSEAL", "REVOKE", "SCHEMA", "DESTROY",
                        "ENCRYPT", "DECRYPT", "CONSENT", "TRUNCATE", "RESTRICT", "PARTITION", "MIGRATION"})
    EXPECT_TRUE(is_destructive_keyword(w)) << w;
  // The match ignores letter case but takes the whole word, so "KEYS" does not match through
  // "KEY", and a blank inside a word is not skipped.
  for (const char* w : {"", "FORGET", "KEYS", "UPDATE", "DROP", "del ete"}) EXPECT_FALSE(is_destructive_keyword(w)) << w;
}

TEST(CalTokens, EveryKeywordLexesToItsOwnToken) {
  // The cast relies on the keyword kinds being the enumerators 0 up to kKeywordCount - 1; a
  // keyword placed elsewhere in the enum would go untested or bring in a kind that is no keyword.
  for (int k = 0; k < kKeywordCount; ++k) {
    const auto kind = static_cast<TokenKind>(k);
    std::string word(token_word(kind));
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto r = Lexer::tokenize(word);
    ASSERT_TRUE(r) << word;
    // A spelling that split into several tokens stops here, which also guards the access to
    // element 0 below.
    ASSERT_EQ(r->size(), 1u) << word;
    EXPECT_EQ((*r)[0].token.kind, kind) << word;
  }
}

}  // namespace
}  // namespace orrindb_cal
