// Registration through the extension API record into a symbol table, the
// calls back into a C extension under the ownership rules, and the built-ins
// a database installs when it is opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quarn_core/agg_context.h"
#include "quarn_core/ext/builtin_extensions.h"
#include "quarn_core/ext/call_external.h"
#include "quarn_core/ext/extension_api.h"
#include "quarn_core/value_ffi.h"
#include "quarn_ext/extension.h"

extern "C" {
extern int test_ext_contexts_destroyed;
extern int test_ext_values_destroyed;
extern int test_ext_states_destroyed;
extern quarn_ext_result_code test_ext_refusals[4];
}

using namespace quarn_core;
using namespace quarn_core::ext;

namespace {

// A table with its context and record, as a connection holds them.
struct Target {
  SymbolTable syms;
  std::atomic<uint64_t> generation{0};
  ffi::ExtensionCtx ctx{&syms, nullptr, &generation};
  ffi::ExtensionApi api = make_extension_api(&ctx);
};

std::string show(const Result<Value>& r) {
  if (!r) return "err:" + r.error().to_string();
  return r->debug();
}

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
    ffi::Value arg = to_ffi(r);
    cb.step(cb.context, state, 1, &arg);
    arg.__free_internal_type();
  }
  AggContext acc = AggContext::external(
      ExternalAggState{cb.context, state, 1, cb.step, cb.finalize, cb.aggregate_destructor, cb.value_destructor});
  return acc.compute_external();
}

}  // namespace

TEST(ExtensionRegistration, CExtensionValuesAndErrorsOfEveryKind) {
  int contexts = test_ext_contexts_destroyed, values = test_ext_values_destroyed;
  {
    Target t;
    ASSERT_EQ(register_extension(reinterpret_cast<const quarn_ext_api*>(&t.api)), QUARN_EXT_OK);
    EXPECT_EQ(test_ext_refusals[0], QUARN_EXT_INVALID_ARGUMENT);  // null name
    EXPECT_EQ(test_ext_refusals[1], QUARN_EXT_INVALID_ARGUMENT);  // argument count -2
    EXPECT_EQ(test_ext_refusals[2], QUARN_EXT_INVALID_ARGUMENT);  // name not UTF-8
    EXPECT_EQ(test_ext_refusals[3], QUARN_EXT_NOT_FOUND);
    EXPECT_EQ(t.generation.load(), 11u);  // one per registration that took effect
    const SymbolTable& s = t.syms;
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
        {"MYFUNC", {Value::integer(2), Value::integer(3)}, "Numeric(Integer(5))"},
        {"myfunc", {Value::integer(2)}, "err:Parse error: no such function: myfunc"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(call(s, c.name, c.args)), c.want) << c.name;
    EXPECT_EQ(test_ext_values_destroyed, values + 1);  // ext_own_text's record went back through its destructor

    int states = test_ext_states_destroyed;
    EXPECT_EQ(show(aggregate(s, "ext_sum", {Value::integer(4), Value::integer(5), Value::text("x")})),
              "Numeric(Integer(9))");
    EXPECT_EQ(show(aggregate(s, "ext_fail", {Value::integer(1)})), "err:Extension error: Not Found");
    EXPECT_EQ(test_ext_states_destroyed, states + 2);
    EXPECT_EQ(test_ext_contexts_destroyed, contexts);
  }
  // The two contexts went back with the table.
  EXPECT_EQ(test_ext_contexts_destroyed, contexts + 2);
}
