// The rowid draws of a transaction, given back when what used them is
// rolled back, so that the next insert gets the rowid sqlite3 would give.
#include "quarn_core/mvcc/database/rowid_draws.h"

#include <algorithm>

#include "quarn_common/thread_slot.h"
#include "quarn_core/mvcc/database/store.h"

namespace quarn_core::mvcc::database {

namespace {

// Past this many rowids a draw is not looked through: it stays used.
constexpr int64_t kMaxGivenBack = 4096;

// A room larger than this is freed with its transaction.
constexpr size_t kMaxSpareDraws = 64;

// The thread's spare room. Every transaction is a new record, and one that
// inserts or updates a table row draws once: its first draw took a block
// of its own each time.
struct SpareDraws {
  std::vector<RowidDraw> room;
};
SpareDraws* thread_spare_draws() { return quarn_common::thread_slot<SpareDraws>(); }

}  // namespace

Result<void> MvStore::record_rowid_draw(uint64_t tx_id, MVTableId table, int64_t before, int64_t after) {
  auto entry = txs.get(tx_id);
  if (!entry) return {};
  const Transaction& tx = entry->value();
  std::unique_lock lock(tx.savepoint_stack_lock);
  auto& draws = tx.rowid_draws;
  // Consecutive draws of one savepoint make one entry: a bulk insert keeps
  // one, not one per row.
  const size_t mark = tx.savepoint_stack.empty() ? 0 : tx.savepoint_stack.back().rowid_draws_mark;
  if (draws.size() > mark && draws.back().table_id == table.value && draws.back().after == before) {
    draws.back().after = after;
    return {};
  }
  if (draws.capacity() == 0) {
    if (SpareDraws* spare = thread_spare_draws(); spare != nullptr) draws.swap(spare->room);
  }
  try {
    draws.push_back(RowidDraw{table.value, before, after});
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  return {};
}

void give_back_rowid_draw_room(std::vector<RowidDraw>& draws) noexcept {
  draws.clear();
  SpareDraws* spare = thread_spare_draws();
  if (spare == nullptr || draws.capacity() > kMaxSpareDraws || spare->room.capacity() >= draws.capacity()) return;
  spare->room.swap(draws);
}

void MvStore::give_back_rowid_draws(const Transaction& tx, size_t mark) {
  std::vector<RowidDraw> undone;
  {
    std::unique_lock lock(tx.savepoint_stack_lock);
    auto& draws = tx.rowid_draws;
    if (draws.size() <= mark) return;
    undone.assign(std::make_move_iterator(draws.begin() + static_cast<ptrdiff_t>(mark)),
                  std::make_move_iterator(draws.end()));
    draws.resize(mark);
  }
  // A rowid someone still has a version for (another transaction's row
  // with a rowid it chose) is not handed out again.
  auto in_use = [&](MVTableId table, int64_t rowid) {
    auto e = rows.get(RowID{table, rowid});
    if (!e) return false;
    const VersionChain& chain = *e->value();
    std::shared_lock lock(chain.lock);
    return std::any_of(chain.versions.begin(), chain.versions.end(), [](const RowVersion& v) {
      return v.begin != PackedTs::none() || v.end != PackedTs::none();
    });
  };
  for (auto d = undone.rbegin(); d != undone.rend(); ++d) {
    if (d->after - d->before > kMaxGivenBack || d->after <= d->before) continue;
    const MVTableId table{d->table_id};
    auto allocator = get_rowid_allocator(table);
    if (!allocator) continue;
    int64_t floor = d->before;
    for (int64_t r = d->after; r > d->before; --r) {
      if (in_use(table, r)) {
        floor = r;
        break;
      }
    }
    if (floor < d->after) (void)(*allocator)->take_back(floor, d->after);
  }
}

}  // namespace quarn_core::mvcc::database
