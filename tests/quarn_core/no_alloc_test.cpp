// Decoding a column and comparing a record with a key work on views into
// the payload: no heap allocation on the success path.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "quarn_core/immutable_record.h"
#include "quarn_core/record_compare.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/util.h"
#include "parse_helpers.h"

namespace {
std::atomic<long> g_allocations{0};
thread_local bool g_counting = false;
}  // namespace

// The replaced operators pair malloc with free; GCC, seeing the default
// new-expression's allocation inlined next to free, takes them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too: the engine allocates with it where running out of
// memory must be an error, and its blocks come back through the delete above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {
using namespace quarn_core;

TEST(NoAllocation, ColumnDecodeAndRecordCompare) {
  std::vector<Value> row = {Value::text("some key text"), Value::integer(70000), Value::real(2.5),
                            Value::blob(Value::Blob(40, 1)), Value::null()};
  auto payload = *record::serialize(std::span<const Value>(row));
  std::vector<ValueRef> key = {ValueRef::text("some key text"), ValueRef::integer(70000), ValueRef::real(3.0)};
  std::vector<ValueRef> ikey = {ValueRef::integer(5)};
  std::vector<KeyInfo> ki(3);
  ki[1].collation = CollationSeq::nocase();
  g_allocations = 0;
  g_counting = true;
  auto v = record::value(payload, 3);
  auto o = record::value_opt(payload, 2);
  auto two = record::two_values(payload, 0, 4);
  auto three = record::three_values(payload, 0, 1, 2);
  auto last = record::last_value(payload);
  size_t n = record::column_count(payload);
  auto it = ValueIterator::create(payload);
  size_t seen = 0;
  while (auto x = it->next()) seen += x->has_value();
  auto s = compare_record(RecordCompare::String, payload, key, ki, std::weak_ordering::equivalent);
  auto g = compare_record(RecordCompare::Generic, payload, key, ki, std::weak_ordering::equivalent);
  auto i = compare_record(RecordCompare::Int, payload, ikey, ki, std::weak_ordering::equivalent);
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  ASSERT_TRUE(v && o && two && three && last && s && g && i);
  EXPECT_EQ(v->as_blob().size(), 40u);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(seen, 5u);
  EXPECT_EQ(*s, std::weak_ordering::less);  // 2.5 < 3.0 in the third column
  EXPECT_EQ(*g, *s);
  EXPECT_EQ(*i, std::weak_ordering::greater);  // text sorts after numbers
}

// The planner compares expressions in nested loops.
TEST(NoAllocation, ExpressionEquivalence) {
  auto a = quarn_test::parse_expr("CAST(\"Col\" AS VARCHAR(10)) + lower(x) * 1.0 IN (1, 2e0, 'k') AND y COLLATE nocase");
  auto b = quarn_test::parse_expr("(cast(col AS varchar(20)) + 1.00 * LOWER(x)) IN (1, 2.0, 'k') AND Y COLLATE NOCASE");
  auto c = quarn_test::parse_expr("count(*) FILTER (WHERE [q] BETWEEN 0x10 AND 3) OVER ()");
  g_allocations = 0;
  g_counting = true;
  bool ab = util::exprs_are_equivalent(a, b);
  bool cc = util::exprs_are_equivalent(c, c);
  bool ac = util::exprs_are_equivalent(a, c);
  bool num = util::cmp_numeric_strings("1e400", "2e400");
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_TRUE(ab && cc && num);
  EXPECT_FALSE(ac);
}

}  // namespace
