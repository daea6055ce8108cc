/*
 * Emits the bytecode that computes aggregates: preparation before the loops, one step for each
 * aggregate on a row, and the final values and output row after the loops. The preparation stores
 * the percentile fraction register and the DISTINCT context on the plan's aggregates, and the step
 * code reads them, so it has to come first. Aggregate i accumulates in register agg_start_reg + i
 * throughout, from its steps to its finalization. After the loops the aggregate calls are entered
 * in the resolver's expression cache, so that HAVING and the result columns read registers instead
 * of translating the calls again. A bare count(*) over one table can bypass all this with a single
 * count instruction.
 */
#include "quarn_core/translate/emitter/aggregation.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/emitter/result_row.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;
using K = functions::AggFunc::Kind;

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

// Does nothing for an aggregate without DISTINCT. Otherwise it checks the one value in value_reg
// against the aggregate's hash table; a value already met goes to label_on_conflict, which
// emit_aggregate_steps places just after the step, so the duplicate never reaches the accumulator.
void handle_distinct(vdbe::ProgramBuilder& p, const Aggregate& agg, size_t value_reg) {
  if (!agg.distinct || !agg.distinct_ctx) return;
  agg.distinct_ctx->emit_deduplication_insns(p, 1, value_reg);
}

bool is_percentile(const functions::AggFunc& f) {
  return f.kind() == K::PercentileCont || f.kind() == K::PercentileDisc;
}

// The fraction of a percentile reads no row: no column, subquery or EXISTS.
bool reads_rows(const X& e) {
  bool found = false;
  (void)walk_expr(e, [&](const X& n) -> Result<WalkDecision> {
    if (n.is<X::Column>() || n.is<X::RowId>() || n.is<X::Exists>() || n.is<X::Subquery>() || n.is<X::InSelect>() ||
        n.is<X::SubqueryResult>()) {
      // Prune only stops the descent below this node; the answer is carried out in `found`. The
      // callback returns no error, which is why the walk's result can be dropped.
      found = true;
      return WalkDecision::Prune;
    }
    return WalkDecision::Descend;
  });
  return found;
}

}  // namespace

// Gives the register that holds argument i. With `registers` set the arguments were computed
// earlier into consecutive registers, so argument 2 of a block at 20 is in 22 and no code is
// emitted. Otherwise the argument is taken from the expression cache or translated into a new
// register.
Result<size_t> AggArgumentSource::translate(vdbe::ProgramBuilder& p, const TableReferences& refs, const Resolver& r,
                                            size_t i) const {
  if (registers) return *registers + i;
  if (i >= agg.args.size()) return Err(TolveError::internal("aggregate argument index out of range"));
  const X& e = agg.args[i];
  if (r.expr_cache_enabled) {
    // Searched from the back, so that of several equivalent entries the one cached last is used.
    // The register returned then belongs to the cache: callers may read it but must not write it
    // or expect argument i + 1 to follow it.
    for (auto it = r.expr_to_reg_cache.rbegin(); it != r.expr_to_reg_cache.rend(); ++it) {
      if (util::exprs_are_equivalent(it->expr, e)) return it->reg;
    }
  }
  const size_t reg = p.alloc_register();
  QTRY(translate_expr(p, &refs, e, reg, r));
  return reg;
}

// Must run before any step is emitted, since it fills in `fraction_reg` and `distinct_ctx`. Its
// code belongs ahead of the loops: the fraction is evaluated and checked once, and the DISTINCT
// tables are emptied once, not on each row.
Result<void> init_aggregates(vdbe::ProgramBuilder& p, SelectPlan& plan, const Resolver& r) {
  for (auto& agg : plan.aggregates) {
    if (is_percentile(agg.func)) {
      if (agg.args.size() != 2) return Err(parse_error("percentile bad number of arguments"));
      if (reads_rows(agg.args[1])) {
        return Err(parse_error(fmt::format("the fraction argument of {}() must be a constant expression that does not "
                                           "depend on the aggregated rows",
                                           agg.func.as_str())));
      }
      // The register is read again on every step, so the fraction gets one of its own that stays
      // untouched during the loops.
      const size_t f = p.alloc_register();
      QTRY(translate_expr_no_constant_opt(p, &plan.table_references, agg.args[1], f, r,
                                          NoConstantOptReason::RegisterReuse));
      const auto ok = p.allocate_label();
      const auto bad = p.allocate_label();
      const size_t s = p.alloc_register();
      // A NULL fraction is let through here; without this jump neither comparison below would be
      // taken and it would run into the Halt. The rest must lie in 0 to 1, both ends included:
      // -0.1 jumps to `bad` at the first test, 0.5 and 1.0 jump to `ok` at the second, and 1.5
      // takes neither jump and falls into the Halt. Register `s` can serve for both bounds because
      // the first is no longer needed once compared.
      p.emit_insn(insn::IsNull{.reg = f, .target_pc = ok});
      p.emit_insn(insn::Real{.value = 0.0, .dest = s});
      p.emit_insn(insn::Lt{.lhs = f, .rhs = s, .target_pc = bad, .flags = {}, .collation = std::nullopt});
      p.emit_insn(insn::Real{.value = 1.0, .dest = s});
      p.emit_insn(insn::Le{.lhs = f, .rhs = s, .target_pc = ok, .flags = {}, .collation = std::nullopt});
      QTRY_VOID(p.preassign_label_to_next_insn(bad));
      p.emit_insn(insn::Halt{.err_code = 1, .description = "percentile value is not between 0 and 1",
                             .on_error = std::nullopt, .description_reg = std::nullopt});
      QTRY_VOID(p.preassign_label_to_next_insn(ok));
      agg.fraction_reg = f;
    }
    if (agg.distinct) {
      // The hash table is keyed by a single value, so a DISTINCT call with two arguments, such as
      // one with a separator, is refused here. The step code relies on this and checks duplicates
      // on the first argument alone.
      if (agg.args.size() != 1) return Err(parse_error("DISTINCT aggregate functions must have exactly one argument"));
      // Duplicates are judged under the argument's own collation, binary when it has none: for a
      // NOCASE column 'a' and 'A' count as one value.
      auto coll = QTRY(key_collation(agg.args[0], plan.table_references, r.symbol_table()));
      const size_t id = p.alloc_hash_table_id();
      agg.distinct_ctx = DistinctCtx{.hash_table_id = id,
                                     .collations = {coll.value_or(CollationSeq::binary())},
                                     .label_on_conflict = p.allocate_label()};
      // Empties the table at the start of a run, so that values met in an earlier run of the same
      // code are not taken for duplicates.
      p.emit_insn(insn::HashClear{.hash_table_id = id});
      if (p.query_mode() == vdbe::QueryMode::ExplainQueryPlan) {
        p.emit_explain(fmt::format("USE HASH TABLE FOR {}(DISTINCT)", agg.func.as_str()), false);
      }
    }
  }
  return {};
}

// Sets the collation that the next AggStep compares with. It is emitted after the argument's own
// code and directly before the step, so nothing in between can use or replace it.
Result<void> emit_collseq_if_needed(vdbe::ProgramBuilder& p, const TableReferences& refs, const X& arg,
                                    const Resolver& r) {
  // As a sort key would: a column read through parentheses or unary plus
  // keeps its collation.
  const auto coll = QTRY(key_collation(arg, refs, r.symbol_table()));
  p.emit_insn(insn::CollSeq{.reg = std::nullopt, .collation = coll.value_or(CollationSeq::binary())});
  return {};
}

// Emits one aggregate's step for the current row into accumulator `acc` and returns `acc`. The
// switch finds two inputs: `col`, the register of the aggregated value, and `second`, which
// carries a separator, a JSON value or the percentile fraction and stays 0 where there is none.
// External functions emit their own AggStep; the other kinds break out to the one at the end.
Result<size_t> translate_aggregation_step(vdbe::ProgramBuilder& p, const TableReferences& refs,
                                          const AggArgumentSource& src, size_t acc, const Resolver& r) {
  const Aggregate& agg = src.agg;
  const functions::AggFunc& f = agg.func;
  const size_t n = agg.args.size();
  auto bad_count = [&](const char* name) { return Err(parse_error(fmt::format("{} bad number of arguments", name))); };
  size_t col = 0;
  size_t second = 0;
  bool collseq = false;
  switch (f.kind()) {
    case K::Count0: {
      col = p.alloc_register();
      if (r.expr_cache_enabled) {
        QTRY(translate_expr(p, &refs, X::numeric("1"), col, r));
        break;
      }
      // The constant 1 that count(*) steps with, loaded once per run: what
      // the literal translates to, without building it and parsing it back
      // (every count(*) statement prepared paid for both).
      std::optional<size_t> opened;
      // An open span already covers this instruction and is left for its opener to close; only a
      // span started here is ended here.
      if (!p.last_constant_span_is_open()) opened = p.constant_span_start();
      p.emit_insn(insn::Integer{.value = 1, .dest = col});
      if (opened) QTRY_VOID(p.constant_span_end(*opened));
      break;
    }
    case K::GroupConcat: {
      if (n != 1 && n != 2) return bad_count("group_concat");
      if (n == 2) {
        second = QTRY(src.translate(p, refs, r, 1));
      } else {
        // With one argument the separator is a comma. The literal is given with its SQL quotes, as
        // it would stand in a statement.
        second = p.alloc_register();
        QTRY(translate_expr(p, &refs, X::string("','"), second, r));
      }
      col = QTRY(src.translate(p, refs, r, 0));
      handle_distinct(p, agg, col);
      break;
    }
    case K::StringAgg:
    case K::JsonGroupObject:
    case K::JsonbGroupObject: {
      if (n != 2) return bad_count(f.as_str());
      col = QTRY(src.translate(p, refs, r, 0));
      if (f.kind() != K::StringAgg) handle_distinct(p, agg, col);
      second = QTRY(src.translate(p, refs, r, 1));
      break;
    }
    case K::PercentileCont:
    case K::PercentileDisc: {
      if (n != 2) return bad_count("percentile");
      if (!agg.fraction_reg) return Err(TolveError::internal("percentile fraction register must be set"));
      col = QTRY(src.translate(p, refs, r, 0));
      // The fraction was evaluated and range-checked by init_aggregates, so only the first
      // argument is translated per row.
      second = *agg.fraction_reg;
      collseq = true;
      break;
    }
    case K::Mode: {
      if (n != 1) return bad_count("mode");
      col = QTRY(src.translate(p, refs, r, 0));
      collseq = true;
      break;
    }
    case K::ArrayAgg: {
      if (!r.custom_types_enabled()) {
        return Err(parse_error("Array features require --experimental-custom-types flag"));
      }
      if (n != 1) return bad_count("array_agg");
      col = QTRY(src.translate(p, refs, r, 0));
      handle_distinct(p, agg, col);
      break;
    }
    case K::External: {
      const auto& ext = f.external_func();
      if (!ext || ext->kind != functions::ExternalFunc::Kind::Aggregate) {
        return Err(TolveError(TolveError::Kind::ExtensionError, "External aggregate function called with wrong number of arguments"));
      }
      // A negative `narg` accepts any number of arguments; any other value must match the call
      // exactly.
      if (ext->narg >= 0 && static_cast<size_t>(ext->narg) != n) {
        return Err(parse_error("External aggregate function called with wrong number of arguments"));
      }
      // The arguments go to consecutive registers from the first.
      if (n > 0) {
        col = QTRY(src.translate(p, refs, r, 0));
        if (n == 1) handle_distinct(p, agg, col);
        // The first argument may have come from the expression cache, where the registers after it
        // hold something else, so it is copied to the head of a new block and the others are
        // translated behind it. With three arguments and a block at 10 they end up in 10, 11 and
        // 12. Arguments that came in `src.registers` are consecutive already.
        if (n > 1 && !src.registers) {
          const size_t block = p.alloc_registers(n);
          p.emit_insn(insn::Copy{.src_reg = col, .dst_reg = block, .extra_amount = 0});
          for (size_t i = 1; i < n; ++i) QTRY(translate_expr(p, &refs, agg.args[i], block + i, r));
          col = block;
        }
      }
      functions::AggFunc call = f;
      if (ext->narg < 0) {
        // The function object is shared, so the actual count is set on a copy: a variadic function
        // called with three arguments steps with a copy whose `narg` is 3, and the registered one
        // keeps its negative value.
        auto copy = std::make_shared<functions::ExternalFunc>(*ext);
        copy->narg = static_cast<int32_t>(n);
        call = functions::AggFunc::external(std::move(copy));
      }
      p.emit_insn(insn::AggStep{.acc_reg = acc, .col = col, .delimiter = 0, .func = {call}, .comparator = std::nullopt});
      p.collation_context.reset();
      return acc;
    }
    case K::Min:
    case K::Max:
      collseq = true;
      [[fallthrough]];
    default: {
      if (n != 1) return bad_count(f.as_str());
      // Taken before the argument is translated, so that the marking below covers the instructions
      // emitted for it from here on. DISTINCT is left out of the marking because the hash table
      // needs the value itself.
      const uint32_t start = p.offset();
      col = QTRY(src.translate(p, refs, r, 0));
      // count(x) looks only at whether x is NULL, in a register of its own
      // (a shared read comes in `src.registers`).
      if (f.kind() == K::Count && !agg.distinct && !src.registers) p.mark_null_only_read(col, start);
      handle_distinct(p, agg, col);
      break;
    }
  }
  if (collseq) QTRY_VOID(emit_collseq_if_needed(p, refs, agg.args[0], r));
  p.emit_insn(insn::AggStep{.acc_reg = acc, .col = col, .delimiter = second, .func = {f}, .comparator = std::nullopt});
  // Clears the collation that translating the argument may have left behind, so that it doesn't
  // carry over into the next expression.
  p.collation_context.reset();
  return acc;
}

// Emits the steps of all aggregates for the current row, in plan order. `argument_registers`, when
// given, is the start of one block holding the arguments of every aggregate back to back;
// otherwise each argument is read from the row here.
Result<void> emit_aggregate_steps(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan,
                                  std::optional<size_t> argument_registers) {
  if (plan.aggregates.empty()) return {};
  if (!ctx.agg_start_reg) return Err(TolveError::internal("aggregate registers must be initialized"));
  // A column or rowid that several aggregates take as their one argument
  // (count(v), sum(v), avg(v)) is read once: a step only reads its input
  // register, and the same column of the same row reads the same value.
  // Only a read every row runs counts: one behind a FILTER may be skipped.
  std::vector<std::pair<const X*, size_t>> read_once;
  auto plain_read = [](const X& e) { return e.is<X::Column>() || e.is<X::RowId>(); };
  size_t offset = 0;
  for (size_t i = 0; i < plan.aggregates.size(); ++i) {
    const Aggregate& agg = plan.aggregates[i];
    const bool shareable = !argument_registers && !agg.filter_expr && agg.args.size() == 1 && plain_read(agg.args[0]);
    std::optional<vdbe::BranchOffset> skip;
    if (agg.filter_expr) {
      skip = p.allocate_label();
      const size_t v = p.alloc_register();
      QTRY(translate_expr(p, &plan.table_references, *agg.filter_expr, v, ctx.resolver));
      // A FILTER that is NULL rejects the row just as a false one does, hence the jump on NULL.
      p.emit_insn(insn::IfNot{.reg = v, .target_pc = *skip, .jump_if_null = true});
    }
    std::optional<size_t> regs;
    // `offset` counts the arguments of the aggregates before this one. For sum(a), group_concat(b,
    // c), max(d) with the block at 20, sum reads 20, group_concat 21 and 22, and max 23.
    if (argument_registers) regs = *argument_registers + offset;
    if (shareable) {
      for (const auto& [e, reg] : read_once) {
        if (*e == agg.args[0]) {
          regs = reg;
          break;
        }
      }
      // A count(x) whose read no later aggregate shares reads it itself,
      // for NULL-ness alone.
      const bool shared_later = std::any_of(plan.aggregates.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                            plan.aggregates.end(), [&](const Aggregate& b) {
                                              return !b.filter_expr && b.args.size() == 1 && b.args[0] == agg.args[0];
                                            });
      // For count(v), sum(v) the count sees a later reader, so v is read in full once and both use
      // that register. For sum(v), count(v) the count finds sum's register in `read_once`. Only a
      // count(v) with no such partner on either side is left without a register, and the step then
      // reads v for its NULL-ness.
      const bool own_count = agg.func.kind() == K::Count && !agg.distinct && !shared_later;
      if (!regs && !own_count) {
        const AggArgumentSource own{agg, std::nullopt};
        regs = QTRY(own.translate(p, plan.table_references, ctx.resolver, 0));
        read_once.emplace_back(&agg.args[0], *regs);
      }
    }
    // Advances for aggregates with a FILTER too, since their arguments also take up places in the
    // block.
    offset += agg.args.size();
    QTRY(translate_aggregation_step(p, plan.table_references, AggArgumentSource{agg, regs}, *ctx.agg_start_reg + i,
                                    ctx.resolver));
    if (agg.distinct) {
      if (!agg.distinct_ctx) return Err(TolveError::internal("distinct aggregate context not populated"));
      // Placed right behind this aggregate's step, so a duplicate skips that step alone and the
      // aggregates after it still see the row.
      QTRY_VOID(p.preassign_label_to_next_insn(agg.distinct_ctx->label_on_conflict));
    }
    if (skip) QTRY_VOID(p.preassign_label_to_next_insn(*skip));
  }
  return {};
}

namespace {

// Whether WHERE holds `arg IS NULL` as one of its AND terms. sqlite3 then
// takes the aggregation without GROUP BY as answered by its first row (the
// argument is constant over the rows), so the bare values are the first
// row's even though the value stays NULL.
bool where_pins_to_null(const SelectPlan& plan, const ast::Expr& arg) {
  for (const auto& t : plan.where_clause) {
    const ast::Expr* e = &t.expr;
    if (const auto* n = e->as<X::IsNull>()) {
      if (util::exprs_are_equivalent(*n->expr, arg)) return true;
    } else if (const auto* b = e->as<X::Binary>(); b && b->op == ast::Operator::Is) {
      auto is_null = [](const ast::Expr& x) {
        const auto* l = x.as<ast::Literal>();
        return l && std::holds_alternative<ast::Literal::Null>(l->v);
      };
      // NULL may stand on either side of IS. Each entry of the WHERE list is a term that must hold
      // by itself, so a test inside an OR doesn't count: it would not fix the argument to NULL.
      if ((is_null(*b->rhs) && util::exprs_are_equivalent(*b->lhs, arg)) ||
          (is_null(*b->lhs) && util::exprs_are_equivalent(*b->rhs, arg))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Jumps to `skip` on rows whose bare column values must not be captured, and falls through on
// those that must. It has to follow the row's aggregate steps, because it reads the extreme with
// the current row already included. `seen_reg` must be unset or false until the caller has handled
// the first row and true afterwards.
Result<void> emit_skip_unless_bare_row(vdbe::ProgramBuilder& p, const TranslateCtx& ctx, const SelectPlan& plan,
                                       size_t seen_reg, vdbe::BranchOffset skip) {
  // With a min() or max(), the bare values come from the row that gave its
  // value (the last such aggregate's when there are several, as in
  // sqlite3): they are read again whenever that value changes (only to one
  // strictly beyond it, so an unchanged register means no new row), and on
  // every row while it is still NULL (all-NULL input gives the last row's,
  // as in sqlite3). Otherwise they come from the first row.
  std::optional<size_t> extreme;
  for (size_t i = 0; i < plan.aggregates.size(); ++i) {
    const auto kind = plan.aggregates[i].func.kind();
    if ((kind == functions::AggFunc::Kind::Min || kind == functions::AggFunc::Kind::Max) &&
        plan.aggregates[i].args.size() == 1) {
      // No break: a later min() or max() replaces an earlier one, so the last decides.
      extreme = i;
    }
  }
  if (!extreme) {
    p.emit_insn(insn::If{.reg = seen_reg, .target_pc = skip, .jump_if_null = false});
    return {};
  }
  // The first row of a run or a group sets `last`, so nothing needs
  // resetting between them.
  const size_t current = p.alloc_register();
  const size_t last = p.alloc_register();
  const auto later_row = p.allocate_label();
  const auto capture = p.allocate_label();
  // Reads the running value without finalizing the accumulator, which goes on taking steps. For
  // max(x) over 3, 7, 5 the first row stores 3 and captures, the second finds 7 instead of 3 and
  // captures again, and the third still finds 7 and skips.
  p.emit_insn(insn::AggValue{.acc_reg = *ctx.agg_start_reg + *extreme, .dest_reg = current,
                             .func = functions::AccumulatorFunc{plan.aggregates[*extreme].func}});
  p.emit_insn(insn::If{.reg = seen_reg, .target_pc = later_row, .jump_if_null = false});
  p.emit_insn(insn::Copy{.src_reg = current, .dst_reg = last, .extra_amount = 0});
  p.emit_insn(insn::Goto{.target_pc = capture});
  QTRY_VOID(p.preassign_label_to_next_insn(later_row));
  const bool ungrouped = !plan.group_by || plan.group_by->exprs.empty();
  const bool null_unchanged = ungrouped && where_pins_to_null(plan, plan.aggregates[*extreme].args.front());
  // Without the null_eq flag, NULL against NULL doesn't jump, so an extreme that is still NULL
  // captures every row and the last one stays. With it, the two NULLs count as equal and the first
  // row's values are kept.
  p.emit_insn(insn::Eq{current, last, skip, null_unchanged ? vdbe::CmpInsFlags{}.null_eq() : vdbe::CmpInsFlags{},
                       std::nullopt});
  p.emit_insn(insn::Copy{.src_reg = current, .dst_reg = last, .extra_amount = 0});
  return p.preassign_label_to_next_insn(capture);
}

// The code for one row in the loops of an aggregation without GROUP BY: first the aggregate steps,
// then the capture of values read outside aggregate calls. The order matters, since the choice of
// the bare row looks at the accumulators.
Result<void> emit_ungrouped_aggregation_step(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan) {
  QTRY_VOID(emit_aggregate_steps(p, ctx, plan, std::nullopt));
  if (!ctx.result_cols_start_reg) return Err(TolveError::internal("result registers must be initialized"));
  std::optional<vdbe::BranchOffset> once;
  if (ctx.bare_columns_flag_reg) {
    once = p.allocate_label();
    QTRY_VOID(emit_skip_unless_bare_row(p, ctx, plan, *ctx.bare_columns_flag_reg, *once));
  }
  for (size_t k = 0; k < plan.result_columns.size(); ++k) {
    const auto& rc = plan.result_columns[k];
    if (!rc.contains_aggregates) {
      QTRY(translate_expr_no_constant_opt(p, &plan.table_references, rc.expr, *ctx.result_cols_start_reg + k,
                                          ctx.resolver, NoConstantOptReason::RegisterReuse));
      continue;
    }
    // Columns read outside the aggregate calls are captured now, for the
    // output after the loops.
    QTRY(walk_expr(rc.expr, [&](const X& e) -> Result<WalkDecision> {
      // An aggregate call is not entered, because its value exists only after the loops. In a +
      // max(b) the walk passes over max(b) and stores a in a register of its own, which is cached
      // so that the output code finds it when the cursor has moved on.
      for (const auto& a : plan.aggregates) {
        if (util::exprs_are_equivalent(a.original_expr, e)) return WalkDecision::Prune;
      }
      if (e.is<X::Column>() || e.is<X::RowId>()) {
        const size_t reg = p.alloc_register();
        QTRY(translate_expr_no_constant_opt(p, &plan.table_references, e, reg, ctx.resolver,
                                            NoConstantOptReason::RegisterReuse));
        QTRY_VOID(ctx.resolver.cache_scalar_expr_reg(e, reg, false, plan.table_references));
        return WalkDecision::Prune;
      }
      return WalkDecision::Descend;
    }));
  }
  if (once) {
    QTRY_VOID(p.preassign_label_to_next_insn(*once));
    // Stands behind the label, so skipped rows reach it as well. The flag has two readers: the
    // next row's check, which takes it to mean that the first row is past, and the code after the
    // loops, which takes it to mean that there was a row at all.
    p.emit_insn(insn::Integer{.value = 1, .dest = *ctx.bare_columns_flag_reg});
  }
  return {};
}

// Counts the table with one instruction instead of a loop, for a plan that is nothing but count(*)
// over one rowid table scanned directly. Returns true when the result row has been emitted too.
// Every test comes before the first instruction, so on false nothing has been emitted and the
// caller can go on with the ordinary loops.
Result<bool> emit_simple_count(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan) {
  if (plan.aggregates.size() != 1 || plan.result_columns.size() != 1 || plan.table_references.joined_tables.size() != 1 ||
      plan.group_by || plan.contains_constant_false_condition || !plan.where_clause.empty() || plan.limit ||
      plan.offset || !plan.table_references.outer_query_refs.empty() || plan.distinctness.is_distinct()) {
    return false;
  }
  const Aggregate& agg = plan.aggregates.front();
  if (agg.func.kind() != K::Count0 || agg.distinct || agg.filter_expr ||
      !util::exprs_are_equivalent(agg.original_expr, plan.result_columns.front().expr)) {
    return false;
  }
  const JoinedTable& jt = plan.table_references.joined_tables.front();
  const auto* scan = jt.op.scan();
  const auto* bt = jt.table.btree();
  if (!scan || !std::holds_alternative<Scan::BTreeTable>(scan->v) || std::get<Scan::BTreeTable>(scan->v).index || !bt ||
      !(*bt)->has_rowid) {
    return false;
  }
  const auto cursor = p.resolve_cursor_id_safe(vdbe::CursorKey::table(jt.internal_id.id));
  if (!cursor || !ctx.result_cols_start_reg) return false;
  const size_t r = p.alloc_register();
  p.emit_insn(insn::Count{.cursor_id = *cursor, .target_reg = r, .exact = true});
  p.emit_insn(insn::Close{.cursor_id = *cursor});
  // The result column is the count(*) call itself, so caching the call with register `r` makes the
  // output code pick up the count rather than translate an aggregate.
  ctx.resolver.expr_to_reg_cache.push_back(CachedExprReg{agg.original_expr, r, std::nullopt, false, false});
  ctx.resolver.expr_cache_enabled = true;
  QTRY_VOID(emit_select_result(p, ctx.resolver, plan, std::nullopt, std::nullopt, false, std::nullopt,
                               *ctx.result_cols_start_reg, ctx.limit_ctx));
  return true;
}

// Emitted after the loops: finalizes the accumulators, applies LIMIT, HAVING and OFFSET, and
// outputs the single row. It runs even if the loops met no row, since an aggregation without GROUP
// BY still gives one.
Result<void> emit_ungrouped_aggregation(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan) {
  if (!ctx.agg_start_reg) return Err(TolveError::internal("aggregate registers must be initialized"));
  const size_t start = *ctx.agg_start_reg;
  for (size_t i = 0; i < plan.aggregates.size(); ++i) {
    // Finalizes in place, so from here on register start + i holds the aggregate's value and no
    // longer a state that can be stepped.
    p.emit_insn(insn::AggFinal{.register_ = start + i, .func = {plan.aggregates[i].func}});
  }
  for (size_t i = 0; i < plan.aggregates.size(); ++i) {
    ctx.resolver.expr_to_reg_cache.push_back(CachedExprReg{plan.aggregates[i].original_expr, start + i, std::nullopt, false, false});
  }
  // Turned on before HAVING and the result columns are translated; otherwise an aggregate call in
  // them would not be looked up among the entries just added.
  ctx.resolver.expr_cache_enabled = true;
  const auto skip = p.allocate_label();
  // LIMIT 0 leaves the loops at once and reaches here: the one row is
  // withheld too.
  if (ctx.limit_ctx) p.emit_insn(insn::IfNot{.reg = ctx.limit_ctx->limit_reg, .target_pc = skip, .jump_if_null = false});
  // An empty expression list is a HAVING without grouping keys, tested once against the whole
  // input. Every term has to hold: a false or NULL term jumps to `skip`, a true one continues with
  // the next.
  if (plan.group_by && plan.group_by->exprs.empty() && plan.group_by->having) {
    for (const auto& term : *plan.group_by->having) {
      const auto on_true = p.allocate_label();
      ConditionMetadata meta{.jump_if_condition_is_true = false,
                             .jump_target_when_true = on_true,
                             .jump_target_when_false = skip,
                             .jump_target_when_null = skip};
      QTRY_VOID(translate_condition_expr(p, &plan.table_references, term, meta, ctx.resolver));
      QTRY_VOID(p.preassign_label_to_next_insn(on_true));
    }
  }
  // There is just one row to pass over, so any positive OFFSET withholds it and the counter needs
  // no decrement; with OFFSET 0 the row goes out.
  if (ctx.offset_reg) p.emit_insn(insn::IfPos{.reg = *ctx.offset_reg, .target_pc = skip, .decrement_by = 0});
  if (!ctx.result_cols_start_reg) return Err(TolveError::internal("result registers must be initialized"));
  if (ctx.bare_columns_flag_reg) {
    const auto done = p.allocate_label();
    // The flag is set if the loops met a row, and the captured values then stand. Otherwise the
    // bare columns were never computed and are evaluated now with every table reading as NULL:
    // over an empty t, SELECT a, 5, count(*) gives NULL, 5 and 0.
    p.emit_insn(insn::If{.reg = *ctx.bare_columns_flag_reg, .target_pc = done, .jump_if_null = false});
    for (const auto& jt : plan.table_references.joined_tables) {
      if (auto c = p.resolve_cursor_id_safe(vdbe::CursorKey::table(jt.internal_id.id))) {
        p.emit_insn(insn::NullRow{.cursor_id = *c});
      }
      // The column may be read through an index cursor instead of the table's, so both are set to
      // a NULL row when they exist.
      if (auto c = p.resolve_any_index_cursor_id_for_table_safe(jt.internal_id.id)) {
        p.emit_insn(insn::NullRow{.cursor_id = *c});
      }
      // A row held in registers (a hash join's build row) still holds the
      // last match's values.
      if (const auto* row = p.table_row_registers(jt.internal_id.id)) {
        if (row->rowid) p.emit_insn(insn::Null{.dest = *row->rowid, .dest_end = std::nullopt});
        for (const auto& r : row->columns) {
          if (r) p.emit_insn(insn::Null{.dest = *r, .dest_end = std::nullopt});
        }
      }
    }
    for (size_t k = 0; k < plan.result_columns.size(); ++k) {
      const auto& rc = plan.result_columns[k];
      if (rc.contains_aggregates) continue;
      QTRY(translate_expr_no_constant_opt(p, &plan.table_references, rc.expr, *ctx.result_cols_start_reg + k,
                                          ctx.resolver, NoConstantOptReason::RegisterReuse));
    }
    QTRY_VOID(p.preassign_label_to_next_insn(done));
  }
  QTRY_VOID(emit_select_result(p, ctx.resolver, plan, std::nullopt, std::nullopt, ctx.bare_columns_flag_reg.has_value(),
                               std::nullopt, *ctx.result_cols_start_reg, ctx.limit_ctx));
  if (plan.distinctness.is_distinct()) {
    const auto& d = std::get<Distinctness::Distinct>(plan.distinctness.v);
    if (!d.ctx) return Err(TolveError::internal("distinct context must exist"));
    // Lands behind the output, where the result's own duplicate check leaves. This DISTINCT is the
    // SELECT's, separate from the one inside an aggregate call.
    QTRY_VOID(p.preassign_label_to_next_insn(d.ctx->label_on_conflict));
  }
  // The common exit for a withheld row, whether by LIMIT 0, HAVING or OFFSET.
  QTRY_VOID(p.preassign_label_to_next_insn(skip));
  return {};
}

}  // namespace quarn_core::translate
