// Aggregates and a LIKE filter against sqlite3 on the same file, in one run:
// sum, avg, count and group_concat over a million rows, and a count of the
// rows whose text matches '%x%'. Here the table is scanned with a B-tree
// cursor and each row goes through the same aggregate step and scalar call
// the interpreter's instructions make. The file is made by the sqlite3
// command once and kept.
//
//   bench_aggregate [rows] [path]
//
// Prints the best of several rounds for each side and the ratio (ours /
// sqlite3; below 1 means faster here).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "quarn_core/functions/aggregate.h"
#include "quarn_core/functions/scalar_dispatch.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/json/cache.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"

using namespace quarn_core;
using namespace quarn_core::storage;
using namespace quarn_core::functions;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_aggregate: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R&& r) {
  if (!r) fail(r.error().to_string());
  return std::move(*r);
}

double best_ms(int rounds, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

void make_file(const std::string& path, int64_t rows) {
  std::remove(path.c_str());
  std::string sql = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE t(a INTEGER, r REAL, s TEXT);\n"
                    "WITH RECURSIVE q(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM q WHERE i<" +
                    std::to_string(rows) +
                    ")\nINSERT INTO t SELECT i * 3 - 7, i * 0.25, "
                    "CASE WHEN i % 10 = 0 THEN NULL ELSE printf('row%d%s', i, CASE WHEN i % 7 = 0 THEN 'x' ELSE 'y' END) END "
                    "FROM q;\n";
  std::string script = path + ".sql";
  std::ofstream(script) << sql;
  std::string cmd = "sqlite3 '" + path + "' < '" + script + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) fail("sqlite3 could not make " + path);
  std::remove(script.c_str());
}

std::string show(const Value& v) { return v.is_null() ? "NULL" : v.to_string(); }

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const std::string path = argc > 2 ? argv[2] : "/tmp/quarn_bench_aggregate_" + std::to_string(rows) + ".db";
  if (!std::ifstream(path).good()) {
    std::printf("making %s with %lld rows...\n", path.c_str(), static_cast<long long>(rows));
    make_file(path, rows);
  }
  const int kRounds = 3;

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("sqlite3_open");
  sqlite3_exec(db, "PRAGMA cache_size=-1000000; PRAGMA mmap_size=0;", nullptr, nullptr, nullptr);
  int64_t root = 0;
  {
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name = 't'", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) root = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }

  auto io = std::static_pointer_cast<io::IO>(io::UnixIO::new_());
  auto opened = io->open_file(path, io::OpenFlags::ReadOnly() | io::OpenFlags::NoLock(), false);
  if (!opened) fail(opened.error().to_string());
  PagerSetup setup;
  setup.io = io;
  setup.file = *opened;
  setup.arena_bytes = 1 << 24;
  setup.cache_pages = 1000000;
  auto made = open_pager(std::move(setup));
  if (!made) fail(made.error().to_string());
  auto pager = *made;
  auto cursor = *BTreeCursor::new_(pager, root);

  // Steps one aggregate over column `col` of every row, as AggStep would.
  auto aggregate = [&](AggFunc::Kind k, size_t col, const Value* sep) {
    AccumulatorFunc f{AggFunc(k)};
    std::vector<Value> payload;
    bool started = false;
    std::optional<ValueRef> second;
    if (sep) second = sep->as_ref();
    must(io::block_on(*io, [&] { return cursor->rewind(); }));
    while (cursor->has_record()) {
      const ImmutableRecord* rec = must(io::block_on(*io, [&] { return cursor->record(); }));
      ValueRef v = must(rec->get_value(col));
      if (!started) {
        payload = initial_payload(f);
        started = true;
      }
      if (auto s = agg_step(f, payload, v, second ? &*second : nullptr, {}); !s) fail(s.error().to_string());
      must(io::block_on(*io, [&] { return cursor->next(); }));
    }
    return started ? must(agg_payload_value(f, payload)) : agg_empty_result(f);
  };
  // count(*) WHERE s LIKE '%x%', the pattern through the Function dispatch.
  json::JsonCacheCell cache;
  ScalarEnv env{&cache, nullptr, nullptr};
  FuncCtx like{Func(ScalarFunc::Like), 2};
  Value pattern = Value::text("%x%");
  auto like_count = [&] {
    int64_t n = 0;
    must(io::block_on(*io, [&] { return cursor->rewind(); }));
    while (cursor->has_record()) {
      const ImmutableRecord* rec = must(io::block_on(*io, [&] { return cursor->record(); }));
      ValueRef args[2] = {pattern.as_ref(), must(rec->get_value(2))};
      auto r = must(call_scalar(like, args, env));
      if (r && r->is_integer() && r->as_integer()) ++n;
      must(io::block_on(*io, [&] { return cursor->next(); }));
    }
    return Value::integer(n);
  };

  auto sqlite_value = [&](const char* sql) {
    sqlite3_stmt* st;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    Value out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      switch (sqlite3_column_type(st, 0)) {
        case SQLITE_INTEGER: out = Value::integer(sqlite3_column_int64(st, 0)); break;
        case SQLITE_FLOAT: out = Value::real(sqlite3_column_double(st, 0)); break;
        case SQLITE_TEXT:
          out = Value::text(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                        static_cast<size_t>(sqlite3_column_bytes(st, 0))));
          break;
        default: break;
      }
    }
    sqlite3_finalize(st);
    return out;
  };

  // The scan alone, reading the column the aggregates read.
  auto scan_only = [&] {
    int64_t n = 0;
    must(io::block_on(*io, [&] { return cursor->rewind(); }));
    while (cursor->has_record()) {
      const ImmutableRecord* rec = must(io::block_on(*io, [&] { return cursor->record(); }));
      n += !must(rec->get_value(2)).is_null();
      must(io::block_on(*io, [&] { return cursor->next(); }));
    }
    return Value::integer(n);
  };
  Value comma = Value::text(",");
  struct Work {
    const char* what;
    const char* sql;
    std::function<Value()> ours;
  } work[] = {
      {"scan (count(s))", "SELECT count(s) FROM t", scan_only},
      {"sum(a)", "SELECT sum(a) FROM t", [&] { return aggregate(AggFunc::Kind::Sum, 0, nullptr); }},
      {"avg(r)", "SELECT avg(r) FROM t", [&] { return aggregate(AggFunc::Kind::Avg, 1, nullptr); }},
      {"count(s)", "SELECT count(s) FROM t", [&] { return aggregate(AggFunc::Kind::Count, 2, nullptr); }},
      {"group_concat(s)", "SELECT group_concat(s) FROM t",
       [&] { return aggregate(AggFunc::Kind::GroupConcat, 2, &comma); }},
      {"s LIKE '%x%'", "SELECT count(*) FROM t WHERE s LIKE '%x%'", like_count},
  };
  std::printf("%lld rows, page size %zu\n", static_cast<long long>(rows), size_t{pager->page_size()});
  std::printf("%-18s %12s %12s %8s\n", "", "here ms", "sqlite3 ms", "ratio");
  for (auto& w : work) {
    Value mine = w.ours(), theirs = sqlite_value(w.sql);
    if (mine != theirs) fail(std::string(w.what) + ": " + show(mine).substr(0, 60) + " vs " + show(theirs).substr(0, 60));
    double a = best_ms(kRounds, [&] { (void)w.ours(); });
    double b = best_ms(kRounds, [&] { (void)sqlite_value(w.sql); });
    std::printf("%-18s %12.1f %12.1f %8.2f\n", w.what, a, b, a / b);
  }
  sqlite3_close(db);
  return 0;
}
