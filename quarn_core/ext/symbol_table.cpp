/*
 * Implements lookup, merging and listing over the symbol table's maps, and the process-wide
 * counter that gives those maps their stamps. Function lookup and collation lookup both report
 * failure as an empty result.
 */
#include "quarn_core/ext/symbol_table.h"

namespace quarn_core::ext {

// The first stamp is 1. Relaxed order is enough, since the atomic increment alone makes each
// number unique across threads.
uint64_t next_symbol_stamp() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {
// On a key both maps hold, the entry of from replaces the one in into.
template <class Map>
void insert_all(Map& into, const Map& from) {
  for (const auto& [k, v] : from) into.insert_or_assign(k, v);
}
}  // namespace

std::string SymbolTable::function_key(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Tries the name as spelled, then its ASCII lower-case form. A negative narg accepts any argument
// count; otherwise a mismatch gives null, just like an unknown name.
std::shared_ptr<functions::ExternalFunc> SymbolTable::resolve_function(std::string_view name,
                                                                       size_t arg_count) const {
  if (functions.empty()) return nullptr;
  auto it = functions.find(std::string(name));
  if (it == functions.end()) it = functions.find(function_key(name));
  if (it == functions.end()) return nullptr;
  const auto& f = it->second;
  if (f->narg >= 0 && static_cast<size_t>(f->narg) != arg_count) return nullptr;
  return f;
}

void SymbolTable::extend(const SymbolTable& other) {
  insert_all(functions, other.functions);
  insert_all(external_collations, other.external_collations);
  insert_all(vtabs, other.vtabs);
  insert_all(vtab_modules, other.vtab_modules);
  insert_all(index_methods, other.index_methods);
}

std::vector<FunctionListEntry> SymbolTable::function_list() const {
  std::vector<FunctionListEntry> out;
  out.reserve(functions.size());
  for (const auto& [name, f] : functions) {
    bool agg = f->kind == functions::ExternalFunc::Kind::Aggregate;
    // Aggregates are always listed as not deterministic, whatever their own flag says.
    out.push_back({name, agg, f->narg, !agg && f->deterministic});
  }
  return out;
}

std::vector<std::string> SymbolTable::module_names() const {
  std::vector<std::string> out;
  out.reserve(vtab_modules.size());
  for (const auto& [name, m] : vtab_modules) out.push_back(name);
  return out;
}

}  // namespace quarn_core::ext

namespace quarn_core::ext {

// Recognising the name is not enough: its id must also be registered in this table.
std::optional<CollationSeq> SymbolTable::resolve_collation(std::string_view name) const {
  auto c = CollationSeq::known_custom(name);
  if (c && external_collations.contains(c->id)) return c;
  return std::nullopt;
}

}  // namespace quarn_core::ext
