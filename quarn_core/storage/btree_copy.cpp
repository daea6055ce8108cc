#include "quarn_core/storage/btree_copy.h"

#include <fmt/format.h>

#include "quarn_core/immutable_record.h"
#include "quarn_core/key_info.h"
#include "quarn_core/record_compare.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_core/storage/btree_write_state.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core::storage {

BTreeCopy::BTreeCopy(std::unique_ptr<BTreeCursor> from, std::unique_ptr<BTreeCursor> to)
    : from_(std::move(from)), to_(std::move(to)) {}

BTreeCopy::~BTreeCopy() = default;

Result<void> BTreeCopy::append(const ImmutableRecord& rec, int64_t rowid) {
  auto out_of_order = [&] {
    return TolveError::corrupt(
        fmt::format("B-tree {}: entry {} is out of order", from_->root_page(), copied_ + 1));
  };
  if (const IndexInfo* info = to_->get_index_info_or_null()) {
    QTRY_VOID(record::values_into(rec.get_payload(), key_values_));
    if (copied_ > 0) {
      const auto order = QTRY(compare_record(find_compare(key_values_, *info), std::span<const uint8_t>(last_key_),
                                             key_values_, info->key_info, std::weak_ordering::equivalent));
      if (order >= 0) return Err(out_of_order());
    }
  } else if (last_rowid_ && rowid <= *last_rowid_) {
    return Err(out_of_order());
  }
  // Past the last entry of the right-most leaf; the cursor's stack still
  // stands there after the previous append, so this does not descend.
  QTRY(block_on(*to_->get_pager()->io(), [&] { return to_->seek_end(); }));
  const BTreeKey key = to_->get_index_info_or_null() ? BTreeKey::index(rec) : BTreeKey::table(rowid, rec);
  QTRY(block_on(*to_->get_pager()->io(), [&] { return to_->insert(key); }));
  if (to_->get_index_info_or_null()) last_key_.assign(rec.get_payload().begin(), rec.get_payload().end());
  else last_rowid_ = rowid;
  ++copied_;
  return {};
}

io::IOStep<io::Unit> BTreeCopy::step() {
  if (!started_) {
    QTRY_IO(from_->rewind());
    started_ = true;
  }
  while (from_->has_record()) {
    if (!written_) {
      int64_t rowid = 0;
      if (!from_->get_index_info_or_null()) {
        const std::optional<int64_t> r = QTRY_IO(from_->rowid());
        if (!r) return Err(TolveError::internal("B-tree copy: table entry without a rowid"));
        rowid = *r;
      }
      const ImmutableRecord* rec = QTRY_IO(from_->record());
      if (!rec) return Err(TolveError::internal("B-tree copy: cursor stands on no entry"));
      QTRY_VOID(append(*rec, rowid));
      written_ = true;
    }
    QTRY_IO(from_->next());
    written_ = false;
  }
  return io::io_done();
}

}  // namespace quarn_core::storage
