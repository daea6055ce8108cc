/*
 * Rebuilds the version store and the in-memory catalog from the logical log, one committed frame
 * at a time. Each frame goes through recover_process_frame, which first works out the catalog as
 * it stands after the frame, then turns each operation into row or index versions, and only then
 * makes the new catalog current. RecoverCtx carries the state between frames: the schema rows, the
 * current catalog, cached index layouts, dropped root pages and the highest commit timestamp.
 * Frames must come in commit order, because deletes end versions that earlier frames inserted.
 * finish_replay runs after the last frame and sets the clock and the final catalog from what was
 * gathered.
 */
#include "quarn_core/mv_replay.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/log.h"
#include "quarn_core/mvcc/database/commit.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/util.h"
#include "quarn_core/virtual_table.h"

namespace quarn_core {

namespace {

using mvcc::database::MVTableId;
using mvcc::database::MvStore;
using mvcc::database::PackedTs;
using mvcc::database::Row;
using mvcc::database::RowID;
using mvcc::database::RowVersion;
using mvcc::database::SharedVersionChain;
using mvcc::database::TxTimestampOrID;
using mvcc::persistent_storage::ParsedOp;

// Table id of the schema table. Its rows are handled apart from the others: they are validated,
// tracked in ctx.schema_rows, and never registered in the root page map here.
constexpr int64_t kSchemaTable = -1;
constexpr uint64_t kMaxTs = mvcc::database::TIMESTAMP_MASK;

using SchemaRows = std::map<int64_t, std::vector<uint8_t>>;

// A CREATE VIRTUAL TABLE row has no B-tree even though its type is "table".
bool is_virtual_table_sql(std::string_view sql) {
  size_t i = 0;
  // Skips blanks, then matches one word without regard to ASCII case. Only the SQL side is
  // lowered, so `w` must be passed in lower case; `i` moves past the word only on a match.
  auto word = [&](std::string_view w) {
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
    if (sql.size() - i < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k) {
      const char c = sql[i + k];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != w[k]) return false;
    }
    i += w.size();
    return true;
  };
  return word("create") && word("virtual") && word("table");
}

// Decides whether a schema row must own a root page: indexes and ordinary tables do, while virtual
// tables and every other type do not. A table row without SQL text counts as an ordinary table.
bool describes_btree(std::string_view type, std::optional<std::string_view> sql) {
  if (type == "index") return true;
  return type == "table" && !(sql && is_virtual_table_sql(*sql));
}

struct SchemaRowView {
  std::string type, name, tbl_name;
  int64_t root = 0;
  std::optional<std::string> sql;
};

// Decodes the columns in their fixed order: type, name, tbl_name, root page, sql. Strings are
// copied, so the result does not depend on `rec` staying alive. A wrong type in the first four
// columns is corruption, but a non-text sql just stays unset, as for automatic indexes, whose sql
// is NULL.
Result<SchemaRowView> read_schema_row(std::span<const uint8_t> rec) {
  auto vals = QTRY(record::values(rec));
  if (vals.size() < 5)
    return Err(TolveError::corrupt(fmt::format("sqlite_schema row must have at least 5 columns, got {}", vals.size())));
  if (!vals[0].is_text()) return Err(TolveError::corrupt("sqlite_schema type must be text"));
  if (!vals[1].is_text()) return Err(TolveError::corrupt("sqlite_schema name must be text"));
  if (!vals[2].is_text()) return Err(TolveError::corrupt("sqlite_schema tbl_name must be text"));
  if (!vals[3].is_integer()) return Err(TolveError::corrupt("sqlite_schema root_page must be integer"));
  SchemaRowView r{std::string(vals[0].as_text()), std::string(vals[1].as_text()), std::string(vals[2].as_text()),
                  vals[3].as_integer(), std::nullopt};
  if (vals[4].is_text()) r.sql = std::string(vals[4].as_text());
  return r;
}

// The catalog the rows describe, as the open would read it.
Result<std::shared_ptr<schema::Schema>> build_catalog(MvStore& store, Connection& conn, const RecoverCtx& ctx,
                                                      const SchemaRows& rows) {
  // The header is copied out so that the lock is not held while the catalog is parsed. Until a
  // header is present, the cookie given in the context is used.
  std::optional<mvcc::HeaderBytes> h;
  {
    std::shared_lock lock(store.global_header->lock);
    h = store.global_header->header;
  }
  const uint32_t cookie = h ? storage::DatabaseHeader(std::span<uint8_t>(*h)).schema_cookie() : ctx.schema_cookie;
  return build_catalog_from_rows(store, conn, cookie, rows, ctx.carried_vtabs);
}

}  // namespace

// Parses the rows in rowid order into a fresh catalog. Indexes and materialized views may refer to
// tables in later rows, so handle_schema_row collects what it needs in `state` and both are
// completed after the loop.
Result<std::shared_ptr<schema::Schema>> build_catalog_from_rows(
    MvStore& store, Connection& conn, uint32_t cookie, const std::map<int64_t, std::vector<uint8_t>>& rows,
    const std::vector<std::shared_ptr<VirtualTable>>& carried_vtabs) {
  const auto& db = conn.database();
  schema::Schema s = QTRY(schema::Schema::with_options(db && db->opts.enable_custom_types != 0));
  s.generated_columns_enabled = db && db->opts.enable_generated_columns != 0;
  s.schema_version = cookie;
  schema::SchemaLoadState state;
  schema::DatabaseIdLookup lookup = [&conn](std::string_view name) { return conn.get_database_id_by_name(name); };
  // Held to the end of the function, since both the row parsing and populate_indices read the
  // symbol table.
  std::shared_lock syms(conn.syms_lock);
  for (const auto& [rowid, rec] : rows) {
    SchemaRowView r = QTRY(read_schema_row(rec));
    // A negative root is a store table id, not a page. If the store maps it to a page, the catalog
    // gets that page; otherwise the negative id stays. With -7 mapped to 12 the catalog shows 12.
    // index_info and catalog_has_index translate the same way, so their lookups match.
    if (r.root < 0) {
      if (auto root = store.current_root_page(MVTableId{r.root})) r.root = static_cast<int64_t>(*root);
    }
    std::optional<std::string_view> sql;
    if (r.sql) sql = *r.sql;
    QTRY_VOID(s.handle_schema_row(r.type, r.name, r.tbl_name, r.root, sql, conn.syms.read(), state, lookup));
  }
  QTRY_VOID(s.populate_indices(conn.syms.read(), state, true));
  QTRY_VOID(s.populate_materialized_views(state));
  // Carried virtual tables are added last and only under names that are still free, so a table
  // described by a row wins over a carried one of the same name.
  for (const auto& vt : carried_vtabs) {
    std::string key = util::normalize_ident(vt->name);
    if (!s.tables.contains(key)) s.tables.emplace(std::move(key), schema::Table(vt));
  }
  return std::make_shared<schema::Schema>(std::move(s));
}

namespace {

// Finds the key layout of an index by its root page, with the result cached in the context. The
// cache key includes is_delete because within one frame deletes are resolved against the catalog
// before the frame and inserts against the one after it, and the two may describe the same id
// differently. `which` only names the catalog in the error.
Result<std::shared_ptr<const IndexInfo>> index_info(MvStore& store, RecoverCtx& ctx, int64_t table_id, bool is_delete,
                                                    const std::shared_ptr<schema::Schema>& catalog,
                                                    const char* which) {
  const auto key = std::make_pair(table_id, is_delete);
  if (auto it = ctx.index_infos.find(key); it != ctx.index_infos.end()) return it->second;
  int64_t root = table_id;
  if (auto mapped = store.current_root_page(MVTableId{table_id})) root = static_cast<int64_t>(*mapped);
  if (catalog) {
    for (const auto& [table, list] : catalog->indexes) {
      for (const auto& idx : list) {
        if (idx->root_page != root) continue;
        std::vector<IndexColumnKey> keys;
        keys.reserve(idx->columns.size());
        for (const auto& c : idx->columns) keys.push_back(IndexColumnKey{c.order, c.collation});
        auto info = std::make_shared<const IndexInfo>(IndexInfo::from_columns(keys, idx->has_rowid, idx->unique));
        ctx.index_infos.emplace(key, info);
        return info;
      }
    }
  }
  return Err(TolveError::internal(
      fmt::format("Index with root page {} not found in {} schema while recovering logical log", root, which)));
}

// Makes the table id known to the store without giving it a root page. An id already present is
// left as it is, so an existing page mapping is kept.
Result<void> register_table(MvStore& store, int64_t table_id) {
  if (table_id == kSchemaTable || store.table_id_to_rootpage.get(MVTableId{table_id})) return {};
  return store.insert_table_id_to_rootpage(MVTableId{table_id});
}

// Builds a live version that begins at the commit timestamp and has no end. Ids come from the
// store's shared counter, so replayed versions draw from the same sequence as others.
Result<RowVersion> new_version(MvStore& store, uint64_t ts, Row row, bool btree_resident) {
  RowVersion v;
  v.id = store.version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  v.begin = QTRY(PackedTs::pack(TxTimestampOrID::timestamp(ts)));
  v.row = std::move(row);
  v.set_btree_resident(btree_resident);
  return v;
}

// Ends the newest live version that began before `ts`; true when one did.
Result<bool> end_live_version(mvcc::database::VersionList& versions, uint64_t ts) {
  // Walks from the newest version back, passing over those already ended, those without a begin
  // (tombstones) and those begun at or after `ts`. With versions [5,9) and [9,open), a delete at
  // 12 gives [9,12); a delete at 9 finds nothing, because the open version began at 9 itself. The
  // caller must hold the chain's lock exclusively.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (!it->end.is_none()) continue;
    auto b = it->begin.get();
    if (!b || b->kind != TxTimestampOrID::Kind::Timestamp || b->value >= ts) continue;
    it->end = QTRY(PackedTs::pack(TxTimestampOrID::timestamp(ts)));
    return true;
  }
  return false;
}

// A version with an end but no begin stands for a row whose insert is not in the store, only in
// the B-tree. It is marked B-tree resident, and its end records from when the row there is
// deleted.
Result<RowVersion> tombstone(MvStore& store, uint64_t ts, Row row) {
  RowVersion v;
  v.id = store.version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  v.end = QTRY(PackedTs::pack(TxTimestampOrID::timestamp(ts)));
  v.row = std::move(row);
  v.set_btree_resident(true);
  return v;
}

// Checks the root page of a logged schema row against the root page map before the row enters the
// store, and registers a new negative root.
Result<void> validate_schema_upsert(MvStore& store, RecoverCtx& ctx, std::span<const uint8_t> rec) {
  auto vals = QTRY(record::values(rec));
  if (vals.size() < 5)
    return Err(TolveError::corrupt(fmt::format("sqlite_schema row must have at least 5 columns, got {}", vals.size())));
  if (!vals[0].is_text()) return Err(TolveError::corrupt("sqlite_schema type must be text"));
  if (!vals[3].is_integer())
    return Err(TolveError::corrupt(fmt::format("Expected integer value for root page, got {}", vals[3].to_string())));
  const int64_t root = vals[3].as_integer();
  const std::string name = vals[1].is_text() ? std::string(vals[1].as_text()) : std::string();
  std::optional<std::string_view> sql;
  if (vals[4].is_text()) sql = vals[4].as_text();
  // Views, triggers and virtual tables own no pages, so their root must be exactly 0.
  if (!describes_btree(vals[0].as_text(), sql)) {
    if (root != 0) return Err(TolveError::corrupt(fmt::format("sqlite_schema root_page must be 0 for {}, got {}", name, root)));
    return {};
  }
  if (root == 0) return Err(TolveError::corrupt(fmt::format("sqlite_schema root_page=0 for btree {}", name)));
  // A negative root belongs to a B-tree that has no page yet. If the map already holds a page for
  // it, the row contradicts the map and is rejected as corrupt.
  if (root < 0) {
    if (auto mapped = store.current_root_page(MVTableId{root}))
      return Err(TolveError::corrupt(fmt::format(
          "Logical log contains an insertion of a sqlite_schema record that has both a negative root page and a "
          "positive root page: {} & {}",
          root, *mapped)));
    if (!store.table_id_to_rootpage.get(MVTableId{root})) QTRY_VOID(store.insert_table_id_to_rootpage(MVTableId{root}));
    return {};
  }
  // The page is in use again, so it must no longer be reported as dropped by an earlier delete.
  ctx.dropped_roots.erase(root);
  // A positive root is looked up under its negated value, and the entry must hold the same page:
  // root 12 needs the entry -12 to map to 12.
  auto e = store.table_id_to_rootpage.get(MVTableId{-root});
  if (!e)
    return Err(TolveError::corrupt(fmt::format(
        "Logical log contains root page reference {} that does not exist in the table_id_to_rootpage map", root)));
  const auto& mapped = e->value().root_page;
  if (!mapped)
    return Err(TolveError::corrupt(fmt::format(
        "Logical log contains root page reference {} that does not have a root page in the table_id_to_rootpage map",
        root)));
  if (*mapped != static_cast<uint64_t>(root))
    return Err(TolveError::corrupt(fmt::format(
        "logical log root page does not match table_id_to_rootpage map | root_page={}, map_value={}", root, *mapped)));
  return {};
}

// Adds one live version for a logged row. Schema rows are validated first, so a corrupt one fails
// before its chain is touched.
Result<void> apply_upsert_row(MvStore& store, RecoverCtx& ctx, const ParsedOp::UpsertTableRow& op, uint64_t ts) {
  if (op.table_id == kSchemaTable) QTRY_VOID(validate_schema_upsert(store, ctx, op.record));
  QTRY_VOID(register_table(store, op.table_id));
  const RowID id{MVTableId{op.table_id}, op.rowid};
  Row row = QTRY(Row::new_table_row_in(id, op.record, record::column_count(op.record)));
  RowVersion v = QTRY(new_version(store, ts, std::move(row), op.btree_resident));
  SharedVersionChain chain = store.get_or_create_table_row_versions(id);
  if (!chain) return Err(TolveError(TolveError::Kind::OutOfMemory));
  {
    std::unique_lock lock(chain->lock);
    QTRY_VOID(store.insert_version_raw(chain->versions, std::move(v)));
  }
  store.live_version_count_approx.fetch_add(1, std::memory_order_relaxed);
  // The allocator is told of each replayed rowid so that it takes them into account when it hands
  // out new ones. Schema rows are left out.
  if (op.table_id != kSchemaTable) {
    auto alloc = QTRY(store.get_rowid_allocator(MVTableId{op.table_id}));
    alloc->observe(op.rowid);
  }
  return {};
}

// Ends the row's live version or, when the store has none from before `ts`, adds a tombstone that
// hides the B-tree's copy.
Result<void> apply_delete_row(MvStore& store, RecoverCtx& ctx, const ParsedOp::DeleteTableRow& op, uint64_t ts) {
  QTRY_VOID(register_table(store, op.table_id));
  const RowID id{MVTableId{op.table_id}, op.rowid};
  std::span<const uint8_t> former = op.record;
  // For schema rows the former content comes from ctx.schema_rows, which still holds the state
  // before this frame because recover_process_frame replaces it only after the last operation. An
  // unknown rowid gives an empty record.
  if (op.table_id == kSchemaTable) {
    auto it = ctx.schema_rows.find(op.rowid);
    former = it == ctx.schema_rows.end() ? std::span<const uint8_t>() : std::span<const uint8_t>(it->second);
  }
  SharedVersionChain chain = store.get_or_create_table_row_versions(id);
  if (!chain) return Err(TolveError(TolveError::Kind::OutOfMemory));
  {
    std::unique_lock lock(chain->lock);
    if (!QTRY(end_live_version(chain->versions, ts))) {
      Row row = QTRY(Row::new_table_row_in(id, former, record::column_count(former)));
      QTRY_VOID(store.insert_version_raw(chain->versions, QTRY(tombstone(store, ts, std::move(row)))));
    }
  }
  if (op.table_id == kSchemaTable) {
    auto it = ctx.schema_rows.find(op.rowid);
    if (it != ctx.schema_rows.end()) {
      auto vals = QTRY(record::values(it->second));
      if (vals.size() < 5)
        return Err(TolveError::corrupt(
            fmt::format("sqlite_schema row must have at least 5 columns, got {}", vals.size())));
      if (!vals[0].is_text() || !vals[3].is_integer())
        return Err(TolveError::corrupt("sqlite_schema type and root_page must be text and integer"));
      // Only positive roots are real pages, so only they are remembered as dropped. Deleting a
      // table row with root 12 records 12; a later schema row with root 12 takes it out again in
      // validate_schema_upsert.
      if ((vals[0].as_text() == "table" || vals[0].as_text() == "index") && vals[3].as_integer() > 0)
        ctx.dropped_roots.insert(vals[3].as_integer());
    }
  }
  return {};
}

// Index counterpart of the two row functions above. `catalog` must be the one in which the index
// exists for this operation, since the key can be ordered only with its column orders and
// collations.
Result<void> apply_index_row(MvStore& store, RecoverCtx& ctx, int64_t table_id, std::span<const uint8_t> key_record,
                             bool is_delete, bool btree_resident, uint64_t ts,
                             const std::shared_ptr<schema::Schema>& catalog, const char* which) {
  if (key_record.empty()) return Err(TolveError::corrupt("index operation without a key record"));
  auto info = QTRY(index_info(store, ctx, table_id, is_delete, catalog, which));
  auto key = QTRY(mvcc::database::SortableIndexKey::create(
      ImmutableRecord::from_payload(std::vector<uint8_t>(key_record.begin(), key_record.end())), info));
  const MVTableId index_id{table_id};
  const size_t columns = record::column_count(key_record);
  // The row carries no payload: the key in its RowID already holds the whole record.
  Row row{RowID{index_id, key}, nullptr, static_cast<uint32_t>(columns)};
  if (!is_delete) {
    QTRY(store.insert_index_version(index_id, key, QTRY(new_version(store, ts, std::move(row), btree_resident))));
    store.live_version_count_approx.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  auto index = store.get_or_create_index_rows(index_id);
  if (!index) return Err(TolveError(TolveError::Kind::OutOfMemory));
  // The chain lock ends with this block, so it is no longer held when the tombstone is inserted
  // below.
  if (auto e = index->value().get(key)) {
    SharedVersionChain chain = e->value();
    std::unique_lock lock(chain->lock);
    if (QTRY(end_live_version(chain->versions, ts))) return {};
  }
  QTRY(store.insert_index_version(index_id, key, QTRY(tombstone(store, ts, std::move(row)))));
  return {};
}

// Whether an index of `catalog` has the root page the table id maps to.
bool catalog_has_index(MvStore& store, const std::shared_ptr<schema::Schema>& catalog, int64_t table_id) {
  if (!catalog) return false;
  int64_t root = table_id;
  if (auto mapped = store.current_root_page(MVTableId{table_id})) root = static_cast<int64_t>(*mapped);
  for (const auto& [table, list] : catalog->indexes) {
    for (const auto& idx : list) {
      if (idx->root_page == root) return true;
    }
  }
  return false;
}

// Sets the catalog on the connection and, if it has a database, publishes it there too, so both
// hold the same object.
void install_catalog(Connection& conn, const std::shared_ptr<schema::Schema>& s) {
  conn.set_schema(s);
  if (const auto& db = conn.database()) db->publish_schema(s);
}

}  // namespace

// Collects the virtual tables with a nonzero registration, so that build_catalog_from_rows can put
// them into a catalog otherwise made from rows alone. The objects are shared, not copied.
std::vector<std::shared_ptr<VirtualTable>> capture_carried_vtabs(const schema::Schema& s) {
  std::vector<std::shared_ptr<VirtualTable>> out;
  for (const auto& [name, t] : s.tables) {
    if (const auto* v = t.virtual_table(); v && (*v)->registration != 0) out.push_back(*v);
  }
  return out;
}

// Applies one frame in two passes: the first derives the schema rows and catalog after the frame,
// the second applies the operations. An error stops it midway, and operations applied before it
// stay in the store.
Result<void> recover_process_frame(MvStore& store, Connection& conn, RecoverCtx& ctx, std::vector<ParsedOp> frame) {
  if (frame.empty()) return {};
  const uint64_t frame_ts = frame.front().commit_ts;
  // Raised even for a frame that is skipped next, so the clock set in finish_replay lies past
  // every timestamp seen.
  ctx.max_commit_ts = std::max(ctx.max_commit_ts, frame_ts);
  if (frame_ts <= ctx.boundary) return {};

  // The schema rows after the frame, made only when the frame touches them.
  std::optional<SchemaRows> after;
  // All schema operations are gathered before any is applied, because an index entry needs its
  // index's definition wherever in the frame that definition stands.
  for (const auto& op : frame) {
    if (const auto* up = std::get_if<ParsedOp::UpsertTableRow>(&op.op); up && up->table_id == kSchemaTable) {
      if (!after) after = ctx.schema_rows;
      const size_t n = record::column_count(up->record);
      if (n < 5)
        return Err(TolveError::corrupt(fmt::format("sqlite_schema row must have at least 5 columns, got {}", n)));
      (*after)[up->rowid] = up->record;
    } else if (const auto* del = std::get_if<ParsedOp::DeleteTableRow>(&op.op); del && del->table_id == kSchemaTable) {
      if (!after) after = ctx.schema_rows;
      after->erase(del->rowid);
    }
  }
  std::shared_ptr<schema::Schema> post;
  if (after) {
    post = QTRY(build_catalog(store, conn, ctx, *after));
    // Cached layouts came from the previous catalog, and an insert in this frame must use the new
    // one.
    ctx.index_infos.clear();
  }

  for (auto& op : frame) {
    const uint64_t ts = op.commit_ts;
    if (ts <= ctx.boundary) continue;
    if (ts > kMaxTs) return Err(TolveError::corrupt("timestamp exceeds 62-bit range"));
    QTRACE("next_rec {}", static_cast<int>(op.tag()));
    if (auto* up = std::get_if<ParsedOp::UpsertTableRow>(&op.op)) {
      QTRY_VOID(apply_upsert_row(store, ctx, *up, ts));
    } else if (auto* del = std::get_if<ParsedOp::DeleteTableRow>(&op.op)) {
      QTRY_VOID(apply_delete_row(store, ctx, *del, ts));
    } else if (auto* iu = std::get_if<ParsedOp::UpsertIndexRow>(&op.op)) {
      // The index does not exist after this frame, so an entry added to it would have no layout
      // and no reader.
      if (post && !catalog_has_index(store, post, iu->table_id)) continue;
      QTRY_VOID(apply_index_row(store, ctx, iu->table_id, iu->key_record, false, iu->btree_resident, ts,
                                post ? post : ctx.current, post ? "post-frame" : "current"));
    } else if (auto* id = std::get_if<ParsedOp::DeleteIndexRow>(&op.op)) {
      // The index did not exist before this frame, so there is no earlier entry to delete.
      if (post && !catalog_has_index(store, ctx.current, id->table_id)) continue;
      QTRY_VOID(apply_index_row(store, ctx, id->table_id, id->key_record, true, id->btree_resident, ts, ctx.current,
                                post ? "pre-frame" : "current"));
    } else if (auto* h = std::get_if<ParsedOp::UpdateHeader>(&op.op)) {
      // The logged header is the transaction's copy from its begin: its
      // page count and free list may be older than page 1's, which a
      // checkpoint beside it wrote.
      mvcc::HeaderBytes bytes;
      std::copy(h->header.begin(), h->header.end(), bytes.begin());
      std::unique_lock lock(store.global_header->lock);
      mvcc::database::put_transaction_fields(store.global_header->header, bytes);
    }
  }

  // Done last because the loop above still needs the rows and catalog from before the frame. The
  // cache is cleared again since its delete entries were resolved against the old catalog.
  if (after) {
    ctx.schema_rows = std::move(*after);
    install_catalog(conn, post);
    ctx.current = post;
    ctx.index_infos.clear();
  }
  return {};
}

Result<void> finish_replay(MvStore& store, Connection& conn, RecoverCtx& ctx) {
  store.storage->restore_logical_log_state_after_recovery(ctx.reader->last_valid_offset(), ctx.reader->running_crc());
  // Covers a log with no newer frame. With boundary 40 and an empty log the last commit is 40 and
  // the clock starts at 41; with a frame at 43 they are 43 and 44.
  ctx.max_commit_ts = std::max(ctx.max_commit_ts, ctx.boundary);
  std::shared_ptr<schema::Schema> s = conn.schema();
  if (!s) return Err(TolveError::internal("replay without a catalog"));
  // The catalog may be shared with the database, so it is changed through try_make_mut and `s` is
  // installed again below.
  schema::Schema* mine = schema::Schema::try_make_mut(s);
  if (!mine) return Err(TolveError(TolveError::Kind::OutOfMemory));
  mine->dropped_root_pages.insert(ctx.dropped_roots.begin(), ctx.dropped_roots.end());
  {
    std::shared_lock lock(store.global_header->lock);
    // Each frame's catalog is built before that frame's header update is applied, so its cookie
    // can be behind. The final header's cookie replaces it here.
    if (auto& h = store.global_header->header)
      mine->schema_version = storage::DatabaseHeader(std::span<uint8_t>(*h)).schema_cookie();
  }
  install_catalog(conn, s);
  store.clock.reset(ctx.max_commit_ts + 1);
  store.last_committed_tx_ts.store(ctx.max_commit_ts);
  return {};
}

}  // namespace quarn_core
