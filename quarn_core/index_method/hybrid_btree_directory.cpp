/*
 * Serves a full-text index's files from memory first and from its storage B-tree last, and defers
 * stored changes to a flush. New contents enter through finish_file, which updates the catalog,
 * drops stale chunks and queues the bytes as pending; delete_file forgets the file and queues its
 * key. flush_into_btree later takes both queues, changes the B-tree and then releases the flushing
 * copies. Methods here hand an already normalized key to others that call path_key again, so
 * path_key must return a key unchanged.
 */
#include "quarn_core/index_method/hybrid_btree_directory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "quarn_core/index_method/fts_file_handle.h"
#include "quarn_core/index_method/hybrid_writer.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core::index_method {

namespace {

using quarn_fts::Bytes;
using quarn_fts::FtsError;
using quarn_fts::FtsErrorKind;

constexpr std::string_view kOffThread = "FTS: the storage B-tree is read only on its connection's thread";

}  // namespace

// The constructing thread becomes the owner through owner_'s default initializer. The catalog is
// filled without its lock because no copy shares it yet; its keys must already have gone through
// path_key, since lookups use that form.
HybridBTreeDirectory::HybridBTreeDirectory(std::shared_ptr<storage::Pager> pager, int64_t root_page, Catalog catalog,
                                           FileList hot_files)
    : catalog_(std::make_shared<CatalogState>()),
      hot_cache_(std::make_shared<HotCache>(kHotCacheBytes, std::move(hot_files))),
      chunk_cache_(std::make_shared<ChunkCache>(kChunkCacheBytes)),
      pending_(std::make_shared<PendingState>()),
      flushing_(std::make_shared<FlushingState>()),
      segments_(std::make_shared<SegmentState>()),
      pager_(std::move(pager)),
      btree_root_page_(root_page) {
  catalog_->entries = std::move(catalog);
}

// box_clone copies owner_ along with the shared parts, so a plain copy still belongs to the
// original's thread. Resetting it here is what lets the calling thread read and flush through the
// new directory.
std::shared_ptr<HybridBTreeDirectory> HybridBTreeDirectory::share_cached() const {
  auto d = box_clone();
  d->pending_ = std::make_shared<PendingState>();
  d->flushing_ = std::make_shared<FlushingState>();
  d->owner_ = std::this_thread::get_id();
  return d;
}

Result<std::shared_ptr<HybridBTreeDirectory>> HybridBTreeDirectory::load_blocking(
    std::shared_ptr<storage::Pager> pager, int64_t root_page) {
  // Segment data is left out by the predicate, so for those files the scan has to supply only the
  // chunk lengths that the catalog needs.
  const StoredFiles stored = QTRY(scan_storage(pager, root_page, [](const std::string& path) {
    return from_path(path) != FileCategory::SegmentData;
  }));
  Catalog catalog;
  FileList hot;
  std::vector<std::string> preload;
  for (const auto& [path, chunks] : stored) {
    uint64_t size = 0;
    for (const auto& [_, c] : chunks) size += c.len;
    // The chunk count comes from the highest chunk number, not from how many were found, so a gap
    // stays visible. Chunks 0, 1 and 3 give top 3 and a count of 4; the loop below then stops at 2
    // and the file goes to preload. A file without chunks gets top -1, count 0 and, unless it is
    // segment data, an empty hot entry.
    const int64_t top = chunks.empty() ? -1 : chunks.rbegin()->first;
    const FileCategory category = from_path(path);
    catalog[path_key(path)] = FileMetadata{size, top < 0 ? 0 : static_cast<uint64_t>(top) + 1, category};
    if (category == FileCategory::SegmentData) continue;
    std::vector<uint8_t> whole;
    whole.reserve(size);
    bool complete = true;
    for (int64_t k = 0; k <= top && complete; ++k) {
      auto it = chunks.find(k);
      if (it == chunks.end() || !it->second.bytes) {
        complete = false;
        break;
      }
      const Bytes& b = *it->second.bytes;
      whole.insert(whole.end(), b.span().begin(), b.span().end());
    }
    if (complete) {
      hot.emplace_back(path_key(path), Bytes(std::move(whole)));
    } else {
      preload.push_back(path);
    }
  }
  QDEBUG("FTS LoadingCatalog: found {} files, {} hot assembled, {} to preload", catalog.size(), hot.size(),
         preload.size());
  auto dir = std::make_shared<HybridBTreeDirectory>(std::move(pager), root_page, std::move(catalog), std::move(hot));
  size_t loaded = 0;
  // This second attempt goes through the ordinary read path, which needs the catalog in place and
  // the owner thread; both hold because the directory was just built here.
  while (!preload.empty()) {
    const std::string path = std::move(preload.back());
    preload.pop_back();
    auto bytes = dir->load_file_blocking(path);
    if (bytes) {
      dir->add_to_hot_cache(path, std::move(*bytes));
      ++loaded;
    } else if (bytes.error().kind == FtsErrorKind::NotFound) {
      QDEBUG("FTS: preload skipped (not found): {}", path);
    } else if (from_path(path) == FileCategory::Metadata) {
      return Err(TolveError::internal(
          fmt::format("FTS: failed to preload metadata file {}: {}", path, bytes.error().message)));
    } else {
      QWARN("FTS: could not preload {} ({}): {}", path, file_category_name(from_path(path)), bytes.error().message);
    }
  }
  QDEBUG("FTS PreloadingEssentials: loaded {} files into hot cache", loaded);
  return dir;
}

quarn_fts::Result<std::shared_ptr<quarn_fts::FileHandle>> HybridBTreeDirectory::open_read(const std::string& path) {
  const std::string key = path_key(path);
  if (auto hot = hot_cache_->get(key)) return std::make_shared<InMemoryFileHandle>(std::move(*hot));
  if (auto pending = find_in_pending_writes(key)) return std::make_shared<InMemoryFileHandle>(std::move(*pending));
  std::optional<uint64_t> size;
  {
    // The size is copied out so that the catalog lock is released before the handle is built.
    std::shared_lock g(catalog_->mu);
    if (auto it = catalog_->entries.find(key); it != catalog_->entries.end()) size = it->second.size;
  }
  if (!size) return quarn_fts::fail(FtsError::not_found(path));
  // The handle's copy keeps no open segments: a kept segment holds its
  // handles, which must not keep the segment cache alive in turn.
  auto dir = box_clone();
  dir->segments_.reset();
  return std::make_shared<LazyFileHandle>(key, *size, std::move(dir));
}

quarn_fts::Status HybridBTreeDirectory::delete_file(const std::string& path) {
  const std::string key = path_key(path);
  hot_cache_->remove(key);
  bool known = false;
  {
    std::unique_lock g(catalog_->mu);
    known = catalog_->entries.erase(key) > 0;
  }
  // get_chunks_range_blocking stores chunks only for keys that pass can_cache_chunks, so for other
  // keys there is nothing to look for.
  if (can_cache_chunks(key)) chunk_cache_->remove_if([&](const ChunkKey& k) { return k.path == key; });
  // The stored entries of a file the directory knew go at the next flush,
  // so that what an index deletes leaves the database.
  if (known) {
    std::unique_lock g(pending_->mu);
    pending_->deletes.insert(key);
  }
  return {};
}

bool HybridBTreeDirectory::exists(const std::string& path) {
  const std::string key = path_key(path);
  if (hot_cache_->contains(key)) return true;
  std::shared_lock g(catalog_->mu);
  return catalog_->entries.contains(key);
}

quarn_fts::Result<quarn_fts::WritePtr> HybridBTreeDirectory::open_write(const std::string& path) {
  const std::string key = path_key(path);
  // For files whose chunks may be cached, the earlier version disappears as soon as writing
  // starts, and finish_file cancels the deletion mark when the new bytes arrive. Other files keep
  // answering with their old contents until the writer hands over.
  if (can_cache_chunks(key)) (void)delete_file(key);
  return quarn_fts::WritePtr(std::make_unique<HybridWriter>(path, box_clone()));
}

quarn_fts::Result<Bytes> HybridBTreeDirectory::atomic_read(const std::string& path) {
  const std::string key = path_key(path);
  if (auto hot = hot_cache_->get(key)) return std::move(*hot);
  if (auto pending = find_in_pending_writes(key)) return std::move(*pending);
  {
    // The scope must end before load_file_blocking, which takes the same lock: a thread may not
    // lock a std::shared_mutex it already holds, not even shared.
    std::shared_lock g(catalog_->mu);
    if (!catalog_->entries.contains(key)) return quarn_fts::fail(FtsError::not_found(path));
  }
  // Whatever kind of error the load gives, the caller sees an I/O error; not_found is kept for a
  // path absent from the catalog above.
  auto bytes = load_file_blocking(key);
  if (!bytes) {
    return quarn_fts::fail(FtsError{FtsErrorKind::Io, fmt::format("io error on {}: {}", path, bytes.error().message)});
  }
  return bytes;
}

quarn_fts::Status HybridBTreeDirectory::atomic_write(const std::string& path, std::span<const uint8_t> bytes) {
  // The span belongs to the caller, while the contents live on in the pending writes, so they are
  // copied.
  finish_file(path, Bytes::copy_of(bytes));
  return {};
}

// The writer goes out of scope with an empty buffer and so hands no file over; the lock leaves no
// entry in the catalog.
quarn_fts::Result<quarn_fts::DirectoryLock> HybridBTreeDirectory::acquire_lock(const std::string& path) {
  auto w = open_write(path);
  if (!w) return quarn_fts::fail(w.error());
  if (auto s = w->flush(); !s) return quarn_fts::fail(s.error());
  // The release reaches the shared parts through its own copy: the lock may
  // outlive the directory object it came from.
  return quarn_fts::DirectoryLock([dir = box_clone(), path] { (void)dir->delete_file(path); });
}

std::shared_ptr<quarn_fts::SegmentReader> HybridBTreeDirectory::cached_segment(const quarn_fts::SegmentMeta& meta) {
  // The copies inside lazy handles have no segment state, so each segment method checks for null
  // first.
  if (!segments_) return nullptr;
  std::lock_guard g(segments_->mu);
  auto it = segments_->readers.find(meta.id);
  return it == segments_->readers.end() ? nullptr : it->second;
}

void HybridBTreeDirectory::cache_segment(const quarn_fts::SegmentMeta& meta,
                                         const std::shared_ptr<quarn_fts::SegmentReader>& reader) {
  if (!segments_) return;
  std::lock_guard g(segments_->mu);
  segments_->readers.insert_or_assign(meta.id, reader);
}

// Readers are matched by segment id: with 1, 2 and 3 cached and 2 and 3 live, only 1 is dropped.
// An empty list drops them all. Code that still holds a dropped reader's shared_ptr keeps it
// alive.
void HybridBTreeDirectory::keep_segments(std::span<const quarn_fts::SegmentMeta> live) {
  if (!segments_) return;
  std::lock_guard g(segments_->mu);
  std::erase_if(segments_->readers, [&](const auto& e) {
    return std::none_of(live.begin(), live.end(), [&](const auto& m) { return m.id == e.first; });
  });
}

size_t HybridBTreeDirectory::cached_segment_count() const {
  if (!segments_) return 0;
  std::lock_guard g(segments_->mu);
  return segments_->readers.size();
}

void HybridBTreeDirectory::update_catalog(const std::string& path, FileMetadata meta) {
  std::unique_lock g(catalog_->mu);
  catalog_->entries[path_key(path)] = meta;
}

void HybridBTreeDirectory::add_to_hot_cache(const std::string& path, Bytes contents) {
  hot_cache_->put(path_key(path), std::move(contents));
}

std::optional<Bytes> HybridBTreeDirectory::hot_cache_get(const std::string& path) {
  return hot_cache_->get(path_key(path));
}

// The locks are taken one after another, never nested, so another thread can see the new catalog
// entry before the pending bytes are there.
void HybridBTreeDirectory::finish_file(const std::string& path, Bytes contents) {
  const std::string key = path_key(path);
  const FileCategory category = from_path(path);
  update_catalog(key, FileMetadata{contents.size(), chunk_count(contents.size()), category});
  // Chunks of an earlier version of the file must not answer for this one.
  chunk_cache_->remove_if([&](const ChunkKey& k) { return k.path == key; });
  if (category != FileCategory::SegmentData) add_to_hot_cache(key, contents);
  std::unique_lock g(pending_->mu);
  pending_->writes.insert_or_assign(key, std::move(contents));
  // Without this, a file deleted and then written again would be skipped by the flush and its
  // stored entries removed.
  pending_->deletes.erase(key);
}

// Pending comes first because it holds the newer version when a file is finished again during a
// flush.
std::optional<Bytes> HybridBTreeDirectory::find_in_pending_writes(const std::string& path) const {
  const std::string key = path_key(path);
  {
    std::shared_lock g(pending_->mu);
    if (auto it = pending_->writes.find(key); it != pending_->writes.end()) return it->second;
  }
  std::shared_lock g(flushing_->mu);
  if (auto it = flushing_->writes.find(key); it != flushing_->writes.end()) return it->second;
  return std::nullopt;
}

// The flushing copies are made while the pending lock is still held. A reader that finds the
// pending writes emptied therefore finds the file in the flushing writes, with no moment in
// between when it is in neither.
HybridBTreeDirectory::FileList HybridBTreeDirectory::take_pending_writes() {
  std::unique_lock g(pending_->mu);
  auto taken = std::exchange(pending_->writes, {});
  {
    std::unique_lock f(flushing_->mu);
    for (const auto& [path, bytes] : taken) flushing_->writes.insert_or_assign(path, bytes);
  }
  QDEBUG("FTS take_pending_writes: {} entries", taken.size());
  return FileList(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
}

std::vector<std::string> HybridBTreeDirectory::take_pending_deletes() {
  std::unique_lock g(pending_->mu);
  auto taken = std::exchange(pending_->deletes, {});
  return {taken.begin(), taken.end()};
}

// Call this only once the taken files are stored: it drops every flushing copy, and segment data
// has no hot entry to fall back on.
void HybridBTreeDirectory::complete_flush() {
  std::unique_lock g(flushing_->mu);
  QDEBUG("FTS complete_flush: clearing {} entries from flushing_writes", flushing_->writes.size());
  flushing_->writes.clear();
}

// The shared catalog lock is held through the chunk reads, so catalog changes wait for them, and a
// caller must not hold that lock itself.
quarn_fts::Result<Bytes> HybridBTreeDirectory::load_file_blocking(const std::string& path) const {
  const std::string key = path_key(path);
  std::shared_lock g(catalog_->mu);
  auto it = catalog_->entries.find(key);
  if (it == catalog_->entries.end()) {
    return quarn_fts::fail(FtsError{FtsErrorKind::NotFound, "file not in catalog: " + path});
  }
  const FileMetadata meta = it->second;
  if (meta.num_chunks == 0) return Bytes();
  // Only a damaged entry gives a file more chunks than chunk numbers exist.
  if (meta.num_chunks > static_cast<uint64_t>(INT64_MAX)) {
    return quarn_fts::fail(FtsError{FtsErrorKind::Corrupt, fmt::format("chunk count {} of {} is out of range",
                                                                       meta.num_chunks, path)});
  }
  auto chunks = get_chunks_range_blocking(key, 0, static_cast<int64_t>(meta.num_chunks) - 1);
  if (!chunks) return quarn_fts::fail(std::move(chunks).error());
  // A single chunk is already the whole file and is returned without building a joined buffer.
  if (chunks->size() == 1) return std::move(chunks->front());
  std::vector<uint8_t> whole;
  whole.reserve(meta.size);
  for (const Bytes& c : *chunks) whole.insert(whole.end(), c.span().begin(), c.span().end());
  return Bytes(std::move(whole));
}

// Both ends are inclusive, and a range with first above last gives an empty list. Only the leading
// run of cached chunks is used: for 0 to 4 with 0, 1 and 3 cached, the loop stops at 2 and the
// B-tree supplies 2 to 4, chunk 3 included.
quarn_fts::Result<std::vector<Bytes>> HybridBTreeDirectory::get_chunks_range_blocking(const std::string& path,
                                                                                      int64_t first,
                                                                                      int64_t last) const {
  const std::string key = path_key(path);
  std::vector<Bytes> out;
  int64_t k = first;
  for (; k <= last; ++k) {
    auto hit = chunk_cache_->get(ChunkKey{key, k});
    if (!hit) break;
    out.push_back(std::move(*hit));
  }
  if (k > last) return out;
  // Checked only after the cache, so other threads can still read ranges that are fully cached.
  if (!on_owner_thread()) return quarn_fts::fail(FtsError{FtsErrorKind::Io, std::string(kOffThread)});
  const bool cache = can_cache_chunks(key);
  auto rest = read_chunk_range(pager_, btree_root_page_, path_text(key), k, last, [&](int64_t n, const Bytes& b) {
    if (cache) chunk_cache_->put(ChunkKey{key, n}, b);
  });
  if (!rest) return quarn_fts::fail(std::move(rest).error());
  for (Bytes& b : *rest) out.push_back(std::move(b));
  return out;
}

Result<void> HybridBTreeDirectory::flush_into_btree() {
  // This comes before anything is taken, so a call from the wrong thread leaves both queues as
  // they were.
  if (!on_owner_thread()) return Err(TolveError::internal(std::string(kOffThread)));
  FileList writes = take_pending_writes();
  std::vector<std::string> deletes = take_pending_deletes();
  const std::set<std::string> deleted(deletes.begin(), deletes.end());
  auto cursor = QTRY(storage::BTreeCursor::new_index(pager_, btree_root_page_, storage_key_info()));
  cursor->register_with_pager();
  for (const auto& [path, bytes] : writes) {
    // A path is in both lists when it was written and then deleted. With writes a and b and
    // deletes b and c, only a is stored, and the entries of b and c are removed.
    if (deleted.contains(path)) continue;
    QTRY_VOID(replace_file_entries(*cursor, path_text(path), bytes));
  }
  for (const std::string& path : deletes) QTRY_VOID(remove_file_entries(*cursor, path_text(path)));
  complete_flush();
  return {};
}

std::optional<FileMetadata> HybridBTreeDirectory::catalog_entry(const std::string& path) const {
  std::shared_lock g(catalog_->mu);
  auto it = catalog_->entries.find(path_key(path));
  if (it == catalog_->entries.end()) return std::nullopt;
  return it->second;
}

size_t HybridBTreeDirectory::catalog_size() const {
  std::shared_lock g(catalog_->mu);
  return catalog_->entries.size();
}

// The chunk_cache_size figure is in bytes, whereas hot_cache_size is printed next to a separate
// byte figure.
std::string HybridBTreeDirectory::debug() const {
  std::shared_lock g(catalog_->mu);
  return fmt::format(
      "HybridBTreeDirectory {{ catalog_size: {}, hot_cache_size: {}, hot_cache_bytes: {}, chunk_cache_size: {}, "
      "btree_root_page: {} }}",
      catalog_->entries.size(), hot_cache_->size(), hot_cache_->current_bytes(), chunk_cache_->current_bytes(),
      btree_root_page_);
}

}  // namespace quarn_core::index_method
