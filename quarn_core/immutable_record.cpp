/*
 * Reads and writes records: a header made of its own size and one serial type per column, followed
 * by the column contents. No column's position is stored, so reaching one means summing the
 * content sizes before it. The functions in `record` walk from the start on each call,
 * ValueIterator keeps its place between calls, and RecordHeader remembers the offsets it has
 * parsed. Writing goes through serialize_into, which sizes the whole record before storing a byte.
 * ImmutableRecord holds the payload and must reset its cached header when the bytes change.
 */
#include "quarn_core/immutable_record.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

#include "quarn_core/serial_type.h"
#include "quarn_core/varint.h"

namespace quarn_core {


namespace {

TolveError invalid_varint() { return TolveError::corrupt("Invalid varint"); }
TolveError header_too_big() { return TolveError::corrupt("Payload too small for indicated header size"); }
TolveError data_too_small() { return TolveError::corrupt("Data section too small for indicated serial type size"); }
TolveError reserved_type(uint64_t st) { return TolveError::corrupt("Invalid serial type: " + std::to_string(st)); }

// Content sizes come from the payload and their sum could wrap to a small, plausible offset;
// sticking at the maximum makes the later bounds check fail instead.
inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The header and body of a payload, bounds already checked.
struct Layout {
  const uint8_t* hdr;      // first serial-type byte
  const uint8_t* hdr_end;  // end of header = start of body
  const uint8_t* body_end;
  size_t body_len() const { return static_cast<size_t>(body_end - hdr_end); }
};

Result<Layout> parse_layout(std::span<const uint8_t> p) {
  auto hs = decode_varint(p.data(), p.size());
  if (hs.len == 0) return Err(invalid_varint());
  // The header size counts its own varint, so a smaller value would put hdr behind hdr_end. For
  // the bytes 03 01 11 05 61 62 the types are 01 and 11 (hex) and the body starts at byte 3.
  if (hs.value < hs.len || hs.value > p.size()) return Err(header_too_big());
  return Layout{p.data() + hs.len, p.data() + hs.value, p.data() + p.size()};
}

// Walks the serial types of a record, summing content sizes.
struct Walker {
  Layout l;
  const uint8_t* h;
  uint64_t offset = 0;  // body offset of the next column

  explicit Walker(const Layout& layout) : l(layout), h(layout.hdr) {}
  bool at_end() const { return h >= l.hdr_end; }
  // Next serial type; the caller has checked at_end().
  Result<uint64_t> next_type() {
    // Bounded by the end of the header, so a varint cut off there is an error and does not run on
    // into the body.
    auto r = decode_varint(h, static_cast<size_t>(l.hdr_end - h));
    if (r.len == 0) return Err(invalid_varint());
    h += r.len;
    return r.value;
  }
  // Skips one column without decoding its value.
  Result<void> skip_one() {
    uint64_t st = QTRY(next_type());
    // A reserved type has no defined content size, so the offset of the columns after it could not
    // be known. The body length is not tested here; decode_one does that when a value is wanted.
    if (serial_type_is_reserved(st)) return Err(reserved_type(st));
    offset = sat_add(offset, serial_type_content_size(st));
    return {};
  }
  // Decodes the next column at the running offset.
  Result<ValueRef> decode_one() {
    uint64_t st = QTRY(next_type());
    if (offset > l.body_len()) return Err(data_too_small());
    std::span<const uint8_t> rest(l.hdr_end + offset, l.body_len() - offset);
    auto [v, n] = QTRY(read_value_serial_type(rest, st));
    offset += n;
    return v;
  }
};

}  // namespace

namespace record {

Result<ValueRef> value(Bytes p, size_t idx) {
  if (p.empty()) return Err(TolveError::internal("Record is invalidated"));
  Walker w(QTRY(parse_layout(p)));
  for (size_t i = 0; i < idx; ++i) {
    if (w.at_end()) return Err(TolveError::internal("Index out of bounds"));
    QTRY_VOID(w.skip_one());
  }
  if (w.at_end()) return Err(TolveError::internal("Index out of bounds"));
  return w.decode_one();
}

// Tells a missing column from a damaged record: no value for an empty payload or a header that
// ends before idx, an error for damage met on the way. It scans only the header first and leaves
// decoding, and the choice of the error, to value().
Result<std::optional<ValueRef>> value_opt(Bytes p, size_t idx) {
  if (p.empty()) return std::optional<ValueRef>();
  Layout l = QTRY(parse_layout(p));
  const uint8_t* h = l.hdr;
  size_t n = 0;
  bool reserved = false;
  while (n <= idx && h < l.hdr_end) {
    auto r = decode_varint(h, static_cast<size_t>(l.hdr_end - h));
    if (r.len == 0) return std::optional<ValueRef>(QTRY(value(p, idx)));  // value() names the damage
    reserved = reserved || serial_type_is_reserved(r.value);
    h += r.len;
    ++n;
  }
  // With a reserved type among the columns passed, value() is still called, because it fails at
  // that type.
  if (n <= idx && !reserved) return std::optional<ValueRef>();
  return std::optional<ValueRef>(QTRY(value(p, idx)));
}

Result<void> values_into(Bytes p, std::vector<ValueRef>& out) {
  out.clear();
  Walker w(QTRY(parse_layout(p)));
  try {
    // Each serial type takes at least one byte, so the header length bounds the column count. The
    // cap keeps a large header from claiming much memory before anything is decoded.
    out.reserve(std::min<size_t>(static_cast<size_t>(w.l.hdr_end - w.l.hdr), 4096));
    while (!w.at_end()) out.push_back(QTRY(w.decode_one()));
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  return {};
}

Result<std::vector<ValueRef>> values(Bytes p) {
  std::vector<ValueRef> out;
  QTRY_VOID(values_into(p, out));
  return out;
}

Result<std::vector<Value>> values_owned(Bytes p) {
  auto refs = QTRY(values(p));
  std::vector<Value> out;
  try {
    out.reserve(refs.size());
    for (const ValueRef& r : refs) out.push_back(r.to_owned());
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  return out;
}

// One walk serves both columns, so i must be less than j: the walk cannot go back, and after
// column i the next one it can decode is i + 1. three_values needs ascending indexes for the same
// reason.
Result<std::pair<ValueRef, ValueRef>> two_values(Bytes p, size_t i, size_t j) {
  Walker w(QTRY(parse_layout(p)));
  auto oob = [] { return TolveError::internal("index out of bound"); };
  for (size_t c = 0; c < i; ++c) {
    if (w.at_end()) return Err(oob());
    QTRY_VOID(w.skip_one());
  }
  if (w.at_end()) return Err(oob());
  ValueRef a = QTRY(w.decode_one());
  for (size_t c = i + 1; c < j; ++c) {
    if (w.at_end()) return Err(oob());
    QTRY_VOID(w.skip_one());
  }
  if (w.at_end()) return Err(oob());
  ValueRef b = QTRY(w.decode_one());
  return std::pair{a, b};
}

Result<std::tuple<ValueRef, ValueRef, ValueRef>> three_values(Bytes p, size_t i, size_t j, size_t k) {
  Walker w(QTRY(parse_layout(p)));
  auto oob = [] { return TolveError::internal("index out of bound"); };
  ValueRef out[3];
  const size_t want[3] = {i, j, k};
  size_t col = 0;
  for (int n = 0; n < 3; ++n) {
    for (; col < want[n]; ++col) {
      if (w.at_end()) return Err(oob());
      QTRY_VOID(w.skip_one());
    }
    if (w.at_end()) return Err(oob());
    out[n] = QTRY(w.decode_one());
    ++col;
  }
  return std::tuple{out[0], out[1], out[2]};
}

// Decodes each column on the way, so damage anywhere in the record is reported, not just in the
// last value. A header without columns gives no value.
Result<std::optional<ValueRef>> last_value(Bytes p) {
  if (p.empty()) return Err(TolveError::internal("Record is invalidated"));
  Walker w(QTRY(parse_layout(p)));
  std::optional<ValueRef> last;
  while (!w.at_end()) last = QTRY(w.decode_one());
  return last;
}

// Columns missing at the end shorten the result and are no error, unlike in value() and
// two_values().
Result<std::vector<ValueRef>> values_range(Bytes p, size_t start, size_t end) {
  Walker w(QTRY(parse_layout(p)));
  std::vector<ValueRef> out;
  try {
    out.reserve(end > start ? std::min<size_t>(end - start, 4096) : 0);
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  for (size_t c = 0; c < start; ++c) {
    if (w.at_end()) return out;
    QTRY_VOID(w.skip_one());
  }
  // decode_one makes the same test, but it does not run when the range is empty or the header ends
  // at `start`; skipped columns that overrun the body are still reported then.
  if (w.offset > w.l.body_len()) return Err(data_too_small());
  for (size_t c = start; c < end && !w.at_end(); ++c) out.push_back(QTRY(w.decode_one()));
  return out;
}

size_t column_count(Bytes p) {
  if (p.empty()) return 0;
  auto l = parse_layout(p);
  if (!l) return 0;
  const uint8_t* h = l->hdr;
  size_t n = 0;
  while (h < l->hdr_end) {
    auto r = decode_varint(h, static_cast<size_t>(l->hdr_end - h));
    if (r.len == 0) break;
    h += r.len;
    ++n;
  }
  return n;
}

// Reads the header alone, as type 0 is NULL. It stops at the first one, so damage behind it goes
// unnoticed.
Result<bool> contains_null(Bytes p) {
  Walker w(QTRY(parse_layout(p)));
  while (!w.at_end()) {
    if (QTRY(w.next_type()) == 0) return true;
  }
  return false;
}

namespace {
// Fetches the values and adds up the sizes, settles the header size, then writes header and body
// into a buffer of exactly that length. The integer 5 and the text ab have types 1 and 17, so
// t_len is 2, hdr 3 and body 3, giving 03 01 11 05 61 62. The fetched values must not point into
// `out`, which is resized and overwritten before they are copied.
template <class Get>
Result<void> serialize_into(std::vector<uint8_t>& out, size_t n, Get get) {
  // Serial types are computed once, and each value is fetched once (a
  // register's fetch is a call): small records keep both on the stack.
  static_assert(std::is_trivially_copyable_v<ValueRef> && std::is_trivially_destructible_v<ValueRef>);
  uint64_t small[16];
  // Left unset until each value is fetched into it.
  alignas(ValueRef) unsigned char small_values[16 * sizeof(ValueRef)];
  std::vector<uint64_t> big;
  std::vector<ValueRef> big_values;
  uint64_t* types = small;
  ValueRef* values = reinterpret_cast<ValueRef*>(small_values);
  try {
    if (n > 16) {
      big.resize(n);
      big_values.resize(n);
      types = big.data();
      values = big_values.data();
    }
    uint64_t t_len = 0, body = 0;
    for (size_t i = 0; i < n; ++i) {
      // Placement new starts the object's life in the raw stack bytes. No destructor is called
      // later, which the assertion above permits.
      new (&values[i]) ValueRef(get(i));
      uint64_t st = serial_type_of(values[i]);
      types[i] = st;
      t_len += st < 0x80 ? 1 : varint_len(st);
      body += serial_type_content_size(st);
    }
    uint64_t hdr;
    // The header size includes its own varint, whose length depends on that size. Up to 126 type
    // bytes one more byte is enough; for 127 the loop goes 127, 128, 129 and stops, since 129
    // takes two bytes and 127 + 2 = 129.
    if (t_len < 127) {
      hdr = t_len + 1;
    } else {
      hdr = t_len;
      for (;;) {
        uint64_t next = t_len + varint_len(hdr);
        if (next == hdr) break;
        hdr = next;
      }
    }
    out.resize(hdr + body);
    uint8_t* w = out.data();
    if (t_len == n && hdr < 0x80) {
      // Every serial type and the header size take one byte each (numbers,
      // NULLs and short texts): stored as bytes, not through the varint
      // writer.
      *w++ = static_cast<uint8_t>(hdr);
      for (size_t i = 0; i < n; ++i) *w++ = static_cast<uint8_t>(types[i]);
    } else {
      w += write_varint(std::span<uint8_t>(w, 9), hdr);
      for (size_t i = 0; i < n; ++i) w += write_varint(std::span<uint8_t>(w, 9), types[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      const ValueRef& v = values[i];
      uint64_t st = types[i];
      // Types 0, 8 and 9 match no branch: NULL, 0 and 1 are told by the type alone and have no
      // body bytes.
      if (st >= 1 && st <= 6) {
        w += write_serial_integer(w, st, static_cast<uint64_t>(v.as_integer()));
      } else if (st == 7) {
        write_be64(w, std::bit_cast<uint64_t>(v.as_float()));
        w += 8;
      } else if (st >= 12) {
        std::string_view b = v.is_text() ? v.as_text()
                                         : std::string_view(reinterpret_cast<const char*>(v.as_blob().data()),
                                                            v.as_blob().size());
        if (!b.empty()) std::memcpy(w, b.data(), b.size());
        w += b.size();
      }
    }
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  } catch (const std::length_error&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  return {};
}

template <class Get>
Result<std::vector<uint8_t>> serialize_with(size_t n, Get get) {
  std::vector<uint8_t> out;
  QTRY_VOID(serialize_into(out, n, get));
  return out;
}
}  // namespace

Result<std::vector<uint8_t>> serialize(std::span<const ValueRef> values) {
  return serialize_with(values.size(), [&](size_t i) { return values[i]; });
}
Result<std::vector<uint8_t>> serialize(std::span<const Value> values) {
  return serialize_with(values.size(), [&](size_t i) { return values[i].as_ref(); });
}
// `get` is called once per index, in ascending order, and what it returns must stay valid until
// the record is written.
Result<std::vector<uint8_t>> serialize_from(size_t n, ValueRef (*get)(const void* ctx, size_t i), const void* ctx) {
  return serialize_with(n, [&](size_t i) { return get(ctx, i); });
}

}  // namespace record

Result<ValueIterator> ValueIterator::create(std::span<const uint8_t> payload) {
  Layout l = QTRY(parse_layout(payload));
  return ValueIterator(l.hdr, l.hdr_end, l.hdr_end, l.body_end);
}

std::optional<Result<ValueRef>> ValueIterator::next() {
  // An error is handed out once and ends the iteration, because the place of the following value
  // is no longer known.
  if (failed_ || hdr_ >= hdr_end_) return std::nullopt;
  auto r = decode_varint(hdr_, static_cast<size_t>(hdr_end_ - hdr_));
  if (r.len == 0) {
    failed_ = true;
    return Result<ValueRef>(Err(invalid_varint()));
  }
  hdr_ += r.len;
  auto v = read_value_serial_type(std::span<const uint8_t>(body_, static_cast<size_t>(body_end_ - body_)), r.value);
  if (!v) {
    failed_ = true;
    return Result<ValueRef>(Err(std::move(v).error()));
  }
  body_ += v->second;
  return Result<ValueRef>(v->first);
}

// Passes over n columns by their header entries alone and moves the body pointer once, after
// checking the sum against the bytes left. Like next(), it consumes what it passes, so n counts
// from the current column.
std::optional<Result<ValueRef>> ValueIterator::nth(size_t n) {
  if (failed_) return std::nullopt;
  uint64_t skip = 0;
  for (size_t i = 0; i < n; ++i) {
    if (hdr_ >= hdr_end_) return std::nullopt;
    auto r = decode_varint(hdr_, static_cast<size_t>(hdr_end_ - hdr_));
    if (r.len == 0) {
      failed_ = true;
      return Result<ValueRef>(Err(invalid_varint()));
    }
    hdr_ += r.len;
    if (serial_type_is_reserved(r.value)) {
      failed_ = true;
      return Result<ValueRef>(Err(reserved_type(r.value)));
    }
    skip = sat_add(skip, serial_type_content_size(r.value));
  }
  if (skip > static_cast<uint64_t>(body_end_ - body_)) {
    failed_ = true;
    return Result<ValueRef>(Err(data_too_small()));
  }
  body_ += skip;
  return next();
}

// Walks the remaining header without moving the iterator. It is an upper bound, since a value that
// fails to decode ends the iteration early.
size_t ValueIterator::size_hint() const {
  size_t n = 0;
  const uint8_t* h = hdr_;
  if (failed_) return 0;
  while (h < hdr_end_) {
    auto r = decode_varint(h, static_cast<size_t>(hdr_end_ - h));
    if (r.len == 0) {
      ++n;  // the malformed varint still yields one (error) item
      break;
    }
    h += r.len;
    ++n;
  }
  return n;
}

// Continues where the last call stopped, so each header byte is parsed once; the state fits one
// payload only and has to be reset for another. Offsets count from the start of the payload: 03 01
// 11 05 61 62 gives type 1 at 3 and type 17 at 4. True means column idx is recorded, false that
// the header ended cleanly before it.
Result<bool> RecordHeader::parse_to(std::span<const uint8_t> p, size_t idx) {
  if (!started_) {
    Layout l = QTRY(parse_layout(p));
    hdr_pos_ = static_cast<size_t>(l.hdr - p.data());
    hdr_end_ = static_cast<size_t>(l.hdr_end - p.data());
    next_offset_ = hdr_end_;
    first_reserved_ = SIZE_MAX;
    bad_varint_ = false;
    started_ = true;
  }
  while (n_ <= idx && hdr_pos_ < hdr_end_ && !bad_varint_) {
    auto r = decode_varint(p.data() + hdr_pos_, hdr_end_ - hdr_pos_);
    if (r.len == 0) {
      bad_varint_ = true;
      break;
    }
    hdr_pos_ += r.len;
    if (serial_type_is_reserved(r.value) && first_reserved_ == SIZE_MAX) first_reserved_ = n_;
    // A reserved type is recorded too, so that the error can quote it later.
    room_for(n_)[n_] = Column{r.value, next_offset_};
    ++n_;
    next_offset_ = sat_add(next_offset_, serial_type_content_size(r.value));
  }
  if (n_ > idx) return true;
  // A walk from the start meets a reserved type before the end of the header.
  if (first_reserved_ != SIZE_MAX) return Err(reserved_type(cols_[first_reserved_].type));
  if (bad_varint_) return Err(invalid_varint());
  return false;
}

Result<ValueRef> RecordHeader::decode(std::span<const uint8_t> p, size_t idx, bool column_texts) const {
  // parse_to succeeds for a column behind a reserved type, so the refusal happens here. SIZE_MAX,
  // meaning none was met, is never below idx.
  if (first_reserved_ < idx) return Err(reserved_type(cols_[first_reserved_].type));
  const Column& c = cols_[idx];
  if (c.offset > p.size()) return Err(data_too_small());
  if (column_texts) {
    if (serial_type_is_reserved(c.type)) {
      return Err(TolveError::corrupt("Reserved serial type: " + std::to_string(c.type)));
    }
    // Odd types from 13 are texts of (type - 13) / 2 bytes. Type 23 needs 5, so with 3 bytes left
    // the error names the text instead of the data section.
    if (c.type >= 13 && (c.type & 1) && (c.type - 13) / 2 > p.size() - c.offset) {
      return Err(TolveError::corrupt("Invalid Text value"));
    }
  }
  auto [v, n] = QTRY(read_value_serial_type(p.subspan(static_cast<size_t>(c.offset)), c.type));
  (void)n;
  return v;
}

Result<ValueRef> RecordHeader::column(std::span<const uint8_t> p, size_t idx) {
  if (p.empty()) return Err(TolveError::internal("Record is invalidated"));
  if (!QTRY(parse_to(p, idx))) return Err(TolveError::internal("Index out of bounds"));
  return decode(p, idx);
}

Result<std::optional<ValueRef>> RecordHeader::column_opt(std::span<const uint8_t> p, size_t idx, bool column_texts) {
  if (p.empty()) return std::optional<ValueRef>();
  numeric::Numeric n;
  ValueRef v;
  // `No` settles nothing about the column; the full parse below then decides between a value, no
  // value and an error.
  switch (try_column(p, idx, n, v)) {
    case FastRead::Number: return std::optional<ValueRef>(ValueRef::numeric(n));
    case FastRead::Value: return std::optional<ValueRef>(v);
    case FastRead::No: break;
  }
  auto has = parse_to(p, idx);
  if (has && !*has) return std::optional<ValueRef>();
  if (!has) {
    // Past the last column of a sound header that parsed whole is "no value".
    if (started_ && !bad_varint_ && first_reserved_ == SIZE_MAX) return std::optional<ValueRef>();
    return Err(std::move(has).error());
  }
  return std::optional<ValueRef>(QTRY(decode(p, idx, column_texts)));
}

Result<ImmutableRecord> ImmutableRecord::create(size_t capacity) {
  ImmutableRecord r;
  try {
    r.payload_.reserve(capacity);
  } catch (const std::exception&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  return r;
}

Result<ImmutableRecord> ImmutableRecord::from_values(std::span<const Value> values) {
  return from_payload(QTRY(record::serialize(values)));
}

Result<ImmutableRecord> ImmutableRecord::from_value_refs(std::span<const ValueRef> values) {
  return from_payload(QTRY(record::serialize(values)));
}

Result<ImmutableRecord> ImmutableRecord::from_registers(size_t n, ValueRef (*get)(const void* ctx, size_t i),
                                                       const void* ctx) {
  return from_payload(QTRY(record::serialize_from(n, get, ctx)));
}

Result<void> ImmutableRecord::assign_from_registers(size_t n, ValueRef (*get)(const void* ctx, size_t i),
                                                    const void* ctx) {
  // The bytes stay: a record made again in its register, as each row's
  // is, has mostly the size it had, and a vector emptied first would be
  // zero-filled again up to it before the writer overwrote every byte.
  header_.reset();
  borrowed_ = nullptr;
  borrowed_len_ = 0;
  auto r = record::serialize_into(payload_, n, [&](size_t i) { return get(ctx, i); });
  // The old bytes may be partly overwritten by now, so the record is emptied rather than left half
  // written.
  if (!r) invalidate();
  return r;
}

Result<void> ImmutableRecord::start_serialization(std::span<const uint8_t> bytes) {
  header_.reset();
  if (borrowed_) {
    // Appending needs bytes of its own.
    std::vector<uint8_t> copy(borrowed_, borrowed_ + borrowed_len_);
    // The copy must be taken first, since invalidating gives up the borrowed pointer.
    invalidate();
    payload_ = std::move(copy);
  }
  size_t need = payload_.size() + bytes.size();
  try {
    // Doubling keeps repeated small appends cheap: with capacity 8, 6 bytes stored and 5 to add,
    // need is 11 and 16 are reserved. The insert below then has room and cannot fail.
    if (need > payload_.capacity()) payload_.reserve(std::max({payload_.capacity() * 2, need, size_t{8}}));
  } catch (const std::exception&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  payload_.insert(payload_.end(), bytes.begin(), bytes.end());
  return {};
}

std::string ImmutableRecord::debug() const {
  std::string out = "ImmutableRecord { payload: [";
  const auto payload = get_payload();
  size_t shown = std::min<size_t>(payload.size(), 20);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += std::to_string(payload[i]);
  }
  out += "]";
  if (payload.size() > 20) out += " ... (" + std::to_string(payload.size()) + " bytes total)";
  return out + " }";
}

}  // namespace quarn_core
