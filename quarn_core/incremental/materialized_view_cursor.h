#pragma once
// A read cursor over a materialized view inside a transaction that changed
// the tables the view reads: the view's stored rows merged with the change
// the transaction's recorded, uncommitted row changes make to the view, so
// that the transaction sees its own changes and nobody else does.
//
// The change is computed through the view's circuit without committing, on
// every positioning seek (Rewind, Last, SeekRowid, the rowid range seeks),
// and again only when more changes were recorded since. Rows come in rowid
// order, forwards or backwards; a stored row the change cancels is skipped,
// one it adds is shown, one it rewrites shows its new values.
// Every step is resumable: after IO, call the same step again.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quarn_core/incremental/z_set.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/seek.h"
#include "quarn_core/value.h"

namespace quarn_core::storage {
class BTreeCursor;
class Pager;
}  // namespace quarn_core::storage
namespace quarn_core::schema {
class Schema;
struct GuardedIncrementalView;
}  // namespace quarn_core::schema
namespace quarn_core::incremental {
class ViewTransactionState;
}

namespace quarn_core {

class MaterializedViewCursor {
 public:
  MaterializedViewCursor(std::unique_ptr<storage::BTreeCursor> btree,
                         std::shared_ptr<schema::GuardedIncrementalView> view, std::shared_ptr<const schema::Schema> schema,
                         std::shared_ptr<storage::Pager> pager, std::shared_ptr<incremental::ViewTransactionState> tx);
  ~MaterializedViewCursor();
  MaterializedViewCursor(const MaterializedViewCursor&) = delete;
  MaterializedViewCursor& operator=(const MaterializedViewCursor&) = delete;

  // Brings the transaction's view change up to date with what was recorded.
  io::IOStep<io::Unit> ensure_tx_changes_computed();
  // Positions on the nearest row `op` selects from `rowid` (GE, GT, LE,
  // LT; with eq_only that rowid alone). A call after IO resumes the seek in
  // hand.
  io::IOStep<SeekResult> do_seek(int64_t rowid, SeekOp op);

  // true when positioned on a row.
  io::IOStep<bool> rewind();
  io::IOStep<bool> last();
  io::IOStep<bool> next();
  io::IOStep<bool> prev();
  io::IOStep<bool> seek_rowid(int64_t rowid);
  // The change brought up to date, then do_seek.
  io::IOStep<bool> seek(int64_t rowid, SeekOp op);
  // The number of rows the view shows this transaction; resumable.
  io::IOStep<size_t> count();
  bool has_record() const { return current_rowid_.has_value(); }

  std::optional<int64_t> rowid() const;
  // Column i of the current row; NULL without one or past its values.
  Value column(size_t i) const;
  bool get_null_flag() const { return null_flag_; }
  void set_null_flag(bool on) { null_flag_ = on; }
  // The view's row change the cursor works with (for tests).
  const incremental::SimpleZSet& tx_change() const { return change_; }

 private:
  enum class SeekState : uint8_t { Start, Seek, Advance, Read, Done };
  struct Entry {
    int64_t rowid;
    std::vector<Value> values;
    int64_t weight;
  };
  io::IOStep<std::optional<Entry>> read_btree_entry();
  // One step of a seek with the tree's entry at or after the step rowid.
  void merge_step(std::optional<Entry> stored);

  std::unique_ptr<storage::BTreeCursor> btree_;
  std::shared_ptr<schema::GuardedIncrementalView> view_;
  std::shared_ptr<const schema::Schema> schema_;
  std::shared_ptr<storage::Pager> pager_;
  std::shared_ptr<incremental::ViewTransactionState> tx_;
  incremental::SimpleZSet change_;
  size_t change_count_ = 0;

  std::optional<int64_t> current_rowid_;
  std::optional<std::vector<Value>> current_values_;
  SeekState state_ = SeekState::Start;
  SeekOp op_ = SeekOp::gt();
  int64_t start_rowid_ = 0;
  int64_t step_rowid_ = 0;
  bool null_flag_ = false;
  enum class CountState : uint8_t { Idle, Rewind, Step };
  CountState count_state_ = CountState::Idle;
  size_t counted_ = 0;
};

// Owns `c` in a cursor slot.
void destroy_materialized_view_cursor(MaterializedViewCursor* c);

}  // namespace quarn_core
