// The distinct set holds records without a length of their own: what it
// hands back (in arrival order and sorted) must be each record's exact
// bytes whatever the shape of its header, and a record replaced by an
// equal one of another length must drop out of the arrival walk.
#include "quarn_core/vdbe/distinct_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/value.h"

namespace quarn_core::vdbe {
namespace {

std::vector<uint8_t> rec(const std::vector<Value>& values) {
  const auto r = ImmutableRecord::from_values(values).value();
  return {r.get_payload().begin(), r.get_payload().end()};
}

std::vector<std::vector<uint8_t>> walk(const DistinctSet& s) {
  std::vector<std::vector<uint8_t>> out;
  DistinctSet::Walk w;
  while (auto r = s.next_arrival(w)) out.emplace_back(r->begin(), r->end());
  return out;
}

// Records whose headers take every form: one-byte and multi-byte header
// sizes and serial types, an empty body, and bodies longer than a block.
TEST(DistinctSet, HandsBackEveryRecordShapeWhole) {
  std::vector<std::vector<Value>> shapes;
  shapes.push_back({Value::integer(0)});
  shapes.push_back({Value(), Value::real(2.5)});
  shapes.push_back({Value::text(std::string(57, 'a'))});    // serial type below 128
  shapes.push_back({Value::text(std::string(58, 'b'))});    // serial type of two bytes
  shapes.push_back({Value::blob(std::vector<uint8_t>(9000, 7))});
  shapes.push_back({Value::blob(std::vector<uint8_t>(70000, 9))});  // longer than a block
  std::vector<Value> wide(130, Value());                   // header size of two bytes
  wide[0] = Value::integer(-1);
  wide[129] = Value::text("end");
  shapes.push_back(wide);

  // Key order of the shapes' second columns: NULL, -1, 0, texts, blobs.
  const size_t order[] = {1, 6, 0, 2, 3, 4, 5};

  DistinctSet s({KeyInfo{}, KeyInfo{}});
  std::vector<std::vector<uint8_t>> want, want_sorted;
  // Enough copies that the records fill several blocks and the slot table
  // grows (re-reading every held record) through several sizes, past one
  // segment of slots.
  auto make = [&](int64_t i, size_t k) {
    std::vector<Value> v{Value::integer(i)};
    v.insert(v.end(), shapes[k].begin(), shapes[k].end());
    return rec(v);
  };
  auto kept = [](int64_t i, size_t k) { return (k != 4 && k != 5) || i % 50 == 0; };
  for (int64_t i = 0; i < 6000; ++i) {
    for (size_t k = 0; k < shapes.size(); ++k) {
      if (!kept(i, k)) continue;
      want.push_back(make(i, k));
      ASSERT_TRUE(s.insert(want.back()).value()) << i;
    }
    for (const size_t k : order) {
      if (kept(i, k)) want_sorted.push_back(make(i, k));
    }
  }
  // Equal again: nothing new, nothing changed.
  for (size_t k = 0; k < want.size(); k += 7) ASSERT_FALSE(s.insert(want[k]).value());
  ASSERT_EQ(s.size(), want.size());
  EXPECT_EQ(walk(s), want);

  s.sort();
  std::vector<std::vector<uint8_t>> got;
  for (size_t i = 0; i < s.size(); ++i) got.emplace_back(s.sorted(i).begin(), s.sorted(i).end());
  EXPECT_EQ(got, want_sorted);
}

// Equal records of other lengths (1 and 1.0, texts equal under RTRIM but
// for their trailing spaces): the last copy is the one held, the first
// drops out of the walk, whether its length takes one byte or two to note.
TEST(DistinctSet, AReplacedRecordLeavesTheArrivalWalk) {
  DistinctSet s({KeyInfo{}, KeyInfo{.collation = CollationSeq::rtrim(), .nulls_order = std::nullopt}});
  const auto a = rec({Value::integer(1), Value::text("x" + std::string(300, ' '))});
  const auto b = rec({Value::integer(2), Value::text("y")});
  const auto a2 = rec({Value::real(1.0), Value::text("x")});
  const auto b2 = rec({Value::real(2.0), Value::text("y" + std::string(200, ' '))});
  const auto c = rec({Value::integer(3), Value()});
  for (const auto* r : {&a, &b, &a2, &b2, &c}) ASSERT_TRUE(s.insert(*r).has_value());
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(walk(s), (std::vector<std::vector<uint8_t>>{a2, b2, c}));
  s.sort();
  EXPECT_EQ(std::vector<uint8_t>(s.sorted(0).begin(), s.sorted(0).end()), a2);
  EXPECT_EQ(std::vector<uint8_t>(s.sorted(2).begin(), s.sorted(2).end()), c);
}

// A payload that goes on past the end its header gives would come back cut
// short: it is refused, in both forms of insert.
TEST(DistinctSet, RefusesBytesPastTheRecordsEnd) {
  DistinctSet s({KeyInfo{}});
  const auto whole = rec({Value::integer(5), Value::text("abc")});
  // The values borrow the record's bytes: read them from the one that
  // stays put, and pass the longer copy as the payload.
  const auto values = record::values(whole).value();
  auto r = whole;
  r.push_back(0);
  const auto added = s.insert(r);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), TolveError::Kind::Corrupt);
  const auto fit = s.add_if_new(r, values, UINT64_MAX);
  ASSERT_FALSE(fit.has_value());
  EXPECT_EQ(s.size(), 0u);
}

// The slot table is about half of a set of short keys: past its first
// segment it must grow a little at a time, not double, or a set just past a
// doubling holds close to twice the slots it needs. 60,000 keys sit just
// past one (65,536 slots at seven eighths full).
TEST(DistinctSet, SlotsStayCloseToTheRecordsHeld) {
  DistinctSet s({KeyInfo{}});
  constexpr int64_t kCount = 60000;
  uint64_t payload_bytes = 0;
  for (int64_t i = 0; i < kCount; ++i) {
    const auto r = rec({Value::integer(i * 7919 % 1000003)});
    payload_bytes += r.size();
    const auto values = record::values(r).value();
    ASSERT_EQ(s.add_if_new(r, values, UINT64_MAX).value(), DistinctSet::Fit::Added) << i;
  }
  EXPECT_EQ(s.size(), static_cast<size_t>(kCount));
  // Records, the unused end of the last block, and under six bytes of slots
  // a record (a doubled table would take almost nine).
  EXPECT_LE(s.memory(), payload_bytes + 64 * 1024 + 6 * kCount);
  // Texts after the integers: the table doubles from a size that is no
  // power of two. Every key of either kind is found again after.
  auto key = [](int64_t i) {
    return i < kCount ? rec({Value::integer(i * 7919 % 1000003)}) : rec({Value::text("t" + std::to_string(i))});
  };
  for (int64_t i = kCount; i < 2 * kCount; ++i) {
    const auto r = key(i);
    const auto values = record::values(r).value();
    ASSERT_EQ(s.add_if_new(r, values, UINT64_MAX).value(), DistinctSet::Fit::Added) << i;
  }
  for (int64_t i = 0; i < 2 * kCount; i += 13) {
    const auto r = key(i);
    const auto values = record::values(r).value();
    ASSERT_EQ(s.add_if_new(r, values, UINT64_MAX).value(), DistinctSet::Fit::Duplicate) << i;
  }
  EXPECT_EQ(s.size(), static_cast<size_t>(2 * kCount));
  // Texts alone grow by half (their hash costs more to take again): 60,000
  // sit just past 65,536 slots too, under seven bytes of slots a record.
  DistinctSet texts({KeyInfo{}});
  payload_bytes = 0;
  for (int64_t i = 0; i < kCount; ++i) {
    const auto r = rec({Value::text("t" + std::to_string(i * 7919 % 1000003))});
    payload_bytes += r.size();
    const auto values = record::values(r).value();
    ASSERT_EQ(texts.add_if_new(r, values, UINT64_MAX).value(), DistinctSet::Fit::Added) << i;
  }
  EXPECT_LE(texts.memory(), payload_bytes + 64 * 1024 + 7 * kCount);
}

}  // namespace
}  // namespace quarn_core::vdbe
