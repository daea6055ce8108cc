#include "quarn_core/mvcc/database/row_chain_filter.h"

namespace quarn_core::mvcc::database {

RowChainFilter::RowChainFilter() {
  tables_.push_back(std::make_unique<Table>(kFirstWords));
  tables_.back()->ready.store(true, std::memory_order_relaxed);
  current_.store(tables_.back().get(), std::memory_order_release);
}

bool RowChainFilter::set_bit(Table& t, uint64_t h) {
  const size_t bit = static_cast<size_t>(h & (t.words * 64 - 1));
  const uint64_t mask = uint64_t{1} << (bit % 64);
  auto& word = t.bits[bit / 64];
  // A row written again finds its bit set: no write to a line that every
  // writer's thread reads.
  if (word.load(std::memory_order_acquire) & mask) return false;
  return (word.fetch_or(mask, std::memory_order_seq_cst) & mask) == 0;
}

void RowChainFilter::note(int64_t table, int64_t rowid) {
  const uint64_t h = hash(table, rowid);
  Table* t = current_.load(std::memory_order_seq_cst);
  for (;;) {
    const bool fresh = set_bit(*t, h);
    // A growth that began meanwhile may have copied this table before the
    // bit: it goes into the new one too.
    Table* now = current_.load(std::memory_order_seq_cst);
    if (now == t) {
      if (fresh && (t->set.fetch_add(1, std::memory_order_relaxed) + 1) * kBitsPerRow > t->words * 64 &&
          t->words < kMaxWords)
        grow(t);
      return;
    }
    t = now;
  }
}

bool RowChainFilter::may_have(int64_t table, int64_t rowid) const {
  const Table* t = current_.load(std::memory_order_acquire);
  if (!t->ready.load(std::memory_order_acquire)) return true;
  const size_t bit = static_cast<size_t>(hash(table, rowid) & (t->words * 64 - 1));
  return (t->bits[bit / 64].load(std::memory_order_acquire) >> (bit % 64)) & 1;
}

void RowChainFilter::grow(Table* from) {
  std::unique_lock lock(grow_mu_, std::try_to_lock);
  // Another thread grows it, or already did.
  if (!lock.owns_lock() || current_.load(std::memory_order_acquire) != from) return;
  std::unique_ptr<Table> next;
  try {
    tables_.reserve(tables_.size() + 1);
    next = std::make_unique<Table>(from->words * 4);
  } catch (const std::bad_alloc&) {
    return;  // the table in use keeps answering, only less sharply
  }
  Table* to = next.get();
  tables_.push_back(std::move(next));
  // Published before the copy: a bit set in the old table after this
  // store is set again in the new one by its writer, one set before it is
  // copied below.
  current_.store(to, std::memory_order_seq_cst);
  // A row's bit in the bigger table is at one of the positions that agree
  // with its old one in the low bits: every such position takes it.
  for (size_t i = 0; i < to->words; ++i) {
    const uint64_t w = from->bits[i % from->words].load(std::memory_order_seq_cst);
    if (w != 0) to->bits[i].fetch_or(w, std::memory_order_relaxed);
  }
  to->set.fetch_add(from->set.load(std::memory_order_relaxed), std::memory_order_relaxed);
  to->ready.store(true, std::memory_order_release);
}

}  // namespace quarn_core::mvcc::database
