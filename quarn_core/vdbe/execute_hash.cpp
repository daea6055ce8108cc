// The hash-join and hash-DISTINCT instructions: build, finalize, probe and
// next match, close and clear, matched flags and the scan of unmatched build
// rows, the grace phase, and DISTINCT. The tables live in the program
// state's map by id. HashBuild and HashProbe keep their row in the
// active-op slot while a spill write or read is waited for; the others start
// over after a wait and the table goes on where its I/O left it.
#include <algorithm>

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/cursor_ops.h"
#include "quarn_core/vdbe/distinct_overflow.h"
#include "quarn_core/vdbe/hash_table.h"
#include "quarn_core/vdbe/table_cursor.h"

namespace quarn_core::vdbe {

namespace {

constexpr uint64_t kDistinctBudget = 64 * 1024 * 1024;

struct OpHashBuildState : OpProgress {
  bool valid = false;
  std::optional<int64_t> rowid;
  size_t cursor_id = 0, hash_table_id = 0, key_start_reg = 0, num_keys = 0;
};

struct OpHashProbeState : OpProgress {
  bool valid = false;
  std::vector<Value> probe_keys;
  size_t hash_table_id = 0;
  size_t partition_idx = 0;
  bool probe_buffered = false;
};

TolveError table_not_found(size_t id) { return TolveError::internal(fmt::format("Hash table not found with ID: {}", id)); }

[[gnu::noinline]] HashTable* find_among(ProgramState& s, size_t id) {
  // A lookup makes no extras: a DISTINCT whose scan found no row held
  // them, empty, as long as its statement lived.
  ProgramExtras* x = s.extras_if();
  if (!x) return nullptr;
  auto& tables = x->hash_tables;
  auto it = tables.find(id);
  return it == tables.end() ? nullptr : it->second.get();
}

// A program holds one table, mostly: its node is the map's first.
[[gnu::always_inline]] inline HashTable* find_table(ProgramState& s, size_t id) {
  if (const ProgramExtras* x = s.extras_if(); x && x->hash_tables.size() == 1) [[likely]] {
    const auto& only = *x->hash_tables.begin();
    return only.first == id ? only.second.get() : nullptr;
  }
  return find_among(s, id);
}

Result<uint8_t> temp_store_of(const Program& p) {
  const uint8_t t = p.connection->temp_store.load();
  if (t > 2) return Err(TolveError::internal(fmt::format("Invalid TempStore discriminant: {}", t)));
  return t;
}

// The pager's back end; a program without a pager (tests) spills to disk.
io::IORef io_of(const PagerRef& pager) {
  if (pager && pager->io()) return pager->io();
  return io::UnixIO::new_();
}

// The table of `id`, created with `cfg` when there is none.
Result<HashTable*> find_or_create(ProgramState& s, const PagerRef& pager, size_t id,
                                  HashTableConfig cfg) {
  if (HashTable* t = find_table(s, id)) return t;
  std::unique_ptr<HashTable> t = QTRY(HashTable::create(std::move(cfg), io_of(pager)));
  HashTable* raw = t.get();
  s.extras().hash_tables.emplace(id, std::move(t));
  return raw;
}

Result<Value> register_copy(ProgramState& s, size_t reg) {
  const Register* r = QTRY(s.reg(reg));
  // An integer, the usual key, is copied without the general lending.
  if (const Value* v = r->value_if(); v && v->is_integer()) return Value::integer(v->as_integer());
  return QTRY(r->get_value()).to_owned();
}

// The rowid goes to `dest`, the payload values to the registers from
// `payload_dest` on, as far as both the entry and `num_payload` reach.
Result<void> deliver(ProgramState& s, const HashEntry& e, size_t dest, std::optional<size_t> payload_dest,
                     size_t num_payload) {
  QTRY(s.reg(dest))->set_value(Value::integer(e.rowid));
  if (payload_dest && num_payload > 0) {
    const size_t n = std::min(num_payload, e.payload_values.size());
    for (size_t i = 0; i < n; ++i) QTRY(s.reg(*payload_dest + i))->set_value(e.payload_values[i]);
  }
  return {};
}

// Row `k` of a resident table: its rowid to `dest` and, when asked for,
// its payload; a join that reads no payload decodes nothing else.
Result<void> deliver_row(ProgramState& s, const HashBuckets& b, uint32_t k, size_t dest,
                         std::optional<size_t> payload_dest, size_t num_payload) {
  if (payload_dest && num_payload > 0) return deliver(s, b.row(k), dest, payload_dest, num_payload);
  QTRY(s.reg(dest))->set_integer(b.rowid(k));
  return {};
}

InsnStep wait_for(ProgramState& s, io::Completion c) {
  if (c.is_empty()) return InsnStep::io_yield();
  return InsnStep::io(s, std::move(c));
}

// The current rowid of the build cursor, which must be a B-tree cursor.
io::IOStep<std::optional<int64_t>> build_cursor_rowid(ProgramState& s, size_t id) {
  Cursor* c = QTRY(cursor_slot(s, id));
  if (storage::BTreeCursor* b = c->btree_if()) [[likely]]
    return b->rowid();
  if (MvccCursor* m = c->mvcc_if()) return m->rowid();
  return Err(TolveError::internal("HashBuild: unsupported cursor type"));
}

Result<InsnStep> op_hash_build(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& pager) {
  const auto* i = QTRY(insn_as<insn::HashBuild>(insn));
  const HashBuildData& d = *i->data;
  OpHashBuildState* st = QTRY(s.active_op_state.get<OpHashBuildState>(ActiveOpKind::HashBuild));
  if (!st->valid || st->cursor_id != d.cursor_id || st->key_start_reg != d.key_start_reg ||
      st->num_keys != d.num_keys || st->hash_table_id != d.hash_table_id) {
    *st = OpHashBuildState{};
    st->valid = true;
    st->cursor_id = d.cursor_id;
    st->key_start_reg = d.key_start_reg;
    st->num_keys = d.num_keys;
    st->hash_table_id = d.hash_table_id;
  }
  HashTable* t = find_table(s, d.hash_table_id);
  if (!t) {
    const uint8_t temp_store = QTRY(temp_store_of(p));
    HashTableConfig cfg;
    cfg.collations = d.collations;
    cfg.mem_budget = temp_store == 2 ? UINT64_MAX : d.mem_budget;
    cfg.num_keys = d.num_keys;
    cfg.track_matched = d.track_matched;
    cfg.temp_store = temp_store;
    cfg.probe_carry_reg = d.probe_carry_reg;
    cfg.num_probe_carry = d.probe_carry_reg ? d.num_probe_carry : 0;
    t = QTRY(find_or_create(s, pager, d.hash_table_id, std::move(cfg)));
  }
  // One integer key and no payload, the usual build row, goes in as it is
  // while the table is in memory: no vector of values, no walk over them.
  if (d.num_keys == 1 && (!d.payload_start_reg || d.num_payload == 0) && !st->rowid) {
    const Value* v = QTRY(s.reg(d.key_start_reg))->value_if();
    if (v && v->is_integer()) {
      int64_t rowid = 0;
      if (d.keep_rowid) {
        auto r = QTRY(build_cursor_rowid(s, d.cursor_id));
        if (r.is_io()) return InsnStep::io(s, std::move(r.completions().single));
        if (!r.value()) return Err(TolveError::internal("HashBuild: cursor has no rowid"));
        rowid = *r.value();
      }
      if (t->insert_integer(v->as_integer(), rowid)) {
        s.active_op_state.clear();
        StatementMetrics::inc(s.metrics.rows_read);
        return advance(s);
      }
      st->rowid = rowid;
    }
  }
  // The registers stay as they are while the row waits for a spill write:
  // a call after the wait gathers the same row again, into the vectors the
  // table keeps for it (no allocation per row).
  std::vector<Value>& keys = t->build_keys();
  std::vector<Value>& payload = t->build_payload();
  keys.clear();
  payload.clear();
  for (size_t k = 0; k < d.num_keys; ++k) keys.push_back(QTRY(register_copy(s, d.key_start_reg + k)));
  if (d.payload_start_reg) {
    for (size_t k = 0; k < d.num_payload; ++k) payload.push_back(QTRY(register_copy(s, *d.payload_start_reg + k)));
  }
  if (!d.keep_rowid) {
    st->rowid = 0;
  } else if (!st->rowid) {
    auto r = QTRY(build_cursor_rowid(s, d.cursor_id));
    if (r.is_io()) return InsnStep::io(s, std::move(r.completions().single));
    if (!r.value()) return Err(TolveError::internal("HashBuild: cursor has no rowid"));
    st->rowid = *r.value();
  }
  auto r = QTRY(t->insert_pending(keys, payload, *st->rowid, s.hash_metrics()));
  if (r.is_io()) return wait_for(s, std::move(r.completions().single));
  s.active_op_state.clear();
  StatementMetrics::inc(s.metrics.rows_read);
  return advance(s);
}

Result<InsnStep> op_hash_build_finalize(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::HashBuildFinalize>(insn));
  if (HashTable* t = find_table(s, i->hash_table_id)) {
    auto r = QTRY(t->finalize_build(s.hash_metrics()));
    if (r.is_io()) return wait_for(s, std::move(r.completions().single));
  }
  return advance(s);
}

constexpr size_t kInPlaceKeys = 8;

// The hash of the keys in registers from `start` on, read in place (at
// most kInPlaceKeys of them); none for a NULL key.
Result<std::optional<uint64_t>> in_place_hash(ProgramState& s, const HashTable& t, size_t start, size_t n) {
  if (n == 1) {
    // The usual join: one key, no array of them, and an integer hashed
    // inline.
    const Register* r = QTRY(s.reg(start));
    if (const Value* x = r->value_if(); x && x->is_integer()) return hash_join_integer(x->as_integer());
    const ValueRef v = QTRY(r->get_value());
    if (v.is_null()) return std::nullopt;
    return t.key_hash(std::span<const ValueRef>(&v, 1));
  }
  ValueRef refs[kInPlaceKeys];
  for (size_t k = 0; k < n; ++k) {
    refs[k] = QTRY(QTRY(s.reg(start + k))->get_value());
    if (refs[k].is_null()) return std::nullopt;
  }
  return t.key_hash(std::span<const ValueRef>(refs, n));
}

// A probe of a table in memory with nothing waited for, the usual one: the
// keys are compared where they lie in the registers and copied only on a
// match.
[[gnu::noinline]] Result<InsnStep> probe_resident(ProgramState& s, const insn::HashProbe& i, HashTable& t) {
  ValueRef refs[kInPlaceKeys];
  for (size_t k = 0; k < i.num_keys; ++k) {
    refs[k] = QTRY(QTRY(s.reg(i.key_start_reg + k))->get_value());
    if (refs[k].is_null()) {
      t.end_probe();
      return jump_to(s, QTRY(jump_target(i.target_pc)));
    }
  }
  const std::span<const ValueRef> keys(refs, i.num_keys);
  const uint32_t k = t.probe_resident(keys, t.key_hash(keys));
  if (k == HashBuckets::kNone) return jump_to(s, QTRY(jump_target(i.target_pc)));
  QTRY_VOID(deliver_row(s, t.buckets(), k, i.dest_reg, i.payload_dest_reg, i.num_payload));
  return advance(s);
}

[[gnu::noinline]] Result<InsnStep> probe_general(ProgramState& s, const insn::HashProbe& ins, HashTable* t);

// A probe of one integer key `key` (hash `h`) in a table that spilled,
// with nothing waited for: the probe loop's row that the key filter let
// through, or a grace row. Its partition in memory is probed in place; in
// the probe loop, a row of a partition on disk is set aside for the grace
// phase. Either way no vector of keys is made.
[[gnu::noinline]] Result<InsnStep> probe_spilled_integer(ProgramState& s, const insn::HashProbe& i, HashTable& t,
                                                         int64_t key, uint64_t h) {
  const size_t part = t.partition_of_hash(h);
  const SpilledPartition* rec = t.spill()->find(part);
  if (rec && rec->resident()) {
    if (i.probe_rowid_reg) StatementMetrics::inc(s.hash_metrics().hash_probe_resident_rows);
    const HashTable::Match m = t.probe_partition_integer(key, h, s.hash_metrics());
    if (!m.buckets) return jump_to(s, QTRY(jump_target(i.target_pc)));
    QTRY_VOID(deliver_row(s, *m.buckets, m.row, i.dest_reg, i.payload_dest_reg, i.num_payload));
    return advance(s);
  }
  // A grace probe finds its partition loaded: the general probe reports
  // one that is not.
  if (!i.probe_rowid_reg) return probe_general(s, i, &t);
  const uint32_t target = QTRY(jump_target(i.target_pc));
  if (!rec) return jump_to(s, target);  // no build row went to the partition
  Register* rr = QTRY(s.reg(*i.probe_rowid_reg));
  const Value* rv = rr->value_if();
  const int64_t rowid = rv && rv->is_integer() ? rv->as_integer() : 0;
  // Carried integers, the usual ones, go straight from their registers.
  const HashTableConfig& c = t.config();
  const size_t nc = c.probe_carry_reg ? c.num_probe_carry : 0;
  int64_t ints[7];
  bool integers = nc <= std::size(ints);
  for (size_t k = 0; k < nc && integers; ++k) {
    const Value* v = QTRY(s.reg(*c.probe_carry_reg + k))->value_if();
    integers = v && v->is_integer();
    if (integers) ints[k] = v->as_integer();
  }
  auto buffer = [&]() -> io::IOStep<io::Unit> {
    if (integers) return t.buffer_probe_integers(key, h, std::span<const int64_t>(ints, nc), rowid, s.hash_metrics());
    std::vector<Value>& carried = t.probe_carry();
    carried.clear();
    for (size_t k = 0; k < nc; ++k) carried.push_back(QTRY(register_copy(s, *c.probe_carry_reg + k)));
    return t.buffer_probe_integer(key, h, carried, rowid, s.hash_metrics());
  };
  auto r = QTRY(buffer());
  // As in the general probe: the row is set aside, its rowid turns NULL.
  rr->set_null();
  if (r.is_io() && !r.completions().single.finished()) {
    OpHashProbeState* st = QTRY(s.active_op_state.get<OpHashProbeState>(ActiveOpKind::HashProbe));
    st->valid = true;
    st->hash_table_id = i.hash_table_id;
    st->partition_idx = part;
    st->probe_buffered = true;
    st->probe_keys.clear();
    return wait_for(s, std::move(r.completions().single));
  }
  return jump_to(s, target);
}

Result<InsnStep> op_hash_probe(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::HashProbe>(insn));
  HashTable* t = find_table(s, i->hash_table_id);
  if (!t || t->has_spilled() || t->state() != HashTableState::Probing || !s.active_op_state.holds(ActiveOpKind::None))
      [[unlikely]] {
    // Past a spill the key filter turns away most rows of the probe loop:
    // one integer key is judged here, without the general probe's setup,
    // and so is the rest of the probe of such a key.
    if (t && t->has_spilled() && i->num_keys == 1 && s.active_op_state.holds(ActiveOpKind::None)) {
      const Value* key = QTRY(s.reg(i->key_start_reg))->value_if();
      if (key && key->is_integer()) {
        // The filter alone, here: a key it lets through whose partition no
        // build row went to is turned away before it would be set aside.
        const uint64_t h = hash_join_integer(key->as_integer());
        if (i->probe_rowid_reg && !t->may_have_key(h)) return jump_to(s, QTRY(jump_target(i->target_pc)));
        return probe_spilled_integer(s, *i, *t, key->as_integer(), h);
      }
    }
    return probe_general(s, *i, t);
  }
  if (i->num_keys != 1) return i->num_keys <= kInPlaceKeys ? probe_resident(s, *i, *t) : probe_general(s, *i, t);
  // One integer key: hashed and compared as stored, nothing decoded, and
  // read from its register as it stands.
  const Value* key = QTRY(s.reg(i->key_start_reg))->value_if();
  if (!key || !key->is_integer()) [[unlikely]]
    return probe_resident(s, *i, *t);
  const uint32_t k = t->probe_resident_integer(key->as_integer());
  if (k == HashBuckets::kNone) return jump_to(s, QTRY(jump_target(i->target_pc)));
  QTRY_VOID(deliver_row(s, t->buckets(), k, i->dest_reg, i->payload_dest_reg, i->num_payload));
  return advance(s);
}

Result<InsnStep> probe_general(ProgramState& s, const insn::HashProbe& ins, HashTable* t) {
  const insn::HashProbe* i = &ins;
  const uint32_t target = QTRY(jump_target(i->target_pc));
  // A probe that waits for nothing keeps no progress: the slot is taken
  // only by a probe row set aside while its spill write is waited for.
  OpHashProbeState* st = nullptr;
  if (!s.active_op_state.holds(ActiveOpKind::None)) {
    st = QTRY(s.active_op_state.get<OpHashProbeState>(ActiveOpKind::HashProbe));
  }
  const bool resumed = st && st->valid && st->hash_table_id == i->hash_table_id;
  // Past a spill most probe rows of the probe loop find their keys turned
  // away by the filter: that is decided on the registers in place, before
  // any key is copied.
  // Without a spill, a key whose slot holds no row is turned away the same
  // way (the probe is then over, as after a probe without a match).
  const bool spilled = t && t->has_spilled();
  // The hash computed there serves the probe too.
  std::optional<uint64_t> known_hash;
  if (!resumed && t && i->num_keys <= kInPlaceKeys &&
      (spilled ? i->probe_rowid_reg.has_value() : t->state() == HashTableState::Probing)) {
    const std::optional<uint64_t> key = QTRY(in_place_hash(s, *t, i->key_start_reg, i->num_keys));
    const uint64_t h = key.value_or(0);
    const bool none = !key || (spilled ? !t->partition_has_rows(t->partition_of_hash(h)) || !t->may_have_key(h)
                                       : !t->may_match_resident(h));
    if (none) {
      if (!spilled) t->end_probe();
      if (st) s.active_op_state.clear();
      return jump_to(s, target);
    }
    known_hash = h;
  }
  std::vector<Value> keys;
  if (resumed) {
    keys = std::move(st->probe_keys);
  } else {
    if (t) keys = t->spare_probe_keys();
    keys.reserve(i->num_keys);
    for (size_t k = 0; k < i->num_keys; ++k) keys.push_back(QTRY(register_copy(s, i->key_start_reg + k)));
  }
  auto finish = [&](const HashTable::Match& m) -> Result<InsnStep> {
    if (st) s.active_op_state.clear();
    if (!m.buckets) return jump_to(s, target);
    QTRY_VOID(deliver_row(s, *m.buckets, m.row, i->dest_reg, i->payload_dest_reg, i->num_payload));
    return advance(s);
  };
  if (!t) return finish({});
  if (!t->has_spilled()) return finish(QTRY(t->probe_match(std::move(keys), s.hash_metrics(), known_hash)));

  const uint64_t h = known_hash ? *known_hash : t->key_hash(keys);
  const size_t part = resumed ? st->partition_idx : t->partition_of_hash(h);
  if (!i->probe_rowid_reg) {
    if (!t->partition_resident(part)) {
      return Err(TolveError::internal(fmt::format(
          "HashProbe reached spilled partition {} without a preloaded build partition; probe_rowid_reg=None is "
          "grace-only",
          part)));
    }
    return finish(QTRY(t->probe_match(std::move(keys), s.hash_metrics(), h)));
  }
  if (resumed && st->probe_buffered) return finish({});
  // A row that can match nothing is not set aside: a NULL key, a
  // partition no build row went to, or keys no build row has.
  bool null_key = false;
  for (const Value& k : keys) null_key = null_key || k.is_null();
  if (null_key || !t->partition_has_rows(part) || !t->may_have_key(h)) return finish({});
  if (t->partition_resident(part)) {
    StatementMetrics::inc(s.hash_metrics().hash_probe_resident_rows);
    return finish(QTRY(t->probe_match(std::move(keys), s.hash_metrics(), h)));
  }
  const Register* rr = QTRY(s.reg(*i->probe_rowid_reg));
  const Value* rv = rr->value_if();
  const int64_t rowid = rv && rv->is_integer() ? rv->as_integer() : 0;
  std::vector<Value>& carried = t->probe_carry();
  carried.clear();
  if (const auto& c = t->config(); c.probe_carry_reg) {
    for (size_t k = 0; k < c.num_probe_carry; ++k) carried.push_back(QTRY(register_copy(s, *c.probe_carry_reg + k)));
  }
  auto r = QTRY(t->buffer_probe_row(std::move(keys), carried, rowid, s.hash_metrics(), h));
  // The probe rowid register turns NULL: the row was set aside for the
  // grace phase, which alone decides whether it has a partner.
  QTRY(s.reg(*i->probe_rowid_reg))->set_value(Value::null());
  if (r.is_io() && !r.completions().single.finished()) {
    if (!st) st = QTRY(s.active_op_state.get<OpHashProbeState>(ActiveOpKind::HashProbe));
    st->valid = true;
    st->hash_table_id = i->hash_table_id;
    st->partition_idx = part;
    st->probe_buffered = true;
    st->probe_keys.clear();
    return wait_for(s, std::move(r.completions().single));
  }
  return finish({});
}

Result<InsnStep> op_hash_next(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::HashNext>(insn));
  const uint32_t target = QTRY(jump_target(i->target_pc));
  HashTable* t = find_table(s, i->hash_table_id);
  if (!t) return Err(table_not_found(i->hash_table_id));
  if (!t->has_spilled() && t->state() == HashTableState::Probing) [[likely]] {
    const uint32_t k = t->next_resident_match();
    if (k == HashBuckets::kNone) return jump_to(s, target);
    QTRY_VOID(deliver_row(s, t->buckets(), k, i->dest_reg, i->payload_dest_reg, i->num_payload));
    return advance(s);
  }
  // A spilled table's probe goes on in its partition without the general
  // checks.
  std::optional<HashTable::Match> walked;
  if (t->state() == HashTableState::Probing || t->state() == HashTableState::GraceProcessing) {
    walked = t->next_partition_match();
  }
  const HashTable::Match m = walked ? *walked : QTRY(t->next_match_at());
  if (!m.buckets) return jump_to(s, target);
  QTRY_VOID(deliver_row(s, *m.buckets, m.row, i->dest_reg, i->payload_dest_reg, i->num_payload));
  return advance(s);
}

Result<InsnStep> op_hash_close(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::HashClose>(insn));
  if (ProgramExtras* x = s.extras_if()) {
    if (auto it = x->hash_tables.find(i->hash_table_id); it != x->hash_tables.end()) {
      it->second->close();
      x->hash_tables.erase(it);
    }
  }
  return advance(s);
}

Result<InsnStep> op_hash_clear(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::HashClear>(insn));
  if (HashTable* t = find_table(s, i->hash_table_id)) t->clear();
  return advance(s);
}

Result<InsnStep> op_hash_mark_matched(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::HashMarkMatched>(insn));
  if (HashTable* t = find_table(s, i->hash_table_id)) QTRY_VOID(t->mark_current_matched_checked());
  return advance(s);
}

Result<InsnStep> op_hash_reset_matched(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::HashResetMatched>(insn));
  if (HashTable* t = find_table(s, i->hash_table_id)) t->reset_matched();
  return advance(s);
}

template <class I>
Result<InsnStep> unmatched_step(ProgramState& s, const I& i, HashTable& t) {
  const uint32_t target = QTRY(i.target_pc.as_offset_int());
  auto r = QTRY(t.advance_unmatched_scan(s.hash_metrics()));
  if (r.is_io()) return wait_for(s, std::move(r.completions().single));
  const HashEntry* e = r.value();
  if (!e) return jump_to(s, target);
  QTRY_VOID(deliver(s, *e, i.dest_reg, i.payload_dest_reg, i.num_payload));
  return advance(s);
}

Result<InsnStep> op_hash_scan_unmatched(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::HashScanUnmatched>(insn));
  HashTable* t = find_table(s, i->hash_table_id);
  if (!t) return jump_to(s, QTRY(i->target_pc.as_offset_int()));
  t->start_unmatched_scan();
  return unmatched_step(s, *i, *t);
}

Result<InsnStep> op_hash_next_unmatched(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::HashNextUnmatched>(insn));
  HashTable* t = find_table(s, i->hash_table_id);
  if (!t) return Err(table_not_found(i->hash_table_id));
  return unmatched_step(s, *i, *t);
}

Result<InsnStep> op_hash_grace_init(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::HashGraceInit>(insn));
  const uint32_t target = QTRY(i->target_pc.as_offset_int());
  HashTable* t = find_table(s, i->hash_table_id);
  if (!t) return jump_to(s, target);
  auto r = QTRY(t->grace_init(s.hash_metrics()));
  if (r.is_io()) return wait_for(s, std::move(r.completions().single));
  return r.value() ? advance(s) : jump_to(s, target);
}

Result<InsnStep> op_hash_grace_load_partition(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::HashGraceLoadPartition>(insn));
  const uint32_t target = QTRY(i->target_pc.as_offset_int());
  HashTable* t = find_table(s, i->hash_table_id);
  if (!t) return Err(table_not_found(i->hash_table_id));
  auto r = QTRY(t->grace_load_partition(s.hash_metrics()));
  if (r.is_io()) return wait_for(s, std::move(r.completions().single));
  return r.value() ? advance(s) : jump_to(s, target);
}

Result<InsnStep> op_hash_grace_next_probe(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::HashGraceNextProbe>(insn));
  const uint32_t target = QTRY(i->target_pc.as_offset_int());
  HashTable* t = find_table(s, i->hash_table_id);
  if (!t) return Err(table_not_found(i->hash_table_id));
  // Only an inner join builds without matched flags (outer joins track
  // them), and only an inner join drops a probe row without a partner.
  auto r = QTRY(t->grace_next_probe(s.hash_metrics(), !t->config().track_matched));
  if (r.is_io()) return wait_for(s, std::move(r.completions().single));
  const GraceRow* e = r.value();
  if (!e) return jump_to(s, target);
  // Integers, the usual keys and carried values, are stored as numbers;
  // other values are copied out of the bytes they were read from.
  auto put = [&s](size_t reg, const ValueRef& v) -> Result<void> {
    Register* r = QTRY(s.reg(reg));
    if (v.is_integer()) {
      r->set_integer(v.as_integer());
    } else {
      r->set_value(v.to_owned());
    }
    return {};
  };
  const size_t n = std::min<size_t>(i->num_keys, e->keys.size());
  for (size_t k = 0; k < n; ++k) QTRY_VOID(put(i->key_start_reg + k, e->keys[k]));
  if (const auto& c = t->config(); c.probe_carry_reg) {
    const size_t m = std::min(c.num_probe_carry, e->carried.size());
    for (size_t k = 0; k < m; ++k) QTRY_VOID(put(*c.probe_carry_reg + k, e->carried[k]));
  }
  QTRY(s.reg(i->probe_rowid_dest))->set_integer(e->rowid);
  return advance(s);
}

Result<InsnStep> op_hash_grace_advance_partition(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::HashGraceAdvancePartition>(insn));
  const uint32_t target = QTRY(i->target_pc.as_offset_int());
  HashTable* t = find_table(s, i->hash_table_id);
  if (!t) return Err(table_not_found(i->hash_table_id));
  return QTRY(t->grace_advance_partition()) ? advance(s) : jump_to(s, target);
}

// The bytes and pages cache_size stands for (negative: KiB, the pages
// counted at their whole cost as the main cache counts them).
struct CacheBudget {
  uint64_t bytes = 0;
  size_t pages = 0;
  uint32_t page_size = 0;
};

CacheBudget cache_budget(const Connection& conn, const PagerRef& pager) {
  CacheBudget b;
  b.page_size = pager && pager->page_size() ? static_cast<uint32_t>(pager->page_size())
                                            : static_cast<uint32_t>(storage::kDefaultPageSize);
  const int64_t n = conn.cache_size.load();
  b.bytes = n < 0 ? static_cast<uint64_t>(-n) * 1024 : static_cast<uint64_t>(n) * b.page_size;
  b.pages = n < 0 ? storage::PageCache::pages_within_bytes(b.bytes, b.page_size) : static_cast<size_t>(n);
  return b;
}

// The overflow index of a DISTINCT whose table is full, made on first use.
Result<DistinctOverflow*> distinct_overflow_of(HashTable& t, const Program& p, const PagerRef& pager,
                                               const HashDistinctData& d, uint8_t temp_store) {
  if (DistinctOverflow* o = t.distinct_overflow()) return o;
  const CacheBudget cache = cache_budget(*p.connection, pager);
  std::vector<CollationSeq> collations(d.num_keys, CollationSeq::binary());
  for (size_t k = 0; k < d.num_keys && k < d.collations.size(); ++k) collations[k] = d.collations[k];
  // The index's cache takes what the table leaves of the budget, so that
  // the two together stay within it. Pages the cache drops go to the
  // temporary file and come back from the OS's cache, so an index from
  // just past the cache to far past it runs as fast with half the cache as
  // with all of it. A table without a limit (temp_store memory) leaves the
  // index the cache.
  const uint64_t table_budget = t.config().mem_budget;
  const size_t pages = table_budget >= cache.bytes
                           ? cache.pages
                           : cache.pages - std::min(cache.pages, static_cast<size_t>(table_budget / cache.page_size));
  t.set_distinct_overflow(QTRY(DistinctOverflow::create(pager, cache.page_size, pages, collations, temp_store)));
  return t.distinct_overflow();
}

// Keys are kept in the hash table while they fit half the cache's budget
// (at most kDistinctBudget); past it, new keys go to an index on a private
// file whose cache takes the other half, so memory stays near the cache
// size however many keys there are. A program without a pager (tests)
// spills the table's partitions instead.
Result<InsnStep> op_hash_distinct(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& pager) {
  const auto* i = QTRY(insn_as<insn::HashDistinct>(insn));
  const HashDistinctData& d = *i->data;
  const uint32_t target = QTRY(d.target_pc.as_offset_int());
  const uint8_t temp_store = QTRY(temp_store_of(p));
  // The budget only where a table or its index is made: working it out
  // walks the cache's table sizes, too much for every row.
  HashTable* t = find_table(s, d.hash_table_id);
  if (!t) {
    const CacheBudget cache = cache_budget(*p.connection, pager);
    HashTableConfig cfg;
    cfg.collations = d.collations;
    // Half the cache: past it new keys go to an index whose cache takes
    // the other half (see below), so that the table and that cache together
    // take what sqlite3's temporary cache does beside the main one.
    cfg.mem_budget = temp_store == 2 ? UINT64_MAX : std::min(kDistinctBudget, cache.bytes / 2);
    cfg.num_keys = d.num_keys;
    cfg.temp_store = temp_store;
    t = QTRY(find_or_create(s, pager, d.hash_table_id, std::move(cfg)));
  }
  const bool io = pager && pager->io();
  // Keys under a host's collation stay decoded: their texts all hash alike,
  // and their order is the host's.
  const bool compact =
      io && std::none_of(d.collations.begin(), d.collations.end(),
                         [](const CollationSeq& c) { return c.kind == CollationSeq::Kind::Custom; });
  // Past the table's budget the keys it holds stay there, read only: a key
  // it does not hold is looked up in the overflow index, and stored there
  // when new. The held keys never move: moving them cost an index insert
  // each, on top of the insert into the table they had already had.
  if (compact) {
    KeyRefs refs;
    QTRY_VOID(register_refs(s, d.key_start_reg, d.num_keys, refs));
    switch (QTRY(t->insert_distinct_compact(refs))) {
      case HashTable::DistinctFit::Duplicate: return jump_to(s, target);
      case HashTable::DistinctFit::Added: return advance(s);
      case HashTable::DistinctFit::Full: break;
    }
    DistinctOverflow* o = QTRY(distinct_overflow_of(*t, p, pager, d, temp_store));
    auto r = QTRY(o->insert_if_new(std::span<const ValueRef>(refs)));
    if (r.is_io()) return wait_for(s, std::move(r.completions().single));
    return r.value() ? advance(s) : jump_to(s, target);
  }
  std::vector<Value>& key_buffer = s.extras().distinct_key_buffer;
  key_buffer.clear();
  for (size_t k = 0; k < d.num_keys; ++k) key_buffer.push_back(QTRY(register_copy(s, d.key_start_reg + k)));
  const std::span<const Value> keys = key_buffer;
  if (!io) {
    auto r = QTRY(t->insert_distinct(keys, s.hash_metrics()));
    if (r.is_io()) return wait_for(s, std::move(r.completions().single));
    return r.value() ? advance(s) : jump_to(s, target);
  }
  switch (QTRY(t->insert_distinct_resident(keys))) {
    case HashTable::DistinctFit::Duplicate: return jump_to(s, target);
    case HashTable::DistinctFit::Added: return advance(s);
    case HashTable::DistinctFit::Full: break;
  }
  DistinctOverflow* o = QTRY(distinct_overflow_of(*t, p, pager, d, temp_store));
  // Decoded rows take several times a key's bytes: they move to the index
  // first and their memory goes, and every key then costs one seek and no
  // hash.
  if (!t->resident_released()) {
    for (; o->moved < t->row_count(); ++o->moved) {
      auto r = QTRY(o->insert_if_new(t->resident_row(o->moved).key_values));
      if (r.is_io()) return wait_for(s, std::move(r.completions().single));
      if (o->moved % 1024 == 1023) t->release_resident_before(o->moved + 1);
    }
    t->release_resident();
  }
  auto r = QTRY(o->insert_if_new(keys));
  if (r.is_io()) return wait_for(s, std::move(r.completions().single));
  return r.value() ? advance(s) : jump_to(s, target);
}

}  // namespace

void register_hash_handlers(HandlerTable& t) {
  t.set<insn::HashBuild>(op_hash_build);
  t.set<insn::HashBuildFinalize>(op_hash_build_finalize);
  t.set<insn::HashProbe>(op_hash_probe);
  t.set<insn::HashNext>(op_hash_next);
  t.set<insn::HashClose>(op_hash_close);
  t.set<insn::HashClear>(op_hash_clear);
  t.set<insn::HashMarkMatched>(op_hash_mark_matched);
  t.set<insn::HashResetMatched>(op_hash_reset_matched);
  t.set<insn::HashScanUnmatched>(op_hash_scan_unmatched);
  t.set<insn::HashNextUnmatched>(op_hash_next_unmatched);
  t.set<insn::HashGraceInit>(op_hash_grace_init);
  t.set<insn::HashGraceLoadPartition>(op_hash_grace_load_partition);
  t.set<insn::HashGraceNextProbe>(op_hash_grace_next_probe);
  t.set<insn::HashGraceAdvancePartition>(op_hash_grace_advance_partition);
  t.set<insn::HashDistinct>(op_hash_distinct);
}

}  // namespace quarn_core::vdbe
