// The pager's transaction followers: kept in the pager, told of its
// savepoints and of its transaction's end.
#include <algorithm>
#include <utility>

#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/transaction_follower.h"

namespace quarn_core::storage {

std::shared_ptr<TransactionFollower> Pager::transaction_follower(const std::string& key) const {
  // The flag spares a pager without followers the mutex; the list itself is read only under the
  // lock.
  if (!has_followers_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard g(followers_mu_);
  for (const auto& [k, f] : followers_)
    if (k == key) return f;
  return nullptr;
}

void Pager::add_transaction_follower(const std::string& key, std::shared_ptr<TransactionFollower> follower) {
  // Tells the follower how many savepoints are already open, before it is in the list and with
  // followers_mu_ not held. The follower must not be null.
  follower->joined(savepoint_count());
  // Locals die in reverse order, so declaring this before the guard makes the old follower's
  // destructor run after the unlock.
  std::shared_ptr<TransactionFollower> replaced;  // destroyed outside the lock
  std::lock_guard g(followers_mu_);
  has_followers_.store(true, std::memory_order_release);
  for (auto& [k, f] : followers_) {
    if (k == key) {
      // A key appears once: a second add under it swaps the follower in place and keeps its
      // position.
      replaced = std::exchange(f, std::move(follower));
      return;
    }
  }
  followers_.emplace_back(key, std::move(follower));
}

void Pager::drop_transaction_follower(const std::string& key) {
  std::shared_ptr<TransactionFollower> gone;  // destroyed outside the lock
  std::lock_guard g(followers_mu_);
  auto e = std::find_if(followers_.begin(), followers_.end(), [&](const auto& x) { return x.first == key; });
  if (e == followers_.end()) return;
  gone = std::move(e->second);
  followers_.erase(e);
  has_followers_.store(!followers_.empty(), std::memory_order_release);
}

// Hands out a copy whose pointers keep each follower alive after the lock is released.
std::vector<std::shared_ptr<TransactionFollower>> Pager::transaction_followers() const {
  std::vector<std::shared_ptr<TransactionFollower>> out;
  if (!has_followers_.load(std::memory_order_acquire)) return out;
  std::lock_guard g(followers_mu_);
  out.reserve(followers_.size());
  for (const auto& [k, f] : followers_) out.push_back(f);
  return out;
}

void Pager::notify_transaction_followers(const std::function<void(TransactionFollower&)>& event) {
  // Runs on the copy with no lock held, so an event may add or drop followers. One dropped midway
  // still hears this event, and one added midway does not.
  for (const auto& f : transaction_followers()) event(*f);
}

void Pager::end_transaction_followers(bool rolled_back) {
  if (!has_followers_.load(std::memory_order_acquire)) return;
  std::vector<std::pair<std::string, std::shared_ptr<TransactionFollower>>> gone;
  {
    std::lock_guard g(followers_mu_);
    // Empties the list before any follower is called, so a lookup made from rolled_back finds none
    // of them. After a commit they are let go without a call.
    gone.swap(followers_);
    has_followers_.store(false, std::memory_order_release);
  }
  if (rolled_back)
    for (auto& [k, f] : gone) f->rolled_back();
}

}  // namespace quarn_core::storage
