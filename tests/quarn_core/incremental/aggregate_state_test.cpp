// The aggregate state blob: its layout, what survives a write and a read
// (sums beyond 64 bits, a sum that is not a number), and the error of every
// kind of damage.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarn_core/immutable_record.h"
#include "quarn_core/incremental/aggregate_state.h"

namespace {

namespace inc = quarn_core::incremental;
using quarn_core::Value;
using K = inc::AggregateFunction::Kind;

// Short makers for the value lists below: I, R and T give an integer, a real and a text, and the
// default-made N stands for NULL. Integer and real are kept apart on purpose, since several cases
// differ by storage type alone, such as I(3) given where a real is due.
Value I(int64_t i) { return Value::integer(i); }
Value R(double d) { return Value::real(d); }
Value T(const char* s) { return Value::text(s); }
const Value N;

// Joins the debug text of the values, so two whole lists compare in one assertion and a failure
// prints both. The text names the storage type as well as the number.
std::string rendered(const std::vector<Value>& values) {
  std::string out;
  for (const auto& v : values) out += v.debug() + ";";
  return out;
}

// Writes the state with to_blob and decodes the bytes as a plain record, not through from_blob.
// The layout test therefore pins the stored order itself, which a write and read through the same
// class could not show.
std::vector<Value> blob_values(const inc::AggregateState& s, const std::vector<inc::AggregateFunction>& aggs,
                               const std::vector<Value>& key) {
  auto blob = s.to_blob(aggs, key);
  EXPECT_TRUE(blob.has_value());
  auto values = quarn_core::record::values_owned(*blob);
  EXPECT_TRUE(values.has_value());
  return *values;
}

// Expected lists read in this order: the key count and the key values, the row count, the number
// of aggregates, then one descriptor per aggregate. A descriptor starts with its type code; apart
// from COUNT(*), whose code 0 stands alone, the column index follows.
TEST(AggregateStateBlob, Layout) {
  // COUNT(*), AVG(x) GROUP BY a, b with x at input column 2: the sum and
  // the non-NULL count, then the count of reals and the integer part.
  inc::AggregateState s;
  // The count field holds rows and is set by hand, while the average counts its own non-NULL
  // inputs. After the three adds below, one of them NULL, the blob shows 3 for the rows and 2 for
  // the average, with the sum 6.0.
  s.count = 3;
  s.avgs[2].add(R(4.0), 1);
  s.avgs[2].add(N, 1);
  s.avgs[2].add(R(2.0), 1);
  const std::vector<inc::AggregateFunction> aggs = {inc::AggregateFunction::count(),
                                                    inc::AggregateFunction::of(K::Avg, 2)};
  // Read from the left: two key values, 'a' and 7; 3 rows; 2 aggregates; code 0 for COUNT(*); code
  // 2 on column 2 for AVG. Its state is the sum 6.0, the count 2, the count of reals 2, two halves
  // of the integer part, then the positive and the negative infinities.
  EXPECT_EQ(rendered(blob_values(s, aggs, {T("a"), I(7)})),
            rendered({I(2), T("a"), I(7), I(3), I(2), I(0), I(2), I(2), R(6.0), I(2), I(2), I(0), I(0), I(0), I(0)}));
  // Integers apart, in two halves (2^64 + 1); infinities counted apart.
  s.avgs[2].add(I(INT64_MAX), 2);
  s.avgs[2].add(I(3), 1);
  s.avgs[2].add(R(-INFINITY), 2);
  // The average now has 2 + 2 + 1 + 2 = 7 inputs, 4 of them reals. The integers add up to 2 *
  // (2^63 - 1) + 3 = 2^64 + 1, stored as high half 1 and low half 1. The two negative infinities
  // are in the last field, so the finite real sum stays 6.0.
  EXPECT_EQ(rendered(blob_values(s, aggs, {})),
            rendered({I(0), I(3), I(2), I(0), I(2), I(2), R(6.0), I(7), I(4), I(1), I(1), I(0), I(2)}));
  EXPECT_EQ(rendered(blob_values(inc::AggregateState{}, {}, {})), rendered({I(0), I(0), I(0)}));
  // Absent entries are written as empty ones; MIN without a value has no value.
  const std::vector<inc::AggregateFunction> more = {inc::AggregateFunction::of(K::Sum, 1),
                                                    inc::AggregateFunction::of(K::Min, 1),
                                                    inc::AggregateFunction::of(K::CountColumn, 0)};
  // After the three leading numbers come SUM on column 1 (code 3 is MIN) with a zero real sum and
  // six zero integers, MIN on column 1 with flag 0 and no value behind it, and the column count
  // (code 8) on column 0 with 0.
  EXPECT_EQ(rendered(blob_values(inc::AggregateState{}, more, {})),
            rendered({I(0), I(0), I(3), I(1), I(1), R(0.0), I(0), I(0), I(0), I(0), I(0), I(0), I(3), I(1), I(0), I(8),
                      I(0), I(0)}));
}

TEST(AggregateStateBlob, RoundTrip) {
  // Each kind other than COUNT(*) is asked for on columns 0 and 1, while the state below fills
  // most kinds for one column. The round trip thus covers filled and absent entries of a kind side
  // by side.
  std::vector<inc::AggregateFunction> aggs = {inc::AggregateFunction::count()};
  for (K k : {K::CountDistinct, K::Sum, K::SumDistinct, K::Avg, K::AvgDistinct, K::Min, K::Max, K::CountColumn}) {
    aggs.push_back(inc::AggregateFunction::of(k, 0));
    aggs.push_back(inc::AggregateFunction::of(k, 1));
  }
  inc::AggregateState s;
  s.count = 5;
  // Column 0: integers whose sum left 64 bits; column 1: infinities.
  s.sums[0].add(I(INT64_MAX), 3);
  s.avgs[0].add(I(10), 2);
  s.distinct_counts[0] = 1;
  // One distinct sum serves two aggregates: SUM(DISTINCT) returns it as the integer INT64_MIN, and
  // AVG(DISTINCT) as the real of the same size.
  s.distinct_sums[0].add(I(INT64_MIN), 1);
  s.mins[0] = Value::blob(std::vector<uint8_t>{0, 1});
  s.maxs[1] = T("z");
  s.counts[1] = 4;
  s.sums[1].add(R(INFINITY), 1);
  s.sums[1].add(R(-INFINITY), 1);
  s.avgs[1].add(R(-INFINITY), 1);
  const std::vector<Value> key = {N, R(1.5), T("k")};
  auto blob = s.to_blob(aggs, key);
  ASSERT_TRUE(blob.has_value());
  auto back = inc::AggregateState::from_blob(*blob);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(rendered(back->second), rendered(key));
  // Results are compared under the same aggregate list that wrote the blob. The literal list after
  // this pins them too, so a mistake made alike before and after the trip would still show.
  EXPECT_EQ(rendered(back->first.to_values(aggs)), rendered(s.to_values(aggs)));
  EXPECT_EQ(rendered(s.to_values(aggs)),
            rendered({I(5), I(1), I(0), R(3.0 * 9223372036854775807.0), N, I(INT64_MIN), N, R(10.0),
                      R(-INFINITY), R(static_cast<double>(INT64_MIN)), N, Value::blob(std::vector<uint8_t>{0, 1}), N,
                      N, T("z"), I(0), I(4)}));
  // The stored sums go on exactly: back inside 64 bits; a sum that is not
  // a number is read back (not refused) and is a number again once one of
  // its infinities is gone.
  back->first.sums[0].add(I(INT64_MAX), -2);
  // Three times INT64_MAX less two leaves one, which fits an integer again, so the sum must come
  // back as an integer and not as a rounded real. Adding 1 to the other sum leaves both its
  // infinities in place, hence it still reads as NULL after the second trip.
  back->first.sums[1].add(I(1), 1);
  const std::vector<inc::AggregateFunction> sums = {inc::AggregateFunction::of(K::Sum, 0),
                                                    inc::AggregateFunction::of(K::Sum, 1)};
  auto again = inc::AggregateState::from_blob(*back->first.to_blob(sums, {}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(rendered(again->first.to_values(sums)), rendered({I(INT64_MAX), N}));
  // A weight of -1 takes the negative infinity out again. This works because infinities are
  // counted and not folded into the real sum, where the two would have become a NaN that no
  // subtraction undoes.
  again->first.sums[1].add(R(-INFINITY), -1);
  EXPECT_EQ(rendered(again->first.to_values(sums)), rendered({I(INT64_MAX), R(INFINITY)}));
}

// These lists go to from_value_vector, so they start at the row count and carry no group key. Most
// take a well-formed start, such as 5 rows, 1 aggregate, a type code and column 0, and then stop
// early or put a value of the wrong type next.
TEST(AggregateStateBlob, DamagedStates) {
  const struct {
    std::vector<Value> values;
    const char* error;
  } cases[] = {
      {{}, "Aggregate state missing count"},
      {{R(1.0)}, "Expected Integer for count, got Numeric(Float(NonNan(1.0)))"},
      {{I(5)}, "Missing number of aggregates"},
      {{I(5), T("2")}, "Expected Integer for aggregate count, got Text(Text { value: \"2\", subtype: Text })"},
      {{I(5), I(1)}, "Missing aggregate type code"},
      {{I(5), I(-1), I(0), I(0)}, "Missing aggregate type code"},
      {{I(5), I(1), I(9)}, "Unknown aggregate type code: Numeric(Integer(9))"},
      {{I(5), I(1), R(0.0)}, "Unknown aggregate type code: Numeric(Float(NonNan(0.0)))"},
      {{I(5), I(1), I(3)}, "Missing MIN column index"},
      {{I(5), I(1), I(3), R(1.5)}, "Expected Integer for MIN column index, got Numeric(Float(NonNan(1.5)))"},
      {{I(5), I(1), I(5), N}, "Expected Integer for COUNT(DISTINCT) column index, got Null"},
      {{I(5), I(1), I(1), I(16384)}, "Column index too large"},
      {{I(5), I(1), I(1), I(0)}, "Missing SUM value"},
      {{I(5), I(1), I(1), I(0), I(3)}, "Expected Float for SUM value, got Numeric(Integer(3))"},
      {{I(5), I(1), I(1), I(0), R(3.0)}, "Missing SUM count"},
      {{I(5), I(1), I(1), I(0), R(3.0), I(1), I(0), I(3)}, "Missing SUM integer sum"},
      {{I(5), I(1), I(1), I(0), R(3.0), I(1), I(0), I(3), I(0), I(0)}, "Missing SUM infinity count"},
      {{I(5), I(1), I(6), I(0), I(1), R(3.0), I(0), I(3), I(0), R(1.0)},
       "Expected Integer for SUM(DISTINCT) infinity count, got Numeric(Float(NonNan(1.0)))"},
      {{I(5), I(1), I(2), I(0), R(1.0)}, "Missing AVG count value"},
      {{I(5), I(1), I(2), I(0)}, "Missing AVG sum value"},
      {{I(5), I(1), I(2), I(0), T("x")}, "Expected Float for AVG sum, got Text(Text { value: \"x\", subtype: Text })"},
      {{I(5), I(1), I(2), I(0), R(1.0), R(1.0)}, "Expected Integer for AVG count, got Numeric(Float(NonNan(1.0)))"},
      {{I(5), I(1), I(3), I(0)}, "Missing MIN has_value flag"},
      {{I(5), I(1), I(4), I(0), R(1.0)}, "Expected Integer for MAX has_value flag, got Numeric(Float(NonNan(1.0)))"},
      {{I(5), I(1), I(4), I(0), I(1)}, "Missing MAX value"},
      {{I(5), I(1), I(5), I(0)}, "Missing COUNT(DISTINCT) value"},
      {{I(5), I(1), I(6), I(0), I(1)}, "Missing SUM(DISTINCT) sum"},
      {{I(5), I(1), I(6), I(0), R(1.0)}, "Expected Integer for SUM(DISTINCT) count, got Numeric(Float(NonNan(1.0)))"},
      {{I(5), I(1), I(7), I(0), I(1), I(1)}, "Expected Float for AVG(DISTINCT) sum, got Numeric(Integer(1))"},
      {{I(5), I(1), I(7), I(0)}, "Missing AVG(DISTINCT) count"},
      {{I(5), I(1), I(8), I(0), N}, "Expected Integer for COUNT value, got Null"},
  };
  for (const auto& c : cases) {
    auto r = inc::AggregateState::from_value_vector(c.values);
    ASSERT_FALSE(r.has_value()) << rendered(c.values);
    // The expected text is searched for inside the full message, so any prefix that to_string puts
    // before it does not matter.
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
  // A MIN without a value is followed by the next descriptor; values past
  // the last aggregate are ignored; [5, 0] is a count alone.
  auto ok = inc::AggregateState::from_value_vector(std::vector<Value>{I(5), I(2), I(3), I(0), I(0), I(0), I(0), T("x")});
  // Traced: 5 rows, 2 aggregates, MIN (3) on column 0 with flag 0, then COUNT(*) (0). The
  // remaining 0 and 'x' are left unread. Had the reader taken a value after flag 0, the second
  // descriptor would start one place late.
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->count, 5);
  // Flag 0 leaves no entry in the map, and to_values then gives NULL for that MIN, so absent and
  // empty mean the same.
  EXPECT_TRUE(ok->mins.empty());
  EXPECT_EQ(rendered(ok->to_values(std::vector{inc::AggregateFunction::of(K::Min, 0)})), rendered({N}));
}

// Whole blobs, with the key in front of the state. The key count decides where the state begins:
// in the list 1, 1 the single key value uses up the record, so the error is the state's missing
// row count and not one about the key.
TEST(AggregateStateBlob, DamagedBlobs) {
  auto record = [](std::vector<Value> v) { return *quarn_core::record::serialize(std::span<const Value>(v)); };
  const struct {
    std::vector<uint8_t> blob;
    const char* error;
  } cases[] = {
      {record({}), "Aggregate state blob is empty"},
      {record({T("1")}), "Expected Integer for group key count, got Text"},
      {record({I(-1), I(0), I(0)}), "Negative group key count: -1"},
      {record({I(2), I(1)}), "Blob too short: expected at least 2 values for group key, got 1"},
      {record({I(1), I(1)}), "Aggregate state missing count"},
      {{0x05, 0x01}, ""},  // a header longer than the record
  };
  for (const auto& c : cases) {
    auto r = inc::AggregateState::from_blob(c.blob);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
