// The telemetry database beside a memory: the mode word, the file and its
// schema, the buffered recall events and their flush, the readers, budget
// notes and scrubbing. What reaches the file is read back with the sqlite3
// command once the store is closed.
#include <gtest/gtest.h>

#include <filesystem>

#include "orrindb-core/fact.h"
#include "orrindb-store/src/telemetry.h"
#include "orrindb-store/src/telemetry_sql.h"
#include "tests/orrindb-store/src/store_test_util.h"
#include "tests/quarn_core/storage/faulty_wal_io.h"

namespace {

using namespace store_test;
using orrindb_core::Hash;
using orrindb_store::telemetry::AccessStat;
using orrindb_store::telemetry::BudgetCounts;
using orrindb_store::telemetry::QueryStat;
using orrindb_store::telemetry::RecallEvent;
using orrindb_store::telemetry::Telemetry;
using orrindb_store::telemetry::telemetry_path;

// Base time for the event stamps. The first flush in Full mode prunes the log by the store's
// clock, so kT must not lie further than kRetentionMs before the time that clock starts at, or
// rows the tests expect would age out.
constexpr int64_t kT = 1'700'000'000'000;

// Thirty-two equal bytes. Distinct arguments give distinct hashes, and their text sorts in the
// order of the bytes, which the ORDER BY hash checks rely on.
Hash hash_of(uint8_t b) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(b);
  return Hash(bytes);
}

// The result count is taken from the hashes, so an event without hashes is one that found nothing.
// The latency is fixed at 7, the value the log checks look for.
RecallEvent event(std::string ns, std::optional<std::string> query, std::vector<Hash> hashes, int64_t ts,
                  std::optional<std::string> subject = {}, std::optional<std::string> relation = {}) {
  RecallEvent e;
  e.ns = std::move(ns);
  e.subject = std::move(subject);
  e.relation = std::move(relation);
  e.query = std::move(query);
  e.ts_ms = ts;
  // Read before the move two lines below, which would leave the vector without its elements and
  // the count at 0.
  e.n_results = hashes.size();
  e.latency_us = 7;
  e.top_hashes = std::move(hashes);
  return e;
}

// A memory opened with telemetry, on a clock the test sets.
class Tel {
 public:
  // Opens the store at once. An IO that is passed in is kept and used again by each reopen; a null
  // one is handed on as it is.
  explicit Tel(TelemetryMode mode, std::shared_ptr<quarn_core::io::IO> io = nullptr) : mode_(mode), io_(std::move(io)) {
    reopen();
  }
  OrrinDB& store() { return *store_; }
  // Dereferences the telemetry pointer, which is null for a store opened with Off, so Tel is meant
  // for Aggregate and Full.
  Telemetry& tel() { return *store_->telemetry(); }
  // Uses the store's own clock for the flush time, so the retention cutoff follows clock_ and not
  // the stamps of the events.
  orrindb_store::Result<void> flush() { return tel().flush(store_->runtime(), store_->now_ms()); }
  void record(RecallEvent e) { tel().record(std::move(e)); }
  // SQL on the open telemetry connection.
  void exec(const std::string& sql) {
    // This is the connection that flush() uses as well: a BEGIN run here is still open when
    // flush() starts, and a dropped table is missing for it.
    auto r = store_->runtime().block_on(tel().conn().execute(sql));
    ASSERT_TRUE(r) << r.error().debug();
  }
  // Rows read on the open telemetry connection, as sqlite3's list mode
  // prints them; unlike sqlite(), the store stays open.
  std::string rows(const std::string& sql) {
    const auto& rt = store_->runtime();
    auto rows = rt.block_on(tel().conn().query(sql));
    EXPECT_TRUE(rows) << rows.error().debug();
    std::string out;
    while (rows) {
      // An empty row marks the end of the result; a failed step is reported and also ends the
      // loop.
      auto row = rt.block_on(rows->next());
      EXPECT_TRUE(row) << row.error().debug();
      if (!row || !*row) break;
      if (!out.empty()) out += '\n';
      for (size_t i = 0; i < (*row)->column_count(); ++i) {
        auto v = *(*row)->get_value(i);
        if (i) out += '|';
        // A value that is neither integer nor text, such as NULL, adds nothing between its
        // separators.
        if (auto n = v.as_integer()) out += std::to_string(*n);
        else if (auto* t = v.as_text()) out += *t;
      }
    }
    return out;
  }
  // Destroying the store writes the events still buffered, so closing counts as a flush for
  // whatever was recorded before it.
  void close() { store_.reset(); }
  // References obtained earlier through store() or tel(), the runtime included, do not outlive
  // this call. The buffer starts empty and the prune countdown starts again at 0.
  void reopen() {
    // The old store goes first, so that its last flush is on disk and the file is released before
    // the same path is opened again.
    store_.reset();
    auto s = OrrinDB::open_internal(path_, std::nullopt, mode_, {.io = io_, .clock = clock_.fn()});
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = std::move(*s);
  }
  // The sqlite3 command on the closed telemetry file; the store reopens.
  std::string sqlite(const std::string& sql) {
    // Closing first brings the buffered events into the file, so a query sees them even when the
    // test called no flush.
    close();
    std::string out = db_test::sqlite(telemetry_path(path_), sql);
    reopen();
    return out;
  }
  const std::string& path() const { return path_; }
  // Belongs to the fixture and not to the store, so the time a test reads or sets carries on
  // across reopens.
  ManualClock clock_;

 private:
  // The order of these members matters: path_ is built from dir_, and store_ comes last so that it
  // is destroyed first, while the directory its final flush writes to still exists.
  TempDir dir_;
  std::string path_ = dir_ / "mem.db";
  TelemetryMode mode_;
  std::shared_ptr<quarn_core::io::IO> io_;
  std::unique_ptr<OrrinDB> store_;
};

TEST(TelemetryMode, ParsesTheWordsTrimmedAndAsciiFolded) {
  using M = TelemetryMode;
  struct Case {
    std::string word;
    std::optional<M> mode;
  };
  // Trimming covers Unicode white space, but case folding covers ASCII letters alone. Blank input
  // means Off, whereas an unknown word gives no mode at all, so a caller can tell a typing mistake
  // from a wish to turn telemetry off.
  const std::vector<Case> cases = {
      {"", M::Off},
      {" \t\n", M::Off},
      {"\u3000\u00a0", M::Off},  // Unicode white space only
      {" FULL\n", M::Full},
      {"full", M::Full},
      {"Agg", M::Aggregate},
      {"ON", M::Aggregate},
      {"aggregate", M::Aggregate},
      {"\u2003aggregate\u2003", M::Aggregate},
      {"None", M::Off},
      {"off", M::Off},
      {"yes", std::nullopt},
      {"aggregated", std::nullopt},
      {"full-text", std::nullopt},
      {"f ull", std::nullopt},
      {"\uff26\uff55\uff4c\uff4c", std::nullopt},  // fullwidth look-alikes of Full
      {"FU\u029fL", std::nullopt},                 // a small-capital L
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(M::parse(c.word), c.mode) << c.word;
}

TEST(Telemetry, FileBesideTheMemoryOnlyWhenOn) {
  TempDir dir;
  const std::string mem = dir / "mem.db";
  const std::string tel = mem + ".telemetry.db";
  EXPECT_EQ(telemetry_path(mem), tel);

  // The returned store is a temporary that is gone at the end of this statement, so the check on
  // the file below runs after the close as well.
  ASSERT_TRUE(OrrinDB::open_internal(mem, std::nullopt, TelemetryMode::Off));
  EXPECT_FALSE(std::filesystem::exists(tel));
  // Off leaves an existing file alone, even one that is no database.
  db_test::write_file(tel, {'n', 'o', 't', ' ', 'a', ' ', 'd', 'b'});
  {
    auto s = OrrinDB::open_internal(mem, std::nullopt, TelemetryMode::Off);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->telemetry(), nullptr);
  }
  EXPECT_EQ(db_test::read_file(tel), (std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'd', 'b'}));
  // A telemetry file that cannot be opened fails the open of the memory.
  auto bad = OrrinDB::open_internal(mem, std::nullopt, TelemetryMode::Aggregate);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("STO-E001: storage error: ")) << bad.error().to_string();
  // The text written above would make the openings below fail in the same way.
  std::filesystem::remove(tel);

  // The first pass creates the file and the second opens it again, so setting up the schema has to
  // accept tables that are already there and keep a single version row.
  for (auto mode : {TelemetryMode::Aggregate, TelemetryMode::Full}) {
    auto s = OrrinDB::open_internal(mem, std::nullopt, mode);
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_NE((*s)->telemetry(), nullptr);
    EXPECT_EQ((*s)->telemetry()->mode(), mode);
    // A countdown of 0 makes the first flush that has events a pruning one; after it the count
    // stands at 32.
    EXPECT_EQ((*s)->telemetry()->flushes_until_prune(), 0u);
    EXPECT_TRUE((*s)->telemetry()->event_buffer().empty());
  }
  // A plain return and not a skip, because the checks above have already run without the command.
  if (!quarn_test::have_sqlite3()) return;
  EXPECT_EQ(db_test::sqlite(tel, "PRAGMA integrity_check; SELECT k, v FROM meta;"), "ok\nschema_version|1");
  EXPECT_EQ(db_test::sqlite(tel, "SELECT type, name FROM sqlite_schema ORDER BY name;"),
            "table|budget_stat\ntable|grain_access\nindex|idx_recall_ts\ntable|meta\ntable|query_stat\n"
            "table|recall_log\nindex|sqlite_autoindex_grain_access_1\nindex|sqlite_autoindex_meta_1\n"
            "index|sqlite_autoindex_query_stat_1");
  // The log has no column for the relation; that part of an event survives in the key of
  // query_stat.
  EXPECT_EQ(db_test::sqlite(tel, "SELECT group_concat(name, ',') FROM pragma_table_info('recall_log');"),
            "id,ts_ms,ns,subject,query,n_results,latency_us,top_hashes");
}

TEST(Telemetry, WithAKeyTheFileIsEncrypted) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  TempDir dir;
  const std::string mem = dir / "mem.db";
  orrindb_store::EncryptionKey key;
  key.fill(0x5a);
  orrindb_store::Runtime rt;
  {
    // Opened directly, without a memory beside it: mem supplies the path, and no mem.db has to
    // exist.
    auto t = Telemetry::open(rt, mem, key, TelemetryMode::Aggregate, nullptr);
    ASSERT_TRUE(t) << t.error().to_string();
    ASSERT_TRUE((*t)->note_budget(rt, true));
  }
  // The command is given no key, so whatever it prints must not be the count of the row just
  // noted.
  EXPECT_NE(db_test::sqlite(mem + ".telemetry.db", "SELECT count(*) FROM budget_stat;"), "1");
  EXPECT_FALSE(Telemetry::open(rt, mem, std::nullopt, TelemetryMode::Aggregate, nullptr));
  auto t = Telemetry::open(rt, mem, key, TelemetryMode::Aggregate, nullptr);
  ASSERT_TRUE(t) << t.error().to_string();
  // One note that overflowed counts in both fields, and reading it back shows that the second
  // opening used the same key.
  EXPECT_EQ(*(*t)->budget_stats(rt), (BudgetCounts{1, 1}));
}

TEST(Telemetry, RecallsReachTheFileAtDrop) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  for (auto mode : {TelemetryMode::Aggregate, TelemetryMode::Full}) {
    Tel t(mode);
    orrindb_core::Fact f("alice", "knows", "bob");
    f.common.namespace_ = "ns";
    f.common.created_at = kT;
    const Hash h = *t.store().add(f);
    // The fact matches, so this event has one result. The query "Bob" is folded to "bob" in the
    // key, while the sample keeps its spelling.
    ASSERT_TRUE(t.store().recall_hybrid_tuned("ns", "alice", "knows", "Bob", 10, {}));
    ASSERT_TRUE(t.store().recall_hybrid_tuned("ns", "nobody", std::nullopt, std::nullopt, 10, {}));
    // A recall touches the buffer and not the file. No flush is called in this test: the close
    // inside the first sqlite() call writes both events, and the later calls find the buffer
    // empty.
    EXPECT_EQ(t.tel().event_buffer().size(), 2u);
    // The recall is stamped by the store's clock, not by the fact's created_at, which is kT.
    const std::string now = std::to_string(t.clock_.ms->load());
    EXPECT_EQ(t.sqlite("SELECT hash, ns, recall_count, first_ms, last_ms FROM grain_access;"),
              h.to_string() + "|ns|1|" + now + "|" + now);
    // The key joins its parts with byte 1, shown here as a slash. The recall for "nobody" had no
    // query and so adds no row.
    EXPECT_EQ(t.sqlite("SELECT replace(qkey, char(1), '/'), ns, sample, run_count, empty_count, sum_results "
                       "FROM query_stat;"),
              "ns/alice/knows/bob|ns|Bob|1|0|1");
    // Full mode logs both recalls, the one without query or result included; Aggregate mode leaves
    // the table empty.
    const std::string log = t.sqlite("SELECT ns, subject, query, n_results, top_hashes FROM recall_log;");
    if (mode == TelemetryMode::Aggregate) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(log, "ns|alice|Bob|1|[\"" + h.to_string() + "\"]\nns|nobody||0|[]");
    }
  }
}

TEST(Telemetry, FlushFoldsEventsIntoTheAggregates) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  Tel t(TelemetryMode::Full);
  const Hash a = hash_of(0xa1), b = hash_of(0xb2);
  // Events 1 and 3 share a key once the query is trimmed and lower-cased; event 2 differs from
  // them in its namespace alone.
  t.record(event("ns", "Deploy Target", {a, b}, kT + 1, "svc", "runs_on"));
  t.record(event("other", " deploy target ", {a}, kT + 2, "svc", "runs_on"));  // another namespace
  t.record(event("ns", " deploy target ", {}, kT + 3, "svc", "runs_on"));
  t.record(event("ns", "  ", {b}, kT + 4));         // a blank query counts no query
  t.record(event("ns2", std::nullopt, {a}, kT + 5));  // nor does none
  ASSERT_TRUE(t.flush());
  EXPECT_TRUE(t.tel().event_buffer().empty());

  // Hash a comes back in events 1, 2 and 5: count 3, first kT + 1, last kT + 5, and the namespace
  // of the latest, ns2. Hash b comes back in events 1 and 4. The table holds one row per hash, not
  // one per hash and namespace.
  EXPECT_EQ(t.sqlite("SELECT hash, ns, recall_count, first_ms, last_ms FROM grain_access ORDER BY hash;"),
            a.to_string() + "|ns2|3|" + std::to_string(kT + 1) + "|" + std::to_string(kT + 5) + "\n" +
                b.to_string() + "|ns|2|" + std::to_string(kT + 1) + "|" + std::to_string(kT + 4));
  // The row for ns folds events 1 and 3: two runs, one of them empty, 2 + 0 results, and the
  // untrimmed text of the later query as the sample.
  EXPECT_EQ(t.sqlite("SELECT replace(qkey, char(1), '/'), ns, '<' || sample || '>', run_count, last_ms, "
                     "empty_count, sum_results FROM query_stat ORDER BY qkey;"),
            "ns/svc/runs_on/deploy target|ns|< deploy target >|2|" + std::to_string(kT + 3) + "|1|2\n" +
                "other/svc/runs_on/deploy target|other|< deploy target >|1|" + std::to_string(kT + 2) + "|0|1");
  // Unlike query_stat, the log keeps one row for each of the five events, blank and absent queries
  // included. A hash takes 64 characters and two quotes, so a list of two has 2 + 2 * 66 + 1 = 135
  // characters, a list of one has 68 and an empty list 2.
  EXPECT_EQ(t.sqlite("SELECT ts_ms - " + std::to_string(kT) +
                     ", ns, subject, '<' || query || '>', n_results, latency_us, length(top_hashes) "
                     "FROM recall_log ORDER BY id;"),
            "1|ns|svc|<Deploy Target>|2|7|135\n2|other|svc|< deploy target >|1|7|68\n"
            "3|ns|svc|< deploy target >|0|7|2\n4|ns||<  >|1|7|68\n5|ns2||<>|1|7|68");

  // The query key lower-cases fully, final sigma included.
  EXPECT_EQ(orrindb_store::telemetry::query_key(event("n", "\tΟΔΟΣ ", {}, 0)), "n\x01\x01\x01οδος");
}

// A text as a SQL literal, whatever bytes it holds.
std::string text_literal(std::string_view s) {
  // Hex digits need no quoting, so quotes and the byte 1 of the query keys pass through the
  // command unharmed.
  return "CAST(X'" + orrindb_core::to_hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()}) + "' AS TEXT)";
}

// `sql` with ?1, ?2, ... replaced by `values`.
std::string with_literals(std::string sql, const std::vector<std::string>& values) {
  // From the highest number down, so that ?1 cannot match the front of a ?10. The search starts
  // over after each replacement, so a value must not contain its own mark; hex literals and plain
  // numbers hold no question mark.
  for (size_t i = values.size(); i > 0; --i) {
    const std::string mark = "?" + std::to_string(i);
    for (size_t at; (at = sql.find(mark)) != std::string::npos;) sql.replace(at, mark.size(), values[i - 1]);
  }
  return sql;
}

// Replays the same events as one upsert per hash and per query with the sqlite3 command, then
// compares that database with the one flush() wrote. Hash a, for example, is returned three times
// in the first flush and twice in the second: five single upserts on one side, one upsert per
// flush on the other, and the rows must agree.
TEST(Telemetry, OneUpsertPerRowLeavesWhatOnePerEventLeaves) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  namespace tel = orrindb_store::telemetry;
  const Hash a = hash_of(1), b = hash_of(2), c = hash_of(3), d = hash_of(4);
  // Two flushes; the second finds the rows of the first and two odd rows a
  // foreign writer left (a text count, a missing first_ms, a real count).
  const std::vector<std::vector<RecallEvent>> flushes = {
      {event("ns", "Where", {a, b}, kT + 1, "svc"), event("ns", " where ", {b}, kT + 2, "svc"),
       event("other", std::nullopt, {a, c}, kT + 3), event("ns", "Where", {}, kT + 4, "svc"),
       event("ns", "else", {c, a}, kT + 5)},
      {event("x", "else", {b}, kT + 6), event("ns", "WHERE", {a}, kT + 7, "svc"), event("y", "odd", {d, c}, kT + 8),
       event("ns", "else", {c, b, a}, kT + 9)},
  };
  const std::string odd_rows =
      "INSERT INTO grain_access VALUES ('" + d.to_string() + "', 'z', 'many', NULL, 0);"
      "INSERT INTO query_stat VALUES ('y' || char(1) || char(1) || char(1) || 'odd', 'y', 's', 2.5, 0, NULL, 'x');";

  Tel t(TelemetryMode::Aggregate);
  std::string per_event;
  for (size_t f = 0; f < flushes.size(); ++f) {
    if (f == 1) {
      // The odd rows go in with the store closed, between the two flushes; the replay gets them at
      // the same point, ahead of its second BEGIN.
      t.close();
      db_test::sqlite(telemetry_path(t.path()), odd_rows);
      t.reopen();
    }
    per_event += f == 1 ? odd_rows + "BEGIN;" : "BEGIN;";
    for (const RecallEvent& e : flushes[f]) {
      t.record(e);
      // Events are replayed in the order recorded, because the latest one decides the namespace,
      // the sample and the last time of a row.
      for (const Hash& h : e.top_hashes)
        per_event += with_literals(std::string(tel::kUpsertAccess),
                                   {text_literal(h.to_string()), text_literal(e.ns), std::to_string(e.ts_ms)}) + ";";
      // Tests for presence alone, while the flush also passes over blank queries, so the events
      // listed above must not contain a blank one.
      if (e.query)
        per_event += with_literals(std::string(tel::kUpsertQuery),
                                   {text_literal(tel::query_key(e)), text_literal(e.ns), text_literal(*e.query),
                                    std::to_string(e.ts_ms), e.n_results == 0 ? "1" : "0",
                                    std::to_string(e.n_results)}) + ";";
    }
    per_event += "COMMIT;";
    ASSERT_TRUE(t.flush());
  }
  TempDir dir;
  std::string schema;
  // The schema comes from the same constants the store uses, so column types and their conversions
  // are equal on both sides.
  for (auto sql : tel::kSchema) schema += std::string(sql) + ";";
  db_test::sqlite(dir / "each.db", schema + per_event);
  // In table order, as the readers see them.
  const std::string dump =
      "SELECT hash, ns, typeof(recall_count), recall_count, first_ms, last_ms FROM grain_access;"
      "SELECT replace(qkey, char(1), '/'), ns, sample, typeof(run_count), run_count, last_ms, empty_count, "
      "sum_results FROM query_stat;";
  // The dump has no ORDER BY, so the order in which rows were first inserted is compared too, not
  // just their contents.
  const std::string expected = db_test::sqlite(dir / "each.db", dump);
  // SQL arithmetic reads the text "many" as 0, so one recall makes it the integer 1, and the
  // missing first_ms takes the event's time, kT + 8.
  EXPECT_NE(expected.find(d.to_string() + "|y|integer|1|1700000000008|1700000000008"), std::string::npos) << expected;
  // The real count 2.5 plus one run stays a real, 3.5.
  EXPECT_NE(expected.find("|y|odd|real|3.5|"), std::string::npos) << expected;
  EXPECT_EQ(t.sqlite(dump), expected);
}

TEST(Telemetry, AnEmptyFlushRunsNothing) {
  Tel t(TelemetryMode::Full);
  // Inside an open transaction a BEGIN would fail: the empty flush runs none.
  t.exec("BEGIN");
  ASSERT_TRUE(t.flush());
  // Had the flush counted as one, the countdown would have moved from 0 to 32.
  EXPECT_EQ(t.tel().flushes_until_prune(), 0u);
  // It succeeds only if the transaction is still open, so the flush did not end it either.
  t.exec("ROLLBACK");
}

TEST(Telemetry, TheBufferKeepsTheNewestEvents) {
  Tel t(TelemetryMode::Full);
  // The bound is inclusive, so one event more than the cap is recorded: ns0 to ns8192. The oldest,
  // ns0, is pushed out, which leaves 8192 rows beginning with ns1.
  for (size_t i = 0; i <= Telemetry::kEventCap; ++i) t.record(event("ns" + std::to_string(i), {}, {}, kT));
  ASSERT_EQ(t.tel().event_buffer().size(), Telemetry::kEventCap);
  ASSERT_TRUE(t.flush());
  EXPECT_EQ(t.rows("SELECT count(*), (SELECT ns FROM recall_log ORDER BY id LIMIT 1) FROM recall_log"), "8192|ns1");
}

TEST(Telemetry, RetentionPrunesTheLogEveryThirtySecondFlush) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  Tel t(TelemetryMode::Full);
  const int64_t now = t.clock_.ms->load();
  // Rows stamped before this time are too old; the one stamped with exactly this time is not.
  const int64_t cutoff = now - Telemetry::kRetentionMs;
  // 200,003 rows: the first two older than 90 days, the third on the limit.
  t.close();
  db_test::sqlite(telemetry_path(t.path()),
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200003) "
                  "INSERT INTO recall_log(id, ts_ms, ns) SELECT i, CASE WHEN i <= 2 THEN " +
                      std::to_string(cutoff - 1) + " WHEN i = 3 THEN " + std::to_string(cutoff) + " ELSE " +
                      std::to_string(now) + " END, 'old' FROM n;");
  t.reopen();
  t.record(event("ns", {}, {}, now));
  ASSERT_TRUE(t.flush());
  // The seeded rows and the new one make 200,004. Ageing takes ids 1 and 2, the limit then takes
  // ids 3 and 4, and ids 5 to 200,004 remain. The event of this very flush is thus in the log
  // before the pruning runs.
  EXPECT_EQ(t.tel().flushes_until_prune(), 32u);
  // Two rows aged out, then the oldest two by id beyond the newest 200,000.
  // (Read on the open connection: a reopening would restart the countdown.)
  EXPECT_EQ(t.rows("SELECT count(*), min(id), max(id) FROM recall_log"), "200000|5|200004");

  const std::string old = std::to_string(cutoff - 1000);
  // Each round needs an event of its own, as an empty flush does not move the countdown. The 31
  // rounds take it from 32 to 1, and the stale rows pile up unpruned.
  for (int i = 0; i < 31; ++i) {
    t.exec("INSERT INTO recall_log(ts_ms, ns) VALUES (" + old + ", 'stale')");
    t.record(event("ns", {}, {}, now));
    ASSERT_TRUE(t.flush());
  }
  EXPECT_EQ(t.tel().flushes_until_prune(), 1u);
  EXPECT_EQ(t.rows("SELECT count(*) FROM recall_log WHERE ns='stale'"), "31");
  t.record(event("ns", {}, {}, now));
  // The 32nd flush after the last pruning: it removes the 31 stale rows by age and cuts the rest
  // back to 200,000.
  ASSERT_TRUE(t.flush());
  EXPECT_EQ(t.tel().flushes_until_prune(), 32u);
  // This closes the store and restarts the countdown, which is harmless here because the countdown
  // was checked just before.
  EXPECT_EQ(t.sqlite("SELECT count(*), (SELECT count(*) FROM recall_log WHERE ns='stale') FROM recall_log;"),
            "200000|0");
}

TEST(Telemetry, AggregateModeCountsDownButKeepsNoLog) {
  Tel t(TelemetryMode::Aggregate);
  // A row stamped 0 is far past the retention time, so it would go if this mode pruned the log.
  t.exec("INSERT INTO recall_log(ts_ms, ns) VALUES (0, 'from a full opening')");
  t.record(event("ns", "q", {hash_of(1)}, kT));
  ASSERT_TRUE(t.flush());
  EXPECT_EQ(t.tel().flushes_until_prune(), 32u);
  t.record(event("ns", "q", {hash_of(1)}, kT));
  ASSERT_TRUE(t.flush());
  // The first flush moved the count from 0 to 32, the second to 31, exactly as in Full mode,
  // though the old row stays.
  EXPECT_EQ(t.tel().flushes_until_prune(), 31u);
  if (!quarn_test::have_sqlite3()) return;
  EXPECT_EQ(t.sqlite("SELECT ns FROM recall_log; SELECT recall_count FROM grain_access;"),
            "from a full opening\n2");
}

TEST(Telemetry, AFailedBodyWritesNothingAndDropsTheEvents) {
  Tel t(TelemetryMode::Full);
  // Without this table the upsert of the query fails, after the access row of the same transaction
  // has been written.
  t.exec("DROP TABLE query_stat");
  t.record(event("ns", "q", {hash_of(1)}, kT));
  auto r = t.flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("STO-E001: storage error: ")) << r.error().to_string();
  // Events of a failed flush are not kept for another try, and the countdown moves as if the flush
  // had gone through.
  EXPECT_TRUE(t.tel().event_buffer().empty());
  EXPECT_EQ(t.tel().flushes_until_prune(), 32u);
  // The grain_access row written before the failure was rolled back, and the
  // connection is out of the transaction: the next flush works.
  t.record(event("ns", std::nullopt, {hash_of(2)}, kT));
  ASSERT_TRUE(t.flush());
  auto stats = t.tel().access_stats(t.store().runtime(), std::nullopt);
  ASSERT_TRUE(stats);
  // Hash 1 is absent: its row went with the rollback and its event with the buffer.
  EXPECT_EQ(*stats, (std::vector<AccessStat>{{hash_of(2).to_string(), "ns", 1, kT}}));
}

TEST(Telemetry, AFailedCommitIsRolledBack) {
  // The test keeps its own reference, so it can switch the fault while the store uses the same IO.
  auto io = std::make_shared<quarn_test::FaultyIO>();
  Tel t(TelemetryMode::Full, io);
  t.record(event("ns", "lost", {hash_of(1)}, kT));
  // Switched on after the store has opened, since the opening itself has to write.
  io->faults->writes = true;
  auto r = t.flush();
  // Switched off before any assertion can leave the test, so that the closing of the store can
  // write again.
  io->faults->writes = false;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("STO-E001: storage error: ")) << r.error().to_string();
  // Left inside the failed transaction, this flush's BEGIN would fail.
  t.record(event("ns", "kept", {hash_of(2)}, kT));
  auto again = t.flush();
  ASSERT_TRUE(again) << again.error().to_string();
  auto q = t.tel().query_stats(t.store().runtime(), std::nullopt);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 1u);
  EXPECT_EQ((*q)[0].sample, "kept");
  t.close();
  if (!quarn_test::have_sqlite3()) return;
  EXPECT_EQ(db_test::sqlite(telemetry_path(t.path()), "PRAGMA integrity_check; SELECT query FROM recall_log;"),
            "ok\nkept");
}

TEST(Telemetry, ReadersFilterByNamespaceAndReadOddKindsAsEmpty) {
  Tel t(TelemetryMode::Aggregate);
  // Valid as long as the store is not reopened, so this test works through the open connection
  // throughout.
  const auto& rt = t.store().runtime();
  t.record(event("a", "one", {hash_of(1)}, kT));
  t.record(event("b", "two", {hash_of(2)}, kT + 1));
  // Not flushed yet: invisible.
  EXPECT_TRUE(t.tel().query_stats(rt, std::nullopt)->empty());
  EXPECT_TRUE(t.tel().access_stats(rt, std::nullopt)->empty());
  ASSERT_TRUE(t.flush());

  EXPECT_EQ(t.tel().query_stats(rt, std::nullopt)->size(), 2u);
  // The last four fields are the runs, the time of the last one, the empty runs and the sum of
  // results. The filter compares exactly: "B" finds nothing below.
  EXPECT_EQ(*t.tel().query_stats(rt, "b"), (std::vector<QueryStat>{{"b\x01\x01\x01two", "b", "two", 1, kT + 1, 0, 1}}));
  EXPECT_TRUE(t.tel().query_stats(rt, "B")->empty());
  EXPECT_EQ(t.tel().access_stats(rt, std::nullopt)->size(), 2u);
  EXPECT_EQ(*t.tel().access_stats(rt, "a"), (std::vector<AccessStat>{{hash_of(1).to_string(), "a", 1, kT}}));

  // Text, a real, a blob and NULL stand where integers belong. The reader gives 0 for each, the
  // real 2.5 included, and an empty string for a missing text.
  t.exec("INSERT INTO query_stat VALUES ('k', NULL, NULL, 'x', 2.5, X'00', NULL)");
  t.exec("INSERT INTO grain_access VALUES (X'07', 'c', 'many', 0, NULL)");
  std::vector<QueryStat> odd;
  // Read without a filter, because the NULL namespace of the odd row equals no name one could ask
  // for.
  const auto all = t.tel().query_stats(rt, std::nullopt);
  ASSERT_TRUE(all);
  for (const auto& q : *all)
    if (q.qkey == "k") odd.push_back(q);
  EXPECT_EQ(odd, (std::vector<QueryStat>{{"k", "", "", 0, 0, 0, 0}}));
  // The blob in the hash column reads as an empty string; the row is still returned.
  EXPECT_EQ(*t.tel().access_stats(rt, "c"), (std::vector<AccessStat>{{"", "c", 0, 0}}));
}

TEST(Telemetry, BudgetNotesCountAtOnce) {
  Tel t(TelemetryMode::Aggregate);
  const auto& rt = t.store().runtime();
  EXPECT_EQ(*t.tel().budget_stats(rt), (BudgetCounts{0, 0}));
  for (bool overflowed : {false, true, true}) ASSERT_TRUE(t.tel().note_budget(rt, overflowed));
  // The first count is of all notes, the second of those that overflowed: three notes, two of them
  // true.
  EXPECT_EQ(*t.tel().budget_stats(rt), (BudgetCounts{3, 2}));
  t.reopen();  // written without a flush, kept across opens
  // The runtime is fetched again, as rt belongs to the store that reopen() destroyed.
  EXPECT_EQ(*t.store().telemetry()->budget_stats(t.store().runtime()), (BudgetCounts{3, 2}));
}

TEST(Telemetry, ScrubRemovesEveryTraceOfAHash) {
  Tel t(TelemetryMode::Full);
  const auto& rt = t.store().runtime();
  const Hash gone = hash_of(0xee), kept = hash_of(0x11), other = hash_of(0x22);
  t.record(event("ns", "first", {kept, gone}, kT));
  t.record(event("ns", "second", {kept}, kT + 1));
  ASSERT_TRUE(t.flush());
  // Buffered: the event that returned it goes whole, its other grain and
  // its query included.
  t.record(event("ns", "third", {other, gone}, kT + 2));
  t.record(event("ns", "fourth", {kept}, kT + 3));

  // A hash never recalled: nothing changes.
  ASSERT_TRUE(t.tel().scrub(rt, hash_of(0x99)));
  EXPECT_EQ(t.tel().event_buffer().size(), 2u);
  // Both flushed hashes, kept and gone, still have their rows.
  EXPECT_EQ(t.tel().access_stats(rt, std::nullopt)->size(), 2u);

  // One call clears three places: the access row of the hash, the log row of "first" that listed
  // it, and the buffered event "third".
  ASSERT_TRUE(t.tel().scrub(rt, gone));
  ASSERT_EQ(t.tel().event_buffer().size(), 1u);
  EXPECT_EQ(*t.tel().event_buffer().front().query, "fourth");
  ASSERT_TRUE(t.flush());
  // Hash kept was counted twice before the scrub and once more by "fourth". The hash called other
  // is missing because "third", the event that carried it, was dropped before a flush.
  EXPECT_EQ(*t.tel().access_stats(rt, std::nullopt),
            (std::vector<AccessStat>{{kept.to_string(), "ns", 3, kT + 3}}));
  std::vector<std::string> samples;
  const auto stats = t.tel().query_stats(rt, std::nullopt);
  ASSERT_TRUE(stats);
  for (const auto& q : *stats) samples.push_back(q.sample);
  std::ranges::sort(samples);
  // "first" stays, since query_stat holds no hashes and a scrub does not undo its counts. "third"
  // is absent because it left the buffer before it was counted.
  EXPECT_EQ(samples, (std::vector<std::string>{"first", "fourth", "second"}));
  if (!quarn_test::have_sqlite3()) return;
  // The log row that listed it went whole, with its other hash.
  EXPECT_EQ(t.sqlite("SELECT query FROM recall_log ORDER BY id;"), "second\nfourth");
}

}  // namespace
