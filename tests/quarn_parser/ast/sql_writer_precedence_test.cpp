// Whatever shape a tree has, its written text must read back with that shape.
// Random integer expression trees are evaluated here and, from their written
// text, by the sqlite3 command, whose grammar groups these operators as ours.
#include <gtest/gtest.h>

#include <cstdint>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "quarn_parser/src/ast/sql_writer.h"
#include "tests/quarn_parser/ast/tree_builders.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace quarn_parser::ast {
namespace {

using namespace build;

// A tree together with the value it must have, worked out while the tree is built and so
// independent of the written text.
struct Node {
  Expr expr;
  int64_t value;
};

constexpr Operator kOps[] = {Operator::Add,        Operator::Subtract,  Operator::Multiply, Operator::Less,
                             Operator::LessEquals, Operator::Greater,   Operator::GreaterEquals,
                             Operator::Equals,     Operator::NotEquals, Operator::And,      Operator::Or,
                             Operator::BitwiseAnd, Operator::BitwiseOr, Operator::Is,       Operator::IsNot,
                             Operator::Concat};

int64_t apply(Operator op, int64_t a, int64_t b) {
  switch (op) {
    case Operator::Add: return a + b;
    case Operator::Subtract: return a - b;
    case Operator::Multiply: return a * b;
    case Operator::Less: return a < b;
    case Operator::LessEquals: return a <= b;
    case Operator::Greater: return a > b;
    case Operator::GreaterEquals: return a >= b;
    // No generated value is null, so IS and = agree here, as do their negations.
    case Operator::Equals:
    case Operator::Is: return a == b;
    case Operator::NotEquals:
    case Operator::IsNot: return a != b;
    case Operator::And: return a != 0 && b != 0;
    case Operator::Or: return a != 0 || b != 0;
    case Operator::BitwiseAnd: return a & b;
    case Operator::BitwiseOr: return a | b;
    // Concat is the one entry of kOps without a case, and make deals with it before calling apply.
    default: return 0;
  }
}

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Depth 0 gives a leaf from 0 to 5. Above that, 2 picks in 10 are leaves, one each goes to unary
  // operators, BETWEEN and IN, and 5 to binary operators. Values stay within 128 at depth 1 and at
  // most square with each level, so depth 4 stays within 2 to the power 56; depth 5 could overflow
  // int64_t.
  Node make(int depth) {
    int pick = depth == 0 ? 0 : static_cast<int>(rng_() % 10);
    if (pick <= 1) {
      int64_t v = static_cast<int64_t>(rng_() % 6);
      return {num(std::to_string(v)), v};
    }
    if (pick == 2) {
      Node x = make(depth - 1);
      switch (rng_() % 3) {
        case 0: return {un(UnaryOperator::Negative, std::move(x.expr)), -x.value};
        case 1: return {un(UnaryOperator::Not, std::move(x.expr)), x.value == 0};
        default: return {un(UnaryOperator::BitwiseNot, std::move(x.expr)), ~x.value};
      }
    }
    if (pick == 3) {
      // Separate declarators run in order, so the random numbers are drawn in a fixed order; as
      // function arguments their order would be open.
      Node x = make(depth - 1), lo = make(depth - 1), hi = make(depth - 1);
      bool neg = rng_() % 2;
      bool in = x.value >= lo.value && x.value <= hi.value;
      return {Expr::Between{std::move(x.expr), neg, std::move(lo.expr), std::move(hi.expr)}, neg ? !in : in};
    }
    if (pick == 4) {
      Node x = make(depth - 1), a = make(depth - 1), b = make(depth - 1);
      bool neg = rng_() % 2;
      bool in = x.value == a.value || x.value == b.value;
      return {Expr::InList{std::move(x.expr), neg, list({std::move(a.expr), std::move(b.expr)})}, neg ? !in : in};
    }
    Operator op = kOps[rng_() % std::size(kOps)];
    Node l = make(depth - 1), r = make(depth - 1);
    if (op == Operator::Concat) {
      // Digits concatenate to a number again as long as both sides are
      // single non-negative digits; otherwise fall back to addition.
      if (l.value >= 1 && l.value <= 9 && r.value >= 0 && r.value <= 9) {
        // The left side starts at 1, so no leading zero arises: 3 and 4 give 34.
        return {bin(std::move(l.expr), op, std::move(r.expr)), l.value * 10 + r.value};
      }
      op = Operator::Add;
    }
    int64_t v = apply(op, l.value, r.value);
    return {bin(std::move(l.expr), op, std::move(r.expr)), v};
  }

 private:
  std::mt19937 rng_;
};

TEST(SqlWriterPrecedenceTest, WrittenTextKeepsTheTreeShapeUnderAnSqlParser) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "sqlite3 not installed";
  // The standard fixes the output of mt19937 for a given seed, so the same trees come back and a
  // failure can be repeated.
  Gen gen(20261214);
  std::string script;
  std::string expected;
  for (int i = 0; i < 400; ++i) {
    Node n = gen.make(4);
    auto text = to_sql(n.expr);
    ASSERT_TRUE(text.has_value());
    // CAST keeps concatenated digits comparable with the integer result.
    script += "SELECT CAST(" + *text + " AS INTEGER);\n";
    expected += std::to_string(n.value) + "\n";
  }
  // The process id keeps test processes that run at the same time from sharing a script.
  std::string path = ::testing::TempDir() + "writer_precedence_" + std::to_string(getpid()) + ".sql";
  {
    // The block closes the stream, and so flushes the script, before sqlite3 reads it.
    std::ofstream f(path);
    f << script;
  }
  // sqlite3 stops at the first error, and its message joins the output that the failure text below
  // prints.
  std::string cmd = std::string(QUARN_SQLITE3) + " -bail :memory: < " + path + " 2>&1";
  std::string out;
  // If the command can't be started, out stays empty and the first line compared fails the test.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
    pclose(p);
  }
  // Removed before the comparison, since a failing ASSERT leaves the test at once.
  std::remove(path.c_str());
  // Compare line by line so that a failure names the expression.
  std::istringstream got(out), want(expected), sql_lines(script);
  std::string g, w, s;
  while (std::getline(want, w)) {
    // Statements and expected values are one per line, so reading both in step keeps s on the
    // statement being checked.
    std::getline(sql_lines, s);
    ASSERT_TRUE(std::getline(got, g)) << "sqlite3 stopped at: " << s << "\n" << out;
    EXPECT_EQ(g, w) << s;
  }
}

}  // namespace
}  // namespace quarn_parser::ast
