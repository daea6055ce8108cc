#pragma once
// Where a full-text index keeps the library's files: the table
// `__quarn_internal_fts_dir_<index>` (path TEXT, chunk_no INTEGER, bytes
// BLOB, all NOT NULL) and its key index `<table>_key` made with the
// "backing_btree" method on (path, chunk_no, bytes). The table never holds a
// row; every file lives in the key index's B-tree as entries of three values
// and no rowid:
//
//   (path text, k, bytes k*512 KiB .. min(len, (k+1)*512 KiB))   k = 0, 1, ...
//
// so a file of L bytes has ceil(L / 512 KiB) chunk entries, adjacent and in
// chunk order, and a greater-or-equal seek to (path, k, empty blob) lands on
// chunk k. An empty file has no chunk; it is kept as one marker entry
// (path, -1, empty blob), so that it still exists after the index is
// reopened (its catalog entry: size 0, 0 chunks).
//
// Files never change in place: the flush replaces a file's entries whole
// (every entry of its path goes, the new chunks come in) and removes those
// of deleted files, inside the database transaction. Every B-tree access
// here blocks, driving the pager's I/O on the calling thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/index_method/file_category.h"
#include "quarn_core/result.h"
#include "quarn_fts/bytes.h"
#include "quarn_fts/error.h"

namespace quarn_core {
struct IndexInfo;
}
namespace quarn_core::storage {
class Pager;
class BTreeCursor;
}  // namespace quarn_core::storage

namespace quarn_core::index_method {

class IndexMethodConnection;

inline constexpr uint64_t kChunkSize = 524'288;  // 512 KiB
// The chunk number of an empty file's one entry.
inline constexpr int64_t kEmptyFileChunk = -1;

// The catalog entry of one file.
struct FileMetadata {
  uint64_t size = 0;
  uint64_t num_chunks = 0;
  FileCategory category = FileCategory::SegmentData;
  bool operator==(const FileMetadata&) const = default;
};

inline uint64_t chunk_count(uint64_t len) { return (len + kChunkSize - 1) / kChunkSize; }

// `__quarn_internal_fts_dir_` + the index name as its configuration holds it.
std::string fts_dir_table_name(std::string_view index_name);
// The storage table's key index: the table name + "_key".
std::string fts_dir_key_index_name(std::string_view table_name);

// The key description of the key index: three ascending binary columns, no
// rowid.
const std::shared_ptr<const IndexInfo>& storage_key_info();

// Creates the storage table and its key index in database `db` when they do
// not exist, as two nested statements on the connection (qualified by the
// database's name outside "main"). The first failing statement's error.
Result<void> initialize_btree_storage_table(IndexMethodConnection& connection, size_t db,
                                            std::string_view table_name);

// Chunks first..last (inclusive) of the file stored under `path_text`, in
// order; `on_chunk` sees each one as it is read. Failures, with the kind:
//   "chunk {}:{} not found", "chunk {}:{} not found (cursor exhausted)",
//   "no record at cursor", "wrong chunk: expected {}:{}, got {}:{}"  NotFound
//   "malformed chunk record"                                          Corrupt
//   an engine error's text                                            Io
quarn_fts::Result<std::vector<quarn_fts::Bytes>> read_chunk_range(
    const std::shared_ptr<storage::Pager>& pager, int64_t root_page, const std::string& path_text, int64_t first,
    int64_t last, const std::function<void(int64_t, const quarn_fts::Bytes&)>& on_chunk = {});

// The bytes of every entry of `path_text`, in key order, joined: the file
// as the storage holds it now, or nothing when it has no entry. An entry
// whose bytes are not a blob fails with "malformed chunk record".
Result<std::optional<quarn_fts::Bytes>> read_stored_file(const std::shared_ptr<storage::Pager>& pager,
                                                         int64_t root_page, const std::string& path_text);

// Replaces every entry of `path_text` by the chunks of `contents` (the
// marker for an empty file), through a cursor on the key index. Entries of
// other paths are untouched.
Result<void> replace_file_entries(storage::BTreeCursor& cursor, const std::string& path_text,
                                  const quarn_fts::Bytes& contents);
// Removes every entry of `path_text`.
Result<void> remove_file_entries(storage::BTreeCursor& cursor, const std::string& path_text);

// One stored file as a scan of the key index finds it: chunk number ->
// (length, bytes). Bytes are kept only when `keep_bytes` said so for the
// path; a later entry of the same chunk number replaces an earlier one.
struct StoredChunk {
  uint64_t len = 0;
  std::optional<quarn_fts::Bytes> bytes;
};
using StoredFiles = std::map<std::string, std::map<int64_t, StoredChunk>>;
// Every entry of the key index; entries whose path is not text or whose
// chunk number is not an integer are skipped, a chunk that is not a blob
// counts as empty without bytes.
Result<StoredFiles> scan_storage(const std::shared_ptr<storage::Pager>& pager, int64_t root_page,
                                 const std::function<bool(const std::string&)>& keep_bytes);

}  // namespace quarn_core::index_method
