/*
 * Keeps whole files as rows of path, chunk number and bytes, and reads them back in pieces or in
 * full. Setup runs SQL that makes a table and a key index over it; after that the code works on an
 * index b-tree directly through cursors. All three columns are in the key, so an entry carries its
 * own bytes, and the entries of one path lie side by side in chunk order. Writers move a cursor
 * the caller owns, while readers open their own from a pager and root page. Chunk range reads
 * report the library's error type, the rest the engine's.
 */
#include "quarn_core/index_method/fts_storage.h"

#include <fmt/format.h>

#include <array>

#include "quarn_core/immutable_record.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/key_info.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_core/storage/pager.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core::index_method {

namespace {

namespace ast = quarn_parser::ast;
using quarn_fts::Bytes;
using quarn_fts::FtsError;
using quarn_fts::FtsErrorKind;
using storage::BTreeCursor;

// The order is part of the stored format: readers fetch path, chunk number and bytes as values 0,
// 1 and 2, and kStorageTypes pairs with this array by position.
constexpr std::string_view kStorageColumns[] = {"path", "chunk_no", "bytes"};
constexpr std::string_view kStorageTypes[] = {"TEXT", "INTEGER", "BLOB"};

// Drives one cursor step to its end on the I/O of the cursor's own pager, so that callers can be
// written as plain sequential code.
template <class F>
auto block(BTreeCursor& c, F&& step) {
  return io::block_on(*c.get_pager()->io(), std::forward<F>(step));
}

Result<void> run_nested(IndexMethodConnection& conn, const ast::Stmt& stmt) {
  auto sql = ast::to_sql(stmt);
  if (!sql) return Err(TolveError::internal("unable to write storage statement: " + sql.error().message));
  return conn.execute_internal(*sql);
}

// An absent `schema` leaves the table name unqualified. Every column is declared NOT NULL.
ast::Stmt create_table_stmt(std::optional<ast::Name> schema, std::string_view table) {
  ast::CreateTableBody::ColumnsAndConstraints body;
  for (size_t i = 0; i < std::size(kStorageColumns); ++i) {
    ast::ColumnDefinition col;
    col.col_name = ast::Name::bare(std::string(kStorageColumns[i]));
    col.col_type = ast::Type{std::string(kStorageTypes[i]), std::nullopt, 0};
    col.constraints.push_back(
        ast::NamedColumnConstraint{std::nullopt, ast::ColumnConstraint{ast::ColumnConstraint::NotNull{false, std::nullopt}}});
    body.columns.push_back(std::move(col));
  }
  ast::Stmt::CreateTable ct;
  ct.if_not_exists = true;
  ct.tbl_name = ast::QualifiedName{std::move(schema), ast::Name::bare(std::string(table)), std::nullopt};
  ct.body = ast::CreateTableBody{std::move(body)};
  return ast::Stmt(std::move(ct));
}

ast::Stmt create_key_index_stmt(std::optional<ast::Name> schema, std::string_view table) {
  ast::Stmt::CreateIndex ci;
  // The schema qualifies the index name only; in CREATE INDEX the table is named bare and is
  // looked up in the index's database.
  ci.if_not_exists = true;
  ci.idx_name = ast::QualifiedName{std::move(schema), ast::Name::bare(fts_dir_key_index_name(table)), std::nullopt};
  ci.tbl_name = ast::Name::bare(std::string(table));
  ci.using_ = ast::Name::bare("backing_btree");
  for (std::string_view c : kStorageColumns) {
    ci.columns.push_back(ast::SortedColumn{ast::Expr(ast::Expr::Id{ast::Name::bare(std::string(c))}), std::nullopt,
                                           std::nullopt});
  }
  return ast::Stmt(std::move(ci));
}

// Engine failures become Io and absent chunks NotFound, so the library can tell a failed read from
// a chunk that isn't there.
FtsError engine_error(const TolveError& e) { return {FtsErrorKind::Io, e.to_string()}; }
FtsError missing(std::string message) { return {FtsErrorKind::NotFound, std::move(message)}; }

// Positions `c` on the first entry whose path is `path_text`, or anywhere
// past the entries of that path; false when it stands on no entry.
Result<bool> seek_path(BTreeCursor& c, const std::string& path_text) {
  // A key of the path alone matches on the first column only, so the seek finds the path's lowest
  // chunk whatever its number.
  const std::array<ValueRef, 1> key{ValueRef::text(path_text)};
  const SeekResult r = QTRY(block(c, [&] { return c.seek_values(key, SeekOp::ge(false)); }));
  if (r == SeekResult::NotFound) return false;
  // TryAdvance means the cursor needs one more step before its position can be used; has_record()
  // then tells whether an entry is there.
  if (r == SeekResult::TryAdvance) QTRY_VOID(block(c, [&] { return c.next(); }));
  return c.has_record();
}

// Whether the entry under `c` belongs to `path_text`.
Result<bool> on_path(BTreeCursor& c, const std::string& path_text) {
  if (!c.has_record()) return false;
  const ImmutableRecord* rec = QTRY(block(c, [&] { return c.record(); }));
  if (!rec) return false;
  // A null or non-text path counts as another path, which ends the callers' loops without an
  // error.
  const auto v = QTRY(rec->get_value_opt(0));
  return v && v->is_text() && v->as_text() == path_text;
}

Result<void> insert_entry(BTreeCursor& c, const std::string& path_text, int64_t chunk, std::span<const uint8_t> bytes) {
  const std::array<ValueRef, 3> values{ValueRef::text(path_text), ValueRef::integer(chunk), ValueRef::blob(bytes)};
  const ImmutableRecord rec = QTRY(ImmutableRecord::from_value_refs(values));
  // The insert goes in at the cursor's position, so the full three-part key is sought first.
  QTRY_VOID(block(c, [&] { return c.seek_values(values, SeekOp::ge(true)); }));
  QTRY_VOID(block(c, [&] { return c.insert(storage::BTreeKey::index(rec)); }));
  return {};
}

}  // namespace

// For index "docs" the table is "__quarn_internal_fts_dir_docs" and its key index
// "__quarn_internal_fts_dir_docs_key"; the second name is built from the table's name, not the
// index's.
std::string fts_dir_table_name(std::string_view index_name) {
  return "__quarn_internal_fts_dir_" + std::string(index_name);
}

std::string fts_dir_key_index_name(std::string_view table_name) { return std::string(table_name) + "_key"; }

// Built once on first use and shared by all cursors opened here. It has to agree with the index
// create_key_index_stmt declares: three key columns, not unique, and no rowid after them.
const std::shared_ptr<const IndexInfo>& storage_key_info() {
  static const auto info = std::make_shared<const IndexInfo>(
      IndexInfo::from_columns(std::array<IndexColumnKey, 3>{}, /*has_rowid=*/false, /*unique=*/false));
  return info;
}

Result<void> initialize_btree_storage_table(IndexMethodConnection& conn, size_t db, std::string_view table) {
  std::optional<ast::Name> schema;
  if (auto name = conn.database_name(db); name && *name != "main") schema = ast::Name::bare(*name);
  // The table must exist before the index that names it. Both statements say IF NOT EXISTS, so a
  // repeated call keeps existing storage.
  QTRY_VOID(run_nested(conn, create_table_stmt(schema, table)));
  return run_nested(conn, create_key_index_stmt(schema, table));
}

// Returns chunks `first` to `last`, both included, one Bytes each. A gap fails the whole call,
// though `on_chunk` has by then seen the earlier chunks: for 2 to 4 with 3 absent, it gets chunk
// 2, then entry 4 turns up where 3 is expected and NotFound is returned.
quarn_fts::Result<std::vector<Bytes>> read_chunk_range(const std::shared_ptr<storage::Pager>& pager, int64_t root_page,
                                                       const std::string& path_text, int64_t first, int64_t last,
                                                       const std::function<void(int64_t, const Bytes&)>& on_chunk) {
  using R = quarn_fts::Result<std::vector<Bytes>>;
  auto cursor = BTreeCursor::new_index(pager, root_page, storage_key_info());
  if (!cursor) return R(std::unexpected(engine_error(cursor.error())));
  BTreeCursor& c = **cursor;
  // (path, first) as a prefix lands where (path, first, empty blob) would,
  // without comparing any chunk's bytes.
  const std::array<ValueRef, 2> key{ValueRef::text(path_text), ValueRef::integer(first)};
  auto seek = block(c, [&] { return c.seek_values(key, SeekOp::ge(false)); });
  if (!seek) return R(std::unexpected(engine_error(seek.error())));
  if (*seek == SeekResult::NotFound) return R(std::unexpected(missing(fmt::format("chunk {}:{} not found", path_text, first))));
  if (*seek == SeekResult::TryAdvance) {
    if (auto n = block(c, [&] { return c.next(); }); !n) return R(std::unexpected(engine_error(n.error())));
  }
  // Chunks 0 to 9 reserve 10 slots and 0 to 999 reserve 256; beyond that the vector grows as
  // chunks really arrive.
  std::vector<Bytes> out;
  // The range comes from a catalog that stored entries made: reserve for
  // what can really be there, not for what a damaged chunk number claims.
  if (last >= first) out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(last - first) + 1, 256)));
  for (int64_t k = first; k <= last; ++k) {
    if (!c.has_record()) {
      // Nothing at or after the first key at all, whatever the seek said.
      if (k == first) return R(std::unexpected(missing(fmt::format("chunk {}:{} not found", path_text, k))));
      return R(std::unexpected(missing(fmt::format("chunk {}:{} not found (cursor exhausted)", path_text, k))));
    }
    auto rec = block(c, [&] { return c.record(); });
    if (!rec) return R(std::unexpected(engine_error(rec.error())));
    if (!*rec) return R(std::unexpected(missing("no record at cursor")));
    auto p = (*rec)->get_value_opt(0);
    auto n = (*rec)->get_value_opt(1);
    auto b = (*rec)->get_value_opt(2);
    if (!p || !n || !b || !*p || !*n || !*b || !(*p)->is_text() || !(*n)->is_integer() || !(*b)->is_blob()) {
      return R(std::unexpected(FtsError{FtsErrorKind::Corrupt, "malformed chunk record"}));
    }
    // A seek for an absent key stops on the next greater one, which may be a later chunk or
    // another path, so each entry is checked against the one expected.
    if ((*p)->as_text() != path_text || (*n)->as_integer() != k) {
      return R(std::unexpected(missing(
          fmt::format("wrong chunk: expected {}:{}, got {}:{}", path_text, k, (*p)->as_text(), (*n)->as_integer()))));
    }
    // Copied because the blob is a view into the cursor's current record, and the cursor is about
    // to move.
    Bytes chunk = Bytes::copy_of((*b)->as_blob());
    if (on_chunk) on_chunk(k, chunk);
    out.push_back(std::move(chunk));
    // Leaving here avoids a needless step past the range, and keeps `k` from overflowing when
    // `last` is the largest int64_t.
    if (k == last) break;
    if (auto nx = block(c, [&] { return c.next(); }); !nx) return R(std::unexpected(engine_error(nx.error())));
  }
  return out;
}

// Joins all entries of the path in key order without checking their chunk numbers. No entry gives
// nullopt, while a stored empty file gives an empty Bytes.
Result<std::optional<Bytes>> read_stored_file(const std::shared_ptr<storage::Pager>& pager, int64_t root_page,
                                              const std::string& path_text) {
  auto c = QTRY(BTreeCursor::new_index(pager, root_page, storage_key_info()));
  bool on = QTRY(seek_path(*c, path_text));
  if (!on || !QTRY(on_path(*c, path_text))) return std::optional<Bytes>();
  std::vector<uint8_t> whole;
  while (on && QTRY(on_path(*c, path_text))) {
    const ImmutableRecord* rec = QTRY(block(*c, [&] { return c->record(); }));
    if (!rec) break;
    const auto b = QTRY(rec->get_value_opt(2));
    if (!b || !b->is_blob()) return Err(TolveError::internal("malformed chunk record"));
    whole.insert(whole.end(), b->as_blob().begin(), b->as_blob().end());
    QTRY_VOID(block(*c, [&] { return c->next(); }));
    on = c->has_record();
  }
  return std::optional<Bytes>(Bytes(std::move(whole)));
}

// Deletes by path alone, so the marker of an empty file goes too. A path without entries is a
// success.
Result<void> remove_file_entries(BTreeCursor& c, const std::string& path_text) {
  bool on = QTRY(seek_path(c, path_text));
  while (on && QTRY(on_path(c, path_text))) {
    QTRY_VOID(block(c, [&] { return c.delete_entry(); }));
    QTRY_VOID(block(c, [&] { return c.next(); }));
    on = c.has_record();
  }
  return {};
}

Result<void> replace_file_entries(BTreeCursor& c, const std::string& path_text, const Bytes& contents) {
  // Old entries go first: if the new contents had fewer chunks, the old tail would stay and be
  // joined on by read_stored_file. A failure after this point leaves the file partly written until
  // the transaction is rolled back.
  QTRY_VOID(remove_file_entries(c, path_text));
  // One entry with an empty blob records that the file exists; without it, an empty file would
  // read as absent.
  if (contents.empty()) return insert_entry(c, path_text, kEmptyFileChunk, {});
  const std::span<const uint8_t> all = contents.span();
  for (uint64_t k = 0; k < chunk_count(all.size()); ++k) {
    // For 2 * kChunkSize + 10 bytes, chunk 2 starts at 2 * kChunkSize and holds the remaining 10.
    const size_t start = static_cast<size_t>(k * kChunkSize);
    QTRY_VOID(insert_entry(c, path_text, static_cast<int64_t>(k),
                           all.subspan(start, std::min<size_t>(kChunkSize, all.size() - start))));
  }
  return {};
}

// Walks the whole b-tree once and maps each path to its chunks by number. Lengths are noted for
// every blob, but bytes are copied only where `keep_bytes` accepts the path, so large files can be
// listed without being held in memory.
Result<StoredFiles> scan_storage(const std::shared_ptr<storage::Pager>& pager, int64_t root_page,
                                 const std::function<bool(const std::string&)>& keep_bytes) {
  auto c = QTRY(BTreeCursor::new_index(pager, root_page, storage_key_info()));
  StoredFiles files;
  QTRY_VOID(block(*c, [&] { return c->rewind(); }));
  while (c->has_record()) {
    const ImmutableRecord* rec = QTRY(block(*c, [&] { return c->record(); }));
    if (rec) {
      const auto p = QTRY(rec->get_value_opt(0));
      const auto n = QTRY(rec->get_value_opt(1));
      // Entries without a text path and integer chunk number are passed over rather than failing
      // the scan.
      if (p && n && p->is_text() && n->is_integer()) {
        const auto b = QTRY(rec->get_value_opt(2));
        std::string path(p->as_text());
        StoredChunk chunk;
        if (b && b->is_blob()) {
          chunk.len = b->as_blob().size();
          if (keep_bytes(path)) chunk.bytes = Bytes::copy_of(b->as_blob());
        }
        // `path` is moved from here, so keep_bytes has to be asked before this. If a path and
        // number occur twice, the later entry wins.
        files[std::move(path)][n->as_integer()] = std::move(chunk);
      }
    }
    // Stands outside the checks so that skipped entries advance the cursor too; otherwise the loop
    // would never end.
    QTRY_VOID(block(*c, [&] { return c->next(); }));
  }
  return files;
}

}  // namespace quarn_core::index_method
