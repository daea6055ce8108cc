#pragma once
// Small sets of small non-negative integers (table positions, column
// positions, term indexes). The first 64 members live in one word, so the
// common case never allocates; larger members grow a list of further words.
// Growing reports allocation failure instead of throwing.
#include <algorithm>
#include <bit>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::translate {

class BitSet {
 public:
  BitSet() = default;

  // A set of the given members; OutOfMemory when a word cannot be added.
  template <class Range>
  static Result<BitSet> try_from_iter(const Range& members) {
    BitSet s;
    for (size_t m : members) {
      if (!s.set(m)) return Err(TolveError(TolveError::Kind::OutOfMemory));
    }
    return s;
  }

  // False only when the word list cannot grow; the set is then unchanged.
  [[nodiscard]] bool set(size_t i) {
    if (i < 64) {
      inline_ |= uint64_t{1} << i;
      return true;
    }
    const size_t w = (i - 64) / 64;
    if (!grow_to(w + 1)) return false;
    (*overflow_)[w] |= uint64_t{1} << (i % 64);
    return true;
  }

  void clear(size_t i) {
    if (i < 64) {
      inline_ &= ~(uint64_t{1} << i);
      return;
    }
    if (!overflow_) return;
    const size_t w = (i - 64) / 64;
    if (w < overflow_->size()) (*overflow_)[w] &= ~(uint64_t{1} << (i % 64));
    while (!overflow_->empty() && overflow_->back() == 0) overflow_->pop_back();
    if (overflow_->empty()) overflow_.reset();
  }

  bool contains(size_t i) const {
    if (i < 64) return (inline_ >> i) & 1;
    if (!overflow_) return false;
    const size_t w = (i - 64) / 64;
    return w < overflow_->size() && (((*overflow_)[w] >> (i % 64)) & 1);
  }

  bool intersects(const BitSet& o) const {
    if (inline_ & o.inline_) return true;
    if (!overflow_ || !o.overflow_) return false;
    const size_t n = std::min(overflow_->size(), o.overflow_->size());
    for (size_t w = 0; w < n; ++w) {
      if ((*overflow_)[w] & (*o.overflow_)[w]) return true;
    }
    return false;
  }

  // False only when the word list cannot grow; members already added stay.
  [[nodiscard]] bool union_with(const BitSet& o) {
    inline_ |= o.inline_;
    if (!o.overflow_) return true;
    if (!grow_to(o.overflow_->size())) return false;
    for (size_t w = 0; w < o.overflow_->size(); ++w) (*overflow_)[w] |= (*o.overflow_)[w];
    return true;
  }

  bool empty() const { return inline_ == 0 && !overflow_; }
  size_t count() const {
    size_t n = static_cast<size_t>(std::popcount(inline_));
    if (overflow_) {
      for (uint64_t w : *overflow_) n += static_cast<size_t>(std::popcount(w));
    }
    return n;
  }

  // Members in ascending order.
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = size_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const size_t*;
    using reference = size_t;
    Iter() = default;
    Iter(const BitSet* s, size_t word) : s_(s), word_(word), bits_(s->word(word)) { settle(); }
    size_t operator*() const { return word_ * 64 + static_cast<size_t>(std::countr_zero(bits_)); }
    Iter& operator++() {
      bits_ &= bits_ - 1;
      settle();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iter& o) const { return word_ == o.word_ && bits_ == o.bits_; }

   private:
    void settle() {
      while (bits_ == 0 && word_ < s_->word_count()) bits_ = s_->word(++word_);
    }
    const BitSet* s_ = nullptr;
    size_t word_ = 0;
    uint64_t bits_ = 0;
  };
  Iter begin() const { return Iter(this, 0); }
  Iter end() const { return Iter(this, word_count()); }

  friend bool operator==(const BitSet& a, const BitSet& b) {
    if (a.inline_ != b.inline_ || a.overflow_.has_value() != b.overflow_.has_value()) return false;
    return !a.overflow_ || *a.overflow_ == *b.overflow_;
  }

  size_t hash() const {
    size_t h = std::hash<uint64_t>()(inline_);
    if (overflow_) {
      for (uint64_t w : *overflow_) h = h * 0x9E3779B97F4A7C15ull + std::hash<uint64_t>()(w) + 1;
    }
    return h;
  }

  // BitSet { inline: 5, overflow: None }
  std::string debug() const {
    std::string s = "BitSet { inline: " + std::to_string(inline_) + ", overflow: ";
    if (!overflow_) return s + "None }";
    s += "Some([";
    for (size_t i = 0; i < overflow_->size(); ++i) s += (i ? ", " : "") + std::to_string((*overflow_)[i]);
    return s + "]) }";
  }

 private:
  // Word 0 is the inline word, word k the overflow word k - 1; from
  // word_count() on every word reads as zero.
  size_t word_count() const { return 1 + (overflow_ ? overflow_->size() : 0); }
  uint64_t word(size_t k) const {
    if (k == 0) return inline_;
    return overflow_ && k - 1 < overflow_->size() ? (*overflow_)[k - 1] : 0;
  }
  bool grow_to(size_t words) {
    try {
      if (!overflow_) overflow_.emplace();
      if (overflow_->size() < words) {
        if (overflow_->capacity() < words) {
          overflow_->reserve(std::max({overflow_->capacity() * 2, words, size_t{4}}));
        }
        overflow_->resize(words, 0);
      }
      return true;
    } catch (const std::bad_alloc&) {
      if (overflow_ && overflow_->empty()) overflow_.reset();
      return false;
    }
  }

  uint64_t inline_ = 0;
  std::optional<std::vector<uint64_t>> overflow_;
};

// Column positions of one table plus the rowid, which is never a bit: the
// position with all bits set stands for it.
class ColumnMask {
 public:
  static constexpr size_t kRowid = std::numeric_limits<size_t>::max();

  [[nodiscard]] bool set(size_t i) {
    if (i == kRowid) {
      has_rowid_sentinel = true;
      return true;
    }
    return bitset.set(i);
  }
  bool contains(size_t i) const { return i == kRowid ? has_rowid_sentinel : bitset.contains(i); }
  template <class Range>
  static Result<ColumnMask> try_from_iter(const Range& members) {
    ColumnMask m;
    for (size_t i : members) {
      if (!m.set(i)) return Err(TolveError(TolveError::Kind::OutOfMemory));
    }
    return m;
  }
  [[nodiscard]] bool union_with(const ColumnMask& o) {
    has_rowid_sentinel = has_rowid_sentinel || o.has_rowid_sentinel;
    return bitset.union_with(o.bitset);
  }
  bool empty() const { return bitset.empty() && !has_rowid_sentinel; }
  // The column positions in ascending order, then kRowid when it is a member.
  std::vector<size_t> members() const {
    std::vector<size_t> out(bitset.begin(), bitset.end());
    if (has_rowid_sentinel) out.push_back(kRowid);
    return out;
  }
  friend bool operator==(const ColumnMask&, const ColumnMask&) = default;

  BitSet bitset;
  bool has_rowid_sentinel = false;
};

}  // namespace quarn_core::translate

template <>
struct std::hash<quarn_core::translate::BitSet> {
  size_t operator()(const quarn_core::translate::BitSet& s) const noexcept { return s.hash(); }
};
