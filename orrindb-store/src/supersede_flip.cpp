/*
 * Records a supersession between two grains that are already known by hash, and reports whether
 * any row changed. The old grain's row is read first, and its svt picks the path: a live grain is
 * retired, while one already superseded leads to adding the new grain as a further head.
 * supersede_flip_rows opens no transaction of its own, so its caller must hold one;
 * apply_supersede_flip is the entry that supplies it.
 */
#include "orrindb-store/src/supersede_flip.h"

#include <algorithm>

#include "orrindb-store/src/heads.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/write_statements.h"

namespace orrindb_store {

namespace {

// The length is compared first because std::equal reads as many bytes from the hash as the blob
// holds. A missing value, a NULL or another kind matches no hash.
bool same_hash(const std::optional<quarn::Value>& v, const Hash& h) {
  const quarn::Value::Blob* b = v ? v->as_blob() : nullptr;
  return b && b->size() == Hash::kSize && std::equal(b->begin(), b->end(), h.bytes().begin());
}

// A column that cannot be read becomes nullopt, but an SQL NULL stays a value, so callers test for
// both.
std::optional<quarn::Value> cell(const quarn::rows::Row& row, size_t i) {
  auto v = row.get_value(i);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

Result<bool> supersede_flip_rows(OrrinDB& store, const Hash& old_hash, const Hash& new_hash) {
  auto old_rows = STORE_TRY(store.query_all("SELECT seq, ns, s, p, svt, superseded_by FROM grains WHERE hash = ?1",
                                            std::tuple(hash_value(old_hash))));
  if (old_rows.empty()) return false;
  // The SELECT's column order matters: head_key reads the row by position, and svt and
  // superseded_by are taken as columns 4 and 5.
  const HeadKey old = head_key(old_rows.front());

  if (!row_int(old_rows.front(), 4)) {
    auto run = [&](WriteStmt which, auto params) -> Result<void> {
      return store.run(*STORE_TRY(store.write_stmt(which)), std::move(params));
    };
    STORE_TRY_VOID(run(WriteStmt::MarkSuperseded, std::tuple(hash_value(new_hash), store.now_ms(), old.seq)));
    STORE_TRY_VOID(run(WriteStmt::LinkSupersedes, std::tuple(hash_value(old_hash), hash_value(new_hash))));
    STORE_TRY_VOID(run(WriteStmt::TriplesRetire, std::tuple(old.seq)));
    STORE_TRY_VOID(run(WriteStmt::OspRetire, std::tuple(old.seq)));
    // Deleted before retire_head runs, since the current value is to pass to the newest head that
    // remains.
    STORE_TRY(store.execute("DELETE FROM heads WHERE seq=?1", std::tuple(old.seq)));
    // The current value must not go on naming a superseded grain, which it
    // would when the new grain arrived older than the old one (the two
    // memories' clocks disagree) or belongs to another (ns, s, p).
    STORE_TRY_VOID(retire_head(store, old));
    return true;
  }

  if (same_hash(cell(old_rows.front(), 5), new_hash)) return false;  // applied before
  auto new_rows = STORE_TRY(store.query_all(
      "SELECT seq, ns, s, p, o, created_at, svt, supersedes, "
      "EXISTS(SELECT 1 FROM heads h WHERE h.seq = grains.seq) FROM grains WHERE hash=?1",
      std::tuple(hash_value(new_hash))));
  if (new_rows.empty()) return false;
  const auto& row = new_rows.front();
  const std::optional<quarn::Value> supersedes = cell(row, 7);
  if (same_hash(supersedes, old_hash)) return false;  // applied before
  bool changed = false;
  // Only an empty link is filled; one that already names another grain is kept.
  if (!supersedes || supersedes->is_null()) {
    STORE_TRY(store.execute("UPDATE grains SET supersedes=?1 WHERE hash=?2",
                            std::tuple(hash_value(old_hash), hash_value(new_hash))));
    changed = true;
  }
  // Only a live grain with a whole triple can be a head.
  const int64_t seq = row_int(row, 0).value_or(0);
  const auto ns = row_int(row, 1), s = row_int(row, 2), p = row_int(row, 3), o = row_int(row, 4);
  // May still return true, when the link above was written but the grain cannot be a head.
  if (!ns || !s || !p || !o || row_int(row, 6)) return changed;
  const int64_t created_at = row_int(row, 5).value_or(0);
  if (row_int(row, 8).value_or(0) == 0) {
    STORE_TRY(store.execute("INSERT OR REPLACE INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)",
                            std::tuple(*ns, *s, *p, seq, hash_value(new_hash), created_at)));
    changed = true;
  }
  // Tested apart from the head insert: an older fork becomes a head without taking the current
  // value.
  if (STORE_TRY(newer_than_current(store, *ns, *s, *p, new_hash, created_at))) {
    STORE_TRY(store.execute("INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)",
                            std::tuple(*ns, *s, *p, *o, seq, hash_value(new_hash))));
    changed = true;
  }
  return changed;
}

Result<bool> OrrinDB::apply_supersede_flip(const Hash& old_hash, const Hash& new_hash) {
  bool changed = false;
  // The lookup and the updates share one transaction, so the svt that chose the path still holds
  // when the rows are written.
  STORE_TRY_VOID(write_transaction([&]() -> Result<void> {
    changed = STORE_TRY(supersede_flip_rows(*this, old_hash, new_hash));
    return {};
  }));
  return changed;
}

}  // namespace orrindb_store
