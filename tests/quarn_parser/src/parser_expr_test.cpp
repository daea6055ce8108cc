/*
 * Parses expressions and compares the tree, rendered as prefix text, with the expected text. The
 * table-driven tests feed SQL through expr_of or expect_rejected, so a new case is usually one
 * more row. Where the text would hide a detail, such as window contents, error positions or type
 * sizes, tests walk the tree or drive a Parser directly. A Parser keeps its place in the input, so
 * successive calls on one object read successive commands or words.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace {

using namespace parser_test;
using quarn_parser::error::Error;
using quarn_parser::token::TokenType;
using Kind = Error::Kind;
using enum TokenType;

// sql is a bare expression without SELECT, and want is its tree with the operator before its
// operands.
struct ExprCase {
  std::string sql;
  std::string want;
};

// Grouping shows in the parentheses of the expected text. Binary operators of equal rank group to
// the left, and &, |, << and >> share one rank, so a & b | c << 1 >> 2 nests strictly left to
// right. Unary minus binds tighter than * and COLLATE but looser than a subscript. NOT takes in a
// following comparison but stops before AND, even as a right operand: a + NOT b = c is a + (NOT (b
// = c)).
TEST(ParserExpr, PrecedenceAndAssociativity) {
  // Several spellings share one form: == prints as =, <> as !=, and IS NOT DISTINCT FROM as plain
  // IS. An empty IN list folds to the constant 0, or 1 when negated, and the left operand is
  // dropped. In BETWEEN the first AND separates the bounds, so a second one is the logical
  // operator, while a comparison such as a = b can still be the lower bound.
  const ExprCase cases[] = {
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"1 - 2 - 3", "(- (- 1 2) 3)"},
      {"a OR b AND c", "(OR a (AND b c))"},
      {"a = b = c", "(= (= a b) c)"},
      {"a < b < c", "(< (< a b) c)"},
      {"a || b COLLATE nocase", "(|| a (COLLATE b nocase))"},
      {"a COLLATE x COLLATE y", "(COLLATE (COLLATE a x) y)"},
      {"a -> 'x' ->> 'y'", "(->> (-> a 'x') 'y')"},
      {"x NOT BETWEEN 1 AND 2 AND y", "(AND (NOTBETWEEN x 1 2) y)"},
      {"x BETWEEN 1 + 1 AND 3", "(BETWEEN x (+ 1 1) 3)"},
      {"x BETWEEN a = b AND c", "(BETWEEN x (= a b) c)"},
      {"x IS NOT DISTINCT FROM y", "(IS x y)"},
      {"x IS DISTINCT FROM y", "(ISNOT x y)"},
      {"x IS NOT y", "(ISNOT x y)"},
      {"x IS y = z", "(= (IS x y) z)"},
      {"x NOT LIKE 'a%' ESCAPE '\\'", "(NOTLIKE x 'a%' esc '\\')"},
      {"x GLOB 'a*'", "(GLOB x 'a*')"},
      {"x REGEXP 'a'", "(REGEXP x 'a')"},
      {"x not match y", "(NOTMATCH x y)"},
      {"x IN ()", "0"},
      {"x NOT IN ()", "1"},
      {"x IN (SELECT 1)", "(IN x select)"},
      {"x IN (1, 2)", "(IN x [ 1 2 ])"},
      {"x IN t", "(IN x t( ))"},
      {"x NOT IN main.f(1)", "(NOTIN x main.f( 1 ))"},
      {"a[1]", "(call array_element a 1)"},
      {"a[1:2]", "(call array_slice a 1 2)"},
      {"-a[1]", "(neg (call array_element a 1))"},
      {"-a * b", "(* (neg a) b)"},
      {"-a COLLATE x", "(COLLATE (neg a) x)"},
      {"NOT a = b", "(NOT (= a b))"},
      {"NOT a AND b", "(AND (NOT a) b)"},
      {"a + NOT b = c", "(+ a (NOT (= b c)))"},
      {"x = NOT y AND z", "(AND (= x (NOT y)) z)"},
      {"NOT NOT x", "(NOT (NOT x))"},
      {"- - 1", "(neg (neg 1))"},
      {"x ISNULL", "(ISNULL x)"},
      {"x NOTNULL OR x NOT NULL", "(OR (NOTNULL x) (NOTNULL x))"},
      {"a & b | c << 1 >> 2", "(>> (<< (| (& a b) c) 1) 2)"},
      {"a @> b && c", "(&& (@> a b) c)"},
      {"a + b > c", "(> (+ a b) c)"},
      {"a % b / c", "(/ (% a b) c)"},
      {"a <> b == c", "(= (!= a b) c)"},
      {"'a' || 'b' || 'c'", "(|| (|| 'a' 'b') 'c')"},
  };
  for (const auto& c : cases) {
    auto got = expr_of(c.sql);
    // ASSERT leaves the whole test at the first row that does not parse, because *got would have
    // no value to read. A wrong tree is only recorded, and the remaining rows still run.
    ASSERT_TRUE(got) << c.sql << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.sql;
  }
}

// Bare true in any letter case is a literal, but quoted "true" stays a name, shown with a leading
// quote mark. Words such as replace, left and glob can serve as function names, and replace and
// left also as column names. RAISE with only a message defaults to Abort. ARRAY[...] becomes a
// call to array in lower case, whereas Array(1) keeps its spelling, and a quoted "array" followed
// by [1] is an ordinary subscript. Parentheses stay in the tree, so (1) is not the same as 1.
TEST(ParserExpr, Operands) {
  const ExprCase cases[] = {
      {"'it''s'", "'it''s'"},
      {"x'0A'", "x'0A'"},
      {"1_000", "1_000"},
      {"0x1F", "0x1F"},
      {"1.5e3", "1.5e3"},
      {"true", "TRUE"},
      {"TRUE", "TRUE"},
      {"False", "FALSE"},
      {"\"true\"", "\"true"},
      {"current_timestamp", "CURRENT_TIMESTAMP"},
      {"Current_Date", "CURRENT_DATE"},
      {"CURRENT_TIME", "CURRENT_TIME"},
      {"NULL", "NULL"},
      {"t.c", "t.c"},
      {"main.t.c", "main.t.c"},
      {"[my col]", "my col"},
      {"[a b].c", "a b.c"},
      {"'a'.b", "'a.b"},
      {"replace(1)", "(call replace 1)"},
      {"left(x)", "(call left x)"},
      {"glob(x, y)", "(call glob x y)"},
      {"replace", "replace"},
      {"left", "left"},
      {"rowid", "rowid"},
      {"(1)", "(paren 1)"},
      {"(1, 2)", "(paren 1 2)"},
      {"(SELECT 1)", "(subquery select)"},
      {"(VALUES (1))", "(subquery select)"},
      {"(WITH x AS (SELECT 1) SELECT * FROM x)", "(subquery select)"},
      {"EXISTS (SELECT 1 UNION SELECT 2)", "(EXISTS compound)"},
      {"CASE WHEN a THEN 1 END", "(CASE when a then 1)"},
      {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END",
       "(CASE base x when 1 then 'a' when 2 then 'b' else 'c')"},
      {"CAST(x AS INTEGER)", "(CAST x INTEGER)"},
      {"CAST(x AS)", "(CAST x -)"},
      {"CAST(x AS unsigned   big int)", "(CAST x unsigned big int)"},
      {"RAISE(IGNORE)", "(RAISE Ignore)"},
      {"RAISE(FAIL, 'm')", "(RAISE Fail 'm')"},
      {"RAISE('m')", "(RAISE Abort 'm')"},
      {"RAISE(ROLLBACK, 'a' || 'b')", "(RAISE Rollback (|| 'a' 'b'))"},
      {"DEFAULT", "DEFAULT"},
      {"ARRAY[]", "(call array)"},
      {"array[1, 2]", "(call array 1 2)"},
      {"Array(1)", "(call Array 1)"},
      {"\"array\"[1]", "(call array_element \"array 1)"},
      {"\"MyFunc\"(1)", "(call \"MyFunc 1)"},
      {"MyFunc(1)", "(call MyFunc 1)"},
      {"~x", "(~ x)"},
      {"+x", "(pos x)"},
  };
  for (const auto& c : cases) {
    auto got = expr_of(c.sql);
    ASSERT_TRUE(got) << c.sql << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.sql;
  }
}

// A trailing comma is accepted in call arguments and leaves no extra argument, and DISTINCT may
// stand without any argument. The text shows just the word over for a window and only a count for
// an ORDER BY, so OVER w and OVER () look the same here.
TEST(ParserExpr, FunctionCallTails) {
  const ExprCase cases[] = {
      {"count(*)", "(call* count)"},
      {"count(*) FILTER (WHERE x > 0) OVER w", "(call* count filter (> x 0) over)"},
      {"count(DISTINCT x)", "(call count DISTINCT x)"},
      {"f(ALL x)", "(call f ALL x)"},
      {"count(DISTINCT)", "(call count DISTINCT)"},
      {"f()", "(call f)"},
      {"f(1,)", "(call f 1)"},
      {"f(1, 2,)", "(call f 1 2)"},
      {"group_concat(x, ',' ORDER BY y DESC)", "(call group_concat x ',' orderby1)"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY x)", "(call percentile_cont 0.5 within1)"},
      {"sum(x) OVER ()", "(call sum x over)"},
      {"sum(x) OVER w", "(call sum x over)"},
      {"sum(x) FILTER (WHERE y) OVER (PARTITION BY z)", "(call sum x filter y over)"},
  };
  for (const auto& c : cases) {
    auto got = expr_of(c.sql);
    ASSERT_TRUE(got) << c.sql << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.sql;
  }
  // The tails' contents.
  auto s = parse_query("SELECT sum(x) OVER w, avg(y) OVER (w ORDER BY y ROWS 1 PRECEDING) FROM t");
  ASSERT_TRUE(s);
  const auto& core = std::get<ast::OneSelect::Select>(s->body.select.v);
  const auto& c0 = *std::get<ast::ResultColumn::Expr>(core.columns[0].v).expr;
  const auto& over0 = *c0.as<ast::Expr::FunctionCall>()->filter_over.over_clause;
  // OVER w holds a bare name, while OVER (w ...) holds a Window with w as its base. Code that
  // reads over_clause has to handle both alternatives.
  ASSERT_TRUE(std::holds_alternative<ast::Name>(over0.v));
  EXPECT_EQ(std::get<ast::Name>(over0.v).value, "w");
  const auto& c1 = *std::get<ast::ResultColumn::Expr>(core.columns[1].v).expr;
  const auto& win = std::get<ast::Window>(c1.as<ast::Expr::FunctionCall>()->filter_over.over_clause->v);
  EXPECT_EQ(win.base->value, "w");
  EXPECT_EQ(win.order_by.size(), 1u);
  ASSERT_TRUE(win.frame_clause);
  EXPECT_EQ(win.frame_clause->mode, ast::FrameMode::Rows);
}

// Some limits mirror forms accepted above. A trailing comma fails in a parenthesized list although
// calls allow it, and a slice needs both bounds, so a[:2] and a[1:] fail. RAISE(IGNORE) takes no
// message, while the other actions require one. Positional variables run from ?1 to ?250000;
// 4294967296 is reported as not fitting the number type instead of as out of range. STRUCT with a
// field list is refused in CAST, though the bare word passes as a type name.
TEST(ParserExpr, Errors) {
  const Rejected cases[] = {
      {"SELECT 'abc'(1)", "near \"(\": syntax error", "identifier, INDEXED, or JOIN"},
      {"SELECT ()", "near \")\": syntax error",
       "(, CAST, datetime function, RAISE, identifier, string, INDEXED, JOIN, NULL, blob, float, integer, "
       "variable, NOT, ~, +, -, EXISTS, CASE, [, or DEFAULT"},
      {"SELECT (1, 2,)", "near \")\": syntax error", ""},
      {"SELECT x NOT y", "near \"y\": syntax error", "BETWEEN, IN, MATCH, LIKE, or NULL"},
      {"SELECT x IS DISTINCT y", "near \"y\": syntax error", "FROM"},
      {"SELECT x BETWEEN 1 OR 2", "near \"OR\": syntax error", "AND"},
      {"SELECT x IN (1, 2", "incomplete input", ""},
      {"SELECT x IN (1 2)", "near \"2\": syntax error", ")"},
      {"SELECT a[1", "incomplete input", ""},
      {"SELECT a[1 2]", "near \"2\": syntax error", "]"},
      {"SELECT a[:2]", "near \":\": syntax error", ""},
      {"SELECT a[1:]", "near \"]\": syntax error", ""},
      {"SELECT a COLLATE 1", "near \"1\": syntax error", "identifier or string"},
      {"SELECT CASE x END", "near \"END\": syntax error", "WHEN"},
      {"SELECT CASE WHEN a 1 END", "near \"1\": syntax error", "THEN"},
      {"SELECT CASE WHEN a THEN 1 ELSE 2 x", "near \"x\": syntax error", "END"},
      {"SELECT CASE WHEN a THEN 1 ELSE 2", "incomplete input", ""},
      {"SELECT CAST x", "near \"x\": syntax error", "("},
      {"SELECT CAST(x INTEGER)", "near \"INTEGER\": syntax error", "AS"},
      {"SELECT RAISE(IGNORE, 'm')", "near \",\": syntax error", ")"},
      {"SELECT RAISE(ROLLBACK)", "near \")\": syntax error", ","},
      {"SELECT RAISE(REPLACE, 'x')", "near \"REPLACE\": syntax error", "ROLLBACK, ABORT, or FAIL"},
      {"SELECT EXISTS 1", "near \"1\": syntax error", "("},
      {"SELECT ARRAY[1, 2", "incomplete input", ""},
      {"SELECT count(* x)", "near \"x\": syntax error", ")"},
      {"SELECT f(x) FILTER (x > 0)", "near \"x\": syntax error", "WHERE"},
      // FILTER and OVER are keywords only where a tail can follow; otherwise they are aliases.
      {"SELECT f(x) FILTER x", "near \"x\": syntax error", ";"},
      {"SELECT sum(x) OVER 5", "near \"5\": syntax error", ";"},
      {"SELECT sum(x) OVER union ALL SELECT 1", "near \"union\": syntax error",
       "(, identifier, string, INDEXED, or JOIN"},
      {"SELECT f(x) WITHIN GROUP ()", "WITHIN GROUP requires an ORDER BY clause", ""},
      {"SELECT f(x) WITHIN GROUP (ORDER BY x", "incomplete input", ""},
      {"SELECT f(x) WITHIN GROUP ORDER BY x", "near \"ORDER\": syntax error", "("},
      {"SELECT ?0", "variable number must be between ?1 and ?250000", ""},
      {"SELECT ?250001", "variable number must be between ?1 and ?250000", ""},
      {"SELECT ?4294967296", "non-integer positional variable id: number too large to fit in target type", ""},
      {"SELECT 1 +", "incomplete input", ""},
      {"SELECT 1 + FROM t", "near \"FROM\": syntax error", ""},
      {"SELECT CAST(x AS NUMERIC(y))", "near \"y\": syntax error", "float, integer, +, or -"},
      {"SELECT CAST(x AS NUMERIC('5'))", "near \"'5'\": syntax error", ""},
      {"SELECT CAST(x AS NUMERIC(- -5))", "Expected a numeric literal after unary operator", ""},
      {"SELECT CAST(x AS DECIMAL(1, 2, 3))", "near \",\": syntax error", ")"},
      {"SELECT CAST(x AS NUMERIC(1 2))", "near \"2\": syntax error", ") or ,"},
      {"SELECT CAST(x AS INT[)", "incomplete input", ""},
      {"SELECT CAST(x AS STRUCT(a INT))",
       "Parse error: inline STRUCT/UNION column types are not supported; use CREATE TYPE to define a named "
       "type first, then use the type name in the column definition",
       ""},
  };
  expect_rejected(cases);
}

TEST(ParserExpr, ErrorPositions) {
  // The offset is the start of the offending token although the lexer read past it.
  quarn_parser::parser::Parser p("SELECT x NOT   foo");
  auto r = p.next_cmd();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::ParseUnexpectedToken);
  // Counting from 0, SELECT fills 0 to 5, x is at 7, NOT at 9 to 11 and three spaces follow, so
  // foo starts at 15.
  EXPECT_EQ(r.error().offset(), 15u);
  EXPECT_EQ(r.error().parsed_offset(), (quarn_parser::error::SourceSpan{15, 3}));
  EXPECT_EQ(r.error().got(), TK_ID);
  EXPECT_EQ(r.error().token_text(), "foo");

  // A blob is positioned at its X, not inside its digits.
  quarn_parser::parser::Parser b("SELECT 1 x'00'");
  auto e = b.next_cmd();
  ASSERT_FALSE(e);
  // The span covers only the X at 9, while token_text gives the digits without prefix or quotes.
  // Length and text therefore do not match for a blob.
  EXPECT_EQ(e.error().parsed_offset(), (quarn_parser::error::SourceSpan{9, 1}));
  EXPECT_EQ(e.error().token_text(), "00");

  // A string followed by "(": got is the string, the position the parenthesis.
  quarn_parser::parser::Parser q("SELECT 'abc'(1)");
  auto s = q.next_cmd();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().got(), TK_STRING);
  EXPECT_EQ(s.error().token_text(), "(");
  EXPECT_EQ(s.error().offset(), 12u);
  // The two positions differ here: the span covers the string with its quotes, 5 characters from
  // 7, and offset() is 12, just past it.
  EXPECT_EQ(s.error().parsed_offset(), (quarn_parser::error::SourceSpan{7, 5}));
}

// A bare ? gets one more than the highest number used so far, and ?N uses N itself, raising that
// highest number if N is larger. A name gets the next number on first use and the same one on
// every repeat. So ?, ?5, ? become 1, 5 and 6.
TEST(ParserExpr, VariableNumbering) {
  auto numbers = [](std::string_view sql) {
    auto s = parse_query(sql);
    // ASSERT_TRUE works only in functions returning void, so this lambda records the failure and
    // then returns early by hand.
    EXPECT_TRUE(s) << sql;
    std::string out;
    if (!s) return out;
    for (const auto& col : std::get<ast::OneSelect::Select>(s->body.select.v).columns)
      out += (out.empty() ? "" : " ") + sx(*std::get<ast::ResultColumn::Expr>(col.v).expr);
    return out;
  };
  EXPECT_EQ(numbers("SELECT ?, ?, ?"), "?1 ?2 ?3");
  EXPECT_EQ(numbers("SELECT ?3, ?"), "?3 ?4");
  EXPECT_EQ(numbers("SELECT ?, ?5, ?"), "?1 ?5 ?6");
  EXPECT_EQ(numbers("SELECT :a, ?, :a"), "?1=:a ?2 ?1=:a");
  // The prefix character and the letter case belong to the name, so :x, $x, @x and :X are four
  // variables and only the repeated :x shares a number.
  EXPECT_EQ(numbers("SELECT :x, $x, :x, @x, :X"), "?1=:x ?2=$x ?1=:x ?3=@x ?4=:X");
  EXPECT_EQ(numbers("SELECT ?250000"), "?250000");
  EXPECT_EQ(numbers("SELECT ?2, :a"), "?2 ?3=:a");

  // Numbering restarts with every command.
  quarn_parser::parser::Parser p("SELECT ?, :a; SELECT :b, ?");
  auto first = p.next_cmd();
  auto second = p.next_cmd();
  // *second is checked as well because a successful result may still hold no command, and the next
  // line reads through it.
  ASSERT_TRUE(first && second && *second);
  const auto& core = std::get<ast::OneSelect::Select>((*second)->stmt.as<ast::Select>()->body.select.v);
  // :b gets 1 although the first command had already used 1 and 2.
  EXPECT_EQ(sx(*std::get<ast::ResultColumn::Expr>(core.columns[0].v).expr), "?1=:b");
  EXPECT_EQ(sx(*std::get<ast::ResultColumn::Expr>(core.columns[1].v).expr), "?2");
}

TEST(ParserExpr, DepthAndHeightLimits) {
  // Builds a sum with the given number of operands. It leans left, so each + adds one level above
  // the first literal: 100 operands make 99 additions and a height of 100, the largest accepted.
  auto chain = [](int operands) {
    std::string s = "SELECT 1";
    for (int i = 1; i < operands; ++i) s += "+1";
    return s;
  };
  const std::string too_large = "Parse error: Expression tree is too large (maximum depth 100)";
  EXPECT_EQ(error_of(chain(100)), "OK");
  EXPECT_EQ(error_of(chain(101)), too_large);

  // Each pair of parentheses is a level of its own and the literal is one more, so 99 pairs reach
  // 100 and the next pair fails.
  auto parens = [](int n) { return "SELECT " + std::string(n, '(') + "1" + std::string(n, ')'); };
  EXPECT_EQ(error_of(parens(99)), "OK");
  EXPECT_EQ(error_of(parens(100)), too_large);

  // Unary operators count the same way: 99 NOTs plus the literal are accepted.
  auto nots = [](int n) {
    std::string s = "SELECT ";
    for (int i = 0; i < n; ++i) s += "NOT ";
    return s + "1";
  };
  EXPECT_EQ(error_of(nots(99)), "OK");
  EXPECT_EQ(error_of(nots(100)), too_large);

  // Deeply nested input of every other shape fails cleanly rather than
  // exhausting the stack.
  for (std::string open : {"- ", "f(", "CASE WHEN ", "(SELECT ", "x IN (", "CAST(", "a[", "EXISTS(SELECT "}) {
    std::string s = "SELECT ";
    // The input never closes what it opens, so it is also incomplete. Getting the depth message
    // shows that the limit stops the parser long before it reaches the end of the text.
    for (int i = 0; i < 5000; ++i) s += open;
    EXPECT_EQ(error_of(s), too_large) << open;
  }
}

TEST(ParserExpr, TypeNames) {
  // Wraps the type in a CAST and hands back the parsed type, or nullopt after recording a failure.
  auto type_of = [](std::string_view type) -> std::optional<ast::Type> {
    auto s = parse_query("SELECT CAST(x AS " + std::string(type) + ")");
    if (!s) {
      ADD_FAILURE() << type << ": " << s.error().to_string();
      return std::nullopt;
    }
    const auto& core = std::get<ast::OneSelect::Select>(s->body.select.v);
    // The type is copied into the returned optional, as the tree it sits in is destroyed when the
    // lambda ends.
    return std::get<ast::ResultColumn::Expr>(core.columns[0].v).expr->as<ast::Expr::Cast>()->type_name;
  };
  auto t = type_of("VARCHAR(20)");
  ASSERT_TRUE(t && t->size);
  EXPECT_EQ(t->name, "VARCHAR");
  EXPECT_EQ(sx(*std::get<ast::TypeSize::MaxSize>(t->size->v).size), "20");
  t = type_of("DECIMAL(10, 2)");
  ASSERT_TRUE(t && t->size);
  // pair refers into t, so it must be read before t is assigned again.
  const auto& pair = std::get<ast::TypeSize::Pair>(t->size->v);
  EXPECT_EQ(sx(*pair.first) + " " + sx(*pair.second), "10 2");
  t = type_of("NUMERIC(-5)");
  // The sign stays as a unary node around the number; it is not folded into a negative literal.
  EXPECT_EQ(sx(*std::get<ast::TypeSize::MaxSize>(t->size->v).size), "(neg 5)");
  t = type_of("NUMERIC(+1.5)");
  EXPECT_EQ(sx(*std::get<ast::TypeSize::MaxSize>(t->size->v).size), "(pos 1.5)");
  t = type_of("DOUBLE   Precision");
  // Words are joined by a single space whatever the spacing in the source, and their letter case
  // is kept.
  EXPECT_EQ(t->name, "DOUBLE Precision");
  t = type_of("INTEGER[]");
  EXPECT_EQ(t->name, "INTEGER");
  // Each empty pair of brackets adds one dimension and is left out of the name.
  EXPECT_EQ(t->array_dimensions, 1u);
  t = type_of("TEXT[][]");
  EXPECT_EQ(t->array_dimensions, 2u);
  t = type_of("INTEGER[5]");
  EXPECT_EQ(t->name, "INTEGER [5]");  // a bracketed word, not an array
  EXPECT_EQ(t->array_dimensions, 0u);
  t = type_of("STRUCT");
  EXPECT_EQ(t->name, "STRUCT");
  t = type_of("\"quoted\" 'text'");
  // Quote marks remain part of a type name, unlike column names, where they are stripped.
  EXPECT_EQ(t->name, "\"quoted\" 'text'");
}

TEST(ParserExpr, LiteralTermsAndRaiseTypes) {
  {
    // parse_term takes bare literals and datetime functions only, so a signed number is refused at
    // its sign.
    quarn_parser::parser::Parser p("-1");
    auto r = p.parse_term();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().expected_display(), "NULL, blob, string, float, integer, or datetime function");
  }
  for (std::string_view ok : {"'x'", "NULL", "x'00'", "1.5", "7", "current_date"}) {
    quarn_parser::parser::Parser p(ok);
    EXPECT_TRUE(p.parse_term()) << ok;
  }
  {
    quarn_parser::parser::Parser p("");
    auto r = p.parse_term();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::ParseUnexpectedEOF);
  }
  // One parser serves all four calls, each consuming one word, so their order must follow the
  // text. Letter case is ignored. The last word is refused because this method covers just the
  // actions that carry a message; RAISE(IGNORE) is still valid as an expression.
  quarn_parser::parser::Parser p("rollback ABORT Fail ignore");
  EXPECT_EQ(*p.parse_raise_type(), ast::ResolveType::Rollback);
  EXPECT_EQ(*p.parse_raise_type(), ast::ResolveType::Abort);
  EXPECT_EQ(*p.parse_raise_type(), ast::ResolveType::Fail);
  auto r = p.parse_raise_type();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().expected_display(), "ROLLBACK, ABORT, or FAIL");
}

TEST(ParserExpr, StructuredTypeFieldLists) {
  // Calls the field list parser directly, since a CAST rejects inline STRUCT types before their
  // fields could be examined.
  auto fields = [](std::string_view sql) {
    quarn_parser::parser::Parser p(sql);
    return p.parse_type_field_list();
  };
  auto f = fields("(a INT, \"b\" STRUCT(x INT, y TEXT[]), c UNION(p INT))");
  ASSERT_TRUE(f) << f.error().to_string();
  ASSERT_EQ(f->size(), 3u);
  EXPECT_EQ((*f)[0].field_type.name, "INT");
  EXPECT_EQ((*f)[1].name.value, "b");
  EXPECT_EQ((*f)[1].field_type.name, "STRUCT");  // a nested field list keeps no fields
  EXPECT_EQ((*f)[2].field_type.name, "UNION");

  // The outer list counts as the first level and each STRUCT adds one, so nested(2) is "(a
  // STRUCT(a INT))". 32 levels are accepted and 33 are not.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += i == 0 ? "(a " : "STRUCT(a ";
    s += "INT";
    s += std::string(levels, ')');
    return s;
  };
  EXPECT_TRUE(fields(nested(32)));
  auto deep = fields(nested(33));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "Parse error: STRUCT/UNION nesting depth exceeds maximum (32)");
  auto no_type = fields("(a)");
  ASSERT_FALSE(no_type);
  EXPECT_EQ(no_type.error().to_string(), "Parse error: expected type after field name in STRUCT/UNION");
  auto no_paren = fields("a INT");
  ASSERT_FALSE(no_paren);
  EXPECT_EQ(no_paren.error().expected_display(), "(");
  auto unclosed = fields("(a INT b INT;");  // type words run on: the type is "INT b INT"
  ASSERT_FALSE(unclosed);
  // With the second b taken into the type name, the semicolon is the first token that cannot
  // continue the list, and the missing parenthesis is reported there.
  EXPECT_EQ(unclosed.error().expected_display(), ")");
}

}  // namespace
