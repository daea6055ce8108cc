// SorterOpen, SorterInsert, SorterTopCheck, SorterSort, SorterNext,
// SorterData and SorterCompare drive the Sorter in a sorter cursor's slot. They keep no
// progress of their own: after an I/O wait the same instruction runs again
// and the sorter resumes where it stopped.
#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/record_compare.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/handlers_internal.h"
#include "quarn_core/vdbe/sort_comparator.h"
#include "quarn_core/vdbe/sorter.h"

namespace quarn_core::vdbe {

namespace {

// This is also the size assumed when there is no pager, when the header is shorter than 18 bytes,
// or when its size field is zero.
constexpr size_t kDefaultPageSize = 4096;

// Kept out of line so that sorter_at, which is inlined into the handlers, carries just a call on
// its failure path.
[[gnu::cold, gnu::noinline]] TolveError not_a_sorter_cursor() {
  return TolveError::internal("Cursor is not a sorter cursor");
}

// Gives a borrowed pointer: the cursor slot keeps ownership. A bad slot id fails in cursor_slot,
// and a slot holding another kind of cursor fails with the error above.
[[gnu::always_inline]] inline Result<Sorter*> sorter_at(ProgramState& s, size_t id) {
  Cursor* c = QTRY(cursor_slot(s, id));
  if (Sorter* so = c->sorter_if()) [[likely]]
    return so;
  return Err(not_a_sorter_cursor());
}

// Copies a record into a record that may already own storage, reusing it.
Result<void> copy_record(std::optional<ImmutableRecord>& dst, const ImmutableRecord& src) {
  // An empty destination gets a record first; one that is already there is kept, so that its
  // storage can serve the new payload.
  if (!dst) dst.emplace();
  dst->invalidate();
  return dst->start_serialization(src.get_payload());
}

// The page size from the database header: 1 stands for 65536, and a header
// that cannot be read counts as 4096 pages.
Result<std::optional<size_t>> header_page_size(const PagerRef& pager, std::optional<io::Completion>& wait) {
  if (!pager) return std::optional<size_t>(kDefaultPageSize);
  auto page = pager->read_header_page();
  // A read error is not passed on, so opening a sorter does not fail because of the header.
  if (!page) return std::optional<size_t>(kDefaultPageSize);
  // A successful result with no value means "wait": the completion travels in the out parameter,
  // and the caller must test for the empty value before using the size.
  if (page->is_io()) {
    wait = page->completions().single;
    return std::optional<size_t>();
  }
  std::span<const uint8_t> h = page->value()->get_contents();
  // The size field is bytes 16 and 17, so 18 bytes are the least that can be indexed here.
  if (h.size() < 18) return std::optional<size_t>(kDefaultPageSize);
  // The field is big-endian: bytes 0x10 0x00 give 4096.
  const size_t raw = (size_t{h[16]} << 8) | h[17];
  return std::optional<size_t>(raw == 1 ? 65536 : (raw == 0 ? kDefaultPageSize : raw));
}

// Negative cache_size n: n KiB; otherwise n pages.
uint64_t sort_budget(int32_t cache_size, size_t page_size) {
  // Widened before the sign change, because negating the smallest int32_t would overflow. A
  // cache_size of -2000 gives 2000 * 1024 = 2048000 bytes.
  if (cache_size < 0) return static_cast<uint64_t>(-static_cast<int64_t>(cache_size)) * 1024;
  // 100 pages of 4096 bytes give 409600; a cache_size of 0 gives a budget of 0.
  return static_cast<uint64_t>(cache_size) * page_size;
}

// The header read is the one step that can wait, and it comes before anything is built, so a
// repeated run simply starts over. The cursor slot is filled last: an error on the way leaves its
// previous content in place.
Result<InsnStep> op_sorter_open(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& pager) {
  const auto* i = QTRY(insn_as<insn::SorterOpen>(insn));
  std::optional<io::Completion> wait;
  const std::optional<size_t> page_size = QTRY(header_page_size(pager, wait));
  if (!page_size) return InsnStep::io(s, std::move(*wait));
  const Connection& conn = *p.connection;
  const uint64_t budget = sort_budget(conn.cache_size.load(), *page_size);

  std::vector<SortOrder> order;
  std::vector<CollationSeq> collations;
  std::vector<std::optional<NullsOrder>> nulls;
  // Splits the key description into three vectors that share one index per key column. A missing
  // collation becomes binary here, while a missing NULL order is handed on as missing.
  for (const auto& [o, c, n] : i->order_collations_nulls) {
    order.push_back(o);
    collations.push_back(c.value_or(CollationSeq::binary()));
    nulls.push_back(n);
  }
  std::vector<SortComparator> comparators(order.size());
  // The first match wins: a given comparator, then a comparator function, then a custom collation.
  // Both instruction lists may be shorter than the key, hence the bounds checks. A column that
  // matches none keeps its default-constructed comparator.
  for (size_t k = 0; k < order.size(); ++k) {
    if (k < i->comparators.size() && i->comparators[k]) {
      comparators[k] = make_sort_comparator(*i->comparators[k]);
    } else if (k < i->comparator_funcs.size() && i->comparator_funcs[k]) {
      comparators[k] = less_than_function_comparator(*i->comparator_funcs[k]);
    } else if (collations[k].kind == CollationSeq::Kind::Custom) {
      comparators[k] = external_collation_comparator(QTRY(conn.get_external_collation(collations[k])));
    }
  }
  const uint8_t temp_store = conn.temp_store.load();
  if (temp_store > 2) return Err(TolveError::internal(fmt::format("Invalid TempStore discriminant: {}", temp_store)));
  io::IORef io = pager ? pager->io() : nullptr;
  // Covers both a missing pager and a pager that returns no I/O object.
  if (!io) io = io::UnixIO::new_();

  // Checked by hand because the slot is indexed directly below, not reached through cursor_slot,
  // and before a sorter is created for it.
  if (i->cursor_id >= s.cursors.size()) return Err(TolveError::internal("cursor_id should be valid"));
  std::unique_ptr<Sorter> sorter = QTRY(Sorter::create(order, collations, nulls, std::move(comparators), budget,
                                                       *page_size, std::move(io), temp_store));
  // Zero means no row limit. Both options are set before the sorter reaches its slot, so no insert
  // can run ahead of them.
  if (i->top_n != 0) sorter->set_top_n(i->top_n);
  if (i->distinct) sorter->set_distinct();
  // Ownership passes from the unique_ptr to the slot's box, whose deleter frees the sorter.
  s.cursors[i->cursor_id].emplace(Cursor::Kind(std::in_place_index<Cursor::kSorter>,
                                               SlotBox<Sorter>(sorter.release(), [](Sorter* x) { delete x; })));
  return advance(s);
}

Result<InsnStep> op_sorter_insert(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SorterInsert>(insn));
  Sorter* sorter = QTRY(sorter_at(s, i->cursor_id));
  const Register* r = QTRY(s.reg(i->record_reg));
  if (!r->is_record()) return Err(TolveError::internal("SorterInsert on non-record register"));
  auto step = QTRY(sorter->insert(r->record().get_payload()));
  if (step.is_io()) return InsnStep::io(s, std::move(step.completions().single));
  return advance(s);
}

// Before a top-n sorter's row is built: once the sorter holds its n rows,
// a key that does not sort before the last of them is dropped here, without
// the record.
Result<InsnStep> op_sorter_top_check(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SorterTopCheck>(insn));
  Sorter* sorter = QTRY(sorter_at(s, i->cursor_id));
  // While fewer than n rows are held, the row is let through without looking at its key.
  if (!sorter->top_full()) return advance(s);
  const size_t k = sorter->key_len();
  // The loop below reads k registers and fills k probe entries, so a differing count must stop
  // here.
  if (i->count != k) return Err(TolveError::internal(fmt::format("top-n key of {} values, sorter key of {}", i->count, k)));
  // The probe array belongs to the sorter and is filled with references to register values, not
  // copies; it is meant for the comparison that follows, while those registers are unchanged.
  ValueRef* key = sorter->probe_key();
  const Register* regs = QTRY(s.reg_range(i->start_reg, k));
  for (size_t c = 0; c < k; ++c) {
    if (const Value* v = regs[c].value_if()) [[likely]] {
      key[c] = v->as_ref();
    } else {
      key[c] = QTRY(regs[c].get_value());
    }
  }
  // Going on means the row is built and inserted. With n = 3 and 10, 20, 30 held in ascending
  // order, 25 goes on and 40 jumps.
  if (QTRY(sorter->sorts_before_last(key))) return advance(s);
  return jump_to(s, i->target_pc.is_offset() ? i->target_pc.raw() : QTRY(i->target_pc.as_offset_int()));
}

Result<InsnStep> op_sorter_sort(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SorterSort>(insn));
  Sorter* sorter = QTRY(sorter_at(s, i->cursor_id));
  // Resolved before any sorting, so an unusable target fails without work being done.
  const uint32_t if_empty = QTRY(i->pc_if_empty.as_offset_int());
  if (sorter->is_empty()) {
    StatementMetrics::add_signed(s.metrics.cursor_moves, -1);
    return jump_to(s, if_empty);
  }
  auto step = QTRY(sorter->sort());
  if (step.is_io()) return InsnStep::io(s, std::move(step.completions().single));
  // Counted after the wait check, so a sort that waits several times still counts once.
  StatementMetrics::inc(s.metrics.sort_operations);
  // Same adjustment as on the empty path. SorterNext adds one for each further row: if it finds
  // two more after the sort, the sum is -1 + 1 + 1 = 1.
  StatementMetrics::add_signed(s.metrics.cursor_moves, -1);
  return advance(s);
}

Result<InsnStep> op_sorter_next(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SorterNext>(insn));
  Sorter* sorter = QTRY(sorter_at(s, i->cursor_id));
  const uint32_t if_next = i->pc_if_next.is_offset() ? i->pc_if_next.raw() : QTRY(i->pc_if_next.as_offset_int());
  auto step = QTRY(sorter->next());
  if (step.is_io()) return InsnStep::io(s, std::move(step.completions().single));
  // Running out of rows falls through and ends the loop; a found row jumps back to the loop body.
  // The test follows the wait check because the move is not finished until then.
  if (!sorter->current()) return advance(s);
  StatementMetrics::add_signed(s.metrics.cursor_moves, 1);
  return jump_to(s, if_next);
}

Result<InsnStep> op_sorter_data(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SorterData>(insn));
  Sorter* sorter = QTRY(sorter_at(s, i->cursor_id));
  // Without a current row, the register and the pseudo cursor keep what they held.
  if (!sorter->current()) return advance(s);
  const ImmutableRecord& cur = *sorter->current();
  Register* dest = QTRY(s.reg(i->dest_reg));
  if (i->lend) {
    // The register shows the record where the sorter holds it, until the
    // sorter moves on: an index build inserts it before that, so a copy of
    // every key would be made for nothing.
    if (!dest->is_record()) dest->set_record(ImmutableRecord());
    dest->record_mut().borrow(cur.get_payload());
  } else if (dest->is_record()) {
    // From the second row on the register usually holds a record already, and its storage is
    // reused in place of a new record per row.
    ImmutableRecord& r = dest->record_mut();
    r.invalidate();
    QTRY_VOID(r.start_serialization(cur.get_payload()));
  } else {
    dest->set_record(cur);
  }
  // The sorter named as its own pseudo cursor: no cursor reads the row,
  // the register is all (an index build inserts it as it is).
  if (i->pseudo_cursor == i->cursor_id) return advance(s);
  // The pseudo cursor gets its own copy even when the register merely borrows the row.
  PseudoCursor* pseudo = QTRY(cursor_slot(s, i->pseudo_cursor))->pseudo_if();
  if (!pseudo) return Err(TolveError::internal("Cursor is not a pseudo cursor"));
  QTRY_VOID(copy_record(pseudo->current, cur));
  return advance(s);
}

// Falls through when the key columns of the given record and the sorter's current row are equal,
// and jumps otherwise.
Result<InsnStep> op_sorter_compare(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::SorterCompare>(insn));
  Sorter* sorter = QTRY(sorter_at(s, i->cursor_id));
  const uint32_t nonequal = QTRY(i->pc_when_nonequal.as_offset_int());
  const Register* r = QTRY(s.reg(i->sorted_record_reg));
  if (!r->is_record()) return Err(TolveError::internal("Sorted record must be a record"));
  const std::vector<ValueRef> given = QTRY(r->record().get_values_range(0, i->num_regs));
  if (!sorter->current()) return Err(TolveError::internal("Sorter must have a record"));
  const std::vector<ValueRef> cur = QTRY(sorter->current()->get_values_range(0, i->num_regs));
  // A NULL among the current row's first num_regs values counts as different, even against another
  // NULL: (NULL, 5) against (NULL, 5) jumps. This is decided before the length check below.
  for (const ValueRef& v : cur) {
    if (v.is_null()) return jump_to(s, nonequal);
  }
  const size_t k = sorter->key_len();
  // Guards the indexing in the loop: with num_regs 2 and a key of 3 columns the error reads "2 <
  // 3".
  if (given.size() < k || cur.size() < k) {
    return Err(TolveError::internal(fmt::format("{} < {}", std::min(given.size(), cur.size()), k)));
  }
  const std::vector<KeyInfo>& keys = sorter->key_info();
  for (size_t c = 0; c < k; ++c) {
    // A column without key information is compared as binary. Only equality matters here, so the
    // sort direction is not consulted.
    const CollationSeq coll = c < keys.size() ? keys[c].collation : CollationSeq::binary();
    if (compare_immutable_single(cur[c], given[c], coll) != 0) return jump_to(s, nonequal);
  }
  return advance(s);
}

// Empties the B-tree behind a table cursor; a sorter is never reset.
Result<InsnStep> op_reset_sorter(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ResetSorter>(insn));
  const CursorType* type = QTRY(cursor_type(p, i->cursor_id));
  Cursor* slot = QTRY(cursor_slot(s, i->cursor_id));
  if (std::holds_alternative<CursorType::Sorter>(type->v)) {
    return Err(TolveError::internal("ResetSorter is not supported for sorter cursors"));
  }
  if (!std::holds_alternative<CursorType::BTreeTable>(type->v)) {
    // Indexed by the variant's position, so the names must stay in the order of CursorType's
    // alternatives, and a new alternative needs its name here.
    static constexpr const char* kKinds[] = {"BTreeTable", "BTreeIndex", "IndexMethod", "Pseudo",
                                             "Sorter", "VirtualTable", "MaterializedView"};
    return Err(TolveError::internal(fmt::format("ResetSorter is not supported for {}", kKinds[type->v.index()])));
  }
  storage::BTreeCursor* c = slot->btree_if();
  if (!c) return Err(TolveError::internal("Cursor is not a btree cursor"));
  // Only ephemeral tables are reset: trees the statement made itself.
  auto r = QTRY(c->clear_btree(true));
  // After a wait the instruction runs again from the top and calls clear_btree once more, so the
  // program advances only when clearing reports that it is done.
  if (r.is_io()) return InsnStep::io(s, std::move(r.completions().single));
  return advance(s);
}

}  // namespace

// The handlers have internal linkage, so this table is how code outside reaches them; a new sorter
// instruction needs its entry here.
void register_sorter_handlers(HandlerTable& t) {
  t.set<insn::ResetSorter>(op_reset_sorter);
  t.set<insn::SorterOpen>(op_sorter_open);
  t.set<insn::SorterInsert>(op_sorter_insert);
  t.set<insn::SorterSort>(op_sorter_sort);
  t.set<insn::SorterNext>(op_sorter_next);
  t.set<insn::SorterData>(op_sorter_data);
  t.set<insn::SorterCompare>(op_sorter_compare);
  t.set<insn::SorterTopCheck>(op_sorter_top_check);
}

}  // namespace quarn_core::vdbe
