/*
 * Builds a catalog from sqlite_schema rows gathered in a map keyed by rowid. The rows of the
 * B-tree at page 1 go in first, then the store's committed versions replace or remove entries, so
 * the order of the two steps decides which source wins. The finished map goes to
 * build_catalog_from_rows together with the schema cookie read from page 1 and the virtual tables
 * of the connection's current catalog. An error in any step ends the build and no catalog is
 * returned.
 */
#include "quarn_core/mv_snapshot_schema.h"

#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "quarn_core/connection.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/mv_replay.h"
#include "quarn_core/mvcc/database/checkpoint_collect.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core {

namespace {

using mvcc::database::committed_ts;
using mvcc::database::kSchemaTableId;
using mvcc::database::MvStore;
using mvcc::database::RowID;
using mvcc::database::RowVersion;

using SchemaRows = std::map<int64_t, std::vector<uint8_t>>;

Result<SchemaRows> scan_btree(const std::shared_ptr<storage::Pager>& pager) {
  SchemaRows rows;
  auto c = QTRY(storage::BTreeCursor::new_(pager, 1));
  auto& io = *pager->io();
  QTRY(io::block_on(io, [&] { return c->rewind(); }));
  while (c->has_record()) {
    const auto rowid = QTRY(io::block_on(io, [&] { return c->rowid(); }));
    const ImmutableRecord* rec = QTRY(io::block_on(io, [&] { return c->record(); }));
    // The payload is copied, so the map stays valid after the cursor moves on and is destroyed.
    if (rowid && rec) {
      const auto bytes = rec->get_payload();
      rows[*rowid] = std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    QTRY(io::block_on(io, [&] { return c->next(); }));
  }
  return rows;
}

// The store's sqlite_schema rows as the snapshot sees them. A version
// counts from its commit: one committed at or before the snapshot whose
// rows the checkpoint writes is in the schema it builds, whether or not its
// begin was rewritten to the commit's timestamp yet.
Result<void> overlay_store(const MvStore& store, uint64_t snapshot, SchemaRows& rows) {
  // Both bounds are inclusive and span the whole int64 range, so negative rowids and the two
  // extreme values are walked too.
  auto range = store.rows.range(
      skiplist::Bound<RowID>::included(RowID{kSchemaTableId, std::numeric_limits<int64_t>::min()}),
      skiplist::Bound<RowID>::included(RowID{kSchemaTableId, std::numeric_limits<int64_t>::max()}));
  while (auto e = range.next()) {
    const int64_t rowid = e->key().rowid;
    const auto& chain = *e->value();
    std::shared_lock lock(chain.lock);
    const RowVersion* visible = nullptr;
    bool settled = false;  // some version began or ended by the snapshot
    for (const RowVersion& v : chain.versions) {
      const auto begin = QTRY(committed_ts(store, v.begin));
      const auto end = QTRY(committed_ts(store, v.end));
      // At snapshot 50, a version with begin 30 and end 60 is visible. One with begin 30 and end
      // 45 is only settled, so its row is erased. One with begin 70 is neither, and the B-tree's
      // row stands. A missing timestamp counts as not reached.
      const bool began = begin && *begin <= snapshot;
      const bool ended = end && *end <= snapshot;
      if (began || ended) settled = true;
      if (began && !ended && v.row.data_view()) visible = &v;
    }
    if (visible) {
      rows[rowid].assign(visible->row.data_view()->begin(), visible->row.data_view()->end());
    } else if (settled) {
      rows.erase(rowid);
    }
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<schema::Schema>> build_snapshot_schema(MvStore& store, const std::shared_ptr<storage::Pager>& pager,
                                                             Connection& conn, uint64_t snapshot) {
  SchemaRows rows = QTRY(scan_btree(pager));
  QTRY_VOID(overlay_store(store, snapshot, rows));
  storage::PageRef page1 = QTRY(io::block_on(*pager->io(), [&] { return pager->read_header_page(); }));
  const auto bytes = page1->read_bytes();
  if (bytes.size() < storage::kDatabaseHeaderSize) return Err(TolveError::corrupt("page 1 is shorter than the database header"));
  // The cookie is stored big-endian at offset 40: bytes 0, 0, 1, 2 give 258. The size check above
  // must come first.
  const uint32_t cookie = static_cast<uint32_t>(bytes[40]) << 24 | static_cast<uint32_t>(bytes[41]) << 16 |
                          static_cast<uint32_t>(bytes[42]) << 8 | static_cast<uint32_t>(bytes[43]);
  pager->set_cached_schema_cookie(cookie);
  std::vector<std::shared_ptr<VirtualTable>> vtabs;
  if (auto current = conn.schema()) vtabs = capture_carried_vtabs(*current);
  return build_catalog_from_rows(store, conn, cookie, rows, vtabs);
}

}  // namespace quarn_core
