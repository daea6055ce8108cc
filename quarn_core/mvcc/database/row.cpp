/*
 * Orders and compares row ids, allocates and frees record blocks, reads payloads and frees version
 * chains. A record is one raw block, header then bytes, made by copy_of and given back by Free. A
 * chain goes when its last count drops: destroy deletes a separately allocated one and hands one
 * living in a map node to free_kept_block, which needs the allocator and size that
 * adopt_node_block wrote behind the chain.
 */
#include "quarn_core/mvcc/database/row.h"

#include <cassert>

#include <cstring>
#include <limits>
#include <new>

namespace quarn_core::mvcc::database {

std::string MVTableId::debug() const { return "MVTableId(" + std::to_string(value) + ")"; }

std::weak_ordering operator<=>(const RowID& a, const RowID& b) {
  if (auto c = a.table_id <=> b.table_id; c != 0) return c;
  // Alternative 0 is the integer, so this puts integers first; past it both sides hold the same
  // alternative and the std::get calls cannot throw.
  if (auto c = a.row_id.index() <=> b.row_id.index(); c != 0) return c;
  if (a.row_id.index() == 0) return std::get<0>(a.row_id) <=> std::get<0>(b.row_id);
  return IndexKeyComparator::order(*std::get<1>(a.row_id), *std::get<1>(b.row_id));
}

bool operator==(const RowID& a, const RowID& b) {
  if (a.table_id != b.table_id || a.row_id.index() != b.row_id.index()) return false;
  if (a.row_id.index() == 0) return std::get<0>(a.row_id) == std::get<0>(b.row_id);
  const auto& ka = std::get<1>(a.row_id);
  const auto& kb = std::get<1>(b.row_id);
  // Handles to one key are equal without comparing its contents.
  return ka == kb || IndexKeyComparator::same(*ka, *kb);
}

std::string RowID::debug() const {
  std::string key = row_id.index() == 0 ? std::to_string(std::get<0>(row_id)) : std::get<1>(row_id)->debug();
  return "RowID { table_id: " + table_id.debug() + ", row_id: " + key + " }";
}

Result<SharedRecord> RecordBytes::copy_of(std::span<const uint8_t> bytes) {
  // Checked before the narrowing below: a length of 2^32 would be stored as 0.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return Err(TolveError(TolveError::Kind::TooBig));
  void* block = ::operator new(sizeof(RecordBytes) + bytes.size(), std::nothrow);
  if (block == nullptr) return Err(TolveError(TolveError::Kind::OutOfMemory));
  auto* b = new (block) RecordBytes(static_cast<uint32_t>(bytes.size()));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(static_cast<uint8_t*>(block) + sizeof(RecordBytes), bytes.data(), bytes.size());
  return SharedRecord::adopt_new(b);
}

void RecordBytes::Free::operator()(const RecordBytes* bytes) const noexcept {
  // The block came from a raw operator new larger than the object, so destruction and release are
  // separate steps.
  bytes->~RecordBytes();
  ::operator delete(const_cast<void*>(static_cast<const void*>(bytes)));
}

Result<Row> Row::new_table_row_in(RowID id, std::span<const uint8_t> record, size_t column_count) {
  auto data = QTRY(RecordBytes::copy_of(record));
  return Row{std::move(id), std::move(data), static_cast<uint32_t>(column_count)};
}

namespace {
Result<std::span<const uint8_t>> payload_of(const SharedIndexKey* key, const SharedRecord& data) {
  if (key != nullptr) return (*key)->payload();
  if (!data) return Err(TolveError::internal("table rows should have data"));
  return std::span<const uint8_t>(*data);
}
}  // namespace

Result<std::span<const uint8_t>> Row::payload() const {
  return payload_of(id.row_id.index() == 1 ? &std::get<1>(id.row_id) : nullptr, data);
}

Result<std::span<const uint8_t>> VersionRow::payload() const {
  // A key version whose pointer is null falls through to the error below.
  if (is_key() && key_ptr() != nullptr) return key_ptr()->payload();
  if (is_key() || record_ptr() == nullptr) return Err(TolveError::internal("table rows should have data"));
  return std::span<const uint8_t>(record_ptr()->data(), record_ptr()->size());
}

void VersionChain::destroy(VersionChain* c) noexcept {
  // Dropping the last count leaves the flag bits alone: 0x40000001 becomes 0x40000000, still
  // marked as in a node.
  if ((c->refs_.load(std::memory_order_relaxed) & kInNode) != 0) {
    static_cast<ChainSlot*>(c)->free_kept_block();
  } else {
    delete c;
  }
}

void ChainSlot::adopt_node_block(const skiplist::NodeAllocator& alloc, void* block, size_t size) noexcept {
  assert(block == static_cast<void*>(this) && size >= sizeof(ChainSlot) + kKeptBytes);
  // The node's count is gone, so no handle can be taken any more: the
  // map's alone frees the block at once.
  if ((refs_.load(std::memory_order_acquire) & kCountMask) == 1) {
    this->~ChainSlot();
    alloc->deallocate(block, size, 8);
    return;
  }
  ::new (static_cast<void*>(reinterpret_cast<char*>(this) + sizeof(ChainSlot))) Kept{alloc, size};
  // Kept is written before this count drops, because another thread's handle may be the last and
  // read it at once.
  if ((refs_.fetch_sub(1, std::memory_order_acq_rel) & kCountMask) == 1) free_kept_block();
}

void ChainSlot::free_kept_block() noexcept {
  Kept* k = kept();
  // Allocator and size are taken out first, since both lie inside the block being freed.
  skiplist::NodeAllocator alloc = std::move(k->alloc);
  const size_t size = k->size;
  k->~Kept();
  this->~ChainSlot();
  alloc->deallocate(static_cast<void*>(this), size, 8);
}

size_t VersionRow::column_count() const {
  auto p = payload();
  // A version without a payload counts as zero columns instead of failing.
  return p ? record::column_count(*p) : 0;
}

}  // namespace quarn_core::mvcc::database
