#pragma once
// One row or index key in the SQLite record format: a header-size varint,
// one serial-type varint per column, then the column contents. Readers
// decode in place and hand out ValueRef views into the payload.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "quarn_core/coding.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"
#include "quarn_core/value_ref.h"

namespace quarn_core {

// Functions over bare payload bytes (B-tree cells, multi-version rows).
namespace record {
using Bytes = std::span<const uint8_t>;

Result<ValueRef> value(Bytes payload, size_t idx);
// Nothing for an empty payload or a column past the last; a damaged record
// is an error, not "no value".
Result<std::optional<ValueRef>> value_opt(Bytes payload, size_t idx);
Result<std::vector<ValueRef>> values(Bytes payload);
// As values, into `out` (cleared first, its capacity kept).
Result<void> values_into(Bytes payload, std::vector<ValueRef>& out);
Result<std::vector<Value>> values_owned(Bytes payload);
Result<std::pair<ValueRef, ValueRef>> two_values(Bytes payload, size_t i, size_t j);
Result<std::tuple<ValueRef, ValueRef, ValueRef>> three_values(Bytes payload, size_t i, size_t j, size_t k);
// Nothing for a record with no columns.
Result<std::optional<ValueRef>> last_value(Bytes payload);
Result<std::vector<ValueRef>> values_range(Bytes payload, size_t start, size_t end);
size_t column_count(Bytes payload);
Result<bool> contains_null(Bytes payload);

// Writes a record; the payload is allocated once, exactly sized.
Result<std::vector<uint8_t>> serialize(std::span<const ValueRef> values);
Result<std::vector<uint8_t>> serialize(std::span<const Value> values);
// Any other source of values (interpreter registers): `get(ctx, i)` gives
// value i and is called twice per value, once to size and once to write.
Result<std::vector<uint8_t>> serialize_from(size_t n, ValueRef (*get)(const void* ctx, size_t i), const void* ctx);
}  // namespace record

// Walks the columns of a payload one by one.
class ValueIterator {
 public:
  // Validates the header size ("Payload too small for indicated header size").
  static Result<ValueIterator> create(std::span<const uint8_t> payload);
  // Nothing at the end, and after an error has been yielded.
  std::optional<Result<ValueRef>> next();
  // Skips n values without decoding them, then yields the next one.
  std::optional<Result<ValueRef>> nth(size_t n);
  // The number of serial types left in the header.
  size_t size_hint() const;
  size_t count() const { return size_hint(); }

 private:
  ValueIterator(const uint8_t* h, const uint8_t* he, const uint8_t* b, const uint8_t* be)
      : hdr_(h), hdr_end_(he), body_(b), body_end_(be) {}
  const uint8_t* hdr_;
  const uint8_t* hdr_end_;
  const uint8_t* body_;
  const uint8_t* body_end_;
  bool failed_ = false;
};

// The parsed header of one record: the serial type and the body offset of
// each column. It is parsed lazily, up to the highest column asked for, and
// never twice, so reading all n columns of a row costs O(n), not O(n^2).
// Offsets, not pointers, are kept: the payload may move. Errors are those of
// record::value for the same payload and column.
class RecordHeader {
 public:
  // Forgets the parse (the payload changed). The columns read of it are
  // kept as the next payload's reach (see walk_short_types).
  void reset() {
    if (started_) reach_ = asked_;
    asked_ = 0;
    n_ = 0;
    started_ = false;
  }
  Result<ValueRef> column(std::span<const uint8_t> payload, size_t idx);
  // Nothing for an empty payload or past the last column. With
  // column_texts, the column read itself fails with the texts the Column
  // instruction reports ("Reserved serial type: {}", "Invalid Text value").
  Result<std::optional<ValueRef>> column_opt(std::span<const uint8_t> payload, size_t idx, bool column_texts = false);
  // The common record, read without leaving the caller: a one-byte header
  // size and serial types of one or two bytes (a text or blob of up to
  // 8,185 bytes), the value wholly inside the payload.
  // A number comes back in `num` (kept in registers, not built as a
  // ValueRef), anything else in `out`; No when the general path
  // (column_opt) must answer, damage included. A column of a header parsed
  // past it (every read of a row after its first) costs a load and the
  // decode; the first read walks the serial types up to it.
  enum class FastRead : uint8_t { No, Number, Value };
  [[gnu::always_inline]] inline FastRead try_column(std::span<const uint8_t> payload, size_t idx,
                                                    numeric::Numeric& num, ValueRef& out);

 private:
  // The short serial types up to column idx added to the parse, and
  // column idx's type and offset; false when the general path must go on
  // (the header ends first, a type takes more than two bytes or the header
  // size more than one, or the general parse met a reserved type before
  // idx). A fresh payload is walked at once as far as the columns read of
  // the last one: a scan reads the same columns of every row, and one walk
  // of a row's header costs less than a walk resumed per column. Only what
  // was read counts, not how far the walk went, so that a row whose later
  // column was read (one of the few a filter let through) widens the walk
  // of the next row alone.
  [[gnu::always_inline]] inline bool walk_short_types(std::span<const uint8_t> payload, size_t idx,
                                                         uint64_t& type, uint64_t& offset);
  // Parses serial types until column idx is known or the header ends;
  // true when column idx exists.
  Result<bool> parse_to(std::span<const uint8_t> payload, size_t idx);
  Result<ValueRef> decode(std::span<const uint8_t> payload, size_t idx, bool column_texts = false) const;

  // Content size of each serial type that fits one header byte, by the
  // header byte; the reserved types 10 and 11 and the bytes that start a
  // longer varint (the upper half) read as kNoOneByteType, for the slower
  // walk or the general path to answer: one test per byte tells both.
  static constexpr uint8_t kNoOneByteType = 0xFF;
  static constexpr std::array<uint8_t, 256> kOneByteTypeSize = [] {
    constexpr uint8_t small[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, kNoOneByteType, kNoOneByteType};
    std::array<uint8_t, 256> t{};
    for (size_t k = 0; k < t.size(); ++k) {
      t[k] = k < 12 ? small[k] : k < 0x80 ? static_cast<uint8_t>((k - 12) / 2) : kNoOneByteType;
    }
    return t;
  }();

  struct Column {
    uint64_t type;
    uint64_t offset;  // from the start of the payload, saturated
  };
  // Room for column `idx`: the buffer only grows, so that a cursor's record
  // parsed row after row allocates once.
  Column* room_for(size_t idx) {
    if (cols_.size() <= idx) cols_.resize(std::max<size_t>(idx + 1, 2 * cols_.size()));
    return cols_.data();
  }
  // The parse: cols_[0, n_).
  std::vector<Column> cols_;
  size_t n_ = 0;
  size_t hdr_pos_ = 0;  // next serial type to parse
  size_t hdr_end_ = 0;  // start of the body
  uint64_t next_offset_ = 0;
  size_t first_reserved_ = SIZE_MAX;  // first column of a reserved type
  bool bad_varint_ = false;           // the header breaks after cols_
  bool started_ = false;
  size_t reach_ = 0;  // the columns read of the last payload, up to the highest
  size_t asked_ = 0;  // the same for this one, by the in-place read
};

inline bool RecordHeader::walk_short_types(std::span<const uint8_t> p, size_t idx, uint64_t& type,
                                              uint64_t& offset) {
  // The walk runs on locals: the stores into the parse could alias them. A
  // fresh payload (the first read of each row of a scan) starts from its
  // header size without reading the parse back.
  size_t want = idx + 1;  // the walk stops once it has this many columns
  if (!started_) {
    // A fresh payload: one-byte types from the header's start, a column per
    // byte, so one count bounds the walk; the parse is stored once at the
    // end. Anything else (a two-byte type, a reserved one) leaves the rest
    // to the walk below, from where this one stopped.
    if (p.empty()) return false;
    const uint8_t h = p[0];
    if (h == 0 || h >= 0x80 || h > p.size()) return false;
    hdr_end_ = h;
    first_reserved_ = SIZE_MAX;
    bad_varint_ = false;
    started_ = true;
    want = std::max(want, reach_);
    // A wide row's walk past its first eight columns goes on below, eight
    // one-byte types at a time.
    const size_t all = std::min<size_t>(want, h - 1);
    const size_t k = std::min<size_t>(all, 8);
    Column* cols = k <= cols_.size() ? cols_.data() : room_for(k - 1);
    const uint8_t* b = p.data() + 1;
    uint64_t off = h;
    size_t j = 0;
    for (; j < k; ++j) {
      const uint8_t t = b[j];
      const uint8_t size = kOneByteTypeSize[t];
      if (size == kNoOneByteType) [[unlikely]]
        break;
      cols[j] = Column{t, off};
      off += size;
    }
    n_ = j;
    hdr_pos_ = j + 1;
    next_offset_ = off;
    if (j == all) [[likely]] {
      if (j <= idx) return false;
      type = cols[idx].type;
      offset = cols[idx].offset;
      return true;
    }
  }
  size_t n = n_, pos = hdr_pos_, end = hdr_end_;
  uint64_t off = next_offset_;
  // Each serial type here takes at least a byte: the header bounds the
  // parse. With a one-byte header size and types of at most two bytes the
  // body offset stays below 127 + 127 * 8185, so it needs no overflow check.
  Column* cols = room_for(std::min<size_t>(want - 1, n + (end > pos ? end - pos : 0)));
  // Eight one-byte types at a time while eight more are wanted and the
  // header holds them: a wide row (a read of its last column walks all of
  // them) then pays the bounds and the two-byte test once per eight. A
  // reserved type ends the run where it stands, for the walk below.
  while (n + 8 <= want && pos + 8 <= end) {
    uint64_t word;
    std::memcpy(&word, p.data() + pos, sizeof word);
    if (word & 0x8080808080808080ull) break;
    size_t k = 0;
#pragma GCC unroll 8
    for (; k < 8; ++k) {
      const uint8_t t = p[pos + k];
      const uint8_t size = kOneByteTypeSize[t];
      if (size == kNoOneByteType) [[unlikely]]
        break;
      cols[n + k] = Column{t, off};
      off += size;
    }
    n += k;
    pos += k;
    if (k < 8) break;
  }
  while (n < want && pos < end) {
    uint64_t t = p[pos];
    uint64_t size;
    if (t < 0x80) [[likely]] {
      size = kOneByteTypeSize[t];
      if (size == kNoOneByteType) [[unlikely]]
        break;
      ++pos;
    } else {
      // Two bytes: a text or blob longer than 57 bytes (a grain's blob, a
      // long text), which would otherwise send every later column of the
      // row down the general path. A longer type, or a padded encoding of
      // a small one, is the general parse's.
      if (t == 0x80 || pos + 1 >= end || p[pos + 1] >= 0x80) [[unlikely]]
        break;
      t = (t & 0x7f) << 7 | p[pos + 1];
      size = (t - 12) / 2;
      pos += 2;
    }
    cols[n++] = Column{t, off};
    off += size;
  }
  n_ = n;
  hdr_pos_ = pos;
  next_offset_ = off;
  // A type the walk stopped at past column idx is the general parse's
  // when a later column is asked for.
  if (n <= idx) return false;
  type = cols[idx].type;
  offset = cols[idx].offset;
  return idx < first_reserved_;
}

inline RecordHeader::FastRead RecordHeader::try_column(std::span<const uint8_t> p, size_t idx, numeric::Numeric& num,
                                                      ValueRef& out) {
  uint64_t type, offset;
  asked_ = std::max(asked_, idx + 1);
  if (idx < n_) {
    // Only the general parse meets a reserved type; the columns before it
    // read as usual, the rest are its errors.
    if (idx >= first_reserved_) [[unlikely]]
      return FastRead::No;
    type = cols_[idx].type;
    offset = cols_[idx].offset;
  } else if (!walk_short_types(p, idx, type, offset)) {
    return FastRead::No;
  }
  // Reserved types never get here; a type past the one-byte table is a
  // text's or a blob's.
  const uint64_t need = type < 0x80 ? kOneByteTypeSize[type] : (type - 12) / 2;
  if (offset > p.size() || need > p.size() - offset) return FastRead::No;
  const uint8_t* at = p.data() + offset;
  using numeric::Numeric;
  switch (type) {
    case 0: out = ValueRef::null(); return FastRead::Value;
    case 1: num = Numeric::integer(static_cast<int8_t>(at[0])); return FastRead::Number;
    case 2:
      num = Numeric::integer(static_cast<int16_t>(static_cast<uint16_t>(at[0] << 8 | at[1])));
      return FastRead::Number;
    case 3:
      num = Numeric::integer(static_cast<int32_t>(static_cast<uint32_t>(at[0]) << 24 |
                                                  static_cast<uint32_t>(at[1]) << 16 |
                                                  static_cast<uint32_t>(at[2]) << 8) >>
                             8);
      return FastRead::Number;
    case 4:
      num = Numeric::integer(static_cast<int32_t>(static_cast<uint32_t>(at[0]) << 24 |
                                                  static_cast<uint32_t>(at[1]) << 16 |
                                                  static_cast<uint32_t>(at[2]) << 8 | at[3]));
      return FastRead::Number;
    case 5:
    case 6: {
      uint64_t v = 0;
      for (size_t k = 0; k < need; ++k) v = (v << 8) | at[k];
      const unsigned shift = static_cast<unsigned>(64 - 8 * need);
      num = Numeric::integer(need < 8 ? static_cast<int64_t>(v << shift) >> shift : static_cast<int64_t>(v));
      return FastRead::Number;
    }
    case 7: {
      uint64_t bits;
      std::memcpy(&bits, at, sizeof bits);
      if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
      const double d = std::bit_cast<double>(bits);
      if (d != d) return FastRead::No;  // a stored NaN reads as NULL, the long way
      num = Numeric::from_float(numeric::NonNan::unchecked(d));
      return FastRead::Number;
    }
    case 8: num = Numeric::integer(0); return FastRead::Number;
    case 9: num = Numeric::integer(1); return FastRead::Number;
    default:
      if (type & 1) out = ValueRef::text(std::string_view(reinterpret_cast<const char*>(at), static_cast<size_t>(need)));
      else out = ValueRef::blob(std::span<const uint8_t>(at, static_cast<size_t>(need)));
      return FastRead::Value;
  }
}

// One row or key. Its header parse is kept with it (see RecordHeader); a
// record is read by one thread at a time.
class ImmutableRecord {
 public:
  ImmutableRecord() = default;
  // An empty (invalidated) record with exactly that capacity.
  static Result<ImmutableRecord> create(size_t capacity);
  static Result<ImmutableRecord> from_values(std::span<const Value> values);
  static Result<ImmutableRecord> from_value_refs(std::span<const ValueRef> values);
  // From the interpreter's registers, or any other indexed source:
  // `get(ctx, i)` gives value i and is called twice per value.
  static Result<ImmutableRecord> from_registers(size_t n, ValueRef (*get)(const void* ctx, size_t i), const void* ctx);
  static ImmutableRecord from_payload(std::vector<uint8_t> payload) {
    ImmutableRecord r;
    r.payload_ = std::move(payload);
    return r;
  }
  // Copies and moves always own their bytes: a borrowed view (below) never
  // leaves the record that borrowed it.
  ImmutableRecord(const ImmutableRecord& o) : payload_(o.get_payload().begin(), o.get_payload().end()) {}
  ImmutableRecord(ImmutableRecord&& o) noexcept
      : payload_(o.borrowed_ ? std::vector<uint8_t>(o.get_payload().begin(), o.get_payload().end())
                             : std::move(o.payload_)),
        header_(o.borrowed_ ? RecordHeader{} : std::move(o.header_)) {
    o.invalidate();
  }
  ImmutableRecord& operator=(const ImmutableRecord& o) {
    if (this != &o) {
      const auto bytes = o.get_payload();
      std::vector<uint8_t> copy(bytes.begin(), bytes.end());
      invalidate();
      payload_ = std::move(copy);
    }
    return *this;
  }
  ImmutableRecord& operator=(ImmutableRecord&& o) noexcept {
    if (this != &o) {
      if (o.borrowed_) return *this = static_cast<const ImmutableRecord&>(o);
      borrowed_ = nullptr;
      borrowed_len_ = 0;
      payload_ = std::move(o.payload_);
      header_ = std::move(o.header_);
      o.invalidate();
    }
    return *this;
  }

  // Rewrites this record from registers as from_registers builds one, in
  // the buffer it already has: a register rebuilt per row allocates once.
  // `get` must not read this record.
  Result<void> assign_from_registers(size_t n, ValueRef (*get)(const void* ctx, size_t i), const void* ctx);
  // Appends bytes (a cell's payload into an emptied reusable record).
  Result<void> start_serialization(std::span<const uint8_t> bytes);
  // Shows `bytes` without copying them: the owner (a B-tree cursor showing
  // the cell under it) keeps them alive and unchanged until it invalidates
  // the record. Empty bytes leave the record invalidated.
  void borrow(std::span<const uint8_t> bytes) {
    payload_.clear();
    header_.reset();
    borrowed_ = bytes.empty() ? nullptr : bytes.data();
    borrowed_len_ = bytes.size();
  }
  // Empties the payload, keeping its capacity; the record is invalidated.
  void invalidate() {
    payload_.clear();
    header_.reset();
    borrowed_ = nullptr;
    borrowed_len_ = 0;
  }

  std::span<const uint8_t> get_payload() const {
    return borrowed_ ? std::span<const uint8_t>(borrowed_, borrowed_len_) : std::span<const uint8_t>(payload_);
  }
  std::vector<uint8_t> into_payload() && {
    header_.reset();
    if (borrowed_) {
      std::vector<uint8_t> copy(borrowed_, borrowed_ + borrowed_len_);
      invalidate();
      return copy;
    }
    return std::move(payload_);
  }
  bool is_invalidated() const { return borrowed_ == nullptr && payload_.empty(); }
  size_t capacity() const { return payload_.capacity(); }
  // The payload as a blob value (what a register holding a record shows).
  ValueRef as_blob_ref() const { return ValueRef::blob(get_payload()); }

  // Column idx; the header is parsed once per payload, whatever the order
  // of the columns asked for.
  Result<ValueRef> get_value(size_t idx) const { return header_.column(get_payload(), idx); }
  Result<std::optional<ValueRef>> get_value_opt(size_t idx) const { return header_.column_opt(get_payload(), idx); }
  // Column idx of the common record (see RecordHeader::try_column); No
  // when read_column must answer.
  [[gnu::always_inline]] RecordHeader::FastRead try_read_column(size_t idx, numeric::Numeric& num,
                                                                 ValueRef& out) const {
    return header_.try_column(get_payload(), idx, num, out);
  }
  Result<std::optional<ValueRef>> read_column(size_t idx) const {
    return header_.column_opt(get_payload(), idx, true);
  }
  Result<std::vector<ValueRef>> get_values() const { return record::values(get_payload()); }
  Result<std::pair<ValueRef, ValueRef>> get_two_values(size_t i, size_t j) const {
    return record::two_values(get_payload(), i, j);
  }
  Result<std::vector<ValueRef>> get_values_range(size_t start, size_t end) const {
    return record::values_range(get_payload(), start, end);
  }
  size_t column_count() const { return record::column_count(get_payload()); }
  Result<ValueIterator> iter() const { return ValueIterator::create(get_payload()); }

  // "ImmutableRecord { payload: [1, 2, ...] }", at most 20 bytes shown.
  std::string debug() const;

  friend bool operator==(const ImmutableRecord& a, const ImmutableRecord& b) {
    const auto x = a.get_payload(), y = b.get_payload();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  std::vector<uint8_t> payload_;
  const uint8_t* borrowed_ = nullptr;
  size_t borrowed_len_ = 0;
  mutable RecordHeader header_;
};

}  // namespace quarn_core
