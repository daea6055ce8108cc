#include "quarn_core/mvcc/database/transaction.h"

#include <new>

namespace quarn_core::mvcc::database {

Result<void> Transaction::record_write(const RowID& id, const SharedVersionChain& chain) const {
  std::lock_guard lock(write_set_mutex);
  try {
    if (!write_set.seen.insert(chain.get()).second) return {};
    write_set.chains.emplace_back(id, chain);
  } catch (const std::bad_alloc&) {
    write_set.seen.erase(chain.get());
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  return {};
}

std::string Transaction::text() const {
  auto s = state.load();
  std::string out = "{ state: " + (s ? s->text() : std::string("Invalid transaction state")) +
                    ", id: " + std::to_string(tx_id) + ", begin_ts: " + std::to_string(begin_ts) + ", write_set: ";
  std::unique_lock lock(write_set_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return out + "<locked> }";
  out += "[";
  for (size_t i = 0; i < write_set.chains.size(); ++i) {
    if (i > 0) out += ", ";
    out += write_set.chains[i].first.debug();
  }
  return out + "] }";
}

}  // namespace quarn_core::mvcc::database
