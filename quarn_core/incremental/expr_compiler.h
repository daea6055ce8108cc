#pragma once
// The expressions a view's circuit evaluates on every changed row.
//
// A column, a constant, or + - * / over them is held as a small tree
// (TrivialExpression) and computed directly, with the same numeric
// conversion and checked arithmetic as the engine's Add, Subtract,
// Multiply and Divide instructions. Everything else is compiled once by the
// engine's expression compiler into a program, run for each row on a
// private in-memory database: the row's values in registers 0..n-1, the
// result left in register 0.
//
// A trivial tree is chosen only where it computes exactly what the program
// would: an operand known to be text (a string literal) sends the
// expression to the compiler, and so does any literal the tree cannot read
// as SQL does.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quarn_core/incremental/logical_schema.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"
#include "quarn_parser/src/ast/box.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core {
class Connection;
class Database;
}
namespace quarn_core::vdbe {
class Program;
class ProgramState;
}

namespace quarn_core::incremental {

struct TrivialExpression {
  struct Column {
    size_t index = 0;
  };
  struct Immediate {
    Value value;
  };
  // op is Add, Subtract, Multiply or Divide.
  struct Binary {
    quarn_parser::ast::Box<TrivialExpression> left;
    quarn_parser::ast::Operator op = quarn_parser::ast::Operator::Add;
    quarn_parser::ast::Box<TrivialExpression> right;
  };
  std::variant<Column, Immediate, Binary> v;

  // Never fails: a column past the row, an operand that is no number
  // (NULL), division by zero and overflow to NaN give NULL.
  Value evaluate(std::span<const Value> values) const;
  // Column(0), Immediate(Integer(1)), Binary { left: .., op: Add, right: .. }.
  std::string debug() const;
};

// The private database that compiled expressions run on: in memory,
// query-only, outside any transaction of the view's database.
struct ExpressionDatabase {
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  static Result<std::shared_ptr<ExpressionDatabase>> open();
};

class CompiledExpression {
 public:
  // The trivial tree when there is one, else the program built on `edb`.
  // Columns are named by `input_column_names` (an identifier equal to one,
  // byte for byte, reads that input) or given as register references.
  // `input_schema`, when given, holds the affinity and collation each input
  // is compared by (as the table's column it is).
  static Result<CompiledExpression> compile(const quarn_parser::ast::Expr& expr,
                                            const std::vector<std::string>& input_column_names,
                                            const std::shared_ptr<ExpressionDatabase>& edb,
                                            const LogicalSchema* input_schema = nullptr);
  // Always the program, even for a trivial expression.
  static Result<CompiledExpression> compile_program(const quarn_parser::ast::Expr& expr,
                                                    const std::vector<std::string>& input_column_names,
                                                    const std::shared_ptr<ExpressionDatabase>& edb,
                                                    const LogicalSchema* input_schema = nullptr);
  static std::optional<TrivialExpression> try_get_trivial_expr(const quarn_parser::ast::Expr& expr,
                                                               const std::vector<std::string>& input_column_names);
  // A copy of the input value at `index`: the pass-through a projection
  // uses for a plain column.
  static CompiledExpression column(size_t index, size_t input_count);

  // The value for one input row. `scratch` holds the program's registers
  // between calls (made on first use); evaluation is single-threaded.
  Result<Value> evaluate(std::span<const Value> values, std::unique_ptr<vdbe::ProgramState>& scratch) const;

  bool is_trivial() const { return std::holds_alternative<TrivialExpression>(executor_); }
  const TrivialExpression* trivial() const { return std::get_if<TrivialExpression>(&executor_); }
  size_t input_count() const { return input_count_; }
  // Trivial(..) or Compiled(N insns), with the input count.
  std::string debug() const;

 private:
  struct Program {
    std::shared_ptr<const vdbe::Program> program;
    std::shared_ptr<ExpressionDatabase> edb;  // what the program runs on
  };
  CompiledExpression(std::variant<TrivialExpression, Program> executor, size_t input_count)
      : executor_(std::move(executor)), input_count_(input_count) {}

  std::variant<TrivialExpression, Program> executor_;
  size_t input_count_ = 0;
};

// `expr` with every identifier equal (byte for byte) to an input column's
// name replaced by a reference to that column's register (the first equal
// name wins); the rest is copied.
quarn_parser::ast::Expr transform_expr_for_dbsp(const quarn_parser::ast::Expr& expr,
                                                const std::vector<std::string>& input_column_names);

}  // namespace quarn_core::incremental
