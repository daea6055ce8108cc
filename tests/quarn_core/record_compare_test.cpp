#include "quarn_core/record_compare.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "quarn_core/column.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/probe_key.h"
#include "quarn_core/seek.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace {
using namespace quarn_core;
using std::weak_ordering;
constexpr auto LT = weak_ordering::less;
constexpr auto EQ = weak_ordering::equivalent;
constexpr auto GT = weak_ordering::greater;

std::vector<uint8_t> rec(std::vector<Value> vs) { return *record::serialize(std::span<const Value>(vs)); }
std::vector<ValueRef> refs(const std::vector<Value>& vs) {
  std::vector<ValueRef> r;
  for (const auto& v : vs) r.push_back(v.as_ref());
  return r;
}
KeyInfo asc(CollationSeq c = CollationSeq::binary()) { return {SortOrder::Asc, c, std::nullopt}; }
KeyInfo desc(CollationSeq c = CollationSeq::binary()) { return {SortOrder::Desc, c, std::nullopt}; }
std::string name(weak_ordering o) { return o < 0 ? "Less" : o > 0 ? "Greater" : "Equal"; }

// The probe answers under every tie as the general comparison does; `what`
// names the case in a failure.
void expect_probe_as_generic(const std::vector<uint8_t>& payload, const std::vector<ValueRef>& key,
                             const std::vector<KeyInfo>& ki, const std::string& what) {
  for (auto tie : {LT, EQ, GT}) {
    const auto got = ProbeKey(key, ki, tie).compare(payload);
    ASSERT_TRUE(got) << what;
    ASSERT_EQ(*got, *compare_record(RecordCompare::Generic, payload, key, ki, tie))
        << what << " (tie " << name(tie) << ")";
  }
}

TEST(Collation, BuiltinsAgreeWithSqlite3) {
  struct Case {
    std::string a, b;
  } cases[] = {{"ABC", "abc"}, {"abd", "ABC"}, {"abc", "abcd"}, {"B", "a"}, {"abc  ", "abc"},
               {"abc ", "abc\t"}, {"[", "a"}, {"_", "A"}, {"É", "é"}, {"", " "}, {"a b", "A B  "}};
  std::string sql;
  const char* colls[] = {"BINARY", "NOCASE", "RTRIM"};
  const CollationSeq seqs[] = {CollationSeq::binary(), CollationSeq::nocase(), CollationSeq::rtrim()};
  for (const auto& c : cases)
    for (const char* coll : colls)
      sql += "SELECT ('" + c.a + "' > '" + c.b + "' COLLATE " + coll + ") - ('" + c.a + "' < '" + c.b +
             "' COLLATE " + coll + ");\n";
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "sqlite3 not installed";
  auto lines = quarn_test::sqlite3_lines(sql);
  ASSERT_EQ(lines.size(), std::size(cases) * 3);
  size_t k = 0;
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) {
      auto o = collate_text(seqs[i], c.a, c.b);
      int ours = o < 0 ? -1 : o > 0 ? 1 : 0;
      EXPECT_EQ(std::to_string(ours), lines[k++]) << "'" << c.a << "' vs '" << c.b << "' " << colls[i];
    }
  }
}

// NOCASE stops at a NUL both texts share; what follows it is ignored but the shorter text is smaller.
TEST(Collation, NocaseSharedNulAgreesWithSqlite3) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view a, b;
    const char *sql_a, *sql_b;
  } cases[] = {
      {"a\0x"sv, "A\0y"sv, "'a'||char(0)||'x'", "'A'||char(0)||'y'"},
      {"a\0"sv, "a\0b"sv, "'a'||char(0)", "'a'||char(0)||'b'"},
      {"a\0xz"sv, "A\0y"sv, "'a'||char(0)||'xz'", "'A'||char(0)||'y'"},
      {"b\0"sv, "A\0zz"sv, "'b'||char(0)", "'A'||char(0)||'zz'"},
  };
  std::string sql;
  for (const auto& c : cases)
    sql += std::string("SELECT (") + c.sql_a + " > " + c.sql_b + " COLLATE NOCASE) - (" + c.sql_a + " < " +
           c.sql_b + " COLLATE NOCASE);\n";
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "sqlite3 not installed";
  auto lines = quarn_test::sqlite3_lines(sql);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    auto o = collate_text(CollationSeq::nocase(), cases[k].a, cases[k].b);
    EXPECT_EQ(std::to_string(o < 0 ? -1 : o > 0 ? 1 : 0), lines[k]) << cases[k].sql_a << " vs " << cases[k].sql_b;
  }
}

TEST(Collation, LocaleThroughIcu) {
  auto& reg = LocaleCollationRegistry::global();
  auto sv = reg.register_locale("sv-SE");
  auto de = reg.register_locale("de-DE");
  ASSERT_TRUE(sv && de);
  EXPECT_EQ(*reg.register_locale("sv-SE"), *sv);
  // Tags that differ only in ASCII case share an id and the first name.
  EXPECT_EQ(CollationSeq::new_("DE-de").value(), CollationSeq::locale(*de));
  EXPECT_EQ(CollationSeq::locale(*de).name(), "de-DE");
  EXPECT_EQ(reg.register_locale("not a tag").error().text(), "no such collation sequence: not a tag");
  // Swedish sorts ä after z; German sorts it with a.
  EXPECT_EQ(collate_text(CollationSeq::locale(*sv), "ä", "z"), GT);
  EXPECT_EQ(collate_text(CollationSeq::locale(*de), "ä", "z"), LT);
  EXPECT_EQ(collate_text(CollationSeq::locale(*de), "a", "B"), LT);  // binary says otherwise
  // Sort keys order and equate texts as the collator does.
  const char* texts[] = {"a", "A", "B", "ä", "z", "Z", "ab", "", "a\xCC\x88"};
  for (const char* x : texts) {
    for (const char* y : texts) {
      const std::string kx = reg.hash_key(*sv, x), ky = reg.hash_key(*sv, y);
      EXPECT_EQ(std::weak_ordering(kx <=> ky), collate_text(CollationSeq::locale(*sv), x, y)) << x << " vs " << y;
    }
  }
}

// The registry takes 65,532 distinct tags; the next one fails and leaves
// the registry as it was, while the earlier ones keep working. In a child
// process: the registry belongs to the process.
TEST(CollationDeathTest, LocaleRegistryHoldsAtMost65532) {
  EXPECT_EXIT(
      {
        auto& reg = LocaleCollationRegistry::global();
        for (size_t i = reg.size(); i < LocaleCollationRegistry::kMaxLocales; ++i) {
          if (!reg.register_locale(fmt::format("en-x-{:x}", i))) std::exit(1);
        }
        auto over = CollationSeq::new_("en-x-full");
        const bool refused = !over && over.error().text() == "too many locale collation sequences";
        const bool kept = reg.size() == LocaleCollationRegistry::kMaxLocales && CollationSeq::new_("EN-X-10") &&
                          collate_text(CollationSeq::new_("en-x-fffb").value(), "a", "B") < 0;
        // Past the first 4092 locales a column cannot keep the id.
        auto late = schema::schema_collation("en-x-fffb");
        const bool column_refused = !late && late.error().text().starts_with("collation en-x-fffb cannot be declared");
        std::exit(refused && kept && column_refused ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CompareImmutable, OrderCollationAndDirection) {
  struct Case {
    std::vector<Value> l, r;
    std::vector<KeyInfo> ki;
    weak_ordering want;
  } cases[] = {
      {{Value::integer(5)}, {Value::integer(3)}, {desc()}, LT},
      {{Value::integer(5)}, {Value::integer(7)}, {desc()}, GT},
      {{Value::text("ABC")}, {Value::text("abc")}, {asc(CollationSeq::nocase())}, EQ},
      {{Value::null()}, {Value::text("")}, {asc(CollationSeq::nocase())}, LT},
      {{Value::null()}, {Value::integer(1)}, {desc()}, GT},
      {{Value::integer(7)}, {Value::text("7")}, {asc()}, LT},
      {{Value::integer(1), Value::text("x")}, {Value::integer(1), Value::text("y")}, {asc(), desc()}, GT},
      // values beyond the key columns are not looked at
      {{Value::integer(1), Value::integer(2)}, {Value::integer(1), Value::integer(3)}, {asc()}, EQ},
      // fewer values than key columns: compared as a prefix, the shorter first
      {{Value::integer(1)}, {Value::integer(1), Value::integer(3)}, {asc(), asc()}, LT},
      {{Value::integer(2)}, {Value::integer(1), Value::integer(3)}, {asc(), asc()}, GT},
      {{Value::integer(1), Value::integer(3)}, {Value::integer(1)}, {asc(), desc(), asc()}, GT},
      {{Value::integer(1)}, {Value::integer(1)}, {asc(), asc()}, EQ},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(compare_immutable(refs(c.l), refs(c.r), c.ki)), name(c.want)) << c.l[0].debug();
  }
}

TEST(RecordCompare, StrategiesAndTieBreaker) {
  const std::vector<KeyInfo> two = {asc(), asc()};
  struct Case {
    std::vector<Value> record, key;
    std::vector<KeyInfo> ki;
    weak_ordering want;  // tie-breaker is Greater
  } cases[] = {
      {{Value::integer(1), Value::integer(2)}, {Value::integer(1)}, two, GT},
      {{Value::integer(1)}, {Value::integer(1), Value::integer(2)}, two, GT},
      {{Value::integer(1), Value::integer(2)}, {Value::integer(1), Value::integer(3)}, two, LT},
      {{Value::integer(5)}, {Value::integer(3)}, {desc()}, LT},
      {{Value::integer(5)}, {Value::integer(7)}, {desc()}, GT},
      {{Value::text("7")}, {Value::integer(7)}, two, GT},
      {{Value::text("abc"), Value::integer(9)}, {Value::text("abc"), Value::integer(8)}, two, GT},
      {{Value::text("abc")}, {Value::text("abd")}, {desc(), asc()}, GT},
      {{Value::text("ABC")}, {Value::text("abc")}, {asc(CollationSeq::nocase())}, GT},
      {{Value::text("abc  ")}, {Value::text("abc")}, {asc(CollationSeq::rtrim())}, GT},
      {{Value::real(1.5)}, {Value::integer(1)}, two, GT},
      {{Value::integer(2)}, {Value::real(1.5)}, two, GT},
      {{Value::null()}, {Value::integer(INT64_MIN)}, two, LT},
      {{Value::integer(INT64_MAX), Value::text("z")}, {Value::integer(INT64_MAX), Value::text("a")}, two, GT},
  };
  for (const auto& c : cases) {
    auto payload = rec(c.record);
    auto key = refs(c.key);
    for (auto s : {RecordCompare::Int, RecordCompare::String, RecordCompare::Generic}) {
      // the fast paths fall back when the first column does not suit them
      if (s == RecordCompare::Int && !key[0].is_integer()) continue;
      if (s == RecordCompare::String && (!key[0].is_text() || c.ki[0].collation != CollationSeq::binary())) continue;
      auto r = compare_record(s, payload, key, c.ki, GT);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(name(*r), name(c.want)) << debug(s) << " " << c.record[0].debug() << " vs " << c.key[0].debug();
    }
  }
  // an empty record is smaller than any key
  EXPECT_EQ(*compare_records_generic({}, refs({Value::null()}), two, EQ), LT);
}

TEST(RecordCompare, ChoosingTheStrategy) {
  std::vector<IndexColumnKey> cols(2);
  IndexInfo idx = IndexInfo::from_columns(cols, true, false);
  EXPECT_EQ(idx.num_cols, 3u);
  EXPECT_EQ(idx.key_info.back().debug(), "KeyInfo { sort_order: Asc, collation: Binary, nulls_order: None }");
  auto pick = [&](const IndexInfo& i, Value v) {
    std::vector<ValueRef> k = {v.as_ref()};
    return std::string(debug(find_compare(k, i)));
  };
  EXPECT_EQ(pick(idx, Value::integer(1)), "Int");
  EXPECT_EQ(pick(idx, Value::text("a")), "String");
  EXPECT_EQ(pick(idx, Value::real(1.5)), "Generic");
  EXPECT_EQ(pick(idx, Value::null()), "Generic");
  EXPECT_EQ(debug(find_compare({}, idx)), std::string("Generic"));
  std::vector<IndexColumnKey> nocase = {{SortOrder::Asc, CollationSeq::nocase()}};
  EXPECT_EQ(pick(IndexInfo::from_columns(nocase, false, false), Value::text("a")), "Generic");
  std::vector<IndexColumnKey> unset = {{SortOrder::Asc, CollationSeq::unset()}};
  EXPECT_EQ(pick(IndexInfo::from_columns(unset, false, false), Value::text("a")), "Generic");
  EXPECT_EQ(pick(IndexInfo::from_columns(std::vector<IndexColumnKey>(12), true, false), Value::integer(1)), "Int");
  EXPECT_EQ(pick(IndexInfo::from_columns(std::vector<IndexColumnKey>(13), true, false), Value::integer(1)),
            "Generic");
}

TEST(RecordCompare, DamagedRecordsGiveCorruptErrors) {
  const std::vector<KeyInfo> ki = {asc(), asc()};
  const std::vector<Value> int_values = {Value::integer(1), Value::integer(2)};
  const std::vector<Value> text_values = {Value::text("a"), Value::integer(2)};
  auto key_int = refs(int_values);
  auto key_text = refs(text_values);
  const std::string too_short = "Corrupt database: Record payload too short: claimed header size 9 but payload only 3 bytes";
  struct Case {
    std::vector<uint8_t> payload;
    std::vector<ValueRef>* key;
    std::string want;  // for every applicable strategy
  } cases[] = {
      {{9, 1, 1}, &key_int, too_short},
      {{9, 1, 1}, &key_text, too_short},
      {{2, 0x81}, &key_int, "Corrupt database: Invalid varint"},
      {{2, 4, 0, 0}, &key_int, "Corrupt database: Invalid 4-byte int"},
      {{2, 19, 'a'}, &key_text, "Corrupt database: Invalid String value, length 1 < expected length 3"},
      {{3, 15, 10, 'a'}, &key_text, "Corrupt database: Invalid serial type: 10"},
      {{3, 15, 7, 'a', 1}, &key_text, "Corrupt database: Invalid BEFloat64 value"},
  };
  for (const auto& c : cases) {
    RecordCompare s = (*c.key)[0].is_integer() ? RecordCompare::Int : RecordCompare::String;
    for (auto strat : {s, RecordCompare::Generic}) {
      auto r = compare_record(strat, c.payload, *c.key, ki, EQ);
      ASSERT_FALSE(r) << debug(strat) << " " << c.want;
      // the generic reader names the stored width differently
      std::string want = c.want;
      if (strat == RecordCompare::Generic && want.find("4-byte int") != std::string::npos)
        want = "Corrupt database: Invalid BEInt32 value";
      EXPECT_EQ(r.error().to_string(), want) << debug(strat);
    }
  }
}

// Random records and keys: every strategy agrees with comparing the decoded
// values, and a binary search with the seek's tie-breaker lands where a
// linear scan says it should.
TEST(RecordCompare, FastPathsAgreeWithGenericAndSeeksLand) {
  std::mt19937_64 rng(5);
  auto rand_value = [&]() -> Value {
    switch (rng() % 5) {
      case 0: return Value::null();
      case 1: return Value::integer(static_cast<int64_t>(rng() % 7) - 3);
      case 2: return Value::real(static_cast<double>(rng() % 7) / 2 - 1.5);
      // Texts of 58 bytes and more take two-byte serial types.
      case 3: return Value::text(std::string(rng() % 4 ? 1 + rng() % 2 : 57 + rng() % 3, static_cast<char>('a' + rng() % 3)));
      default: return Value::blob(Value::Blob{static_cast<uint8_t>(rng() % 3)});
    }
  };
  std::vector<KeyInfo> ki = {asc(), desc(), asc()};
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 200; ++i) rows.push_back({rand_value(), rand_value(), Value::integer(i)});
  std::sort(rows.begin(), rows.end(),
            [&](const auto& a, const auto& b) { return compare_immutable(refs(a), refs(b), ki) < 0; });
  std::vector<std::vector<uint8_t>> payloads;
  for (const auto& r : rows) payloads.push_back(rec(r));
  IndexInfo idx;
  idx.key_info = ki;
  idx.num_cols = 3;
  for (int q = 0; q < 300; ++q) {
    std::vector<Value> keyv = {rand_value()};
    if (q % 2) keyv.push_back(rand_value());
    auto key = refs(keyv);
    RecordCompare s = find_compare(key, idx);
    // The inline probes answer only what the loop would answer, and the
    // seek's laid-out key answers wherever the inline probe does (and also
    // past a two-byte text serial type, which the inline probe leaves).
    const ProbeKey probe(key, ki, LT);
    for (const auto& payload : payloads) {
      const auto want = *compare_record(RecordCompare::Generic, payload, key, ki, LT);
      const auto f = compare_small_record(payload, key, ki, LT);
      const auto got = probe.compare(payload);
      if (f) {
        ASSERT_EQ(*f, want) << keyv[0].debug();
        ASSERT_TRUE(got) << keyv[0].debug();
      }
      if (got) {
        ASSERT_EQ(*got, want) << keyv[0].debug();
      }
    }
    for (SeekOp op : {SeekOp::ge(false), SeekOp::gt(), SeekOp::le(false), SeekOp::lt()}) {
      auto tb = op.tie_breaker();
      // first index whose record compares Greater than the key under tb
      size_t lo = 0, hi = payloads.size();
      while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        auto c = compare_record(s, payloads[mid], key, ki, tb);
        ASSERT_TRUE(c);
        auto g = compare_record(RecordCompare::Generic, payloads[mid], key, ki, tb);
        ASSERT_EQ(*c, *g);
        if (*c < 0) lo = mid + 1; else hi = mid;
      }
      // linear expectation on decoded values
      size_t want = 0;
      while (want < rows.size()) {
        auto row = refs(rows[want]);
        auto c = compare_immutable(std::span<const ValueRef>(row).first(key.size()), key,
                                   std::span<const KeyInfo>(ki).first(key.size()));
        bool before = op.is_forward() ? (op.kind == SeekOp::Kind::GE ? c < 0 : c <= 0)
                                      : (op.kind == SeekOp::Kind::LE ? c <= 0 : c < 0);
        if (!before) break;
        ++want;
      }
      EXPECT_EQ(lo, want) << op.debug() << " key " << keyv[0].debug();
    }
  }
}

// Texts compared eight bytes at a time: a difference at every position of
// texts on both sides of the word size, prefixes, and keys with more columns
// than the laid-out key holds.
TEST(RecordCompare, ProbeKeyTextsAndWideKeys) {
  const std::vector<KeyInfo> ki = {asc(), desc()};
  // 57 bytes is the longest text with a one-byte serial type.
  const std::initializer_list<size_t> lengths = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                 13, 14, 15, 16, 17, 18, 19, 56, 57, 58, 64, 70, 200};
  for (size_t len : lengths) {
    const std::string base(len, 'k');
    std::vector<std::string> texts = {base, base + "a", len ? base.substr(1) : base};
    for (size_t at = 0; at < len; ++at) {
      for (char c : {'a', 'z', '\x80'}) {
        std::string t = base;
        t[at] = c;
        texts.push_back(t);
      }
    }
    for (const auto& stored : texts) {
      const auto payload = rec({Value::text(stored), Value::integer(static_cast<int64_t>(len))});
      for (const auto& probe_text : texts) {
        for (int64_t second : {int64_t{0}, static_cast<int64_t>(len), int64_t{40}}) {
          // The text alone too: an entry equal on it ends on the tie.
          for (size_t cols : {1, 2}) {
            std::vector<Value> keyv = {Value::text(probe_text), Value::integer(second)};
            keyv.resize(cols);
            expect_probe_as_generic(payload, refs(keyv), ki,
                                    fmt::format("'{}' vs '{}' {} ({} columns)", stored, probe_text, second, cols));
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
  // Ten key columns: the first eight are laid out; a record equal on those
  // is left to the general comparison, one that differs earlier is not.
  std::vector<KeyInfo> wide(10, asc());
  std::vector<Value> vals;
  for (int i = 0; i < 10; ++i) vals.push_back(Value::integer(i));
  const auto key = refs(vals);
  const ProbeKey probe(key, wide, EQ);
  EXPECT_FALSE(probe.compare(rec(vals)));
  auto earlier = vals;
  earlier[3] = Value::integer(2);
  EXPECT_EQ(probe.compare(rec(earlier)), LT);
  // A record with fewer columns than the key ends at its last column.
  EXPECT_EQ(probe.compare(rec({Value::integer(0), Value::integer(1)})), EQ);
}

// A key of integers only takes a comparison of its own: integers of every
// stored width (each side of every width's edge, negatives too), on an
// ascending and a descending column, under every tie, answer as the general
// comparison does; a record column that is not an integer is left to it.
TEST(RecordCompare, ProbeKeyIntegersOfEveryWidth) {
  const std::vector<KeyInfo> ki = {asc(), desc()};
  std::vector<int64_t> ints = {0, 1, 2, INT64_MIN, INT64_MAX};
  for (int bits : {7, 15, 23, 31, 47}) {
    const int64_t edge = int64_t{1} << bits;
    for (int64_t v : {edge - 1, edge, -edge, -edge - 1}) ints.push_back(v);
  }
  for (int64_t stored_a : ints) {
    // A record of one column too: its header is two bytes, so its first
    // integer starts nearer the record's start than a word's width.
    // The second column in every width a rowid takes, against keys on
    // either side of it: an entry equal on the first column is told apart
    // by it alone.
    for (std::optional<int64_t> stored_b :
         {std::optional<int64_t>{-1}, std::optional<int64_t>{0}, std::optional<int64_t>{300},
          std::optional<int64_t>{1 << 20}, std::optional<int64_t>{-(int64_t{1} << 31)},
          std::optional<int64_t>{int64_t{1} << 40}, std::optional<int64_t>{}}) {
      const auto payload = stored_b ? rec({Value::integer(stored_a), Value::integer(*stored_b)})
                                    : rec({Value::integer(stored_a)});
      for (int64_t a : ints) {
        for (int64_t b : {int64_t{0}, int64_t{300}, int64_t{-(1 << 23)}}) {
          for (size_t cols : {1, 2}) {
            std::vector<Value> keyv = {Value::integer(a), Value::integer(b)};
            keyv.resize(cols);
            expect_probe_as_generic(payload, refs(keyv), ki,
                                    fmt::format("{},{} vs {},{} ({} columns)", stored_a,
                                                stored_b ? std::to_string(*stored_b) : "-", a, b, cols));
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
  // Keys of three integers (a postings entry: term, a small count, the
  // rowid) against entries equal on the first column, the other two the
  // constants 0 and 1 or of every width, the middle column descending, and
  // entries of two or four columns beside them.
  const std::vector<KeyInfo> ki3 = {asc(), desc(), asc()};
  const std::vector<int64_t> small = {0, 1, 2, -1, 300, 1 << 20, -(int64_t{1} << 31), int64_t{1} << 40};
  for (int64_t b : small) {
    for (int64_t c : small) {
      const std::vector<std::vector<uint8_t>> payloads = {
          rec({Value::integer(7), Value::integer(b), Value::integer(c)}),
          rec({Value::integer(7), Value::integer(b)}),
          rec({Value::integer(7), Value::integer(b), Value::integer(c), Value::integer(1)})};
      for (const auto& payload : payloads) {
        for (int64_t kb : {int64_t{0}, int64_t{1}, int64_t{300}}) {
          for (int64_t kc : {int64_t{0}, int64_t{1}, int64_t{1} << 40}) {
            const std::vector<Value> keyv = {Value::integer(7), Value::integer(kb), Value::integer(kc)};
            expect_probe_as_generic(payload, refs(keyv), ki3,
                                    fmt::format("7,{},{} ({} bytes) vs 7,{},{}", b, c, payload.size(), kb, kc));
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
  const std::vector<Value> keyv = {Value::integer(1)};
  const auto key = refs(keyv);
  EXPECT_FALSE(ProbeKey(key, ki, EQ).compare(rec({Value::real(1.5)})));
  EXPECT_FALSE(ProbeKey(key, ki, EQ).compare(rec({Value::text("1")})));
}

// Keys of one to five columns against entries equal on a prefix, where
// each later column is a short integer of any width, a constant 0 or 1, a
// wider integer or another kind, at any position: wherever the laid-out
// key answers (the search of a page's cells included, which may read the
// byte before the payload) it agrees with the general comparison, and it
// answers every entry whose columns are integers up to the one that
// decides. Entries cut short in a short integer, and ones with fewer or
// more columns than the key, are among them.
TEST(RecordCompare, ProbeKeyColumnsOfMixedKindsAtEveryPosition) {
  std::mt19937 rng(3);
  const std::vector<Value> pool = {Value::integer(0),       Value::integer(1),        Value::integer(2),
                                   Value::integer(-1),      Value::integer(127),      Value::integer(300),
                                   Value::integer(-40000),  Value::integer(1 << 23),  Value::integer(int64_t{1} << 40),
                                   Value::null(),           Value::real(1.5),         Value::text("t"),
                                   Value::blob(Value::Blob{1})};
  auto pick = [&](bool ints) -> const Value& { return pool[rng() % (ints ? 9 : pool.size())]; };
  const std::vector<KeyInfo> orders = {asc(), desc(), asc(), desc(), asc()};
  for (int round = 0; round < 6000; ++round) {
    const size_t key_cols = 1 + rng() % 5, rec_cols = 1 + rng() % 5;
    std::vector<Value> keyv, stored;
    // Mostly integer keys (their comparison of their own), some mixed.
    const bool int_key = rng() % 4 != 0;
    // Now and then a key led by NULL, as a seek for the first non-NULL
    // entry probes.
    const bool null_lead = round % 5 == 4;
    for (size_t i = 0; i < key_cols; ++i)
      keyv.push_back(i == 0 ? (null_lead ? Value::null() : Value::integer(7)) : pick(int_key));
    // Equal to the key on a random prefix, then anything.
    const size_t same = rng() % (rec_cols + 1);
    for (size_t i = 0; i < rec_cols; ++i) {
      stored.push_back(i < same && i < key_cols ? keyv[i] : i == 0 ? Value::integer(rng() % 2 ? 7 : 8) : pick(false));
    }
    std::vector<uint8_t> payload = rec(stored);
    // Now and then the last value cut short: damage only the general
    // comparison may report.
    if (round % 7 == 0 && payload.size() > payload[0] + 1u) payload.pop_back();
    const auto key = refs(keyv);
    const std::vector<KeyInfo> ki(orders.begin(), orders.begin() + key_cols);
    // Must the laid-out key answer? Integers up to the deciding column.
    bool must = int_key && !null_lead && payload.size() == rec(stored).size();
    // A NULL key answers every whole entry not led by NULL at once.
    if (null_lead) must = payload.size() == rec(stored).size() && !stored[0].as_ref().is_null();
    for (size_t i = 0; must && !null_lead && i < std::min(key_cols, rec_cols); ++i) {
      if (!stored[i].as_ref().is_integer()) must = false;
      else if (stored[i].as_ref().as_integer() != keyv[i].as_ref().as_integer()) break;
    }
    std::vector<uint8_t> on_page = {static_cast<uint8_t>(payload.size())};
    on_page.insert(on_page.end(), payload.begin(), payload.end());
    for (auto tie : {LT, EQ, GT}) {
      const ProbeKey probe(key, ki, tie);
      const auto want = compare_record(RecordCompare::Generic, payload, key, ki, tie);
      const std::string what = fmt::format("round {}: {} columns stored, tie {}", round, rec_cols, name(tie));
      const int got = probe.compare3(payload.data(), payload.size());
      ASSERT_TRUE(got != ProbeKey::kNoAnswer || !must) << what;
      if (got != ProbeKey::kNoAnswer) {
        ASSERT_TRUE(want) << what;
        ASSERT_EQ(got, *want < 0 ? -1 : *want > 0 ? 1 : 0) << what;
      }
      if (probe.ints_only() && payload.size() >= 2) {
        ASSERT_EQ(probe.compare3_as<true>(on_page.data() + 1, payload.size()), got) << what << " (on a page)";
      }
    }
  }
}

// Every kind of stored value against every kind of key, under BINARY,
// NOCASE and RTRIM and both orders: wherever the laid-out key answers it
// agrees with the general comparison, and it does answer for the shapes a
// seek lives on (integers against integers, short texts against texts under
// BINARY or NOCASE, short blobs against blobs, a NULL key against anything
// but a real), whatever the second column holds. Texts and blobs of 58 bytes and more, and those longer than a page
// keeps in a cell, take two-byte serial types.
TEST(RecordCompare, ProbeKeyAgreesWithGenericOnEveryKindOfColumn) {
  std::vector<Value> kinds = {Value::null(), Value::real(-0.0), Value::real(2.0), Value::real(2.5),
                              Value::real(-1e300), Value::blob(Value::Blob{}), Value::blob(Value::Blob{0}),
                              Value::blob(Value::Blob{'a', 'b'}), Value::blob(Value::Blob(5000, 7))};
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{-1}, int64_t{127}, int64_t{-128}, int64_t{128},
                    int64_t{32767}, int64_t{-32769}, int64_t{1} << 23, -(int64_t{1} << 31), int64_t{1} << 40,
                    int64_t{1} << 47, INT64_MIN, INT64_MAX})
    kinds.push_back(Value::integer(v));
  for (std::string t : {"", "a", "A", "ab", "abc", "ABC", "abc ", "abc  ", "abd", "abcdefg", "abcdefgh", "abcdefgi",
                        "abcdefghABC", "abcdefghabc", "2", "\x80"})
    kinds.push_back(Value::text(t));
  for (size_t n : {57, 58, 5000}) kinds.push_back(Value::text(std::string(n - 1, 'q') + "r"));
  // Digests: equal words but the last, a first word apart, shorter and
  // longer than a word.
  for (size_t n : {7, 8, 9, 32, 57, 58}) {
    Value::Blob b(n, 0xa5);
    kinds.push_back(Value::blob(b));
    b.back() = 0x5a;
    kinds.push_back(Value::blob(b));
    b.front() = 0xff;
    kinds.push_back(Value::blob(b));
  }
  const std::vector<Value> seconds = {Value::null(), Value::integer(-3), Value::integer(300), Value::real(0.5),
                                      Value::text("m"), Value::blob(Value::Blob{1})};
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<std::pair<const Value*, const Value*>> stored;
  for (const auto& a : kinds)
    for (const auto& b : seconds) {
      payloads.push_back(rec({a, b}));
      stored.push_back({&a, &b});
    }
  const std::vector<std::vector<KeyInfo>> infos = {{asc(), asc()},
                                                   {desc(), asc()},
                                                   {asc(CollationSeq::nocase()), desc()},
                                                   {desc(CollationSeq::rtrim()), asc(CollationSeq::nocase())}};
  auto common = [](const Value& key, const Value& at, const KeyInfo& ki) {
    // A NULL key (the seek for an index's first non-NULL entry) against
    // anything but a real (whose bits may be a NaN, read as NULL), and a
    // stored NULL against a key other than an all-integer one, whose
    // comparison of its own leaves NULL to the general one.
    if (key.as_ref().is_null()) return !at.as_ref().is_float();
    if (at.as_ref().is_null() && !key.as_ref().is_integer()) return true;
    if (key.as_ref().is_integer()) return at.as_ref().is_integer();
    if (key.as_ref().is_blob()) return at.as_ref().is_blob() && at.as_ref().as_blob().size() < 58;
    return key.as_ref().is_text() && at.as_ref().is_text() && at.as_ref().as_text().size() < 58 &&
           (ki.collation.kind == CollationSeq::Kind::Binary || ki.collation.kind == CollationSeq::Kind::NoCase);
  };
  for (const auto& ki : infos)
    for (const auto& a : kinds)
      for (const Value* b : {static_cast<const Value*>(nullptr), &seconds[1], &seconds[4], &seconds[5]}) {
        std::vector<Value> keyv = {a};
        if (b) keyv.push_back(*b);
        const auto key = refs(keyv);
        for (auto tie : {LT, EQ, GT}) {
          const ProbeKey probe(key, ki, tie);
          for (size_t i = 0; i < payloads.size(); ++i) {
            const auto want = *compare_record(RecordCompare::Generic, payloads[i], key, ki, tie);
            const auto got = probe.compare(payloads[i]);
            const auto& [sa, sb] = stored[i];
            const std::string what = sa->debug() + "," + sb->debug() + " vs " + keyv[0].debug() + " " + ki[0].debug();
            if (got) {
              ASSERT_EQ(name(*got), name(want)) << what;
            }
            // Told apart on the first column, or equal there with a second
            // column the fast comparison reads as well.
            const std::vector<ValueRef> first = {sa->as_ref()};
            const bool differs = compare_immutable(first, std::span(&key[0], 1), std::span(&ki[0], 1)) != 0;
            if (common(a, *sa, ki[0]) && (differs || !b || common(*b, *sb, ki[1]))) {
              ASSERT_TRUE(got) << what;
            }
          }
        }
      }
  // A stored real whose bits are a NaN reads as NULL, which no value
  // written by the engine is: the laid-out key, NULL-led ones too, answers
  // only as the general comparison does.
  const std::vector<uint8_t> nan_then_5 = {3, 7, 1, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0, 5};
  const std::vector<Value> nan_keys[] = {{Value::null()}, {Value::null(), Value::integer(5)},
                                         {Value::null(), Value::integer(9)}, {Value::text("abc")}, {Value::integer(7)}};
  for (const auto& keyv : nan_keys) {
    const auto key = refs(keyv);
    for (const auto& ki : infos)
      for (auto tie : {LT, EQ, GT}) {
        const auto got = ProbeKey(key, ki, tie).compare(nan_then_5);
        if (got) {
          ASSERT_EQ(name(*got), name(*compare_record(RecordCompare::Generic, nan_then_5, key, ki, tie)))
              << "NaN vs " << keyv[0].debug() << " " << ki[0].debug();
        }
      }
  }
}

// Random texts against each other and their near relatives (a case
// variant, a prefix, a copy differing in one byte, itself) under BINARY and
// NOCASE, ascending and descending, one and two columns: the laid-out key
// answers every text against text, as the general comparison does. The
// bytes sit on both sides of the letters' edges, above 0x7f (no letters to
// NOCASE) and at NUL, which ends a NOCASE comparison where both texts share
// it; lengths cross the word size and the two-byte serial type.
TEST(RecordCompare, ProbeKeyTextsAgreeWithGenericOverRandomKeys) {
  std::mt19937 rng(125);
  const std::string alphabet = std::string("aAkKzZ@[`{ 1", 12) + std::string("\0\x80\xc1\xda\xe1\xfa", 6);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto random_text = [&] {
    static constexpr size_t kLengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 40, 57, 58, 90};
    std::string t(kLengths[pick(std::size(kLengths))], ' ');
    // Mostly one letter, so that texts share long prefixes.
    for (char& c : t) c = pick(4) ? 'k' : alphabet[pick(alphabet.size())];
    return t;
  };
  auto relative = [&](std::string t) {
    switch (pick(5)) {
      case 0:
        for (char& c : t)
          if (pick(2) && std::isalpha(static_cast<unsigned char>(c))) c ^= 0x20;
        return t;
      case 1: return t.substr(0, pick(t.size() + 1));
      case 2:
        if (!t.empty()) t[pick(t.size())] = alphabet[pick(alphabet.size())];
        return t;
      case 3: return t + alphabet[pick(alphabet.size())];
      default: return t;
    }
  };
  const std::vector<std::vector<KeyInfo>> infos = {{asc(CollationSeq::nocase()), asc()},
                                                   {desc(CollationSeq::nocase()), asc(CollationSeq::nocase())},
                                                   {asc(), desc(CollationSeq::nocase())},
                                                   {desc(), asc()}};
  for (int round = 0; round < 3000; ++round) {
    const std::string a = random_text(), b = random_text();
    const std::string stored_a = relative(a), stored_b = relative(b);
    // The second column a text, or a number beside the text, stored or sought.
    const bool numbers = pick(4) == 0;
    const Value second_stored =
        numbers && pick(2) ? Value::integer(static_cast<int64_t>(pick(3))) : Value::text(stored_b);
    const Value second_key = numbers && pick(2) ? Value::integer(static_cast<int64_t>(pick(3))) : Value::text(b);
    const auto payload = rec({Value::text(stored_a), second_stored});
    for (const auto& ki : infos)
      for (size_t cols : {1, 2}) {
        std::vector<Value> keyv = {Value::text(a), second_key};
        keyv.resize(cols);
        const auto key = refs(keyv);
        const bool answers = cols == 1 || second_key.as_ref().is_text() == second_stored.as_ref().is_text() ||
                             collate_text(ki[0].collation, stored_a, a) != 0;
        for (auto tie : {LT, EQ, GT}) {
          const auto got = ProbeKey(key, ki, tie).compare(payload);
          const auto want = *compare_record(RecordCompare::Generic, payload, key, ki, tie);
          const std::string what = fmt::format("{:?},{} vs {:?},{} {} {} cols {}", stored_a, second_stored.debug(), a,
                                               second_key.debug(), ki[0].debug(), ki[1].debug(), cols);
          if (answers) {
            ASSERT_TRUE(got) << what;
          }
          if (got) {
            ASSERT_EQ(name(*got), name(want)) << what << " tie " << name(tie);
          }
        }
      }
  }
}

TEST(Seek, GeAndGtLandOnTheRightEntry) {
  std::vector<KeyInfo> ki = {asc(), asc()};
  std::vector<std::vector<uint8_t>> entries = {rec({Value::integer(1), Value::integer(10)}),
                                               rec({Value::integer(1), Value::integer(20)}),
                                               rec({Value::integer(2), Value::integer(5)})};
  auto key = refs({Value::integer(1)});
  auto land = [&](SeekOp op) {
    size_t lo = 0, hi = entries.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (*compare_record(RecordCompare::Int, entries[mid], key, ki, op.tie_breaker()) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  EXPECT_EQ(land(SeekOp::ge(false)), 0u);  // (1, 10)
  EXPECT_EQ(land(SeekOp::gt()), 2u);       // (2, 5)
  EXPECT_EQ(SeekOp::ge(true).tie_breaker(), EQ);
  EXPECT_EQ(SeekOp::le(true).tie_breaker(), EQ);
  EXPECT_EQ(SeekOp::ge(true).debug(), "GE { eq_only: true }");
  EXPECT_EQ(SeekOp::lt().debug(), "LT");
  EXPECT_EQ(SeekKey::table_rowid(-4).debug(), "TableRowId(-4)");
  auto r = *ImmutableRecord::from_values(std::vector<Value>{Value::integer(1)});
  EXPECT_EQ(SeekKey::index_key(r).debug(), "IndexKey(ImmutableRecord { payload: [2, 9] })");
  EXPECT_STREQ(debug(SeekResult::TryAdvance), "TryAdvance");
}

}  // namespace
