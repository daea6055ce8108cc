/*
 * Keeps an index as a set of segment files plus one metadata file that names the current ones. A
 * writer buffers documents, flushes them into new segments and marks deletions in memory; commit
 * and the merges make these visible by replacing the metadata through publish. Until then the new
 * files are listed in written_, from which rollback, the destructor or a later publish can delete
 * them. Searchers read the metadata afresh, so they see published states only.
 */
#include "quarn_fts/index.h"

#include <algorithm>
#include <set>

namespace quarn_fts {

namespace {

// The lock is a local, so it is held until the atomic write has finished and is released on
// return, whether or not the write succeeded.
Status write_meta(Directory& dir, const IndexMeta& meta) {
  auto lock = dir.acquire_lock(std::string(kMetaLockFile));
  if (!lock) return fail(lock.error());
  const std::string text = serialize_index_meta(meta);
  return dir.atomic_write(std::string(kMetaFile),
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::set<std::string> files_of(const IndexMeta& meta) {
  std::set<std::string> out;
  for (const auto& s : meta.segments)
    for (auto& f : segment_files(s)) out.insert(std::move(f));
  return out;
}

}  // namespace

Result<Index> Index::create(std::shared_ptr<Directory> dir, const Schema& schema) {
  if (dir->exists(std::string(kMetaFile))) return fail(FtsError::invalid("the directory already holds an index"));
  IndexMeta meta;
  meta.schema = schema;
  if (auto s = write_meta(*dir, meta); !s) return fail(s.error());
  Index index;
  index.dir_ = std::move(dir);
  index.schema_ = schema;
  return index;
}

Result<Index> Index::open(std::shared_ptr<Directory> dir) {
  Index index;
  index.dir_ = std::move(dir);
  auto meta = index.load_meta();
  if (!meta) return fail(meta.error());
  index.schema_ = meta->schema;
  return index;
}

Result<Index> Index::open_or_create(std::shared_ptr<Directory> dir, const Schema& schema) {
  if (dir->exists(std::string(kMetaFile))) return open(std::move(dir));
  return create(std::move(dir), schema);
}

Result<IndexMeta> Index::load_meta() {
  auto bytes = dir_->atomic_read(std::string(kMetaFile));
  if (!bytes) return fail(bytes.error());
  return parse_index_meta(bytes->span());
}

Result<IndexWriter> Index::writer(WriterOptions options) {
  // The lock comes before the metadata is read: otherwise another writer could commit in between
  // and this one would build on an outdated segment list. On failure the local lock object
  // releases it again.
  auto lock = dir_->acquire_lock(std::string(kWriterLockFile));
  if (!lock) return fail(lock.error());
  auto meta = load_meta();
  if (!meta) return fail(meta.error());
  IndexWriter w(dir_, std::move(*meta), std::move(*lock), options);
  if (auto s = w.load_segments(); !s) return fail(s.error());
  return w;
}

Result<Searcher> Index::searcher() {
  auto meta = load_meta();
  if (!meta) return fail(meta.error());
  return Searcher::open(*dir_, *meta);
}

// The schema and the next segment number are read from committed_, not from the moved parameter,
// so committed_ must be initialized before them.
IndexWriter::IndexWriter(std::shared_ptr<Directory> dir, IndexMeta meta, DirectoryLock lock, WriterOptions options)
    : dir_(std::move(dir)),
      committed_(std::move(meta)),
      lock_(std::move(lock)),
      options_(options),
      schema_(std::make_unique<Schema>(committed_.schema)),
      buffer_(std::make_unique<SegmentBuilder>(*schema_)),
      next_segment_id_(committed_.next_segment_id) {}

// Work not committed is discarded: the files written since the last publish are named by no
// metadata.
IndexWriter::~IndexWriter() {
  if (!dir_) return;  // moved from
  for (const auto& f : written_) (void)dir_->delete_file(f);
}

Status IndexWriter::load_segments() {
  segments_.clear();
  for (const auto& m : committed_.segments) {
    auto r = open_segment(*dir_, *schema_, m);
    if (!r) return fail(r.error());
    segments_.push_back({m, *r, (*r)->deletes(), false});
  }
  return {};
}

Status IndexWriter::add_document(const Document& doc) {
  if (auto s = buffer_->add(doc); !s) return s;
  ++pending_;
  // The size is tested after the document is in, so the buffer can exceed the budget by that last
  // document before it is flushed.
  if (buffer_->estimated_bytes() > options_.memory_budget || buffer_->doc_count() >= INT32_MAX - 1)
    return flush_buffer();
  return {};
}

// Reaches documents still in the buffer as well as those in open segments. Documents already
// deleted are passed over, so a repeated delete does not mark a segment dirty and cause another
// deletion file.
void IndexWriter::delete_by_rowid(int64_t rowid) {
  buffer_->delete_rowid(rowid);
  for (auto& seg : segments_) {
    for (uint32_t d : seg.reader->docs_with_rowid(rowid)) {
      if (seg.deletes.contains(d)) continue;
      seg.deletes.add(d);
      seg.dirty = true;
    }
  }
  ++pending_;
}

Status IndexWriter::flush_buffer() {
  if (buffer_->empty()) return {};
  SegmentContent content = buffer_->finish();
  // Leaves before a segment number is taken, so no file is written for documents that were all
  // deleted while buffered.
  if (content.deleted.count() == content.rowids.size()) return {};  // nothing live to keep
  const SegmentId id = next_segment_id_++;
  auto meta = write_segment(*dir_, id, std::move(content));
  if (!meta) return fail(meta.error());
  // The files are recorded before the segment is opened, so a failure to open it still leaves them
  // listed for removal.
  for (auto& f : segment_files(*meta)) written_.push_back(std::move(f));
  auto r = open_segment(*dir_, *schema_, *meta);
  if (!r) return fail(r.error());
  segments_.push_back({*meta, *r, (*r)->deletes(), false});
  return {};
}

// Makes `next` the current state. The metadata is replaced before any file is deleted; in the
// reverse order a failed write would leave the old metadata naming missing files. If the write
// fails, committed_ and written_ stay as they were.
Status IndexWriter::publish(IndexMeta next) {
  next.next_segment_id = next_segment_id_;
  next.opstamp = committed_.opstamp + 1;
  if (auto s = write_meta(*dir_, next); !s) return s;
  // Files the new state does not name are garbage now: earlier deletion
  // generations, merged segments, segments whose documents are all deleted.
  std::set<std::string> stale = files_of(committed_);
  // With A and B committed, C newly written and B and C in the next state, only A is deleted.
  stale.insert(written_.begin(), written_.end());
  for (const auto& f : files_of(next)) stale.erase(f);
  for (const auto& f : stale) (void)dir_->delete_file(f);
  committed_ = std::move(next);
  written_.clear();
  pending_ = 0;
  return {};
}

Result<uint64_t> IndexWriter::commit() {
  if (auto s = flush_buffer(); !s) return fail(s.error());
  IndexMeta next = committed_;
  next.segments.clear();
  // Segments to drop are just marked here and removed after publish succeeds, so a failed commit
  // still has them all.
  std::vector<bool> keep(segments_.size(), true);
  for (size_t i = 0; i < segments_.size(); ++i) {
    auto& seg = segments_[i];
    if (seg.dirty) {
      const uint64_t count = seg.deletes.count();
      if (count == seg.meta.max_doc) {  // the whole segment is gone
        keep[i] = false;
        continue;
      }
      // Deletions go to a file of the next generation, leaving the one the current metadata names
      // untouched. A segment of 10 documents with 3 deleted at generation 0 gets a file for
      // generation 1; with all 10 deleted it is left out instead.
      const uint64_t gen = seg.meta.del_gen + 1;
      const std::string path = delete_file(seg.meta.id, gen);
      auto w = dir_->open_write(path);
      if (!w) return fail(w.error());
      if (auto s = w->write(seg.deletes.serialize()); !s) return fail(s.error());
      if (auto s = w->terminate(); !s) return fail(s.error());
      written_.push_back(path);
      seg.meta.del_gen = gen;
      seg.meta.num_deleted = count;
      seg.dirty = false;
    }
    next.segments.push_back(seg.meta);
  }
  if (auto s = publish(std::move(next)); !s) return fail(s.error());
  std::vector<Segment> kept;
  for (size_t i = 0; i < segments_.size(); ++i)
    if (keep[i]) kept.push_back(std::move(segments_[i]));
  segments_ = std::move(kept);
  return committed_.opstamp;
}

Result<std::optional<SegmentMeta>> IndexWriter::merge_all() {
  if (auto c = commit(); !c) return fail(c.error());
  // One segment without deletions would merge into a copy of itself. One with deletions is still
  // rewritten, which drops the deleted documents.
  if (segments_.empty() || (segments_.size() == 1 && segments_[0].meta.num_deleted == 0))
    return std::optional<SegmentMeta>();
  std::vector<SegmentId> all;
  for (const auto& seg : segments_) all.push_back(seg.meta.id);
  return merge_committed(all);
}

Result<std::optional<SegmentMeta>> IndexWriter::merge(std::span<const SegmentId> ids) {
  if (auto c = commit(); !c) return fail(c.error());
  return merge_committed(ids);
}

// Expects a commit just before, so that the segments' metadata matches committed_. Unknown ids are
// ignored and repeated ones choose a segment once.
Result<std::optional<SegmentMeta>> IndexWriter::merge_committed(std::span<const SegmentId> ids) {
  // The chosen segments, in the order the index lists them; the others stay.
  std::vector<Segment> chosen, others;
  for (auto& seg : segments_) {
    if (std::find(ids.begin(), ids.end(), seg.meta.id) != ids.end()) chosen.push_back(std::move(seg));
    else others.push_back(std::move(seg));
  }
  segments_.clear();
  // Every early return must put the moved segments back, or the writer would lose them. The chosen
  // ones then follow the others.
  auto restore = [&] {
    segments_ = std::move(others);
    for (auto& seg : chosen) segments_.push_back(std::move(seg));
  };
  if (chosen.empty()) {
    restore();
    return std::optional<SegmentMeta>();
  }
  auto merged = merge_segments(chosen);
  if (!merged) {
    restore();
    return fail(merged.error());
  }
  IndexMeta next = committed_;
  next.segments.clear();
  for (const auto& seg : others) next.segments.push_back(seg.meta);
  std::optional<SegmentMeta> result;
  // No merged segment exists when no chosen document was live; the chosen segments are then
  // dropped without a replacement.
  if (*merged) {
    next.segments.push_back((*merged)->meta);
    result = (*merged)->meta;
  }
  if (auto s = publish(std::move(next)); !s) {
    restore();
    return fail(s.error());
  }
  segments_ = std::move(others);
  if (*merged) segments_.push_back(std::move(**merged));
  return result;
}

Result<std::optional<IndexWriter::Segment>> IndexWriter::merge_segments(std::vector<Segment>& segs) {
  SegmentContent merged;
  merged.norms.assign(schema_->text_field_count(), {});
  // Maps each old document number to its new one, or -1 if deleted. With document 1 deleted from a
  // first segment of 3 and a second segment of 2, the maps are {0, -1, 1} and {2, 3}.
  std::vector<std::vector<int64_t>> remap(segs.size());
  uint32_t next_doc = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& seg = segs[i];
    remap[i].assign(seg.meta.max_doc, -1);
    for (uint32_t d = 0; d < seg.meta.max_doc; ++d) {
      if (seg.deletes.contains(d)) continue;
      remap[i][d] = next_doc++;
      merged.rowids.push_back(seg.reader->rowid(d));
      for (size_t f = 0; f < merged.norms.size(); ++f)
        merged.norms[f].push_back(seg.reader->field_length(static_cast<FieldId>(f + 1), d));
    }
  }

  // Walk the segments' dictionaries together, smallest key first.
  std::vector<size_t> at(segs.size(), 0);
  std::vector<uint32_t> positions;
  for (;;) {
    const std::string_view* least = nullptr;
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto& terms = segs[i].reader->terms();
      if (at[i] < terms.size() && (!least || terms[at[i]].key < *least)) least = &terms[at[i]].key;
    }
    if (!least) break;
    const std::string key(*least);
    PostingList out;
    // Segments are visited in the order used for numbering, so one segment's new document numbers
    // all precede the next one's.
    for (size_t i = 0; i < segs.size(); ++i) {
      auto& reader = *segs[i].reader;
      const auto& terms = reader.terms();
      if (at[i] >= terms.size() || terms[at[i]].key != key) continue;
      const TermInfo& t = terms[at[i]++];
      auto bytes = reader.read_postings(t);
      if (!bytes) return fail(bytes.error());
      PostingDecoder dec(*bytes, t.doc_freq, reader.max_doc());
      while (dec.next(&positions))
        if (remap[i][dec.doc()] >= 0) out.add(static_cast<uint32_t>(remap[i][dec.doc()]), positions);
      // The loop above also ends on damaged bytes, so the decoder has to be asked before the list
      // is accepted.
      if (dec.failed()) return fail(FtsError::corrupt("damaged postings in segment " + segment_stem(reader.meta().id)));
    }
    // A term found only in deleted documents leaves the dictionary here.
    if (out.doc_freq > 0) merged.terms.emplace_back(key, std::move(out));
  }

  if (merged.rowids.empty()) return std::optional<Segment>();
  const SegmentId id = next_segment_id_++;
  auto meta = write_segment(*dir_, id, std::move(merged));
  if (!meta) return fail(meta.error());
  for (auto& f : segment_files(*meta)) written_.push_back(std::move(f));
  auto r = open_segment(*dir_, *schema_, *meta);
  if (!r) return fail(r.error());
  return std::optional<Segment>(Segment{*meta, *r, (*r)->deletes(), false});
}

// Returns to the last published state; reloading the segments also forgets deletions marked since.
// The segment counter is not turned back, so a number used by a discarded segment is not given out
// again by this writer.
Status IndexWriter::rollback() {
  for (const auto& f : written_) (void)dir_->delete_file(f);
  written_.clear();
  buffer_ = std::make_unique<SegmentBuilder>(*schema_);
  pending_ = 0;
  return load_segments();
}

}  // namespace quarn_fts
