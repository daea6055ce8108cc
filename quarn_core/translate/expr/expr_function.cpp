/*
 * Emits the bytecode that evaluates a function call or a LIKE-family operator and leaves the
 * result in a target register chosen by the caller. A call is resolved by name and argument count,
 * then handed to the helper for its kind of function, which checks the count, loads the arguments
 * into registers and emits an instruction that computes the value. Functions that must skip
 * arguments emit jumps instead. A call written with a star is first rewritten as an ordinary call
 * and translated again from the top. Errors travel back as Result values, and instructions already
 * emitted stay in the builder. LIKE, GLOB, MATCH and REGEXP lay out their operand registers
 * themselves, because operand order differs between them.
 */
#include <charconv>

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/expr/expr_internal.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema/sequence.h"
#include "quarn_core/translate/expr/structured_values.h"
#include "quarn_core/translate/table_references.h"

namespace quarn_core::translate {

using namespace detail;
using X = ast::Expr;
using functions::Func;
using functions::FuncCtx;
using functions::ScalarFunc;

namespace {

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

// Arguments into consecutive registers from a fresh block of max(n, min)
// registers; returns the first.
Result<size_t> args_into_registers(ProgramBuilder& p, const TableReferences* refs, const ast::ExprList& args,
                                   const Resolver& r, size_t min_registers = 0) {
  // The whole block is taken before an argument is translated. Translating an argument can
  // allocate registers of its own, so taking the slots one at a time could leave gaps, and the
  // Function instruction finds its arguments by a start register and a count.
  const size_t start = p.alloc_registers(std::max(args.size(), min_registers));
  for (size_t i = 0; i < args.size(); ++i) QTRY(translate_expr(p, refs, *args[i], start + i, r));
  return start;
}

// The common path: load the arguments, then emit one Function instruction that writes to t. The
// count it records is the number of arguments written in the call, not the padded size of the
// block. Checking that count is left to the caller.
Result<void> standard(ProgramBuilder& p, const TableReferences* refs, const ast::ExprList& args, Func f, size_t t,
                      const Resolver& r, size_t min_registers = 0) {
  const size_t start = QTRY(args_into_registers(p, refs, args, r, min_registers));
  p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = start, .dest = t, .func = FuncCtx{std::move(f), args.size()}});
  return {};
}

// Zero arguments get their own message when some are wanted. With want = 1, n = 0 reports "with no
// arguments" and n = 3 reports "not exactly 1".
Result<void> exactly(size_t n, size_t want, const std::string& name) {
  if (n == 0 && want != 0) return Err(parse_error(fmt::format("{} function with no arguments", name)));
  if (n != want) return Err(parse_error(fmt::format("{} function called with not exactly {} arguments", name, want)));
  return {};
}

Result<void> one_or_two(size_t n, const std::string& name) {
  if (n == 0) return Err(parse_error(fmt::format("{} function with no arguments", name)));
  if (n > 2) return Err(parse_error(fmt::format("{} function called with more than 2 arguments", name)));
  return {};
}

// Handles the functions that pass one of their arguments through, so no Function instruction is
// emitted for them. The choice is made by jumps, and an argument that is jumped over is not
// evaluated at run time. The default case stands for likelihood, so a further function routed here
// needs a case of its own.
Result<void> translate_conditional(ProgramBuilder& p, const TableReferences* refs, const X::FunctionCall& call,
                                   ScalarFunc f, const std::string& name, size_t t, const Resolver& r) {
  const auto& args = call.args;
  const size_t n = args.size();
  // Several arguments write the same register, so their code has to run in place and in order. If
  // the 5 in ifnull(x, 5) were moved ahead as a constant, it would be loaded first and then
  // overwritten by x, and a null x would give null.
  constexpr auto reuse = NoConstantOptReason::RegisterReuse;
  switch (f) {
    case ScalarFunc::IfNull: {
      if (n != 2) return Err(parse_error(fmt::format("{} function requires exactly 2 arguments", name)));
      // Both arguments share this register, and t is written once, after the value is settled. For
      // ifnull(NULL, 7) the register holds null, the NotNull jump is not taken, 7 replaces the
      // null, and the Copy moves 7 to t.
      const size_t reg = p.alloc_register();
      QTRY(translate_expr_no_constant_opt(p, refs, *args[0], reg, r, reuse));
      const BranchOffset l = p.allocate_label();
      p.emit_insn(insn::NotNull{.reg = reg, .target_pc = l});
      QTRY(translate_expr_no_constant_opt(p, refs, *args[1], reg, r, reuse));
      place(p, l);
      p.emit_insn(insn::Copy{.src_reg = reg, .dst_reg = t, .extra_amount = 0});
      return {};
    }
    case ScalarFunc::Coalesce: {
      if (n == 0) return Err(parse_error(fmt::format("{} function with no arguments", name)));
      if (n == 1) return Err(parse_error(fmt::format("{} function with less than 2 arguments", name)));
      const BranchOffset l = p.allocate_label();
      // Candidates are written straight to t until one is not null. The last has no test after it,
      // since control reaches the label either way; when every argument is null, t is therefore
      // left null.
      for (size_t i = 0; i < n; ++i) {
        QTRY(translate_expr_no_constant_opt(p, refs, *args[i], t, r, reuse));
        if (i + 1 < n) p.emit_insn(insn::NotNull{.reg = t, .target_pc = l});
      }
      place(p, l);
      return {};
    }
    case ScalarFunc::Iif: {
      if (n == 0) return Err(parse_error(fmt::format("{} function with no arguments", name)));
      if (n == 1) return Err(parse_error(fmt::format("{} function with less than 2 arguments", name)));
      const BranchOffset end = p.allocate_label();
      const size_t c = p.alloc_register();
      // Walks condition and value pairs. For iif(a, x, b, y, z), n is 5 and i takes 0 and 2, which
      // leaves z at index 4 for the else part. A condition that fails goes on to the next pair,
      // and one that holds stores its value and leaves through end.
      for (size_t i = 0; i + 1 < n; i += 2) {
        const BranchOffset next = p.allocate_label();
        QTRY(translate_expr_no_constant_opt(p, refs, *args[i], c, r, reuse));
        // A null condition counts as false, so it moves on to the next pair.
        p.emit_insn(insn::IfNot{.reg = c, .target_pc = next, .jump_if_null = true});
        QTRY(translate_expr_no_constant_opt(p, refs, *args[i + 1], t, r, reuse));
        p.emit_insn(insn::Goto{.target_pc = end});
        place(p, next);
      }
      // An odd count means that one argument is left without a partner, and it is the else value.
      if (n % 2 == 1) {
        QTRY(translate_expr_no_constant_opt(p, refs, *args[n - 1], t, r, reuse));
      } else {
        // With no else value the null has to be written explicitly. Otherwise t would keep
        // whatever it held before, such as the result for the previous row.
        p.emit_insn(insn::Null{.dest = t, .dest_end = std::nullopt});
      }
      place(p, end);
      return {};
    }
    // The hint has no effect on the value: the argument is translated directly into t. There is
    // one write to t, so the ordinary translation will do, without the restriction on constants
    // used above.
    case ScalarFunc::Likely:
      if (n != 1) return Err(parse_error("likely function must have exactly 1 argument"));
      QTRY(translate_expr(p, refs, *args[0], t, r));
      return {};
    case ScalarFunc::Unlikely:
      if (n != 1) return Err(parse_error("Unlikely function must have exactly 1 argument"));
      QTRY(translate_expr(p, refs, *args[0], t, r));
      return {};
    // The second argument is checked here, during translation, and then dropped; code is emitted
    // for the first alone. That is why it must be a numeric literal: a column or a computed value
    // is not known yet.
    default: {  // likelihood
      if (n != 2) return Err(parse_error("likelihood() function must have exactly 2 arguments"));
      const auto* lit = args[1]->as<ast::Literal>();
      const auto* num = lit ? std::get_if<ast::Literal::Numeric>(&lit->v) : nullptr;
      constexpr const char* kRange = "second argument to likelihood() must be a constant between 0.0 and 1.0";
      if (!num) return Err(parse_error(kRange));
      double v = 0;
      const auto res = std::from_chars(num->text.data(), num->text.data() + num->text.size(), v);
      // The whole text has to be consumed. For 0x1, from_chars reads the 0 and stops at the x, so
      // the pointer test refuses it; a number too large for a double, such as 1e999, is refused
      // through the error code.
      if (res.ec != std::errc() || res.ptr != num->text.data() + num->text.size()) {
        return Err(parse_error("second argument to likelihood() must be a floating point constant"));
      }
      if (v < 0.0 || v > 1.0) return Err(parse_error(kRange));
      // The decimal point is looked for in the text, because the parsed value no longer shows it.
      // So 1.0 passes, while 1 and 5e-1 are in range but refused here. The range test comes first,
      // so 2 gets the range message.
      if (num->text.find('.') == std::string::npos) {
        return Err(parse_error("second argument to likelihood() must be a floating point number with decimal point"));
      }
      QTRY(translate_expr(p, refs, *args[0], t, r));
      return {};
    }
  }
}

// Checks the argument count before emitting code for most functions, then takes the common path or
// a sequence of its own. The wording of the error differs between groups, which is why some cases
// test n directly rather than through the shared helpers.
Result<void> translate_scalar(ProgramBuilder& p, const TableReferences* refs, const X::FunctionCall& call,
                              ScalarFunc f, size_t t, const Resolver& r) {
  const std::string name = functions::to_string(f);
  const auto& args = call.args;
  const size_t n = args.size();
  using S = ScalarFunc;
  switch (f) {
    case S::Abs: case S::Upper: case S::Lower: case S::RandomBlob: case S::Length: case S::OctetLength:
    case S::Sign: case S::Soundex: case S::Typeof: case S::Unicode: case S::Unistr: case S::UnistrQuote:
    case S::Quote: case S::ZeroBlob: case S::SequenceWatermark: case S::LoadExtension:
      QTRY_VOID(exactly(n, 1, name));
      return standard(p, refs, args, f, t, r);
    case S::Trim: case S::LTrim: case S::RTrim: case S::Round: case S::Unhex:
      QTRY_VOID(one_or_two(n, name));
      return standard(p, refs, args, f, t, r);
    case S::Date: case S::DateTime: case S::JulianDay: case S::StrfTime: case S::Time: case S::UnixEpoch:
      // These may be called with no arguments. The minimum of 1 still reserves a register, so the
      // start register belongs to this call.
      return standard(p, refs, args, f, t, r, 1);
    case S::TimeDiff:
      QTRY_VOID(exactly(n, 2, name));
      return standard(p, refs, args, f, t, r);
    case S::Instr: case S::Nullif:
      if (n != 2) return Err(parse_error(fmt::format("{} function must have two argument", name)));
      return standard(p, refs, args, f, t, r);
    case S::Hex:
      if (n != 1) return Err(parse_error("hex function must have exactly 1 argument"));
      return standard(p, refs, args, f, t, r);
    case S::TableColumnsJsonArray:
      if (n != 1) return Err(parse_error("table_columns_json_array() function must have exactly 1 argument"));
      return standard(p, refs, args, f, t, r);
    case S::BinRecordJsonObject:
      if (n != 2) return Err(parse_error("bin_record_json_object() function must have exactly 2 arguments"));
      return standard(p, refs, args, f, t, r);
    case S::Replace:
      if (n != 3) return Err(parse_error(fmt::format("wrong number of arguments to function {}()", name)));
      return standard(p, refs, args, f, t, r);
    case S::Substr: case S::Substring:
      if (n != 2 && n != 3) return Err(parse_error(fmt::format("{} function with wrong number of arguments", name)));
      // Three registers are reserved even for the two-argument form. substr(s, 2) fills the first
      // two, leaves the third unwritten, and passes a count of 2, by which the function can tell
      // that the length is absent.
      return standard(p, refs, args, f, t, r, 3);
    case S::Glob: case S::Like:
      if (n < 2) return Err(parse_error(fmt::format("{} function with less than 2 arguments", name)));
      return standard(p, refs, args, f, t, r);
    case S::Concat:
      if (n < 1) return Err(parse_error(fmt::format("wrong number of arguments to function {}()", name)));
      return standard(p, refs, args, f, t, r);
    case S::ConcatWs: {
      if (n < 2) return Err(parse_error(fmt::format("wrong number of arguments to function {}()", name)));
      // One register more than the arguments need: the first takes the result and the arguments
      // follow it. For concat_ws(',', a, b), n is 3, the block runs from base to base + 3, and the
      // arguments sit in base + 1 to base + 3.
      const size_t base = p.alloc_registers(n + 1);
      for (size_t i = 0; i < n; ++i) QTRY(translate_expr(p, refs, *args[i], base + 1 + i, r));
      p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = base + 1, .dest = base, .func = FuncCtx{f, n}});
      p.emit_insn(insn::Copy{.src_reg = base, .dst_reg = t, .extra_amount = 0});
      return {};
    }
    case S::Min: case S::Max:
      if (n < 1) return Err(parse_error(fmt::format("{} function with no arguments", name)));
      return standard(p, refs, args, f, t, r);
    case S::Changes: case S::TotalChanges: case S::Random: case S::LastInsertRowid: {
      if (f == S::Random && n != 0) return Err(parse_error(fmt::format("{} function with arguments", name)));
      if ((f == S::Changes || f == S::TotalChanges) && n != 0) {
        return Err(parse_error(fmt::format("{} function with more than 0 arguments", name)));
      }
      // Nothing is loaded into this register. It gives the instruction a start register that
      // belongs to this call.
      const size_t reg = p.alloc_register();
      p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = reg, .dest = t, .func = FuncCtx{f, n}});
      return {};
    }
    case S::SqliteVersion: case S::QuarnVersion: case S::SqliteSourceId: {
      if (n != 0) return Err(parse_error(fmt::format("{} function with arguments", name)));
      const size_t reg = p.alloc_register();
      p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = reg, .dest = reg, .func = FuncCtx{f, 0}});
      p.emit_insn(insn::Copy{.src_reg = reg, .dst_reg = t, .extra_amount = 0});
      return {};
    }
    case S::IfNull: case S::Coalesce: case S::Iif: case S::Likely: case S::Unlikely: case S::Likelihood:
      return translate_conditional(p, refs, call, f, name, t, r);
    // A packed struct is built by the same instruction as an array, so its fields are known by
    // position, in the order of the arguments.
    case S::Array: case S::StructPack: {
      const size_t start = QTRY(args_into_registers(p, refs, args, r));
      p.emit_insn(insn::MakeArray{.start_reg = start, .count = n, .dest = t});
      return {};
    }
    case S::ArrayElement: {
      // This instruction names its operand registers one by one, so they need not be neighbours
      // and are allocated as they are needed.
      const size_t a = p.alloc_register();
      QTRY(translate_expr(p, refs, *args.at(0), a, r));
      const size_t i = p.alloc_register();
      QTRY(translate_expr(p, refs, *args.at(1), i, r));
      p.emit_insn(insn::ArrayElement{.array_reg = a, .index_reg = i, .dest = t});
      return {};
    }
    case S::ArraySetElement: {
      const size_t a = p.alloc_register();
      QTRY(translate_expr(p, refs, *args.at(0), a, r));
      const size_t i = p.alloc_register();
      QTRY(translate_expr(p, refs, *args.at(1), i, r));
      const size_t v = p.alloc_register();
      QTRY(translate_expr(p, refs, *args.at(2), v, r));
      p.emit_insn(insn::ArraySetElement{.array_reg = a, .index_reg = i, .value_reg = v, .dest = t});
      return {};
    }
    case S::UnionValueFunc: case S::UnionTagFunc: case S::UnionExtractFunc: case S::StructExtractFunc:
      return translate_structured_call(p, refs, call, name, t, r);
    case S::NextVal: case S::SetVal:
      // One argument is the least for nextval and two for setval. The flag passed below is what
      // tells the shared translator which of the two it is handling.
      if (n == 0 || (f == S::SetVal && n < 2)) {
        return Err(parse_error(fmt::format("wrong number of arguments to function {}()", name)));
      }
      return translate_sequence_function(p, args, refs, r, t, f == S::SetVal);
    // The names of these functions can be resolved from a query, so a call that reaches this point
    // is answered with an error and no code is emitted.
    case S::StatInit: case S::StatPush: case S::StatGet:
      return Err(parse_error(fmt::format("{} is an internal function used by ANALYZE", name)));
    case S::ConnTxnId: case S::IsAutocommit:
      return Err(parse_error(fmt::format("{} is an internal function used by CDC", name)));
    case S::Attach: return Err(parse_error("ATTACH should be handled at statement level, not as expression"));
    case S::Detach: return Err(parse_error("DETACH should be handled at statement level, not as expression"));
    // An internal error, not a parse error: a cast arriving here points to a mistake in the
    // translator and not in the query.
    case S::Cast: return Err(TolveError::internal("cast reached function translation"));
    // A function without a case above accepts any number of arguments here. A new one with a fixed
    // count needs its own case.
    default:
      return standard(p, refs, args, f, t, r);
  }
}

// The permitted count comes from the arity recorded for the function, so a new function of an
// existing arity needs no change here.
Result<void> translate_math(ProgramBuilder& p, const TableReferences* refs, const X::FunctionCall& call,
                            functions::MathFunc f, size_t t, const Resolver& r) {
  const std::string name = functions::to_string(f);
  const size_t n = call.args.size();
  switch (functions::arity(f)) {
    case functions::MathFuncArity::Nullary:
      if (n != 0) return Err(parse_error(fmt::format("{} function with arguments", name)));
      // No block is allocated. With a count of 0 there are no arguments to read, and the start
      // register is just a filler.
      p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = 0, .dest = t, .func = FuncCtx{f, 0}});
      return {};
    case functions::MathFuncArity::Unary: QTRY_VOID(exactly(n, 1, name)); break;
    case functions::MathFuncArity::Binary: QTRY_VOID(exactly(n, 2, name)); break;
    case functions::MathFuncArity::UnaryOrBinary: QTRY_VOID(one_or_two(n, name)); break;
  }
  return standard(p, refs, call.args, f, t, r);
}

Result<void> translate_vector(ProgramBuilder& p, const TableReferences* refs, const X::FunctionCall& call,
                              functions::VectorFunc f, size_t t, const Resolver& r) {
  using V = functions::VectorFunc;
  // One argument unless listed below. A new vector function that takes more has to be added to the
  // switch, or its calls are refused.
  size_t want = 1;
  switch (f) {
    case V::VectorDistanceCos: case V::VectorDistanceL2: case V::VectorDistanceJaccard: case V::VectorDistanceDot:
    case V::VectorConcat:
      want = 2;
      break;
    case V::VectorSlice: want = 3; break;
    default: break;
  }
  QTRY_VOID(exactly(call.args.size(), want, functions::to_string(f)));
  return standard(p, refs, call.args, f, t, r);
}

// Checks the argument count by function, then takes the common path. Functions that reach the
// default case accept any count here.
Result<void> translate_json(ProgramBuilder& p, const TableReferences* refs, const X::FunctionCall& call,
                            functions::JsonFunc f, size_t t, const Resolver& r) {
  using J = functions::JsonFunc;
  const std::string name = functions::to_string(f);
  const size_t n = call.args.size();
  switch (f) {
    case J::Json: case J::Jsonb: case J::JsonValid: case J::JsonQuote:
      QTRY_VOID(exactly(n, 1, name));
      break;
    case J::JsonErrorPosition:
      if (n != 1) return Err(parse_error(fmt::format("{} function with not exactly 1 argument", name)));
      break;
    case J::JsonObject: case J::JsonbObject:
      // Arguments come as key and value pairs. Zero is even, so an empty call passes, while
      // json_object('a', 1, 'b') has three and is refused.
      if (n % 2 != 0) return Err(parse_error(fmt::format("{} function requires an even number of arguments", name)));
      break;
    case J::JsonArrayLength: case J::JsonType: case J::JsonPretty:
      QTRY_VOID(one_or_two(n, name));
      break;
    case J::JsonPatch: case J::JsonbPatch:
      QTRY_VOID(exactly(n, 2, name));
      break;
    case J::JsonRemove:
      // Accepted with no arguments too, in which case one register is still reserved for the
      // start.
      return standard(p, refs, call.args, f, t, r, 1);
    case J::JsonArrowExtract: case J::JsonArrowShiftExtract:
      return Err(TolveError::internal("a JSON arrow reached function translation"));
    default:
      break;
  }
  return standard(p, refs, call.args, f, t, r);
}

// Built-in functions are tried first, so an extension cannot replace one that matches the same
// name and count. An empty optional means that neither place knows the function, and the caller
// words that error; a failure of the built-in lookup itself is passed on as an error.
Result<std::optional<Func>> resolve(const ast::Name& name, size_t n, const Resolver& r) {
  auto f = QTRY(Func::resolve_function(name.value, n));
  if (f) return f;
  if (r.symbol_table()) {
    if (auto ext = r.symbol_table()->resolve_function(name.value, n)) return std::optional<Func>(Func(ext));
  }
  return std::optional<Func>();
}

// json_object(*): the columns of every joined table as key and value, the
// key written with its quotes doubled so that it reads back as the name.
Result<ast::ExprList> star_arguments(const X::FunctionCallStar& star, const TableReferences* refs) {
  if (!refs || refs->joined_tables.empty()) {
    return Err(parse_error(fmt::format("{}(*) requires a FROM clause", star.name.value)));
  }
  ast::ExprList args;
  for (const auto& jt : refs->joined_tables) {
    const auto& cols = jt.table.columns();
    for (size_t i = 0; i < cols.size(); ++i) {
      // Hidden columns are left out but still advance i, so a generated name follows the column's
      // position in the table: an unnamed column at i = 2 becomes column3 whether or not one
      // before it is hidden.
      if (cols[i].hidden()) continue;
      const std::string key = cols[i].name ? *cols[i].name : fmt::format("column{}", i + 1);
      args.emplace_back(ast::Literal{ast::Literal::String{ast::Name::bare(key).as_literal()}});
      // The value refers to its column by table id and index, not by name, so equal names in two
      // joined tables are not ambiguous. Both are kept: joining two tables that each have an id
      // column gives the key id twice.
      args.emplace_back(X::Column{std::nullopt, jt.internal_id, i, cols[i].is_rowid_alias()});
    }
  }
  return args;
}

}  // namespace

namespace detail {

// Returns the register that holds the result, which is t on success. The expression must be one of
// the two call forms, since the second cast is dereferenced directly. Aggregate and window
// functions are refused, because they cannot be computed from a single evaluation in place.
Result<size_t> translate_function_call(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& e, size_t t,
                                       const Resolver& r) {
  if (const auto* star = e.as<X::FunctionCallStar>()) {
    // The star form carries no argument list, so the lookup uses a count of 0. The expanded call
    // is resolved again below with its real count.
    auto f = QTRY(resolve(star->name, 0, r));
    if (!f) return Err(parse_error("no such function: " + star->name.value));
    const bool over = star->filter_over.over_clause.has_value();
    if (f->get_if<functions::AggFunc>()) {
      return Err(parse_error(fmt::format("misuse of {} function {}(*)", over ? "window" : "aggregate", star->name.value)));
    }
    if (f->get_if<functions::WindowFunc>()) return Err(parse_error(fmt::format("misuse of window function {}()", star->name.value)));
    // The ordinary call built here has no arguments unless the function is one of the two JSON
    // object builders. For a table with columns a and b, json_object(*) becomes a call with four
    // arguments: 'a', a, 'b', b. For another function the list stays empty, so abs(*) fails the
    // argument count check.
    X::FunctionCall call;
    call.name = star->name;
    call.filter_over = star->filter_over;
    if (const auto* j = f->get_if<functions::JsonFunc>();
        j && (*j == functions::JsonFunc::JsonObject || *j == functions::JsonFunc::JsonbObject)) {
      call.args = QTRY(star_arguments(*star, refs));
    }
    return translate_function_call(p, refs, ast::Expr(std::move(call)), t, r);
  }
  const auto& call = *e.as<X::FunctionCall>();
  auto f = QTRY(resolve(call.name, call.args.size(), r));
  if (!f) return Err(parse_error("no such function: " + call.name.value));
  // The branch is picked at compile time from the type held in the variant. A kind with no branch
  // of its own falls to the last one, which takes the common path without checking the count.
  return std::visit(
      [&](const auto& fn) -> Result<size_t> {
        using F = std::decay_t<decltype(fn)>;
        if constexpr (std::is_same_v<F, functions::AggFunc>) {
          // The presence of an OVER clause changes just the wording; the call is refused in both
          // cases.
          const bool over = call.filter_over.over_clause.has_value();
          return Err(parse_error(fmt::format("misuse of {} function {}()", over ? "window" : "aggregate", call.name.value)));
        } else if constexpr (std::is_same_v<F, functions::WindowFunc>) {
          return Err(parse_error(fmt::format("misuse of window function {}()", call.name.value)));
        } else if constexpr (std::is_same_v<F, ScalarFunc>) {
          QTRY_VOID(translate_scalar(p, refs, call, fn, t, r));
          return t;
        } else if constexpr (std::is_same_v<F, functions::MathFunc>) {
          QTRY_VOID(translate_math(p, refs, call, fn, t, r));
          return t;
        } else if constexpr (std::is_same_v<F, functions::VectorFunc>) {
          QTRY_VOID(translate_vector(p, refs, call, fn, t, r));
          return t;
        } else if constexpr (std::is_same_v<F, functions::JsonFunc>) {
          QTRY_VOID(translate_json(p, refs, call, fn, t, r));
          return t;
        } else if constexpr (std::is_same_v<F, functions::AlterTableFunc>) {
          return Err(TolveError::internal("a table-alteration function reached expression translation"));
        } else if constexpr (std::is_same_v<F, Func::External>) {
          const size_t n = call.args.size();
          const size_t start = QTRY(args_into_registers(p, refs, call.args, r));
          // With no arguments the block is empty, so start would name a register that this call
          // does not own. The target register stands in for it.
          p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = n == 0 ? t : start, .dest = t,
                                     .func = FuncCtx{Func(fn), n}});
          return t;
        } else {
          QTRY_VOID(standard(p, refs, call.args, Func(fn), t, r));
          return t;
        }
      },
      f->variant());
}

}  // namespace detail

// Translates the pattern-matching operators into Function instructions that write to t, and
// returns t. An expression of another kind is an error.
Result<size_t> translate_like_base(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& e, size_t t,
                                   const Resolver& r) {
  const auto* like = e.as<X::Like>();
  if (!like) return Err(parse_error("expected Like expression"));
  switch (like->op) {
    case ast::LikeOperator::Like:
    case ast::LikeOperator::Glob: {
      // The pattern goes in b, the subject in b + 1 and the escape, if given, in b + 2, so a LIKE
      // p is laid out as like(p, a). The subject's code is nevertheless emitted first.
      const size_t b = p.alloc_registers(like->escape ? 3 : 2);
      // Taken before the subject is translated, so that the mark below can tell where the
      // subject's code begins.
      const uint32_t start = p.offset();
      QTRY(translate_expr(p, refs, *like->lhs, b + 1, r));
      // A subject read straight from a column, with a literal pattern (moved
      // out of the loop) and no escape, is read by the match alone, which
      // comes next: the column may lend its text instead of a copy.
      if (like->rhs->is<ast::Literal>() && !like->escape) p.mark_lent_read(b + 1, start);
      QTRY(translate_expr(p, refs, *like->rhs, b, r));
      int32_t mask = 0;
      if (like->rhs->is<ast::Literal>()) {
        // This marks the instruction emitted last, so it has to come right after the pattern and
        // before the escape is translated. The mask value 1 sets the lowest bit, which stands for
        // the first argument, the pattern in b.
        p.mark_last_insn_constant();
        mask = 1;
      }
      if (like->escape) QTRY(translate_expr(p, refs, **like->escape, b + 2, r));
      const ScalarFunc f = like->op == ast::LikeOperator::Like ? ScalarFunc::Like : ScalarFunc::Glob;
      p.emit_insn(insn::Function{.constant_mask = mask, .start_reg = b, .dest = t,
                                 .func = FuncCtx{f, like->escape ? size_t{3} : size_t{2}}});
      return t;
    }
    case ast::LikeOperator::Match: {
      std::vector<const ast::Expr*> columns;
      // A parenthesized left side names several columns. For (a, b) MATCH q, the registers hold a,
      // b and q and the count is 3; a single column gives a count of 2. The query comes last,
      // unlike the pattern in LIKE.
      if (const auto* par = like->lhs->as<X::Parenthesized>()) {
        for (const auto& c : par->exprs) columns.push_back(c.get());
      } else {
        columns.push_back(like->lhs.get());
      }
      const size_t start = p.alloc_registers(columns.size() + 1);
      for (size_t i = 0; i < columns.size(); ++i) QTRY(translate_expr(p, refs, *columns[i], start + i, r));
      QTRY(translate_expr(p, refs, *like->rhs, start + columns.size(), r));
      p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = start, .dest = t,
                                 .func = FuncCtx{functions::FtsFunc::Match, columns.size() + 1}});
      return t;
    }
    case ast::LikeOperator::Regexp: {
      if (like->escape) return Err(parse_error("wrong number of arguments to function regexp()"));
      // The lookup order is that of an ordinary call: built-in first, then the symbol table. The
      // operator therefore works only when a two-argument regexp function can be found.
      auto f = QTRY(Func::resolve_function("regexp", 2));
      if (!f && r.symbol_table()) {
        if (auto ext = r.symbol_table()->resolve_function("regexp", 2)) f = Func(ext);
      }
      if (!f) return Err(parse_error("no such function: regexp"));
      const size_t b = p.alloc_registers(2);
      // The operands are swapped: a REGEXP p calls regexp(p, a), with the pattern as first
      // argument.
      QTRY(translate_expr(p, refs, *like->rhs, b, r));
      QTRY(translate_expr(p, refs, *like->lhs, b + 1, r));
      p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = b, .dest = t, .func = FuncCtx{*f, 2}});
      return t;
    }
  }
  return t;
}

}  // namespace quarn_core::translate
