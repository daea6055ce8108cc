#pragma once
// A catalog's stored tables by root page: a vector of (root page, name)
// pairs kept sorted by root page. A catalog holds a few dozen tables at most
// and is copied whole by a connection's first change, so a flat vector takes
// less than half a hash map's nodes and buckets and copies in one block; a
// lookup is a binary search over adjacent entries.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace quarn_core::schema {

namespace root_pages_detail {
template <class V>
auto lower(V& v, int64_t root) {
  return std::lower_bound(v.begin(), v.end(), root, [](const auto& e, int64_t r) { return e.first < r; });
}
}  // namespace root_pages_detail

class RootPageNames {
 public:
  using value_type = std::pair<int64_t, std::string>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  RootPageNames() = default;
  // A later entry for the same root page replaces an earlier one.
  RootPageNames(std::initializer_list<value_type> entries) {
    for (const auto& [root, name] : entries) (*this)[root] = name;
  }

  bool empty() const { return v_.empty(); }
  size_t size() const { return v_.size(); }
  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }

  const_iterator find(int64_t root) const {
    auto it = root_pages_detail::lower(v_, root);
    return it != v_.end() && it->first == root ? it : v_.end();
  }
  iterator find(int64_t root) {
    auto it = root_pages_detail::lower(v_, root);
    return it != v_.end() && it->first == root ? it : v_.end();
  }
  // The name at `root`, an empty one put there first when there is none.
  std::string& operator[](int64_t root) {
    auto it = root_pages_detail::lower(v_, root);
    if (it == v_.end() || it->first != root) it = v_.emplace(it, root, std::string());
    return it->second;
  }
  size_t erase(int64_t root) {
    auto it = find(root);
    if (it == v_.end()) return 0;
    v_.erase(it);
    return 1;
  }
  size_t capacity() const { return v_.capacity(); }
  bool operator==(const RootPageNames&) const = default;

 private:
  std::vector<value_type> v_;
};

}  // namespace quarn_core::schema
