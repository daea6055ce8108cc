#pragma once
// The row changes a transaction made to the tables its materialized views
// read, kept per view until the commit hands them to the view's circuit
// (or a rollback drops them). Rows are a table's column values in table
// order, under the row's rowid; table names as the circuit's inputs name
// them.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/incremental/z_set.h"
#include "quarn_core/value.h"

namespace quarn_core::incremental {

class ViewTransactionState {
 public:
  void insert(const std::string& table, int64_t rowid, std::vector<Value> values);
  void remove(const std::string& table, int64_t rowid, std::vector<Value> values);
  // A copy of the changes, one delta per table.
  DeltaSet get_delta_set() const;
  bool empty() const;
  // The number of changes recorded so far; recording only appends, so an
  // unchanged count means nothing new was recorded.
  size_t change_count() const;
  // How many changes each table had, to give back the later ones.
  std::map<std::string, size_t> lengths() const;
  void truncate(const std::map<std::string, size_t>& lengths);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Delta> deltas_;  // guarded by mu_
};

class AllViewsTxState {
 public:
  // Where the recorded changes stood when a statement or a savepoint
  // began: rolling either back takes back what was recorded since.
  using Mark = std::vector<std::pair<std::string, std::map<std::string, size_t>>>;

  // The changes of view `view` (its catalog name), made empty when new.
  std::shared_ptr<ViewTransactionState> get_or_create(const std::string& view);
  std::shared_ptr<ViewTransactionState> get(const std::string& view) const;
  // The views with recorded changes, in the order they were first named.
  std::vector<std::string> names() const;
  // Asked by every table read (a correlated subquery opens its cursors per
  // row), so it reads a count the writers keep instead of taking the lock.
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
  // Drops one view's changes (once they are merged).
  void erase(const std::string& view);
  void clear();
  Mark mark() const;
  void rollback_to(const Mark& mark);

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<ViewTransactionState>>> views_;  // guarded by mu_
  std::atomic<size_t> count_{0};  // views_.size(), stored under mu_
};

}  // namespace quarn_core::incremental
