#pragma once
// A hash map that makes its table on the first insertion. The resolver
// keeps several maps that nearly every statement leaves empty, and each
// resolver a statement makes (one per SELECT body) built and tore down
// their tables; an empty one here is a null pointer. Reading an empty one
// answers from one shared empty map, which nothing ever writes.
#include <memory>
#include <unordered_map>
#include <utility>

namespace quarn_core::translate {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LazyMap {
 public:
  using Map = std::unordered_map<K, V, Hash, Eq>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  LazyMap() = default;
  LazyMap(const LazyMap& o) : map_(o.empty() ? nullptr : std::make_unique<Map>(*o.map_)) {}
  LazyMap(LazyMap&&) noexcept = default;
  LazyMap& operator=(const LazyMap& o) {
    if (this != &o) map_ = o.empty() ? nullptr : std::make_unique<Map>(*o.map_);
    return *this;
  }
  LazyMap& operator=(LazyMap&&) noexcept = default;
  LazyMap& operator=(const Map& m) {
    map_ = m.empty() ? nullptr : std::make_unique<Map>(m);
    return *this;
  }

  bool empty() const { return !map_ || map_->empty(); }
  V& operator[](const K& k) { return made()[k]; }
  template <class... A>
  auto emplace(A&&... a) {
    return made().emplace(std::forward<A>(a)...);
  }
  iterator find(const K& k) { return map_ ? map_->find(k) : none().find(k); }
  const_iterator find(const K& k) const { return map_ ? map_->find(k) : none().find(k); }
  iterator begin() { return map_ ? map_->begin() : none().begin(); }
  iterator end() { return map_ ? map_->end() : none().end(); }
  const_iterator begin() const { return map_ ? map_->cbegin() : none().cbegin(); }
  const_iterator end() const { return map_ ? map_->cend() : none().cend(); }

 private:
  Map& made() {
    if (!map_) map_ = std::make_unique<Map>();
    return *map_;
  }
  // Never written: find on it gives its end, and walks over it are empty.
  static Map& none() {
    static Map empty;
    return empty;
  }
  std::unique_ptr<Map> map_;
};

}  // namespace quarn_core::translate
