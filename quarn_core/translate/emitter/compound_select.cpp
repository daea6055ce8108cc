/*
 * Emits the bytecode of a compound SELECT: arms joined by UNION ALL, UNION, EXCEPT or INTERSECT,
 * with an optional ORDER BY, LIMIT and OFFSET over the whole. The entry point at the end sends the
 * arms through emit_levels, either towards the caller's destination or, with an ORDER BY, into a
 * collection index that emit_sorted_output sorts and delivers. emit_levels walks the operators
 * from right to left, handing a destination and counters down, then emits the arms from left to
 * right and reads temporary indexes back. The LIMIT and OFFSET registers are shared run-time
 * state: they are loaded before the code that counts them down, and withheld from arms whose rows
 * are still to be combined or sorted.
 */
#include "quarn_core/translate/emitter/compound_select.h"

#include <fmt/format.h>

#include "quarn_core/index.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/emitter/emit_select.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/emitter/order_by.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/emitter/result_row.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;
using Op = ast::CompoundOperator;

// The run-time counters that apply to one stream of output rows. A default-constructed value means
// neither LIMIT nor OFFSET, which is what arms get when their rows go into an index first.
struct Counters {
  std::optional<LimitCtx> limit;
  std::optional<size_t> offset_reg;
  // Result columns every arm gives as an array: shown as text when the
  // rows leave, as a plain SELECT shows them.
  std::vector<bool> arrays;
};

// Matches a bare NULL literal and nothing else; an expression that merely evaluates to NULL is not
// recognized.
bool null_literal(const X& e) {
  const auto* lit = e.as<ast::Literal>();
  return lit && std::holds_alternative<ast::Literal::Null>(lit->v);
}

// Decides per result column whether its values are arrays in the whole compound. With arms giving
// (array, 1), (NULL, 2) and (array, 3), column 0 is an array and column 1 is not; if one arm gave
// plain text in column 0, that column would not be decoded either.
std::vector<bool> array_columns(const CompoundSelectPlan& plan) {
  const size_t n = plan.right_most.result_columns.size();
  std::vector<bool> out(n, false);
  for (size_t i = 0; i < n; ++i) {
    bool any = false, all = true;
    auto visit = [&](const SelectPlan& s) {
      // An arm with fewer columns than the right-most one vetoes the column instead of being read
      // out of range.
      if (i >= s.result_columns.size()) {
        all = false;
        return;
      }
      const X& e = s.result_columns[i].expr;
      // A NULL literal has no type of its own, so it neither makes the column an array nor stops
      // it from being one.
      if (null_literal(e)) return;
      const bool a = expr_is_array(e, &s.table_references);
      any = any || a;
      all = all && a;
    };
    for (const auto& [arm, op] : plan.left) visit(arm);
    visit(plan.right_most);
    // `any` is needed as well as `all`: for a column that is NULL in all arms, `all` keeps its
    // initial true although no array was seen.
    out[i] = any && all;
  }
  return out;
}

// Emits the array-to-text step just before delivery, and only for result rows. Coroutines, indexes
// and tables receive the undecoded value, since their readers may still compare or process it as
// an array.
Result<void> decode_arrays(vdbe::ProgramBuilder& p, const std::vector<bool>& arrays, size_t out,
                           const QueryDestination& d) {
  if (!std::holds_alternative<QueryDestination::ResultRows>(d.v)) return {};
  for (size_t i = 0; i < arrays.size(); ++i) {
    if (!arrays[i]) continue;
    // The decode is jumped over for a NULL value, which a NULL arm or a nullable array column can
    // put in this register.
    const auto skip = p.allocate_label();
    p.emit_insn(insn::IsNull{.reg = out + i, .target_pc = skip});
    p.emit_insn(insn::ArrayDecode{.reg = out + i});
    QTRY_VOID(p.preassign_label_to_next_insn(skip));
  }
  return {};
}

// A compound's LIMIT or OFFSET into a fresh register, once for all arms.
Result<size_t> load_counter(vdbe::ProgramBuilder& p, const Resolver& r, const X& e, const char* what,
                            const char* comment) {
  // The counter gets its own register because the emitted code changes it as rows pass. Numeric
  // literals are parsed here and loaded directly; other expressions are evaluated at run time.
  const size_t reg = p.alloc_register();
  const auto* lit = e.as<ast::Literal>();
  if (const auto* n = lit ? std::get_if<ast::Literal::Numeric>(&lit->v) : nullptr) {
    auto v = util::parse_numeric_literal(n->text);
    // Text that does not parse as a number fails the translation, with `what` naming the clause in
    // the message.
    if (!v || !v->is_numeric()) return Err(TolveError::parse(fmt::format("invalid {}", what)));
    if (v->is_integer()) {
      p.emit_insn(insn::Integer{.value = v->as_integer(), .dest = reg});
    } else {
      p.emit_insn(insn::Real{.value = v->as_float(), .dest = reg});
      // A literal written as a real is not judged here: the run-time integer check decides, so 2.0
      // and 2.5 take the same path through this code.
      p.emit_insn(insn::MustBeInt{.reg = reg, .target_pc = std::nullopt});
    }
  } else {
    // The expression must be evaluated at this point and not hoisted as a shared constant, because
    // the register is later decremented and would no longer hold the constant.
    QTRY(translate_expr_no_constant_opt(p, nullptr, e, reg, r, NoConstantOptReason::RegisterReuse));
    p.emit_insn(insn::MustBeInt{.reg = reg, .target_pc = std::nullopt});
  }
  // The comment attaches to the last instruction emitted, so this must follow the load directly.
  // It is added only when the program is not built for a normal run.
  if (p.query_mode() != vdbe::QueryMode::Normal) p.add_comment(p.offset() - 1, comment);
  return reg;
}

// Loads LIMIT before OFFSET, each at most once per compound. It must be emitted ahead of the first
// instruction that tests or decrements either register.
Result<Counters> load_counters(vdbe::ProgramBuilder& p, const Resolver& r, const CompoundSelectPlan& plan) {
  Counters c;
  if (plan.limit) {
    c.limit = LimitCtx{QTRY(load_counter(p, r, *plan.limit, "limit", "LIMIT counter")), false};
  }
  if (plan.offset) {
    c.offset_reg = QTRY(load_counter(p, r, *plan.offset, "offset", "OFFSET counter"));
    if (c.limit) {
      // A negative OFFSET skips nothing.
      const auto fine = p.allocate_label();
      // With a decrement of 0, IfPos is a pure test: an OFFSET of 4 jumps over the reset and stays
      // 4, while -4 falls through and becomes 0.
      p.emit_insn(insn::IfPos{.reg = *c.offset_reg, .target_pc = fine, .decrement_by = 0});
      p.emit_insn(insn::Integer{.value = 0, .dest = *c.offset_reg});
      QTRY_VOID(p.preassign_label_to_next_insn(fine));
    }
  }
  return c;
}

// An arm without column i yields no collation rather than an error, which lets the callers fall
// back to another arm.
Result<std::optional<CollationSeq>> column_collation(const SelectPlan& s, size_t i, const Resolver& r) {
  if (i >= s.result_columns.size()) return std::optional<CollationSeq>();
  return value_collation(s.result_columns[i].expr, s.table_references, r.symbol_table());
}

// A cursor together with the key schema its rows follow. The schema travels along because
// destinations and the final sort need the column collations, not just the cursor number.
struct EphemeralIndexRef {
  size_t cursor = 0;
  std::shared_ptr<schema::Index> index;
  bool sorter = false;  // a distinct sorter cursor stands in for the index
};

// The key columns of a compound's index: one per result column, compared
// under the left arm's collation, else the right one's.
Result<std::shared_ptr<schema::Index>> index_schema(const SelectPlan& left, const SelectPlan& right,
                                                   const Resolver& r, const char* name, bool has_rowid) {
  auto index = std::make_shared<schema::Index>();
  index->name = name;
  index->ephemeral = true;
  index->has_rowid = has_rowid;
  for (size_t i = 0; i < right.result_columns.size(); ++i) {
    auto coll = QTRY(column_collation(left, i, r));
    // The left arm's collation wins. This pair of lookups must agree with the one in
    // union_can_sort, which decides from the same collations whether a sorter may be used.
    if (!coll) coll = QTRY(column_collation(right, i, r));
    schema::IndexColumn col;
    col.name = std::string(right.result_columns[i].name(right.table_references).value_or(""));
    col.pos_in_table = i;
    col.collation = coll;
    index->columns.push_back(std::move(col));
  }
  return index;
}

// The compound's index, opened as an ephemeral index cursor when `open`.
Result<EphemeralIndexRef> create_index(vdbe::ProgramBuilder& p, const SelectPlan& left, const SelectPlan& right,
                                       const Resolver& r, const char* name, bool has_rowid, bool open) {
  // The schema index is kept for the destinations, while the descriptor built from it gives the
  // cursor its columns, order and collations. Both must describe the same key, or lookups and
  // inserts would compare differently.
  auto index = QTRY(index_schema(left, right, r, name, has_rowid));
  auto desc = std::make_shared<vdbe::IndexDesc>();
  desc->name = name;
  desc->has_rowid = has_rowid;
  for (const schema::IndexColumn& col : index->columns)
    desc->columns.push_back(vdbe::IndexColumnDesc{col.name, col.order, col.collation});
  const size_t cursor = p.alloc_cursor_index(std::nullopt, std::move(desc));
  if (open) p.emit_insn(insn::OpenEphemeral{.cursor_id = cursor, .is_table = false});
  return EphemeralIndexRef{cursor, std::move(index)};
}

// Makes an arm write into the index instead of producing output. With `is_delete` the arm's rows
// are removed from the index, which is how EXCEPT subtracts its right side.
QueryDestination to_index(const EphemeralIndexRef& ix, std::shared_ptr<const std::string> affinity, bool is_delete) {
  return QueryDestination{
      QueryDestination::EphemeralIndex{ix.cursor, ix.index, std::move(affinity), is_delete, ix.sorter}};
}

// A UNION's rows collect in a distinct sorter rather than a temporary index
// when nothing else reads or deletes in that index: a hash set finds the
// duplicates with no seek per row, and the rows come out sorted, in the
// index's order. An EXCEPT further left that shares the index deletes from
// it, and a host collation offers no hash, so those keep the index.
Result<bool> union_can_sort(const CompoundSelectPlan& whole, size_t level, const SelectPlan& left,
                            const SelectPlan& right, const Resolver& r) {
  // `level` counts from 1, so the scan covers the operators strictly to the left. For a EXCEPT b
  // UNION c, the UNION is level 2 and j = 1 finds the EXCEPT, so the answer is false. An INTERSECT
  // ends the scan because it collects into indexes of its own, and nothing beyond it can reach
  // this one.
  for (size_t j = level - 1; j > 0; --j) {
    const Op op = whole.left[j - 1].second;
    if (op == Op::Intersect) break;
    if (op == Op::Except) return false;
  }
  for (size_t i = 0; i < right.result_columns.size(); ++i) {
    auto coll = QTRY(column_collation(left, i, r));
    if (!coll) coll = QTRY(column_collation(right, i, r));
    // The key is one column per result column, so a single custom collation rules the sorter out.
    if (coll && coll->kind == CollationSeq::Kind::Custom) return false;
  }
  return true;
}

// Opens the sorter with every result column as an ascending key under the index's collations. Two
// rows are therefore duplicates exactly when all their columns compare equal.
Result<EphemeralIndexRef> create_union_sorter(vdbe::ProgramBuilder& p, const SelectPlan& left,
                                              const SelectPlan& right, const Resolver& r) {
  auto index = QTRY(index_schema(left, right, r, "compound_dedupe", false));
  std::vector<vdbe::SortKeySpec> specs;
  for (const auto& col : index->columns) specs.emplace_back(SortOrder::Asc, col.collation, std::nullopt);
  const size_t cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::sorter());
  // The size is taken before `specs` is moved into the instruction.
  const size_t n = specs.size();
  p.emit_insn(insn::SorterOpen{.cursor_id = cursor, .columns = n, .order_collations_nulls = std::move(specs),
                               .comparators = {}, .comparator_funcs = {}, .top_n = 0, .distinct = true});
  return EphemeralIndexRef{cursor, std::move(index), true};
}

// Emits one arm as a query of its own, in a fresh context. The caller must have set the arm's
// query_destination already; the given result registers and counters are placed in the context so
// that arms can share them.
Result<void> emit_core(vdbe::ProgramBuilder& p, const Resolver& resolver, SelectPlan& core,
                       std::optional<size_t> result_regs, const Counters& counters, const CompoundSelectPlan& whole,
                       const char* explain, bool keep_expr_cache) {
  // A compound run per group reads the group's values through the cache.
  TranslateCtx ctx(p, resolver, core.table_references.joined_tables.size(), keep_expr_cache);
  ctx.result_cols_start_reg = result_regs;
  if (counters.limit) {
    // The plan's expression and the context's register are set together: the expression marks the
    // arm as limited, while the register already holds the loaded value, possibly lowered by
    // earlier arms.
    core.limit = whole.limit;
    ctx.limit_ctx = counters.limit;
  }
  if (counters.offset_reg) {
    core.offset = whole.offset;
    ctx.offset_reg = counters.offset_reg;
  }
  p.emit_explain(explain, true);
  QTRY(emit_query(p, core, ctx));
  return p.pop_current_parent_explain();
}

// One row of a read-back: the columns of `cursor` into `out`, handed to the
// destination, and the LIMIT counted.
Result<void> emit_read_back_row(vdbe::ProgramBuilder& p, size_t cursor, size_t n, const Counters& c, size_t out,
                                const QueryDestination& d, vdbe::BranchOffset end) {
  for (size_t i = 0; i < n; ++i) {
    p.emit_insn(insn::Column{.cursor_id = cursor, .column = i, .dest = out + i,
                             .default_ = std::nullopt, .null_only = false, .lent = false});
  }
  // Decoding works in place on the output registers, so it has to come after the columns are read
  // and before they are delivered.
  QTRY_VOID(decode_arrays(p, c.arrays, out, d));
  QTRY_VOID(emit_columns_to_destination(p, d, out, n));
  // The limit is counted after delivery, so a LIMIT of 0 must be caught before the loop, as
  // emit_levels does. With LIMIT 2 the register goes 2, 1, 0 and the jump to `end` follows the
  // second row.
  if (c.limit) p.emit_insn(insn::DecrJumpZero{.reg = c.limit->limit_reg, .target_pc = end});
  return {};
}

// Reads a UNION's or EXCEPT's index back to the destination.
Result<void> read_back(vdbe::ProgramBuilder& p, size_t cursor, size_t n, const Counters& c,
                       std::optional<size_t> result_regs, const QueryDestination& d,
                       std::optional<size_t> right_cursor) {
  // Loops over the index in key order. With `right_cursor` set it yields an intersection: rows of
  // `cursor` whose full record is also found in the right index. An empty index, a used-up limit
  // and the normal end of the loop all arrive at the closes.
  const auto end = p.allocate_label(), next = p.allocate_label(), top = p.allocate_label();
  const size_t out = result_regs ? *result_regs : p.alloc_registers(n);
  p.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  if (right_cursor) {
    const size_t rec = p.alloc_register();
    p.emit_insn(insn::RowData{.cursor_id = cursor, .dest = rec});
    // With num_regs 0 the register holds a whole record to use as the key, not the first of
    // several column registers.
    p.emit_insn(insn::NotFound{.cursor_id = *right_cursor, .target_pc = next, .record_reg = rec, .num_regs = 0});
  }
  // OFFSET is tested after the intersection probe, so only matching rows use it up. With left rows
  // 1, 2, 3, right rows 2, 3 and OFFSET 1, row 1 is dropped by the probe, 2 is skipped by the
  // offset, and 3 is delivered.
  if (c.offset_reg) p.emit_insn(insn::IfPos{.reg = *c.offset_reg, .target_pc = next, .decrement_by = 1});
  QTRY_VOID(emit_read_back_row(p, cursor, n, c, out, d, end));
  QTRY_VOID(p.preassign_label_to_next_insn(next));
  p.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = top});
  QTRY_VOID(p.preassign_label_to_next_insn(end));
  if (right_cursor) p.emit_insn(insn::Close{.cursor_id = *right_cursor});
  p.emit_insn(insn::Close{.cursor_id = cursor});
  return {};
}

// Reads a UNION's distinct sorter back to the destination.
Result<void> read_back_sorted(vdbe::ProgramBuilder& p, size_t cursor, size_t n, const Counters& c,
                              std::optional<size_t> result_regs, const QueryDestination& d) {
  // Same loop shape as read_back, but a sorter hands out packed records, so each one is put in
  // `data` and its columns are read through the pseudo cursor over that register.
  const auto end = p.allocate_label(), next = p.allocate_label(), top = p.allocate_label();
  const size_t out = result_regs ? *result_regs : p.alloc_registers(n);
  const size_t data = p.alloc_register();
  const size_t pseudo = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::pseudo(n));
  p.emit_insn(insn::OpenPseudo{.cursor_id = pseudo, .content_reg = data, .num_fields = n});
  p.emit_insn(insn::SorterSort{.cursor_id = cursor, .pc_if_empty = end});
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  // Testing OFFSET first avoids unpacking a row that is skipped anyway.
  if (c.offset_reg) p.emit_insn(insn::IfPos{.reg = *c.offset_reg, .target_pc = next, .decrement_by = 1});
  p.emit_insn(insn::SorterData{.cursor_id = cursor, .dest_reg = data, .pseudo_cursor = pseudo, .lend = false});
  QTRY_VOID(emit_read_back_row(p, pseudo, n, c, out, d, end));
  QTRY_VOID(p.preassign_label_to_next_insn(next));
  p.emit_insn(insn::SorterNext{.cursor_id = cursor, .pc_if_next = top});
  QTRY_VOID(p.preassign_label_to_next_insn(end));
  p.emit_insn(insn::Close{.cursor_id = cursor});
  return {};
}

const char* op_explain(Op op) {
  switch (op) {
    case Op::UnionAll: return "UNION ALL";
    case Op::Union: return "UNION USING TEMP B-TREE";
    case Op::Except: return "EXCEPT USING TEMP B-TREE";
    case Op::Intersect: return "INTERSECT USING TEMP B-TREE";
  }
  return "";
}

// One operator of a compound with the arm on its right: what it emits
// before the arms on its left and what after them.
struct Level {
  // Points into the caller's plan, which must stay in place until the level is closed.
  SelectPlan* right = nullptr;
  Op op = Op::UnionAll;
  // What applies to this level's output, not to the arms feeding its index.
  Counters counters;
  QueryDestination destination;
  // Bound after everything the level emits, so a LIMIT of 0 jumps over its arms and its read-back
  // together.
  vdbe::BranchOffset done;
  EphemeralIndexRef index;   // UNION and EXCEPT: the shared index; INTERSECT: the left rows
  EphemeralIndexRef second;  // INTERSECT: the right rows
  std::shared_ptr<const std::string> affinity;
  // The index belongs to an enclosing level or to the caller's destination, so this level neither
  // reads it back nor closes it.
  bool reuse = false;
};

// The arms left[0..count) and then `right`, delivered to `d`. The last
// operator splits them: everything before it is emitted first. The levels
// are opened from the outermost in, the left-most arm is emitted, and the
// levels are closed from the innermost out, on a list rather than the
// stack: a compound has up to 500 arms.
Result<void> emit_levels(vdbe::ProgramBuilder& p, const Resolver& resolver, CompoundSelectPlan& whole, size_t count,
                         SelectPlan& right, const Counters& c, std::optional<size_t> result_regs,
                         const QueryDestination& d, bool keep_expr_cache) {
  // Take a UNION b UNION ALL c, held as left = [(a, UNION), (b, UNION ALL)] and right = c. Opening
  // k = 2 records UNION ALL with c, and k = 1 records UNION with b and opens its sorter. Then a is
  // emitted into the sorter, closing the UNION adds b and reads the rows back to the destination,
  // and closing the UNION ALL emits c.
  std::vector<Level> levels;
  levels.reserve(count);
  SelectPlan* arm = &right;
  Counters counters = c;
  QueryDestination destination = d;
  for (size_t k = count; k > 0; --k) {
    Level l;
    l.right = arm;
    l.op = whole.left[k - 1].second;
    l.counters = counters;
    l.destination = destination;
    l.done = p.allocate_label();
    if (l.counters.limit) {
      // This runs before any index is opened for the level, so a zero limit costs no work. A
      // negative limit is not zero and falls through.
      p.emit_insn(insn::IfNot{.reg = l.counters.limit->limit_reg, .target_pc = l.done, .jump_if_null = false});
    }
    l.right->query_destination = l.destination;
    SelectPlan& left = whole.left[k - 1].first;
    if (l.op == Op::UnionAll) {
      // The arms on the left share the counters and the destination.
    } else if (l.op == Op::Intersect) {
      // The two sides need separate indexes, as a row counts only if it occurs in both. The arms
      // further left fill the first one; the right arm fills the second when the level is closed.
      l.index = QTRY(create_index(p, left, *l.right, resolver, "compound_dedupe", false, true));
      l.second = QTRY(create_index(p, left, *l.right, resolver, "compound_dedupe", false, true));
      // The counters stay with this level. An arm further left that stopped early could withhold
      // rows the operator still needs to compare.
      counters = Counters{};
      destination = to_index(l.index, nullptr, false);
    } else {
      // UNION and EXCEPT share one index: an enclosing one that collects
      // into an index without rowid is used directly, with no read-back of
      // its own.
      const auto* outer = std::get_if<QueryDestination::EphemeralIndex>(&l.destination.v);
      // For a EXCEPT b UNION c, the UNION opens an index and the EXCEPT finds it here: a is
      // inserted, b deleted, c inserted, and one read-back follows. An index with a rowid, such as
      // the ORDER BY collection, is refused because it keeps duplicates, and a deleting
      // destination is refused because rows sent there are not collected.
      l.reuse = outer && !outer->is_delete && !outer->index->has_rowid;
      if (l.reuse) {
        l.index = EphemeralIndexRef{outer->cursor_id, outer->index, outer->sorter};
        // The enclosing destination's affinity has to go along, so that all rows in the shared
        // index are stored under the same conversion.
        l.affinity = outer->affinity_str;
      } else if (l.op == Op::Union && QTRY(union_can_sort(whole, k, left, *l.right, resolver))) {
        l.index = QTRY(create_union_sorter(p, left, *l.right, resolver));
      } else {
        l.index = QTRY(create_index(p, left, *l.right, resolver, "compound_dedupe", false, true));
      }
      counters = Counters{};
      destination = to_index(l.index, l.affinity, false);
    }
    levels.push_back(std::move(l));
    // The arm before this operator becomes the right arm of the next operator to the left, or the
    // left-most arm when none remains.
    arm = &left;
  }

  const auto first_done = p.allocate_label();
  // Counters are still set here when no level was opened or when all levels were UNION ALL. In the
  // first case this is the only test for a zero limit ahead of the arm.
  if (counters.limit) {
    p.emit_insn(insn::IfNot{.reg = counters.limit->limit_reg, .target_pc = first_done, .jump_if_null = false});
  }
  arm->query_destination = destination;
  QTRY_VOID(emit_core(p, resolver, *arm, result_regs, counters, whole, "LEFT-MOST SUBQUERY", keep_expr_cache));
  QTRY_VOID(p.preassign_label_to_next_insn(first_done));

  // Innermost level first: an outer level's right arm may run only after its left side is
  // complete. This matters for EXCEPT, whose deletes must find the rows already inserted.
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    Level& l = *it;
    const size_t n = l.right->result_columns.size();
    if (l.op == Op::UnionAll) {
      const auto skip = p.allocate_label();
      if (l.counters.limit) {
        // The limit is tested again because the arms on the left may have used it up. For a UNION
        // b UNION ALL c LIMIT 3 with three rows read back, the register is 0 here and c is
        // skipped.
        p.emit_insn(insn::IfNot{.reg = l.counters.limit->limit_reg, .target_pc = skip, .jump_if_null = true});
      }
      l.right->query_destination = l.destination;
      QTRY_VOID(emit_core(p, resolver, *l.right, result_regs, l.counters, whole, op_explain(l.op), keep_expr_cache));
      QTRY_VOID(p.preassign_label_to_next_insn(skip));
    } else if (l.op == Op::Intersect) {
      l.right->query_destination = to_index(l.second, nullptr, false);
      QTRY_VOID(emit_core(p, resolver, *l.right, result_regs, Counters{}, whole, op_explain(l.op), keep_expr_cache));
      // The left rows are scanned and the right ones probed, which is possible only now that both
      // indexes are filled.
      QTRY_VOID(read_back(p, l.index.cursor, n, l.counters, result_regs, l.destination, l.second.cursor));
    } else {
      l.right->query_destination =
          to_index(l.index, l.op == Op::Union ? l.affinity : nullptr, l.op == Op::Except);
      QTRY_VOID(emit_core(p, resolver, *l.right, result_regs, Counters{}, whole, op_explain(l.op), keep_expr_cache));
      // With a reused index nothing is emitted here; the rows stay for the level or caller that
      // owns it.
      if (l.index.sorter && !l.reuse) {
        QTRY_VOID(read_back_sorted(p, l.index.cursor, n, l.counters, result_regs, l.destination));
      } else if (!l.reuse) {
        QTRY_VOID(read_back(p, l.index.cursor, n, l.counters, result_regs, l.destination, std::nullopt));
      }
    }
    QTRY_VOID(p.preassign_label_to_next_insn(l.done));
  }
  return {};
}

// The rows collected with their arrival numbers, sorted and delivered.
Result<size_t> emit_sorted_output(vdbe::ProgramBuilder& p, const Resolver& resolver, const CompoundSelectPlan& plan,
                                  const EphemeralIndexRef& ix, size_t n, const QueryDestination& d,
                                  const std::vector<bool>& arrays) {
  // Each sorter record holds the ORDER BY keys, then the arrival number, then the result columns
  // that are not keys. With three result columns ordered by the second, the key is field 0, the
  // arrival number field 1, columns 0 and 2 go to fields 2 and 3, and the width is 4.
  const size_t collection = ix.cursor;
  const auto& terms = *plan.order_by;
  const size_t keys = terms.size();
  std::vector<vdbe::SortKeySpec> specs;
  std::vector<std::optional<vdbe::SortComparatorType>> comparators;
  for (const auto& [col, order, nulls] : terms) {
    std::optional<CollationSeq> coll;
    if (col < ix.index->columns.size()) coll = ix.index->columns[col].collation;
    specs.emplace_back(order, coll, nulls);
    // Arrays sort element by element, as a SELECT's ORDER BY sorts them.
    const bool array = col < arrays.size() && arrays[col];
    comparators.push_back(array ? std::optional(vdbe::SortComparatorType::ArrayLt) : std::nullopt);
  }
  // The arrival number is the last key, so rows equal on all ORDER BY terms keep the order in
  // which they were collected.
  specs.emplace_back(SortOrder::Asc, std::nullopt, std::nullopt);
  comparators.push_back(std::nullopt);
  std::vector<OrderByRemapping> remap;
  size_t extra = keys + 1;
  for (size_t i = 0; i < n; ++i) {
    std::optional<size_t> key;
    for (size_t j = 0; j < keys && !key; ++j) {
      // The first matching term wins, so a column listed twice in ORDER BY is read back from its
      // first key.
      if (std::get<0>(terms[j]) == i) key = j;
    }
    remap.push_back(key ? OrderByRemapping{*key, true} : OrderByRemapping{extra++, false});
  }
  const size_t width = extra;
  const size_t sorter = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::sorter());
  // `columns` counts the sort keys including the arrival number, not the record's width. It is
  // evaluated before the move of `specs` because braced initializers run in order.
  p.emit_insn(insn::SorterOpen{.cursor_id = sorter, .columns = specs.size(), .order_collations_nulls = std::move(specs),
                               .comparators = std::move(comparators), .comparator_funcs = {}, .top_n = 0,
                               .distinct = false});
  const auto empty = p.allocate_label(), top = p.allocate_label();
  p.emit_insn(insn::Rewind{.cursor_id = collection, .pc_if_empty = empty});
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  const size_t row = p.alloc_registers(n + 1);
  // The bound is inclusive: column n, after the result columns, is the arrival number.
  for (size_t i = 0; i <= n; ++i) {
    p.emit_insn(insn::Column{.cursor_id = collection, .column = i, .dest = row + i,
                             .default_ = std::nullopt, .null_only = false, .lent = false});
  }
  const size_t rec = p.alloc_registers(width);
  for (size_t j = 0; j < keys; ++j) {
    p.emit_insn(insn::Copy{.src_reg = row + std::get<0>(terms[j]), .dst_reg = rec + j, .extra_amount = 0});
  }
  p.emit_insn(insn::Copy{.src_reg = row + n, .dst_reg = rec + keys, .extra_amount = 0});
  for (size_t i = 0; i < n; ++i) {
    if (!remap[i].deduplicated) {
      p.emit_insn(insn::Copy{.src_reg = row + i, .dst_reg = rec + remap[i].orderby_sorter_idx, .extra_amount = 0});
    }
  }
  QTRY_VOID(sorter_insert(p, rec, width, sorter, p.alloc_register()));
  p.emit_insn(insn::Next{.cursor_id = collection, .pc_if_next = top});
  QTRY_VOID(p.preassign_label_to_next_insn(empty));
  p.emit_insn(insn::Close{.cursor_id = collection});
  // Loaded only now because LIMIT and OFFSET count sorted rows; the arms ran without counters.
  const Counters c = QTRY(load_counters(p, resolver, plan));
  p.emit_explain("USE SORTER FOR ORDER BY", false);
  const size_t data = p.alloc_register();
  const size_t pseudo = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::pseudo(width));
  p.emit_insn(insn::OpenPseudo{.cursor_id = pseudo, .content_reg = data, .num_fields = width});
  const auto top2 = p.allocate_label(), next = p.allocate_label(), end = p.allocate_label();
  if (c.limit) p.emit_insn(insn::IfNot{.reg = c.limit->limit_reg, .target_pc = end, .jump_if_null = false});
  p.emit_insn(insn::SorterSort{.cursor_id = sorter, .pc_if_empty = end});
  QTRY_VOID(p.preassign_label_to_next_insn(top2));
  if (c.offset_reg) p.emit_insn(insn::IfPos{.reg = *c.offset_reg, .target_pc = next, .decrement_by = 1});
  p.emit_insn(insn::SorterData{.cursor_id = sorter, .dest_reg = data, .pseudo_cursor = pseudo, .lend = false});
  const size_t out = p.alloc_registers(n);
  // The remapping puts the columns back in result order, whether a column was stored as a key or
  // behind the keys.
  for (size_t i = 0; i < n; ++i) QTRY_VOID(p.emit_column_or_rowid(pseudo, remap[i].orderby_sorter_idx, out + i));
  // Arrays are decoded only after sorting, since the comparator above needs them as arrays and not
  // as text.
  QTRY_VOID(decode_arrays(p, arrays, out, d));
  QTRY_VOID(emit_columns_to_destination(p, d, out, n));
  if (c.limit) p.emit_insn(insn::DecrJumpZero{.reg = c.limit->limit_reg, .target_pc = end});
  QTRY_VOID(p.preassign_label_to_next_insn(next));
  p.emit_insn(insn::SorterNext{.cursor_id = sorter, .pc_if_next = top2});
  QTRY_VOID(p.preassign_label_to_next_insn(end));
  return out;
}

}  // namespace

// Works on its own copy of the plan, since emission writes destinations and limits into the arms.
// Returns the first output register, or nothing when rows go straight out without an ORDER BY,
// because then the arms choose their own registers.
Result<std::optional<size_t>> emit_program_for_compound_select(vdbe::ProgramBuilder& p, const Resolver& resolver,
                                                               CompoundSelectPlan plan, bool keep_expr_cache) {
  // A copy is required: emit_levels overwrites the right-most arm's destination, which is where
  // the compound's own destination is stored.
  const QueryDestination dest = plan.right_most.query_destination;
  const size_t n = plan.right_most.result_columns.size();
  const bool shared_regs = !std::holds_alternative<QueryDestination::ResultRows>(dest.v);
  if (!std::holds_alternative<QueryDestination::ResultRows>(dest.v) &&
      !std::holds_alternative<QueryDestination::CoroutineYield>(dest.v) &&
      !std::holds_alternative<QueryDestination::EphemeralIndex>(dest.v) &&
      !std::holds_alternative<QueryDestination::EphemeralTable>(dest.v)) {
    return Err(TolveError::internal("Unexpected query destination for compound select"));
  }
  p.emit_explain("COMPOUND QUERY", true);
  std::vector<bool> arrays = array_columns(plan);
  std::optional<size_t> first_reg;
  if (!plan.order_by) {
    Counters c = QTRY(load_counters(p, resolver, plan));
    c.arrays = std::move(arrays);
    // A destination other than result rows is read from fixed registers, so all arms must write
    // the same block.
    const std::optional<size_t> regs = shared_regs ? std::optional(p.alloc_registers(n)) : std::nullopt;
    QTRY_VOID(emit_levels(p, resolver, plan, plan.left.size(), plan.right_most, c, regs, dest, keep_expr_cache));
    first_reg = regs;
  } else {
    // The first arm supplies the preferred collations for sorting, and a compound with no left
    // arms uses its single arm for both roles.
    const SelectPlan& first = plan.left.empty() ? plan.right_most : plan.left.front().first;
    // The rowid keeps equal rows apart, so the duplicates of a UNION ALL survive collection, and
    // it supplies the arrival number used to break ties.
    const auto ix = QTRY(create_index(p, first, plan.right_most, resolver, "compound_collection", true, true));
    const size_t regs = p.alloc_registers(n);
    QTRY_VOID(emit_levels(p, resolver, plan, plan.left.size(), plan.right_most, Counters{}, regs,
                         to_index(ix, nullptr, false), keep_expr_cache));
    // Closes the compound's explain node first, so the sorter line is listed beside it rather than
    // beneath it.
    QTRY_VOID(p.pop_current_parent_explain());
    return std::optional<size_t>(QTRY(emit_sorted_output(p, resolver, plan, ix, n, dest, arrays)));
  }
  QTRY_VOID(p.pop_current_parent_explain());
  return first_reg;
}

}  // namespace quarn_core::translate
