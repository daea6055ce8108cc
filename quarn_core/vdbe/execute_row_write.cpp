// The instructions that change stored rows: Insert, Delete, IdxInsert,
// IdxDelete and NewRowid. Each keeps its progress in the active-op slot and
// resumes there after I/O.
//
// Insert keeps the statement's change counts and the connection's last
// insert rowid, except for the schema table, "sqlite_sequence" and
// ephemeral tables; an UPDATE that would write a byte-identical record under
// the same rowid skips the B-tree write (no page is dirtied) but is still
// counted. NewRowid gives max+1 (1 on an empty table) and, once the largest
// rowid is taken, probes random rowids, giving up after 100.
//
// In the multi-version mode the same handlers write through the merged
// cursor: every change becomes a version of the connection's store
// transaction. There the identical-row check is off (the version is the
// write, however equal), NewRowid draws from the table's rowid allocator
// that all connections share, and an index entry missing because the
// transaction's dependency aborted says so.
//
// A program compiled as writing tables that materialized views read
// records each row change for those views (view_recording.h): an insert
// over an existing row records the old row's removal first, a delete the
// removal of the row it deletes. Other programs pay one flag test per row.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "quarn_core/connection.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/log.h"
#include "quarn_core/io/io.h"
#include "quarn_core/mvcc/database/rowid_allocator.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/record_compare.h"
#include "quarn_core/serial_type.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/execute_index_method.h"
#include "quarn_core/vdbe/cursor_ops.h"
#include "quarn_core/vdbe/table_cursor.h"
#include "quarn_core/vdbe/view_recording.h"

namespace quarn_core::vdbe {

using storage::BTreeCursor;
using storage::BTreeKey;

namespace {

// ---- Insert

struct InsertProgress final : OpProgress {
  enum class Kind : uint8_t { Start, Seek, CheckIdenticalRow, RecordViews, Write, UpdateLastRowid };
  Kind kind = Kind::Start;
  bool skip_write = false;
  const ViewFeed* views = nullptr;
  // A plain value written as a one-column record.
  std::optional<ImmutableRecord> packed;
};

template <class C>
Result<InsnStep> insert_on(const Program& p, ProgramState& s, const insn::Insert* i, InsertProgress* st, C* c);

Result<InsnStep> op_insert(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Insert>(insn));
  auto* st = QTRY(s.active_op_state.get<InsertProgress>(ActiveOpKind::Insert));
  return with_table_cursor(s, i->cursor, [&](auto& c) { return insert_on(p, s, i, st, &c); });
}

template <class C>
Result<InsnStep> insert_on(const Program& p, ProgramState& s, const insn::Insert* i, InsertProgress* st, C* c) {
  const bool has_rowid = c->has_rowid();
  const InsertFlags f = i->flag;
  int64_t key = 0;
  if (has_rowid) {
    const Value* k = QTRY(s.reg(i->key_reg))->value_if();
    if (!k || !k->is_integer()) return Err(TolveError::internal("expected integer key in insert"));
    key = k->as_integer();
  }
  const Register* rec_reg = QTRY(s.reg(i->record_reg));
  const ImmutableRecord* rec;
  if (rec_reg->is_record()) {
    rec = &rec_reg->record();
  } else if (const Value* v = rec_reg->value_if()) {
    if (!st->packed) st->packed = QTRY(ImmutableRecord::from_values(std::span<const Value>(v, 1)));
    rec = &*st->packed;
  } else {
    return Err(TolveError::internal("Cannot insert an aggregate value."));
  }
  using K = InsertProgress::Kind;
  for (;;) {
    switch (st->kind) {
      case K::Start:
        if (p.prepared->records_views && !f.has(InsertFlags::kEphemeralTarget)) [[unlikely]] {
          st->views = QTRY(view_feed(p, s, i, i->table_name, i->cursor));
          if (st->views && !has_rowid) {
            return Err(TolveError::parse("WITHOUT ROWID tables with dependent materialized views are not supported"));
          }
          // The row the insert may replace is read before it is written over.
          if (st->views) {
            st->kind = K::Seek;
            continue;
          }
        }
        // Rows coming in rising rowid order go after the last one, where
        // the cursor already stands.
        if constexpr (kIsMvcc<C>) {
          st->kind = f.has(InsertFlags::kSeekBeforeWrite) ? K::Seek : K::CheckIdenticalRow;
        } else {
          st->kind = f.has(InsertFlags::kSeekBeforeWrite) && !(has_rowid && c->position_for_append(key))
                         ? K::Seek
                         : K::CheckIdenticalRow;
        }
        continue;
      case K::Seek: {
        const OpSeekKey k = has_rowid ? OpSeekKey{.reg = i->key_reg, .count = 1}
                                      : OpSeekKey{.record = true, .reg = i->record_reg};
        if (!has_rowid && !rec_reg->is_record()) return Err(TolveError::internal("expected a record for a table without rowid"));
        QTRY_STEP_IO(seek_internal(s, k, i->cursor, !has_rowid, SeekOp::ge(true)));
        st->kind = K::CheckIdenticalRow;
        continue;
      }
      case K::CheckIdenticalRow:
        st->skip_write = false;
        if (!kIsMvcc<C> && has_rowid && f.has(InsertFlags::kSkipLastRowid) && !f.has(InsertFlags::kRowidChanged)) {
          // The entry under the cursor, read already for the row's columns,
          // differs from the new one: whatever its rowid, the write goes on.
          if constexpr (!kIsMvcc<C>) {
            const ImmutableRecord* here = c->ready_record();
            if (here && !std::ranges::equal(here->get_payload(), rec->get_payload())) {
              st->kind = st->views ? K::RecordViews : K::Write;
              continue;
            }
          }
          const std::optional<int64_t> cur = QTRY_STEP_IO(c->rowid());
          if (cur && *cur == key) {
            const ImmutableRecord* old = QTRY_STEP_IO(c->record());
            st->skip_write = old && std::ranges::equal(old->get_payload(), rec->get_payload());
          }
        }
        st->kind = st->views ? K::RecordViews : K::Write;
        continue;
      case K::RecordViews: {
        const std::optional<int64_t> cur = QTRY_STEP_IO(c->rowid());
        if (cur && *cur == key) {
          const ImmutableRecord* old = QTRY_STEP_IO(c->record());
          if (old) QTRY_VOID(record_view_change(p, *st->views, key, *old, false));
        }
        QTRY_VOID(record_view_change(p, *st->views, key, *rec, true));
        st->kind = K::Write;
        continue;
      }
      case K::Write:
        if (!st->skip_write) {
          QTRY_STEP_IO(c->insert(has_rowid ? BTreeKey::table(key, *rec) : BTreeKey::index(*rec)));
          StatementMetrics::inc(s.metrics.rows_written);
        }
        // (The merged cursor names the schema table by its table id.)
        if (c->root_page() == (kIsMvcc<C> ? -1 : 1) || i->table_name == "sqlite_sequence" || f.has(InsertFlags::kEphemeralTarget)) {
          s.active_op_state.clear();
          return advance(s);
        }
        st->kind = K::UpdateLastRowid;
        continue;
      case K::UpdateLastRowid: {
        // A table row is written under its key: the cursor stands on it.
        if (has_rowid && !f.has(InsertFlags::kSkipLastRowid)) {
          p.connection->last_insert_rowid.store(key, std::memory_order_release);
        }
        {
          s.total_change_count.fetch_add(1);
          if (!f.has(InsertFlags::kSkipChangeCount)) s.change_count.fetch_add(1);
        }
        s.active_op_state.clear();
        return advance(s);
      }
    }
  }
}

// ---- Delete

struct DeleteProgress final : OpProgress {
  bool recorded = false;
};

Result<InsnStep> op_delete(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Delete>(insn));
  auto* st = QTRY(s.active_op_state.get<DeleteProgress>(ActiveOpKind::Delete));
  QTRY_STEP_IO(with_table_cursor(s, i->cursor_id, [&](auto& c) -> io::IOStep<io::Unit> {
    if (p.prepared->records_views && !st->recorded) [[unlikely]] {
      // The row is read before it goes: its old image leaves the views.
      if (const ViewFeed* views = QTRY(view_feed(p, s, i, i->table_name, i->cursor_id))) {
        if (!c.has_rowid()) {
          return Err(TolveError::parse("WITHOUT ROWID tables with dependent materialized views are not supported"));
        }
        const std::optional<int64_t> rowid = QTRY_IO(c.rowid());
        const ImmutableRecord* old = QTRY_IO(c.record());
        if (rowid && old) QTRY_VOID(record_view_change(p, *views, *rowid, *old, false));
      }
      st->recorded = true;
    }
    return c.delete_entry();
  }));
  StatementMetrics::inc(s.metrics.rows_written);
  s.active_op_state.clear();
  if (!i->is_part_of_update) {
    s.change_count.fetch_add(1);
    s.total_change_count.fetch_add(1);
  }
  return advance(s);
}

// ---- IdxInsert

struct IdxInsertProgress final : OpProgress {
  enum class Kind : uint8_t { Seek, CheckUnique, Write, Append };
  Kind kind = Kind::Seek;
};

// The serial type at byte `t` of a record header ending at byte `h`, of
// one byte or two (a text of 58 bytes or more, a hex digest), `t` moved
// past it; nothing for a longer one or one cut short.
[[gnu::always_inline]] inline std::optional<size_t> small_serial_type(std::span<const uint8_t> r, size_t h, size_t& t) {
  size_t st = r[t++];
  if (st < 0x80) [[likely]] return st;
  if (t >= h || r[t] >= 0x80) return std::nullopt;
  return ((st & 0x7f) << 7) | r[t++];
}

// How stored record a sorts against record b under `key_info`, for the
// commonest index entries: one-byte headers with serial types of one or two
// bytes, every column compared an integer against an integer, a text
// against a text under BINARY, or NULL against NULL. Nothing when the
// general comparison must answer (damage included). The headers' lengths
// are checked by compare_small_records, which calls this; the columns
// before `from` compared equal, their serial types one byte each, and the
// values of column `from` start at a[oa] and b[ob].
[[gnu::noinline]] std::optional<std::weak_ordering> compare_small_records_by_columns(
    std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const KeyInfo> key_info, size_t from,
    size_t oa, size_t ob) {
  const size_t ha = a[0], hb = b[0];
  size_t ta = 1 + from, tb = 1 + from;
  for (size_t i = from; i < key_info.size() && ta < ha && tb < hb; ++i) {
    const auto ra = small_serial_type(a, ha, ta), rb = small_serial_type(b, hb, tb);
    if (!ra || !rb) return std::nullopt;
    const size_t sa = *ra, sb = *rb;
    std::weak_ordering c = std::weak_ordering::equivalent;
    if (sa == 0 && sb == 0) continue;
    const bool ia = (sa >= 1 && sa <= 6) || sa == 8 || sa == 9, ib = (sb >= 1 && sb <= 6) || sb == 8 || sb == 9;
    if (ia && ib) {
      const size_t za = sa >= 8 ? 0 : kIntSerialTypeSize[sa], zb = sb >= 8 ? 0 : kIntSerialTypeSize[sb];
      if (za > a.size() - oa || zb > b.size() - ob) return std::nullopt;
      const int64_t va = sa >= 8 ? static_cast<int64_t>(sa) - 8 : read_be_int(a.data() + oa, za);
      const int64_t vb = sb >= 8 ? static_cast<int64_t>(sb) - 8 : read_be_int(b.data() + ob, zb);
      oa += za;
      ob += zb;
      c = va <=> vb;
    } else if (sa >= 13 && (sa & 1) && sb >= 13 && (sb & 1)) {
      if (key_info[i].collation.kind != CollationSeq::Kind::Binary) return std::nullopt;
      const size_t za = (sa - 13) / 2, zb = (sb - 13) / 2;
      if (za > a.size() - oa || zb > b.size() - ob) return std::nullopt;
      const size_t m = std::min(za, zb);
      const int r = m == 0 ? 0 : std::memcmp(a.data() + oa, b.data() + ob, m);
      oa += za;
      ob += zb;
      c = r != 0 ? r <=> 0 : za <=> zb;
    } else {
      return std::nullopt;
    }
    if (c != 0) return key_info[i].sort_order == SortOrder::Desc ? 0 <=> c : c;
  }
  return std::weak_ordering::equivalent;
}

// compare_small_records_by_columns, with its headers checked first.
// Entries placed beside each other mostly differ in their first column, an
// integer of a few bytes on both sides: told apart here, in the caller,
// without the walk over the columns.
[[gnu::always_inline]] inline std::optional<std::weak_ordering> compare_small_records(
    std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const KeyInfo> key_info) {
  if (a.size() < 2 || b.size() < 2) return std::nullopt;
  const size_t ha = a[0], hb = b[0];
  if (ha < 2 || ha >= 0x80 || ha > a.size() || hb < 2 || hb >= 0x80 || hb > b.size()) return std::nullopt;
  if (const unsigned sa = a[1], sb = b[1]; sa - 1u < 4u && sb - 1u < 4u && !key_info.empty() &&
                                           sa <= a.size() - ha && sb <= b.size() - hb && ha + sa >= 4 && hb + sb >= 4) {
    const int64_t va = read_small_serial_integer(a.data() + ha + sa, sa);
    const int64_t vb = read_small_serial_integer(b.data() + hb + sb, sb);
    if (va != vb) {
      const std::weak_ordering c = va <=> vb;
      return key_info[0].sort_order == SortOrder::Desc ? 0 <=> c : c;
    }
    // Equal there (the entries of one sequence number, told apart by the
    // rowid after it): the columns after it, as short, are compared in
    // line too, instead of a walk that compares the first one again.
    const size_t n = std::min({key_info.size(), ha - 1, hb - 1});
    ShortIntColumns ca(a.data(), a.size(), 1, a.data() + ha + sa), cb(b.data(), b.size(), 1, b.data() + hb + sb);
    const int c = compare_short_int_columns(ca, n, [&](size_t i, int64_t x) __attribute__((always_inline)) {
      int64_t y;
      const int width = cb.peek(y);
      if (width < 0) return kShortIntStop;
      if (x != y) return (x < y) != (key_info[i].sort_order == SortOrder::Desc) ? -1 : 1;
      cb.pass(width);
      return 0;
    });
    if (c != kShortIntStop) return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater
                                                                            : std::weak_ordering::equivalent;
    return compare_small_records_by_columns(a, b, key_info, ca.column(), static_cast<size_t>(ca.value() - a.data()),
                                            static_cast<size_t>(cb.value() - b.data()));
  }
  return compare_small_records_by_columns(a, b, key_info, 0, a[0], b[0]);
}

// Whether an entry of an in-order run (IdxInsertFlags::kAppend) sorts
// after the entry the cursor appended just before it, told from the two
// records where that is quick. `leaf` gets the leaf appended_last() found.
// `order` is the columns compared: all of them by default; a unique
// index's key columns, so that an entry past the last one on those alone
// can have no duplicate anywhere.
bool follows_appended(const BTreeCursor& c, const ImmutableRecord& rec, const uint8_t** leaf,
                      std::span<const KeyInfo> order = {}) {
  const IndexInfo* info = c.get_index_info_or_null();
  if (!info) return false;
  const auto last = c.appended_last(leaf);
  if (!last) return false;
  const auto after = compare_small_records(*last, rec.get_payload(), order.empty() ? info->key_info : order);
  return after && *after < 0;
}

// The columns that tell an entry of `c`'s index apart from the others for
// the placements without a seek: every column of a plain index, the key
// columns before the rowid of a unique one. Empty where no such columns
// stand (a unique index of a table without rowids ends in the table's key).
std::span<const KeyInfo> placement_order(const IndexInfo* info, const IndexDesc* ix) {
  if (!info) return {};
  const bool unique = info->is_unique || (ix && ix->unique);
  if (!unique) return info->key_info;
  if (info->has_rowid && info->num_cols > 1)
    return std::span(info->key_info).first(std::min(info->key_info.size(), info->num_cols - 1));
  return {};
}

template <class C>
Result<InsnStep> idx_insert_on(ProgramState& s, const insn::IdxInsert* i, const ImmutableRecord& rec,
                               const IndexDesc* ix, IdxInsertProgress* st, C* c);

// The key that places the entry. The registers the record was just made
// from hold its values already (MakeRecord applies its affinities to them
// in place), so the seek reads them where they lie instead of decoding the
// record again; a record made over its own source registers is sought as
// the record.
OpSeekKey insert_seek_key(const insn::IdxInsert& i) {
  if (i.unpacked_start && i.unpacked_count && *i.unpacked_count > 0 &&
      (i.record_reg < *i.unpacked_start || i.record_reg - *i.unpacked_start >= *i.unpacked_count)) {
    return OpSeekKey{.reg = *i.unpacked_start, .count = *i.unpacked_count};
  }
  return OpSeekKey{.record = true, .reg = i.record_reg};
}

Result<InsnStep> op_idx_insert(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::IdxInsert>(insn));
  if (IndexMethodCursor* m = QTRY(cursor_slot(s, i->cursor_id))->index_method_if()) {
    if (!i->unpacked_start || !i->unpacked_count) {
      return Err(TolveError::internal("IndexMethod must receive unpacked values"));
    }
    const std::vector<Value> values = QTRY(register_values(s, *i->unpacked_start, *i->unpacked_count));
    QTRY_STEP_IO(m->insert(values));
    StatementMetrics::inc(s.metrics.rows_written);
    return advance(s);
  }
  const Register* rec_reg = QTRY(s.reg(i->record_reg));
  if (!rec_reg->is_record()) return Err(TolveError::internal("expected record, got " + rec_reg->debug()));
  const ImmutableRecord& rec = rec_reg->record();
  const CursorType* type = QTRY(cursor_type(p, i->cursor_id));
  const IndexDesc* ix = type->as_index();
  if (!std::holds_alternative<CursorType::BTreeIndex>(type->v)) {
    return Err(TolveError::internal("IdxInsert: not a BTreeIndex cursor"));
  }
  auto* st = QTRY(s.active_op_state.get<IdxInsertProgress>(ActiveOpKind::IdxInsert));
  return with_table_cursor(s, i->cursor_id, [&](auto& c) { return idx_insert_on(s, i, rec, ix, st, &c); });
}

template <class C>
Result<InsnStep> idx_insert_on(ProgramState& s, const insn::IdxInsert* i, const ImmutableRecord& rec,
                               const IndexDesc* ix, IdxInsertProgress* st, C* c) {
  using K = IdxInsertProgress::Kind;
  auto fail = [&](TolveError e) -> Result<InsnStep> {
    s.active_op_state.clear();
    return Err(std::move(e));
  };
  // The leaf follows_appended() just looked over, for the append that
  // comes next in this same call (one resumed after a wait looks again).
  const uint8_t* checked_leaf = nullptr;
  // The columns the placements without a seek compare, worked out once
  // for all of them.
  std::span<const KeyInfo> order;
  if constexpr (!kIsMvcc<C>) order = placement_order(c->get_index_info_or_null(), ix);
  for (;;) {
    switch (st->kind) {
      case K::Seek: {
        if (!kIsMvcc<C> && i->flags.has(IdxInsertFlags::kAppend)) {
          if constexpr (!kIsMvcc<C>) {
            if (follows_appended(*c, rec, &checked_leaf)) {
              st->kind = K::Append;
              continue;
            }
            // Not where this cursor's last append left it (the first entry,
            // past a balance or a sought insert): at the index's end, the
            // key may still go there.
            QTRY_STEP_IO(c->seek_end());
          }
          // An index build appends every key: the decoded key goes to a
          // buffer kept between calls, not a new vector per row.
          thread_local std::vector<ValueRef> key;
          if (auto decoded = record::values_into(rec.get_payload(), key); !decoded) {
            return fail(std::move(decoded).error());
          }
          Result<bool> follows = false;
          if constexpr (!kIsMvcc<C>) follows = c->index_key_follows_end(key);
          if (!follows) return fail(std::move(follows).error());
          if (*follows) {
            st->kind = K::Append;
            continue;
          }
        }
        if constexpr (!kIsMvcc<C>) {
          // The next entry of a run in key order (a sequence number, the
          // rowid) goes right after the one this cursor wrote last, when
          // that is still the index's last entry: no seek, no unique probe
          // (its key columns sort past every stored entry's).
          if (!i->flags.has(IdxInsertFlags::kAppend)) {
            if (!order.empty() && follows_appended(*c, rec, &checked_leaf, order)) {
              st->kind = K::Append;
              continue;
            }
          }
        }
        if (i->flags.has(IdxInsertFlags::kCursorPositioned)) {
          auto has_null = record::contains_null(rec.get_payload());
          if (!has_null) return fail(std::move(has_null).error());
          if (!*has_null) {
            st->kind = K::Write;
            continue;
          }
        }
        if constexpr (!kIsMvcc<C>) {
          // An entry that sorts between the entry the cursor stands on and
          // the next one (the key an UPDATE just deleted there, given its
          // next value; the entry a REPLACE deleted, written again for the
          // new row) goes there without a seek. In a unique index both
          // neighbours must differ from it before the rowid too: then no
          // entry anywhere has its key, and the check the seek leads to
          // would find none.
          if (!order.empty() &&
              c->place_before_next([&](std::span<const uint8_t> stored) {
                return compare_small_records(rec.get_payload(), stored, order);
              })) {
            st->kind = K::Write;
            continue;
          }
          // A cursor opened (or woken) for this run, whose last entry of an
          // earlier run went at the index's end: an entry past the last one
          // goes after it, on the columns that also rule out a duplicate
          // key, as a run of the statement per row with a rising key adds.
          if (!order.empty()) {
            if (const auto last = c->end_after_last_append()) {
              const auto after = compare_small_records(*last, rec.get_payload(), order);
              if (after && *after < 0) {
                st->kind = K::Append;
                continue;
              }
            }
          }
        }
        auto r = seek_internal(s, insert_seek_key(*i), i->cursor_id, true, SeekOp::ge(true));
        if (!r) return fail(std::move(r).error());
        if (r->is_io()) return InsnStep::io(s, std::move(r->completions().single));
        auto info = index_info_of(*c);
        if (!info) return fail(std::move(info).error());
        const bool unique = (ix && ix->unique) || (*info)->is_unique;
        st->kind = r->value() && unique ? K::CheckUnique : K::Write;
        continue;
      }
      case K::CheckUnique: {
        const ImmutableRecord* cur = QTRY_STEP_IO(c->record());
        if (cur && !cur->is_invalidated()) {
          auto stored = cur->get_values();
          auto fresh = rec.get_values();
          if (!stored) return fail(std::move(stored).error());
          if (!fresh) return fail(std::move(fresh).error());
          // The stored entry's trailing rowid is not part of the key.
          if (c->has_rowid() && !stored->empty()) stored->pop_back();
          const auto& ki = QTRY(index_info_of(*c))->key_info;
          if (stored->size() == fresh->size() &&
              compare_immutable(*stored, *fresh, std::span(ki).first(std::min(ki.size(), stored->size()))) == 0) {
            if (i->flags.has(IdxInsertFlags::kIgnoreDuplicate)) {
              s.active_op_state.clear();
              return advance(s);
            }
            return fail(TolveError(TolveError::Kind::Constraint, "UNIQUE constraint failed: duplicate key"));
          }
        }
        st->kind = K::Write;
        continue;
      }
      case K::Append:
      case K::Write:
        if constexpr (!kIsMvcc<C>) {
          if (st->kind == K::Append) {
            QTRY_STEP_IO(c->append_entry(BTreeKey::index(rec), checked_leaf));
          } else {
            QTRY_STEP_IO(c->insert(BTreeKey::index(rec)));
            c->note_insert_at_end();
          }
        } else {
          QTRY_STEP_IO(c->insert(BTreeKey::index(rec)));
        }
        if (i->flags.has(IdxInsertFlags::kCountChange)) StatementMetrics::inc(s.metrics.rows_written);
        s.active_op_state.clear();
        return advance(s);
    }
  }
}

// ---- IdxDelete

struct IdxDeleteProgress final : OpProgress {
  enum class Kind : uint8_t { Seek, Verify, DeleteEntry };
  Kind kind = Kind::Seek;
};

template <class C>
Result<InsnStep> idx_delete_on(ProgramState& s, const insn::IdxDelete* i, IdxDeleteProgress* st, C* c);

std::string key_text(ProgramState& s, size_t start, size_t n) {
  std::string out = "[";
  for (size_t k = 0; k < n; ++k) {
    if (k) out += ", ";
    auto r = s.reg(start + k);
    out += r ? (*r)->debug() : "?";
  }
  return out + "]";
}

// Whether the connection's store transaction on the database of the
// cursor was doomed by a transaction it read from that aborted: the entry it
// looked for may be missing for that reason alone.
bool dependency_aborted(MvccCursor& c) {
  auto e = c.store()->txs.get(c.tx_id());
  return e && e->value().abort_now.load(std::memory_order_acquire);
}

Result<InsnStep> op_idx_delete(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::IdxDelete>(insn));
  if (IndexMethodCursor* m = QTRY(cursor_slot(s, i->cursor_id))->index_method_if()) {
    if (i->num_regs == 0) return Err(TolveError::internal("IdxDelete: an index method takes the key's values"));
    const std::vector<Value> values = QTRY(register_values(s, i->start_reg, i->num_regs));
    QTRY_STEP_IO(m->delete_(values));
    StatementMetrics::inc(s.metrics.rows_written);
    return advance(s);
  }
  auto* st = QTRY(s.active_op_state.get<IdxDeleteProgress>(ActiveOpKind::IdxDelete));
  // No key: the entry is the one the cursor stands on, found by the probe
  // just before (a REPLACE deleting the row its unique probe met).
  if (i->num_regs == 0 && st->kind == IdxDeleteProgress::Kind::Seek) st->kind = IdxDeleteProgress::Kind::Verify;
  return with_table_cursor(s, i->cursor_id, [&](auto& c) { return idx_delete_on(s, i, st, &c); });
}

template <class C>
Result<InsnStep> idx_delete_on(ProgramState& s, const insn::IdxDelete* i, IdxDeleteProgress* st, C* c) {
  using K = IdxDeleteProgress::Kind;
  for (;;) {
    switch (st->kind) {
      case K::Seek: {
        auto r = seek_internal(s, OpSeekKey{.reg = i->start_reg, .count = i->num_regs}, i->cursor_id, true,
                               SeekOp::ge(true));
        if (!r) s.active_op_state.clear();
        const bool found = QTRY_STEP_IO(std::move(r));
        if (!found) {
          s.active_op_state.clear();
          if constexpr (kIsMvcc<C>) {
            if (dependency_aborted(*c)) return Err(TolveError(TolveError::Kind::CommitDependencyAborted));
          }
          if (i->raise_error_if_no_matching_entry) {
            return Err(TolveError::corrupt(fmt::format("IdxDelete: no matching index entry found for key {} while seeking",
                                                       key_text(s, i->start_reg, i->num_regs))));
          }
          return advance(s);
        }
        // A B-tree seek that found the key stands on that entry: reading its
        // rowid back would decode the entry a second time only to learn
        // what the seek said. The entry a probe left (no key) is checked.
        st->kind = kIsMvcc<C> ? K::Verify : K::DeleteEntry;
        continue;
      }
      case K::Verify: {
        // A cursor back on its position that stands on an entry has one to
        // delete: decoding the entry's rowid would only say so again (an
        // index walk's cursor, read a step before, is there).
        if constexpr (!kIsMvcc<C>) {
          QTRY_STEP_IO(c->restore_context());
          if (c->has_record() && !c->get_null_flag()) {
            st->kind = K::DeleteEntry;
            continue;
          }
        }
        const std::optional<int64_t> rowid = QTRY_STEP_IO(c->rowid());
        if (!rowid && i->raise_error_if_no_matching_entry) {
          s.active_op_state.clear();
          return Err(TolveError::corrupt(fmt::format("IdxDelete: no matching index entry found for key while verifying: {}",
                                                     key_text(s, i->start_reg, i->num_regs))));
        }
        st->kind = K::DeleteEntry;
        continue;
      }
      case K::DeleteEntry:
        QTRY_STEP_IO(c->delete_entry());
        StatementMetrics::inc(s.metrics.rows_written);
        s.active_op_state.clear();
        return advance(s);
    }
  }
}

// ---- NewRowid

struct NewRowidProgress final : OpProgress {
  enum class Kind : uint8_t { Start, SeekToLast, ReadLast, NextRandom, ProbeRandom, MovePastLast };
  Kind kind = Kind::Start;
  uint32_t attempts = 0;
  int64_t candidate = 0;
};

constexpr uint32_t kMaxRandomAttempts = 100;

// The merged cursor's allocator: held by this cursor from Start until the
// instruction ends, however it ends.
Result<std::shared_ptr<mvcc::database::RowidAllocator>> allocator_of(MvccCursor& c) {
  return c.store()->get_rowid_allocator(c.table_id());
}

template <class C>
Result<InsnStep> new_rowid_on(ProgramState& s, const insn::NewRowid* i, NewRowidProgress* st, C* c,
                              const PagerRef& pager);

[[gnu::noinline]] Result<InsnStep> new_rowid_resumable(ProgramState& s, const insn::NewRowid* i, const PagerRef& pager);

Result<InsnStep> op_new_rowid(const Program&, ProgramState& s, const Insn& insn, const PagerRef& pager) {
  const auto* i = QTRY(insn_as<insn::NewRowid>(insn));
  // The commonest new rowid, a table cursor that reads the last one off
  // the right-most leaf it stands on (or parked on), ends here: no
  // progress taken and given back, no walk through the states below, and
  // none of their frame set up.
  if (s.active_op_state.holds(ActiveOpKind::None)) {
    if (BTreeCursor* c = QTRY(cursor_slot(s, i->cursor))->btree_if()) [[likely]] {
      if (const std::optional<int64_t> last = c->last_rowid_placed_in_place()) {
        if (i->prev_largest_reg) QTRY(s.reg(i->prev_largest_reg))->set_integer(*last);
        QTRY(s.reg(i->rowid_reg))->set_integer(*last + 1);
        return advance(s);
      }
    }
  }
  return new_rowid_resumable(s, i, pager);
}

Result<InsnStep> new_rowid_resumable(ProgramState& s, const insn::NewRowid* i, const PagerRef& pager) {
  auto* st = QTRY(s.active_op_state.get<NewRowidProgress>(ActiveOpKind::NewRowid));
  return with_table_cursor(s, i->cursor, [&](auto& c) -> Result<InsnStep> {
    if constexpr (kIsMvcc<std::remove_reference_t<decltype(c)>>) {
      auto r = new_rowid_on(s, i, st, &c, pager);
      // Done or failed: the allocator goes back (a yield keeps it only
      // when it was taken).
      if (!r || !s.active_op_state.holds(ActiveOpKind::NewRowid)) {
        if (auto released = c.end_new_rowid(); !released && r) return std::unexpected(std::move(released).error());
      }
      if (!r) s.active_op_state.clear();
      return r;
    } else {
      return new_rowid_on(s, i, st, &c, pager);
    }
  });
}

template <class C>
Result<InsnStep> new_rowid_on(ProgramState& s, const insn::NewRowid* i, NewRowidProgress* st, C* c,
                              const PagerRef& pager) {
  using K = NewRowidProgress::Kind;
  // The merged cursor draws the next rowid from the allocator.
  auto draw = [&](mvcc::database::RowidAllocator& a) -> Result<bool> {
    auto next = a.get_next_rowid();
    if (!next) return false;
    if constexpr (kIsMvcc<C>) {
      // Noted so that a rollback of the insert gives the rowid back.
      QTRY_VOID(c->store()->record_rowid_draw(c->tx_id(), c->table_id(), next->first - 1, next->first));
    }
    QTRY(s.reg(i->rowid_reg))->set_integer(next->first);
    if (i->prev_largest_reg) QTRY(s.reg(i->prev_largest_reg))->set_integer(next->second.value_or(0));
    return true;
  };
  // max+1 from the table's last rowid (1 when empty); random probes once
  // the largest is taken.
  auto take_last = [&](std::optional<int64_t> last) -> Result<void> {
    if (i->prev_largest_reg) QTRY(s.reg(i->prev_largest_reg))->set_integer(last.value_or(0));
    if (!last) {
      QTRY(s.reg(i->rowid_reg))->set_integer(1);
      st->kind = K::MovePastLast;
    } else if (*last == INT64_MAX) {
      st->kind = K::NextRandom;
    } else {
      QTRY(s.reg(i->rowid_reg))->set_integer(*last + 1);
      st->candidate = *last + 1;
      st->kind = K::MovePastLast;
    }
    return {};
  };
  for (;;) {
    switch (st->kind) {
      case K::Start:
        if constexpr (kIsMvcc<C>) {
          QTRACE("start_new_rowid");
          // Another cursor is drawing for this table: yield and try again.
          if (!QTRY(c->start_new_rowid())) return InsnStep::io_yield();
          auto allocator = QTRY(allocator_of(*c));
          if (allocator->initialized.load(std::memory_order_acquire)) {
            if (QTRY(draw(*allocator))) {
              s.active_op_state.clear();
              return advance(s);
            }
            QTRY_VOID(c->end_new_rowid());
            st->kind = K::NextRandom;
            continue;
          }
        }
        st->kind = K::SeekToLast;
        continue;
      case K::SeekToLast:
        if constexpr (!kIsMvcc<C>) {
          // The walk, the read of the last rowid and the step past it in
          // one call: a single-row INSERT pays for one look at the leaf.
          const auto r = QTRY_STEP_IO(c->seek_to_last_for_append());
          if (!r.known) {
            st->kind = K::ReadLast;
            continue;
          }
          QTRY_VOID(take_last(r.last));
          if (r.placed) {
            s.active_op_state.clear();
            return advance(s);
          }
          continue;
        }
        QTRY_STEP_IO(c->seek_to_last());
        st->kind = K::ReadLast;
        continue;
      case K::ReadLast: {
        const std::optional<int64_t> last = QTRY_STEP_IO(c->rowid());
        if constexpr (kIsMvcc<C>) {
          if (!c->creating_new_rowid()) return Err(TolveError::internal("cursor didn't start creating new rowid"));
          auto allocator = QTRY(allocator_of(*c));
          allocator->initialize(last);
          if (!QTRY(draw(*allocator))) {
            st->kind = K::NextRandom;
            continue;
          }
          // A version goes in wherever the cursor stands: no need to step
          // past the last row.
          s.active_op_state.clear();
          return advance(s);
        }
        QTRY_VOID(take_last(last));
        continue;
      }
      case K::NextRandom: {
        if (st->attempts >= kMaxRandomAttempts) {
          s.active_op_state.clear();
          return Err(TolveError(TolveError::Kind::DatabaseFull,
                                "Unable to find an unused rowid after 100 attempts - database is probably full"));
        }
        const int64_t r = pager && pager->io() ? pager->io()->generate_random_number() : io::thread_random_i64();
        st->candidate = static_cast<int64_t>(static_cast<uint64_t>(r) & 0x3FFFFFFFFFFFFFFFULL) + 1;
        st->kind = K::ProbeRandom;
        continue;
      }
      case K::ProbeRandom: {
        const SeekResult r = QTRY_STEP_IO(c->seek(SeekKey::table_rowid(st->candidate), SeekOp::ge(true)));
        if (r == SeekResult::Found) {
          ++st->attempts;
          st->kind = K::NextRandom;
          continue;
        }
        QTRY(s.reg(i->rowid_reg))->set_integer(st->candidate);
        s.active_op_state.clear();
        return advance(s);
      }
      case K::MovePastLast:
        // Standing on the last row of the right-most leaf, the cursor goes
        // just past it, where a step would end, without walking the path.
        if constexpr (!kIsMvcc<C>) {
          if (st->candidate != 0 && c->position_for_append(st->candidate)) {
            s.active_op_state.clear();
            return advance(s);
          }
        }
        QTRY_STEP_IO(c->next());
        s.active_op_state.clear();
        return advance(s);
    }
  }
}

}  // namespace

void register_row_write_handlers(HandlerTable& t) {
  t.set<insn::Insert>(&op_insert);
  t.set<insn::Delete>(&op_delete);
  t.set<insn::IdxInsert>(&op_idx_insert);
  t.set<insn::IdxDelete>(&op_idx_delete);
  t.set<insn::NewRowid>(&op_new_rowid);
}

}  // namespace quarn_core::vdbe
