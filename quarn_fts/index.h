#pragma once
// An index over a directory: its committed state is "meta.json"; a writer
// adds and deletes documents and commits or merges segments; a searcher reads
// the state of one commit.
//
// Everything runs on the caller's thread: the library starts no thread, and
// indexing, commits and merges happen inside the calls that ask for them.
// One writer at a time holds an index (the directory's writer lock).
//
// The commit protocol, in order:
//   1. the buffered documents become a segment's files (some may have been
//      written earlier, when the buffer outgrew its memory budget);
//   2. every segment with new deletions gets its next deletion file;
//   3. meta.json is replaced in one atomic write, under the meta lock: this
//      is the commit; a failure before it leaves the last commit intact;
//   4. the files no longer named by meta.json are deleted.
// So a directory holds at most the files of the last commit plus those of
// one unfinished commit; readers open what meta.json names and nothing else.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarn_fts/directory.h"
#include "quarn_fts/index_meta.h"
#include "quarn_fts/searcher.h"
#include "quarn_fts/segment_builder.h"

namespace quarn_fts {

struct WriterOptions {
  // Buffered documents are written as a segment when they hold more than this.
  size_t memory_budget = 64 * 1024 * 1024;
};

class IndexWriter;

class Index {
 public:
  // A new, empty index; fails when the directory already holds one.
  static Result<Index> create(std::shared_ptr<Directory> dir, const Schema& schema);
  static Result<Index> open(std::shared_ptr<Directory> dir);
  // Opens the index, or creates it with `schema` when there is none.
  static Result<Index> open_or_create(std::shared_ptr<Directory> dir, const Schema& schema);

  const Schema& schema() const { return schema_; }
  Directory& directory() { return *dir_; }
  // The committed state as meta.json holds it now.
  Result<IndexMeta> load_meta();
  Result<IndexWriter> writer(WriterOptions options = {});
  // A searcher over the last commit.
  Result<Searcher> searcher();

 private:
  std::shared_ptr<Directory> dir_;
  Schema schema_;
};

class IndexWriter {
 public:
  IndexWriter(IndexWriter&&) = default;
  IndexWriter& operator=(IndexWriter&&) = delete;
  // A writer dropped before its commit loses the work since the last one;
  // the segment files it wrote for that work are deleted.
  ~IndexWriter();

  Status add_document(const Document& doc);
  // Deletes every document with this rowid added before the call, committed
  // or not; a document added after it stays.
  void delete_by_rowid(int64_t rowid);
  // Writes the buffered documents and deletions and publishes them in a new
  // meta.json; returns the commit's opstamp.
  Result<uint64_t> commit();
  // Commits, then merges every segment into one (purging deleted
  // documents) and commits that; the old segments' files are deleted. The
  // new segment, or nothing when there was nothing to merge.
  Result<std::optional<SegmentMeta>> merge_all();
  // Commits, then merges the segments with these identifiers into one (the
  // others stay as they are) and commits that. Identifiers the index does
  // not list are ignored.
  Result<std::optional<SegmentMeta>> merge(std::span<const SegmentId> ids);
  // Drops everything since the last commit, and the files written for it.
  Status rollback();

  // Documents and deletions given since the last commit.
  uint64_t pending_operations() const { return pending_; }
  const IndexMeta& committed() const { return committed_; }

 private:
  friend class Index;
  struct Segment {
    SegmentMeta meta;
    std::shared_ptr<SegmentReader> reader;
    DeleteSet deletes;
    bool dirty = false;
  };
  IndexWriter(std::shared_ptr<Directory> dir, IndexMeta meta, DirectoryLock lock, WriterOptions options);
  Status load_segments();
  Status flush_buffer();
  Status publish(IndexMeta next);
  Result<std::optional<SegmentMeta>> merge_committed(std::span<const SegmentId> ids);
  // The live documents of `segments` as one new segment, written but not
  // yet published; nothing when none is live.
  Result<std::optional<Segment>> merge_segments(std::vector<Segment>& segments);

  std::shared_ptr<Directory> dir_;
  IndexMeta committed_;
  DirectoryLock lock_;
  WriterOptions options_;
  std::unique_ptr<Schema> schema_;  // stable address for the builder
  std::unique_ptr<SegmentBuilder> buffer_;
  std::vector<Segment> segments_;
  std::vector<std::string> written_;  // files written since the last commit
  uint64_t next_segment_id_ = 1;
  uint64_t pending_ = 0;
};

}  // namespace quarn_fts
