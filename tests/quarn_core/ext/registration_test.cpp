// Registration through the extension API record into a symbol table, the
// calls back into a C extension under the ownership rules, and the built-ins
// a database installs when it is opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quarn_core/vdbe/agg_context.h"
#include "quarn_core/ext/builtin_extensions.h"
#include "quarn_core/ext/call_external.h"
#include "quarn_core/ext/extension_api.h"
#include "quarn_core/value_ffi.h"
#include "quarn_ext/extension.h"

extern "C" {
// These counters live in the C extension and keep counting across tests, so the checks compare
// them with values read beforehand.
extern int test_ext_contexts_destroyed;
extern int test_ext_values_destroyed;
extern int test_ext_states_destroyed;
// Filled in by the extension while it registers: the codes it got back for four calls that must be
// refused.
extern quarn_ext_result_code test_ext_refusals[4];
}

using namespace quarn_core;
using namespace quarn_core::ext;

namespace {

// A table with its context and record, as a connection holds them.
struct Target {
  // Member order matters: ctx holds the addresses of syms and generation, and api is built from
  // the address of ctx. A Target must therefore stay where it was made.
  SymbolTable syms;
  std::atomic<uint64_t> generation{0};
  // The middle field is the schema. It is null by default, so a table-valued function has nowhere
  // to go until a test sets one.
  ffi::ExtensionCtx ctx{&syms, nullptr, &generation};
  ffi::ExtensionApi api = make_extension_api(&ctx);
};

std::string show(const Result<Value>& r) {
  if (!r) return "err:" + r.error().to_string();
  return r->debug();
}

// Looks the function up by name and argument count together, so a wrong count reads as "no such
// function" too. The references borrow from args, which is taken by value and outlives the call.
Result<Value> call(const SymbolTable& syms, const char* name, std::vector<Value> args) {
  std::vector<ValueRef> refs;
  for (const auto& a : args) refs.push_back(a.as_ref());
  auto f = syms.resolve_function(name, refs.size());
  if (!f) return Err(TolveError::parse(std::string("no such function: ") + name));
  return call_scalar(*f, refs);
}

// Runs an extension aggregate over `rows` the way the engine does: init,
// one step per row with records it releases, then finalize.
Result<Value> aggregate(const SymbolTable& syms, const char* name, const std::vector<Value>& rows) {
  auto f = syms.resolve_function(name, 1);
  if (!f) return Err(TolveError::parse("no such function"));
  const ffi::ExtFunc& cb = *f->impl;
  void* state = cb.init(cb.context);
  for (const auto& r : rows) {
    // The engine's side owns the argument record: step may read it during the call, and it is
    // freed right after. An extension that wants to keep a value must copy it.
    ffi::Value arg = to_ffi(r);
    cb.step(cb.context, state, 1, &arg);
    arg.__free_internal_type();
  }
  // From here the accumulator has charge of the state. compute_external runs finalize, and the
  // state has been destroyed by the time this function returns, also when finalize reports an
  // error.
  AggContext acc = AggContext::external(
      ExternalAggState{cb.context, state, 1, cb.step, cb.finalize, cb.aggregate_destructor, cb.value_destructor});
  return acc.compute_external();
}

}  // namespace

TEST(ExtensionRegistration, CExtensionValuesAndErrorsOfEveryKind) {
  // Taken before the inner block, whose end destroys the Target and with it the registered
  // functions and their contexts.
  int contexts = test_ext_contexts_destroyed, values = test_ext_values_destroyed;
  {
    Target t;
    // The cast works only as long as the C header's record and the C++ one have the same layout. A
    // field added to or moved in one must change in the other as well.
    ASSERT_EQ(register_extension(reinterpret_cast<const quarn_ext_api*>(&t.api)), QUARN_EXT_OK);
    EXPECT_EQ(test_ext_refusals[0], QUARN_EXT_INVALID_ARGUMENT);  // null name
    EXPECT_EQ(test_ext_refusals[1], QUARN_EXT_INVALID_ARGUMENT);  // argument count -2
    EXPECT_EQ(test_ext_refusals[2], QUARN_EXT_INVALID_ARGUMENT);  // name not UTF-8
    EXPECT_EQ(test_ext_refusals[3], QUARN_EXT_NOT_FOUND);
    // The four refused calls leave the generation alone, so prepared statements are not compiled
    // again for nothing.
    EXPECT_EQ(t.generation.load(), 14u);  // one per registration that took effect
    const SymbolTable& s = t.syms;
    // The wanted text is either the debug form of the value, which also shows its type and
    // subtype, or "err:" and the message. In ext_concat the integer 1 is passed over and the empty
    // text adds nothing, which leaves "abc". A one-argument myfunc fails because the function was
    // registered for two.
    struct Case {
      const char* name;
      std::vector<Value> args;
      const char* want;
    } cases[] = {
        {"ext_null", {}, "Null"},
        {"ext_twice", {Value::integer(21)}, "Numeric(Integer(42))"},
        {"ext_twice", {Value::text("x")}, "err:Extension error: want an integer"},
        {"ext_half", {Value::real(3.0)}, "Numeric(Float(NonNan(1.5)))"},
        {"ext_concat", {Value::text("ab"), Value::integer(1), Value::text("", TextSubtype::Json), Value::text("c")},
         "Text(Text { value: \"abc\", subtype: Text })"},
        {"ext_json", {Value::text("[1]")}, "Text(Text { value: \"[1]\", subtype: Json })"},
        {"ext_reverse", {Value::blob(Value::Blob{1, 2, 3})}, "Blob([3, 2, 1])"},
        {"ext_reverse", {Value::blob(Value::Blob{})}, "Blob([])"},
        {"ext_reverse", {Value::null()}, "err:Extension error: Invalid Argument"},
        {"ext_argc", {}, "Numeric(Integer(0))"},
        {"ext_argc", std::vector<Value>(12, Value::integer(1)), "Numeric(Integer(12))"},
        {"ext_own_text", {}, "Text(Text { value: \"kept by the extension\", subtype: Text })"},
        {"ext_own_or_fail", {Value::integer(-7)}, "Text(Text { value: \"-7\", subtype: Text })"},
        {"ext_own_or_fail", {Value::real(1.5)}, "err:Extension error: not an integer"},
        {"MYFUNC", {Value::integer(2), Value::integer(3)}, "Numeric(Integer(5))"},
        {"myfunc", {Value::integer(2)}, "err:Parse error: no such function: myfunc"},
    };
    // One call of ext_own_text and two of ext_own_or_fail, one of them failing, make the three
    // destroyed records counted below.
    for (const auto& c : cases) EXPECT_EQ(show(call(s, c.name, c.args)), c.want) << c.name;
    // The records of ext_own_text and ext_own_or_fail, results and errors,
  // went back through their destructor.
  EXPECT_EQ(test_ext_values_destroyed, values + 3);

    int states = test_ext_states_destroyed;
    // The text row does not add to the sum: 4 + 5 is 9.
    EXPECT_EQ(show(aggregate(s, "ext_sum", {Value::integer(4), Value::integer(5), Value::text("x")})),
              "Numeric(Integer(9))");
    EXPECT_EQ(show(aggregate(s, "ext_fail", {Value::integer(1)})), "err:Extension error: Not Found");
    // Two aggregates ran, and the one whose finalize failed gave its state back too.
    EXPECT_EQ(test_ext_states_destroyed, states + 2);
    // Calls must not release a context; it belongs to the registration and lives as long as the
    // table's entry does.
    EXPECT_EQ(test_ext_contexts_destroyed, contexts);
  }
  // The two contexts went back with the table.
  EXPECT_EQ(test_ext_contexts_destroyed, contexts + 2);
}

namespace {

int destroyed_contexts = 0;
// Frees the int made by add_scalar, so it fits contexts from there and no others. The count shows
// when the last holder of a function let go.
void count_context(void* ctx) {
  ++destroyed_contexts;
  delete static_cast<int*>(ctx);
}
// Returns the number stored in its context, so a result tells which registration answered.
ffi::Value answer(void* ctx, int32_t, const ffi::Value*) { return ffi::Value::from_integer(*static_cast<int*>(ctx)); }

// The new int passes to the symbol table on success, which later hands it to count_context.
ffi::ResultCode add_scalar(Target& t, const char* name, int32_t argc, int value) {
  return t.api.register_scalar_function(t.api.ctx, name, argc, true, new int(value), answer, count_context, nullptr);
}

// Module registration takes over the name and frees it, so a string literal cannot be passed
// directly.
char* owned(const char* s) { return strdup(s); }

}  // namespace

TEST(SymbolTable, FunctionNamesArgumentCountsAndUnregistration) {
  Target t;
  ASSERT_EQ(add_scalar(t, "MyFunc", 2, 1), ffi::ResultCode::OK);
  ASSERT_EQ(add_scalar(t, "anyargs", -1, 2), ffi::ResultCode::OK);
  // Names are matched without regard to case, but the argument count must be exact unless the
  // function was registered with -1, which takes any count.
  for (const char* n : {"myfunc", "MYFUNC", "MyFunc"}) EXPECT_TRUE(t.syms.resolve_function(n, 2)) << n;
  EXPECT_FALSE(t.syms.resolve_function("myfunc", 3));
  for (size_t n : {0, 1, 7}) EXPECT_TRUE(t.syms.resolve_function("ANYARGS", n));
  auto list = t.syms.function_list();
  ASSERT_EQ(list.size(), 2u);
  // The list comes in no promised order. Sorted by name, "anyargs" is first, so index 1 is
  // "myfunc", which is listed in lower case although it was registered as "MyFunc".
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(list[1].name, "myfunc");
  EXPECT_EQ(list[1].argc, 2);
  EXPECT_TRUE(list[1].deterministic);
  EXPECT_FALSE(list[1].is_aggregate);

  uint64_t g = t.generation.load();
  EXPECT_EQ(t.api.unregister_function(t.api.ctx, "MYFUNC"), ffi::ResultCode::OK);
  EXPECT_EQ(t.api.unregister_function(t.api.ctx, "MYFUNC"), ffi::ResultCode::NotFound);
  // Up by one after two calls: the second found nothing to remove and did not raise the
  // generation.
  EXPECT_EQ(t.generation.load(), g + 1);
  EXPECT_FALSE(t.syms.resolve_function("myfunc", 2));
  EXPECT_EQ(t.api.unregister_function(nullptr, "x"), ffi::ResultCode::InvalidArgument);
  EXPECT_EQ(t.api.unregister_function(t.api.ctx, nullptr), ffi::ResultCode::InvalidArgument);
  // -1 is the lowest count with a meaning, so -2 is refused even though the name is valid.
  EXPECT_EQ(t.api.register_aggregate_function(t.api.ctx, "agg", -2, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr),
            ffi::ResultCode::InvalidArgument);
}

// A statement prepared before a re-registration keeps the function it
// resolved; the old context goes back once that statement lets go of it, and
// the raised generation tells the statement to compile again.
TEST(SymbolTable, ReRegistrationReplacesAndReleasesTheOldContextLast) {
  // The counter is shared by several tests, so each one that reads it starts from 0.
  destroyed_contexts = 0;
  Target t;
  ASSERT_EQ(add_scalar(t, "f", 0, 1), ffi::ResultCode::OK);
  auto held = t.syms.resolve_function("f", 0);  // as a prepared statement holds it
  uint64_t g = t.generation.load();
  // "F" and "f" are the same key, so this replaces the entry. The held pointer is then the last
  // owner of the old function and its context with value 1.
  ASSERT_EQ(add_scalar(t, "F", 0, 2), ffi::ResultCode::OK);
  EXPECT_GT(t.generation.load(), g);
  EXPECT_EQ(destroyed_contexts, 0);
  EXPECT_EQ(show(call_scalar(*held, {})), "Numeric(Integer(1))");
  EXPECT_EQ(show(call(t.syms, "f", {})), "Numeric(Integer(2))");
  // Dropping the last reference releases the first context; clearing the table below releases the
  // second.
  held.reset();
  EXPECT_EQ(destroyed_contexts, 1);
  t.syms.functions.clear();
  EXPECT_EQ(destroyed_contexts, 2);
}

// Three contexts are made. Extending conn replaces its own "shared" and frees that context, and
// the end of the block frees "own" and the shared one. The latter counts once although two tables
// held it, which gives 3.
TEST(SymbolTable, ExtendSharesEntriesAndReplacesEqualKeys) {
  destroyed_contexts = 0;
  {
    Target db, conn;
    ASSERT_EQ(add_scalar(db, "shared", 0, 1), ffi::ResultCode::OK);
    ASSERT_EQ(add_scalar(conn, "shared", 0, 2), ffi::ResultCode::OK);
    ASSERT_EQ(add_scalar(conn, "own", 0, 3), ffi::ResultCode::OK);
    conn.syms.extend(db.syms);
    // Compares pointers, not results: both tables must hold the same entry and not a copy, as a
    // copy would release the context twice.
    EXPECT_EQ(conn.syms.resolve_function("shared", 0), db.syms.resolve_function("shared", 0));
    EXPECT_TRUE(conn.syms.resolve_function("own", 0));
    EXPECT_FALSE(db.syms.resolve_function("own", 0));
    EXPECT_EQ(destroyed_contexts, 1);  // the connection's own "shared" was replaced
  }
  EXPECT_EQ(destroyed_contexts, 3);
}

namespace {

int creates = 0;
// Counts the call, then fails without a schema or table, so the caller has nothing to free.
ffi::VTabCreateResult refuse(const ffi::Value*, int32_t) {
  ++creates;
  return {ffi::ResultCode::Error, nullptr, nullptr};
}
// Its address alone matters: the schema checks that it receives the very table pointer that create
// returned.
int table_token = 0;
// A table-valued function is created at registration, before there are arguments, so it must cope
// with a null list and a count of 0. The schema text is allocated because the receiver frees it.
ffi::VTabCreateResult make_series(const ffi::Value* argv, int32_t argc) {
  ++creates;
  EXPECT_EQ(argv, nullptr);
  EXPECT_EQ(argc, 0);
  return {ffi::ResultCode::OK, strdup("CREATE TABLE x(value, start HIDDEN)"), &table_token};
}

// Records what registration would add to a schema and can be told to refuse it, so the tests need
// no real database.
struct SchemaStandIn : TableValuedFunctionTarget {
  std::vector<std::string> added;
  bool fail = false;
  Result<void> add_table_valued_function(std::string_view name, std::shared_ptr<VTabImpl> module, void* table,
                                         std::string declaration) override {
    if (fail) return Err(TolveError::parse("cannot copy the schema"));
    EXPECT_EQ(module->module_kind, ffi::VTabKind::TableValuedFunction);
    // The real generate_series module passes through here as well, with a table pointer of its
    // own, so the token is checked for the other modules only.
    if (name != "generate_series") {
      EXPECT_EQ(table, &table_token);
    }
    added.push_back(std::string(name) + ": " + declaration);
    return {};
  }
};

}  // namespace

TEST(SymbolTable, ModulesAndTableValuedFunctions) {
  Target t;
  SchemaStandIn schema;
  t.ctx.schema = &schema;
  ffi::VTabModuleImpl m{};
  m.name = "Series";
  m.create = make_series;
  uint64_t g = t.generation.load();
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, owned("Series"), &m, ffi::VTabKind::VirtualTable),
            ffi::ResultCode::OK);
  EXPECT_EQ(t.generation.load(), g + 1);
  // Module names keep their case and are looked up exactly, unlike function names.
  EXPECT_TRUE(t.syms.vtab_modules.contains("Series"));
  EXPECT_FALSE(t.syms.vtab_modules.contains("series"));
  EXPECT_EQ(creates, 0);  // a virtual-table module waits for CREATE VIRTUAL TABLE
  // Clearing the caller's record must not reach the registered one, so an extension may reuse or
  // drop its record after the call.
  m.create = nullptr;  // the engine keeps its own copy of the record
  EXPECT_TRUE(t.syms.vtab_modules.at("Series")->implementation->create);

  m.create = make_series;
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, owned("gen"), &m, ffi::VTabKind::TableValuedFunction),
            ffi::ResultCode::OK);
  ASSERT_EQ(schema.added.size(), 1u);
  // The declaration is the text from create, passed on unchanged, and the name is the registered
  // one, "gen", not the "Series" still in the record.
  EXPECT_EQ(schema.added[0], "gen: CREATE TABLE x(value, start HIDDEN)");

  // A module whose create fails, or whose table the schema refuses, stays
  // registered; so does one registered where no schema can take it.
  m.create = refuse;
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, owned("bad"), &m, ffi::VTabKind::TableValuedFunction),
            ffi::ResultCode::Error);
  EXPECT_TRUE(t.syms.vtab_modules.contains("bad"));
  m.create = make_series;
  schema.fail = true;
  // Here create itself succeeds and the schema then refuses the table, a later failure than the
  // one for "bad".
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, owned("bad2"), &m, ffi::VTabKind::TableValuedFunction),
            ffi::ResultCode::Error);
  EXPECT_TRUE(t.syms.vtab_modules.contains("bad2"));
  t.ctx.schema = nullptr;
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, owned("bad3"), &m, ffi::VTabKind::TableValuedFunction),
            ffi::ResultCode::Error);
  EXPECT_TRUE(t.syms.vtab_modules.contains("bad3"));

  // Refusals before the name is taken, and after (the name is still freed).
  EXPECT_EQ(t.api.register_vtab_module(nullptr, nullptr, &m, ffi::VTabKind::VirtualTable), ffi::ResultCode::Error);
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, owned("\xff"), &m, ffi::VTabKind::VirtualTable),
            ffi::ResultCode::Error);
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, owned("x"), nullptr, ffi::VTabKind::VirtualTable),
            ffi::ResultCode::Error);
  // 7 is no member of the enum. The kind arrives from outside as a plain number, so it has to be
  // checked before use.
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, owned("x"), &m, static_cast<ffi::VTabKind>(7)),
            ffi::ResultCode::Error);
  EXPECT_FALSE(t.syms.vtab_modules.contains("x"));
  auto names = t.syms.module_names();
  // Series, gen, bad, bad2 and bad3 make five; the refused calls for "x" and the invalid name
  // added nothing.
  EXPECT_EQ(names.size(), 5u);
}

namespace {

// Stand-ins for built-ins: they record the API record they were given.
std::vector<std::string> steps;
const ffi::ExtensionApi* seen_api = nullptr;
// A copy, because the context is read after registration has returned and the original need not
// live that long. The API pointer is merely compared with null.
ffi::ExtensionCtx seen_ctx{};
ffi::ResultCode first_entry(const ffi::ExtensionApi* api) {
  seen_api = api;
  seen_ctx = *api->ctx;
  steps.push_back("entry");
  return ffi::ResultCode::Error;  // a failing built-in does not stop the others
}
ffi::Value one(void*, int32_t, const ffi::Value*) { return ffi::Value::from_integer(1); }
// Registers through the record it was given, as a real built-in would, and passes its result on.
ffi::ResultCode last_entry(const ffi::ExtensionApi* api) {
  steps.push_back("last");
  return api->register_scalar_function(api->ctx, "Late_Fn", -1, false, nullptr, one, nullptr, nullptr);
}

// An entry has either a name with a scalar function, or an entry function that does its own
// registering. The failing one stands before the last on purpose, to show that the list goes on.
const BuiltinExtension kStandIns[] = {
    {"Early_Fn", one, nullptr},
    {nullptr, nullptr, first_entry},
    {nullptr, nullptr, last_entry},
};

}  // namespace

// What the database open does with the built-ins, here with a stand-in
// caller for the open and stand-in built-ins.
TEST(BuiltinExtensions, RegisteredIntoEachDatabaseInOrder) {
  // Groups what one open database holds. Two are made to show that registration into a leaves b
  // empty.
  struct Database {
    SymbolTable syms;
    std::shared_mutex syms_lock;
    SchemaStandIn schema;
  } a, b;
  steps.clear();
  // Success is reported even though first_entry returned an error.
  ASSERT_TRUE(register_builtin_extensions(a.syms, a.syms_lock, &a.schema, kStandIns));
  EXPECT_EQ(steps, (std::vector<std::string>{"entry", "last"}));
  ASSERT_NE(seen_api, nullptr);
  EXPECT_EQ(seen_ctx.syms, &a.syms);
  EXPECT_EQ(seen_ctx.schema, &a.schema);
  // There is no generation counter at this point, so registration has to work with a null one;
  // last_entry does so through this same context.
  EXPECT_EQ(seen_ctx.prepare_generation, nullptr);
  for (auto f : {"early_fn", "EARLY_FN", "late_fn"}) {
    auto found = a.syms.resolve_function(f, 3);
    ASSERT_TRUE(found) << f;
    // A built-in given by name gets no argument count of its own: it takes any number, is not
    // marked deterministic and has no context.
    EXPECT_EQ(found->narg, -1);
    EXPECT_FALSE(found->deterministic);
    EXPECT_EQ(found->impl->context, nullptr);
  }
  EXPECT_TRUE(b.syms.functions.empty());
  ASSERT_TRUE(register_builtin_extensions(b.syms, b.syms_lock, &b.schema, kStandIns));
  EXPECT_EQ(seen_ctx.syms, &b.syms);
  a.syms.functions.clear();
  // Clearing the table of a does not touch b, so the databases do not share one set of entries.
  EXPECT_TRUE(b.syms.resolve_function("early_fn", 0));

  // The engine's own list: generate_series becomes a table of the schema.
  Database c;
  EXPECT_TRUE(register_global_builtin_extensions(c.syms, c.syms_lock, &c.schema));
  ASSERT_EQ(c.schema.added.size(), 1u);
  // Compares just the beginning of the declaration, up to the opening bracket, as the columns are
  // checked where the module itself is tested.
  EXPECT_EQ(c.schema.added[0].rfind("generate_series: CREATE TABLE generate_series (\n", 0), 0u);
  EXPECT_TRUE(c.syms.vtab_modules.contains("generate_series"));
}
