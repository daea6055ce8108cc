/*
 * Turns SQL expressions into something that can be evaluated row by row. compile first asks
 * trivial_of for a small arithmetic tree, and only when that yields nothing does compile_program
 * translate the expression into a bytecode program. Both routes resolve column names to input
 * positions by the same first-match rule, so they read the same inputs. At run time evaluate
 * either walks the tree or loads the row into registers and steps the program's handlers until
 * Halt. Compiled programs share the connection of one ExpressionDatabase and keep it alive, while
 * the registers live in a scratch state owned by the caller.
 */
#include "quarn_core/incremental/expr_compiler.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "quarn_common/stack_room.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/expr_children.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/io/memory_io.h"
#include "quarn_core/numeric/numeric.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_core/vdbe/handler_table.h"
#include "quarn_core/vdbe/program.h"
#include "quarn_core/vdbe/program_state.h"
#include "quarn_parser/src/ast/ast_debug.h"

namespace quarn_core::incremental {

namespace ast = quarn_parser::ast;

namespace {

using X = ast::Expr;
using T = TrivialExpression;

// Builds the tree bottom-up, and a nullopt from any part travels up, so one unsupported piece
// sends the whole expression to the compiler. With names {a, b}, a + 2 * b becomes Binary(Column
// 0, Add, Binary(Immediate 2, Multiply, Column 1)), whereas a + abs(b) gives nullopt.
std::optional<T> trivial_of(const X& e, const std::vector<std::string>& names) {
  if (const auto* p = e.as<X::Parenthesized>()) {
    // Parentheses around one expression only group it and add no node to the tree. A list of
    // several is not a single value, so it is left to the compiler.
    if (p->exprs.size() != 1) return std::nullopt;
    return trivial_of(*p->exprs[0], names);
  }
  if (const auto* b = e.as<X::Binary>()) {
    using O = ast::Operator;
    if (b->op != O::Add && b->op != O::Subtract && b->op != O::Multiply && b->op != O::Divide) return std::nullopt;
    auto left = trivial_of(*b->lhs, names);
    if (!left) return std::nullopt;
    auto right = trivial_of(*b->rhs, names);
    if (!right) return std::nullopt;
    // A text operand is converted as SQL arithmetic does it; the program
    // does exactly that, so such an expression is compiled.
    auto is_text = [](const T& t) {
      const auto* i = std::get_if<T::Immediate>(&t.v);
      return i && (i->value.is_text() || i->value.is_blob());
    };
    if (is_text(*left) || is_text(*right)) return std::nullopt;
    return T{T::Binary{std::move(*left), b->op, std::move(*right)}};
  }
  // A register reference is already an input position. It is not checked against names here;
  // TrivialExpression::evaluate reads a position past the row as NULL.
  if (const auto* r = e.as<X::Register>()) return T{T::Column{r->reg}};
  if (const auto* id = e.as<X::Id>()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == id->name.value) return T{T::Column{i}};
    }
    // An unknown name is no error at this point: the expression falls through to compile_program,
    // whose translation step has to deal with it.
    return std::nullopt;
  }
  if (const auto* l = e.as<ast::Literal>()) {
    if (const auto* n = std::get_if<ast::Literal::Numeric>(&l->v)) {
      // The engine's own reading of a numeric literal (hexadecimal, an
      // integer that overflows read as a real, NaN as NULL).
      auto v = util::parse_numeric_literal(n->text);
      if (!v) return std::nullopt;
      return T{T::Immediate{std::move(*v)}};
    }
    if (std::holds_alternative<ast::Literal::Null>(l->v)) return T{T::Immediate{Value::null()}};
    return std::nullopt;
  }
  return std::nullopt;
}

// Rewrites the tree in place, from the top down. Names that match no input stay identifiers. The
// search order must stay the same as in trivial_of, or an expression could read different columns
// depending on the route it takes.
void bind_columns(X& e, const std::vector<std::string>& names) {
  if (const auto* id = e.as<X::Id>()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == id->name.value) {
        // The assignment replaces the node that id points into, so id must not be used afterwards
        // and the function returns at once.
        e = X::Register{i};
        return;
      }
    }
    return;
  }
  schema::detail::each_child(e, [&](X& child) { bind_columns(child, names); });
}

// Converts both operands to numbers before computing. An operand with no numeric reading, such as
// NULL, makes the result NULL, and so does a checked operation that returns nothing. 7 + NULL
// therefore stops at the second conversion.
Value arith(ast::Operator op, const Value& l, const Value& r) {
  using numeric::Numeric;
  auto a = Numeric::from_value(l);
  if (!a) return Value::null();
  auto b = Numeric::from_value(r);
  if (!b) return Value::null();
  std::optional<Numeric> out;
  switch (op) {
    case ast::Operator::Add: out = a->checked_add(*b); break;
    case ast::Operator::Subtract: out = a->checked_sub(*b); break;
    case ast::Operator::Multiply: out = a->checked_mul(*b); break;
    case ast::Operator::Divide: out = a->checked_div(*b); break;
    // Any other operator leaves out empty and so yields NULL. trivial_of admits just the four
    // handled above.
    default: break;
  }
  return out ? Value::numeric(*out) : Value::null();
}

const char* op_name(ast::Operator op) {
  switch (op) {
    case ast::Operator::Add: return "Add";
    case ast::Operator::Subtract: return "Subtract";
    case ast::Operator::Multiply: return "Multiply";
    case ast::Operator::Divide: return "Divide";
    default: return "?";
  }
}

}  // namespace

// Recurses over the tree and computes both sides of a Binary every time, with no short cut when
// the left one is NULL. The row length is not compared with an expected count, unlike on the
// program route of CompiledExpression::evaluate.
Value TrivialExpression::evaluate(std::span<const Value> values) const {
  if (const auto* c = std::get_if<Column>(&v)) return c->index < values.size() ? values[c->index] : Value::null();
  if (const auto* i = std::get_if<Immediate>(&v)) return i->value;
  const auto& b = std::get<Binary>(v);
  return arith(b.op, b.left->evaluate(values), b.right->evaluate(values));
}

std::string TrivialExpression::debug() const {
  if (const auto* c = std::get_if<Column>(&v)) return fmt::format("Column({})", c->index);
  if (const auto* i = std::get_if<Immediate>(&v)) return "Immediate(" + i->value.debug() + ")";
  const auto& b = std::get<Binary>(v);
  return "Binary { left: " + b.left->debug() + ", op: " + op_name(b.op) + ", right: " + b.right->debug() + " }";
}

// Each call creates its own MemoryIO and database, so nothing is shared between two results. Any
// failure in opening or connecting is returned to the caller, and the connection flags are set
// before the object is handed out.
Result<std::shared_ptr<ExpressionDatabase>> ExpressionDatabase::open() {
  auto out = std::make_shared<ExpressionDatabase>();
  out->db = QTRY(Database::open_file_with_flags(std::make_shared<io::MemoryIO>(), ":memory:", io::OpenFlags::Create(),
                                                DatabaseOptions{}, std::nullopt));
  out->conn = QTRY(out->db->connect());
  out->conn->query_only.store(true);
  out->conn->schema_change_counter.fetch_add(1);
  out->conn->auto_commit.store(false);
  return out;
}

// Works on a copy, so the caller's expression keeps its identifiers. With names {a, b, a}, the
// expression a + b becomes register 0 + register 1; the third input can only be reached by a
// register reference.
X transform_expr_for_dbsp(const X& expr, const std::vector<std::string>& input_column_names) {
  X out = expr;
  bind_columns(out, input_column_names);
  return out;
}

// Offers the tree-building step by itself, without a database and without falling back to a
// program.
std::optional<TrivialExpression> CompiledExpression::try_get_trivial_expr(const X& expr,
                                                                          const std::vector<std::string>& names) {
  return trivial_of(expr, names);
}

// The index is not checked against input_count; an index past the evaluated row gives NULL.
CompiledExpression CompiledExpression::column(size_t index, size_t input_count) {
  return CompiledExpression(T{T::Column{index}}, input_count);
}

// When a tree is found, neither edb nor input_schema is read. They matter only for the program
// route.
Result<CompiledExpression> CompiledExpression::compile(const X& expr, const std::vector<std::string>& names,
                                                       const std::shared_ptr<ExpressionDatabase>& edb,
                                                       const LogicalSchema* input_schema) {
  // Arithmetic applies no affinity: a trivial tree reads the inputs as the
  // program would.
  if (auto t = trivial_of(expr, names)) return CompiledExpression(std::move(*t), names.size());
  return compile_program(expr, names, edb, input_schema);
}

// Lays out the registers, binds the names, translates the expression and closes the program with a
// copy into register 0. The layout is a contract with evaluate, which writes the inputs from
// register 0 upward and reads the answer from register 0.
Result<CompiledExpression> CompiledExpression::compile_program(const X& expr, const std::vector<std::string>& names,
                                                               const std::shared_ptr<ExpressionDatabase>& edb,
                                                               const LogicalSchema* input_schema) {
  // Copying, binding and translating all recurse with the depth of the expression, so a nearly
  // full stack is turned into a parse error before they start.
  if (quarn_common::stack_nearly_exhausted()) return Err(TolveError::parse(quarn_common::kNestedTooDeeply));
  const size_t n = names.size();
  vdbe::ProgramBuilder builder(vdbe::QueryMode::Normal, vdbe::ProgramBuilderOpts{.num_cursors = 0, .approx_num_insns = 8, .approx_num_labels = 2},
                               nullptr, false);
  // Registers 0..n-1 hold the input row; the result comes after them and
  // the compiler's temporaries after that.
  const size_t result = 1 + n;
  (void)builder.alloc_registers(result + 1 - builder.next_free_register());
  const X bound = transform_expr_for_dbsp(expr, names);
  std::shared_ptr<const ext::SymbolTable> syms;
  {
    // The lock is held only while the shared symbol table handle is taken. Translation then runs
    // on that handle without blocking others on the lock.
    std::shared_lock lock(edb->conn->syms_lock);
    syms = edb->conn->syms.share();
  }
  translate::Resolver resolver(edb->conn->schema(), nullptr, std::move(syms), translate::Resolver::Options{});
  if (input_schema) {
    // Input i sits in register i, so the column position doubles as the register key. The loop
    // stops at the shorter of schema and names, and a column without affinity or collation gets no
    // entry.
    for (size_t i = 0; i < input_schema->columns.size() && i < n; ++i) {
      const ColumnInfo& c = input_schema->columns[i];
      if (c.affinity) resolver.register_affinities[i] = *c.affinity;
      if (c.collation) resolver.register_collations[i] = *c.collation;
    }
  }
  (void)QTRY(translate::translate_expr(builder, nullptr, bound, result, resolver));
  // Open constant spans are closed first, so that the Copy and Halt below are not counted as part
  // of a constant expression.
  builder.constant_span_end_all();
  // The result is not computed straight into register 0 because that register holds the first
  // input, which the expression may still need to read. It is overwritten only here, after the
  // last use of the inputs.
  builder.emit_insn(vdbe::insn::Copy{.src_reg = result, .dst_reg = 0, .extra_amount = 0});
  builder.emit_insn(vdbe::insn::Halt{.err_code = 0, .description = "", .on_error = std::nullopt, .description_reg = std::nullopt});
  auto program = QTRY(std::move(builder).build(edb->conn, false, ""));
  // The program keeps a shared reference to edb, since evaluate needs its connection for as long
  // as this expression exists.
  return CompiledExpression(Program{std::make_shared<const vdbe::Program>(std::move(program)), edb}, n);
}

Result<Value> CompiledExpression::evaluate(std::span<const Value> values,
                                           std::unique_ptr<vdbe::ProgramState>& scratch) const {
  if (const auto* t = std::get_if<TrivialExpression>(&executor_)) return t->evaluate(values);
  const auto& p = std::get<Program>(executor_);
  // Fewer values would leave input registers without this row's data, and more would spill into
  // the registers behind the inputs. The check comes before any register is written.
  if (values.size() != input_count_) {
    return Err(TolveError::internal(
        fmt::format("Mismatch in number of registers! Got {}, expected {}", values.size(), input_count_)));
  }
  const vdbe::PreparedProgram& prepared = *p.program->prepared;
  if (!scratch) {
    scratch = std::make_unique<vdbe::ProgramState>(prepared.max_registers, prepared.cursor_ref.size(), nullptr);
  } else {
    // A state left from an earlier call still holds that row's registers and position, so it is
    // reset with this program's sizes before the new row is loaded.
    scratch->reset(prepared.max_registers, prepared.cursor_ref.size());
  }
  vdbe::ProgramState& state = *scratch;
  for (size_t i = 0; i < values.size(); ++i) state.registers[i].set_value(values[i]);
  auto pager = QTRY(p.edb->conn->get_pager_from_database_index(0));
  const auto& handlers = vdbe::handler_table().handlers;
  state.pc = 0;
  while (state.pc < prepared.insns.size()) {
    const vdbe::Insn& insn = prepared.insns[state.pc];
    // The program's end: the value is in register 0, and there is no
    // transaction to end.
    if (insn.index() == vdbe::insn::Halt::kNumber) break;
    // The handler itself moves state.pc forward or jumps; the loop does not advance it after a
    // plain Step.
    auto step = handlers[insn.index()](*p.program, state, insn, pager);
    if (!step) return Err(std::move(step).error());
    switch (step->kind) {
      case vdbe::InsnStep::Kind::Step: break;
      // Moving the position to the end makes the loop condition fail; the break here leaves only
      // the switch.
      case vdbe::InsnStep::Kind::Done: state.pc = static_cast<uint32_t>(prepared.insns.size()); break;
      case vdbe::InsnStep::Kind::Row:
        return Err(TolveError::internal("Expression evaluation produced unexpected row"));
      case vdbe::InsnStep::Kind::IO:
        return Err(TolveError::internal("Expression evaluation encountered unexpected I/O"));
    }
  }
  // A register that holds something other than a plain value yields NULL.
  const Value* v = state.registers[0].value_if();
  return v ? *v : Value::null();
}

std::string CompiledExpression::debug() const {
  std::string exec;
  if (const auto* t = std::get_if<TrivialExpression>(&executor_)) {
    exec = "Trivial(" + t->debug() + ")";
  } else {
    exec = fmt::format("Compiled({} insns)", std::get<Program>(executor_).program->prepared->insns.size());
  }
  return fmt::format("CompiledExpression {{ executor: {}, input_count: {} }}", exec, input_count_);
}

}  // namespace quarn_core::incremental
