#pragma once
// The changes a write transaction made to one full-text index and has not
// yet handed to the library: documents of inserted rows and deletions of
// removed ones, kept on the database's pager for as long as the transaction
// runs, so that the statements of one transaction share one library commit
// per batch instead of each writing a segment and a new "meta.json".
//
// When the buffer goes into the index (a flush): at kBatch changes, before
// a query through the index reads it (so a query sees the transaction's
// own rows), and at the latest in the commit's pre-commit step, whose
// failure fails the COMMIT. Every cursor writing the index in the
// transaction adds to the one buffer, so no writer's documents replace
// another's.
//
// Savepoints: each savepoint of the pager (a statement's or a named one)
// has a mark, the changes made and the changes flushed when it opened. A
// rollback to it drops the changes made after it; when a flush ran since,
// the pages it wrote are undone too, so the changes made before the
// savepoint but flushed after it are buffered again. Those are kept until
// no savepoint needs them; the text of a change no mark can bring back is
// freed at once.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/index_method/fts_index.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/storage/transaction_follower.h"
#include "quarn_fts/index.h"

namespace quarn_core::storage {
class BTreeCursor;
class Pager;
}  // namespace quarn_core::storage

namespace quarn_core::index_method {

class HybridBTreeDirectory;

class FtsWriteBuffer final : public storage::TransactionFollower {
 public:
  static constexpr size_t kBatch = 1000;

  struct Change {
    bool remove = false;
    quarn_fts::Document doc;  // a removal uses the rowid only
  };

  FtsWriteBuffer(std::shared_ptr<const FtsIndexAttachment> a, std::shared_ptr<storage::Pager> pager, int64_t root);
  ~FtsWriteBuffer() override;

  // The key of an index's buffer among the pager's followers.
  static std::string key(std::string_view index_name);

  // Buffers a change; at kBatch unflushed changes the flush starts, and a
  // result waiting for I/O is carried on by flush().
  io::IOStep<io::Unit> add(Change change);
  // Carries on the flush under way, then flushes what is buffered; done
  // when nothing is left.
  io::IOStep<io::Unit> flush();
  // As flush(), merging every segment into one afterwards. Resumable like
  // flush(): call again with the same argument until done.
  io::IOStep<io::Unit> optimize();
  bool idle() const { return !flush_ && flushed_ == seq_ && !optimizing_; }
  // Changes when a flush finishes and when a rollback undid one: a searcher
  // made before it may not show the index. 0 until then.
  uint64_t generation() const { return generation_; }
  int64_t root() const { return root_; }
  // A searcher over the index as the storage holds it now.
  Result<quarn_fts::Searcher> searcher();

  void joined(size_t open) override;
  void savepoint_opened() override;
  void savepoints_released(size_t kept) override;
  void rolled_back_to(size_t index) override;
  void rolled_back() override;
  io::IOStep<io::Unit> pre_commit() override { return flush(); }

 private:
  struct Mark {
    uint64_t seq;      // changes made when the savepoint opened
    uint64_t flushed;  // of which flushed
  };
  struct FlushItem {
    std::string path;                       // as stored
    std::optional<quarn_fts::Bytes> bytes;  // nothing: the file was deleted
  };
  struct FlushState;

  Result<void> open_index();
  Result<void> commit_library(bool forced);
  io::IOStep<io::Unit> run_flush();
  io::IOStep<io::Unit> flush_steps();
  Result<void> merge_small_segments(quarn_fts::IndexWriter& w);
  // The directory no longer shows the storage (a failure, a rollback): the
  // next use reads it again.
  void forget_directory(bool failed);
  void trim();

  std::shared_ptr<const FtsIndexAttachment> a_;
  std::shared_ptr<storage::Pager> pager_;
  int64_t root_ = 0;
  std::shared_ptr<HybridBTreeDirectory> dir_;
  std::optional<quarn_fts::Index> index_;
  std::unique_ptr<FlushState> flush_;
  bool optimizing_ = false;

  // Change number n (counted from 0 in this transaction) is log_[n - base_].
  std::deque<Change> log_;
  uint64_t base_ = 0;
  uint64_t seq_ = 0;      // changes made
  uint64_t flushed_ = 0;  // changes handed to the library, the first ones
  uint64_t freed_ = 0;    // changes below this one were looked at by trim
  std::vector<Mark> marks_;  // one per open savepoint, oldest first
  uint64_t generation_ = 0;
};

}  // namespace quarn_core::index_method
