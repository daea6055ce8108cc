#pragma once
// HybridBTreeDirectory: the library's directory for one full-text index,
// kept in the index's storage B-tree (fts_storage.h) and in memory.
//
// Reads look, in order, at
//   1. the hot cache: whole files (64 MiB budget), every file that is not
//      segment data once it is written or loaded;
//   2. the pending writes (finished since the last flush), then the
//      flushing writes (taken by the flush in progress);
//   3. the catalog (path -> size, chunk count, category), and then the
//      file's chunks, through the chunk cache (128 MiB budget) or the B-tree.
// Writes never touch the B-tree: a finished file goes into the catalog, the
// hot cache (unless segment data) and the pending writes. The write path
// takes the pending writes (and the pending deletions) when the library has
// committed, stores them with flush_into_btree inside the database
// transaction, and the files stay readable throughout.
//
// Copies share every part (catalog, caches, pending and flushing writes,
// pager); share_cached() makes a directory that shares the catalog, the
// caches and the pager of a cached one but keeps its own pending and
// flushing writes.
//
// Threads: the parts are guarded by their own reader-writer locks, so any
// thread may read what memory holds. The B-tree is touched only on the thread
// that built the directory (the connection's): the pager is not shared
// between threads, and a B-tree read asked for from elsewhere fails with an
// I/O error instead. Lock order: the pending writes before the flushing
// writes (take_pending_writes); the catalog before the chunk cache
// (load_file_blocking); no other operation holds two locks at once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn_core/index_method/fts_storage.h"
#include "quarn_core/index_method/lru_cache.h"
#include "quarn_core/result.h"
#include "quarn_fts/directory.h"
#include "quarn_fts/segment.h"

namespace quarn_core::storage {
class Pager;
}

namespace quarn_core::index_method {

class HybridBTreeDirectory final : public quarn_fts::Directory {
 public:
  static constexpr uint64_t kHotCacheBytes = 64ULL << 20;
  static constexpr uint64_t kChunkCacheBytes = 128ULL << 20;

  using HotCache = LruCache<std::string>;
  using ChunkCache = LruCache<ChunkKey, ChunkKeyHash>;
  using Catalog = std::unordered_map<std::string, FileMetadata>;
  using FileList = std::vector<std::pair<std::string, quarn_fts::Bytes>>;

  // An empty directory over the key index at `root_page`, or one seeded with
  // a loaded catalog and the whole files of its hot set (stamped in order,
  // never evicted while seeding).
  HybridBTreeDirectory(std::shared_ptr<storage::Pager> pager, int64_t root_page, Catalog catalog = {},
                       FileList hot_files = {});
  HybridBTreeDirectory(const HybridBTreeDirectory&) = default;
  HybridBTreeDirectory& operator=(const HybridBTreeDirectory&) = default;

  // The directory stored in the key index at `root_page`: the catalog of
  // every stored file, the files that are not segment data read whole into
  // the hot cache. A metadata file that cannot be read fails with "FTS:
  // failed to preload metadata file {}: {}"; another file's failure is
  // logged and the file read again when asked for. Blocks on the calling
  // thread, which becomes the directory's.
  static Result<std::shared_ptr<HybridBTreeDirectory>> load_blocking(std::shared_ptr<storage::Pager> pager,
                                                                     int64_t root_page);

  std::shared_ptr<HybridBTreeDirectory> box_clone() const { return std::make_shared<HybridBTreeDirectory>(*this); }
  // Shares the catalog, the caches and the pager, with fresh pending and
  // flushing writes, for the calling thread.
  std::shared_ptr<HybridBTreeDirectory> share_cached() const;

  // ---- the library's directory interface
  // A handle on the whole file (get_file_handle): the hot cache's bytes, a
  // pending file's, or a lazy handle on the stored chunks.
  quarn_fts::Result<std::shared_ptr<quarn_fts::FileHandle>> open_read(const std::string& path) override;
  // Forgets the file at once; its stored entries go at the next flush.
  // Pending and flushing writes of the path stay.
  quarn_fts::Status delete_file(const std::string& path) override;
  bool exists(const std::string& path) override;
  quarn_fts::Result<quarn_fts::WritePtr> open_write(const std::string& path) override;
  quarn_fts::Result<quarn_fts::Bytes> atomic_read(const std::string& path) override;
  quarn_fts::Status atomic_write(const std::string& path, std::span<const uint8_t> bytes) override;
  quarn_fts::Status sync_directory() override { return {}; }
  // Always granted at once: one writer per index is the engine's to ensure.
  quarn_fts::Result<quarn_fts::DirectoryLock> acquire_lock(const std::string& path) override;
  // Open segments, shared by every copy: a segment's files never change
  // under their names while the catalog they came from is current.
  std::shared_ptr<quarn_fts::SegmentReader> cached_segment(const quarn_fts::SegmentMeta& meta) override;
  void cache_segment(const quarn_fts::SegmentMeta& meta,
                     const std::shared_ptr<quarn_fts::SegmentReader>& reader) override;
  // Forgets the open segments that `live` does not list.
  void keep_segments(std::span<const quarn_fts::SegmentMeta> live);
  size_t cached_segment_count() const;

  // ---- for the file handles, the writer and the write path
  void update_catalog(const std::string& path, FileMetadata meta);
  void add_to_hot_cache(const std::string& path, quarn_fts::Bytes contents);
  // The hot cache's get (the entry's stamp moves).
  std::optional<quarn_fts::Bytes> hot_cache_get(const std::string& path);
  // A finished file: catalog, hot cache unless segment data, pending writes.
  void finish_file(const std::string& path, quarn_fts::Bytes contents);
  std::optional<quarn_fts::Bytes> find_in_pending_writes(const std::string& path) const;
  // Moves the pending writes out; copies stay readable in the flushing
  // writes until complete_flush.
  FileList take_pending_writes();
  // Moves out the paths deleted since the last flush (and not written
  // again): their stored entries must go.
  std::vector<std::string> take_pending_deletes();
  void complete_flush();
  quarn_fts::Result<quarn_fts::Bytes> load_file_blocking(const std::string& path) const;
  quarn_fts::Result<std::vector<quarn_fts::Bytes>> get_chunks_range_blocking(const std::string& path, int64_t first,
                                                                             int64_t last) const;
  // Takes the pending writes and deletions and stores them in the B-tree
  // (replacing each written file's entries, removing each deleted file's),
  // inside the running transaction, then completes the flush. A file
  // written and then deleted before the flush is not stored at all.
  Result<void> flush_into_btree();

  // ---- inspection
  std::optional<FileMetadata> catalog_entry(const std::string& path) const;
  size_t catalog_size() const;
  const HotCache& hot_cache() const { return *hot_cache_; }
  const ChunkCache& chunk_cache() const { return *chunk_cache_; }
  int64_t btree_root_page() const { return btree_root_page_; }
  const std::shared_ptr<storage::Pager>& pager() const { return pager_; }
  // HybridBTreeDirectory { catalog_size: .., hot_cache_size: .., ... }
  std::string debug() const;

 private:
  struct CatalogState {
    mutable std::shared_mutex mu;
    Catalog entries;  // guarded by mu
  };
  struct PendingState {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, quarn_fts::Bytes> writes;  // guarded by mu
    std::set<std::string> deletes;                             // guarded by mu
  };
  struct SegmentState {
    mutable std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<quarn_fts::SegmentReader>> readers;  // by segment id; guarded by mu
  };
  struct FlushingState {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, quarn_fts::Bytes> writes;  // guarded by mu
  };

  bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }

  std::shared_ptr<CatalogState> catalog_;
  std::shared_ptr<HotCache> hot_cache_;
  std::shared_ptr<ChunkCache> chunk_cache_;
  std::shared_ptr<PendingState> pending_;
  std::shared_ptr<FlushingState> flushing_;
  std::shared_ptr<SegmentState> segments_;
  std::shared_ptr<storage::Pager> pager_;
  int64_t btree_root_page_ = 0;
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace quarn_core::index_method
