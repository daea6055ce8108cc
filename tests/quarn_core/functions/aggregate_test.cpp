/*
 * Steps aggregate functions over literal rows and compares the final value as text, with a prefix
 * that tells its type. The helper run covers a whole group: it creates the payload, feeds each row
 * to agg_step and reads the result with agg_payload_value. The payload vector carries the state
 * from step to step, so some tests call these functions directly to plant a broken payload or to
 * read a value midway.
 */
#include "quarn_core/functions/aggregate.h"

#include <gtest/gtest.h>

#include "tests/quarn_core/functions/show_value.h"
#include "tests/quarn_core/test_values.h"

using namespace quarn_core;
using namespace quarn_core::functions;
using namespace quarn_test;

namespace {

AccumulatorFunc agg(AggFunc::Kind k) { return AccumulatorFunc{AggFunc(k)}; }

// Steps `f` over the rows (a NULL register for an empty group) and returns
// the final value, or the first error.
std::string run(AccumulatorFunc f, std::vector<Value> rows, std::optional<Value> second = std::nullopt,
                AggStepEnv env = {}) {
  // An empty group has no payload at all, so its result comes from a separate function.
  if (rows.empty()) return show_value(agg_empty_result(f));
  std::vector<Value> payload = initial_payload(f);
  std::optional<ValueRef> sr;
  if (second) sr = second->as_ref();
  for (const Value& r : rows) {
    // `second` is the same for every row; a null pointer means the aggregate has no second
    // argument.
    auto s = agg_step(f, payload, r.as_ref(), sr ? &*sr : nullptr, env);
    if (!s) return "E:" + s.error().to_string();
  }
  return show_value(agg_payload_value(f, payload));
}

using K = AggFunc::Kind;

}  // namespace

TEST(Aggregate, SumAndTotal) {
  EXPECT_EQ(run(agg(K::Sum), {I(1), I(2)}), "i:3");
  // Integer rows that overflow are an error for Sum, while Total works in reals and goes on.
  EXPECT_EQ(run(agg(K::Sum), {I(INT64_MAX), I(1)}), "E:Runtime error: integer overflow");
  EXPECT_EQ(run(agg(K::Total), {I(INT64_MAX), I(1)}), "r:9.223372036854776e18");
  EXPECT_EQ(run(agg(K::Sum), {T("1"), T("2")}), "i:3");
  EXPECT_EQ(run(agg(K::Sum), {T("1"), T("2.5")}), "r:3.5");
  EXPECT_EQ(run(agg(K::Sum), {T("abc")}), "r:0.0");
  // Unlike integer rows, numbers read from text turn into a real on overflow.
  EXPECT_EQ(run(agg(K::Sum), {T("9223372036854775807"), T("1")}), "r:9.223372036854776e18");
  EXPECT_EQ(run(agg(K::Sum), {R(1e308), R(1e308)}), "r:inf");
  // The two large values reach infinity, and adding minus infinity gives NaN, which is returned as
  // NULL.
  EXPECT_EQ(run(agg(K::Sum), {R(1e308), R(1e308), R(-1.0 / 0.0), I(1)}), "NULL");
  EXPECT_EQ(run(agg(K::Total), {R(1.0 / 0.0), R(-1.0 / 0.0), I(1)}), "NULL");
  // With no non-NULL row Sum is NULL but Total is 0.0, the same as for an empty group.
  EXPECT_EQ(run(agg(K::Sum), {N(), N()}), "NULL");
  EXPECT_EQ(run(agg(K::Total), {N()}), "r:0.0");
  EXPECT_EQ(run(agg(K::Sum), {}), "NULL");
  EXPECT_EQ(run(agg(K::Total), {}), "r:0.0");
  // Compensation: 0.1 ten times is exactly 1.0.
  std::vector<Value> tenths(10, R(0.1));
  // Plain double addition would end at 0.9999999999999999.
  EXPECT_EQ(run(agg(K::Sum), tenths), "r:1.0");
  // Plain addition loses the 1 next to 1e100 and would give 0.0.
  EXPECT_EQ(run(agg(K::Sum), {R(1e100), I(1), R(-1e100)}), "r:1.0");
  // 1 + 0.5 + 2 + 3: text counts by its numeric prefix, and the blob is read as text.
  EXPECT_EQ(run(agg(K::Sum), {I(1), R(0.5), T("2x"), B({'3'})}), "r:6.5");
  // 2^53 + 1 has no exact double, so converting it with plain rounding would give 0.0 here.
  EXPECT_EQ(run(agg(K::Sum), {R(0.0), I((int64_t{1} << 53) + 1), I(-(int64_t{1} << 53))}), "r:1.0");
}

TEST(Aggregate, AvgAndCount) {
  EXPECT_EQ(run(agg(K::Avg), {I(1), I(2)}), "r:1.5");
  EXPECT_EQ(run(agg(K::Avg), {I(1), I(2), I(3)}), "r:2.0");
  // Text without a number adds 0 but still counts as a row: (0 + 4) / 2.
  EXPECT_EQ(run(agg(K::Avg), {T("abc"), I(4)}), "r:2.0");
  EXPECT_EQ(run(agg(K::Avg), {N(), N()}), "NULL");
  EXPECT_EQ(run(agg(K::Avg), {}), "NULL");
  EXPECT_EQ(run(agg(K::Count), {I(1), N(), T("a")}), "i:2");
  // Count0 counts NULL rows too, where Count skips them.
  EXPECT_EQ(run(agg(K::Count0), {I(1), N(), T("a")}), "i:3");
  EXPECT_EQ(run(agg(K::Count), {}), "i:0");
  // Plants the largest count, so a single step overflows without long looping.
  std::vector<Value> p{Value::integer(INT64_MAX)};
  EXPECT_EQ(agg_step(agg(K::Count), p, I(1).as_ref(), nullptr, {}).error().kind(), TolveError::Kind::IntegerOverflow);
  std::vector<Value> bad{T("x")};
  EXPECT_EQ(agg_step(agg(K::Count0), bad, I(1).as_ref(), nullptr, {}).error().to_string(),
            "Internal error: Count0: payload is not an integer");
}

TEST(Aggregate, MinMaxAndGroupConcat) {
  // The two values compare equal, and a tie keeps the first one seen, here the integer.
  EXPECT_EQ(run(agg(K::Max), {I(1), R(1.0)}), "i:1");
  // NULL is skipped, and numbers sort before text and text before blobs.
  EXPECT_EQ(run(agg(K::Min), {T("b"), N(), I(3), B({1})}), "i:3");
  AggStepEnv nocase{CollationSeq::nocase(), {}};
  EXPECT_EQ(run(agg(K::Max), {T("a"), T("A")}, std::nullopt, nocase), "t:a");
  EXPECT_EQ(run(agg(K::Max), {T("a"), T("B")}, std::nullopt, nocase), "t:B");
  // The custom comparison replaces the collation; with the order reversed, Max yields the smallest
  // value.
  AggStepEnv reversed{CollationSeq::binary(), [](const ValueRef& a, const ValueRef& b) -> Result<std::weak_ordering> {
                        return b <=> a;
                      }};
  EXPECT_EQ(run(agg(K::Max), {I(1), I(5), I(3)}, std::nullopt, reversed), "i:1");
  // NULL rows add neither text nor separator, so the leading NULL leaves no stray dash.
  EXPECT_EQ(run(agg(K::GroupConcat), {N(), T("x"), N(), T("y")}, T("-")), "t:x-y");
  // A NULL separator acts as an empty one, while a missing one, as in the next check, means a
  // comma.
  EXPECT_EQ(run(agg(K::GroupConcat), {T("x"), T("y")}, N()), "t:xy");
  EXPECT_EQ(run(agg(K::GroupConcat), {T("x"), I(1), R(2.5), B({'b'})}), "t:x,1,2.5,b");
  EXPECT_EQ(run(agg(K::StringAgg), {N()}, T(";")), "NULL");
}

TEST(Aggregate, JsonAndArray) {
  EXPECT_EQ(run(agg(K::JsonGroupArray), {I(1), N(), T("a")}), "j:[1,null,\"a\"]");
  EXPECT_EQ(run(agg(K::JsonGroupArray), {}), "j:[]");
  EXPECT_EQ(run(agg(K::JsonbGroupArray), {}), "b:0B");
  EXPECT_EQ(run(agg(K::JsonGroupObject), {T("k")}, I(1)), "j:{\"k\":1}");
  EXPECT_EQ(run(agg(K::JsonGroupObject), {}), "j:{}");
  std::vector<Value> p = initial_payload(agg(K::JsonGroupObject));
  EXPECT_EQ(agg_step(agg(K::JsonGroupObject), p, T("k").as_ref(), nullptr, {}).error().to_string(),
            "Internal error: JsonGroupObject/JsonbGroupObject: no value provided");
  EXPECT_EQ(run(agg(K::ArrayAgg), {I(1), N(), T("a")}), "b:0409000F61");
  EXPECT_EQ(run(agg(K::ArrayAgg), {}), "NULL");
  // Slot 0 holds the element count: it claims 3, but one element follows.
  std::vector<Value> broken{I(3), I(1)};
  EXPECT_EQ(agg_payload_value(agg(K::ArrayAgg), broken).error().to_string(),
            "Internal error: ArrayAgg: count (3) exceeds payload length (1)");
}

TEST(Aggregate, OrderedSet) {
  // Both values occur twice; the tie goes to the smaller, not to the first seen.
  EXPECT_EQ(run(agg(K::Mode), {T("b"), T("a"), T("b"), T("a")}), "t:a");
  AggStepEnv nocase{CollationSeq::nocase(), {}};
  // Under this collation "A" and "a" form one group of two, which beats "b".
  EXPECT_EQ(run(agg(K::Mode), {T("A"), T("a"), T("b")}, std::nullopt, nocase), "t:A");
  EXPECT_EQ(run(agg(K::Mode), {N(), N()}), "NULL");
  // Position 0.5 * (4 - 1) = 1.5 lies halfway between the sorted values 2 and 3.
  EXPECT_EQ(run(agg(K::PercentileCont), {I(1), I(2), I(3), I(4)}, R(0.5)), "r:2.5");
  EXPECT_EQ(run(agg(K::PercentileCont), {I(7)}, R(0.5)), "r:7.0");
  EXPECT_EQ(run(agg(K::PercentileCont), {T("a"), T("b")}, R(0.5)), "NULL");
  // Fraction 0 takes the first sorted value, so -0.0 must sort before 0.0 although the two are
  // numerically equal.
  EXPECT_EQ(run(agg(K::PercentileCont), {R(0.0), R(-0.0)}, I(0)), "r:-0.0");
  // Picks an existing value instead of interpolating: 0.5 * 4 = 2, the second in sorted order.
  EXPECT_EQ(run(agg(K::PercentileDisc), {I(4), I(1), I(3), I(2)}, R(0.5)), "i:2");
  EXPECT_EQ(run(agg(K::PercentileDisc), {I(4), I(1), I(3), I(2)}, R(0.0)), "i:1");
  EXPECT_EQ(run(agg(K::PercentileDisc), {I(4), I(1), I(3), I(2)}, R(1.0)), "i:4");
  EXPECT_EQ(run(agg(K::PercentileDisc), {I(4), I(1)}, N()), "NULL");
  EXPECT_EQ(run(agg(K::PercentileCont), {I(4), I(1)}, N()), "NULL");
  EXPECT_EQ(decode_collation_code(collation_code(CollationSeq::locale(7))), CollationSeq::locale(7));
  EXPECT_EQ(decode_collation_code(collation_code(CollationSeq::rtrim())), CollationSeq::rtrim());
  EXPECT_EQ(collation_code(CollationSeq::custom(3)), 0);
}

TEST(Aggregate, RowNumberAndWindows) {
  AccumulatorFunc rn{WindowFunc::RowNumber};
  // Starts from an empty payload, so the first step has to set up the counter itself.
  std::vector<Value> p;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(agg_step(rn, p, N().as_ref(), nullptr, {}));
  EXPECT_EQ(show_value(agg_payload_value(rn, p)), "i:3");
  EXPECT_EQ(agg_step(AccumulatorFunc{WindowFunc::Rank}, p, N().as_ref(), nullptr, {}).error().to_string(),
            "Internal error: window function rank reached runtime dispatch but has no handler");
}

TEST(Aggregate, RunningValueLeavesPayload) {
  std::vector<Value> p = initial_payload(agg(K::Sum));
  for (int i : {1, 2}) ASSERT_TRUE(agg_step(agg(K::Sum), p, I(i).as_ref(), nullptr, {}));
  // Reading the value midway must not change the payload: the next step still builds on 3 and
  // reaches 7.
  EXPECT_EQ(show_value(agg_payload_value(agg(K::Sum), p)), "i:3");
  ASSERT_TRUE(agg_step(agg(K::Sum), p, I(4).as_ref(), nullptr, {}));
  EXPECT_EQ(show_value(agg_payload_value(agg(K::Sum), p)), "i:7");
}

TEST(Aggregate, ValueToBigDecimal) {
  auto dec = [](Value v) {
    auto r = value_to_bigdecimal(v.as_ref());
    return r ? numeric::decimal::format_numeric(*r) : r.error().to_string();
  };
  // Uses the short decimal form of the double, not its long exact binary value.
  EXPECT_EQ(dec(R(0.1)), "0.1");
  EXPECT_EQ(dec(I(INT64_MAX)), "9223372036854775807");
  EXPECT_EQ(dec(N()), "Runtime error: cannot convert to numeric: \"\"");
  // The trailing zero is kept, so the scale of the text survives.
  EXPECT_EQ(dec(T("1.50")), "1.50");
  EXPECT_EQ(dec(T("x1")), "Runtime error: invalid numeric value: \"x1\"");
  EXPECT_EQ(dec(R(1.0 / 0.0)), "Runtime error: invalid numeric value: inf");
  EXPECT_EQ(dec(R(1e20)), dec(T("100000000000000000000")));
  // A blob is decoded as an encoded decimal, so the value must survive the round trip.
  auto blob = numeric::decimal::bigdecimal_to_blob(*numeric::decimal::BigDecimal::parse("-2.25"));
  EXPECT_EQ(dec(B(blob)), "-2.25");
}
