// What every database open installs, and the exported registration entry
// points an outside host may call with its own API record.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "../statement/sql_rows.h"
#include "../vdbe/schema_program_harness.h"
#include "quarn_core/builtin_symbols.h"
#include "quarn_core/database.h"
#include "quarn_core/ext/extension_api.h"
#include "quarn_core/ext/percentile.h"
#include "quarn_core/ext/regexp.h"
#include "quarn_core/ext/series.h"
#include "quarn_core/ext/time_functions.h"
#include "quarn_core/ext/uuid_functions.h"
#include "tests/test_paths.h"

namespace quarn_test {
namespace {

namespace ffi = quarn_ext::types;
using quarn_core::ext::SymbolTable;

// A failed statement comes back as text starting with "error: ", so one string comparison covers
// results and failures alike.
std::string rows(const std::shared_ptr<Connection>& c, const std::string& sql) {
  return rows_of(c, sql, RowsStyle{"NULL", true});
}

TEST(BuiltinExtensions, EveryDatabaseSharesTheBuiltins) {
  SchemaDb a, b;
  ASSERT_TRUE(a.conn && b.conn);
  // The other names exist only through the registration entry points.
  for (const char* call : {"now()", "date_add(1, 2)", "age(1, 2)", "date_part(1, 2)", "date_trunc(1, 2)"})
    EXPECT_EQ(rows(a.conn, std::string("SELECT ") + call).rfind("error: no such function: ", 0), 0u) << call;
  // UUID4_STR in capitals shows that the lookup ignores case, and regexp takes the pattern first
  // and the text second.
  EXPECT_EQ(rows(a.conn, "SELECT length(gen_random_uuid()), length(UUID4_STR()), regexp('b', 'abc')"), "36|36|1");
  // Every built-in counts as not deterministic.
  {
    // Generated columns are an option given at open, so this block makes its own database file
    // instead of using a or b.
    db_test::TempDir dir;
    quarn_core::DatabaseOptions opts;
    opts.enable_generated_columns = 1;
    auto d = db_test::open_path(dir / "generated.db", quarn_core::OpenFlags::Create(), opts);
    ASSERT_TRUE(d);
    auto c = *(*d)->connect();
    // Refused as not deterministic, nested or not, by CREATE TABLE and both
    // ALTER TABLE forms; an unknown name stays unknown.
    const std::string refused = "error: non-deterministic functions prohibited in generated columns";
    EXPECT_EQ(rows(c, "CREATE TABLE g(a, b AS (uuid4_str()))"), refused);
    EXPECT_EQ(rows(c, "CREATE TABLE g(a, b AS (1 + time_to_unix(a)))"), refused);
    EXPECT_EQ(rows(c, "CREATE TABLE g(a, b AS (nosuchfn(a)))"), "error: could not resolve function nosuchfn");
    // This is the one CREATE that succeeds. The refused ones left no table behind, so the name g
    // is still free, and the two ALTER statements below need the table made here.
    EXPECT_EQ(rows(c, "CREATE TABLE g(a, b AS (abs(a)))"), "");
    EXPECT_EQ(rows(c, "ALTER TABLE g ADD COLUMN c AS (length(gen_random_uuid()))"), refused);
    EXPECT_EQ(rows(c, "ALTER TABLE g ALTER COLUMN b TO b2 AS (uuid4_str())"), refused);
    (void)c->close();
  }
  const auto& engine = quarn_core::engine_builtin_symbols();
  ASSERT_TRUE(engine);
  size_t scalars = 0, aggregates = 0;
  for (const auto& [name, f] : (*engine)->functions) {
    EXPECT_FALSE(f->deterministic) << name;
    // Scalars are registered with -1, which lets them take any number of arguments; each function
    // then checks its own count. The aggregates are only counted here.
    if (f->kind == quarn_core::functions::ExternalFunc::Kind::Scalar) {
      ++scalars;
      EXPECT_EQ(f->narg, -1) << name;
      EXPECT_EQ(f->impl->context, nullptr) << name;
    } else {
      ++aggregates;
    }
  }
  EXPECT_EQ(scalars, 8u + 47u + 1u);  // UUID (gen_random_uuid twice over), time, regexp
  EXPECT_EQ(aggregates, 5u);
  // Every database's connections read the engine's one table as it is.
  EXPECT_EQ(a.conn->syms.share(), *engine);
  EXPECT_EQ(b.conn->syms.share(), *engine);
  // A database's own registration goes over it for that database's later
  // connections alone: the table stays as it was for every other.
  {
    std::unique_lock g(a.db->builtin_syms_lock);
    ffi::ExtensionCtx ctx{&a.db->builtin_syms, nullptr, nullptr};
    const ffi::ExtensionApi api = quarn_core::ext::make_extension_api(&ctx);
    // uuid4_str goes in under the name REGEXP, so a later call shows by its result which table
    // answered: 36 characters from the override, or 0 or 1 from the engine's own. The lock covers
    // the write to builtin_syms and is released at the end of the block, before the next
    // connection is made.
    ASSERT_EQ(api.register_scalar_function(api.ctx, "REGEXP", -1, false, nullptr, uuid4_str, nullptr, nullptr),
              ffi::ResultCode::OK);
  }
  auto own = *a.db->connect();
  // regexp() reaches the override, while median, which was not registered again, still works: the
  // median of 1 and 4 is 2.5. The merged table therefore holds the engine's entries as well as the
  // new one.
  EXPECT_EQ(rows(own, "SELECT length(regexp()), median(x) FROM (SELECT 1 AS x UNION ALL SELECT 4)"), "36|2.5");
  auto again = *a.db->connect();
  EXPECT_EQ(own->syms.share(), again->syms.share()) << "one merged table for the database";
  (void)again->close();
  // This connection belongs to the same database but was opened before the registration, so it
  // keeps the table it started with.
  EXPECT_EQ(rows(a.conn, "SELECT regexp('b', 'abc')"), "1");
  EXPECT_EQ(rows(b.conn, "SELECT regexp('b', 'abc')"), "1");
  // The engine's entry still points at the original function, so the override went into a separate
  // table and did not replace the shared entry.
  EXPECT_EQ((*engine)->functions.at("regexp")->impl->scalar, &regexp);
  EXPECT_EQ(rows(b.conn, "SELECT count(*) FROM generate_series(1, 5)"), "5");
  (void)own->close();
}

// The members depend on their order: ctx stores the address of syms, and api is made from the
// address of ctx. A copy of a Target would still point into the one it was copied from, so tests
// use each in place.
struct Target {
  SymbolTable syms;
  ffi::ExtensionCtx ctx{&syms, nullptr, nullptr};
  ffi::ExtensionApi api = quarn_core::ext::make_extension_api(&ctx);
};

TEST(BuiltinExtensions, RegistrationEntryPoints) {
  // A null record registers nothing and answers Error.
#define QUARN_EXPECT_REFUSED(fn) EXPECT_EQ(register_##fn(nullptr), ffi::ResultCode::Error) << #fn;
  // The list macros apply this check to each name they hold, so a function added to a list is
  // covered without a change here.
  QUARN_UUID_SCALARS(QUARN_EXPECT_REFUSED)
  QUARN_TIME_SCALARS(QUARN_EXPECT_REFUSED)
  QUARN_STATISTICS_AGGREGATES(QUARN_EXPECT_REFUSED)
  QUARN_EXPECT_REFUSED(regexp)
#undef QUARN_EXPECT_REFUSED

  Target t;
  EXPECT_EQ(register_time_now(&t.api), ffi::ResultCode::OK);
  EXPECT_EQ(register_time_get(&t.api), ffi::ResultCode::OK);
  EXPECT_EQ(register_uuid4_str(&t.api), ffi::ResultCode::OK);
  EXPECT_EQ(register_uuid7_ts(&t.api), ffi::ResultCode::OK);
  EXPECT_EQ(register_Percentile(&t.api), ffi::ResultCode::OK);
  EXPECT_EQ(register_dur_s(&t.api), ffi::ResultCode::OK);
  for (const char* name : {"time_now", "now", "time_get", "date_part", "uuid4_str", "gen_random_uuid",
                           "uuid7_timestamp_ms", "percentile", "dur_s"})
    EXPECT_TRUE(t.syms.resolve_function(name, 2)) << name;
  // Six calls leave nine names, because three functions also go in under a second name: now,
  // date_part and gen_random_uuid.
  EXPECT_EQ(t.syms.functions.size(), 9u);
  EXPECT_EQ(t.syms.functions.at("now")->impl->scalar, &time_now);
  // Unlike the scalars, an aggregate declares a fixed argument count, here the value and the
  // percentile.
  EXPECT_EQ(t.syms.functions.at("percentile")->narg, 2);
  // A scalar registration reports OK whatever the record answered.
  Target refusing;
  // The lambda captures nothing, so it converts to the plain function pointer that the record
  // holds.
  refusing.api.register_scalar_function = [](ffi::ExtensionCtx*, const char*, int32_t, bool, void*, ffi::ScalarFunction,
                                             ffi::ContextDestructor, ffi::ValueDestructor) {
    return ffi::ResultCode::Error;
  };
  EXPECT_EQ(register_regexp(&refusing.api), ffi::ResultCode::OK);
  refusing.api.register_aggregate_function = [](ffi::ExtensionCtx*, const char*, int32_t, void*, ffi::AggInitFunction,
                                                ffi::AggStepFunction, ffi::AggFinalizeFunction, ffi::ContextDestructor,
                                                ffi::AggDestructor, ffi::ValueDestructor) {
    return ffi::ResultCode::AlreadyExists;
  };
  // Aggregates differ from scalars here: the record's own answer is handed back, so AlreadyExists
  // reaches the caller.
  EXPECT_EQ(register_Median(&refusing.api), ffi::ResultCode::AlreadyExists);
}

// The shared C library exports its quarn_ functions and the built-ins' entry
// points, nothing else.
TEST(BuiltinExtensions, SharedLibraryExportsTheEntryPoints) {
  // The expected names come from the same list macros that the registration checks use, so the two
  // can't drift apart.
  std::set<std::string> want;
#define QUARN_SCALAR_NAMES(fn) want.insert(#fn), want.insert("register_" #fn);
  QUARN_UUID_SCALARS(QUARN_SCALAR_NAMES)
  QUARN_TIME_SCALARS(QUARN_SCALAR_NAMES)
  QUARN_SCALAR_NAMES(regexp)
#undef QUARN_SCALAR_NAMES
#define QUARN_AGGREGATE_NAMES(T) \
  want.insert(#T "_init"), want.insert(#T "_step"), want.insert(#T "_finalize"), want.insert("register_" #T);
  QUARN_STATISTICS_AGGREGATES(QUARN_AGGREGATE_NAMES)
#undef QUARN_AGGREGATE_NAMES
#define QUARN_CALLBACK_NAMES(cb) want.insert(#cb "_GenerateSeriesVTabModule");
  QUARN_SERIES_CALLBACKS(QUARN_CALLBACK_NAMES)
#undef QUARN_CALLBACK_NAMES
  want.insert("register_GenerateSeriesVTabModule");
  // A scalar exports itself and its register_ function, an aggregate four names, and the series
  // module sixteen: 110 + 20 + 16 = 146. As want is a set, a name listed twice would also make
  // this fail.
  ASSERT_EQ(want.size(), 2u * (7 + 47 + 1) + 4u * 5 + 16u);

  std::set<std::string> exported;
  // Only defined dynamic symbols are listed, which are the ones a program linking the library can
  // see.
  const std::string cmd = std::string("nm -D --defined-only '") + QUARN_CAPI_LIB + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    const size_t space = l.rfind(' ');
    // On a 64-bit target nm prints 16 hex digits, a space and the type letter, which puts the
    // letter at index 17. In "0000000000001139 T regexp" that is T, and the name follows the last
    // space.
    const std::string kind = l.size() > 17 ? l.substr(17, 1) : "";
    if (space == std::string::npos || kind == "A") continue;  // the version node
    exported.insert(l.substr(space + 1));
  }
  pclose(p);
  size_t quarn = 0;
  for (const auto& name : exported) {
    if (name.rfind("quarn_", 0) == 0) {
      ++quarn;
      continue;
    }
    EXPECT_TRUE(want.contains(name)) << "exported but not an entry point: " << name;
  }
  // This lower bound makes sure the listing really held the library's own functions, as the loop
  // above would pass on an empty set.
  EXPECT_GT(quarn, 40u);
  for (const auto& name : want) EXPECT_TRUE(exported.contains(name)) << "not exported: " << name;
}

}  // namespace
}  // namespace quarn_test
