#include "quarn_core/vdbe/distinct_overflow.h"

#include "quarn_core/key_info.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/ephemeral_pager.h"

namespace quarn_core::vdbe {

Result<std::unique_ptr<DistinctOverflow>> DistinctOverflow::create(const std::shared_ptr<storage::Pager>& main,
                                                                   uint32_t page_size, size_t cache_pages,
                                                                   std::span<const CollationSeq> collations,
                                                                   uint8_t temp_store) {
  if (!main || !main->io()) return Err(TolveError::internal("no I/O back end for a DISTINCT's index"));
  // Made only once the keys outgrew the memory the cache allows, the index
  // is large from the start: on disk at once (unless temp_store says
  // memory) rather than first held whole in memory as small temporary
  // trees are.
  io::TempFile file = QTRY(io::TempFile::with_temp_store(main->io(), temp_store));
  std::shared_ptr<storage::Pager> pager = QTRY(new_ephemeral_pager(main, file, page_size));
  (void)pager->change_page_cache_size(std::max<size_t>(cache_pages, 16));
  return std::unique_ptr<DistinctOverflow>(new DistinctOverflow(
      std::move(file), std::move(pager), std::vector<CollationSeq>(collations.begin(), collations.end())));
}

DistinctOverflow::DistinctOverflow(io::TempFile file, std::shared_ptr<storage::Pager> pager,
                                   std::vector<CollationSeq> collations)
    : file_(std::move(file)), pager_(std::move(pager)), collations_(std::move(collations)) {}

// The cursor goes before the pager it reads through.
DistinctOverflow::~DistinctOverflow() { cursor_.reset(); }

io::IOStep<io::Unit> DistinctOverflow::open() {
  if (phase_ == Phase::Start) {
    QTRY_VOID(pager_->begin_read_tx());
    QTRY_VOID(pager_->begin_write_tx());
    phase_ = Phase::Create;
  }
  QTRY_IO(pager_->maybe_allocate_page1());
  const uint32_t root = QTRY_IO(pager_->btree_create(storage::CreateBTreeFlags{storage::CreateBTreeFlags::kIndex}));
  std::vector<IndexColumnKey> columns(collations_.size());
  for (size_t k = 0; k < columns.size(); ++k) columns[k].collation = collations_[k];
  auto info = std::make_shared<const IndexInfo>(IndexInfo::from_columns(columns, false, false));
  cursor_ = QTRY(storage::BTreeCursor::new_index(pager_, root, std::move(info)));
  phase_ = Phase::Ready;
  return io::io_done();
}

io::IOStep<bool> DistinctOverflow::insert_if_new(std::span<const Value> keys) {
  values_.clear();
  for (const Value& v : keys) values_.push_back(v.as_ref());
  return insert_if_new(std::span<const ValueRef>(values_));
}

io::IOStep<bool> DistinctOverflow::insert_if_new(std::span<const ValueRef> keys) {
  if (phase_ == Phase::Start || phase_ == Phase::Create) QTRY_IO(open());
  if (phase_ == Phase::Ready) {
    // Equal on every column is a duplicate, whether the seek stops on it or
    // saw it on the way down (TryAdvance under eq_only).
    const SeekResult r = QTRY_IO(cursor_->seek_values(keys, SeekOp::ge(true)));
    if (r != SeekResult::NotFound) return io::IOResult<bool>(false);
    QTRY_VOID(record_.assign_from_registers(
        keys.size(), [](const void* ctx, size_t i) { return static_cast<const ValueRef*>(ctx)[i]; }, keys.data()));
    phase_ = Phase::Insert;
  }
  // Phase::Insert: the cursor stands where the seek left it; an insert that
  // waited before changing anything is offered again.
  QTRY_IO(cursor_->insert(storage::BTreeKey::index(record_)));
  phase_ = Phase::Ready;
  rows_ += 1;
  return io::IOResult<bool>(true);
}

}  // namespace quarn_core::vdbe
