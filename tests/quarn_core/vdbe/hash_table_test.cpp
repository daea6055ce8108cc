// The spilling hash table driven the way the join and DISTINCT programs
// drive it: the same rows come out as from a nested loop and from sqlite3,
// whatever the budget, back end or I/O timing; and its spill mechanics and
// failure paths one by one.
#include "quarn_core/vdbe/hash_table.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../sqlite_oracle.h"
#include "vdbe_test_harness.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/log.h"
#include "quarn_core/vdbe/program_state.h"
#include "spill_io.h"

namespace quarn_test {
namespace {

using namespace quarn_core::vdbe;

template <class F>
auto wait(io::IO& io, F&& step) {
  return io::block_on(io, std::forward<F>(step));
}

struct Row {
  int64_t id;
  Value key;
  Value payload;
};

std::string sql_literal(const Value& v) {
  if (v.is_float()) {
    std::string s = fmt::format("{:.17g}", v.as_float());
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
  }
  return quote(v);
}

// Keys: one that holds most rows, NULLs, integers and reals that are equal,
// texts equal under NOCASE; payloads with long texts and blobs.
Value join_key(std::mt19937_64& rng) {
  static const char* const kTexts[] = {"abc", "ABC", "Abc", "xyz", "XyZ", "q"};
  switch (rng() % 10) {
    case 0:
    case 1:
    case 2:
    case 3: return Value::integer(7);
    case 4: return Value();
    case 5: return Value::integer(static_cast<int64_t>(rng() % 300));
    case 6: return Value::real(static_cast<double>(rng() % 300));
    case 7: return Value::real(static_cast<double>(rng() % 300) + 0.5);
    default: return Value::text(kTexts[rng() % std::size(kTexts)]);
  }
}

std::vector<Row> make_rows(size_t n, int64_t first_id, uint64_t seed, bool payload) {
  std::mt19937_64 rng(seed);
  std::vector<Row> rows;
  for (size_t i = 0; i < n; ++i) {
    Value p;
    if (payload) {
      p = rng() % 5 == 0 ? Value::blob(std::vector<uint8_t>(rng() % 2000, static_cast<uint8_t>(i)))
                         : Value::text(std::string(rng() % 300, static_cast<char>('a' + i % 26)));
    }
    rows.push_back(Row{first_id + static_cast<int64_t>(i), join_key(rng), std::move(p)});
  }
  return rows;
}

std::string table_sql(const std::string& name, const std::vector<Row>& rows) {
  std::string sql = fmt::format("CREATE TABLE {}(id INTEGER, k COLLATE NOCASE);\nBEGIN;\n", name);
  for (const Row& r : rows) sql += fmt::format("INSERT INTO {} VALUES({}, {});\n", name, r.id, sql_literal(r.key));
  return sql + "COMMIT;\n";
}

// ProbeOuter keeps probe rows without a match, BuildOuter build rows
// without one (the engine's LEFT hash join), Full both.
enum class JoinKind { Inner, ProbeOuter, BuildOuter, Full };
bool keeps_probe(JoinKind k) { return k == JoinKind::ProbeOuter || k == JoinKind::Full; }
bool keeps_build(JoinKind k) { return k == JoinKind::BuildOuter || k == JoinKind::Full; }

using Pairs = std::vector<std::pair<int64_t, int64_t>>;  // (probe id, build id), -1 for the missing side

const std::vector<CollationSeq> kNoCase = {CollationSeq::nocase()};

bool keys_equal(const Value& a, const Value& b) { return values_equal(a.as_ref(), b.as_ref(), CollationSeq::nocase()); }

// The ids a DISTINCT lets through, by a nested loop: the first row of each
// key (NULLs one key among themselves).
std::vector<int64_t> first_of_equal_keys(const std::vector<Row>& rows) {
  std::vector<int64_t> want;
  for (size_t i = 0; i < rows.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) {
      const Value& a = rows[j].key;
      const Value& b = rows[i].key;
      seen = (a.is_null() && b.is_null()) || keys_equal(a, b);
    }
    if (!seen) want.push_back(rows[i].id);
  }
  return want;
}

Pairs nested_loop(const std::vector<Row>& build, const std::vector<Row>& probe, JoinKind kind) {
  Pairs out;
  std::vector<bool> build_matched(build.size());
  for (const Row& p : probe) {
    bool any = false;
    for (size_t b = 0; b < build.size(); ++b) {
      if (!keys_equal(p.key, build[b].key)) continue;
      out.emplace_back(p.id, build[b].id);
      any = true;
      build_matched[b] = true;
    }
    if (!any && keeps_probe(kind)) out.emplace_back(p.id, -1);
  }
  if (keeps_build(kind)) {
    for (size_t b = 0; b < build.size(); ++b) {
      if (!build_matched[b]) out.emplace_back(-1, build[b].id);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Pairs sqlite_join(const std::vector<Row>& build, const std::vector<Row>& probe, JoinKind kind) {
  std::string sql = table_sql("b", build) + table_sql("p", probe);
  switch (kind) {
    case JoinKind::Inner: sql += "SELECT p.id, b.id FROM p JOIN b ON p.k = b.k;\n"; break;
    case JoinKind::ProbeOuter: sql += "SELECT p.id, coalesce(b.id, -1) FROM p LEFT JOIN b ON p.k = b.k;\n"; break;
    case JoinKind::BuildOuter: sql += "SELECT coalesce(p.id, -1), b.id FROM b LEFT JOIN p ON b.k = p.k;\n"; break;
    case JoinKind::Full:
      sql += "SELECT coalesce(p.id, -1), coalesce(b.id, -1) FROM p FULL JOIN b ON p.k = b.k;\n";
      break;
  }
  Pairs out;
  for (const std::string& line : sqlite3_lines(sql)) {
    const size_t bar = line.find('|');
    out.emplace_back(std::stoll(line.substr(0, bar)), std::stoll(line.substr(bar + 1)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Buffers a probe row once, then waits for the probe-side write it may
// have started (the row is not offered again, as HashProbe does not).
Result<void> buffer_probe(HashTable& t, io::IO& io, std::vector<Value> keys, int64_t rowid, HashMetrics& m) {
  auto r = QTRY(t.buffer_probe_row(std::move(keys), {}, rowid, m));
  if (r.is_io()) QTRY_VOID(io.wait_for_completion(r.completions().single));
  return {};
}

struct JoinRun {
  Pairs pairs;
  bool spilled = false;
  bool grace = false;
  HashMetrics metrics;
  // The grace phase: its passes (groups of partitions loaded together),
  // whether each pass handed out its probe rows in rowid order, and the rows
  // handed out although no build row has their keys.
  size_t grace_passes = 0;
  bool grace_rows_ordered = true;
  size_t grace_rows_without_partner = 0;
};

// The program shape of a hash join: build loop, finalize, probe loop with
// next matches (buffering probe rows whose partition is on disk), the
// unmatched scan of partitions kept in memory, then the grace phase.
Result<JoinRun> hash_join(const std::vector<Row>& build, const std::vector<Row>& probe, JoinKind kind,
                          uint64_t budget, io::IORef io) {
  HashTableConfig cfg;
  cfg.collations = kNoCase;
  cfg.mem_budget = budget;
  cfg.num_keys = 1;
  cfg.track_matched = keeps_build(kind);
  auto t = QTRY(HashTable::create(cfg, io));
  JoinRun run;
  HashMetrics& m = run.metrics;
  std::map<int64_t, const Row*> by_id;
  for (const Row& b : build) by_id[b.id] = &b;
  for (const Row& b : build) {
    std::vector<Value> keys = {b.key}, payload = {b.payload};
    QTRY(wait(*io, [&] { return t->insert_pending(keys, payload, b.id, m); }));
  }
  QTRY(wait(*io, [&] { return t->finalize_build(m); }));
  run.spilled = t->has_spilled();
  t->reset_matched();

  auto emit_matches = [&](int64_t pid, const HashEntry* e) -> Result<void> {
    bool any = false;
    while (e) {
      const Row& b = *by_id.at(e->rowid);
      if (e->payload_values.size() != 1 || e->payload_values[0] != b.payload) {
        return Err(TolveError::internal(fmt::format("payload of build row {} changed", e->rowid)));
      }
      run.pairs.emplace_back(pid, e->rowid);
      any = true;
      QTRY_VOID(t->mark_current_matched_checked());
      e = QTRY(t->next_match());
    }
    if (!any && keeps_probe(kind)) run.pairs.emplace_back(pid, -1);
    return {};
  };
  auto scan_unmatched = [&]() -> Result<void> {
    if (!keeps_build(kind)) return {};
    t->start_unmatched_scan();
    for (;;) {
      const HashEntry* e = QTRY(wait(*io, [&] { return t->advance_unmatched_scan(m); }));
      if (!e) return {};
      run.pairs.emplace_back(-1, e->rowid);
    }
  };

  for (const Row& p : probe) {
    std::vector<Value> keys = {p.key};
    const HashEntry* e = nullptr;
    if (t->has_spilled()) {
      const uint64_t h = t->key_hash(keys);
      if (!t->partition_resident(t->partition_of_hash(h))) {
        QTRY_VOID(buffer_probe(*t, *io, std::move(keys), p.id, m));
        continue;
      }
      e = QTRY(t->probe(std::move(keys), m, h));
    } else {
      e = QTRY(t->probe(std::move(keys), m));
    }
    QTRY_VOID(emit_matches(p.id, e));
  }
  QTRY_VOID(scan_unmatched());
  if (QTRY(wait(*io, [&] { return t->grace_init(m); }))) {
    run.grace = true;
    // A join that drops probe rows without a partner lets the table pass
    // over them.
    const bool skip = !keeps_probe(kind);
    while (QTRY(wait(*io, [&] { return t->grace_load_partition(m); }))) {
      run.grace_passes += 1;
      int64_t last = INT64_MIN;
      for (;;) {
        const GraceRow* pe = QTRY(wait(*io, [&] { return t->grace_next_probe(m, skip); }));
        if (!pe) break;
        const int64_t pid = pe->rowid;
        run.grace_rows_ordered = run.grace_rows_ordered && pid > last;
        last = pid;
        std::vector<Value> keys;
        for (const ValueRef& k : pe->keys) keys.push_back(k.to_owned());
        const HashEntry* e = QTRY(t->probe(std::move(keys), m));
        if (!e) run.grace_rows_without_partner += 1;
        QTRY_VOID(emit_matches(pid, e));
      }
      QTRY_VOID(scan_unmatched());
      if (!QTRY(t->grace_advance_partition())) break;
    }
  }
  std::sort(run.pairs.begin(), run.pairs.end());
  return run;
}

struct Mode {
  const char* name;
  uint64_t budget;
  SpillFaults faults;
  uint8_t temp_store;
};

TEST(HashTable, JoinsMatchNestedLoopAndSqliteUnderEveryBudget) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  const auto build = make_rows(1500, 1, 11, true);
  const auto probe = make_rows(1000, 100000, 12, false);
  const Mode modes[] = {
      {"in memory", 64 << 20, {}, 0},
      {"spilling", 48 << 10, {}, 0},
      {"spilling, held I/O", 48 << 10, {.delay = true}, 0},
      {"spilling, short reads", 160 << 10, {.max_read = 777}, 0},
      {"tiny budget", 4 << 10, {}, 0},
      {"spill file in memory", 48 << 10, {}, 2},
  };
  for (JoinKind kind : {JoinKind::Inner, JoinKind::ProbeOuter, JoinKind::BuildOuter, JoinKind::Full}) {
    const Pairs want = nested_loop(build, probe, kind);
    ASSERT_EQ(sqlite_join(build, probe, kind), want) << "nested loop disagrees with sqlite3";
    for (const Mode& mode : modes) {
      SCOPED_TRACE(fmt::format("join {} {}", static_cast<int>(kind), mode.name));
      auto io = std::make_shared<SpillIO>(mode.faults);
      auto run = hash_join(build, probe, kind, mode.budget, io);
      ASSERT_TRUE(run.has_value()) << run.error().to_string();
      EXPECT_EQ(run->pairs, want);
      EXPECT_EQ(run->spilled, mode.budget < (1 << 20));
      if (run->spilled) {
        EXPECT_TRUE(run->grace);
        EXPECT_GT(run->metrics.hash_spill_chunks, 0u);
        EXPECT_GT(run->metrics.hash_probe_spilled_rows, 0u);
        EXPECT_TRUE(run->grace_rows_ordered);
        EXPECT_GE(run->metrics.hash_grace_partitions, run->grace_passes);
        // With partitions several times smaller than the budget, several
        // are loaded per pass.
        if (mode.budget >= (160 << 10)) {
          EXPECT_LT(run->grace_passes, run->metrics.hash_grace_partitions);
        }
        if (!keeps_probe(kind)) {
          EXPECT_EQ(run->grace_rows_without_partner, 0u);
        } else {
          EXPECT_GT(run->grace_rows_without_partner, 0u);
        }
      }
    }
  }
}

// DISTINCT: the rows a hash DISTINCT lets through, in order.
Result<std::vector<int64_t>> hash_distinct(const std::vector<Row>& rows, uint64_t budget, io::IORef io,
                                           HashMetrics& m) {
  HashTableConfig cfg;
  cfg.collations = kNoCase;
  cfg.mem_budget = budget;
  cfg.num_keys = 1;
  auto t = QTRY(HashTable::create(cfg, io));
  std::vector<int64_t> out;
  for (const Row& r : rows) {
    const Value keys[] = {r.key};
    if (QTRY(wait(*io, [&] { return t->insert_distinct(keys, m); }))) out.push_back(r.id);
  }
  return out;
}

TEST(HashTable, DistinctMatchesNestedLoopAndSqliteUnderEveryBudget) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  // Many more keys than a tiny budget holds, each repeated far apart.
  std::vector<Row> rows;
  for (int64_t i = 0; i < 6000; ++i) {
    const int64_t k = (i * 7) % 1700;
    Value key = k % 3 == 0   ? Value::integer(k)
                : k % 3 == 1 ? Value::real(static_cast<double>(k))
                             : Value::text((i % 2 ? "Key" : "kEY") + std::to_string(k));
    if (k == 5) key = Value();
    rows.push_back(Row{i, std::move(key), Value()});
  }
  const std::vector<int64_t> want = first_of_equal_keys(rows);
  const auto lines = sqlite3_lines(table_sql("t", rows) + "SELECT count(*) FROM (SELECT DISTINCT k FROM t);\n");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(std::stoul(lines[0]), want.size());
  const Mode modes[] = {
      {"in memory", 64 << 20, {}, 0},
      {"tiny budget", 2 << 10, {}, 0},
      {"small budget, held I/O", 16 << 10, {.delay = true}, 0},
      {"small budget, short reads", 16 << 10, {.max_read = 100}, 0},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    auto io = std::make_shared<SpillIO>(mode.faults);
    HashMetrics m;
    auto got = hash_distinct(rows, mode.budget, io, m);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, want);
    if (mode.budget < (1 << 20)) {
      EXPECT_GT(m.hash_spill_bytes_read, 0u);
    }
  }
}

// The compact form (keys kept as records) lets through the same rows, the
// first of equal keys (1 before 1.0, 'Key1' before 'kEY1' under NOCASE)
// until its budget; then no key is added and the held keys are still found.
TEST(HashTable, CompactDistinctKeepsTheFirstOfEqualKeysUntilItsBudget) {
  std::vector<Row> rows;
  for (int64_t i = 0; i < 6000; ++i) {
    const int64_t k = (i * 7) % 1700;
    Value key = k % 4 == 0   ? (i % 2 ? Value::integer(k) : Value::real(static_cast<double>(k)))
                : k % 4 == 1 ? Value::blob(std::vector<uint8_t>(k % 5, static_cast<uint8_t>(k)))
                             : Value::text((i % 2 ? "Key" : "kEY") + std::to_string(k));
    if (k == 5) key = Value();
    rows.push_back(Row{i, std::move(key), Value()});
  }
  const std::vector<int64_t> want = first_of_equal_keys(rows);
  ASSERT_GT(want.size(), 1000u);
  for (const uint64_t budget : {uint64_t{64} << 20, uint64_t{6} << 10}) {
    SCOPED_TRACE(budget);
    HashTableConfig cfg;
    cfg.collations = kNoCase;
    cfg.mem_budget = budget;
    cfg.num_keys = 1;
    auto t = HashTable::create(cfg, nullptr).value();
    std::vector<int64_t> added;
    std::optional<int64_t> first_full;
    for (const Row& r : rows) {
      const ValueRef keys[] = {r.key.as_ref()};
      auto fit = t->insert_distinct_compact(keys);
      ASSERT_TRUE(fit.has_value()) << fit.error().to_string();
      if (first_full) {
        EXPECT_NE(*fit, HashTable::DistinctFit::Added) << r.id;  // held keys are still found
      } else if (*fit == HashTable::DistinctFit::Added) {
        added.push_back(r.id);
      } else if (*fit == HashTable::DistinctFit::Full) {
        first_full = r.id;
      }
    }
    if (budget > (1 << 20)) {
      EXPECT_EQ(added, want);
      EXPECT_FALSE(first_full);
    } else {
      // The keys that fitted are the first new ones, and the first that did
      // not is the next new one.
      ASSERT_TRUE(first_full);
      ASSERT_LT(added.size(), want.size());
      EXPECT_EQ(added, std::vector<int64_t>(want.begin(), want.begin() + static_cast<ptrdiff_t>(added.size())));
      EXPECT_EQ(*first_full, want[added.size()]);
    }
    // Full, the table still finds every key it holds and answers Full for
    // the others, which the caller keeps elsewhere: each first of equal keys
    // offered again is Duplicate exactly when it was added.
    for (const int64_t id : want) {
      const ValueRef again[] = {rows[static_cast<size_t>(id)].key.as_ref()};
      const bool held = std::find(added.begin(), added.end(), id) != added.end();
      EXPECT_EQ(t->insert_distinct_compact(again).value(),
                held ? HashTable::DistinctFit::Duplicate : HashTable::DistinctFit::Full)
          << id;
    }
    t->release_resident();
    const ValueRef again[] = {rows[0].key.as_ref()};
    EXPECT_EQ(t->insert_distinct_compact(again).value(), HashTable::DistinctFit::Full);
    // Cleared, it starts over in memory.
    t->clear();
    EXPECT_EQ(t->insert_distinct_compact(again).value(), HashTable::DistinctFit::Added);
    EXPECT_EQ(t->insert_distinct_compact(again).value(), HashTable::DistinctFit::Duplicate);
  }
}

// Integer keys whose hash lands in partition `p` of 16.
std::vector<int64_t> keys_in_partition(size_t p, size_t n) {
  std::vector<int64_t> out;
  for (int64_t k = 0; out.size() < n; ++k) {
    const Value v[] = {Value::integer(k)};
    if ((hash_join_key(v, {}) >> 60) == p) out.push_back(k);
  }
  return out;
}

HashTableConfig config(uint64_t budget, std::optional<size_t> parts = std::nullopt, bool matched = false) {
  HashTableConfig c;
  c.mem_budget = budget;
  c.num_keys = 1;
  c.partition_count = parts;
  c.track_matched = matched;
  return c;
}

// A build row of accounted size `size`: 16, an integer key, a text payload.
Result<void> add(HashTable& t, io::IO& io, int64_t key, uint64_t size, HashMetrics& m, int64_t rowid = 0) {
  std::vector<Value> keys = {Value::integer(key)}, payload = {Value::text(std::string(size - 24, 'p'))};
  auto r = wait(io, [&] { return t.insert_pending(keys, payload, rowid, m); });
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

TEST(HashTable, RowsThatFitStayInBucketsWithoutAFile) {
  auto io = std::make_shared<SpillIO>();
  auto t = HashTable::create(config(1 << 20), io).value();
  HashMetrics m;
  for (int64_t r = 0; r < 5; ++r) ASSERT_TRUE(add(*t, *io, 9, 100, m, r).has_value());
  ASSERT_TRUE(wait(*io, [&] { return t->finalize_build(m); }).has_value());
  EXPECT_FALSE(t->has_spilled());
  EXPECT_EQ(t->state(), HashTableState::Probing);
  std::vector<int64_t> rowids;
  for (const HashEntry* e = t->probe({Value::real(9.0)}, m).value(); e; e = t->next_match().value()) {
    rowids.push_back(e->rowid);
  }
  EXPECT_EQ(rowids, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  // Many more rows than the first buckets: the buckets grow with the rows,
  // duplicates keep their insertion order, and every key is found.
  auto big = HashTable::create(config(1 << 30), io).value();
  for (int64_t r = 0; r < 5000; ++r) ASSERT_TRUE(add(*big, *io, r % 2500, 40, m, r).has_value());
  ASSERT_TRUE(wait(*io, [&] { return big->finalize_build(m); }).has_value());
  EXPECT_GE(big->buckets().bucket_count(), 4096u);
  for (int64_t k : {0, 1, 1234, 2499}) {
    rowids.clear();
    for (const HashEntry* e = big->probe({Value::integer(k)}, m).value(); e; e = big->next_match().value()) {
      rowids.push_back(e->rowid);
    }
    EXPECT_EQ(rowids, (std::vector<int64_t>{k, k + 2500}));
  }
  // Payloads come back as stored: every kind, a JSON text keeps its
  // subtype, and a row larger than the table's storage blocks is whole.
  const std::vector<Value> kinds = {Value(), Value::integer(-3), Value::real(-0.5), Value::text("t"),
                                    Value::text("[1]", TextSubtype::Json), Value::blob(std::vector<uint8_t>(100000, 7))};
  auto t3 = HashTable::create(config(1 << 30), io).value();
  for (int64_t r = 0; r < 3; ++r) {
    std::vector<Value> k = {Value::text("K")}, p = kinds;
    ASSERT_TRUE(wait(*io, [&] { return t3->insert_pending(k, p, r, m); }).has_value());
  }
  ASSERT_TRUE(wait(*io, [&] { return t3->finalize_build(m); }).has_value());
  size_t found = 0;
  for (const HashEntry* e = t3->probe({Value::text("K")}, m).value(); e; e = t3->next_match().value(), ++found) {
    EXPECT_EQ(e->payload_values, kinds);
    EXPECT_TRUE(e->payload_values[4].as_text().is_json());
  }
  EXPECT_EQ(found, 3u);
  // A NULL build key is dropped without matched flags.
  std::vector<Value> keys = {Value()}, payload;
  auto t2 = HashTable::create(config(1 << 20), io).value();
  ASSERT_TRUE(wait(*io, [&] { return t2->insert_pending(keys, payload, 1, m); }).has_value());
  EXPECT_EQ(t2->row_count(), 0u);
  // Keys under a custom collation meet through the comparator installed on
  // the thread (here one that folds ASCII case).
  struct Folding final : CustomCollationComparators {
    std::optional<std::weak_ordering> compare(uint32_t, std::string_view a, std::string_view b) const override {
      return collate_text(CollationSeq::nocase(), a, b);
    }
  } folding;
  CustomCollationScope scope(&folding);
  HashTableConfig with_custom = config(1 << 20);
  with_custom.collations = {CollationSeq::custom(8)};
  auto custom = HashTable::create(with_custom, io).value();
  for (int64_t r = 0; r < 3; ++r) {
    std::vector<Value> k = {Value::text(r == 1 ? "other" : r ? "ABC" : "abc")}, p;
    ASSERT_TRUE(wait(*io, [&] { return custom->insert_pending(k, p, r, m); }).has_value());
  }
  ASSERT_TRUE(wait(*io, [&] { return custom->finalize_build(m); }).has_value());
  std::vector<int64_t> folded;
  for (const HashEntry* e = custom->probe({Value::text("aBc")}, m).value(); e; e = custom->next_match().value()) {
    folded.push_back(e->rowid);
  }
  EXPECT_EQ(folded, (std::vector<int64_t>{0, 2}));
}

TEST(HashTable, PartitionCountAtTheFirstSpill) {
  auto io = std::make_shared<SpillIO>();
  HashMetrics m;
  {
    // Equal rows that just filled the budget: 16 partitions.
    auto t = HashTable::create(config(100 * 40), io).value();
    for (int64_t k = 0; k < 100; ++k) ASSERT_TRUE(add(*t, *io, k, 40, m).has_value());
    EXPECT_FALSE(t->has_spilled());
    ASSERT_TRUE(add(*t, *io, 100, 40, m).has_value());
    ASSERT_TRUE(t->has_spilled());
    EXPECT_EQ(t->spill()->num_partitions, 16u);
    EXPECT_EQ(t->state(), HashTableState::Spilled);
  }
  {
    // A row larger than half the budget after 100 small ones: 101 -> 128.
    auto t = HashTable::create(config(10000), io).value();
    for (int64_t k = 0; k < 100; ++k) ASSERT_TRUE(add(*t, *io, k, 40, m).has_value());
    ASSERT_TRUE(add(*t, *io, 1000, 6100, m).has_value());
    ASSERT_TRUE(t->has_spilled());
    EXPECT_EQ(t->spill()->num_partitions, 128u);
  }
  {
    auto t = HashTable::create(config(100, 8), io).value();
    for (int64_t k = 0; k < 5; ++k) ASSERT_TRUE(add(*t, *io, k, 40, m).has_value());
    EXPECT_EQ(t->spill()->num_partitions, 8u);
    const Value v[] = {Value::integer(3)};
    EXPECT_EQ(t->partition_of(v), hash_join_key(v, {}) >> 61);
  }
}

TEST(HashTable, LargestPartitionsSpillFirstInOneWrite) {
  auto io = std::make_shared<SpillIO>();
  HashMetrics m;
  auto t = HashTable::create(config(1000, 16), io).value();
  const auto p3 = keys_in_partition(3, 5), p5 = keys_in_partition(5, 5), p9 = keys_in_partition(9, 1);
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(add(*t, *io, p5[i], 100, m).has_value());
    ASSERT_TRUE(add(*t, *io, p3[i], 100, m).has_value());
  }
  EXPECT_FALSE(t->has_spilled());
  // 1000 bytes held; a 600-byte row needs both 500-byte partitions out.
  ASSERT_TRUE(add(*t, *io, p9[0], 600, m).has_value());
  ASSERT_TRUE(t->has_spilled());
  EXPECT_EQ(io->writes, 1);
  const SpillSet& s = *t->spill();
  ASSERT_EQ(s.partitions.size(), 2u);
  EXPECT_EQ(s.partitions[0].partition_index, 3u);
  EXPECT_EQ(s.partitions[1].partition_index, 5u);
  EXPECT_EQ(s.partitions[0].chunks[0].file_offset, 0u);
  EXPECT_EQ(s.partitions[1].chunks[0].file_offset, s.partitions[0].chunks[0].size_bytes);
  EXPECT_EQ(t->mem_used(), 600u);
  EXPECT_EQ(m.hash_spill_chunks, 2u);
  EXPECT_EQ(m.hash_spill_bytes, s.next_spill_offset);
}

TEST(HashTable, LoadingEvictsLeastRecentlyUsedAndKeepsMatchedFlags) {
  auto io = std::make_shared<SpillIO>();
  HashMetrics m;
  auto t = HashTable::create(config(1000, 16, true), io).value();
  const auto p1 = keys_in_partition(1, 4), p2 = keys_in_partition(2, 4), p4 = keys_in_partition(4, 1);
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(add(*t, *io, p1[i], 100, m, static_cast<int64_t>(i)).has_value());
    ASSERT_TRUE(add(*t, *io, p2[i], 100, m, 10 + static_cast<int64_t>(i)).has_value());
  }
  ASSERT_TRUE(add(*t, *io, p4[0], 900, m).has_value());  // pushes both partitions out
  ASSERT_TRUE(wait(*io, [&] { return t->finalize_build(m); }).has_value());
  ASSERT_TRUE(wait(*io, [&] { return t->load_spilled_partition(1, m); }).has_value());
  EXPECT_TRUE(t->partition_resident(1));
  // Mark the match of p1[2].
  const HashEntry* e = t->probe({Value::integer(p1[2])}, m).value();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->rowid, 2);
  ASSERT_TRUE(t->mark_current_matched_checked().has_value());
  // 900 in memory + 400 loaded: loading partition 2 evicts partition 1.
  ASSERT_TRUE(wait(*io, [&] { return t->load_spilled_partition(2, m); }).has_value());
  EXPECT_FALSE(t->partition_resident(1));
  EXPECT_TRUE(t->partition_resident(2));
  EXPECT_EQ(t->partition_lru().back(), 2u);
  ASSERT_TRUE(wait(*io, [&] { return t->load_spilled_partition(1, m); }).has_value());
  const SpilledPartition* rec = nullptr;
  for (const auto& r : t->spill()->partitions) {
    if (r.partition_index == 1) rec = &r;
  }
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(std::count(rec->matched.begin(), rec->matched.end(), 1), 1);
  t->evict_all_loaded_partitions();
  EXPECT_TRUE(t->partition_lru().empty());
  EXPECT_EQ(t->loaded_partitions_mem(), 0u);
}

// Probe rows set aside take what the build rows in memory leave of the
// budget (an eighth of it at least); past it the largest buffers go, in one
// write, until half that room is free.
TEST(HashTable, ProbeRowsSpillTheLargestBuffersPastTheRoomTheBuildLeaves) {
  auto io = std::make_shared<SpillIO>();
  HashMetrics m;
  auto t = HashTable::create(config(400, 16), io).value();
  for (int64_t k = 0; k < 20; ++k) ASSERT_TRUE(add(*t, *io, k, 40, m).has_value());
  ASSERT_TRUE(t->has_spilled());
  const uint64_t room = std::max<uint64_t>(400 - std::min<uint64_t>(400, t->mem_used()), 50);
  const auto p6 = keys_in_partition(6, 40), p7 = keys_in_partition(7, 20), p2 = keys_in_partition(2, 20);
  const int writes = io->writes;
  // Rows of 24 bytes, two in partition 6 for each in 7 and in 2.
  uint64_t rows = 0;
  for (size_t i = 0; m.hash_probe_spill_chunks == 0 && i < 20; ++i) {
    for (int64_t k : {p6[2 * i], p7[i], p6[2 * i + 1], p2[i]}) {
      ASSERT_TRUE(buffer_probe(*t, *io, {Value::integer(k)}, 1, m).has_value());
      ++rows;
      if (m.hash_probe_spill_chunks != 0) break;
    }
  }
  ASSERT_NE(m.hash_probe_spill_chunks, 0u);
  EXPECT_GT(rows * 24, room);
  EXPECT_LE((rows - 1) * 24, room);
  EXPECT_EQ(io->writes, writes + 1);
  ASSERT_NE(t->probe_spill()->set.partitions.size(), 0u);
  EXPECT_EQ(t->probe_spill()->set.partitions[0].partition_index, 6u);
  EXPECT_LE(t->probe_spill()->buffered_bytes, room / 2);
}

// Past the first spill, a join's build writes the buffers of partitions
// already on disk before any partition it has kept in memory, even a
// larger one, so that the kept partitions stay whole.
TEST(HashTable, BuildWritesPartitionsAlreadyOnDiskFirst) {
  auto io = std::make_shared<SpillIO>();
  HashMetrics m;
  auto t = HashTable::create(config(1000, 16), io).value();
  const auto p3 = keys_in_partition(3, 10), p5 = keys_in_partition(5, 5), p9 = keys_in_partition(9, 1);
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(add(*t, *io, p5[i], 100, m).has_value());
    ASSERT_TRUE(add(*t, *io, p3[i], 100, m).has_value());
  }
  ASSERT_TRUE(add(*t, *io, p9[0], 600, m).has_value());  // partitions 3 and 5 go
  ASSERT_EQ(t->spill()->partitions.size(), 2u);
  // 600 bytes of partition 9 and 400 of 3 fill the budget: the next row of
  // 3 writes 3's buffer, not the larger 9.
  for (size_t i = 5; i < 10; ++i) ASSERT_TRUE(add(*t, *io, p3[i], 100, m).has_value());
  EXPECT_EQ(t->spill()->find(9), nullptr);
  ASSERT_NE(t->spill()->find(3), nullptr);
  EXPECT_EQ(t->spill()->find(3)->chunks.size(), 2u);
  EXPECT_EQ(t->mem_used(), 700u);
}

// Builds a spilled table and loads its first spilled partition back;
// `cut` truncates the spill file inside that partition's first chunk first.
Result<void> build_and_load(SpillIO& io, HashTable& t, HashMetrics& m, bool cut = false) {
  for (int64_t k = 0; k < 40; ++k) QTRY_VOID(add(t, io, k, 60, m));
  QTRY(wait(io, [&] { return t.finalize_build(m); }));
  const SpilledPartition& first = t.spill()->partitions.at(0);
  if (cut) {
    const SpillChunk& c = first.chunks.at(0);
    auto done = io::Completion::new_trunc([](io::WriteOutcome) {});
    QTRY(t.spill()->file.file()->truncate(c.file_offset + c.size_bytes - 5, done));
  }
  auto r = wait(io, [&] { return t.load_spilled_partition(first.partition_index, m); });
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

TEST(HashTable, SpillFailuresSurfaceAtTheNextLoad) {
  HashMetrics m;
  {
    auto io = std::make_shared<SpillIO>(SpillFaults{.fail_write_at = 0});
    auto t = HashTable::create(config(1000), io).value();
    auto r = build_and_load(*io, *t, m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "hash join spill I/O failure");
  }
  {
    // The file ends inside a chunk: the entry it cut is reported.
    auto io = std::make_shared<SpillIO>();
    auto t = HashTable::create(config(1000), io).value();
    auto r = build_and_load(*io, *t, m, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "HashEntry: truncated entry");
  }
  {
    // A short write is a failure too: the rows it lost would vanish.
    auto io = std::make_shared<SpillIO>(SpillFaults{.short_write_at = 0});
    auto t = HashTable::create(config(1000), io).value();
    auto r = build_and_load(*io, *t, m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "hash join spill I/O failure");
  }
}

TEST(HashTable, ClearEmptiesEverything) {
  auto io = std::make_shared<SpillIO>();
  HashMetrics m;
  auto t = HashTable::create(config(1000), io).value();
  for (int64_t k = 0; k < 40; ++k) ASSERT_TRUE(add(*t, *io, k, 60, m).has_value());
  ASSERT_TRUE(t->has_spilled());
  t->clear();
  EXPECT_EQ(t->state(), HashTableState::Building);
  EXPECT_FALSE(t->has_spilled());
  EXPECT_EQ(t->mem_used(), 0u);
  EXPECT_EQ(t->row_count(), 0u);
  ASSERT_TRUE(add(*t, *io, 1, 60, m).has_value());
  ASSERT_TRUE(wait(*io, [&] { return t->finalize_build(m); }).has_value());
  EXPECT_EQ(t->probe({Value::integer(2)}, m).value(), nullptr);
  EXPECT_NE(t->probe({Value::integer(1)}, m).value(), nullptr);
}

}  // namespace
}  // namespace quarn_test
