// The compact in-memory rows of a hash table: every value comes back as it
// went in (integers at each width boundary, where a byte too few would
// change the value), also through the bytes a spill file keeps, which are
// read back as hostile; and chains find rows by key, in insertion order,
// after the slots are recomputed from the keys or from given hashes.
#include "quarn_core/vdbe/hash_buckets.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_core::vdbe {
namespace {

// Same kind, same integer-ness, same bytes, same text subtype.
void expect_same(const Value& got, const Value& want, size_t at) {
  ASSERT_EQ(got.kind(), want.kind()) << "value " << at;
  if (want.kind() == Value::Kind::Numeric) {
    ASSERT_EQ(got.is_integer(), want.is_integer()) << "value " << at;
    if (want.is_integer()) {
      EXPECT_EQ(got.as_integer(), want.as_integer()) << "value " << at;
    } else {
      EXPECT_EQ(std::signbit(got.as_float()), std::signbit(want.as_float())) << "value " << at;
      EXPECT_EQ(got.as_float(), want.as_float()) << "value " << at;
    }
  } else if (want.kind() == Value::Kind::Text) {
    EXPECT_EQ(got.as_text().as_str(), want.as_text().as_str()) << "value " << at;
    EXPECT_EQ(got.as_text().is_json(), want.as_text().is_json()) << "value " << at;
  } else if (want.kind() == Value::Kind::Blob) {
    EXPECT_EQ(got.as_blob(), want.as_blob()) << "value " << at;
  }
}

void expect_rows(const HashBuckets& b, const std::vector<HashEntry>& want) {
  ASSERT_EQ(b.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const HashEntry got = b.take(i);
    EXPECT_EQ(got.rowid, want[i].rowid) << i;
    ASSERT_EQ(got.key_values.size(), want[i].key_values.size()) << i;
    ASSERT_EQ(got.payload_values.size(), want[i].payload_values.size()) << i;
    for (size_t k = 0; k < got.key_values.size(); ++k) expect_same(got.key_values[k], want[i].key_values[k], k);
    for (size_t k = 0; k < got.payload_values.size(); ++k) {
      expect_same(got.payload_values[k], want[i].payload_values[k], k);
    }
  }
}

// Each row of `b` goes out as its encoding and comes back whole: into
// another table, decoded alone, and with its accounted size.
void expect_encodings_copy(const HashBuckets& b, const std::vector<HashEntry>& want) {
  HashBuckets copy;
  for (size_t i = 0; i < b.size(); ++i) {
    const auto row = b.encoded(i);
    const auto accounted = HashBuckets::check_encoded(row);
    ASSERT_TRUE(accounted.has_value()) << i << ": " << accounted.error().to_string();
    EXPECT_EQ(*accounted, want[i].accounted_size()) << i;
    EXPECT_EQ(HashBuckets::encoded_rowid(row), want[i].rowid) << i;
    HashEntry alone;
    HashBuckets::decode_encoded(row, alone);
    EXPECT_EQ(alone.key_values, want[i].key_values) << i;
    copy.append_encoded(row, *accounted);
  }
  EXPECT_EQ(copy.accounted_size(), b.accounted_size());
  expect_rows(copy, want);
}

TEST(HashBuckets, ValuesAndRowidsComeBackAsStored) {
  std::vector<Value> values = {Value::null(), Value::real(-0.0), Value::real(1.5), Value::text(""),
                               Value::text(std::string(300, 'x')), Value::text("[1]", TextSubtype::Json),
                               Value::blob(std::vector<uint8_t>{}), Value::blob(std::vector<uint8_t>{0, 255, 7})};
  // Each width's edges and one past them.
  for (int bits : {8, 16, 24, 32, 48}) {
    const int64_t hi = (int64_t{1} << (bits - 1)) - 1, lo = -(int64_t{1} << (bits - 1));
    for (int64_t v : {hi, hi + 1, lo, lo - 1}) values.push_back(Value::integer(v));
  }
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min()}) {
    values.push_back(Value::integer(v));
  }

  HashBuckets b(4);
  const int64_t rowids[] = {0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 300};
  std::vector<HashEntry> added;
  for (size_t i = 0; i < values.size(); ++i) {
    HashEntry e;
    e.key_values = {values[i]};
    e.payload_values = {values[(i + 1) % values.size()], values[i]};
    e.hash = hash_join_key(e.key_values, {});
    e.rowid = rowids[i % std::size(rowids)];
    // Half the rows from their parts, half as entries.
    if (i % 2) {
      b.add(e.hash, e.rowid, e.key_values, e.payload_values);
    } else {
      b.add(e);
    }
    added.push_back(std::move(e));
  }
  expect_rows(b, added);
  expect_encodings_copy(b, added);
}

TEST(HashBuckets, CountsAndRowidsAtTheHeadsEdges) {
  // The one-byte head holds counts below 8 and says whether a rowid
  // follows; past it the head is written out in full.
  struct Shape {
    size_t keys, payload;
  } shapes[] = {{0, 0}, {7, 7}, {8, 0}, {1, 8}, {3, 20}};
  HashBuckets b(16);
  std::vector<HashEntry> added;
  for (const Shape& sh : shapes) {
    for (int64_t rowid : {int64_t{0}, int64_t{5}, int64_t{-7}}) {
      HashEntry e;
      for (size_t k = 0; k < sh.keys; ++k) e.key_values.push_back(Value::integer(static_cast<int64_t>(k) * 1000));
      for (size_t k = 0; k < sh.payload; ++k) e.payload_values.push_back(Value::text(std::string(k, 'p')));
      e.rowid = rowid;
      e.hash = hash_join_key(e.key_values, {});
      b.add(e);
      added.push_back(std::move(e));
    }
  }
  expect_rows(b, added);
  expect_encodings_copy(b, added);
}

// A probe's one integer key is compared with a row's key as stored, past a
// rowid of any length: it must answer as the general equality does for
// integers of every stored width, reals (equal only when exact), texts,
// NULL and rows of two keys; and the rowid read alone is the row's. A
// build row of one integer key written without values to walk is the
// row append() writes, byte for byte, with the same accounted size.
TEST(HashBuckets, AnIntegerKeyMatchesAsTheGeneralEqualityDoes) {
  const int64_t ints[] = {0,          1,          -1,         127,        128,         -129,
                          32767,      32768,      -32769,     1 << 23,    int64_t{1} << 31,
                          -(int64_t{1} << 31) - 1, int64_t{1} << 47,     int64_t{1} << 48,
                          INT64_MAX,  INT64_MIN,  5};
  std::vector<std::vector<Value>> keys;
  for (const int64_t i : ints) keys.push_back({Value::integer(i)});
  keys.push_back({Value::real(5.0)});
  keys.push_back({Value::real(5.5)});
  keys.push_back({Value::real(9223372036854775808.0)});
  keys.push_back({Value::text("5")});
  keys.push_back({Value()});
  keys.push_back({Value::integer(5), Value::integer(5)});
  const int64_t rowids[] = {0, 3, 300, -7, INT64_MAX};
  HashBuckets b(8);
  std::vector<int64_t> want_rowids;
  for (size_t k = 0; k < keys.size(); ++k) {
    const int64_t rowid = rowids[k % std::size(rowids)];
    b.add(hash_join_key(keys[k], {}), rowid, keys[k], {});
    want_rowids.push_back(rowid);
  }
  HashBuckets general, direct;
  for (const int64_t i : ints) {
    for (const int64_t rowid : rowids) {
      const std::vector<Value> key = {Value::integer(i)};
      general.append(static_cast<uint32_t>(i), rowid, key, {});
      direct.append_integer(static_cast<uint32_t>(i), rowid, i);
      const size_t at = general.size() - 1;
      const auto a = general.encoded(at), d = direct.encoded(at);
      EXPECT_TRUE(std::equal(a.begin(), a.end(), d.begin(), d.end())) << i << " rowid " << rowid;
    }
  }
  EXPECT_EQ(direct.accounted_size(), general.accounted_size());
  general.relink_kept(16);
  direct.relink_kept(16);
  for (const int64_t i : ints) EXPECT_EQ(direct.first(static_cast<uint32_t>(i)), general.first(static_cast<uint32_t>(i)));
  for (uint32_t row = 0; row < b.size(); ++row) {
    EXPECT_EQ(b.rowid(row), want_rowids[row]) << row;
    for (const int64_t probe : ints) {
      const ValueRef p = ValueRef::integer(probe);
      const bool want = keys[row].size() == 1 && values_equal(keys[row][0].as_ref(), p, CollationSeq::binary());
      EXPECT_EQ(b.matches_integer(row, probe, {}), want) << "row " << row << ", key " << probe;
      EXPECT_EQ(b.matches(row, std::span<const ValueRef>(&p, 1), {}), want) << "row " << row << ", key " << probe;
    }
  }
}

TEST(HashBuckets, PayloadValuesAKeyHoldsComeBackExactly) {
  // A payload value equal to one of the first keys is kept as a byte that
  // names the key; values equal only under comparison (1 and 1.0, 0.0 and
  // -0.0, a text and a JSON text or a blob of the same bytes) are not it.
  const std::vector<Value> keys = {Value::integer(1),  Value::real(0.0),          Value::text("ab"),
                                   Value::blob({7, 8}), Value::integer(123456789), Value::text("late")};
  const std::vector<Value> near = {Value::real(1.0), Value::real(-0.0), Value::text("ab", TextSubtype::Json),
                                   Value::blob({'a', 'b'}), Value::text("ab "), Value::null()};
  HashBuckets b(4);
  std::vector<HashEntry> added;
  // Each key again as payload, behind zero to nine other values: past the
  // first eight payload values, and for keys past the first four, the value
  // is written out, and reads back the same.
  for (size_t pad : {size_t{0}, size_t{3}, size_t{9}}) {
    HashEntry e;
    e.key_values = keys;
    for (size_t k = 0; k < pad; ++k) e.payload_values.push_back(near[k % near.size()]);
    for (const Value& v : keys) e.payload_values.push_back(v);
    e.rowid = static_cast<int64_t>(pad);
    e.hash = hash_join_key(e.key_values, {});
    b.add(e);
    added.push_back(std::move(e));
  }
  HashEntry others;
  others.key_values = keys;
  others.payload_values = near;
  others.hash = hash_join_key(others.key_values, {});
  b.add(others);
  added.push_back(std::move(others));
  expect_rows(b, added);
  expect_encodings_copy(b, added);

  // A shared integer takes one byte where a copy takes its tag and width.
  HashBuckets sized;
  const Value key = Value::integer(100000);
  sized.add(0, 0, std::span(&key, 1), std::span(&key, 1));
  const Value other = Value::integer(100001);
  sized.add(0, 0, std::span(&key, 1), std::span(&other, 1));
  EXPECT_EQ(sized.encoded(0).size() + 3, sized.encoded(1).size());
}

// A spill record as the probe side writes it, through the general encoder
// and through the integer one, which must give the same bytes; its row
// reads back with the same values, rowid and accounted size, however short
// or long its integers and whichever payload value the key holds.
TEST(HashBuckets, IntegerRecordsAreTheGeneralRecordsByteForByte) {
  const int64_t big = std::numeric_limits<int64_t>::max(), small = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t rowid, key;
    std::vector<int64_t> payload;
  } cases[] = {{0, 0, {}},          {1, 5, {5}},          {-3, -129, {7, -129}},  {1 << 20, 1 << 24, {0, 1 << 24, 3}},
               {big, small, {big}}, {small, big, {big, small, 1, 2, 3, 4, 5}}, {300, 70000, {-70000, 70000}}};
  for (const Case& c : cases) {
    std::vector<Value> keys = {Value::integer(c.key)}, payload;
    for (int64_t v : c.payload) payload.push_back(Value::integer(v));
    // Each after a record already there, as a buffer holds them.
    SpillBytes general, integers;
    HashBuckets::append_integer_record(general, 1, 2, 3, {});
    HashBuckets::append_integer_record(integers, 1, 2, 3, {});
    const size_t before = general.size();
    HashBuckets::append_record(general, 0xA1B2C3D4u, c.rowid, keys, payload);
    HashBuckets::append_integer_record(integers, 0xA1B2C3D4u, c.rowid, c.key, c.payload);
    const std::span<const uint8_t> g(general), i(integers);
    EXPECT_EQ(std::vector<uint8_t>(i.begin(), i.end()), std::vector<uint8_t>(g.begin(), g.end())) << c.key;
    // hash, length, row
    const std::span<const uint8_t> rec = g.subspan(before);
    ASSERT_GT(rec.size(), 5u);
    EXPECT_EQ(rec[0] | rec[1] << 8 | rec[2] << 16 | uint32_t{rec[3]} << 24, 0xA1B2C3D4u);
    const size_t len = rec[4];
    ASSERT_EQ(rec.size(), 5 + len) << c.key;
    const auto row = rec.subspan(5);
    const auto accounted = HashBuckets::check_encoded(row);
    ASSERT_TRUE(accounted.has_value()) << accounted.error().to_string();
    EXPECT_EQ(*accounted, 16 + 8 * (1 + c.payload.size()));
    HashEntry got;
    HashBuckets::decode_encoded(row, got);
    EXPECT_EQ(got.rowid, c.rowid);
    EXPECT_EQ(got.key_values, keys);
    EXPECT_EQ(got.payload_values, payload);
    // Read in place, by the general reading and by the one walk that checks
    // and reads a row of integers (a rowid past 2^56 is left to the other).
    std::vector<ValueRef> kr, pr, ki, pi;
    EXPECT_EQ(HashBuckets::decode_encoded_refs(row, kr, pr), c.rowid);
    int64_t rowid = 0;
    const bool short_way = HashBuckets::read_integer_row(row, rowid, ki, pi);
    EXPECT_EQ(short_way, static_cast<uint64_t>(c.rowid) < (uint64_t{1} << 56)) << c.rowid;
    for (const auto* got : {&kr, &ki}) {
      if (got == &ki && !short_way) continue;
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].as_integer(), c.key);
    }
    ASSERT_EQ(pr.size(), c.payload.size());
    for (size_t i = 0; i < pr.size(); ++i) EXPECT_EQ(pr[i].as_integer(), c.payload[i]) << i;
    if (short_way) {
      EXPECT_EQ(rowid, c.rowid);
      ASSERT_EQ(pi.size(), c.payload.size());
      for (size_t i = 0; i < pi.size(); ++i) EXPECT_EQ(pi[i].as_integer(), c.payload[i]) << i;
    }
  }
}

TEST(HashBuckets, DamagedEncodingsAreCorrupt) {
  // One-byte heads: 0x01 one key, 0x09 one key and one payload value, 0x41
  // one key and a rowid; 0x80 the long head (rowid, key count, payload count).
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"no head", {}},
      {"a key missing", {0x01}},
      {"payload missing", {0x09, 0x00}},
      {"rowid cut", {0x41, 0x81}},
      {"rowid of nine bytes below 2^56", {0x41, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 6}},
      {"unknown tag", {0x01, 16}},
      {"a key naming a key", {0x01, 12}},
      {"payload naming a key past the keys", {0x09, 0, 13}},
      {"text past the end", {0x01, 3, 5, 'a', 'b'}},
      {"text length cut", {0x01, 3, 0x80}},
      {"short integer cut", {0x01, 8, 1}},
      {"real cut", {0x01, 2, 0, 0, 0}},
      {"a byte left over", {0x01, 0, 0}},
      {"long head cut", {0x80, 0, 0x85}},
      {"counts beyond the bytes", {0x80, 0, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0}},
  };
  for (const Case& c : cases) {
    int64_t rowid = 0;
    std::vector<ValueRef> keys, payload;
    EXPECT_FALSE(HashBuckets::read_integer_row(c.bytes, rowid, keys, payload)) << c.what;
    auto r = HashBuckets::check_encoded(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().is(TolveError::Kind::Corrupt)) << c.what;
  }
  // The same shapes whole are rows.
  const std::vector<uint8_t> good[] = {{0x00}, {0x09, 0, 0}, {0x09, 0, 12}, {0x41, 0x81, 0, 0},
                                       {0x01, 3, 2, 'a', 'b'}, {0x01, 8, 1, 2}, {0x80, 0, 1, 0, 0},
                                       {0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 6}};
  for (const auto& g : good) EXPECT_TRUE(HashBuckets::check_encoded(g).has_value());
}

TEST(HashBuckets, ChainsFindEveryRowAcrossPagesAndRelinks) {
  // More rows than one page of addresses, few slots, then many.
  HashBuckets b(8);
  const size_t n = 10000;
  auto hash_of = [](int64_t k) {
    const Value key[] = {Value::integer(k)};
    return hash_join_key(key, {});
  };
  for (size_t i = 0; i < n; ++i) {
    HashEntry e;
    e.key_values = {Value::integer(static_cast<int64_t>(i % 5000))};
    e.hash = hash_of(static_cast<int64_t>(i % 5000));
    e.rowid = static_cast<int64_t>(i);
    b.add(e);
  }
  std::vector<uint32_t> hashes;
  for (size_t i = 0; i < n; ++i) hashes.push_back(static_cast<uint32_t>(hash_of(static_cast<int64_t>(i % 5000))));
  // Slots from the keys, or from the hashes given.
  const std::pair<size_t, bool> relinks[] = {{8, false}, {16384, false}, {8, true}, {4096, true}};
  for (const auto& [slots, given] : relinks) {
    if (given) {
      b.relink_by(slots, hashes);
    } else {
      b.relink(slots, {});
    }
    for (int64_t k : {int64_t{0}, int64_t{4999}, int64_t{1234}}) {
      const Value key[] = {Value::integer(k)};
      std::vector<int64_t> found;
      for (uint32_t r = b.first(hash_of(k)); r != HashBuckets::kNone; r = b.next(r)) {
        if (b.matches(r, key, hash_of(k), {}, false)) found.push_back(b.row(r).rowid);
      }
      // In insertion order after relink.
      EXPECT_EQ(found, (std::vector<int64_t>{k, k + 5000})) << "slots " << slots;
    }
  }
}

// Rows appended with their hashes in their links are chained from those
// alone, across pages of addresses, and a later relink from the keys finds
// the same rows.
TEST(HashBuckets, AppendedRowsChainFromTheHashesTheyKept) {
  auto hash_of = [](int64_t k) {
    const Value key[] = {Value::integer(k)};
    return hash_join_key(key, {});
  };
  const size_t n = 10000;
  for (size_t slots : {size_t{1}, size_t{64}, size_t{8192}}) {
    HashBuckets b;
    for (size_t i = 0; i < n; ++i) {
      const auto k = static_cast<int64_t>(i % 5000);
      const Value key[] = {Value::integer(k)};
      const Value payload[] = {Value::text(std::string(i % 7, 'p'))};
      b.append(static_cast<uint32_t>(hash_of(k)), static_cast<int64_t>(i), key, payload);
    }
    b.relink_kept(slots);
    for (bool again : {false, true}) {
      if (again) b.relink(slots * 2, {});
      for (int64_t k : {int64_t{0}, int64_t{4999}, int64_t{1234}}) {
        const Value key[] = {Value::integer(k)};
        std::vector<int64_t> found;
        for (uint32_t r = b.first(hash_of(k)); r != HashBuckets::kNone; r = b.next(r)) {
          if (b.matches(r, key, hash_of(k), {}, false)) found.push_back(b.row(r).rowid);
        }
        EXPECT_EQ(found, (std::vector<int64_t>{k, k + 5000})) << "slots " << slots << " again " << again;
      }
    }
    EXPECT_EQ(b.row(4998).payload_values[0].as_text().as_str(), std::string(4998 % 7, 'p'));
  }
}

// A partition's buffered rows are handed over by a move: the rows go with
// it and the buffer starts again empty.
TEST(HashBuckets, AMoveTakesTheRowsAndLeavesAnEmptyTable) {
  auto entry = [](int64_t k) {
    HashEntry e;
    e.key_values = {Value::integer(k)};
    e.payload_values = {Value::text(std::string(static_cast<size_t>(k) * 10, 'x'))};
    e.hash = hash_join_key(e.key_values, {});
    e.rowid = k;
    return e;
  };
  HashBuckets from;
  for (int64_t k = 0; k < 3000; ++k) from.add(entry(k));
  HashBuckets to = std::move(from);
  EXPECT_EQ(to.size(), 3000u);
  EXPECT_EQ(to.take(2999).rowid, 2999);
  EXPECT_EQ(to.take(2999).payload_values[0].as_text().as_str().size(), 29990u);
  EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): the state a move leaves is specified
  from.add(entry(7));
  from.relink(4, {});
  ASSERT_EQ(from.size(), 1u);
  EXPECT_EQ(from.take(0).rowid, 7);
  EXPECT_EQ(from.first(entry(7).hash), 0u);
  EXPECT_EQ(to.size(), 3000u);
}

// Rows handed on in order give their memory back as they go: what is left
// still reads back whole (a freed block still in use is a use after free
// under the sanitizers), also when large rows, each in a block of its own,
// sit among small ones that fill an earlier block.
TEST(HashBuckets, ReleasingTheRowsBeforeAPositionKeepsTheRest) {
  auto entry = [](int64_t k) {
    HashEntry e;
    e.key_values = {Value::integer(k)};
    const size_t len = k % 97 == 0 ? 20000 : static_cast<size_t>(k % 13);
    e.payload_values = {Value::text(std::string(len, static_cast<char>('a' + k % 26)))};
    e.hash = hash_join_key(e.key_values, {});
    e.rowid = k + 1;
    return e;
  };
  constexpr int64_t kRows = 10000;
  HashBuckets b;
  for (int64_t k = 0; k < kRows; ++k) b.add(entry(k));
  for (size_t from : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{7000}, size_t{9999}, size_t{kRows}}) {
    b.release_before(from);
    for (size_t i = from; i < static_cast<size_t>(kRows); i += 1 + i % 7) {
      const HashEntry& e = b.row(i);
      ASSERT_EQ(e.rowid, static_cast<int64_t>(i) + 1) << "from " << from;
      ASSERT_EQ(e.payload_values[0], entry(static_cast<int64_t>(i)).payload_values[0]) << "row " << i;
    }
  }
  EXPECT_EQ(b.first(entry(5).hash), HashBuckets::kNone);  // no slots any more
}

}  // namespace
}  // namespace quarn_core::vdbe
