#include "quarn_core/ext/shared_symbols.h"

namespace quarn_core::ext {

namespace {

std::array<uint64_t, 5> stamps_of(const SymbolTable& t) {
  return {t.functions.stamp(), t.external_collations.stamp(), t.vtabs.stamp(), t.vtab_modules.stamp(),
          t.index_methods.stamp()};
}

}  // namespace

std::shared_ptr<const SymbolTable> SharedSymbols::get(const std::shared_ptr<const SymbolTable>& base,
                                                      const SymbolTable& over) {
  if (over.functions.empty() && over.external_collations.empty() && over.vtabs.empty() && over.vtab_modules.empty() &&
      over.index_methods.empty())
    return base;
  const std::array<uint64_t, 5> now = stamps_of(over);
  std::lock_guard g(mu_);
  if (!copy_ || now != source_ || base_ != base) {
    auto merged = std::make_shared<SymbolTable>(*base);
    merged->extend(over);
    copy_ = std::move(merged);
    source_ = now;
    base_ = base;
  }
  return copy_;
}


ConnectionSymbols::ConnectionSymbols() {
  static const std::shared_ptr<const SymbolTable> empty = std::make_shared<const SymbolTable>();
  table_ = empty;
}

void ConnectionSymbols::reset(std::shared_ptr<const SymbolTable> shared) {
  table_ = std::move(shared);
  own_ = nullptr;
}

SymbolTable& ConnectionSymbols::write() {
  // A count of one cannot rise meanwhile: takers share under the lock the
  // caller holds unique, and a holder's own copies only come from a count
  // already above one.
  if (own_ == nullptr || table_.use_count() != 1) {
    auto copy = std::make_shared<SymbolTable>(*table_);
    own_ = copy.get();
    table_ = std::move(copy);
  }
  return *own_;
}

}  // namespace quarn_core::ext
