// Precedence and associativity checked against SQLite as a black box: each
// random expression is evaluated by sqlite3 as written and as rebuilt from
// our tree with every node parenthesised; both must give the same value.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "parser_test_util.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace {

using namespace parser_test;
using ast::Expr;

// op_text writes IsNot as the single word ISNOT for the prefix forms, which is not SQL, so the
// text sent to sqlite3 needs its own spelling.
std::string sql_op(ast::Operator op) {
  switch (op) {
    case ast::Operator::Is: return "IS";
    case ast::Operator::IsNot: return "IS NOT";
    default: return op_text(op);
  }
}

// The expression with every node in parentheses; empty for forms the
// generator below does not produce.
std::string parenthesised(const Expr& e) {
  // Each composite node adds its own pair, so the grouping of our tree overrides SQLite's
  // precedence: 1 + 2 * 3 becomes (1 + (2 * 3)), value 7, while a tree grouped the other way would
  // give ((1 + 2) * 3), value 9.
  if (auto* b = e.as<Expr::Binary>())
    return "(" + parenthesised(*b->lhs) + " " + sql_op(b->op) + " " + parenthesised(*b->rhs) + ")";
  if (auto* u = e.as<Expr::Unary>()) {
    const char* op = u->op == ast::UnaryOperator::Negative   ? "-"
                     : u->op == ast::UnaryOperator::Positive ? "+"
                     : u->op == ast::UnaryOperator::Not      ? "NOT "
                                                             : "~";
    return std::string("(") + op + parenthesised(*u->expr) + ")";
  }
  if (auto* l = e.as<ast::Literal>()) {
    // Literal text is pasted as it stands, so a string's text must carry its quotes; without them
    // '3' would turn into the number 3.
    if (auto* n = std::get_if<ast::Literal::Numeric>(&l->v)) return n->text;
    if (auto* s = std::get_if<ast::Literal::String>(&l->v)) return s->text;
    if (std::holds_alternative<ast::Literal::Null>(l->v)) return "NULL";
    return "";
  }
  if (auto* b = e.as<Expr::Between>())
    return "(" + parenthesised(*b->lhs) + (b->not_ ? " NOT" : "") + " BETWEEN " + parenthesised(*b->start) +
           " AND " + parenthesised(*b->end) + ")";
  if (auto* p = e.as<Expr::Parenthesized>()) {
    // The node's own pair is kept as well, so (1 + 2) * 3 becomes (((1 + 2)) * 3).
    if (p->exprs.size() == 1) return "(" + parenthesised(*p->exprs[0]) + ")";
    return "";
  }
  if (auto* n = e.as<Expr::IsNull>()) return "(" + parenthesised(*n->expr) + " ISNULL)";
  if (auto* n = e.as<Expr::NotNull>()) return "(" + parenthesised(*n->expr) + " NOTNULL)";
  if (auto* c = e.as<Expr::Collate>()) return "(" + parenthesised(*c->expr) + " COLLATE " + c->collation.value + ")";
  if (auto* l = e.as<Expr::InList>()) {
    std::string s = "(" + parenthesised(*l->lhs) + (l->not_ ? " NOT IN (" : " IN (");
    for (size_t i = 0; i < l->rhs.size(); ++i) s += (i ? ", " : "") + parenthesised(*l->rhs[i]);
    return s + "))";
  }
  return "";
}

// Produces SQL text rather than trees, and groups operands only in case 2, so most groupings are
// left to the precedence rules under test. The choices share one random sequence: adding or
// removing a pick shifts those that follow it.
class ExprGen {
 public:
  explicit ExprGen(uint32_t seed) : rng_(seed) {}

  std::string expr(int depth) {
    // Each level lowers depth by one and depth 0 yields an atom, which bounds the recursion; above
    // 0, one draw in four stops early.
    if (depth == 0 || pick(4) == 0) return atom();
    static const char* binary[] = {"+", "-", "*", "/", "%", "<<", ">>", "&", "|", "=", "==", "!=", "<>",
                                   "<", "<=", ">", ">=", "AND", "OR", "IS", "IS NOT", "||"};
    // Draws 6, 7 and 8 reach the default, so binary operators get three of the eleven outcomes.
    switch (pick(11)) {
      case 9: return "NOT " + expr(depth - 1);
      case 10: return expr(depth - 1) + " COLLATE " + (pick(2) ? "nocase" : "binary");
      // The space keeps an operand such as -1 from forming "--", which starts a comment in SQL.
      case 0: return "- " + expr(depth - 1);
      case 1: return "~" + expr(depth - 1);
      case 2: return "(" + expr(depth - 1) + ")";
      case 3: return expr(depth - 1) + (pick(2) ? " NOT" : "") + " BETWEEN " + expr(depth - 1) + " AND " + expr(depth - 1);
      case 4: return expr(depth - 1) + (pick(2) ? " ISNULL" : " NOTNULL");
      case 5: return expr(depth - 1) + (pick(2) ? " NOT IN (" : " IN (") + expr(depth - 1) + ", " + atom() + ")";
      default: return expr(depth - 1) + " " + binary[pick(std::size(binary))] + " " + expr(depth - 1);
    }
  }

 private:
  std::string atom() {
    switch (pick(8)) {
      case 0: return "NULL";
      case 1: return "'" + std::to_string(pick(5)) + "'";
      case 2: return std::to_string(pick(3)) + ".5";
      // Gives -1 to 5, so zero divisors and negative shift counts occur.
      default: return std::to_string(static_cast<int>(pick(7)) - 1);
    }
  }
  // n must not be 0.
  uint32_t pick(size_t n) { return static_cast<uint32_t>(rng_() % n); }
  std::mt19937 rng_;
};

TEST(SqliteBlackBox, PrecedenceMatchesEvaluation) {
  const std::string sqlite3 = QUARN_SQLITE3;
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "sqlite3 not installed";
  // QUARN_PRECEDENCE_SEED explores other inputs by hand; the suite uses one.
  const char* seed = std::getenv("QUARN_PRECEDENCE_SEED");
  ExprGen gen(seed ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : 20261214u);
  std::vector<std::string> originals;
  std::string script;
  // Each rejected input costs one sqlite3 process, so only the first 40 are sent there.
  int rejected = 0;
  for (int i = 0; i < 400; ++i) {
    std::string e = gen.expr(4);
    auto tree = expr_of(e);
    if (!tree) {
      // What we reject, SQLite rejects too.
      if (++rejected > 40) continue;
      const std::string path = ::testing::TempDir() + "rejected.sql";
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the shell opens it.
      std::ofstream(path) << "SELECT " << e << ";\n";
      // sqlite3 reports errors on stderr; without 2>&1 they would not reach the pipe.
      FILE* out = popen((sqlite3 + " -batch :memory: < " + path + " 2>&1").c_str(), "r");
      ASSERT_TRUE(out);
      char buf[4096];
      std::string text;
      while (fgets(buf, sizeof buf, out)) text += buf;
      pclose(out);
      // "rror" matches both "Error" and "error".
      EXPECT_NE(text.find("rror"), std::string::npos) << e << " is accepted by sqlite3 but not here: "
                                                     << tree.error().to_string();
      continue;
    }
    // expr_of has just parsed this same text, so the result is used without a test.
    auto sel = parse_query("SELECT " + e);
    const auto& core = std::get<ast::OneSelect::Select>(sel->body.select.v);
    std::string p = parenthesised(*std::get<ast::ResultColumn::Expr>(core.columns[0].v).expr);
    ASSERT_FALSE(p.empty()) << e;
    originals.push_back(e);
    // quote() makes text of each value, so the comparison sees the type too: 1, 1.0 and '1'
    // differ, and NULL equals NULL. The two further columns show the values when a case fails.
    script += "SELECT quote(" + e + ") IS quote(" + p + "), quote(" + e + "), quote(" + p + ");\n";
  }
  // Keeps the test from passing on a handful of inputs when the parser rejects too much.
  EXPECT_GT(originals.size(), 200u);
  const std::string path = ::testing::TempDir() + "precedence.sql";
  std::ofstream(path) << script;
  FILE* out = popen((sqlite3 + " -batch :memory: < " + path).c_str(), "r");
  ASSERT_TRUE(out);
  char buf[4096];
  std::vector<std::string> lines;
  while (fgets(buf, sizeof buf, out)) lines.emplace_back(buf);
  pclose(out);
  // A statement that fails in sqlite3 prints no row, which would shift later lines against
  // originals; equal counts let index i pair them.
  ASSERT_EQ(lines.size(), originals.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, 2), "1|") << originals[i] << " -> " << lines[i];
}

}  // namespace
