#include "quarn_core/ext/shared_symbols.h"

namespace quarn_core::ext {

namespace {

std::array<uint64_t, 5> stamps_of(const SymbolTable& t) {
  return {t.functions.stamp(), t.external_collations.stamp(), t.vtabs.stamp(), t.vtab_modules.stamp(),
          t.index_methods.stamp()};
}

}  // namespace

std::shared_ptr<const SymbolTable> SharedSymbols::get(const SymbolTable& table) {
  const std::array<uint64_t, 5> now = stamps_of(table);
  std::lock_guard g(mu_);
  if (!copy_ || now != source_) {
    copy_ = std::make_shared<const SymbolTable>(table);
    source_ = now;
  }
  return copy_;
}

}  // namespace quarn_core::ext
