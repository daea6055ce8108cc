#include "quarn_core/index_method/fts_write_buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "quarn_core/immutable_record.h"
#include "quarn_core/index_method/fts_storage.h"
#include "quarn_core/index_method/hybrid_btree_directory.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core::index_method {

namespace {

// Segments of one size class (a power of kMergeFactor live documents) are
// merged once this many exist, so that small flushes never leave more than
// a few dozen segments to search.
constexpr size_t kMergeFactor = 10;
const std::string kMeta(quarn_fts::kMetaFile);

size_t size_class(uint64_t live) {
  size_t c = 0;
  while (live >= kMergeFactor) {
    live /= kMergeFactor;
    ++c;
  }
  return c;
}

bool same_bytes(const quarn_fts::Bytes& a, const quarn_fts::Bytes& b) {
  return a.size() == b.size() && std::equal(a.span().begin(), a.span().end(), b.span().begin());
}

// Generations are unique across buffers: a cursor that saw one buffer's
// never mistakes a later buffer's for it.
uint64_t next_generation() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

TolveError library_error(std::string_view what, const quarn_fts::FtsError& e) {
  return TolveError::internal(fmt::format("{}{}", what, e.message));
}

}  // namespace

// The flush: for each file, every stored entry of its path goes, then its
// chunks come in (the marker entry for an empty file). Each B-tree step may
// wait for I/O; the flush then returns it and carries on where it stopped
// at the next call.
struct FtsWriteBuffer::FlushState {
  enum class Step : uint8_t { Seek, Advance, Check, Delete, ChunkSeek, ChunkInsert };
  std::vector<FlushItem> items;
  size_t item = 0;
  Step step = Step::Seek;
  int64_t chunk = 0;
  std::unique_ptr<storage::BTreeCursor> cursor;
};

FtsWriteBuffer::FtsWriteBuffer(std::shared_ptr<const FtsIndexAttachment> a, std::shared_ptr<storage::Pager> pager,
                               int64_t root)
    : a_(std::move(a)), pager_(std::move(pager)), root_(root) {}

FtsWriteBuffer::~FtsWriteBuffer() {
  // A commit flushes everything first; what is left belongs to a
  // transaction that rolled back or an index that was dropped.
  if (seq_ > flushed_) QDEBUG("FTS: {} buffered changes dropped with their transaction", seq_ - flushed_);
}

std::string FtsWriteBuffer::key(std::string_view index_name) { return "fts:" + std::string(index_name); }

io::IOStep<io::Unit> FtsWriteBuffer::add(Change change) {
  log_.push_back(std::move(change));
  ++seq_;
  if (seq_ - flushed_ < kBatch) return io::io_done();
  return flush();
}

io::IOStep<io::Unit> FtsWriteBuffer::flush() {
  if (flush_) QTRY_IO(run_flush());
  if (flushed_ == seq_) return io::io_done();
  QTRY_VOID(commit_library(false));
  return run_flush();
}

io::IOStep<io::Unit> FtsWriteBuffer::optimize() {
  if (!optimizing_) {
    QTRY_IO(flush());
    QTRY_VOID(commit_library(true));
    optimizing_ = true;
  }
  auto r = run_flush();
  if (!r || r->is_done()) optimizing_ = false;
  return r;
}

Result<quarn_fts::Searcher> FtsWriteBuffer::searcher() {
  if (!index_) QTRY_VOID(open_index());
  auto s = index_->searcher();
  if (!s) return Err(library_error("FTS reader reload error: ", s.error()));
  return std::move(*s);
}

// The attachment's directory when it still shows what the storage holds
// (its "meta.json" is the stored one), else one read from the storage,
// which then becomes the attachment's.
Result<void> FtsWriteBuffer::open_index() {
  FtsDirectoryCache& cache = *a_->cached_directory_state;
  auto current = [&](HybridBTreeDirectory& d) -> Result<bool> {
    if (d.pager() != pager_ || d.btree_root_page() != root_) return false;
    const auto held = d.hot_cache_get(kMeta);
    auto stored = read_stored_file(pager_, root_, path_text(kMeta));
    if (!stored) return Err(std::move(stored).error());
    return held && *stored && same_bytes(**stored, *held);
  };
  if (!dir_ || !QTRY(current(*dir_))) {
    dir_.reset();
    {
      std::shared_lock g(cache.mu);
      if (cache.directory && QTRY(current(*cache.directory))) dir_ = cache.directory->share_cached();
    }
    if (!dir_) {
      auto fresh = QTRY(HybridBTreeDirectory::load_blocking(pager_, root_));
      dir_ = fresh->share_cached();
      std::unique_lock g(cache.mu);
      cache.directory = std::move(fresh);
    }
  }
  auto index = quarn_fts::Index::open_or_create(dir_, *a_->schema);
  if (!index) return Err(TolveError::internal(index.error().message));
  index_.emplace(std::move(*index));
  return {};
}

void FtsWriteBuffer::forget_directory(bool failed) {
  // After a failure the directory may differ from the storage in ways its
  // "meta.json" does not show (files written, segments opened): nobody
  // reuses it. After a rollback the stored "meta.json" differs from the
  // one it holds, which every user checks.
  if (failed) {
    {
      std::unique_lock g(a_->cached_directory_state->mu);
      a_->cached_directory_state->directory.reset();
    }
    if (dir_) dir_->keep_segments({});
  }
  dir_.reset();
  index_.reset();
  flush_.reset();
  optimizing_ = false;
}

// The unflushed changes become a commit of the library's index, whose files
// the flush then stores in the B-tree. `forced`: also merge every segment
// into one (OPTIMIZE INDEX).
Result<void> FtsWriteBuffer::commit_library(bool forced) {
  auto done = [&]() -> Result<void> {
    QTRY_VOID(open_index());
    auto writer = index_->writer();
    if (!writer) return Err(TolveError::internal(writer.error().message));
    if (seq_ > flushed_) QDEBUG("FTS flush: committing {} changes", seq_ - flushed_);
    for (uint64_t n = flushed_; n < seq_; ++n) {
      const Change& c = log_[n - base_];
      if (c.remove) {
        writer->delete_by_rowid(c.doc.rowid);
      } else if (auto s = writer->add_document(c.doc); !s) {
        return Err(library_error("FTS add_document error: ", s.error()));
      }
    }
    if (auto c = writer->commit(); !c) return Err(library_error("FTS commit error: ", c.error()));
    if (forced) {
      const size_t n = writer->committed().segments.size();
      if (n > 1) {
        QDEBUG("FTS optimize: merging {} segments into one", n);
        auto m = writer->merge_all();
        if (!m) return Err(library_error("FTS optimize merge failed: ", m.error()));
      }
    } else {
      QTRY_VOID(merge_small_segments(*writer));
    }
    dir_->keep_segments(writer->committed().segments);
    return {};
  }();
  if (!done) {
    forget_directory(true);
    return done;
  }
  flushed_ = seq_;
  trim();
  // The files the commit wrote, and those it deleted, go to the storage; a
  // file written and deleted again before this is not stored at all.
  auto f = std::make_unique<FlushState>();
  const auto deletes = dir_->take_pending_deletes();
  const std::set<std::string> deleted(deletes.begin(), deletes.end());
  for (auto& [path, bytes] : dir_->take_pending_writes()) {
    if (!deleted.contains(path)) f->items.push_back(FlushItem{path_text(path), std::move(bytes)});
  }
  for (const auto& path : deletes) f->items.push_back(FlushItem{path_text(path), std::nullopt});
  auto cursor = storage::BTreeCursor::new_index(pager_, root_, storage_key_info());
  if (!cursor) {
    forget_directory(true);
    return Err(std::move(cursor).error());
  }
  f->cursor = std::move(*cursor);
  f->cursor->register_with_pager();
  flush_ = std::move(f);
  return {};
}

io::IOStep<io::Unit> FtsWriteBuffer::run_flush() {
  if (!flush_) return io::io_done();
  auto r = flush_steps();
  if (!r) {
    forget_directory(true);
    return r;
  }
  if (r->is_io()) return r;
  dir_->complete_flush();
  flush_.reset();
  generation_ = next_generation();
  return io::io_done();
}

namespace {

std::array<ValueRef, 3> entry_values(const std::string& path, const quarn_fts::Bytes* bytes, int64_t chunk) {
  std::span<const uint8_t> part;
  if (chunk >= 0) {
    const auto all = bytes->span();
    const auto start = static_cast<size_t>(static_cast<uint64_t>(chunk) * kChunkSize);
    part = all.subspan(start, std::min<size_t>(kChunkSize, all.size() - start));
  }
  return {ValueRef::text(path), ValueRef::integer(chunk), ValueRef::blob(part)};
}

}  // namespace

io::IOStep<io::Unit> FtsWriteBuffer::flush_steps() {
  FlushState& f = *flush_;
  storage::BTreeCursor& c = *f.cursor;
  using Step = FlushState::Step;
  auto next_item = [&] {
    ++f.item;
    f.step = Step::Seek;
  };
  // The old entries are gone: the new chunks, or the next file.
  auto start_chunks = [&] {
    const FlushItem& it = f.items[f.item];
    if (!it.bytes) return next_item();
    f.chunk = it.bytes->empty() ? kEmptyFileChunk : 0;
    f.step = Step::ChunkSeek;
  };
  while (f.item < f.items.size()) {
    const FlushItem& it = f.items[f.item];
    const quarn_fts::Bytes* bytes = it.bytes ? &*it.bytes : nullptr;
    switch (f.step) {
      case Step::Seek: {
        const std::array<ValueRef, 1> key{ValueRef::text(it.path)};
        const SeekResult r = QTRY_IO(c.seek_values(key, SeekOp::ge(false)));
        if (r == SeekResult::NotFound) start_chunks();
        else f.step = r == SeekResult::TryAdvance ? Step::Advance : Step::Check;
        break;
      }
      case Step::Advance:
        QTRY_IO(c.next());
        f.step = Step::Check;
        break;
      case Step::Check: {
        if (!c.has_record()) {
          start_chunks();
          break;
        }
        const ImmutableRecord* rec = QTRY_IO(c.record());
        bool mine = false;
        if (rec) {
          const auto v = QTRY(rec->get_value_opt(0));
          mine = v && v->is_text() && v->as_text() == it.path;
        }
        if (mine) f.step = Step::Delete;
        else start_chunks();
        break;
      }
      case Step::Delete:
        QTRY_IO(c.delete_entry());
        f.step = Step::Advance;
        break;
      case Step::ChunkSeek: {
        const auto values = entry_values(it.path, bytes, f.chunk);
        QTRY_IO(c.seek_values(values, SeekOp::ge(true)));
        f.step = Step::ChunkInsert;
        break;
      }
      case Step::ChunkInsert: {
        const auto values = entry_values(it.path, bytes, f.chunk);
        const ImmutableRecord rec = QTRY(ImmutableRecord::from_value_refs(values));
        QTRY_IO(c.insert(storage::BTreeKey::index(rec)));
        if (f.chunk < 0 || static_cast<uint64_t>(++f.chunk) >= chunk_count(bytes->size())) next_item();
        else f.step = Step::ChunkSeek;
        break;
      }
    }
  }
  return io::io_done();
}

// Merges the segments of any size class that has kMergeFactor of them.
Result<void> FtsWriteBuffer::merge_small_segments(quarn_fts::IndexWriter& w) {
  for (;;) {
    std::map<size_t, std::vector<quarn_fts::SegmentId>> classes;
    for (const auto& s : w.committed().segments) classes[size_class(s.live_docs())].push_back(s.id);
    const auto full =
        std::find_if(classes.begin(), classes.end(), [](const auto& c) { return c.second.size() >= kMergeFactor; });
    if (full == classes.end()) return {};
    auto m = w.merge(full->second);
    if (!m) return Err(library_error("FTS merge error: ", m.error()));
  }
}

// Flushed changes are kept while a rollback to some mark could buffer them
// again, that is while they lie in [flushed, seq) of a mark; the others
// leave the front of the log, or lose their text when a kept one is older.
void FtsWriteBuffer::trim() {
  uint64_t lowest = flushed_;
  for (const Mark& m : marks_)
    if (m.flushed < m.seq) lowest = std::min(lowest, m.flushed);
  while (base_ < lowest && !log_.empty()) {
    log_.pop_front();
    ++base_;
  }
  for (uint64_t n = std::max(freed_, base_); n < flushed_; ++n) {
    const bool needed =
        std::any_of(marks_.begin(), marks_.end(), [n](const Mark& m) { return m.flushed <= n && n < m.seq; });
    if (!needed) {
      Change& c = log_[n - base_];
      c.doc.texts.clear();
      c.doc.texts.shrink_to_fit();
    }
  }
  freed_ = std::max(freed_, flushed_);
}

void FtsWriteBuffer::joined(size_t open) { marks_.assign(open, Mark{seq_, flushed_}); }

void FtsWriteBuffer::savepoint_opened() { marks_.push_back(Mark{seq_, flushed_}); }

void FtsWriteBuffer::savepoints_released(size_t kept) {
  if (kept < marks_.size()) marks_.resize(kept);
  trim();
}

void FtsWriteBuffer::rolled_back_to(size_t index) {
  if (index >= marks_.size()) return;
  const Mark m = marks_[index];
  marks_.resize(index);
  if (flushed_ > m.flushed || flush_) {
    // The pages the flushes wrote since the savepoint are undone: the
    // library's view of them goes, and what they held before it is
    // buffered again.
    forget_directory(false);
    generation_ = next_generation();
  }
  flushed_ = m.flushed;
  if (m.seq <= base_) {
    log_.clear();
    base_ = m.seq;
  } else {
    log_.resize(m.seq - base_);
  }
  seq_ = m.seq;
  freed_ = std::min(freed_, flushed_);
}

void FtsWriteBuffer::rolled_back() {
  if (flushed_ > 0 || flush_) forget_directory(false);
  log_.clear();
  marks_.clear();
  base_ = seq_ = flushed_ = freed_ = 0;
  generation_ = next_generation();
}

}  // namespace quarn_core::index_method
