/*
 * Emits the code that opens, enters and advances the read loop of one table in a statement. The
 * cursors are opened first, the head then positions them on the first row, and the advance,
 * emitted after everything inside the loop, moves on and jumps back. Head and advance are tied
 * together by the labels in ctx.loops[idx] and, for an IN list, by the metadata the head leaves
 * there. Neither passes cursor numbers to the other: both look them up by the table's internal id.
 * The head resolves loop_start where it needs one and the advance resolves next; loop_end of a
 * table's loop serves here as a jump target.
 */
#include "quarn_core/translate/main_loop/loop_head.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "quarn_common/thread_slot.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/index.h"
#include "quarn_core/translate/alter/column_default.h"
#include "quarn_core/virtual_table.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/main_loop/from_subquery.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/planner.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using vdbe::BranchOffset;

TolveError internal(std::string m) { return TolveError::internal(std::move(m)); }

// Without a last component a bound consists of the equality prefix alone, and with an empty prefix
// too there is no bound on that side.
bool is_none(const SeekKeyComponent& c) { return std::holds_alternative<SeekKeyComponent::None>(c.v); }

// A value that is never NULL: a literal number, string or blob.
bool never_null(const ast::Expr& e) {
  const auto* lit = e.as<ast::Literal>();
  return lit && (std::holds_alternative<ast::Literal::Numeric>(lit->v) ||
                 std::holds_alternative<ast::Literal::String>(lit->v) ||
                 std::holds_alternative<ast::Literal::Blob>(lit->v));
}

// Compiles one key value into `reg`; a NULL key matches nothing. The key
// registers are written again for each seek (and shared by the bounds of a
// range), so a key that is constant as a whole is loaded in place; the
// constants inside a key that is not (`995` of `few + 995`) land in
// registers of their own and load once.
Result<void> emit_key_value(vdbe::ProgramBuilder& p, const TableReferences& tables, TranslateCtx& ctx,
                            const ast::Expr& e, size_t reg, BranchOffset loop_end) {
  // Take `b > 2 AND b < 5`: both bounds use one register. Were the 2 loaded once ahead of the
  // loops, a second entry of this loop would start its seek from the 5 left behind by the first.
  if (is_constant(e, ctx.resolver)) {
    QTRY(translate_expr_no_constant_opt(p, &tables, e, reg, ctx.resolver, NoConstantOptReason::RegisterReuse));
  } else {
    QTRY(translate_expr(p, &tables, e, reg, ctx.resolver));
  }
  // A comparison with NULL is true for no row, so the whole range is empty and the jump leaves the
  // loop instead of skipping one row.
  if (!never_null(e)) p.emit_insn(insn::IsNull{.reg = reg, .target_pc = loop_end});
  return {};
}

// The last key component into `reg`; whether there was one.
Result<bool> emit_last_component(vdbe::ProgramBuilder& p, const TableReferences& tables, TranslateCtx& ctx,
                                 const SeekKeyComponent& c, size_t reg, BranchOffset loop_end) {
  if (const auto* e = std::get_if<SeekKeyComponent::Expr>(&c.v)) {
    QTRY_VOID(emit_key_value(p, tables, ctx, *e->expr, reg, loop_end));
    return true;
  }
  if (std::holds_alternative<SeekKeyComponent::Null>(c.v)) {
    // A NULL asked for as a bound gets no IsNull check: it is a position in the index to compare
    // against, as NULL sorts below every other value.
    p.emit_insn(insn::Null{.dest = reg, .dest_end = std::nullopt});
    return true;
  }
  // The caller then compares one column fewer, so the register past the prefix is not read as part
  // of the key.
  return false;
}

// Index keys take the comparison's affinity before they are compared.
void emit_key_affinity(vdbe::ProgramBuilder& p, const SeekDef& def, const SeekKey& key, size_t first, size_t count) {
  // One letter per key register: the prefix columns in order, then the last component's when count
  // reaches past them. With a prefix of two, count 3 takes key.affinity and count 2 leaves it out.
  // 'A' asks for no conversion, so a string of nothing else needs no instruction.
  std::string letters;
  for (const auto& c : def.prefix) letters += affinity_letter(c.affinity().value_or(Affinity::Blob));
  if (letters.size() < count) letters += affinity_letter(key.affinity);
  letters.resize(count, 'A');
  if (letters.find_first_not_of('A') == std::string::npos) return;
  p.emit_insn(insn::Affinity{.start_reg = first, .count = count, .affinities = std::move(letters)});
}

// Tells on which side the NULLs lie. NULL sorts lowest, so entries with a NULL first column open
// an ascending index and close a descending one. A null pointer, meaning a walk by rowid, answers
// false.
bool first_column_desc(const std::shared_ptr<schema::Index>& ix) {
  return ix && !ix->columns.empty() && ix->columns[0].order == ast::SortOrder::Desc;
}

// Emits the seek to the first row and the test that ends the range. For `a = 1 AND b > 2 AND b <
// 5` on an index over (a, b), the key registers hold (1, 2) for SeekGT, then (1, 5) for IdxGE.
// loop_start is resolved after the seek and both keys, so an advance jumps back to the end test
// and repeats none of that work.
Result<void> emit_seek(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables, const SeekDef& def,
                       size_t cursor, const std::shared_ptr<schema::Index>& index, const LoopLabels& labels) {
  const bool is_index = index != nullptr;
  const bool fwd = def.iter_dir == IterationDirection::Forwards;
  const size_t n_prefix = def.prefix.size();
  // The extra register is reserved even when no bound has a last component: the start bound, the
  // end bound and the NULL markers below take turns in this block.
  const size_t key = p.alloc_registers(n_prefix + 1);
  const BranchOffset end = labels.loop_end;
  if (n_prefix > 0 || !is_none(def.start.last_component)) {
    for (size_t i = 0; i < n_prefix; ++i) {
      if (!def.prefix[i].eq) return Err(internal("a seek prefix entry is an equality"));
      QTRY_VOID(emit_key_value(p, tables, ctx, *def.prefix[i].eq->expr, key + i, end));
    }
    // k is the number of columns compared. With `a = 1` alone it is 1, and the seek looks at the
    // first column whatever the later ones hold.
    const size_t k = n_prefix + (QTRY(emit_last_component(p, tables, ctx, def.start.last_component, key + n_prefix,
                                                          end))
                                     ? 1
                                     : 0);
    if (is_index) emit_key_affinity(p, def, def.start, key, k);
    const auto op = def.start.op;
    switch (op.kind) {
      case SeekOp::Kind::GE:
        p.emit_insn(insn::SeekGE{is_index, op.eq_only, cursor, key, k, end});
        break;
      case SeekOp::Kind::GT: p.emit_insn(insn::SeekGT{is_index, cursor, key, k, end}); break;
      case SeekOp::Kind::LE:
        p.emit_insn(insn::SeekLE{is_index, op.eq_only, cursor, key, k, end});
        break;
      case SeekOp::Kind::LT: p.emit_insn(insn::SeekLT{is_index, cursor, key, k, end}); break;
    }
  } else if (fwd) {
    // No start bound, going forwards: an ascending index opens with its NULL entries, which no
    // range comparison accepts, so the walk starts just past them. Entries NULL, NULL, 3, 7 begin
    // at 3. Rowids are never NULL and a descending index has its NULLs last, so there a plain
    // Rewind will do.
    if (is_index && !first_column_desc(index)) {
      p.emit_insn(insn::Null{.dest = key, .dest_end = std::nullopt});
      p.emit_insn(insn::SeekGT{true, cursor, key, 1, end});
    } else {
      p.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
    }
  } else if (is_index && first_column_desc(index)) {
    // The mirror case: read backwards, a descending index would meet its NULLs first, so the seek
    // lands on the last entry before them.
    p.emit_insn(insn::Null{.dest = key, .dest_end = std::nullopt});
    p.emit_insn(insn::SeekLT{true, cursor, key, 1, end});
  } else {
    p.emit_insn(insn::Last{.cursor_id = cursor, .pc_if_empty = end});
  }

  if (n_prefix > 0 || !is_none(def.end.last_component)) {
    // The end value overwrites the start value in key + n_prefix. That works because the seek
    // above has already used it; computing this key any earlier would make the seek start from the
    // wrong bound.
    const size_t e = n_prefix + (QTRY(emit_last_component(p, tables, ctx, def.end.last_component, key + n_prefix,
                                                          end))
                                     ? 1
                                     : 0);
    // The prefix keys took their affinity before the seek.
    if (is_index && !is_none(def.end.last_component)) emit_key_affinity(p, def, def.end, key, e);
    QTRY_VOID(p.preassign_label_to_next_insn(labels.loop_start));
    // The operator names the comparison that stops the loop, not the one its rows satisfy: going
    // forwards, `b < 5` stops on GE and `b <= 5` on GT. Going backwards, a lower bound stops on LE
    // or LT.
    const auto op = def.end.op.kind;
    if (is_index) {
      switch (op) {
        case SeekOp::Kind::GE: p.emit_insn(insn::IdxGE{cursor, key, e, end}); break;
        case SeekOp::Kind::GT: p.emit_insn(insn::IdxGT{cursor, key, e, end}); break;
        case SeekOp::Kind::LE: p.emit_insn(insn::IdxLE{cursor, key, e, end}); break;
        case SeekOp::Kind::LT: p.emit_insn(insn::IdxLT{cursor, key, e, end}); break;
      }
    } else {
      // Without an index the rowid is read into a register for each row and compared there. A NULL
      // bound ends the loop through jump_if_null, and the numeric affinity lets a text bound such
      // as '8' compare as the number 8.
      const size_t r = p.alloc_register();
      p.emit_insn(insn::RowId{.cursor_id = cursor, .dest = r});
      const auto flags = vdbe::CmpInsFlags{}.jump_if_null().with_affinity(affinity_letter(Affinity::Numeric));
      const size_t rhs = key + n_prefix;
      switch (op) {
        case SeekOp::Kind::GE: p.emit_insn(insn::Ge{r, rhs, end, flags, std::nullopt}); break;
        case SeekOp::Kind::GT: p.emit_insn(insn::Gt{r, rhs, end, flags, std::nullopt}); break;
        case SeekOp::Kind::LE: p.emit_insn(insn::Le{r, rhs, end, flags, std::nullopt}); break;
        case SeekOp::Kind::LT: p.emit_insn(insn::Lt{r, rhs, end, flags, std::nullopt}); break;
      }
    }
    return {};
  }
  QTRY_VOID(p.preassign_label_to_next_insn(labels.loop_start));
  // No end bound, but the walk is heading for the NULL entries and has to stop at the first. In a
  // descending index holding 7, 3, NULL, a forward walk passes 7 and 3, then IdxGE against NULL
  // leaves. In the two other directions the NULLs were skipped at the start.
  if (is_index && fwd && first_column_desc(index)) {
    // With no prefix this register may still hold the start bound, so NULL is loaded again before
    // the comparison.
    p.emit_insn(insn::Null{.dest = key, .dest_end = std::nullopt});
    p.emit_insn(insn::IdxGE{cursor, key, 1, end});
  } else if (is_index && !fwd && !first_column_desc(index)) {
    p.emit_insn(insn::Null{.dest = key, .dest_end = std::nullopt});
    p.emit_insn(insn::IdxLE{cursor, key, 1, end});
  }
  return {};
}

// The values of an IN-list seek go into a one-column ephemeral index, each
// distinct value once, so that every row is found once; a list of
// constants is filled once per execution.
Result<size_t> open_in_list_cursor(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables,
                                   const JoinedTable& jt, const InSeekSource::LiteralList& list,
                                   const std::shared_ptr<schema::Index>& index) {
  // Returns the cursor of the filled index. Its column takes the collation of the searched index's
  // first column, so values equal under it merge: with NOCASE, 'a' and 'A' leave one entry. Two
  // entries would find the same rows twice.
  auto desc = std::make_shared<vdbe::IndexDesc>();
  desc->name = fmt::format("ephemeral_in_{}", jt.internal_id.id);
  vdbe::IndexColumnDesc col;
  col.name = "value";
  if (index && !index->columns.empty()) col.collation = index->columns[0].collation;
  desc->columns.push_back(std::move(col));
  desc->has_rowid = false;
  const size_t cursor = p.alloc_cursor_index(std::nullopt, std::move(desc));
  // The list may be filled once only if no value depends on another table's row or on a subquery's
  // result. `x IN (1, 2)` qualifies; `x IN (1, t.y)` does not, since t.y changes with the outer
  // row, and its code runs on each entry.
  bool constant = true;
  for (const auto& v : list.values) {
    if (expr_holds_subquery_result(*v)) {
      constant = false;
      continue;
    }
    const auto mask = QTRY(table_mask_from_expr(*v, tables, {}));
    if (!mask.empty()) constant = false;
  }
  const BranchOffset filled = p.allocate_label();
  // The jump passes over the open as well as the inserts, so a second entry finds the index as the
  // first one left it.
  if (constant) p.emit_insn(insn::Once{.target_pc_when_reentered = filled});
  p.emit_insn(insn::OpenEphemeral{.cursor_id = cursor, .is_table = false});
  const size_t value = p.alloc_register();
  const size_t record = p.alloc_register();
  const std::string aff(1, affinity_letter(list.affinity));
  for (const auto& v : list.values) {
    const BranchOffset skip = p.allocate_label();
    // All values go through one register. Were constants loaded ahead of the code, the list (3, 5)
    // would have both loads done before the first insert, and 5 would be inserted twice.
    QTRY(translate_expr_no_constant_opt(p, &tables, *v, value, ctx.resolver, NoConstantOptReason::InListEphemeral));
    // `x = NULL` is true for no row, so a NULL in the list is left out; a list of nothing but
    // NULLs gives an empty index.
    p.emit_insn(insn::IsNull{.reg = value, .target_pc = skip});
    // The affinity is applied before the value is stored, so under a numeric one 3 and '3' become
    // the same entry and the later seeks use converted values.
    p.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(value),
                                 .count = 1,
                                 .dest_reg = static_cast<uint16_t>(record),
                                 .index_name = std::nullopt,
                                 .affinity_str = aff == "A" ? std::nullopt : std::optional(aff)});
    // For (3, 5, 3) the second 3 is dropped without an error, which keeps the rows with 3 from
    // being returned twice.
    p.emit_insn(insn::IdxInsert{.cursor_id = cursor,
                                .record_reg = record,
                                .unpacked_start = value,
                                .unpacked_count = 1,
                                .flags = vdbe::IdxInsertFlags{vdbe::IdxInsertFlags::kIgnoreDuplicate}});
    QTRY_VOID(p.preassign_label_to_next_insn(skip));
  }
  QTRY_VOID(p.preassign_label_to_next_insn(filled));
  return cursor;
}

// Emits two nested loops: the outer one walks the distinct list values, the inner one the index
// entries equal to the current value. When a value is used up, control goes to next_value, which
// emit_loop_advance resolves; when the list is used up, it falls out of the loop.
Result<void> emit_in_seek(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables, size_t idx,
                          const Search::InSeek& seek) {
  const JoinedTable& jt = tables.joined_tables[idx];
  const auto& labels = ctx.loops[idx].labels;
  const auto* list = std::get_if<InSeekSource::LiteralList>(&seek.source.v);
  if (!list) return Err(TolveError::parse("an IN seek over a subquery is not supported yet"));
  const size_t values = QTRY(open_in_list_cursor(p, ctx, tables, jt, *list, seek.index));
  const auto [table_cursor, index_cursor] = resolve_cursors(p, jt);
  p.emit_insn(insn::NullRow{.cursor_id = values});
  // An empty value index ends the table's loop before any seek is made.
  p.emit_insn(insn::Rewind{.cursor_id = values, .pc_if_empty = labels.loop_end});
  const BranchOffset in_loop = p.allocate_label();
  QTRY_VOID(p.preassign_label_to_next_insn(in_loop));
  const size_t v = p.alloc_register();
  p.emit_insn(insn::Column{.cursor_id = values, .column = 0, .dest = v, .default_ = std::nullopt, .null_only = false, .lent = false});
  const BranchOffset next_value = p.allocate_label();
  p.emit_insn(insn::IsNull{.reg = v, .target_pc = next_value});
  // SeekGE lands on the first entry at or above v, and IdxGT turns away an entry above it. With
  // entries 3, 3, 7 and the list (3, 5), value 3 gives two rows and stops at 7; value 5 lands on 7
  // and is turned away at once. The test sits at loop_start because it must run for each entry.
  if (seek.index) {
    if (!index_cursor) return Err(internal("InSeek with index requires index cursor"));
    p.emit_insn(insn::SeekGE{true, false, *index_cursor, v, 1, next_value});
    QTRY_VOID(p.preassign_label_to_next_insn(labels.loop_start));
    p.emit_insn(insn::IdxGT{*index_cursor, v, 1, next_value});
    if (table_cursor) p.emit_insn(insn::DeferredSeek{*index_cursor, *table_cursor});
  } else {
    if (!table_cursor) return Err(internal("InSeek rowid requires table cursor"));
    // A rowid names at most one row, so there is no inner loop to walk: a miss goes to the next
    // value, and after a hit the advance does the same.
    p.emit_insn(insn::SeekRowid{.cursor_id = *table_cursor, .src_reg = v, .target_pc = next_value});
  }
  // emit_loop_advance needs these labels and the cursor to close the outer loop, and fails with an
  // internal error when they are not set.
  ctx.loops[idx].in_seek = InSeekMetadata{in_loop, next_value, values};
  return {};
}

// Fills an automatic index from the whole table, once per execution of
// the statement however often the loop is entered.
Result<void> emit_automatic_index_build(vdbe::ProgramBuilder& p, const JoinedTable& jt, const Search::Seek& seek,
                                        std::optional<size_t> table_cursor, size_t index_cursor) {
  // The rows come from the table cursor, so open_read_cursors opens one for an ephemeral index
  // even if the index holds every column the statement reads.
  if (!table_cursor) return Err(internal("an ephemeral index must have a source table cursor"));
  const auto& ix = *seek.index;
  const BranchOffset done = p.allocate_label();
  p.emit_insn(insn::Once{.target_pc_when_reentered = done});
  p.emit_insn(insn::OpenAutoindex{.cursor_id = index_cursor});
  const BranchOffset row = p.allocate_label();
  // An empty table jumps to done with the index already open, so the seek that follows runs on an
  // empty index.
  p.emit_insn(insn::Rewind{.cursor_id = *table_cursor, .pc_if_empty = done});
  QTRY_VOID(p.preassign_label_to_next_insn(row));
  // The rowid goes into the last register: three columns and a rowid make n = 4, with the rowid in
  // key + 3.
  const size_t n = ix.columns.size() + (ix.has_rowid ? 1 : 0);
  const size_t key = p.alloc_registers(n);
  for (size_t i = 0; i < ix.columns.size(); ++i) {
    QTRY_VOID(p.emit_column_or_rowid(*table_cursor, ix.columns[i].pos_in_table, key + i));
  }
  if (ix.has_rowid) p.emit_insn(insn::RowId{.cursor_id = *table_cursor, .dest = key + n - 1});
  const size_t record = p.alloc_register();
  // MakeRecord takes its registers as 16-bit numbers, so larger ones are refused before the casts
  // below could cut them short.
  if (key + n > 65535 || record > 65535) return Err(internal("value exceeds u16::MAX"));
  // The stored keys get affinities derived from the seek definition, so that the index compares
  // its entries on the same footing as the seek keys.
  auto affinities = synthesized_seek_affinity_str(ix.columns.size(), ix.has_rowid, seek.seek_def);
  p.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(key),
                               .count = static_cast<uint16_t>(n),
                               .dest_reg = static_cast<uint16_t>(record),
                               .index_name = ix.name,
                               .affinity_str = affinities ? std::optional(**affinities) : std::nullopt});
  p.emit_insn(insn::IdxInsert{.cursor_id = index_cursor,
                              .record_reg = record,
                              .unpacked_start = key,
                              .unpacked_count = static_cast<uint16_t>(n),
                              .flags = vdbe::IdxInsertFlags{}});
  p.emit_insn(insn::Next{.cursor_id = *table_cursor, .pc_if_next = row});
  QTRY_VOID(p.preassign_label_to_next_insn(done));
  (void)jt;
  return {};
}

// Each catalog object's description is built once and shared by the
// programs compiled on this thread that read it: a published object never
// changes (a change to the catalog replaces the object with a copy), so the
// object's identity names its description. A few slots, each holding the
// last object whose address fell to it; the slot watches the object
// through a weak reference, so a freed object's slot cannot match the
// object made after it.
template <class Object, class Desc>
class DescCache {
 public:
  // Returns the cached description if the slot still belongs to this very object, otherwise builds
  // one and takes the slot over. An object must not be changed once it has been passed in, because
  // a hit does not look at its contents again.
  template <class Build>
  std::shared_ptr<const Desc> get(const std::shared_ptr<Object>& object, Build&& build) {
    // The low six bits are dropped since alignment makes them vary little. Address 0x1040 gives 65
    // and so slot 1; 0x2040 gives 129 and also slot 1, so these two objects keep replacing each
    // other, which costs a rebuild but gives no wrong result.
    Slot& s = slots_[(reinterpret_cast<uintptr_t>(object.get()) >> 6) % kSlots];
    // The address alone is not enough, as a new object may reuse a freed one's memory. The two
    // owner_before tests are both false only when the pointers share a control block, and the weak
    // reference keeps the old control block from being reused.
    if (s.object == object.get() && s.desc && !s.owner.owner_before(object) && !object.owner_before(s.owner)) {
      return s.desc;
    }
    std::shared_ptr<const Desc> d = build();
    // The slot is written after build has returned, so a build that throws leaves the former entry
    // whole.
    s = Slot{object.get(), object, d};
    return d;
  }

 private:
  static constexpr size_t kSlots = 64;
  struct Slot {
    // Used for comparison only and never dereferenced: the object may be gone while the slot still
    // holds its address.
    const Object* object = nullptr;
    std::weak_ptr<Object> owner;
    // A strong reference: the description outlives its object here until another object takes the
    // slot.
    std::shared_ptr<const Desc> desc;
  };
  std::array<Slot, kSlots> slots_{};
};

// Translates a catalog table into the form cursors work with. Column i keeps its declared position
// in the list, while storage_pos says where its value lies in the record; the two may differ.
std::shared_ptr<const vdbe::TableDesc> build_table_desc(const std::shared_ptr<schema::BTreeTable>& t) {
  auto d = std::make_shared<vdbe::TableDesc>();
  d->name = t->name;
  d->has_rowid = t->has_rowid;
  const auto layout = schema::ColumnLayout::from_btree(*t);
  d->columns.reserve(t->columns.size());
  for (size_t i = 0; i < t->columns.size(); ++i) {
    const auto& c = t->columns[i];
    vdbe::TableColumnDesc cd;
    cd.name = c.name;
    cd.collation = c.declared_collation();
    cd.is_rowid_alias = c.is_rowid_alias();
    // A generated column gets no storage position, so storage_pos has to be checked before it is
    // used to read a record.
    if (!c.is_generated()) cd.storage_pos = layout.physical(i);
    cd.default_value = short_row_default(c);
    d->columns.push_back(std::move(cd));
  }
  if (!t->has_rowid) {
    // The table's B-tree is keyed by its primary key, stored first in key
    // order; the other columns ride along in the same record.
    auto pk = std::make_shared<vdbe::IndexDesc>();
    pk->name = t->name;
    pk->has_rowid = false;
    pk->unique = true;
    // Columns are listed in key order, which need not be their order in the table. A name the
    // table does not know still gets an entry, without a collation.
    for (const auto& [name, order] : t->primary_key_columns) {
      const auto col = t->get_column(name);
      pk->columns.push_back(
          vdbe::IndexColumnDesc{name, order, col ? col->second->declared_collation() : std::nullopt});
    }
    d->primary_key = std::move(pk);
  }
  return d;
}

std::shared_ptr<const vdbe::IndexDesc> build_index_desc(const std::shared_ptr<schema::Index>& ix) {
  auto d = std::make_shared<vdbe::IndexDesc>();
  d->name = ix->name;
  d->has_rowid = ix->has_rowid;
  d->unique = ix->unique;
  // The description shares ownership of the index, so a cached one keeps the index alive until its
  // slot is taken by another.
  d->schema = ix;
  d->columns.reserve(ix->columns.size());
  for (const auto& c : ix->columns) d->columns.push_back(vdbe::IndexColumnDesc{c.name, c.order, c.collation});
  return d;
}

}  // namespace

// Without a thread slot the description is built afresh, so callers get a valid one either way but
// must not count on getting the same pointer twice.
std::shared_ptr<const vdbe::TableDesc> table_desc(const std::shared_ptr<schema::BTreeTable>& t) {
  auto* cache = quarn_common::thread_slot<DescCache<schema::BTreeTable, vdbe::TableDesc>>();
  return cache ? cache->get(t, [&] { return build_table_desc(t); }) : build_table_desc(t);
}

// Two calls for the same ephemeral index return two different objects, so compare what
// descriptions say and not their addresses.
std::shared_ptr<const vdbe::IndexDesc> index_desc(const std::shared_ptr<schema::Index>& ix) {
  // An automatic index lives for one statement; an index method's state
  // stays with its index, which a description would keep alive.
  if (ix->ephemeral || ix->index_method) return build_index_desc(ix);
  auto* cache = quarn_common::thread_slot<DescCache<schema::Index, vdbe::IndexDesc>>();
  return cache ? cache->get(ix, [&] { return build_index_desc(ix); }) : build_index_desc(ix);
}

// Returns the table cursor, then the index cursor, each empty when none was allocated. An empty
// table cursor beside an index cursor means that the index covers the columns needed, and callers
// then leave out the DeferredSeek. The internal id keeps two uses of one table in a statement
// apart.
std::pair<std::optional<size_t>, std::optional<size_t>> resolve_cursors(const vdbe::ProgramBuilder& p,
                                                                        const JoinedTable& jt) {
  std::optional<size_t> index;
  if (const auto& ix = jt.op.index()) {
    index = p.resolve_cursor_id_safe(vdbe::CursorKey::index_of(jt.internal_id.id, index_desc(ix)));
  }
  return {p.resolve_cursor_id_safe(vdbe::CursorKey::table(jt.internal_id.id)), index};
}

// Allocates and opens what the loop reads through; it has to run before emit_loop_head, which
// looks these cursors up and fails where a needed one is missing.
Result<void> open_read_cursors(vdbe::ProgramBuilder& p, const JoinedTable& jt) {
  if (jt.table.subquery()) {
    // A materialized subquery sought through an automatic index: the loop
    // head opens and fills it from the materialized rows.
    const auto& ix = jt.op.index();
    // A subquery that is not sought through an automatic index needs no cursor from here.
    if (!ix || !ix->ephemeral) return {};
    auto desc = index_desc(ix);
    // Written straight into, it was opened with the subquery.
    (void)p.alloc_cursor_id_keyed_if_not_exists(vdbe::CursorKey::index_of(jt.internal_id.id, desc),
                                                vdbe::CursorType::index(desc));
    return {};
  }
  if (const auto* vt = jt.table.virtual_table()) {
    std::vector<std::optional<std::string>> names;
    for (const auto& c : (*vt)->columns) names.push_back(c.name);
    const size_t cursor = QTRY(p.alloc_cursor_id_keyed(
        vdbe::CursorKey::table(jt.internal_id.id),
        vdbe::CursorType{vdbe::CursorType::VirtualTable{(*vt)->name, std::move(names), *vt}}));
    p.emit_insn(insn::VOpen{.cursor_id = cursor});
    return {};
  }
  const auto* bt = jt.table.btree();
  if (!bt) return Err(TolveError::parse(fmt::format("reading {} this way is not supported yet", jt.identifier)));
  if (const auto* q = jt.op.index_method_query()) {
    // The method finds the rowids; the rows are read from the table.
    const size_t table = QTRY(p.alloc_cursor_id_keyed(vdbe::CursorKey::table(jt.internal_id.id),
                                                      vdbe::CursorType::table(table_desc(*bt))));
    p.emit_insn(insn::OpenRead{.cursor_id = table, .root_page = (*bt)->root_page, .db = jt.database_id});
    auto desc = index_desc(q->index);
    const size_t method = QTRY(p.alloc_cursor_id_keyed(
        vdbe::CursorKey::index_of(jt.internal_id.id, desc),
        vdbe::CursorType{vdbe::CursorType::IndexMethod{q->index->name, q->index->index_method}}));
    p.emit_insn(insn::OpenRead{.cursor_id = method, .root_page = 0, .db = jt.database_id});
    return {};
  }
  const auto& ix = jt.op.index();
  const bool rowid_only = jt.op.search() && !ix;
  // A statement that writes the rows as its loop meets them has opened
  // the cursors it writes through; the loop walks those.
  const bool writes = p.loop_writes_table == jt.internal_id.id;
  // An automatic index is filled from the table cursor.
  if ((!ix || rowid_only || ix->ephemeral || !jt.index_is_covering(*ix)) &&
      !(writes && p.resolve_cursor_id_safe(vdbe::CursorKey::table(jt.internal_id.id)))) {
    // A table cursor is needed when there is no index, when the index still has to be filled, or
    // when it lacks a column the statement reads. A persistent covering index gets none.
    const vdbe::CursorKey key = vdbe::CursorKey::table(jt.internal_id.id);
    const int64_t root = (*bt)->root_page;
    // A shared cursor saves the allocation but nothing else: OpenRead and note_read_cursor are
    // still emitted or called for it.
    auto shared = p.take_shared_read_cursor(root, jt.database_id, key);
    const size_t cursor =
        shared ? *shared : QTRY(p.alloc_cursor_id_keyed(key, vdbe::CursorType::table(table_desc(*bt))));
    p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = root, .db = jt.database_id});
    p.note_read_cursor(cursor, root, jt.database_id, false);
  }
  if (ix && !(writes && p.resolve_cursor_id_safe(vdbe::CursorKey::index_of(jt.internal_id.id, index_desc(ix))))) {
    auto desc = index_desc(ix);
    const vdbe::CursorKey key = vdbe::CursorKey::index_of(jt.internal_id.id, desc);
    // The loop head opens and fills an automatic index.
    auto shared = ix->ephemeral ? std::nullopt : p.take_shared_read_cursor(ix->root_page, jt.database_id, key);
    const size_t cursor = shared ? *shared : QTRY(p.alloc_cursor_id_keyed(key, vdbe::CursorType::index(desc)));
    // An ephemeral index has no pages to open for reading at this point; its cursor is allocated
    // and nothing more.
    if (!ix->ephemeral) {
      p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = ix->root_page, .db = jt.database_id});
      p.note_read_cursor(cursor, ix->root_page, jt.database_id, true);
    }
  }
  if (const auto* multi = std::get_if<MultiIndexScanOp>(&jt.op.v)) {
    for (const auto& b : multi->branches) {
      // A branch without an index seeks by rowid through the table cursor.
      if (!b.index) continue;
      auto desc = index_desc(b.index);
      const vdbe::CursorKey key = vdbe::CursorKey::index_of(jt.internal_id.id, desc);
      // Two branches over one index, as in `a = 1 OR a = 5`, share a cursor. They can, because the
      // branches run one after the other and each begins with its own seek.
      if (p.resolve_cursor_id_safe(key)) continue;
      const size_t cursor = QTRY(p.alloc_cursor_id_keyed(key, vdbe::CursorType::index(desc)));
      p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = b.index->root_page, .db = jt.database_id});
    }
  }
  return {};
}

namespace {

// A multi-index scan: every branch's seek adds its rowids to a row set,
// which the loop then reads in rowid order, each row once. For an
// intersection, each branch after the first keeps a rowid only when the
// set of the branch before holds it, filling the other of two sets; the
// set it tested is emptied for the branch after it.
Result<void> emit_multi_index_head(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables,
                                   const JoinedTable& jt, const MultiIndexScanOp& op, const LoopLabels& labels,
                                   size_t table_cursor) {
  // The whole set is gathered before the first row is handed out, so a row that matches several
  // branches of a union comes out once. A union uses one register for its set; an intersection
  // needs two, one to test and one to fill.
  const bool intersect = std::holds_alternative<SetOperation::Intersection>(op.set_op.v);
  const size_t rowid = p.alloc_register();
  const size_t first = p.alloc_register();
  const size_t second = intersect ? p.alloc_register() : first;
  // NULL empties a row set: each run of the loop starts afresh.
  p.emit_insn(insn::Null{.dest = first, .dest_end = std::nullopt});
  if (intersect) p.emit_insn(insn::Null{.dest = second, .dest_end = std::nullopt});
  size_t current = first;
  size_t previous = second;
  const size_t n = op.branches.size();
  for (size_t j = 0; j < n; ++j) {
    const auto& b = op.branches[j];
    // The first branch has filled `first`; from here the second tests it and fills `second`. With
    // three branches the roles are swapped back after the second, so the third tests `second` and
    // the result ends up in `first`.
    if (intersect && j == 1) std::swap(current, previous);
    size_t cursor = table_cursor;
    if (b.index) {
      auto c = p.resolve_cursor_id_safe(vdbe::CursorKey::index_of(jt.internal_id.id, index_desc(b.index)));
      if (!c) return Err(internal(fmt::format("Cursor not found: {}", b.index->name)));
      cursor = *c;
    }
    // Adds the rowid in `rowid` to the current set, or, past the first
    // branch of an intersection, only when the previous set holds it.
    auto add = [&](BranchOffset skip) -> Result<void> {
      // Captured by reference, current and previous have the roles of this round. A rowid that is
      // not in the earlier set goes to skip, the point where the branch moves to its next entry.
      if (intersect && j > 0) {
        const BranchOffset found = p.allocate_label();
        p.emit_insn(insn::RowSetTest{.rowset_reg = previous, .pc_if_found = found, .value_reg = rowid, .batch = -1});
        p.emit_insn(insn::Goto{.target_pc = skip});
        QTRY_VOID(p.preassign_label_to_next_insn(found));
      }
      p.emit_insn(insn::RowSetAdd{.rowset_reg = current, .value_reg = rowid});
      return {};
    };
    if (const auto* in = std::get_if<MultiIndexBranchAccess::InSeek>(&b.access.v)) {
      const auto* list = std::get_if<InSeekSource::LiteralList>(&in->source.v);
      if (!list) return Err(internal("a multi-index IN branch reads a list"));
      const size_t values = QTRY(open_in_list_cursor(p, ctx, tables, jt, *list, b.index));
      // These labels belong to the branch alone: an empty list ends this branch, and the code goes
      // on with the next one.
      const BranchOffset done = p.allocate_label();
      const BranchOffset value_loop = p.allocate_label();
      const BranchOffset next_value = p.allocate_label();
      p.emit_insn(insn::NullRow{.cursor_id = values});
      p.emit_insn(insn::Rewind{.cursor_id = values, .pc_if_empty = done});
      QTRY_VOID(p.preassign_label_to_next_insn(value_loop));
      const size_t v = p.alloc_register();
      p.emit_insn(insn::Column{.cursor_id = values, .column = 0, .dest = v,
                               .default_ = std::nullopt, .null_only = false, .lent = false});
      p.emit_insn(insn::IsNull{.reg = v, .target_pc = next_value});
      if (b.index) {
        const BranchOffset entry = p.allocate_label();
        const BranchOffset next_entry = p.allocate_label();
        // The same walk as in emit_in_seek, except that each entry found leaves its rowid in the
        // set instead of running the loop's body.
        p.emit_insn(insn::SeekGE{true, false, cursor, v, 1, next_value});
        QTRY_VOID(p.preassign_label_to_next_insn(entry));
        p.emit_insn(insn::IdxGT{cursor, v, 1, next_value});
        p.emit_insn(insn::IdxRowId{.cursor_id = cursor, .dest = rowid});
        QTRY_VOID(add(next_entry));
        QTRY_VOID(p.preassign_label_to_next_insn(next_entry));
        p.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = entry});
      } else {
        p.emit_insn(insn::SeekRowid{.cursor_id = table_cursor, .src_reg = v, .target_pc = next_value});
        p.emit_insn(insn::RowId{.cursor_id = table_cursor, .dest = rowid});
        // With at most one row per value, a rowid that is turned away goes straight on to the next
        // value.
        QTRY_VOID(add(next_value));
      }
      QTRY_VOID(p.preassign_label_to_next_insn(next_value));
      p.emit_insn(insn::Next{.cursor_id = values, .pc_if_next = value_loop});
      QTRY_VOID(p.preassign_label_to_next_insn(done));
    } else {
      const auto& seek = std::get<MultiIndexBranchAccess::Seek>(b.access.v);
      // The branch gets labels of its own so that a NULL key or an empty range ends the branch and
      // not the whole loop: `a = NULL OR b = 2` still finds the rows where b is 2.
      const LoopLabels branch{p.allocate_label(), p.allocate_label(), p.allocate_label()};
      QTRY_VOID(emit_seek(p, ctx, tables, seek.seek_def, cursor, b.index, branch));
      if (b.index) {
        p.emit_insn(insn::IdxRowId{.cursor_id = cursor, .dest = rowid});
      } else {
        p.emit_insn(insn::RowId{.cursor_id = cursor, .dest = rowid});
      }
      QTRY_VOID(add(branch.next));
      QTRY_VOID(p.preassign_label_to_next_insn(branch.next));
      // The step has to follow the direction of the seek, whose end test is written for that
      // direction.
      if (seek.seek_def.iter_dir == IterationDirection::Backwards) {
        p.emit_insn(insn::Prev{.cursor_id = cursor, .pc_if_prev = branch.loop_start});
      } else {
        p.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = branch.loop_start});
      }
      QTRY_VOID(p.preassign_label_to_next_insn(branch.loop_end));
    }
    // After the last branch nothing is cleared or swapped, so current is still the set just filled
    // and is the one read below.
    if (intersect && j > 0 && j + 1 < n) {
      p.emit_insn(insn::Null{.dest = previous, .dest_end = std::nullopt});
      std::swap(current, previous);
    }
  }
  // RowSetRead takes the smallest rowid out of the set, so jumping back to loop_start is all the
  // advance has to do. A rowid whose row is not found also goes back there for the next one.
  QTRY_VOID(p.preassign_label_to_next_insn(labels.loop_start));
  p.emit_insn(insn::RowSetRead{.rowset_reg = current, .pc_if_empty = labels.loop_end, .dest_reg = rowid});
  p.emit_insn(insn::SeekRowid{.cursor_id = table_cursor, .src_reg = rowid, .target_pc = labels.loop_start});
  return {};
}

}  // namespace

// Picks the way in by the table's operation. Each way jumps to loop_end when there is nothing to
// read, or to next when a single lookup misses, and emit_loop_advance must take the matching
// branch for the same operation.
Result<void> emit_loop_head(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables, size_t idx) {
  const JoinedTable& jt = tables.joined_tables[idx];
  const auto& labels = ctx.loops[idx].labels;
  const auto [table_cursor, index_cursor] = resolve_cursors(p, jt);
  if (jt.table.subquery() && !jt.op.search()) return emit_subquery_loop_head(p, jt, labels.loop_start, labels.loop_end);
  if (const auto* scan = jt.op.scan()) {
    if (const auto* v = std::get_if<Scan::VirtualTable>(&scan->v)) {
      if (!table_cursor) return Err(internal("a virtual table's cursor is open"));
      // The arguments are computed on every entry of the loop: they may read
      // the row of an outer table.
      const size_t args = p.alloc_registers(std::max<size_t>(v->constraints.size(), 1));
      for (size_t k = 0; k < v->constraints.size(); ++k) {
        QTRY(translate_expr_no_constant_opt(p, &tables, v->constraints[k], args + k, ctx.resolver,
                                            NoConstantOptReason::RegisterReuse));
      }
      std::optional<size_t> idx_str;
      if (v->idx_str) {
        idx_str = p.alloc_register();
        p.emit_insn(insn::String8{.value = *v->idx_str, .dest = *idx_str});
      }
      p.emit_insn(insn::VFilter{.cursor_id = *table_cursor,
                                .pc_if_empty = labels.loop_end,
                                .arg_count = v->constraints.size(),
                                .args_reg = args,
                                .idx_str = idx_str,
                                .idx_num = static_cast<size_t>(static_cast<int64_t>(v->idx_num))});
      // loop_start lies past the filter: VNext continues the running scan, while a jump back to
      // VFilter would start it over.
      QTRY_VOID(p.preassign_label_to_next_insn(labels.loop_start));
      return {};
    }
    const auto* b = std::get_if<Scan::BTreeTable>(&scan->v);
    if (!b) return Err(TolveError::parse(fmt::format("reading {} this way is not supported yet", jt.identifier)));
    // If there is an index cursor the scan walks the index and so returns rows in index order;
    // otherwise it walks the table.
    const auto c = index_cursor ? index_cursor : table_cursor;
    if (!c) return Err(internal("Either ephemeral or index or table cursor must be opened"));
    if (b->iter_dir == IterationDirection::Backwards) {
      p.emit_insn(insn::Last{.cursor_id = *c, .pc_if_empty = labels.loop_end});
    } else {
      p.emit_insn(insn::Rewind{.cursor_id = *c, .pc_if_empty = labels.loop_end});
    }
    QTRY_VOID(p.preassign_label_to_next_insn(labels.loop_start));
    // Emitted after loop_start so that it runs for every entry. It ties the table cursor to the
    // entry's row and leaves the actual seek until a column is read that the index lacks.
    if (index_cursor && table_cursor) p.emit_insn(insn::DeferredSeek{*index_cursor, *table_cursor});
    return {};
  }
  if (const auto* q = jt.op.index_method_query()) {
    if (!index_cursor || !table_cursor) return Err(internal("an index-method query has its cursors open"));
    // The pattern number, then the pattern's arguments, computed on every
    // entry of the loop.
    const size_t args = p.alloc_registers(q->arguments.size() + 1);
    p.emit_insn(insn::Integer{.value = static_cast<int64_t>(q->pattern_idx), .dest = args});
    for (size_t k = 0; k < q->arguments.size(); ++k) {
      QTRY(translate_expr_no_constant_opt(p, &tables, q->arguments[k], args + 1 + k, ctx.resolver,
                                          NoConstantOptReason::RegisterReuse));
    }
    p.emit_insn(insn::IndexMethodQuery{.db = jt.database_id, .cursor_id = *index_cursor, .start_reg = args,
                                       .count_reg = q->arguments.size() + 1, .pc_if_empty = labels.loop_end});
    QTRY_VOID(p.preassign_label_to_next_insn(labels.loop_start));
    const size_t rowid = p.alloc_register();
    p.emit_insn(insn::IdxRowId{.cursor_id = *index_cursor, .dest = rowid});
    // A miss goes to next and not to loop_end, since later results of the query may still have
    // their rows.
    p.emit_insn(insn::SeekRowid{.cursor_id = *table_cursor, .src_reg = rowid, .target_pc = labels.next});
    return {};
  }
  if (const auto* multi = std::get_if<MultiIndexScanOp>(&jt.op.v)) {
    if (!table_cursor) return Err(internal("a union scan reads its rows through the table cursor"));
    return emit_multi_index_head(p, ctx, tables, jt, *multi, labels, *table_cursor);
  }
  const auto* search = jt.op.search();
  if (!search) return Err(TolveError::parse(fmt::format("reading {} this way is not supported yet", jt.identifier)));
  // At most one row can match, so there is no loop_start to resolve, and a miss goes to next,
  // where the advance emits no jump back.
  if (const auto* eq = std::get_if<Search::RowidEq>(&search->v)) {
    if (!table_cursor) return Err(internal("Search::RowidEq requires a table cursor"));
    const size_t r = p.alloc_register();
    QTRY(translate_expr(p, &tables, *eq->cmp_expr, r, ctx.resolver));
    p.emit_insn(insn::SeekRowid{.cursor_id = *table_cursor, .src_reg = r, .target_pc = labels.next});
    return {};
  }
  if (const auto* seek = std::get_if<Search::Seek>(&search->v)) {
    const auto c = seek->index ? index_cursor : table_cursor;
    if (!c) return Err(internal("Either ephemeral or index or table cursor must be opened"));
    // A subquery written straight into its index has no table to fill it from.
    const bool direct = jt.table.subquery() && !table_cursor;
    if (seek->index && seek->index->ephemeral && !direct) {
      // The build has to come before the seek, which reads the index it fills.
      QTRY_VOID(emit_automatic_index_build(p, jt, *seek, table_cursor, *c));
    }
    QTRY_VOID(emit_seek(p, ctx, tables, seek->seek_def, *c, seek->index, labels));
    if (index_cursor && table_cursor) p.emit_insn(insn::DeferredSeek{*index_cursor, *table_cursor});
    // A subquery's columns are read into its result registers.
    if (jt.table.subquery()) QTRY_VOID(emit_subquery_row(p, jt, direct ? index_cursor : std::nullopt));
    return {};
  }
  return emit_in_seek(p, ctx, tables, idx, std::get<Search::InSeek>(search->v));
}

// Must be emitted after the body of the loop. It resolves next, the target for rows that fail a
// condition, then steps the cursor the head positioned; when no row is left, control falls through
// past the loop.
Result<void> emit_loop_advance(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables,
                               size_t idx) {
  const JoinedTable& jt = tables.joined_tables[idx];
  const auto& labels = ctx.loops[idx].labels;
  const auto [table_cursor, index_cursor] = resolve_cursors(p, jt);
  QTRY_VOID(p.preassign_label_to_next_insn(labels.next));
  if (jt.table.subquery() && !jt.op.search()) return emit_subquery_loop_advance(p, jt, labels.loop_start);
  // The RowSetRead at loop_start fetches the next rowid and also ends the loop, so there is no
  // cursor to step here.
  if (std::holds_alternative<MultiIndexScanOp>(jt.op.v)) {
    p.emit_insn(insn::Goto{.target_pc = labels.loop_start});
    return {};
  }
  if (jt.op.index_method_query()) {
    if (!index_cursor) return Err(internal("an index-method query has its cursors open"));
    p.emit_insn(insn::Next{.cursor_id = *index_cursor, .pc_if_next = labels.loop_start});
    return {};
  }
  std::optional<size_t> cursor;
  IterationDirection dir = IterationDirection::Forwards;
  if (const auto* scan = jt.op.scan()) {
    if (std::holds_alternative<Scan::VirtualTable>(scan->v)) {
      if (!table_cursor) return Err(internal("a virtual table's cursor is open"));
      p.emit_insn(insn::VNext{.cursor_id = *table_cursor, .pc_if_next = labels.loop_start});
      return {};
    }
    // The same choice of cursor as in the head; stepping the other one would leave the walked
    // cursor on its first row.
    cursor = index_cursor ? index_cursor : table_cursor;
    if (const auto* b = std::get_if<Scan::BTreeTable>(&scan->v)) dir = b->iter_dir;
  } else if (const auto* search = jt.op.search()) {
    // A single lookup has nothing to repeat: next is resolved and control runs on out of the loop.
    if (std::holds_alternative<Search::RowidEq>(search->v)) return {};
    if (const auto* seek = std::get_if<Search::Seek>(&search->v)) {
      cursor = seek->index ? index_cursor : table_cursor;
      dir = seek->seek_def.iter_dir;
    } else {
      const auto& in = std::get<Search::InSeek>(search->v);
      const auto& meta = ctx.loops[idx].in_seek;
      if (!meta) return Err(internal("InSeek must have metadata"));
      // First the inner step: while the index has entries it returns to loop_start, where IdxGT
      // checks that they still equal the value. When they run out, control falls into next_value,
      // so this order of the two steps matters.
      if (in.index) p.emit_insn(insn::Next{.cursor_id = *index_cursor, .pc_if_next = labels.loop_start});
      QTRY_VOID(p.preassign_label_to_next_insn(meta->label_next_value));
      p.emit_insn(insn::Next{.cursor_id = meta->value_cursor, .pc_if_next = meta->label_in_loop});
      return {};
    }
  }
  if (!cursor) return Err(internal("Either ephemeral or index or table cursor must be opened"));
  // The direction has to be the one the head used: a walk begun with Last or a backward seek goes
  // on with Prev, otherwise it would run off the end after one row.
  if (dir == IterationDirection::Backwards) {
    p.emit_insn(insn::Prev{.cursor_id = *cursor, .pc_if_prev = labels.loop_start});
  } else {
    p.emit_insn(insn::Next{.cursor_id = *cursor, .pc_if_next = labels.loop_start});
  }
  return {};
}

}  // namespace quarn_core::translate
