// Memory running out inside a statement, at every allocation the statement
// makes: the n-th allocation fails, for n = 0, 1, 2, ... until the
// statement makes fewer than n. Each time the embedding interface and the
// C interface answer with an error ("Out of memory", QUARN_ERROR), never
// an exception or a stop; the statement's changes are undone or complete
// as a whole, and the connection goes on working.
//
// The failing allocator replaces operator new for this executable only.
//
// The write sweeps once found a commit that failed after its commit frame
// was in the log (the statement reported an error while its rows stayed),
// a COMMIT whose failed allocation left the transaction open for the next
// one to commit, and an index of log frames that a failed allocation left
// half-updated (the cache then read page 2 as "does not belong to a table
// tree").
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "quarn/src/quarn.h"
#include "quarn_core/ext/extension_api.h"
#include "quarn_sdk_kit/src/capi/quarn.h"
#include "tests/temp_dir.h"

namespace {

// Counts down the allocations of the armed thread; the one that finds the
// count at 0 fails, once.
std::atomic<int64_t> g_left{-1};
std::atomic<bool> g_failed{false};
thread_local bool t_armed = false;

bool fail_now() {
  if (!t_armed) return false;
  const int64_t left = g_left.load(std::memory_order_relaxed);
  if (left < 0) return false;
  if (left > 0) {
    g_left.store(left - 1, std::memory_order_relaxed);
    return false;
  }
  g_left.store(-1, std::memory_order_relaxed);
  g_failed.store(true, std::memory_order_relaxed);
  return true;
}

// The test's own allocations inside a sweep (building lines, copying
// errors) are not the engine's: they run unarmed.
struct Pause {
  bool was = t_armed;
  Pause() { t_armed = false; }
  ~Pause() { t_armed = was; }
};

}  // namespace

// The replaced operators pair malloc with free; GCC, seeing the default
// new-expression's allocation inlined next to free, takes them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (fail_now()) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (fail_now()) return nullptr;
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Runs op() with its n-th allocation failing, for every n until op makes
// fewer allocations; check(n, failed, outcome) looks at each run.
template <class Op, class Check>
void sweep(Op op, Check check) {
  for (int64_t n = 0;; ++n) {
    g_failed = false;
    g_left = n;
    t_armed = true;
    auto outcome = op();
    t_armed = false;
    g_left = -1;
    const bool failed = g_failed.load();
    check(n, failed, outcome);
    if (::testing::Test::HasFatalFailure() || !failed) return;
    if (n > 100000) {
      ADD_FAILURE() << "the statement never finished";
      return;
    }
  }
}

// ---- the embedding interface

class SdkOutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = quarn::block_on(quarn::Builder(dir / "oom.db").build());
    ASSERT_TRUE(db) << db.error().debug();
    db_.emplace(std::move(*db));
    auto c = db_->connect();
    ASSERT_TRUE(c) << c.error().debug();
    conn.emplace(std::move(*c));
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, grp INTEGER, b TEXT)");
    exec("CREATE INDEX t_grp_b ON t(grp, b)");
    exec("BEGIN");
    for (int i = 1; i <= 200; ++i)
      exec("INSERT INTO t(grp, b) VALUES (" + std::to_string(i % 7) + ", printf('row-%04d-%s', " + std::to_string(i) +
           ", hex(zeroblob(" + std::to_string(i % 13) + "))))");
    exec("COMMIT");
  }

  void exec(const std::string& sql) {
    auto r = quarn::block_on(conn->execute(sql));
    ASSERT_TRUE(r) << sql << ": " << r.error().debug();
  }

  // Every row as "a|b|...", or the error.
  quarn::Result<std::vector<std::string>> rows(const std::string& sql) {
    auto q = quarn::block_on(conn->query(sql));
    if (!q) {
      Pause p;
      return quarn::Err(q.error());
    }
    std::vector<std::string> out;
    for (;;) {
      auto r = quarn::block_on(q->next());
      Pause p;
      if (!r) return quarn::Err(r.error());
      if (!*r) return out;
      std::string line;
      for (size_t i = 0; i < (*r)->column_count(); ++i) {
        if (i) line += '|';
        auto v = (*r)->get_value(i);
        if (!v) return quarn::Err(v.error());
        if (auto t = v->as_text()) {
          line += *t;
        } else if (auto n = v->as_integer()) {
          line += std::to_string(*n);
        }
      }
      out.push_back(line);
    }
  }

  int64_t count() {
    auto r = rows("SELECT count(*) FROM t");
    EXPECT_TRUE(r && r->size() == 1) << (r ? "" : r.error().debug());
    return r && r->size() == 1 ? std::stoll(r->front()) : -1;
  }

  // The connection after a run: no transaction left open, the file whole.
  void expect_usable() {
    auto ac = rows("SELECT 1");
    ASSERT_TRUE(ac) << ac.error().debug();
    auto ic = rows("PRAGMA integrity_check");
    ASSERT_TRUE(ic) << ic.error().debug();
    EXPECT_EQ(*ic, std::vector<std::string>{"ok"});
  }

  static void expect_out_of_memory(const quarn::Error& e, int64_t n) {
    EXPECT_EQ(e.kind(), quarn::Error::Kind::Error) << "allocation " << n << ": " << e.debug();
    EXPECT_EQ(e.to_string(), "Out of memory") << "allocation " << n;
  }

  quarn_test::TempDir dir;
  std::optional<quarn::Database> db_;
  std::optional<quarn::Connection> conn;
};

TEST_F(SdkOutOfMemory, WriteIsUndoneOrWhole) {
  int64_t rows_now = count();
  sweep([&] { return quarn::block_on(conn->execute("INSERT INTO t(grp, b) SELECT grp + 10, b || '+' FROM t WHERE id % 9 = 0")); },
        [&](int64_t n, bool failed, const quarn::Result<uint64_t>& r) {
          if (!r) {
            ASSERT_TRUE(failed) << r.error().debug();
            expect_out_of_memory(r.error(), n);
          }
          expect_usable();
          const int64_t expected = rows_now + (r ? static_cast<int64_t>(*r) : 0);
          ASSERT_EQ(count(), expected) << "allocation " << n << (r ? " (succeeded)" : " (failed)");
          rows_now = expected;
        });
}

TEST_F(SdkOutOfMemory, TransactionCommitsAllOrNothing) {
  const int64_t before = count();
  int64_t committed = 0;
  sweep(
      [&]() -> quarn::Result<void> {
        for (const char* sql : {"BEGIN", "INSERT INTO t(grp, b) VALUES (100, 'x'), (100, 'y')",
                                "UPDATE t SET b = b || '!' WHERE grp = 3", "DELETE FROM t WHERE grp = 100 AND b = 'y'",
                                "COMMIT"}) {
          auto r = quarn::block_on(conn->execute(sql));
          Pause p;
          if (!r) return quarn::Err(r.error());
        }
        return {};
      },
      [&](int64_t n, bool failed, const quarn::Result<void>& r) {
        if (!r) {
          ASSERT_TRUE(failed) << r.error().debug();
          expect_out_of_memory(r.error(), n);
          // What failed inside the transaction leaves it open; the host
          // rolls it back (it may be gone already).
          (void)quarn::block_on(conn->execute("ROLLBACK"));
        } else {
          ++committed;
        }
        expect_usable();
        ASSERT_EQ(count(), before + committed) << "allocation " << n;
        // Every row of group 3 carries one mark per committed run.
        auto marks = rows("SELECT count(DISTINCT length(b) - length(rtrim(b, '!'))), "
                          "min(length(b) - length(rtrim(b, '!'))) FROM t WHERE grp = 3");
        ASSERT_TRUE(marks) << marks.error().debug();
        EXPECT_EQ(marks->front(), "1|" + std::to_string(committed)) << "allocation " << n;
      });
  EXPECT_GE(committed, 1);
}

TEST_F(SdkOutOfMemory, ReadGivesAllRowsOrAnError) {
  // Built before the sweep: made from a literal inside it, the text's own
  // allocation would be the first to fail, in the test.
  const std::string sql = "SELECT grp, count(*), max(b) FROM t WHERE b > 'row-0050' GROUP BY grp ORDER BY 2 DESC, 1";
  auto want = rows(sql);
  ASSERT_TRUE(want) << want.error().debug();
  sweep([&] { return rows(sql); },
        [&](int64_t n, bool failed, const quarn::Result<std::vector<std::string>>& r) {
          if (!r) {
            ASSERT_TRUE(failed) << r.error().debug();
            expect_out_of_memory(r.error(), n);
          } else {
            EXPECT_EQ(*r, *want) << "allocation " << n;
          }
          expect_usable();
        });
}

// ---- the C interface

struct CapiRun {
  quarn_status_code_t code = QUARN_OK;
  std::string text;
};

TEST(CapiOutOfMemory, StatementFailsAndConnectionStays) {
  quarn_test::TempDir dir;
  const std::string path = dir / "capi_oom.db";
  quarn_database_config_t cfg{};
  cfg.path = path.c_str();
  const quarn_database_t* db = nullptr;
  const char* err = nullptr;
  ASSERT_EQ(quarn_database_new(&cfg, &db, &err), QUARN_OK);
  ASSERT_EQ(quarn_database_open(db, &err), QUARN_OK);
  quarn_connection_t* conn = nullptr;
  ASSERT_EQ(quarn_database_connect(db, &conn, &err), QUARN_OK);
  auto run = [&](const char* sql) {
    CapiRun out;
    quarn_statement_t* s = nullptr;
    const char* e = nullptr;
    out.code = quarn_connection_prepare_single(conn, sql, &s, &e);
    if (out.code == QUARN_OK) {
      while ((out.code = quarn_statement_step(s, &e)) == QUARN_ROW) {
      }
      if (out.code == QUARN_DONE) out.code = quarn_statement_finalize(s, &e);
    }
    if (e) {
      Pause p;
      out.text = e;
    }
    quarn_str_deinit(e);
    quarn_statement_deinit(s);
    return out;
  };
  ASSERT_EQ(run("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE)").code, QUARN_DONE);
  ASSERT_EQ(run("INSERT INTO t(b) VALUES ('one'), ('two'), ('three')").code, QUARN_DONE);
  int64_t updates = 0;
  sweep([&] { return run("UPDATE t SET b = b || '.' RETURNING a, b"); },
        [&](int64_t n, bool failed, const CapiRun& r) {
          if (r.code != QUARN_DONE) {
            ASSERT_TRUE(failed) << r.code << " " << r.text;
            EXPECT_EQ(r.code, QUARN_ERROR) << "allocation " << n << ": " << r.text;
            EXPECT_EQ(r.text, "Out of memory") << "allocation " << n;
          } else {
            ++updates;
          }
          EXPECT_TRUE(quarn_connection_get_autocommit(conn)) << "allocation " << n;
          // Undone as a whole: every row carries as many marks as there
          // were updates that succeeded.
          quarn_statement_t* s = nullptr;
          ASSERT_EQ(quarn_connection_prepare_single(conn, "SELECT count(DISTINCT length(b) - length(rtrim(b, '.'))), "
                                                          "min(length(b) - length(rtrim(b, '.'))) FROM t",
                                                    &s, &err),
                    QUARN_OK);
          const char* step_err = nullptr;
          const auto rc = quarn_statement_step(s, &step_err);
          const std::string step_text = step_err ? step_err : "";
          quarn_str_deinit(step_err);
          if (rc != QUARN_ROW) quarn_statement_deinit(s);
          ASSERT_EQ(rc, QUARN_ROW) << step_text;
          EXPECT_EQ(quarn_statement_row_value_int(s, 0), 1) << "allocation " << n;
          EXPECT_EQ(quarn_statement_row_value_int(s, 1), updates) << "allocation " << n;
          quarn_statement_deinit(s);
        });
  EXPECT_GE(updates, 1);
  ASSERT_EQ(quarn_connection_close(conn, &err), QUARN_OK);
  quarn_connection_deinit(conn);
  quarn_database_deinit(db);
}

// ---- registering a function

// A registration that runs out of memory anywhere answers Out of Memory and
// hands its context back at once; one that succeeds keeps the context
// until the table lets the function go. Either way the context's
// destructor runs exactly once.
TEST(RegistrationOutOfMemory, ContextIsHandedBackExactlyOnce) {
  namespace ffi = quarn_core::ext::ffi;
  static int destroyed = 0;
  const ffi::ContextDestructor destroy = [](void*) { ++destroyed; };
  const ffi::ScalarFunction scalar = [](void*, int32_t, const ffi::Value*) { return ffi::Value{}; };
  const ffi::AggInitFunction init = [](void*) -> void* { return nullptr; };
  const ffi::AggStepFunction step = [](void*, void*, int32_t, const ffi::Value*) {};
  const ffi::AggFinalizeFunction finalize = [](void*, void*) { return ffi::Value{}; };
  int context = 0;
  for (const bool aggregate : {false, true}) {
    SCOPED_TRACE(aggregate ? "aggregate" : "scalar");
    bool registered = false;
    sweep(
        [&] {
          std::unique_ptr<quarn_core::ext::SymbolTable> table;
          {
            Pause p;
            destroyed = 0;
            table = std::make_unique<quarn_core::ext::SymbolTable>();
          }
          ffi::ExtensionCtx ctx{table.get(), nullptr, nullptr};
          // A name past the short-string room takes blocks of its own.
          const char* name = "a_function_name_of_some_length";
          const ffi::ResultCode rc =
              aggregate ? quarn_core::ext::register_aggregate_function(&ctx, name, 1, &context, init, step, finalize,
                                                                       destroy, nullptr, nullptr)
                        : quarn_core::ext::register_scalar_function_with_options(&ctx, name, 1, true, &context,
                                                                                 scalar, destroy, nullptr);
          Pause p;
          const int before_release = destroyed;
          const bool found = table->resolve_function(name, 1) != nullptr;
          table.reset();
          return std::tuple{rc, before_release, found, destroyed};
        },
        [&](int64_t n, bool failed, const std::tuple<ffi::ResultCode, int, bool, int>& r) {
          const auto [rc, before_release, found, after_release] = r;
          if (rc == ffi::ResultCode::OK) {
            registered = true;
            EXPECT_TRUE(found) << "allocation " << n;
            EXPECT_EQ(before_release, 0) << "allocation " << n;
          } else {
            EXPECT_TRUE(failed) << "allocation " << n;
            EXPECT_EQ(rc, ffi::ResultCode::OutOfMemory) << "allocation " << n;
            EXPECT_FALSE(found) << "allocation " << n;
            EXPECT_EQ(before_release, 1) << "allocation " << n;
          }
          EXPECT_EQ(after_release, 1) << "allocation " << n;
        });
    EXPECT_TRUE(registered);
  }
}

}  // namespace
