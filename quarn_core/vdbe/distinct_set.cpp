#include "quarn_core/vdbe/distinct_set.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "quarn_core/coding.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/record_compare.h"
#include "quarn_core/serial_type.h"
#include "quarn_core/varint.h"
#include "quarn_core/vdbe/hash_entry.h"

namespace quarn_core::vdbe {

namespace {

constexpr size_t kInitialSlots = 256;

[[gnu::always_inline]] inline bool int_type(uint8_t t) { return (t >= 1 && t <= 6) || t == 8 || t == 9; }

constexpr uint8_t kIntSize[10] = {0, 1, 2, 3, 4, 6, 8, 0, 0, 0};

[[gnu::always_inline]] inline size_t int_size(uint8_t t) { return kIntSize[t]; }

[[gnu::always_inline]] inline int64_t int_value(uint8_t t, const uint8_t* p) {
  if (t >= 8) return t - 8;
  // Big-endian two's complement of 1 to 8 bytes.
  int64_t v = static_cast<int8_t>(p[0]);
  for (size_t i = 1; i < kIntSize[t]; ++i) v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8) | p[i];
  return v;
}

// A record of one integer column: header size 2, its serial type, the value.
[[gnu::always_inline]] inline bool lone_integer(std::span<const uint8_t> r) {
  return r.size() >= 2 && r[0] == 2 && int_type(r[1]) && r.size() == 2 + int_size(r[1]);
}

// Header and body bytes of the record at `p`, 0 when they pass `avail`.
[[gnu::always_inline]] inline size_t record_size(const uint8_t* p, size_t avail) {
  // Held records were checked whole when they came in, so their headers
  // are within their blocks; the bounds are kept all the same.
  if (avail == 0) return 0;
  size_t header = p[0];
  size_t at = 1;
  if (header >= 0x80) [[unlikely]] {
    const VarintRead v = decode_varint(p, avail);
    if (v.len == 0 || v.value > avail) return 0;
    header = static_cast<size_t>(v.value);
    at = v.len;
  }
  if (header > avail || header < at) return 0;
  size_t body = 0;
  while (at < header) {
    uint64_t t = p[at];
    if (t < 0x80) [[likely]] {
      ++at;
    } else {
      const VarintRead v = decode_varint(p + at, header - at);
      if (v.len == 0) return 0;
      t = v.value;
      at += v.len;
    }
    body += serial_type_content_size(t);
  }
  return header + body;
}

// Held without a length: the header gives it, so a record must end where
// its header says.
Result<void> check_whole(std::span<const uint8_t> payload) {
  if (payload.empty() || record_size(payload.data(), payload.size()) != payload.size()) {
    return Err(TolveError(TolveError::Kind::Corrupt, "distinct set: record length does not match its header"));
  }
  return {};
}

// The slot table as one sequence, for sorting it where it lies.
struct SlotIterator {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = uint32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = uint32_t*;
  using reference = uint32_t&;
  static constexpr std::ptrdiff_t kSegment = 16384;

  std::unique_ptr<uint32_t[]>* segments = nullptr;
  std::ptrdiff_t i = 0;

  reference operator*() const { return segments[i / kSegment][i % kSegment]; }
  reference operator[](std::ptrdiff_t n) const { return *(*this + n); }
  SlotIterator& operator++() { return ++i, *this; }
  SlotIterator& operator--() { return --i, *this; }
  SlotIterator operator++(int) { return {segments, i++}; }
  SlotIterator operator--(int) { return {segments, i--}; }
  SlotIterator& operator+=(std::ptrdiff_t n) { return i += n, *this; }
  SlotIterator& operator-=(std::ptrdiff_t n) { return i -= n, *this; }
  friend SlotIterator operator+(SlotIterator a, std::ptrdiff_t n) { return {a.segments, a.i + n}; }
  friend SlotIterator operator+(std::ptrdiff_t n, SlotIterator a) { return {a.segments, a.i + n}; }
  friend SlotIterator operator-(SlotIterator a, std::ptrdiff_t n) { return {a.segments, a.i - n}; }
  friend std::ptrdiff_t operator-(SlotIterator a, SlotIterator b) { return a.i - b.i; }
  friend bool operator==(SlotIterator a, SlotIterator b) { return a.i == b.i; }
  friend auto operator<=>(SlotIterator a, SlotIterator b) { return a.i <=> b.i; }
};

int sign(std::weak_ordering c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

}  // namespace

DistinctSet::DistinctSet(std::vector<KeyInfo> key_info) : key_info_(std::move(key_info)) {
  for (const KeyInfo& k : key_info_) {
    collations_.push_back(k.collation);
    all_binary_ = all_binary_ && k.sort_order == SortOrder::Asc && !k.nulls_order &&
                  (k.collation.kind == CollationSeq::Kind::Binary || k.collation.kind == CollationSeq::Kind::Unset);
  }
}

inline std::span<const uint8_t> DistinctSet::record_at(uint32_t slot) const {
  const uint32_t address = slot & kAddress;
  const Block& b = blocks_[address >> 16];
  const size_t offset = address & 0xFFFF;
  const uint8_t* p = b.bytes.get() + offset;
  return {p, record_size(p, b.used - offset)};
}

uint64_t DistinctSet::hash_values(std::span<const ValueRef> values) const { return hash_join_key(values, collations_); }

uint64_t DistinctSet::held_hash(std::span<const uint8_t> r) const {
  // Every growth hashes every held record again: a lone integer, the
  // commonest key, is hashed from its bytes, as hash_values would hash it.
  if (lone_integer(r)) {
    return hash_join_integer(int_value(r[1], r.data() + 2));
  }
  // Held records were decoded when they came in: this cannot fail.
  (void)record::values_into(r, values_);
  return hash_values(values_);
}

std::optional<uint32_t> DistinctSet::allocate(size_t n, uint8_t*& out) {
  if (!blocks_.empty()) {
    // A record of a block of its own fills it: it takes nothing more.
    Block& last = blocks_.back();
    if (last.size - last.used >= n) {
      out = last.bytes.get() + last.used;
      const uint32_t a = static_cast<uint32_t>(((blocks_.size() - 1) << 16) | last.used);
      last.used += n;
      return a;
    }
  }
  if (full()) return std::nullopt;
  // The first blocks are small, for the many sets of a few records; a
  // record longer than a block gets a block of its own, addressed at 0.
  const size_t size = std::max(n, blocks_.size() < 4 ? kFirstBlockSize << blocks_.size() : kBlockSize);
  Block b{std::make_unique_for_overwrite<uint8_t[]>(size), n, size};
  out = b.bytes.get();
  blocks_.push_back(std::move(b));
  block_bytes_ += size;
  return static_cast<uint32_t>((blocks_.size() - 1) << 16);
}

void DistinctSet::grow() {
  const size_t old_cap = capacity_;
  // Doubling leaves up to half the slots empty, and for short keys the
  // slots are about half the set's memory: past the first segment a set of
  // lone integers grows a quarter at a time (whole segments), so that it
  // stays between 70% and 87% full. Every growth hashes every record again,
  // which for an integer is a few instructions; other keys (a text's hash
  // costs ten times more) grow by half, between 58% and 87% full, for half
  // as many hashes again as doubling takes. The slots are found by
  // multiplying, not masking, as the capacity need not be a power of two.
  size_t cap;
  if (old_cap < kSegmentSlots) {
    cap = old_cap == 0 ? kInitialSlots : old_cap * 2;
  } else {
    cap = old_cap + std::max<size_t>(1, old_cap / (lone_integers_ ? 4 : 2) / kSegmentSlots) * kSegmentSlots;
  }
  if (old_cap < kSegmentSlots) {
    const size_t first = std::min(cap, kSegmentSlots);
    auto seg = std::make_unique_for_overwrite<uint32_t[]>(first);
    if (old_cap) std::memcpy(seg.get(), segments_[0].get(), old_cap * sizeof(uint32_t));
    std::fill(seg.get() + old_cap, seg.get() + first, kEmpty);
    if (segments_.empty()) segments_.emplace_back();
    segments_[0] = std::move(seg);
  }
  while (segments_.size() * kSegmentSlots < cap) {
    auto seg = std::make_unique_for_overwrite<uint32_t[]>(kSegmentSlots);
    std::fill(seg.get(), seg.get() + kSegmentSlots, kEmpty);
    segments_.push_back(std::move(seg));
  }
  capacity_ = cap;
  // The new slots are added after the old ones and every held record moves
  // within the one table, so that at no time are there two tables. A record
  // not yet moved is pending; one moving takes the first empty slot on its
  // walk or a pending one's (which moves next), so every slot its walk
  // passes holds a record already moved, as a lookup needs.
  std::vector<uint64_t> pending((old_cap + 63) / 64);
  for (size_t i = 0; i < old_cap; ++i) {
    if (slot(i) != kEmpty) pending[i / 64] |= uint64_t{1} << (i % 64);
  }
  for (size_t i = 0; i < old_cap; ++i) {
    if (!(pending[i / 64] >> (i % 64) & 1)) continue;
    pending[i / 64] &= ~(uint64_t{1} << (i % 64));
    uint32_t e = std::exchange(slot(i), kEmpty);
    for (bool placed = false; !placed;) {
      for (size_t j = home(held_hash(record_at(e))), step = 1;; j = next_slot(j, step++)) {
        uint32_t& at = slot(j);
        if (at == kEmpty) {
          at = e;
          placed = true;
          break;
        }
        if (j < old_cap && (pending[j / 64] >> (j % 64) & 1)) {
          pending[j / 64] &= ~(uint64_t{1} << (j % 64));
          std::swap(at, e);
          break;
        }
      }
    }
  }
}

Result<DistinctSet::Probe> DistinctSet::probe(std::span<const uint8_t> payload,
                                              std::span<const ValueRef> values) const {
  const uint64_t h = hash_values(values);
  Probe p{.tag = static_cast<uint32_t>(h >> 60) << 28};
  size_t i = home(h);
  for (uint32_t e, step = 1; (e = slot(i)) != kEmpty; i = next_slot(i, step++)) {
    if ((e & ~kAddress) == p.tag) {
      const std::span<const uint8_t> held = record_at(e);
      if (held.size() == payload.size() && std::equal(held.begin(), held.end(), payload.begin())) {
        p.slot = i;
        p.found = true;
        return p;
      }
      QTRY_VOID(record::values_into(held, other_));
      if (other_.size() == values.size()) {
        const size_t k = std::min(key_info_.size(), values.size());
        if (compare_immutable(values.first(k), std::span<const ValueRef>(other_).first(k),
                              std::span<const KeyInfo>(key_info_).first(k)) == 0) {
          p.slot = i;
          p.found = true;
          return p;
        }
      }
    }
  }
  p.slot = i;
  return p;
}

Result<bool> DistinctSet::insert(std::span<const uint8_t> payload) {
  if (sorted_) return Err(TolveError::internal("DistinctSet: insert after sort"));
  // (Growing decodes the held records through values_: before this one.)
  if (needs_room()) grow();
  QTRY_VOID(record::values_into(payload, values_));
  QTRY_VOID(check_whole(payload));
  const Probe p = QTRY(probe(payload, values_));
  if (p.found) {
    const std::span<const uint8_t> held = record_at(slot(p.slot));
    if (held.size() != payload.size() || !std::equal(held.begin(), held.end(), payload.begin())) {
      QTRY_VOID(replace(p.slot, held, payload));
    }
    return false;
  }
  const auto address = append(payload);
  if (!address) return Err(TolveError(TolveError::Kind::OutOfMemory));
  slot(p.slot) = p.tag | *address;
  ++count_;
  return true;
}

Result<DistinctSet::Fit> DistinctSet::add_if_new(std::span<const uint8_t> payload, std::span<const ValueRef> values,
                                                 uint64_t limit) {
  if (sorted_) return Err(TolveError::internal("DistinctSet: insert after sort"));
  if (needs_room()) grow();
  const Probe p = QTRY(probe(payload, values));
  if (p.found) return Fit::Duplicate;
  if (memory() + payload.size() > limit) return Fit::NoRoom;
  QTRY_VOID(check_whole(payload));
  const auto address = append(payload);
  if (!address) return Fit::NoRoom;
  slot(p.slot) = p.tag | *address;
  ++count_;
  return Fit::Added;
}

std::optional<uint32_t> DistinctSet::append(std::span<const uint8_t> payload) {
  lone_integers_ = lone_integers_ && lone_integer(payload);
  uint8_t* at = nullptr;
  const auto address = allocate(payload.size(), at);
  if (!address) return std::nullopt;
  std::memcpy(at, payload.data(), payload.size());
  return address;
}

Result<void> DistinctSet::replace(size_t at, std::span<const uint8_t> held, std::span<const uint8_t> payload) {
  // Writable: the blocks are this object's own.
  uint8_t* old = const_cast<uint8_t*>(held.data());
  if (held.size() == payload.size()) {
    std::memcpy(old, payload.data(), payload.size());
    return {};
  }
  const auto address = append(payload);
  if (!address) return Err(TolveError(TolveError::Kind::OutOfMemory));
  // A header size of 0 marks the old copy dead for walks in arrival order
  // (a record's header counts at least its own size byte), and the copy's
  // length follows it: an unequal copy has a column, so two bytes at least,
  // and a length of 128 or more takes fewer bytes than the copy.
  old[0] = 0;
  (void)write_varint(std::span<uint8_t>(old + 1, held.size() - 1), held.size());
  slot(at) = (slot(at) & ~kAddress) | *address;
  return {};
}

std::optional<std::span<const uint8_t>> DistinctSet::next_arrival(Walk& w) const {
  while (w.block < blocks_.size()) {
    const Block& b = blocks_[w.block];
    if (w.offset < b.used) {
      const uint8_t* p = b.bytes.get() + w.offset;
      const size_t avail = b.used - w.offset;
      if (p[0] == 0) {  // replaced by a later copy: its length follows
        const VarintRead n = decode_varint(p + 1, avail - 1);
        w.offset += std::max<size_t>(static_cast<size_t>(n.value), 1);
        continue;
      }
      const size_t n = std::max<size_t>(record_size(p, avail), 1);
      w.offset += n;
      return std::span<const uint8_t>(p, n);
    }
    ++w.block;
    w.offset = 0;
  }
  return std::nullopt;
}

int DistinctSet::compare(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
  // Records of one-byte headers whose columns are integers or BINARY texts
  // are compared where they lie; anything else is decoded.
  if (all_binary_ && a.size() >= 1 && b.size() >= 1 && a[0] < 0x80 && b[0] < 0x80 && a[0] <= a.size() &&
      b[0] <= b.size()) {
    const size_t ha = a[0], hb = b[0];
    const size_t n = std::min({key_info_.size(), ha - 1, hb - 1});
    size_t oa = ha, ob = hb;
    bool fast = true;
    for (size_t i = 0; i < n && fast; ++i) {
      const uint8_t ta = a[1 + i], tb = b[1 + i];
      if (ta >= 0x80 || tb >= 0x80) {
        fast = false;
      } else if (ta == 0 || tb == 0) {
        if (ta != tb) return ta == 0 ? -1 : 1;
      } else if (int_type(ta) && int_type(tb)) {
        if (int_size(ta) > a.size() - oa || int_size(tb) > b.size() - ob) {
          fast = false;
          break;
        }
        const int64_t x = int_value(ta, a.data() + oa), y = int_value(tb, b.data() + ob);
        if (x != y) return x < y ? -1 : 1;
        oa += int_size(ta);
        ob += int_size(tb);
      } else if (ta >= 13 && (ta & 1) && tb >= 13 && (tb & 1)) {
        const size_t la = (ta - 13) / 2, lb = (tb - 13) / 2;
        if (la > a.size() - oa || lb > b.size() - ob) {
          fast = false;
          break;
        }
        const int c = std::memcmp(a.data() + oa, b.data() + ob, std::min(la, lb));
        if (c != 0) return c < 0 ? -1 : 1;
        if (la != lb) return la < lb ? -1 : 1;
        oa += la;
        ob += lb;
      } else {
        fast = false;
      }
    }
    if (fast && ha == hb) return 0;
  }
  // Held records were decoded when they came in: these cannot fail.
  (void)record::values_into(a, values_);
  (void)record::values_into(b, other_);
  const size_t k = std::min({key_info_.size(), values_.size(), other_.size()});
  const int c = sign(compare_immutable(std::span<const ValueRef>(values_).first(k),
                                       std::span<const ValueRef>(other_).first(k),
                                       std::span<const KeyInfo>(key_info_).first(k)));
  if (c != 0 || values_.size() == other_.size()) return c;
  return values_.size() < other_.size() ? -1 : 1;
}

void DistinctSet::sort() {
  // The held slots gather at the front of the table, which is sorted where
  // it lies; the segments past them go.
  size_t j = 0;
  for (size_t i = 0; i < capacity_; ++i) {
    const uint32_t e = slot(i);
    if (e != kEmpty) slot(j++) = e;
  }
  static_assert(SlotIterator::kSegment == kSegmentSlots);
  const size_t keep = (j + kSegmentSlots - 1) / kSegmentSlots;
  while (segments_.size() > keep) segments_.pop_back();
  capacity_ = std::min(capacity_, keep * kSegmentSlots);
  const SlotIterator first{segments_.data(), 0}, last{segments_.data(), static_cast<ptrdiff_t>(j)};
  // A single ascending integer column (the commonest UNION) is compared
  // straight from the bytes: header size 2, one serial type, the value.
  bool ints = key_info_.size() == 1 && all_binary_;
  for (size_t k = 0; ints && k < j; ++k) {
    const std::span<const uint8_t> r = record_at(slot(k));
    ints = lone_integer(r);
  }
  if (ints) {
    // Every record was checked above: only its first bytes are read.
    auto at = [this](uint32_t x) {
      const uint32_t address = x & kAddress;
      return blocks_[address >> 16].bytes.get() + (address & 0xFFFF);
    };
    std::sort(first, last, [&at](uint32_t x, uint32_t y) {
      const uint8_t *a = at(x), *b = at(y);
      return int_value(a[1], a + 2) < int_value(b[1], b + 2);
    });
  } else {
    std::sort(first, last,
              [this](uint32_t x, uint32_t y) { return compare(record_at(x), record_at(y)) < 0; });
  }
  sorted_ = true;
}

std::span<const uint8_t> DistinctSet::sorted(size_t i) const { return record_at(slot(i)); }

void DistinctSet::clear() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  block_bytes_ = 0;
  segments_.clear();
  segments_.shrink_to_fit();
  capacity_ = 0;
  count_ = 0;
  sorted_ = false;
  lone_integers_ = true;
}

}  // namespace quarn_core::vdbe
