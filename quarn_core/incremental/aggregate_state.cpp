/*
 * Keeps the running figures behind a group's aggregates and moves them between their forms: the
 * value list and blob of the state table, and the results shown in the view row. SumState takes
 * weighted values through add, a negative weight taking back earlier rows, and sum, avg and total
 * derive a result from its parts on demand. to_blob puts the group key in front of what
 * to_value_vector writes; from_blob splits the two again and hands the rest to from_value_vector.
 * The stored list has no field names, so writer and reader must agree on order, and a change to
 * one needs the same change in the other. to_values leaves the state as it is and produces the
 * results in the order of the aggregates given.
 */
#include "quarn_core/incremental/aggregate_state.h"

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "quarn_core/affinity.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/incremental/operator_state.h"

namespace quarn_core::incremental {

namespace {

using Kind = AggregateFunction::Kind;

TolveError internal(std::string m) { return TolveError::internal(std::move(m)); }

// The name a descriptor's messages give each code (0 has no column).
constexpr const char* kCodeNames[] = {"COUNT(*)", "SUM",           "AVG",           "MIN", "MAX",
                                      "COUNT(DISTINCT)", "SUM(DISTINCT)", "AVG(DISTINCT)", "COUNT"};
// A kind's position is the code stored in blobs, and kCodeNames runs parallel to it. Reordering
// would make stored state read as a different aggregate, so a new kind belongs at the end of both
// tables.
constexpr Kind kCodeKinds[] = {Kind::Count, Kind::Sum,         Kind::Avg,         Kind::Min,        Kind::Max,
                               Kind::CountDistinct, Kind::SumDistinct, Kind::AvgDistinct, Kind::CountColumn};

// NaN is written as NULL, which Reader::real turns back into NaN, so a sum that is not a number
// survives being stored and read.
Value real_or_null(double d) { return std::isnan(d) ? Value() : Value::real(d); }

// Reads the values of one aggregate in order, each check with its message.
class Reader {
 public:
  // The position is held by reference because AggregateFunction::from_values advances the same
  // one: the descriptor is read there, its payload here, in turn.
  Reader(std::span<const Value> values, size_t& pos) : values_(values), pos_(pos) {}

  Result<int64_t> integer(std::string_view what) {
    const Value& v = *QTRY(next(what));
    if (!v.is_integer()) return Err(internal(fmt::format("Expected Integer for {}, got {}", what, v.debug())));
    return v.as_integer();
  }
  // A real, or NULL for a sum that is not a number.
  Result<double> real(std::string_view what) {
    const Value& v = *QTRY(next(what));
    if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (!v.is_float()) return Err(internal(fmt::format("Expected Float for {}, got {}", what, v.debug())));
    return v.as_float();
  }
  Result<Value> any(std::string_view what) { return *QTRY(next(what)); }

 private:
  // The pointer leads into the caller's values, and the position moves on before the caller has
  // checked the type. A failed check ends the whole read, so nothing depends on the position after
  // it.
  Result<const Value*> next(std::string_view what) {
    if (pos_ >= values_.size()) return Err(internal(fmt::format("Missing {}", missing_name(what))));
    return &values_[pos_++];
  }
  // "Missing SUM value" for "SUM value"; AVG's messages name the missing
  // value with "value" where its type check does not.
  static std::string missing_name(std::string_view what) {
    if (what == "AVG sum") return "AVG sum value";
    if (what == "AVG count") return "AVG count value";
    return std::string(what);
  }

  std::span<const Value> values_;
  size_t& pos_;
};

// A sum's values after its real and count: the count of real inputs and
// the integer sum.
Result<void> read_sum_rest(Reader& r, std::string_view name, SumState& s) {
  s.reals = QTRY(r.integer(fmt::format("{} real count", name)));
  const int64_t lo = QTRY(r.integer(fmt::format("{} integer sum", name)));
  const int64_t hi = QTRY(r.integer(fmt::format("{} integer sum", name)));
  // The low half goes through uint64_t so that its sign bit is not spread over the high half. With
  // lo = -1 and hi = 0 the sum is 2^64 - 1; with both -1 it is -1.
  s.integers = static_cast<__int128>((static_cast<unsigned __int128>(static_cast<uint64_t>(hi)) << 64) |
                                     static_cast<uint64_t>(lo));
  s.pos_inf = QTRY(r.integer(fmt::format("{} infinity count", name)));
  s.neg_inf = QTRY(r.integer(fmt::format("{} infinity count", name)));
  return {};
}

// Five values in the order read_sum_rest takes them. The 128-bit integer sum is split into its low
// and high 64 bits, as a stored integer holds no more than 64.
void write_sum_rest(std::vector<Value>& out, const SumState& s) {
  out.push_back(Value::integer(s.reals));
  out.push_back(Value::integer(static_cast<int64_t>(static_cast<uint64_t>(s.integers))));
  out.push_back(Value::integer(static_cast<int64_t>(s.integers >> 64)));
  out.push_back(Value::integer(s.pos_inf));
  out.push_back(Value::integer(s.neg_inf));
}

// Absence is told by a null pointer, and nothing is inserted as operator[] would do. The pointer
// holds until that entry is erased or the map goes away.
template <class M>
auto lookup(const M& m, uint32_t c) -> const typename M::mapped_type* {
  auto it = m.find(c);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

int64_t AggregateFunction::code() const {
  for (size_t i = 0; i < std::size(kCodeKinds); ++i) {
    if (kCodeKinds[i] == kind) return static_cast<int64_t>(i);
  }
  // This fallback is also the code of COUNT(*), so a kind has to be listed in kCodeKinds to be
  // stored as itself.
  return 0;
}

// COUNT(*) takes one value and the other kinds two. from_values relies on this to know where the
// aggregate's payload starts.
std::vector<Value> AggregateFunction::to_values() const {
  if (kind == Kind::Count) return {Value::integer(0)};
  return {Value::integer(code()), Value::integer(column)};
}

// Reads one descriptor and leaves the position just behind it; on an error the position stays
// where it was.
Result<AggregateFunction> AggregateFunction::from_values(std::span<const Value> values, size_t& pos) {
  if (pos >= values.size()) return Err(internal("Missing aggregate type code"));
  const Value& c = values[pos];
  // The range is checked before the code is used as an index into the two tables.
  if (!c.is_integer() || c.as_integer() < 0 || c.as_integer() >= static_cast<int64_t>(std::size(kCodeKinds))) {
    return Err(internal(fmt::format("Unknown aggregate type code: {}", c.debug())));
  }
  const auto code = static_cast<size_t>(c.as_integer());
  if (code == 0) {
    pos += 1;
    return AggregateFunction::count();
  }
  if (pos + 1 >= values.size()) return Err(internal(fmt::format("Missing {} column index", kCodeNames[code])));
  const Value& col = values[pos + 1];
  if (!col.is_integer()) {
    return Err(internal(fmt::format("Expected Integer for {} column index, got {}", kCodeNames[code], col.debug())));
  }
  // Columns key the state table within 14 bits.
  if (col.as_integer() < 0 || col.as_integer() > kMaxStateColumn) return Err(internal("Column index too large"));
  pos += 2;
  return AggregateFunction::of(kCodeKinds[code], static_cast<uint32_t>(col.as_integer()));
}

std::string AggregateFunction::debug() const {
  // Indexed by the enumerator's own value, unlike kCodeNames, which goes by the stored code; the
  // two orders differ.
  static constexpr const char* kNames[] = {"Count", "CountDistinct", "Sum", "SumDistinct", "Avg",
                                           "AvgDistinct", "Min", "Max", "CountColumn"};
  const char* name = kNames[static_cast<size_t>(kind)];
  if (kind == Kind::Count) return name;
  return fmt::format("{}({})", name, column);
}

// The total has 128 bits, so it can pass the 64-bit range and come back exactly:
// 9223372036854775807 plus 1 is held as it is, and taking the 1 back gives the first value again.
// The addition is done unsigned because signed overflow is undefined.
void SumState::add_integer(int64_t i, int64_t w) {
  // The product fits 128 bits; the sum wraps as the counts do.
  const auto product = static_cast<unsigned __int128>(static_cast<__int128>(i) * w);
  integers = static_cast<__int128>(static_cast<unsigned __int128>(integers) + product);
}

void SumState::add(const Value& v, int64_t w) {
  if (v.is_null() || w == 0) return;
  // Counts non-NULL inputs of any type, texts without a number included, since this is the divisor
  // of AVG and decides whether SUM is NULL.
  add_wrapping(values, w);
  const auto as_real = [&](double d) {
    add_wrapping(reals, w);
    if (std::isinf(d)) {
      // Infinities are counted instead of added: infinity minus infinity is NaN, so a deleted
      // infinite row could not be taken out of the real part again.
      add_wrapping(d > 0 ? pos_inf : neg_inf, w);
    } else {
      real += d * static_cast<double>(w);
    }
    // Rounding leaves a residue once a large real came and went (1e300 +
    // 2.5 - 1e300 - 2.5 is -2.5): with no finite real input left the part
    // is exactly 0 again.
    if (reals - pos_inf - neg_inf == 0 && !std::isnan(real)) real = 0.0;
  };
  // Integers stay out of the real part, so inserting and deleting them leaves no rounding error.
  if (v.is_integer()) {
    add_integer(v.as_integer(), w);
    return;
  }
  if (v.is_float()) return as_real(v.as_float());
  // Texts and blobs count by their leading number, as the engine's SUM
  // reads them: only a text that is a whole integer stays integer.
  std::string_view bytes;
  if (v.is_text()) {
    bytes = v.as_text().as_str();
  } else {
    const auto& b = v.as_blob();
    bytes = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
  const TextNumber t = try_for_float(bytes);
  // A text such as 'abc' counts as a real 0.0, so a group holding just that text sums to 0.0 and
  // not to NULL or integer 0.
  if (t.kind == TextNumberKind::NoNumber) return as_real(0.0);
  if (!t.is_integer()) return as_real(std::get<double>(t.number));
  const int64_t i = std::get<int64_t>(t.number);
  // A blob goes to the real part even if its bytes spell a whole integer: the text '12' adds
  // integer 12, the same bytes as a blob add 12.0.
  if (v.is_text() && t.kind == TextNumberKind::WholeInteger) {
    add_integer(i, w);
    return;
  }
  as_real(static_cast<double>(i));
}

// The counted infinities decide first, and both signs together give NaN. Otherwise the exact
// integer sum is rounded once, here, and joined to the real part: inputs 5 and 2.5 give 7.5.
double SumState::total() const {
  if (pos_inf > 0 && neg_inf > 0) return std::numeric_limits<double>::quiet_NaN();
  if (pos_inf > 0) return std::numeric_limits<double>::infinity();
  if (neg_inf > 0) return -std::numeric_limits<double>::infinity();
  return real + static_cast<double>(integers);
}

Value SumState::sum() const {
  if (values <= 0 || std::isnan(real) || (pos_inf > 0 && neg_inf > 0)) return Value();
  // The result's type follows the inputs now present: 1 and 2.0 give the real 3.0, and once the
  // 2.0 is deleted the sum is the integer 1.
  if (reals <= 0) {
    // Past 64 bits the engine's SUM stops with "integer overflow"; a view
    // row cannot, so it shows the sum as a real, as total() would.
    if (integers >= std::numeric_limits<int64_t>::min() && integers <= std::numeric_limits<int64_t>::max()) {
      return Value::integer(static_cast<int64_t>(integers));
    }
    return Value::real(static_cast<double>(integers));
  }
  return real_or_null(total());
}

// The result is a real even over integers: 2 and 2 give 2.0. Having no values is ruled out before
// the division.
Value SumState::avg() const {
  if (values <= 0) return Value();
  return real_or_null(total() / static_cast<double>(values));
}

// The column takes the rowid's place, so equal values of two columns give different rows.
HashableRow distinct_value_row(uint32_t column, const Value& v) { return HashableRow(column, {v}); }

// Lists the rows under which a numerically equal value may be keyed, the given value's own
// included: 3 gives 3 and 3.0, while 2.5 or a text gives just itself.
std::vector<HashableRow> distinct_value_rows(uint32_t column, const Value& v) {
  std::optional<int64_t> i;
  if (v.is_integer()) {
    i = v.as_integer();
  } else if (v.is_float()) {
    // NaN fails the comparison with its truncation and infinities fail the range, so both are left
    // without an integer form. The upper bound is exclusive because 2^63 does not fit int64_t.
    const double d = v.as_float();
    // Below 2^63 in magnitude every real holding an integer converts exactly.
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) i = static_cast<int64_t>(d);
  }
  // Converting there and back shows whether the real is equal: 9007199254740993 becomes
  // 9007199254740992.0 and gets one row. The largest int64_t rounds up to 2^63, so the bound has
  // to be tested before the cast back, which would be undefined.
  const double d = i ? static_cast<double>(*i) : 0.0;
  // An integer past 2^53 may have no real of its own value.
  if (!i || d >= 9223372036854775808.0 || static_cast<int64_t>(d) != *i) return {distinct_value_row(column, v)};
  std::vector<HashableRow> rows = {distinct_value_row(column, Value::integer(*i)),
                                   distinct_value_row(column, Value::real(d))};
  // Negative zero compares equal to 0 but has other bits, so it needs a row of its own.
  if (*i == 0) rows.push_back(distinct_value_row(column, Value::real(-0.0)));
  return rows;
}

// Writes the row count, the number of aggregates, then a descriptor and payload per aggregate.
// COUNT(*) over 3 rows with MIN on column 2 being 7 gives 3, 2, 0, 3, 2, 1, 7: code 0 for
// COUNT(*), then code 3, column 2, flag 1 and the value.
std::vector<Value> AggregateState::to_value_vector(std::span<const AggregateFunction> aggregates) const {
  std::vector<Value> out;
  out.push_back(Value::integer(count));
  out.push_back(Value::integer(static_cast<int64_t>(aggregates.size())));
  static const SumState kEmptySum;
  for (const AggregateFunction& a : aggregates) {
    for (Value& v : a.to_values()) out.push_back(std::move(v));
    const uint32_t c = a.column;
    switch (a.kind) {
      // No payload: the row count at the front of the list is its result.
      case Kind::Count: break;
      case Kind::CountColumn:
      case Kind::CountDistinct: {
        const auto* n = lookup(a.kind == Kind::CountColumn ? counts : distinct_counts, c);
        out.push_back(Value::integer(n ? *n : 0));
        break;
      }
      case Kind::Sum:
      case Kind::Avg: {
        const SumState* s = lookup(a.kind == Kind::Sum ? sums : avgs, c);
        if (!s) s = &kEmptySum;
        out.push_back(real_or_null(s->real));
        out.push_back(Value::integer(s->values));
        write_sum_rest(out, *s);
        break;
      }
      case Kind::SumDistinct:
      case Kind::AvgDistinct: {
        const auto* n = lookup(distinct_counts, c);
        const SumState* s = lookup(distinct_sums, c);
        if (!s) s = &kEmptySum;
        // Here the count comes before the real part, the reverse of plain SUM and AVG;
        // from_value_vector reads each in its own order.
        out.push_back(Value::integer(n ? *n : 0));
        out.push_back(real_or_null(s->real));
        write_sum_rest(out, *s);
        break;
      }
      case Kind::Min:
      case Kind::Max: {
        const Value* v = lookup(a.kind == Kind::Min ? mins : maxs, c);
        // The flag tells the reader whether a value follows, so an absent minimum or maximum takes
        // one place instead of two.
        out.push_back(Value::integer(v ? 1 : 0));
        if (v) out.push_back(*v);
        break;
      }
    }
  }
  return out;
}

Result<std::vector<uint8_t>> AggregateState::to_blob(std::span<const AggregateFunction> aggregates,
                                                     std::span<const Value> group_key) const {
  std::vector<Value> values;
  values.reserve(group_key.size() + 2 + 3 * aggregates.size());
  // The key's length goes first because from_blob has no other way to tell where the key ends and
  // the state begins.
  values.push_back(Value::integer(static_cast<int64_t>(group_key.size())));
  values.insert(values.end(), group_key.begin(), group_key.end());
  for (Value& v : to_value_vector(aggregates)) values.push_back(std::move(v));
  return record::serialize(std::span<const Value>(values));
}

Result<AggregateState> AggregateState::from_value_vector(std::span<const Value> values) {
  AggregateState s;
  if (values.empty()) return Err(internal("Aggregate state missing count"));
  if (!values[0].is_integer()) {
    return Err(internal(fmt::format("Expected Integer for count, got {}", values[0].debug())));
  }
  s.count = values[0].as_integer();
  if (values.size() == 1) return Err(internal("Missing number of aggregates"));
  if (!values[1].is_integer()) {
    return Err(internal(fmt::format("Expected Integer for aggregate count, got {}", values[1].debug())));
  }
  // A negative count reads as a huge one: the values run out first.
  const auto n = static_cast<uint64_t>(values[1].as_integer());
  size_t pos = 2;
  Reader r(values, pos);
  for (uint64_t i = 0; i < n; ++i) {
    const AggregateFunction a = QTRY(AggregateFunction::from_values(values, pos));
    const uint32_t c = a.column;
    switch (a.kind) {
      case Kind::Count: break;
      case Kind::CountColumn: s.counts[c] = QTRY(r.integer("COUNT value")); break;
      case Kind::CountDistinct: s.distinct_counts[c] = QTRY(r.integer("COUNT(DISTINCT) value")); break;
      case Kind::Sum:
      case Kind::Avg: {
        const bool is_sum = a.kind == Kind::Sum;
        // A sum that was absent when written comes back as an empty entry. Both show as NULL,
        // since sum and avg return NULL when no values are counted.
        SumState sum;
        sum.real = QTRY(r.real(is_sum ? "SUM value" : "AVG sum"));
        sum.values = QTRY(r.integer(is_sum ? "SUM count" : "AVG count"));
        QTRY_VOID(read_sum_rest(r, is_sum ? "SUM" : "AVG", sum));
        (is_sum ? s.sums : s.avgs)[c] = sum;
        break;
      }
      case Kind::SumDistinct:
      case Kind::AvgDistinct: {
        const char* name = a.kind == Kind::SumDistinct ? "SUM(DISTINCT)" : "AVG(DISTINCT)";
        SumState sum;
        sum.values = QTRY(r.integer(fmt::format("{} count", name)));
        sum.real = QTRY(r.real(fmt::format("{} sum", name)));
        QTRY_VOID(read_sum_rest(r, name, sum));
        // COUNT, SUM and AVG DISTINCT on one column share this count. to_value_vector writes the
        // same number for each of them, so it does not matter which is read last.
        s.distinct_counts[c] = sum.values;
        s.distinct_sums[c] = sum;
        break;
      }
      case Kind::Min:
      case Kind::Max: {
        const bool min = a.kind == Kind::Min;
        const int64_t flag = QTRY(r.integer(min ? "MIN has_value flag" : "MAX has_value flag"));
        // Without an entry in the map, to_values shows NULL.
        if (flag != 1) break;
        Value v = QTRY(r.any(min ? "MIN value" : "MAX value"));
        (min ? s.mins : s.maxs)[c] = std::move(v);
        break;
      }
    }
  }
  return s;
}

Result<std::pair<AggregateState, std::vector<Value>>> AggregateState::from_blob(std::span<const uint8_t> blob) {
  std::vector<Value> values = QTRY(record::values_owned(blob));
  if (values.empty()) return Err(internal("Aggregate state blob is empty"));
  if (!values[0].is_integer()) {
    return Err(internal(fmt::format("Expected Integer for group key count, got {}", values[0].debug())));
  }
  const int64_t k = values[0].as_integer();
  if (k < 0) return Err(internal(fmt::format("Negative group key count: {}", k)));
  const size_t remaining = values.size() - 1;
  // Checked before the key's end is formed, which would otherwise lie beyond the vector. For the
  // values 1, 'x', 3, 1, 0 the key is 'x', and 3, 1, 0 is the state: three rows and one COUNT(*).
  if (static_cast<uint64_t>(k) > remaining) {
    return Err(internal(
        fmt::format("Blob too short: expected at least {} values for group key, got {}", k, remaining)));
  }
  const auto key_end = values.begin() + 1 + k;
  AggregateState state = QTRY(from_value_vector(std::span<const Value>(key_end, values.end())));
  // The key can be moved out because the state was read from the values behind it, and the two
  // ranges do not overlap.
  std::vector<Value> key(std::make_move_iterator(values.begin() + 1), std::make_move_iterator(key_end));
  return std::pair{std::move(state), std::move(key)};
}

// Where the state has no entry for a column, counts give 0 and the other aggregates NULL, which is
// what SQL shows over no rows.
std::vector<Value> AggregateState::to_values(std::span<const AggregateFunction> aggregates) const {
  std::vector<Value> out;
  out.reserve(aggregates.size());
  for (const AggregateFunction& a : aggregates) {
    const uint32_t c = a.column;
    switch (a.kind) {
      case Kind::Count: out.push_back(Value::integer(count)); break;
      case Kind::CountColumn:
      case Kind::CountDistinct: {
        const auto* n = lookup(a.kind == Kind::CountColumn ? counts : distinct_counts, c);
        out.push_back(Value::integer(n ? *n : 0));
        break;
      }
      case Kind::Sum:
      case Kind::Avg: {
        const SumState* s = lookup(a.kind == Kind::Sum ? sums : avgs, c);
        out.push_back(!s ? Value() : a.kind == Kind::Sum ? s->sum() : s->avg());
        break;
      }
      case Kind::SumDistinct:
      case Kind::AvgDistinct: {
        const SumState* s = lookup(distinct_sums, c);
        const auto* n = lookup(distinct_counts, c);
        // The distinct count is the number of values summed (as the blob
        // writes an absent sum: empty).
        SumState d = s ? *s : SumState{};
        d.values = n ? *n : 0;
        out.push_back(a.kind == Kind::SumDistinct ? d.sum() : d.avg());
        break;
      }
      case Kind::Min:
      case Kind::Max: {
        const Value* v = lookup(a.kind == Kind::Min ? mins : maxs, c);
        out.push_back(v ? *v : Value());
        break;
      }
    }
  }
  return out;
}

}  // namespace quarn_core::incremental
