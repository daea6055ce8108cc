#pragma once
// How the skip list orders and matches keys, and the bounds of its searches.
//
// A comparator has two operations over a stored key K and a query Q (which
// may be another type that the key can be viewed as):
//   compare(const K&, const Q&) -> std::weak_ordering   a total order
//   equivalent(const K&, const Q&) -> bool              the key names the entry asked for
// Both must be callable with K as the query too: iteration searches from the
// last key it returned. Neither may fail: a key type whose comparison can
// fail is checked when the key is built.
#include <compare>
#include <cstdint>
#include <optional>
#include <utility>

namespace quarn_core::skiplist {

// The key type's own order and equality.
struct BasicComparator {
  template <class K, class Q>
  std::weak_ordering compare(const K& key, const Q& query) const {
    return key <=> query;
  }
  template <class K, class Q>
  bool equivalent(const K& key, const Q& query) const {
    return key == query;
  }
};

// For keys held through pointers (the index maps keep shared keys): compares
// the pointed-to keys; a query may be a pointer or a plain key.
template <class Inner = BasicComparator>
struct PointeeComparator {
  Inner inner;

  template <class K, class Q>
  std::weak_ordering compare(const K& key, const Q& query) const {
    return inner.compare(*key, deref(query));
  }
  template <class K, class Q>
  bool equivalent(const K& key, const Q& query) const {
    if constexpr (requires { key.get() == query.get(); }) {
      if (key.get() == query.get()) return true;
    }
    return inner.equivalent(*key, deref(query));
  }

 private:
  template <class Q>
  static decltype(auto) deref(const Q& q) {
    if constexpr (requires { *q; }) {
      return *q;
    } else {
      return (q);
    }
  }
};

enum class BoundKind : uint8_t { Included, Excluded, Unbounded };

// A bound that borrows its key, for one search.
template <class Q>
struct BoundRef {
  BoundKind kind = BoundKind::Unbounded;
  const Q* key = nullptr;

  static BoundRef included(const Q& k) { return {BoundKind::Included, &k}; }
  static BoundRef excluded(const Q& k) { return {BoundKind::Excluded, &k}; }
  static BoundRef unbounded() { return {}; }
};

// A bound that owns its key, as a Range keeps it.
template <class Q>
struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  std::optional<Q> key;

  static Bound included(Q k) { return {BoundKind::Included, std::move(k)}; }
  static Bound excluded(Q k) { return {BoundKind::Excluded, std::move(k)}; }
  static Bound unbounded() { return {}; }
  BoundRef<Q> ref() const { return kind == BoundKind::Unbounded ? BoundRef<Q>{} : BoundRef<Q>{kind, &*key}; }
};

// `key` lies at or below an upper bound: Included k: key <= k; Excluded k:
// key < k; Unbounded: always.
template <class C, class K, class Q>
bool below_upper_bound(const C& cmp, BoundRef<Q> bound, const K& key) {
  switch (bound.kind) {
    case BoundKind::Included:
      return cmp.compare(key, *bound.key) <= 0;
    case BoundKind::Excluded:
      return cmp.compare(key, *bound.key) < 0;
    case BoundKind::Unbounded:
      break;
  }
  return true;
}

// `key` lies at or above a lower bound: Included k: key >= k; Excluded k:
// key > k; Unbounded: always.
template <class C, class K, class Q>
bool above_lower_bound(const C& cmp, BoundRef<Q> bound, const K& key) {
  switch (bound.kind) {
    case BoundKind::Included:
      return cmp.compare(key, *bound.key) >= 0;
    case BoundKind::Excluded:
      return cmp.compare(key, *bound.key) > 0;
    case BoundKind::Unbounded:
      break;
  }
  return true;
}

}  // namespace quarn_core::skiplist
