/*
 * Keeps the process-wide store opener in an atomic pointer and gives the default bodies of the
 * MvStore interface. open_mv_store calls whichever opener is installed at that moment, so one must
 * be installed first. The begin and cookie defaults are built on the interface's other virtual
 * calls.
 */
#include "quarn_core/mvcc/mv_store.h"

#include <atomic>

namespace quarn_core::mvcc {

namespace {
std::atomic<MvStoreOpener> g_opener{nullptr};
}

MvStoreOpener install_mv_store_opener(MvStoreOpener opener) { return g_opener.exchange(opener); }

bool install_mv_store_opener_if_none(MvStoreOpener opener) {
  // A failed exchange writes the opener it found into this local, which is then dropped.
  MvStoreOpener none = nullptr;
  return g_opener.compare_exchange_strong(none, opener);
}

bool has_mv_store_opener() { return g_opener.load() != nullptr; }

const std::shared_ptr<database::MvStore>& MvStore::versions() const {
  static const std::shared_ptr<database::MvStore> none;
  return none;
}

namespace {
uint32_t cookie_of(const HeaderBytes& h) {
  // Widened before the shift, since a byte of 128 or more shifted by 24 would not fit an int; 00
  // 00 01 02 gives 258.
  return uint32_t{h[40]} << 24 | uint32_t{h[41]} << 16 | uint32_t{h[42]} << 8 | uint32_t{h[43]};
}
}  // namespace

Result<MvStore::BegunTx> MvStore::begin_new_tx(storage::Pager& pager, bool exclusive,
                                               std::optional<uint64_t> expected_generation) {
  const uint64_t id = QTRY(exclusive ? begin_exclusive_tx(pager, std::nullopt, expected_generation)
                                     : begin_tx_with_schema_generation(pager, expected_generation));
  return BegunTx{id, std::nullopt};
}

std::optional<uint32_t> MvStore::global_schema_cookie() const {
  auto h = global_header();
  if (!h) return std::nullopt;
  return cookie_of(*h);
}

std::optional<uint32_t> MvStore::transaction_schema_cookie(uint64_t tx_id) const {
  auto h = transaction_header(tx_id);
  if (!h) return std::nullopt;
  return cookie_of(*h);
}

Result<std::shared_ptr<MvStore>> open_mv_store(const MvStoreOpenArgs& args) {
  // Loaded once, so the pointer tested is the one called even if another thread swaps it.
  MvStoreOpener opener = g_opener.load();
  if (!opener) return Err(TolveError::invalid_argument("multi-version concurrency is not supported by this build"));
  return opener(args);
}

}  // namespace quarn_core::mvcc
