#include "quarn_core/vdbe/sorter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "quarn_core/log.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/coding.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/record_compare.h"
#include "quarn_core/varint.h"

namespace quarn_core::vdbe {

namespace {

using Unit = io::Unit;
using Step = io::IOResult<Unit>;

bool finished_ok(const io::Completion& c) { return c.finished() && c.succeeded(); }

io::Completion group_of(const std::vector<io::Completion>& cs) {
  if (cs.size() == 1) return cs.front();
  io::CompletionGroup g([](io::WriteOutcome) {});
  for (const io::Completion& c : cs) g.add(c);
  return std::move(g).build();
}

// The first value of a record with a one-byte header whose first serial
// type is an integer's: the commonest sort key, read without the decoder.
bool leading_small_int(std::span<const uint8_t> payload, int64_t& out) {
  if (payload.size() < 2) return false;
  const size_t head = payload[0];
  const uint8_t t = payload[1];
  if (head < 2 || head >= 0x80 || head > payload.size()) return false;
  if (t == 8 || t == 9) {
    out = t - 8;
    return true;
  }
  if (t < 1 || t > 6 || kIntSerialTypeSize[t] > payload.size() - head) return false;
  out = read_be_int(payload.data() + head, kIntSerialTypeSize[t]);
  return true;
}

static_assert(std::is_trivially_copyable_v<ValueRef>);
static_assert(std::is_trivially_destructible_v<ValueRef>);

}  // namespace

// The body bytes of the integer serial types 0 to 9.
constexpr uint8_t kIntSize[10] = {0, 1, 2, 3, 4, 6, 8, 0, 0, 0};

// The key columns lead a bare record, each with a one-byte integer serial
// type checked when it came in: column i is found by adding up the sizes
// before it.
int64_t Sorter::BufferedRecord::bare_int(size_t i) const {
  const uint8_t* p = payload(0);
  const VarintRead h = decode_varint(p, len());
  const uint8_t* types = p + h.len;
  size_t at = static_cast<size_t>(h.value);
  for (size_t j = 0; j < i; ++j) at += kIntSize[types[j]];
  const uint8_t t = types[i];
  return t >= 8 ? t - 8 : read_be_int(p + at, kIntSize[t]);
}

TolveError sorter_write_error() { return TolveError::completion(CompletionError::write_zero("sorter write")); }

Result<std::unique_ptr<Sorter>> Sorter::create(std::span<const SortOrder> order, std::span<const CollationSeq> collations,
                                               std::span<const std::optional<NullsOrder>> nulls_orders,
                                               std::vector<SortComparator> comparators, uint64_t max_buffer_size,
                                               size_t min_chunk_read_buffer_size, io::IORef io, uint8_t temp_store) {
  if (order.size() != collations.size()) {
    return Err(TolveError::internal(
        fmt::format("sorter key has {} sort orders but {} collations", order.size(), collations.size())));
  }
  std::vector<KeyInfo> key_info;
  const size_t n = std::min(order.size(), nulls_orders.size());
  key_info.reserve(n);
  for (size_t i = 0; i < n; ++i) key_info.push_back(KeyInfo{order[i], collations[i], nulls_orders[i]});
  SortKeyOrder o(std::move(key_info), std::move(comparators), order.size());
  return std::unique_ptr<Sorter>(
      new Sorter(std::move(o), max_buffer_size, min_chunk_read_buffer_size, std::move(io), temp_store));
}

Sorter::Sorter(SortKeyOrder order, uint64_t max_buffer_size, size_t min_chunk_read_buffer_size, io::IORef io,
               uint8_t temp_store)
    : order_(std::move(order)),
      counted_order_(order_.simple() && order_.compared() == 1),
      io_(std::move(io)),
      temp_store_(temp_store),
      max_buffer_size_(max_buffer_size),
      min_chunk_read_buffer_size_(min_chunk_read_buffer_size) {}

Sorter::~Sorter() = default;

Result<void> Sorter::take_order_error() {
  if (!order_.has_error()) [[likely]]
    return {};
  if (auto e = order_.take_error()) return std::unexpected(std::move(*e));
  return {};
}

Result<void> Sorter::check_write_errors() const {
  if (write_failed_->load()) return Err(sorter_write_error());
  return {};
}

Sorter::Layout Sorter::layout_of(std::span<const uint8_t> payload, const RecordHeader& h) const {
  const uint64_t len = payload.size();
  const size_t key_len = order_.key_len();
  bool bare = key_len >= 1 && key_len <= kMaxIntKey && len <= UINT32_MAX;
  size_t body = 0;  // the key's value bytes
  // Each key column's serial type is one byte (below 0x80) or the record
  // is not bare: no longer varint is read.
  for (size_t i = 0, at = h.types_start; bare && i < key_len; ++i, ++at) {
    const uint8_t t = at < h.header_size ? payload[at] : 0;
    bare = (t >= 1 && t <= 6) || t == 8 || t == 9;
    body += kIntSize[t < 10 ? t : 0];
  }
  // A key running past the payload is left to the decoder to refuse.
  if (bare && body > len - h.header_size) bare = false;
  return Layout{bare ? sizeof(uint32_t) : sizeof(uint64_t) + key_len * sizeof(ValueRef), bare};
}

// The list doubles and the arena's blocks double, so the memory held runs
// ahead of the records in it by up to half: the growth a record would cause
// is held to the budget too, the list growing by what is left when doubling
// would pass it and a new block taking what is left.
Sorter::Growth Sorter::growth_beyond(size_t n, size_t align) const {
  const uint64_t held = held_bytes() + sort_scratch(records_.size() + 1);
  uint64_t room = max_buffer_size_ > held ? max_buffer_size_ - held : 0;
  Growth g;
  if (records_.size() == records_.capacity()) {
    const size_t cap = records_.capacity();
    const uint64_t slots = std::min<uint64_t>(records_.next_capacity() - cap, room / sizeof(BufferedRecord));
    if (slots == 0) return Growth{.fits = false};
    g.list_capacity = cap + static_cast<size_t>(slots);
    room -= slots * sizeof(BufferedRecord);
  }
  if (const size_t block = arena_.new_block_for(n, align); block > room) {
    if (room < n) return Growth{.fits = false};
    g.block_limit = static_cast<size_t>(room);
  }
  return g;
}

io::IOStep<Unit> Sorter::insert(std::span<const uint8_t> payload) {
  drop_if_handed_out();
  if (top_n_ != 0) return insert_top(payload);
  if (distinct_) return insert_distinct(payload);
  return insert_buffered(payload);
}

void Sorter::set_distinct() { distinct_ = std::make_unique<DistinctSet>(order_.key_info()); }

io::IOStep<Unit> Sorter::insert_distinct(std::span<const uint8_t> payload) {
  // Called again after a wait with the same record, which the last chunk
  // already holds: only the wait was left.
  if (draining_) {
    draining_ = false;
    return Step(Unit{});
  }
  QTRY(distinct_->insert(payload));
  if (distinct_->memory() <= max_buffer_size_ / 2 && !distinct_->full()) return Step(Unit{});
  distinct_spilled_ = true;
  std::optional<io::Completion> c = QTRY(write_distinct_chunk());
  if (c && !finished_ok(*c)) {
    draining_ = true;
    return Step::io(std::move(*c));
  }
  QTRY_VOID(check_write_errors());
  return Step(Unit{});
}

Result<std::optional<io::Completion>> Sorter::write_distinct_chunk() {
  using R = std::optional<io::Completion>;
  if (distinct_->size() == 0) return R();
  distinct_->sort();
  const size_t n = distinct_->size();
  uint64_t longest = 0, bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t len = distinct_->sorted(i).size();
    longest = std::max(longest, len);
    bytes += varint_len(len) + len;
  }
  io::Completion c = QTRY(write_chunk(n, longest, bytes, [&](size_t i) { return distinct_->sorted(i); }));
  distinct_->clear();
  return R(std::move(c));
}

io::IOStep<Unit> Sorter::insert_buffered(std::span<const uint8_t> payload) {
  const RecordHeader h = QTRY(parse_record_header(payload));
  const Layout l = layout_of(payload, h);
  const size_t n = payload.size() + l.head;
  Growth g = growth_for(n, l.align());
  if (insert_state_ == InsertState::Start) {
    insert_state_ = InsertState::Flush;
    const uint64_t footprint = record_footprint(payload.size(), order_.key_len(), l.bare);
    if (!records_.empty() &&
        (!g.fits || max_buffer_size_ < current_buffer_size_ + footprint + sort_scratch(records_.size() + 1))) {
      auto c = flush();
      if (!c) {
        insert_state_ = InsertState::Start;
        return std::unexpected(std::move(c).error());
      }
      // An asynchronous write is checked by the sort; one that has already
      // finished is checked now.
      if (*c && !finished_ok(**c)) return Step::io(std::move(**c));
      if (auto w = check_write_errors(); !w) {
        insert_state_ = InsertState::Start;
        return std::unexpected(std::move(w).error());
      }
      g = growth_for(n, l.align());
    }
  }
  insert_state_ = InsertState::Start;
  // Alone in the buffer, a record goes in whatever it takes; the blocks
  // then grow as they always do, so that a run of ever larger records
  // does not leave a block for each behind.
  if (!g.fits) g = Growth{};
  QTRY_VOID(store(payload, h, l, g));
  return Step(Unit{});
}

Result<void> Sorter::store(std::span<const uint8_t> payload, const RecordHeader& h, const Layout& l,
                           const Growth& g) {
  const uint64_t len = payload.size();
  const size_t key_len = order_.key_len();
  const bool bare = l.bare;
  const size_t head = l.head;
  if (len > SIZE_MAX - head) return Err(TolveError(TolveError::Kind::OutOfMemory));
  if (g.list_capacity != 0 && !records_.reserve(g.list_capacity)) [[unlikely]]
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  uint8_t* mem = arena_.alloc(head + len, l.align(), g.block_limit);
  if (!mem) return Err(TolveError(TolveError::Kind::OutOfMemory));
  if (bare) {
    const uint32_t n = static_cast<uint32_t>(len);
    std::memcpy(mem, &n, sizeof n);
  } else {
    const uint64_t n = len;
    std::memcpy(mem, &n, sizeof n);
  }
  if (len) std::memcpy(mem + head, payload.data(), len);
  std::span<const uint8_t> copy(mem + head, len);
  // A bare record's key is read from its payload when compared: only its
  // first integer is taken here.
  ValueRef bare_first[1];
  ValueRef* key = bare_first;
  if (bare) {
    const uint8_t t = copy[h.types_start];
    bare_first[0] = ValueRef::integer(t >= 8 ? t - 8 : read_be_int(copy.data() + h.header_size, kIntSize[t]));
  } else {
    key = reinterpret_cast<ValueRef*>(mem + sizeof(uint64_t));
    QTRY_VOID(decode_sort_key(copy, h, key_len, key));
  }

  const bool integer_first = key_len > 0 && key[0].is_integer();
  const bool text_first = key_len > 0 && key[0].is_text();
  integer_first_ = integer_first_ && integer_first;
  text_first_ = text_first_ && text_first;
  const uint64_t address = reinterpret_cast<uintptr_t>(mem);
  const uint64_t block = arena_.block_count() - 1;
  constexpr unsigned kBits = BufferedRecord::kAddressBits;
  ordered_tags_ = ordered_tags_ && (address >> kBits) == 0 && (block >> (64 - kBits)) == 0;
  const int64_t first = integer_first ? key[0].as_integer()
                        : text_first  ? static_cast<int64_t>(text_prefix(key[0].as_text()))
                                      : 0;
  if (!records_.push_back(BufferedRecord{first,
                                         (block << kBits) | address | (bare ? BufferedRecord::kBareBit : 0)}))
    [[unlikely]]
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  current_buffer_size_ += record_footprint(len, key_len, bare);
  chunk_bytes_in_buffer_ += varint_len(len) + len;
  max_payload_size_in_buffer_ = std::max(max_payload_size_in_buffer_, len);
  return {};
}

void Sorter::set_top_n(uint64_t n) {
  top_n_ = n;
  const size_t expect = static_cast<size_t>(std::min<uint64_t>(n, 1024));
  top_.reserve(expect);
  top_heap_.reserve(expect);
}

bool Sorter::top_before(uint32_t a, uint32_t b) const {
  const size_t k = order_.key_len();
  const std::weak_ordering c = order_.compare(&top_keys_[size_t{a} * k], &top_keys_[size_t{b} * k]);
  return c != 0 ? c < 0 : top_[a].arrival < top_[b].arrival;
}

// The last kept record's slot has taken a record that sorts before it: the
// slot sinks to its place below the records that now sort after it.
void Sorter::sift_down_top() {
  const size_t n = top_heap_.size();
  size_t at = 0;
  const uint32_t slot = top_heap_[0];
  for (;;) {
    size_t child = 2 * at + 1;
    if (child >= n) break;
    if (child + 1 < n && top_before(top_heap_[child], top_heap_[child + 1])) ++child;
    if (!top_before(slot, top_heap_[child])) break;
    top_heap_[at] = top_heap_[child];
    at = child;
  }
  top_heap_[at] = slot;
}

io::IOStep<Unit> Sorter::insert_top(std::span<const uint8_t> payload) {
  const size_t key_len = order_.key_len();
  const RecordHeader h = QTRY(parse_record_header(payload));
  uint32_t slot;
  const bool full = top_full();
  if (full) {
    // Arriving last, the record is kept only if its key sorts strictly
    // before the last kept one's (which SorterTopCheck may just have told
    // on the same key); it then takes that one's buffer.
    if (!std::exchange(top_checked_, false)) {
      probe_.resize(key_len);
      QTRY_VOID(decode_sort_key(payload, h, key_len, probe_.data()));
      if (!QTRY(sorts_before_last(probe_.data()))) return Step(Unit{});
      top_checked_ = false;
    }
    slot = top_heap_.front();
    top_bytes_ -= top_[slot].bytes.size();
  } else {
    if (top_.size() >= UINT32_MAX) return Err(TolveError(TolveError::Kind::OutOfMemory));
    slot = static_cast<uint32_t>(top_.size());
    top_.emplace_back();
    top_keys_.resize(top_keys_.size() + key_len);
    top_heap_.push_back(slot);
    top_bytes_ += record_footprint(0, key_len) + sizeof(TopEntry) + sizeof(uint32_t);
  }
  TopEntry& e = top_[slot];
  e.bytes.assign(payload.begin(), payload.end());
  e.arrival = top_arrivals_++;
  top_bytes_ += e.bytes.size();
  QTRY_VOID(decode_sort_key(e.bytes, h, key_len, &top_keys_[size_t{slot} * key_len]));
  if (full) {
    sift_down_top();
  } else {
    std::push_heap(top_heap_.begin(), top_heap_.end(), [this](uint32_t a, uint32_t b) { return top_before(a, b); });
  }
  QTRY_VOID(take_order_error());
  if (top_bytes_ > max_buffer_size_) QTRY_VOID(release_top());
  return Step(Unit{});
}

Result<void> Sorter::release_top() {
  std::vector<uint32_t> slots = std::move(top_heap_);
  std::sort(slots.begin(), slots.end(), [this](uint32_t a, uint32_t b) { return top_[a].arrival < top_[b].arrival; });
  top_n_ = 0;
  for (const uint32_t slot : slots) {
    const std::span<const uint8_t> payload = top_[slot].bytes;
    const RecordHeader h = QTRY(parse_record_header(payload));
    QTRY_VOID(store(payload, h, layout_of(payload, h), Growth{}));
  }
  top_ = {};
  top_keys_ = {};
  top_heap_ = {};
  probe_ = {};
  top_bytes_ = 0;
  top_checked_ = false;
  return {};
}

// Both sorts keep equal keys in insertion order: the unstable one through
// the `order` tags, which cost no memory; the stable one, which takes a
// scratch copy of half the list, only when the tags could not be made.
template <class Less>
void Sorter::sort_records(Less less) {
  if (ordered_tags_) {
    std::sort(records_.begin(), records_.end(), [&](const BufferedRecord& a, const BufferedRecord& b) {
      const int c = less(a, b);
      return c != 0 ? c < 0 : a.order < b.order;
    });
  } else {
    std::stable_sort(records_.begin(), records_.end(),
                     [&](const BufferedRecord& a, const BufferedRecord& b) { return less(a, b) < 0; });
  }
}

// Least significant byte first, each pass stable: equal keys stay in the
// list's order, which is insertion order. A byte that every key shares
// takes no pass. The list is counted in pieces, each through a scratch list
// of a piece's size, and each sorted piece is merged into the sorted front
// from the back, a tie going to the piece (its records came later): a
// scratch copy of the whole list would add half again to an in-memory
// sort's peak, the list being as large as the records themselves.
void Sorter::radix_sort_by_first() {
  const size_t n = records_.size();
  // The scratch list, a piece long, borrows memory the buffer already holds
  // and no record uses, the list's unfilled end or the arena's, before it
  // takes its own: a buffer of a million records would otherwise grow by an
  // eighth of its list at its peak. Where neither has room for an eighth,
  // the pieces get shorter (to a thirty-second) to fit one of them: each
  // more piece costs one more pass merging into the sorted ones.
  BufferedRecord* const list = records_.data();
  auto borrowed = [&](size_t piece) -> BufferedRecord* {
    if (records_.capacity() - n >= piece) return list + n;
    return reinterpret_cast<BufferedRecord*>(arena_.spare(piece * sizeof(BufferedRecord), alignof(BufferedRecord)));
  };
  size_t piece = 0;
  BufferedRecord* scratch = nullptr;
  for (size_t pieces = kRadixPieces; !scratch && pieces <= kRadixPieces * 4; pieces *= 2) {
    piece = (n + pieces - 1) / pieces;
    scratch = borrowed(piece);
  }
  std::unique_ptr<BufferedRecord[]> own;
  if (!scratch) {
    piece = radix_piece(n);
    own = std::make_unique_for_overwrite<BufferedRecord[]>(piece);
    scratch = own.get();
  }
  for (size_t start = 0; start < n; start += piece) {
    const size_t len = std::min(piece, n - start);
    radix_sort_piece(list + start, len, scratch);
    if (start == 0 || list[start - 1].first <= list[start].first) continue;
    std::memcpy(scratch, list + start, len * sizeof(BufferedRecord));
    size_t front = start, rest = len, out = start + len;
    while (rest != 0) {
      if (front != 0 && list[front - 1].first > scratch[rest - 1].first) {
        list[--out] = list[--front];
      } else {
        list[--out] = scratch[--rest];
      }
    }
  }
}

void Sorter::radix_sort_piece(BufferedRecord* list, size_t n, BufferedRecord* scratch) {
  auto key = [](const BufferedRecord& r) { return static_cast<uint64_t>(r.first) ^ (uint64_t{1} << 63); };
  static thread_local size_t count[8][256];
  std::memset(count, 0, sizeof count);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = key(list[i]);
    for (unsigned b = 0; b < 8; ++b) ++count[b][(k >> (8 * b)) & 0xff];
  }
  BufferedRecord* from = list;
  BufferedRecord* to = scratch;
  const uint64_t k0 = key(list[0]);
  for (unsigned b = 0; b < 8; ++b) {
    if (count[b][(k0 >> (8 * b)) & 0xff] == n) continue;
    size_t at[256];
    size_t sum = 0;
    for (unsigned d = 0; d < 256; ++d) {
      at[d] = sum;
      sum += count[b][d];
    }
    for (size_t i = 0; i < n; ++i) to[at[(key(from[i]) >> (8 * b)) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != list) std::memcpy(list, from, n * sizeof(BufferedRecord));
}

Result<void> Sorter::sort_buffer() {
  // One integer decides the order: counted into place instead of compared,
  // when the scratch list the passes need still fits in the budget.
  if (order_.simple() && order_.compared() == 1 && integer_first_ && records_.size() >= kRadixMinRecords &&
      buffered_bytes() + radix_piece(records_.size()) * sizeof(BufferedRecord) <= max_buffer_size_) {
    radix_sort_by_first();
    return take_order_error();
  }
  if (order_.simple() && order_.compared() > 0 && integer_first_) {
    // Ascending binary order with an integer first key everywhere: that
    // integer decides, and only a tie looks at the other key columns.
    const size_t key_len = order_.key_len(), compared = order_.compared();
    const bool more = compared > 1;
    sort_records([&](const BufferedRecord& a, const BufferedRecord& b) -> int {
      if (a.first != b.first) return a.first < b.first ? -1 : 1;
      if (!more) return 0;
      if (a.bare() && b.bare()) {
        for (size_t i = 1; i < compared; ++i) {
          const int64_t x = a.bare_int(i), y = b.bare_int(i);
          if (x != y) return x < y ? -1 : 1;
        }
        return 0;
      }
      ValueRef sa[kMaxIntKey], sb[kMaxIntKey];
      const std::weak_ordering c = order_.compare(a.key(key_len, sa), b.key(key_len, sb));
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    });
  } else if (order_.simple() && order_.compared() > 0 && text_first_) {
    // Texts first everywhere, under the binary order: their prefixes
    // decide most pairs without a look into the arena.
    const bool more = order_.compared() > 1;
    sort_records([this, more](const BufferedRecord& a, const BufferedRecord& b) -> int {
      const uint64_t x = static_cast<uint64_t>(a.first), y = static_cast<uint64_t>(b.first);
      if (x != y) return x < y ? -1 : 1;
      // The prefixes tie: the texts go on from their ninth byte.
      const int t = compare_text_from(a.keyed()[0].as_text(), b.keyed()[0].as_text(), 8);
      if (t != 0 || !more) return t;
      const std::weak_ordering c = order_.compare(a.keyed(), b.keyed());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    });
  } else {
    const size_t key_len = order_.key_len();
    sort_records([this, key_len](const BufferedRecord& a, const BufferedRecord& b) -> int {
      ValueRef sa[kMaxIntKey], sb[kMaxIntKey];
      const std::weak_ordering c = order_.compare(a.key(key_len, sa), b.key(key_len, sb));
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    });
  }
  return take_order_error();
}

template <class PayloadOf>
Result<io::Completion> Sorter::write_chunk(size_t count, uint64_t max_payload, uint64_t chunk_size,
                                           PayloadOf payload_of) {
  if (!temp_file_) temp_file_ = QTRY(io::TempFile::with_temp_store(io_, temp_store_));
  const uint64_t read_len = std::max<uint64_t>(max_payload + 9, min_chunk_read_buffer_size_);

  // Each segment is encoded as it is issued, from the record and byte where
  // the one before stopped; entries may straddle two segments.
  size_t next = 0;          // the record being copied
  size_t copied = 0;        // of its varint and payload bytes
  uint8_t head[9];
  size_t head_len = 0;
  auto fill = [&](std::span<uint8_t> out) {
    size_t at = 0;
    while (at < out.size() && next < count) {
      const std::span<const uint8_t> r = payload_of(next);
      const size_t n = r.size();
      // Most entries start and end inside the segment: written whole.
      if (copied == 0 && out.size() - at >= n + 9) {
        at += write_varint(out.subspan(at), n);
        if (n) std::memcpy(out.data() + at, r.data(), n);
        at += n;
        ++next;
        continue;
      }
      if (copied == 0) head_len = write_varint(head, n);
      if (copied < head_len) {
        const size_t k = std::min(head_len - copied, out.size() - at);
        std::memcpy(out.data() + at, head + copied, k);
        at += k;
        copied += k;
        continue;
      }
      const size_t done = copied - head_len;
      const size_t k = std::min(n - done, out.size() - at);
      if (k) std::memcpy(out.data() + at, r.data() + done, k);
      at += k;
      copied += k;
      if (copied == head_len + n) {
        ++next;
        copied = 0;
      }
    }
  };

  auto chunk = std::make_unique<SortedChunk>(temp_file_->file(), next_chunk_offset_, chunk_size,
                                             static_cast<size_t>(std::min<uint64_t>(read_len, SIZE_MAX)));
  io::Completion c = QTRY(chunk->write(max_write_segment_, fill, write_failed_));
  chunks_.push_back(std::move(chunk));
  next_chunk_offset_ += chunk_size;
  return c;
}

Result<std::optional<io::Completion>> Sorter::flush(bool last) {
  using R = std::optional<io::Completion>;
  if (records_.empty()) return R();
  QTRY_VOID(sort_buffer());
  const size_t key_len = order_.key_len();
  io::Completion c = QTRY(write_chunk(records_.size(), max_payload_size_in_buffer_, chunk_bytes_in_buffer_, [&](size_t i) {
    const BufferedRecord& r = records_[i];
    return std::span<const uint8_t>(r.payload(key_len), r.len());
  }));
  integer_first_ = true;
  text_first_ = true;
  ordered_tags_ = true;
  if (last) {
    // The merge reads records back from the chunks alone: the buffer's
    // blocks and list (as large as the budget together) would only sit
    // beside the chunks' read buffers.
    arena_.release();
    records_.release();
  } else {
    records_.clear();
    arena_.reset();
  }
  current_buffer_size_ = 0;
  chunk_bytes_in_buffer_ = 0;
  max_payload_size_in_buffer_ = 0;
  return R(std::move(c));
}

io::IOStep<Unit> Sorter::sort() {
  for (;;) {
    switch (sort_state_) {
      case SortState::Start:
        drop_if_handed_out();
        if (top_n_ != 0) QTRY_VOID(release_top());
        if (distinct_ && !distinct_spilled_) {
          distinct_->sort();
          distinct_out_ = true;
          distinct_pos_ = 0;
          sort_state_ = SortState::Next;
          break;
        }
        if (chunks_.empty()) {
          QTRY_VOID(sort_buffer());
          mem_pos_ = 0;
          sort_state_ = SortState::Next;
        } else {
          sort_state_ = SortState::Flush;
        }
        break;
      case SortState::Flush: {
        sort_state_ = SortState::InitChunkHeap;
        // The last write is waited for even when it has finished, so that a
        // failed completion is reported by whoever waits.
        if (auto c = QTRY(distinct_ ? write_distinct_chunk() : flush(true))) return Step::io(std::move(*c));
        break;
      }
      case SortState::InitChunkHeap:
        QTRY_IO(init_chunk_heap());
        sort_state_ = SortState::Next;
        break;
      case SortState::Next:
        QTRY_IO(next());
        sort_state_ = SortState::Start;
        return Step(Unit{});
    }
  }
}

io::IOStep<Unit> Sorter::init_chunk_heap() {
  for (const auto& c : chunks_) {
    switch (c->io_state()) {
      case SortedChunkIOState::WriteError: return Err(sorter_write_error());
      case SortedChunkIOState::WaitingForWrite: return Err(TolveError::internal("chunks should been written"));
      default: break;
    }
  }
  if (init_chunk_heap_state_ == InitHeapState::IssueReads) {
    std::vector<io::Completion> issued;
    for (const auto& chunk : chunks_) {
      auto r = chunk->read();
      if (!r) {
        QERROR("Failed to read chunk: {}", r.error().to_string());
        for (const io::Completion& c : issued) c.error(CompletionError::aborted());
        if (auto d = io_->drain_completions(issued); !d) return std::unexpected(std::move(d).error());
        return std::unexpected(std::move(r).error());
      }
      if (*r && !finished_ok(**r)) issued.push_back(std::move(**r));
    }
    init_chunk_heap_state_ = InitHeapState::PushRecords;
    on_heap_.assign(chunks_.size(), false);
    merge_.resize(chunks_.size());
    if (!issued.empty()) return Step::io(group_of(issued));
  }
  std::vector<io::Completion> waiting;
  for (size_t i = 0; i < chunks_.size(); ++i) {
    if (on_heap_[i]) continue;
    if (chunks_[i]->io_state() == SortedChunkIOState::WaitingForRead) {
      return Err(TolveError::internal("chunks should have been read"));
    }
    auto r = chunk_entry(i);
    if (!r) return std::unexpected(std::move(r).error());
    if (r->is_io()) {
      waiting.push_back(std::move(r->completions().single));
      continue;
    }
    merge_[i] = std::move(r->value());
    on_heap_[i] = true;
  }
  if (!waiting.empty()) return Step::io(group_of(waiting));
  init_chunk_heap_state_ = InitHeapState::IssueReads;
  on_heap_.clear();
  build_tree();
  handed_out_ = false;
  QTRY_VOID(take_order_error());
  return Step(Unit{});
}

bool Sorter::heap_less(const HeapEntry& a, const HeapEntry& b) const {
  if (a.int_first && b.int_first) {
    if (a.first != b.first) return a.first > b.first;
    if (order_.compared() == 1) return distinct_ ? a.chunk > b.chunk : a.chunk < b.chunk;
  } else if (a.text_first && b.text_first) {
    if (a.first != b.first) return static_cast<uint64_t>(a.first) > static_cast<uint64_t>(b.first);
    if (a.second != b.second) return a.second > b.second;
    // The first sixteen bytes tie (both keys decoded, as text_first
    // tells; zeros past a text's end): two texts no longer than that
    // differ at most in length, and longer ones go on from byte 17.
    const std::string_view x = a.rec->key[0].as_text(), y = b.rec->key[0].as_text();
    const int t = x.size() <= 16 && y.size() <= 16 ? (x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0)
                                                   : compare_text_from(x, y, 16);
    if (t != 0) return t > 0;
    if (order_.compared() == 1) return distinct_ ? a.chunk > b.chunk : a.chunk < b.chunk;
  }
  if (whole_key(*a.rec) && whole_key(*b.rec)) {
    const std::weak_ordering c = order_.compare(a.rec->key.data(), b.rec->key.data());
    if (c != 0) return c > 0;
  }
  // Equal records: the later chunk's first, except that the distinct form
  // takes them in arrival order.
  return distinct_ ? a.chunk > b.chunk : a.chunk < b.chunk;
}

io::IOStep<Sorter::HeapEntry> Sorter::chunk_entry(size_t i) {
  ChunkRecordPtr rec = QTRY_IO(chunks_[i]->next_record(spare_));
  HeapEntry e{nullptr, i};
  if (!rec) {
    chunks_[i]->release_buffer();
    return io::IOResult<HeapEntry>(std::move(e));
  }
  std::span<const uint8_t> payload = rec->payload;
  rec->key.resize(order_.key_len());
  // The record went in whole (the buffer decoded or checked its key): what
  // the matches never ask for is not decoded on the way out.
  const bool simple = order_.simple() && order_.compared() > 0;
  const size_t first_only = simple ? 1 : order_.key_len();
  rec->decoded = first_only;
  int64_t v;
  if (first_only == 1 && leading_small_int(payload, v)) {
    rec->key[0] = ValueRef::integer(v);
    if (simple) {
      e.first = v;
      e.int_first = true;
    }
    e.rec = std::move(rec);
    return io::IOResult<HeapEntry>(std::move(e));
  }
  const RecordHeader h = QTRY(parse_record_header(payload));
  if (auto d = decode_sort_key(payload, h, first_only, rec->key.data()); !d) {
    rec->deferred_error = std::move(d).error();
  } else if (simple && rec->key[0].is_integer()) {
    e.first = rec->key[0].as_integer();
    e.int_first = true;
  } else if (simple && rec->key[0].is_text()) {
    const std::string_view t = rec->key[0].as_text();
    e.first = static_cast<int64_t>(text_prefix(t));
    e.second = t.size() > 8 ? text_prefix(t.substr(8)) : 0;
    e.text_first = true;
  }
  e.rec = std::move(rec);
  return io::IOResult<HeapEntry>(std::move(e));
}

bool Sorter::whole_key(ChunkRecord& r) const {
  if (r.deferred_error) return false;
  const size_t n = order_.key_len();
  if (r.decoded >= n) return true;
  // The decoder walks the header from its start: the values already
  // decoded are decoded again with the rest.
  auto h = parse_record_header(r.payload);
  if (!h) {
    r.deferred_error = std::move(h).error();
    return false;
  }
  if (auto d = decode_sort_key(r.payload, *h, n, r.key.data()); !d) {
    r.deferred_error = std::move(d).error();
    return false;
  }
  r.decoded = n;
  return true;
}

void Sorter::build_tree() {
  const size_t k = merge_.size();
  tree_.assign(std::max<size_t>(k, 1), 0);
  if (k < 2) return;
  // The winner of each node, leaves included, while the matches are played
  // from the bottom up.
  std::vector<uint32_t> won(2 * k);
  for (size_t i = 0; i < k; ++i) won[k + i] = static_cast<uint32_t>(i);
  for (size_t j = k - 1; j >= 1; --j) {
    const uint32_t a = won[2 * j], b = won[2 * j + 1];
    const bool a_first = merge_before(a, b);
    won[j] = a_first ? a : b;
    tree_[j] = a_first ? b : a;
  }
  tree_[0] = won[1];
}

void Sorter::replay(uint32_t i) {
  uint32_t winner = i;
  for (size_t node = (merge_.size() + i) / 2; node >= 1; node /= 2) {
    if (merge_before(tree_[node], winner)) std::swap(tree_[node], winner);
  }
  tree_[0] = winner;
}

void Sorter::set_current(std::span<const uint8_t> payload) {
  if (!current_) current_.emplace();
  current_->borrow(payload);
}

void Sorter::drop_handed_out() {
  records_.clear();
  chunk_bytes_in_buffer_ = 0;
  integer_first_ = true;
  text_first_ = true;
  ordered_tags_ = true;
  mem_pos_ = 0;
  arena_.reset();
}

io::IOStep<Unit> Sorter::next() {
  if (!distinct_) return next_record();
  if (distinct_out_) {
    if (distinct_pos_ >= distinct_->size()) {
      current_.reset();
      distinct_->clear();
      return Step(Unit{});
    }
    set_current(distinct_->sorted(distinct_pos_++));
    return Step(Unit{});
  }
  // Records that went through the buffer: equal ones are neighbours in
  // arrival order, and the last of them is handed out. Each call reads
  // until the record after the one it hands out (called again after a wait,
  // it reads on).
  if (!ahead_started_) {
    QTRY_IO(next_record());
    ahead_started_ = true;
    if (!current_) return Step(Unit{});
    ahead_.assign(current_->get_payload().begin(), current_->get_payload().end());
    has_ahead_ = true;
  }
  for (;;) {
    if (!has_ahead_) {
      current_.reset();
      return Step(Unit{});
    }
    QTRY_IO(next_record());
    if (!current_) {
      has_ahead_ = false;
      set_current(ahead_);
      return Step(Unit{});
    }
    const std::span<const uint8_t> payload = current_->get_payload();
    const bool same = QTRY(same_as_ahead(payload));
    behind_.assign(payload.begin(), payload.end());
    std::swap(behind_, ahead_);
    if (!same) {
      set_current(behind_);
      return Step(Unit{});
    }
  }
}

Result<bool> Sorter::same_as_ahead(std::span<const uint8_t> payload) {
  if (ahead_.size() == payload.size() && std::equal(ahead_.begin(), ahead_.end(), payload.begin())) return true;
  QTRY_VOID(record::values_into(ahead_, ahead_values_));
  QTRY_VOID(record::values_into(payload, current_values_));
  if (ahead_values_.size() != current_values_.size()) return false;
  const std::vector<KeyInfo>& ki = order_.key_info();
  const size_t k = std::min(ki.size(), current_values_.size());
  return compare_immutable(std::span<const ValueRef>(ahead_values_).first(k),
                           std::span<const ValueRef>(current_values_).first(k), std::span<const KeyInfo>(ki).first(k)) == 0;
}

io::IOStep<Unit> Sorter::next_record() {
  if (chunks_.empty()) {
    if (mem_pos_ >= records_.size()) {
      // current() viewed the last record: the buffer is free again.
      current_.reset();
      if (mem_pos_ != 0) drop_handed_out();
      return Step(Unit{});
    }
    // After sorting, consecutive records sit far apart in the arena: ask
    // for a later one now so that its cache miss overlaps this row's work.
    if (mem_pos_ + 8 < records_.size()) {
      const BufferedRecord& ahead = records_[mem_pos_ + 8];
      __builtin_prefetch(ahead.bytes());
      __builtin_prefetch(ahead.payload(order_.key_len()));
    }
    const BufferedRecord& r = records_[mem_pos_++];
    set_current({r.payload(order_.key_len()), r.len()});
    return Step(Unit{});
  }

  // The chunk whose record went out last reads its next one (called again
  // after a wait, it reads on) and plays it up the tree. current() viewed
  // that record, which the read may reuse.
  if (handed_out_) {
    if (current_) current_->invalidate();
    const uint32_t w = tree_[0];
    if (merge_[w].rec) spare_.push_back(std::move(merge_[w].rec));
    auto r = chunk_entry(w);
    if (!r) return std::unexpected(std::move(r).error());
    if (r->is_io()) return Step::io(std::move(r->completions().single));
    merge_[w] = std::move(r->value());
    handed_out_ = false;
    replay(w);
    if (order_.has_error()) [[unlikely]]
      QTRY_VOID(take_order_error());
  }
  HeapEntry& top = merge_[tree_[0]];
  if (!top.rec) {
    current_.reset();
    return Step(Unit{});
  }
  if (top.rec->deferred_error) return std::unexpected(*top.rec->deferred_error);
  set_current(top.rec->payload);
  handed_out_ = true;
  return Step(Unit{});
}

}  // namespace quarn_core::vdbe
