#include "quarn_core/ext/shared_symbols.h"

namespace quarn_core::ext {

namespace {

template <class Map>
bool same_map(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  auto j = b.begin();
  for (auto i = a.begin(); i != a.end(); ++i, ++j) {
    if (!(i->first == j->first) || i->second != j->second) return false;
  }
  return true;
}

}  // namespace

bool same_entries(const SymbolTable& a, const SymbolTable& b) {
  return same_map(a.functions, b.functions) && same_map(a.external_collations, b.external_collations) &&
         same_map(a.vtabs, b.vtabs) && same_map(a.vtab_modules, b.vtab_modules) &&
         same_map(a.index_methods, b.index_methods);
}

std::shared_ptr<const SymbolTable> SharedSymbols::get(const SymbolTable& table) {
  std::lock_guard g(mu_);
  if (!copy_ || !same_entries(*copy_, table)) copy_ = std::make_shared<const SymbolTable>(table);
  return copy_;
}

}  // namespace quarn_core::ext
