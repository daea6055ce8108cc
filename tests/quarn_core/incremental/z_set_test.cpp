// Row hashes (the persisted identity of state rows), Z-set consolidation
// and seeks, the change sets of a circuit run, and serialised rows.
#include <gtest/gtest.h>

#include "quarn_core/immutable_record.h"
#include "quarn_core/incremental/operator_state.h"
#include "quarn_core/incremental/z_set.h"

namespace quarn_test {
namespace {

namespace inc = quarn_core::incremental;
using quarn_core::SeekOp;
using quarn_core::Value;

// Pins the exact hash texts, digests, storage ids and error messages of the incremental engine, so
// a change to one of these forms fails here. The row tests go from values to hash text, then to a
// UUID and to HashableRow equality. The Z-set tests feed such rows with weights through from_delta
// and read back the merged entries, or the group a seek lands on. The last two cover change sets
// kept by name, and a row's trip through bytes and back. Each test builds its own data, so none
// depends on another having run.
Value text(const char* s) { return Value::text(s); }

// The parts joined by zero bytes.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    // The separator goes in only once out holds something, so an empty first part would get none
    // after it; the parts passed here all begin with a type tag.
    if (!out.empty()) out += '\0';
    out += p;
  }
  return out;
}

TEST(RowHash, TextAndUuid) {
  EXPECT_EQ(inc::hash_text({}), "");
  // One null still leaves a tag, so a row of one null and a row of no values have different texts.
  EXPECT_EQ(inc::hash_text(std::vector<Value>{Value::null()}), "N:");
  const std::vector<Value> row = {Value::integer(7), Value::null(), Value::integer(42), Value::real(1.5), text("ab"),
                                  Value::blob(std::vector<uint8_t>{0x0a, 0xff})};
  // Reals are written as the unsigned decimal of their IEEE 754 bits: 1.5 is 0x3FF8000000000000,
  // which is 4609434218613702656. Blobs become lower-case hex, two digits a byte.
  EXPECT_EQ(inc::hash_text(row), joined({"I:7", "N:", "I:42", "F:4609434218613702656", "T:ab", "B:0aff"}));
  // -0.0 has just the sign bit set, 2^63, so its text differs from that of 0.0 although the two
  // compare equal as numbers.
  EXPECT_EQ(inc::hash_text(std::vector<Value>{Value::real(-0.0), Value::real(0.0), Value::integer(-3)}),
            joined({"F:9223372036854775808", "F:0", "I:-3"}));
  // 1 and 1.0 are different elements.
  EXPECT_EQ(inc::hash_text(std::vector<Value>{Value::real(1.0)}), "F:4607182418800017408");
  // A zero byte inside a text is hashed as it is.
  EXPECT_EQ(inc::hash_text(std::vector<Value>{Value::text(std::string("a\0b", 3))}), std::string("T:a\0b", 5));

  // Version-5 UUIDs in the DNS namespace, as RFC 4122 computes them.
  EXPECT_EQ(inc::Hash128::hash_values({}).to_string(), "4ebd0208-8328-5d69-8c44-ec50939c0967");
  EXPECT_EQ(inc::Hash128::hash_values(std::vector<Value>{Value::null()}).to_string(),
            "4e56a45b-c3f1-5c0f-87a2-662999b689ec");
  const inc::HashableRow r(7, {Value::null(), Value::integer(42), Value::real(1.5), text("ab"),
                               Value::blob(std::vector<uint8_t>{0x0a, 0xff})});
  EXPECT_EQ(r.cached_hash().to_string(), "9ca5e120-5076-56a1-b02d-80b8c45f91b8");
  // The low half is the last eight bytes, b02d80b8c45f91b8, read big-endian as a signed number;
  // the top bit is set, so it is negative.
  EXPECT_EQ(r.cached_hash().low_i64(), -5751799618025320008);

  // Names around the digest's 64-byte blocks, where padding spills into a
  // second block (the namespace takes 16 bytes of the first).
  struct Case {
    std::string name;
    const char* uuid;
  };
  // SHA-1 adds at least 9 bytes of padding and length to the 16 of the namespace and the name.
  // python.org gives 16 + 10 + 9 = 35 bytes, one block; 55 characters give 80, two blocks; 200
  // give 225, four blocks.
  const Case cases[] = {{"python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
                        {std::string(55, 'x'), "4c506c2a-c3a2-508b-b2ce-25c3a06bf481"},
                        {std::string(56, 'y'), "4d280fc6-b05a-5094-b818-94a93e901355"},
                        {std::string(64, 'z'), "e7749742-f7ff-5e30-bdfe-cc3db2284dd2"},
                        {std::string(200, 'w'), "ad215998-332d-5dbd-9a94-4d1818c90425"}};
  for (const auto& c : cases) EXPECT_EQ(inc::uuid_v5_dns(c.name).to_string(), c.uuid) << c.name.size();
}

TEST(RowHash, RowIdentity) {
  const inc::HashableRow a(1, {Value::integer(1)});
  EXPECT_EQ(a, inc::HashableRow(1, {Value::integer(1)}));
  EXPECT_NE(a, inc::HashableRow(2, {Value::integer(1)}));  // the rowid is hashed
  EXPECT_NE(a, inc::HashableRow(1, {Value::real(1.0)}));
  EXPECT_NE(a.cached_hash(), inc::HashableRow(1, {Value::real(1.0)}).cached_hash());
}

TEST(ZSet, Consolidation) {
  const inc::HashableRow r(1, {text("r")});
  const inc::HashableRow s(2, {text("s")});
  EXPECT_TRUE(inc::SimpleZSet::from_delta({{r, 1}, {r, -1}}).entries().empty());
  EXPECT_TRUE(inc::SimpleZSet::from_delta({{r, 0}}).entries().empty());
  // Weights of equal rows add up: r gets 1 + 1 = 2 and s gets -1 + 0 = -1. A negative sum stays as
  // an entry; a sum of zero removes the row, as the two checks above show.
  auto z = inc::SimpleZSet::from_delta({{r, 1}, {r, 1}, {s, -1}, {s, 0}});
  ASSERT_EQ(z.entries().size(), 2u);
  EXPECT_EQ(z.entries().at(r), 2);
  EXPECT_EQ(z.entries().at(s), -1);
  // Ordered by rowid, then values in the engine's order, a prefix first.
  auto ordered = inc::SimpleZSet::from_delta({{inc::HashableRow(5, {text("b")}), 1},
                                              {inc::HashableRow(5, {Value::integer(9), text("x")}), 1},
                                              {inc::HashableRow(5, {Value::integer(9)}), 1},
                                              {inc::HashableRow(-1, {text("z")}), 1}});
  std::vector<std::string> order;
  // Only the values are rendered, so the row with rowid -1 appears as T:z. At rowid 5 the integer
  // 9 sorts before the text b.
  for (const auto& [row, w] : ordered.entries()) order.push_back(inc::hash_text(row.values()));
  EXPECT_EQ(order, (std::vector<std::string>{"T:z", "I:9", joined({"I:9", "T:x"}), "T:b"}));
}

TEST(ZSet, Seek) {
  auto z = inc::SimpleZSet::from_delta({{inc::HashableRow(3, {text("a")}), 1},
                                        {inc::HashableRow(3, {text("b")}), -1},
                                        {inc::HashableRow(6, {text("c")}), 2},
                                        {inc::HashableRow(9, {text("d")}), 1}});
  // Pairs go into a vector, not a map, because two elements can share a rowid and their order is
  // checked too.
  auto rowids = [&](int64_t rowid, SeekOp op) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& [row, w] : z.seek(rowid, op)) out.emplace_back(row.rowid(), w);
    return out;
  };
  using V = std::vector<std::pair<int64_t, int64_t>>;
  // With true only the exact rowid will do: 5 is absent, so the result is empty instead of moving
  // on to 6 as the next check does.
  EXPECT_EQ(rowids(5, SeekOp::ge(true)), V{});
  EXPECT_EQ(rowids(5, SeekOp::ge(false)), (V{{6, 2}}));
  // A seek yields the elements of a single rowid, the nearest that qualifies. Below 5 that is 3,
  // with both its rows, still in ascending value order although the search goes downwards.
  EXPECT_EQ(rowids(5, SeekOp::lt()), (V{{3, 1}, {3, -1}}));
  EXPECT_EQ(rowids(5, SeekOp::le(false)), (V{{3, 1}, {3, -1}}));
  EXPECT_EQ(rowids(6, SeekOp::gt()), (V{{9, 1}}));
  EXPECT_EQ(rowids(6, SeekOp::le(true)), (V{{6, 2}}));
  EXPECT_EQ(rowids(9, SeekOp::gt()), V{});
  EXPECT_EQ(rowids(3, SeekOp::lt()), V{});
}

TEST(ZSet, DeltaSet) {
  inc::DeltaSet set;
  EXPECT_TRUE(set.get("t").empty());
  inc::Delta first;
  first.insert(inc::HashableRow(1, {}), 1);
  inc::Delta second;
  second.insert(inc::HashableRow(2, {}), -1);
  second.insert(inc::HashableRow(3, {}), 1);
  set.insert("t", first);
  set.insert("t", second);
  // The second insert under the same name replaces the first delta; appending would give three
  // changes, starting with rowid 1.
  ASSERT_EQ(set.get("t").changes.size(), 2u);
  EXPECT_EQ(set.get("t").changes[0].first.rowid(), 2);
  EXPECT_TRUE(set.get("T").empty());  // names match exactly
}

TEST(OperatorState, StorageIdsAndSerialisedRows) {
  // The operator id sits above bit 16, the column index above bit 2 and the kind in the low two
  // bits: 3 * 65536 + 5 * 4 + 1 = 196629.
  EXPECT_EQ(inc::storage_id(3, 5, inc::StateKind::MinMax), 196629);
  EXPECT_EQ(inc::storage_id(3, 1, inc::StateKind::Primary), inc::join_right_store(3));
  EXPECT_EQ(inc::join_left_store(3), 196608);
  EXPECT_EQ(inc::storage_id(1, 16383, inc::StateKind::Distinct), (1 << 16) | (16383 << 2) | 2);
  // 16383 is the largest index that fits in 14 bits. 16384 << 2 is 65536, which would run into the
  // operator id's bits and collide with another operator, so it is an error.
  auto too_large = inc::storage_id(1, 16384, inc::StateKind::Distinct);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().text(), "Column index too large");

  const inc::HashableRow row(-4, {Value::null(), Value::integer(1), Value::real(2.5), text("x"),
                                  Value::blob(std::vector<uint8_t>{1, 2})});
  auto blob = inc::serialize_hashable_row(row);
  ASSERT_TRUE(blob.has_value());
  auto back = inc::deserialize_hashable_row(*blob);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, row);

  // Stored bytes are hostile.
  struct Bad {
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // Builds a record without going through serialize_hashable_row, so it can lack a rowid. The
  // payload is copied out because r ends with the lambda.
  auto record = [](std::vector<Value> vs) {
    auto r = quarn_core::ImmutableRecord::from_values(vs);
    return std::vector<uint8_t>(r->get_payload().begin(), r->get_payload().end());
  };
  // The text "1" is not converted to an integer: the first value must already have that type.
  const Bad bad[] = {
      {record({}), "HashableRow blob must contain at least rowid"},
      {record({text("1")}), "First value must be rowid (integer)"},
  };
  for (const auto& b : bad) {
    auto r = inc::deserialize_hashable_row(b.bytes);
    ASSERT_FALSE(r.has_value()) << b.message;
    EXPECT_EQ(r.error().text(), b.message);
  }
  // For bytes that are no valid record only the failure is checked, not its message.
  for (std::vector<uint8_t> junk : {std::vector<uint8_t>{0x05, 0x01}, std::vector<uint8_t>{0xff, 0xff, 0xff}}) {
    EXPECT_FALSE(inc::deserialize_hashable_row(junk).has_value());
  }
}

}  // namespace
}  // namespace quarn_test
