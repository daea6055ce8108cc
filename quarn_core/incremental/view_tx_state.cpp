/*
 * Collects, per materialized view, the weighted row changes a transaction makes, as append-only
 * lists keyed by table. ViewTransactionState holds one view's lists; AllViewsTxState finds a
 * view's state by its normalized name and hands it out as a shared pointer. Savepoints rest on
 * list lengths: mark() notes the sizes and rollback_to() cuts the lists back to them, which works
 * because recording only appends. Where both locks are needed, the registry's mutex is taken
 * before the view's own.
 */
#include "quarn_core/incremental/view_tx_state.h"

#include <algorithm>

#include "quarn_core/util.h"

namespace quarn_core::incremental {

void ViewTransactionState::insert(const std::string& table, int64_t rowid, std::vector<Value> values) {
  std::lock_guard g(mu_);
  deltas_[table].insert(HashableRow(rowid, std::move(values)), 1);
}

void ViewTransactionState::remove(const std::string& table, int64_t rowid, std::vector<Value> values) {
  std::lock_guard g(mu_);
  // A removal does not cancel an earlier insert of the same row: both entries stay, +1 and -1, so
  // change_count() gives 2 while the net weight is 0.
  deltas_[table].insert(HashableRow(rowid, std::move(values)), -1);
}

DeltaSet ViewTransactionState::get_delta_set() const {
  std::lock_guard g(mu_);
  DeltaSet out;
  for (const auto& [table, delta] : deltas_) out.insert(table, delta);
  return out;
}

bool ViewTransactionState::empty() const {
  std::lock_guard g(mu_);
  // Looks into each list, since truncate() can leave a table named with an empty one.
  for (const auto& [table, delta] : deltas_) {
    if (!delta.empty()) return false;
  }
  return true;
}

size_t ViewTransactionState::change_count() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& [table, delta] : deltas_) n += delta.changes.size();
  return n;
}

std::map<std::string, size_t> ViewTransactionState::lengths() const {
  std::lock_guard g(mu_);
  std::map<std::string, size_t> out;
  for (const auto& [table, delta] : deltas_) out.emplace(table, delta.changes.size());
  return out;
}

void ViewTransactionState::truncate(const std::map<std::string, size_t>& lengths) {
  std::lock_guard g(mu_);
  for (auto it = deltas_.begin(); it != deltas_.end();) {
    auto kept = lengths.find(it->first);
    // A table missing from `lengths` had no changes at the mark, so it goes whole. With {t: 2}, a
    // list of 5 for t keeps its first 2 entries and a table u is dropped.
    if (kept == lengths.end()) {
      it = deltas_.erase(it);
      continue;
    }
    auto& changes = it->second.changes;
    if (changes.size() > kept->second) changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(kept->second), changes.end());
    ++it;
  }
}

std::shared_ptr<ViewTransactionState> AllViewsTxState::get_or_create(const std::string& view) {
  const std::string key = util::normalize_ident(view);
  std::lock_guard g(mu_);
  for (const auto& [name, state] : views_) {
    if (name == key) return state;
  }
  views_.emplace_back(key, std::make_shared<ViewTransactionState>());
  // Stored after the list has changed; the release pairs with the acquire load in empty(), which
  // takes no lock.
  count_.store(views_.size(), std::memory_order_release);
  return views_.back().second;
}

std::shared_ptr<ViewTransactionState> AllViewsTxState::get(const std::string& view) const {
  const std::string key = util::normalize_ident(view);
  std::lock_guard g(mu_);
  for (const auto& [name, state] : views_) {
    if (name == key) return state;
  }
  return nullptr;
}

std::vector<std::string> AllViewsTxState::names() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& [name, state] : views_) out.push_back(name);
  return out;
}

void AllViewsTxState::erase(const std::string& view) {
  const std::string key = util::normalize_ident(view);
  std::lock_guard g(mu_);
  // Only the registry's pointer goes: a holder of the shared state keeps it alive, but a later
  // get_or_create() for the name makes a new one.
  std::erase_if(views_, [&](const auto& e) { return e.first == key; });
  count_.store(views_.size(), std::memory_order_release);
}

void AllViewsTxState::clear() {
  std::lock_guard g(mu_);
  views_.clear();
  count_.store(0, std::memory_order_release);
}

AllViewsTxState::Mark AllViewsTxState::mark() const {
  std::lock_guard g(mu_);
  Mark out;
  for (const auto& [name, state] : views_) out.emplace_back(name, state->lengths());
  return out;
}

void AllViewsTxState::rollback_to(const Mark& mark) {
  std::lock_guard g(mu_);
  for (auto& [name, state] : views_) {
    auto kept = std::find_if(mark.begin(), mark.end(), [&](const auto& m) { return m.first == name; });
    // A view first named after the mark gets an empty map, which drops all its tables; the view
    // itself stays registered.
    state->truncate(kept == mark.end() ? std::map<std::string, size_t>{} : kept->second);
  }
}

}  // namespace quarn_core::incremental
