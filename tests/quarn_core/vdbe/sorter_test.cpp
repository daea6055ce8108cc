// The external merge sorter: the same order whatever the budget, back end
// or I/O timing, checked against sqlite3's ORDER BY; tie order in memory and
// across chunks; and every failure path through a misbehaving spill file.
#include "quarn_core/vdbe/sorter.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../sqlite_oracle.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/log.h"
#include "spill_io.h"
#include "vdbe_test_harness.h"

namespace quarn_test {
namespace {

using namespace quarn_core::vdbe;

constexpr uint64_t kUnlimited = UINT64_MAX;

struct KeySpec {
  std::vector<SortOrder> order;
  std::vector<CollationSeq> collations;
  std::vector<std::optional<NullsOrder>> nulls;
};

Result<std::unique_ptr<Sorter>> make_sorter(const KeySpec& k, uint64_t budget, const io::IORef& io,
                                            uint8_t temp_store = 0, std::vector<SortComparator> cmp = {}) {
  return Sorter::create(k.order, k.collations, k.nulls, std::move(cmp), budget, 4096, io, temp_store);
}

ImmutableRecord record(const std::vector<Value>& values) { return ImmutableRecord::from_values(values).value(); }

// Inserts everything, sorts and reads the output out, waiting for I/O
// wherever the sorter asks.
Result<std::vector<ImmutableRecord>> sort_all(Sorter& s, io::IO& io, const std::vector<ImmutableRecord>& in) {
  for (const ImmutableRecord& r : in) QTRY(io::drive(io, [&] { return s.insert(r.get_payload()); }));
  std::vector<ImmutableRecord> out;
  if (s.is_empty()) return out;
  QTRY(io::drive(io, [&] { return s.sort(); }));
  while (s.current()) {
    out.push_back(*s.current());
    QTRY(io::drive(io, [&] { return s.next(); }));
  }
  return out;
}

int64_t column_int(const ImmutableRecord& r, size_t i) { return r.get_value(i).value().as_integer(); }

// ---- the rows of the main check

Value key_value(std::mt19937_64& rng) {
  static const char* const kTexts[] = {"abc", "ABC", "Abd", "abc  ", "b", "", "\xC3\xA9", "Z", "a b"};
  static const std::vector<uint8_t> kBlobs[] = {{}, {0}, {0, 1}, {0xFF}};
  switch (rng() % 6) {
    case 0: return Value();
    case 1: return Value::integer(static_cast<int64_t>(rng() % 7) - 3);
    case 2: {
      const int64_t big[] = {9007199254740992LL, 9007199254740993LL, INT64_MAX, INT64_MIN};
      if (rng() % 4 == 0) return Value::real(9007199254740992.0);
      return Value::integer(big[rng() % 4]);
    }
    case 3: return Value::real(static_cast<double>(static_cast<int64_t>(rng() % 17) - 8) / 4.0);
    case 4: return Value::text(kTexts[rng() % std::size(kTexts)]);
    default: return Value::blob(kBlobs[rng() % std::size(kBlobs)]);
  }
}

std::string sql_literal(const Value& v) {
  if (v.is_float()) {
    std::string s = fmt::format("{:.17g}", v.as_float());
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
  }
  return quote(v);
}

struct Rows {
  std::vector<ImmutableRecord> records;  // (k1, k2, seq, payload)
  std::string sql;                       // the same rows as table t(k1, k2, seq)
};

Rows make_rows(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Rows rows;
  rows.sql = "CREATE TABLE t(k1, k2, seq INTEGER);\nBEGIN;\n";
  for (size_t i = 0; i < n; ++i) {
    Value k1 = key_value(rng), k2 = key_value(rng);
    // Now and then a payload larger than a page-sized read buffer.
    Value payload = rng() % 30 == 0 ? Value::blob(std::vector<uint8_t>(9000 + rng() % 3000, 0x5A))
                                    : Value::text(std::string(rng() % 40, 'p'));
    rows.sql += fmt::format("INSERT INTO t VALUES({}, {}, {});\n", sql_literal(k1), sql_literal(k2), i);
    rows.records.push_back(record({k1, k2, Value::integer(static_cast<int64_t>(i)), payload}));
  }
  rows.sql += "COMMIT;\n";
  return rows;
}

struct OrderCase {
  const char* sql;  // the ORDER BY terms before the final seq
  KeySpec keys;     // k1, k2, then seq ascending
};

std::vector<OrderCase> order_cases() {
  using SO = SortOrder;
  const auto B = CollationSeq::binary(), NC = CollationSeq::nocase(), RT = CollationSeq::rtrim();
  const std::optional<NullsOrder> none, first = NullsOrder::First, last = NullsOrder::Last;
  return {
      {"k1, k2", {{SO::Asc, SO::Asc, SO::Asc}, {B, B, B}, {none, none, none}}},
      {"k1 DESC, k2 DESC", {{SO::Desc, SO::Desc, SO::Asc}, {B, B, B}, {none, none, none}}},
      {"k1 NULLS LAST, k2 DESC NULLS FIRST", {{SO::Asc, SO::Desc, SO::Asc}, {B, B, B}, {last, first, none}}},
      {"k1 COLLATE NOCASE, k2 DESC", {{SO::Asc, SO::Desc, SO::Asc}, {NC, B, B}, {none, none, none}}},
      {"k1 COLLATE RTRIM DESC NULLS LAST, k2 COLLATE NOCASE NULLS FIRST",
       {{SO::Desc, SO::Asc, SO::Asc}, {RT, NC, B}, {last, first, none}}},
  };
}

std::vector<int64_t> sqlite_seq_order(const std::string& setup, const std::string& order_by) {
  std::vector<int64_t> out;
  for (const std::string& line : sqlite3_lines(setup + "SELECT seq FROM t ORDER BY " + order_by + ", seq;\n")) {
    out.push_back(std::stoll(line));
  }
  return out;
}

struct Mode {
  const char* name;
  uint8_t temp_store;
  bool delay;
};

TEST(Sorter, OrderMatchesSqliteForEveryBudgetBackEndAndTiming) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  const Rows rows = make_rows(1200, 7);
  const uint64_t budgets[] = {0, 3000, 2000 * 1024, kUnlimited};
  const Mode modes[] = {{"file", 0, false}, {"file, held I/O", 1, true}, {"memory", 2, false}};
  for (const OrderCase& oc : order_cases()) {
    const std::vector<int64_t> want = sqlite_seq_order(rows.sql, oc.sql);
    ASSERT_EQ(want.size(), rows.records.size()) << oc.sql;
    for (uint64_t budget : budgets) {
      for (const Mode& m : modes) {
        SCOPED_TRACE(fmt::format("ORDER BY {}; budget {}; {}", oc.sql, budget, m.name));
        auto io = std::make_shared<SpillIO>(SpillFaults{.delay = m.delay});
        auto s = make_sorter(oc.keys, budget, io, m.temp_store).value();
        auto out = sort_all(*s, *io, rows.records);
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        std::vector<int64_t> got;
        for (const ImmutableRecord& r : *out) got.push_back(column_int(r, 2));
        EXPECT_EQ(got, want);
        // The records come back whole.
        for (const ImmutableRecord& r : *out) {
          ASSERT_EQ(r, rows.records[static_cast<size_t>(column_int(r, 2))]);
        }
        if (budget == kUnlimited) {
          EXPECT_FALSE(s->has_temp_file());
        }
        if (budget == 0) {
          EXPECT_EQ(s->chunk_count(), rows.records.size());
        }
        if (m.delay && s->has_temp_file()) {
          EXPECT_GT(io->held, 0u);
        }
      }
    }
  }
}

// The top-n form hands out exactly the first n records of the full sort,
// ties in arrival order (here k1 and k2 tie often and seq is not a key).
// When the kept records outgrow the budget the sorter goes on unbounded:
// its output then starts with the same n records (the key includes seq so
// that the order across spilled chunks is total).
TEST(Sorter, TopNKeepsTheFirstRecordsOfTheFullOrder) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  const Rows rows = make_rows(1200, 21);
  for (const OrderCase& oc : order_cases()) {
    const std::vector<int64_t> want = sqlite_seq_order(rows.sql, oc.sql);
    KeySpec two = oc.keys;
    two.order.pop_back();
    two.collations.pop_back();
    two.nulls.pop_back();
    for (uint64_t n : {uint64_t{1}, uint64_t{7}, uint64_t{300}, uint64_t{1200}, uint64_t{5000}}) {
      for (uint64_t budget : {kUnlimited, uint64_t{3000}}) {
        SCOPED_TRACE(fmt::format("ORDER BY {}; top {}; budget {}", oc.sql, n, budget));
        auto io = std::make_shared<SpillIO>();
        auto s = make_sorter(budget == kUnlimited ? two : oc.keys, budget, io).value();
        s->set_top_n(n);
        auto out = sort_all(*s, *io, rows.records);
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        std::vector<int64_t> got;
        for (const ImmutableRecord& r : *out) got.push_back(column_int(r, 2));
        const size_t keep = static_cast<size_t>(std::min<uint64_t>(n, want.size()));
        if (budget == kUnlimited) {
          EXPECT_EQ(got, std::vector<int64_t>(want.begin(), want.begin() + static_cast<ptrdiff_t>(keep)));
          EXPECT_FALSE(s->has_temp_file());
        } else {
          ASSERT_GE(got.size(), keep);
          EXPECT_EQ(std::vector<int64_t>(got.begin(), got.begin() + static_cast<ptrdiff_t>(keep)),
                    std::vector<int64_t>(want.begin(), want.begin() + static_cast<ptrdiff_t>(keep)));
        }
        for (const ImmutableRecord& r : *out) {
          ASSERT_EQ(r, rows.records[static_cast<size_t>(column_int(r, 2))]);
        }
      }
    }
  }
}

// An ascending key whose first column is an integer in every buffered
// record sorts by those integers alone and looks at the other columns only
// on a tie; one non-integer (here a real equal to an integer, and a text)
// puts the buffer back on the general order. With "ints" every key column is
// an integer, so every record keeps its key as plain integers. Same order as
// sqlite3 either way.
TEST(Sorter, IntegerFirstKeysSortLikeTheGeneralOrder) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  std::mt19937_64 rng(11);
  // "wide": integer keys of every width, read back from the stored record
  // when the first key ties.
  for (const char* extra : {"", "2.0", "'x'", "ints", "wide"}) {
    const bool wide = std::string(extra) == "wide";
    const bool ints = wide || std::string(extra) == "ints";
    Rows rows;
    std::vector<ImmutableRecord> k2_first;  // the same rows led by k2
    rows.sql = "CREATE TABLE t(k1, k2, seq INTEGER);\nBEGIN;\n";
    for (size_t i = 0; i < 600; ++i) {
      Value k1 = Value::integer(static_cast<int64_t>(rng() % 7) - 3);
      if (i == 300 && *extra && !ints) k1 = std::string(extra) == "2.0" ? Value::real(2.0) : Value::text("x");
      Value k2 = ints ? Value::integer(static_cast<int64_t>(rng() % 5) - 2) : key_value(rng);
      if (wide) {
        const int64_t magnitude = static_cast<int64_t>(rng() >> (1 + rng() % 63));
        k2 = Value::integer(rng() % 2 ? magnitude : -magnitude);
      }
      rows.sql += fmt::format("INSERT INTO t VALUES({}, {}, {});\n", sql_literal(k1), sql_literal(k2), i);
      rows.records.push_back(record({k1, k2, Value::integer(static_cast<int64_t>(i))}));
      k2_first.push_back(record({k2, k1, Value::integer(static_cast<int64_t>(i))}));
    }
    rows.sql += "COMMIT;\n";
    const auto B = CollationSeq::binary();
    const std::optional<NullsOrder> none;
    const struct {
      const char* sql;
      KeySpec keys;
      uint64_t budget;
    } cases[] = {
        // In memory ties keep insertion order (across chunks they do not).
        {"k1", {{SortOrder::Asc}, {B}, {none}}, kUnlimited},
        {"k1, k2, seq", {{SortOrder::Asc, SortOrder::Asc, SortOrder::Asc}, {B, B, B}, {none, none, none}}, kUnlimited},
        {"k1, k2, seq", {{SortOrder::Asc, SortOrder::Asc, SortOrder::Asc}, {B, B, B}, {none, none, none}}, 2000},
        // The records led by k2 instead, of every width with "wide" (of
        // mixed types without "ints"): spilled, the merge reads the first
        // key straight from the chunk; alone in memory, the integers are
        // counted into place rather than compared (ties, with "ints", in
        // insertion order).
        {"k2, k1, seq", {{SortOrder::Asc, SortOrder::Asc, SortOrder::Asc}, {B, B, B}, {none, none, none}}, 2000},
        {"k2", {{SortOrder::Asc}, {B}, {none}}, kUnlimited},
    };
    for (const auto& c : cases) {
      const std::vector<int64_t> want = sqlite_seq_order(rows.sql, c.sql);
      SCOPED_TRACE(fmt::format("ORDER BY {}; extra {}; budget {}", c.sql, extra, c.budget));
      auto io = std::make_shared<SpillIO>();
      auto sorter = make_sorter(c.keys, c.budget, io).value();
      auto out = sort_all(*sorter, *io, c.sql[1] == '2' ? k2_first : rows.records);
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      std::vector<int64_t> got;
      for (const ImmutableRecord& r : *out) got.push_back(column_int(r, 2));
      EXPECT_EQ(got, want);
    }
  }
}

// The in-line text order against bytes-then-length, from every start the
// caller may know to be equal: short texts, texts around eight and
// sixteen bytes, long ones, one a prefix of the other, zero and high bytes.
TEST(Sorter, TextOrderPastAnEqualPrefixIsBytesThenLength) {
  auto reference = [](std::string_view x, std::string_view y) {
    const int m = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
    if (m != 0) return m < 0 ? -1 : 1;
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  };
  std::mt19937_64 rng(5);
  const char alphabet[] = {'a', 'b', '\0', '\xFF'};
  for (int round = 0; round < 20000; ++round) {
    const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 64, 65, 80, 200};
    std::string x(lengths[rng() % std::size(lengths)], 'a');
    for (char& ch : x) ch = alphabet[rng() % 4 == 0 ? rng() % 4 : 0];
    // y: x cut, grown, or changed at one place, so that long equal runs
    // are common.
    std::string y = x.substr(0, rng() % (x.size() + 1));
    if (rng() % 2) y += std::string(rng() % 20, alphabet[rng() % 4]);
    if (!y.empty() && rng() % 2) y[rng() % y.size()] = alphabet[rng() % 4];
    const size_t n = std::min(x.size(), y.size());
    size_t same = 0;
    while (same < n && x[same] == y[same]) ++same;
    for (const size_t from : {size_t{0}, std::min<size_t>(same, 8), same}) {
      ASSERT_EQ(compare_text_from(x, y, from), reference(x, y))
          << fmt::format("{} and {} bytes, the first {} equal, from {}", x.size(), y.size(), same, from);
    }
  }
}

// Text first keys are told apart by their first eight bytes where those
// differ, and by the bytes after them where those tie: texts that share
// them, run shorter, run long, hold zero bytes or bytes above 0x7F must
// still sort as the full comparison does, in memory and across chunks, and
// one first key of another type or a NULL turns the shortcut off.
TEST(Sorter, TextFirstKeysSortLikeTheGeneralOrder) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  std::mt19937_64 rng(23);
  const std::string pieces[] = {"a", "b", std::string(1, '\0'), "\xFF", "\xC3\xA9", "abcdefgh", std::string(70, 'q')};
  auto literal = [](const Value& v) {
    if (!v.is_text()) return sql_literal(v);
    std::string hex;
    for (const unsigned char c : v.as_text().as_str()) hex += fmt::format("{:02X}", c);
    return fmt::format("CAST(X'{}' AS TEXT)", hex);
  };
  for (const std::string extra : {"", "7", "x'00'", "NULL"}) {
    Rows rows;
    rows.sql = "CREATE TABLE t(k1, k2, seq INTEGER);\nBEGIN;\n";
    for (size_t i = 0; i < 600; ++i) {
      std::string t;
      for (size_t n = rng() % 5; n > 0; --n) t += pieces[rng() % std::size(pieces)];
      Value k1 = Value::text(t);
      if (i == 300 && extra == "7") k1 = Value::integer(7);
      if (i == 300 && extra == "x'00'") k1 = Value::blob(std::vector<uint8_t>{0});
      if (i == 300 && extra == "NULL") k1 = Value::null();
      const Value k2 = Value::integer(static_cast<int64_t>(rng() % 5));
      rows.sql += fmt::format("INSERT INTO t VALUES({}, {}, {});\n", literal(k1), literal(k2), i);
      rows.records.push_back(record({k1, k2, Value::integer(static_cast<int64_t>(i))}));
    }
    rows.sql += "COMMIT;\n";
    const auto B = CollationSeq::binary();
    const std::optional<NullsOrder> none;
    // Both directions of the first key: its texts are compared in place
    // either way. Alone, it is all the key there is (ties keep insertion
    // order in memory only).
    const KeySpec one{{SortOrder::Asc}, {B}, {none}};
    const KeySpec asc{{SortOrder::Asc, SortOrder::Asc, SortOrder::Asc}, {B, B, B}, {none, none, none}};
    const KeySpec desc{{SortOrder::Desc, SortOrder::Asc, SortOrder::Asc}, {B, B, B}, {none, none, none}};
    const struct {
      const char* sql;
      const KeySpec& keys;
      uint64_t budget;
    } cases[] = {
        {"k1", one, kUnlimited},        {"k1, k2", asc, kUnlimited}, {"k1, k2", asc, 2000},
        {"k1 DESC, k2", desc, kUnlimited}, {"k1 DESC, k2", desc, 2000},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("extra {}; budget {}; {}", extra, c.budget, c.sql));
      const std::vector<int64_t> want = sqlite_seq_order(rows.sql, c.sql);
      auto io = std::make_shared<SpillIO>();
      auto sorter = make_sorter(c.keys, c.budget, io).value();
      auto out = sort_all(*sorter, *io, rows.records);
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      if (c.budget != kUnlimited) {
        EXPECT_GT(sorter->chunk_count(), 2u);
      }
      std::vector<int64_t> got;
      for (const ImmutableRecord& r : *out) got.push_back(column_int(r, 2));
      EXPECT_EQ(got, want);
    }
  }
}

TEST(Sorter, EqualKeysKeepInsertionOrderInMemoryAndLatestChunkFirstAcrossChunks) {
  const KeySpec k{{SortOrder::Asc}, {CollationSeq::binary()}, {std::nullopt}};
  std::vector<ImmutableRecord> in;
  // Every record 5 bytes long: keys 2 and 3, ids 10 to 16.
  for (int64_t id = 0; id < 7; ++id) in.push_back(record({Value::integer(id == 3 ? 2 : 3), Value::integer(10 + id)}));
  const uint64_t size = in[0].get_payload().size();
  ASSERT_EQ(size, 5u);
  struct Case {
    uint64_t budget;
    std::vector<int64_t> ids;
  } cases[] = {
      {kUnlimited, {3, 0, 1, 2, 4, 5, 6}},
      // Chunks [0 1 2] [3 4 5] [6]: the later chunk's equal keys first.
      {3 * Sorter::record_footprint(size, 1, true), {3, 6, 4, 5, 0, 1, 2}},
      {0, {3, 6, 5, 4, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    auto io = std::make_shared<SpillIO>();
    auto s = make_sorter(k, c.budget, io).value();
    auto out = sort_all(*s, *io, in).value();
    std::vector<int64_t> ids;
    for (const ImmutableRecord& r : out) ids.push_back(column_int(r, 1) - 10);
    EXPECT_EQ(ids, c.ids) << "budget " << c.budget;
  }
}

// The distinct form gives what sqlite3's UNION gives: one record of each
// group of equal keys (under the columns' collations, 1 equal to 1.0, NULL
// to NULL), the last to come, in key order - whether the records stay in
// the distinct set, move through the buffer, or spill one chunk a record.
// Each kept record is named by the first input row with its exact bytes.
TEST(Sorter, DistinctKeepsOneOfEqualRecordsLikeUnion) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  const Rows rows = make_rows(1200, 33);
  std::vector<ImmutableRecord> keys;
  for (const ImmutableRecord& r : rows.records) {
    keys.push_back(record({r.get_value(0).value().to_owned(), r.get_value(1).value().to_owned()}));
  }
  const auto B = CollationSeq::binary(), NC = CollationSeq::nocase(), RT = CollationSeq::rtrim();
  struct Case {
    const char* c1;
    const char* c2;
    KeySpec keys;
  } cases[] = {
      {"", "", {{SortOrder::Asc, SortOrder::Asc}, {B, B}, {std::nullopt, std::nullopt}}},
      {" COLLATE NOCASE", "", {{SortOrder::Asc, SortOrder::Asc}, {NC, B}, {std::nullopt, std::nullopt}}},
      {" COLLATE RTRIM", " COLLATE NOCASE", {{SortOrder::Asc, SortOrder::Asc}, {RT, NC}, {std::nullopt, std::nullopt}}},
  };
  const Mode modes[] = {{"file", 0, false}, {"file, held I/O", 1, true}, {"memory", 2, false}};
  for (const Case& c : cases) {
    std::string setup = rows.sql;
    setup.replace(setup.find("k1, k2"), 6, fmt::format("k1{}, k2{}", c.c1, c.c2));
    std::vector<int64_t> want;
    for (const std::string& line : sqlite3_lines(
             setup + "SELECT (SELECT min(seq) FROM t AS s WHERE typeof(s.k1) = typeof(u.k1) AND s.k1 IS u.k1 "
                     "COLLATE BINARY AND typeof(s.k2) = typeof(u.k2) AND s.k2 IS u.k2 COLLATE BINARY) "
                     "FROM (SELECT k1, k2 FROM t UNION SELECT k1, k2 FROM t) AS u;\n")) {
      want.push_back(std::stoll(line));
    }
    ASSERT_GT(want.size(), 100u);
    ASSERT_LT(want.size(), keys.size());
    for (uint64_t budget : {kUnlimited, uint64_t{200000}, uint64_t{3000}, uint64_t{0}}) {
      for (const Mode& m : modes) {
        SCOPED_TRACE(fmt::format("collations '{}' '{}'; budget {}; {}", c.c1, c.c2, budget, m.name));
        auto io = std::make_shared<SpillIO>(SpillFaults{.delay = m.delay});
        auto s = make_sorter(c.keys, budget, io, m.temp_store).value();
        s->set_distinct();
        auto out = sort_all(*s, *io, keys);
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        std::vector<int64_t> got;
        for (const ImmutableRecord& r : *out) {
          size_t i = 0;
          while (i < keys.size() && !(keys[i] == r)) ++i;
          got.push_back(static_cast<int64_t>(i));
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(s->has_temp_file(), budget < 200000);
      }
    }
  }
}

TEST(Sorter, EmptyAndSingleRecordSortsCreateNoFile) {
  const KeySpec k{{SortOrder::Asc}, {CollationSeq::binary()}, {std::nullopt}};
  auto io = std::make_shared<SpillIO>();
  auto s = make_sorter(k, 0, io).value();
  EXPECT_TRUE(s->is_empty());
  ASSERT_TRUE(io::drive(*io, [&] { return s->sort(); }).has_value());
  EXPECT_FALSE(s->current().has_value());
  EXPECT_FALSE(s->has_temp_file());
  // A budget of 0 buffers the first record and spills only at the second.
  auto one = sort_all(*s, *io, {record({Value::integer(5)})}).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(s->has_temp_file());
}

TEST(Sorter, SpillFileIsRemovedWithTheSorter) {
  const KeySpec k{{SortOrder::Asc}, {CollationSeq::binary()}, {std::nullopt}};
  auto io = std::make_shared<SpillIO>();
  auto s = make_sorter(k, 0, io).value();
  ASSERT_TRUE(sort_all(*s, *io, {record({Value::integer(2)}), record({Value::integer(1)})}).has_value());
  ASSERT_TRUE(s->has_temp_file());
  const std::string dir = s->temp_file()->temp_dir().value();
  EXPECT_TRUE(std::filesystem::exists(dir));
  s.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Sorter, ChunksWrittenInSegmentsReadBackWhole) {
  // A chunk larger than the write segment goes out in several checked writes,
  // each encoded where the one before stopped: entries straddle two
  // segments, and every seventh spans several.
  const KeySpec k{{SortOrder::Desc}, {CollationSeq::binary()}, {std::nullopt}};
  std::vector<ImmutableRecord> in;
  for (int64_t i = 0; i < 300; ++i) {
    in.push_back(record({Value::integer(i), Value::text(std::string(i % 7 == 0 ? 400 : i % 50, 'x'))}));
  }
  auto io = std::make_shared<SpillIO>(SpillFaults{.delay = true});
  auto s = make_sorter(k, 5000, io).value();
  s->set_max_write_segment(97);
  auto out = sort_all(*s, *io, in).value();
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], in[in.size() - 1 - i]);
  EXPECT_GT(io->writes, static_cast<int>(s->chunk_count()));
}

std::vector<ImmutableRecord> numbered(size_t n, size_t text_len = 3) {
  std::vector<ImmutableRecord> in;
  for (size_t i = 0; i < n; ++i) {
    in.push_back(
        record({Value::integer(1000 + static_cast<int64_t>((i * 7919) % n)), Value::text(std::string(text_len, 'r'))}));
  }
  return in;
}

TEST(Sorter, ShortReadsNeverLoseRows) {
  // Every read delivers a few bytes only: the chunk is read again and again
  // until its range is consumed.
  const KeySpec k{{SortOrder::Asc}, {CollationSeq::binary()}, {std::nullopt}};
  for (bool delay : {false, true}) {
    auto io = std::make_shared<SpillIO>(SpillFaults{.delay = delay, .max_read = 5});
    auto s = make_sorter(k, 400, io).value();
    auto out = sort_all(*s, *io, numbered(200, 150));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    ASSERT_EQ(out->size(), 200u);
    for (size_t i = 0; i < out->size(); ++i) EXPECT_EQ(column_int((*out)[i], 0), 1000 + static_cast<int64_t>(i));
  }
}

struct LogCapture {
  std::vector<std::string> lines;
  log::Subscriber previous;
  LogCapture() {
    previous = log::set_subscriber([this](log::Level l, std::string_view m) {
      if (l == log::Level::Error) lines.emplace_back(m);
    });
  }
  ~LogCapture() { log::set_subscriber(previous); }
  bool has(const std::string& s) const { return std::find(lines.begin(), lines.end(), s) != lines.end(); }
};

TEST(Sorter, ShortOrFailedWritesFailWithTheSorterWriteError) {
  const KeySpec k{{SortOrder::Asc}, {CollationSeq::binary()}, {std::nullopt}};
  const auto in = numbered(40);
  const size_t rec = in[0].get_payload().size() + 1;
  struct Case {
    const char* name;
    SpillFaults faults;
    std::string logged;
  } cases[] = {
      // Finished at once: the insert that flushed reports it.
      {"short write", {.short_write_at = 1}, fmt::format("wrote({}) less than expected({})", 4 * rec - 1, 4 * rec)},
      // Held back: the sort reports it.
      {"short write, held", {.delay = true, .short_write_at = 2}, ""},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    auto io = std::make_shared<SpillIO>(c.faults);
    auto s = make_sorter(k, 4 * Sorter::record_footprint(rec - 1, 1, true), io).value();
    auto out = sort_all(*s, *io, in);
    ASSERT_FALSE(out.has_value()) << c.name;
    const CompletionError* ce = out.error().completion_error();
    ASSERT_NE(ce, nullptr) << out.error().debug();
    EXPECT_EQ(ce->debug(), "IOError(WriteZero, \"sorter write\")") << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.has(c.logged)) << c.name << ": " << fmt::format("{}", fmt::join(logs.lines, "; "));
    }
  }
  // A write whose completion fails reports that failure through the wait.
  auto io = std::make_shared<SpillIO>(SpillFaults{.fail_write_at = 0});
  auto s = make_sorter(k, 4 * (rec - 1), io).value();
  auto out = sort_all(*s, *io, in);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is(TolveError::Kind::CompletionError)) << out.error().debug();
}

TEST(Sorter, TruncatedChunksAreCorrupt) {
  // Budget 0: the second record is the last chunk alone, and the file ends
  // wherever its write stopped. Its entry is a two-byte length and 200 bytes.
  const KeySpec k{{SortOrder::Asc}, {CollationSeq::binary()}, {std::nullopt}};
  std::vector<ImmutableRecord> in = {record({Value::integer(20), Value::text(std::string(195, 'q'))}),
                                     record({Value::integer(10), Value::text(std::string(195, 'q'))})};
  ASSERT_EQ(in[1].get_payload().size(), 200u);
  struct Case {
    size_t keep;
    const char* message;
  } cases[] = {{1, "Invalid varint"}, {0, "Incomplete record"}, {50, "Incomplete record"}, {201, "Incomplete record"}};
  for (const Case& c : cases) {
    for (bool delay : {false, true}) {
      auto io = std::make_shared<SpillIO>(SpillFaults{.delay = delay, .truncate_write_at = 1, .truncate_keep = c.keep});
      auto s = make_sorter(k, 0, io).value();
      auto out = sort_all(*s, *io, in);
      ASSERT_FALSE(out.has_value()) << c.keep;
      EXPECT_TRUE(out.error().is(TolveError::Kind::Corrupt)) << out.error().debug();
      EXPECT_EQ(out.error().text(), c.message) << "kept " << c.keep;
    }
  }
}

TEST(Sorter, ReadFailures) {
  const KeySpec k{{SortOrder::Asc}, {CollationSeq::binary()}, {std::nullopt}};
  const auto in = numbered(30);
  {
    // A read that cannot be issued while the merge starts: logged, the
    // reads already issued are aborted, and its error returned.
    LogCapture logs;
    auto io = std::make_shared<SpillIO>(SpillFaults{.delay = true, .fail_read_issue_at = 2});
    auto s = make_sorter(k, 50, io).value();
    auto out = sort_all(*s, *io, in);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), "read refused");
    EXPECT_TRUE(logs.has("Failed to read chunk: Internal error: read refused"))
        << fmt::format("{}", fmt::join(logs.lines, "; "));
  }
  {
    // A read that fails on the way comes back through the wait.
    auto io = std::make_shared<SpillIO>(SpillFaults{.fail_read_at = 2});
    auto s = make_sorter(k, 50, io).value();
    auto out = sort_all(*s, *io, in);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is(TolveError::Kind::CompletionError)) << out.error().debug();
  }
}

TEST(Sorter, MalformedRecordsAreRefusedAtInsert) {
  const KeySpec two{{SortOrder::Asc, SortOrder::Asc}, {CollationSeq::binary(), CollationSeq::binary()},
                    {std::nullopt, std::nullopt}};
  struct Case {
    std::vector<uint8_t> payload;
    const char* message;
  } cases[] = {
      {record({Value::integer(1)}).into_payload(), "Not enough columns in record"},
      {{}, "Invalid varint"},
      {{0x81}, "Invalid varint"},
      {{5, 1, 1}, "Payload too small for indicated header size"},
      {{3, 8, 0x81}, "Invalid varint"},
  };
  for (const Case& c : cases) {
    auto io = std::make_shared<SpillIO>();
    auto s = make_sorter(two, kUnlimited, io).value();
    auto r = s->insert(c.payload);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
  }
}

TEST(Sorter, CollationListOfAnotherLengthIsAnInternalError) {
  const std::vector<SortOrder> order = {SortOrder::Asc, SortOrder::Asc};
  const std::vector<CollationSeq> coll = {CollationSeq::binary()};
  auto s = Sorter::create(order, coll, {}, {}, 0, 4096, std::make_shared<SpillIO>(), 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is(TolveError::Kind::InternalError));
}

TEST(Sorter, AFailingCustomOrderFailsTheSort) {
  const KeySpec k{{SortOrder::Asc}, {CollationSeq::binary()}, {std::nullopt}};
  auto failing = std::make_shared<const SortComparatorFn>([](const ValueRef& a, const ValueRef& b) -> Result<std::weak_ordering> {
    if (a.is_text() || b.is_text()) return Err(TolveError::internal("cannot order these"));
    return a <=> b;
  });
  std::vector<ImmutableRecord> in = numbered(20);
  in.push_back(record({Value::text("x")}));
  for (uint64_t budget : {kUnlimited, uint64_t{40}}) {
    for (uint64_t top : {uint64_t{0}, uint64_t{5}}) {
      auto io = std::make_shared<SpillIO>();
      auto s = make_sorter(k, budget, io, 0, {failing}).value();
      if (top) s->set_top_n(top);
      auto out = sort_all(*s, *io, in);
      ASSERT_FALSE(out.has_value()) << budget << " top " << top;
      EXPECT_EQ(out.error().text(), "cannot order these");
    }
  }
}

TEST(Sorter, CustomOrdersFollowDirectionAndNullPlacement) {
  // StringReverse under DESC with NULLS LAST.
  const KeySpec k{{SortOrder::Desc}, {CollationSeq::binary()}, {NullsOrder::Last}};
  std::vector<ImmutableRecord> in;
  for (const char* t : {"ab", "ba", "cz", "zc"}) in.push_back(record({Value::text(t)}));
  in.push_back(record({Value()}));
  in.push_back(record({Value::integer(5)}));
  auto io = std::make_shared<SpillIO>();
  auto s = make_sorter(k, 10, io, 0, {make_sort_comparator(SortComparatorType::StringReverse)}).value();
  auto out = sort_all(*s, *io, in).value();
  std::vector<std::string> got;
  for (const ImmutableRecord& r : out) got.push_back(r.get_value(0).value().display_text());
  // Read backwards: ba ab zc cz, and the number as "": descending, cz first.
  EXPECT_EQ(got, (std::vector<std::string>{"cz", "zc", "ab", "ba", "5", "NULL"}));
}

TEST(Sorter, RecordsStayWithinTheBudgetAcrossSpills) {
  // Index-build-like records (a text key of varying length and a rowid) and
  // bare integer keys: what the buffer holds on to (the list's capacity and
  // the arena's blocks, which grow by doubling) never passes the budget and
  // stops growing once it has spilled, however many spills follow, and the
  // records fill most of it before each spill.
  const KeySpec two{{SortOrder::Asc, SortOrder::Asc},
                    {CollationSeq::binary(), CollationSeq::binary()},
                    {std::nullopt, std::nullopt}};
  constexpr uint64_t kBudget = 512 << 10;
  std::mt19937_64 rng(126);
  struct Case {
    const char* name;
    std::function<ImmutableRecord(int64_t)> make;
  } cases[] = {
      {"text and rowid",
       [&](int64_t id) {
         const std::string text(4 + rng() % 90, static_cast<char>('a' + rng() % 26));
         return record({Value::text(text + std::to_string(rng() % 100000)), Value::integer(id)});
       }},
      {"integer and rowid",
       [&](int64_t id) { return record({Value::integer(static_cast<int64_t>(rng() % 1000003)), Value::integer(id)}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = std::make_shared<SpillIO>();
    auto s = make_sorter(two, kBudget, io).value();
    uint64_t most = 0, held_after_two = 0, most_held = 0;
    for (int64_t id = 1; s->chunk_count() < 12; ++id) {
      const ImmutableRecord r = c.make(id);
      ASSERT_TRUE(io::drive(*io, [&] { return s->insert(r.get_payload()); }).has_value());
      most = std::max(most, s->buffered_bytes());
      most_held = std::max(most_held, s->held_bytes());
      if (s->chunk_count() == 2 && held_after_two == 0) held_after_two = s->held_bytes();
      if (s->chunk_count() >= 2) {
        ASSERT_EQ(s->held_bytes(), held_after_two) << "after " << s->chunk_count() << " spills";
      }
    }
    EXPECT_LE(most_held, kBudget);
    EXPECT_GT(most, kBudget * 3 / 4);
  }
}

TEST(Sorter, BareIntegerKeysCountTheBytesTheyTake) {
  // 15,000 records of two small integers take about 32 bytes each, list
  // slot included (under 1 MiB with the list's and blocks' doubling), where
  // counting each as a decoded key would pass 1 MiB and spill.
  const KeySpec two{{SortOrder::Asc, SortOrder::Asc},
                    {CollationSeq::binary(), CollationSeq::binary()},
                    {std::nullopt, std::nullopt}};
  std::vector<ImmutableRecord> in;
  for (int64_t id = 0; id < 15000; ++id) in.push_back(record({Value::integer((id * 7919) % 100003), Value::integer(id)}));
  ASSERT_GT(in.size() * Sorter::record_footprint(in[0].get_payload().size(), 2), uint64_t{1} << 20);
  auto io = std::make_shared<SpillIO>();
  auto s = make_sorter(two, uint64_t{1} << 20, io).value();
  auto out = sort_all(*s, *io, in).value();
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 1; i < out.size(); ++i) ASSERT_LE(column_int(out[i - 1], 0), column_int(out[i], 0));
  EXPECT_FALSE(s->has_temp_file());
}

TEST(Sorter, CountingSortScratchNeverOverwritesRecords) {
  // The counting sort's scratch list borrows the list's unfilled end, else
  // the arena's spare room, in eighths of the list or shorter pieces, else
  // is its own. With these 16-byte records: 600 take the list's end and
  // 2048 the arena's in eighths, 950 and 1928 the list's end in sixteenths
  // and thirty-seconds, 3972 their own. Each must sort as a stable sort
  // does, with every payload intact.
  const KeySpec one{{SortOrder::Asc}, {CollationSeq::binary()}, {std::nullopt}};
  std::mt19937_64 rng(1000);
  for (const size_t n : {size_t{600}, size_t{2048}, size_t{950}, size_t{1928}, size_t{3972}}) {
    SCOPED_TRACE(n);
    std::vector<ImmutableRecord> in;
    std::vector<std::pair<int64_t, int64_t>> want;
    for (size_t i = 0; i < n; ++i) {
      // Four-byte integers both: key and id, ties on the key.
      const int64_t key = (int64_t{1} << 24) + static_cast<int64_t>(rng() % 97) * 1000003;
      const int64_t id = (int64_t{1} << 24) + static_cast<int64_t>(i);
      in.push_back(record({Value::integer(key), Value::integer(id)}));
      want.emplace_back(key, id);
    }
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto io = std::make_shared<SpillIO>();
    auto s = make_sorter(one, kUnlimited, io).value();
    auto out = sort_all(*s, *io, in).value();
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const ImmutableRecord& r : out) got.emplace_back(column_int(r, 0), column_int(r, 1));
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quarn_test
