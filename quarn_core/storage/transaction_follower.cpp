/*
 * Keeps a process-wide map from a pager's address to its followers, and passes savepoint and
 * rollback events on to them. A follower is added under a key, found again by that key, and
 * detached with the pager's other followers when the transaction ends. One mutex guards the map,
 * while callbacks run outside it, on copied pointers or on entries already moved out.
 */
#include "quarn_core/storage/transaction_follower.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "quarn_core/storage/pager.h"

namespace quarn_core::storage {

namespace {

using Entries = std::vector<std::pair<std::string, std::shared_ptr<TransactionFollower>>>;

struct Registry {
  std::mutex mu;
  std::unordered_map<const Pager*, Entries> by_pager;  // guarded by mu
  // Pagers with followers: the savepoint events of every other pager skip
  // the lock.
  std::atomic<size_t> pagers{0};
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: pagers may outlive static destruction
  return *r;
}

// Detaches the whole list under the lock, so a second call for the same pager returns an empty
// one.
Entries take(const Pager& pager) {
  Registry& r = registry();
  if (r.pagers.load(std::memory_order_acquire) == 0) return {};
  std::lock_guard g(r.mu);
  auto it = r.by_pager.find(&pager);
  if (it == r.by_pager.end()) return {};
  Entries out = std::move(it->second);
  r.by_pager.erase(it);
  r.pagers.fetch_sub(1, std::memory_order_acq_rel);
  return out;
}

}  // namespace

std::shared_ptr<TransactionFollower> transaction_follower(const Pager& pager, const std::string& key) {
  Registry& r = registry();
  if (r.pagers.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard g(r.mu);
  auto it = r.by_pager.find(&pager);
  if (it == r.by_pager.end()) return nullptr;
  for (const auto& [k, f] : it->second)
    if (k == key) return f;
  return nullptr;
}

void add_transaction_follower(const Pager& pager, const std::string& key, std::shared_ptr<TransactionFollower> follower) {
  // Runs before the follower is in the map, so it knows the open savepoints before an event can
  // reach it.
  follower->joined(pager.savepoint_count());
  // Declared before the guard, so it is destroyed after the unlock: a destructor that came back
  // into this registry would otherwise lock `mu` twice.
  std::shared_ptr<TransactionFollower> replaced;  // destroyed outside the lock
  Registry& r = registry();
  std::lock_guard g(r.mu);
  auto [it, fresh] = r.by_pager.try_emplace(&pager);
  if (fresh) r.pagers.fetch_add(1, std::memory_order_acq_rel);
  Entries& entries = it->second;
  for (auto& [k, f] : entries) {
    if (k == key) {
      replaced = std::exchange(f, std::move(follower));
      return;
    }
  }
  entries.emplace_back(key, std::move(follower));
}

void drop_transaction_follower(const Pager& pager, const std::string& key) {
  std::shared_ptr<TransactionFollower> gone;  // destroyed outside the lock
  Registry& r = registry();
  std::lock_guard g(r.mu);
  auto it = r.by_pager.find(&pager);
  if (it == r.by_pager.end()) return;
  auto& entries = it->second;
  auto e = std::find_if(entries.begin(), entries.end(), [&](const auto& x) { return x.first == key; });
  if (e == entries.end()) return;
  gone = std::move(e->second);
  // An emptied list stays in the map, and its pager stays counted in `pagers`, until take()
  // removes it.
  entries.erase(e);
}

std::vector<std::shared_ptr<TransactionFollower>> transaction_followers(const Pager& pager) {
  std::vector<std::shared_ptr<TransactionFollower>> out;
  Registry& r = registry();
  if (r.pagers.load(std::memory_order_acquire) == 0) return out;
  std::lock_guard g(r.mu);
  auto it = r.by_pager.find(&pager);
  if (it == r.by_pager.end()) return out;
  for (const auto& [k, f] : it->second) out.push_back(f);
  return out;
}

void notify_transaction_followers(const Pager& pager, const std::function<void(TransactionFollower&)>& event) {
  // Iterates over a copy, so an event may add or drop followers; one dropped midway still gets
  // this event.
  for (const auto& f : transaction_followers(pager)) event(*f);
}

void end_transaction_followers(const Pager& pager, bool rolled_back) {
  // The followers are out of the map before rolled_back runs; on a commit they are released
  // without a call.
  Entries gone = take(pager);
  if (rolled_back)
    for (auto& [k, f] : gone) f->rolled_back();
}

void forget_transaction_followers(const Pager& pager) { (void)take(pager); }

}  // namespace quarn_core::storage
