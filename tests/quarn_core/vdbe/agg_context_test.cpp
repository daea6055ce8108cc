/*
 * Checks the boundary between engine values and the extension records that carry them, then the
 * aggregate context and cursor slot that build on it. Values go out through to_ffi and come back
 * through from_ffi_ref, which turns error records into engine errors. An external aggregate runs
 * its finalize callback, converts the returned record, and then releases record and state; a
 * shared counter shows how often the destructors ran. Records made here by hand must be released
 * by hand once they have been read.
 */
#include "quarn_core/vdbe/agg_context.h"

#include <cmath>

#include <gtest/gtest.h>

#include "quarn_core/vdbe/cursor_slot.h"
#include "quarn_core/value_ffi.h"

namespace {
using namespace quarn_core;
namespace ext = quarn_ext::types;

TEST(ValueFfi, ToAndFromTheExtensionRecord) {
  struct Case {
    Value v;
    ext::ValueType type;
  } cases[] = {{Value::null(), ext::ValueType::Null},
               {Value::integer(-5), ext::ValueType::Integer},
               {Value::real(2.5), ext::ValueType::Float},
               {Value::text("{\"a\":1}", TextSubtype::Json), ext::ValueType::Text},
               {Value::blob(Value::Blob{1, 0, 2}), ext::ValueType::Blob},
               {Value::text(""), ext::ValueType::Text}};
  for (const auto& c : cases) {
    ext::Value r = to_ffi(c.v);
    EXPECT_EQ(r.value_type, c.type);
    if (r.value_type == ext::ValueType::Text) {
      EXPECT_EQ(r.text()->subtype, 0u);  // subtype never goes out
    }
    auto back = from_ffi_ref(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
    // The conversion back only reads the record, so the record still has to be released here,
    // after the comparison.
    r.__free_internal_type();
  }
  // JSON subtype comes in from a non-zero subtype word
  ext::Value j = ext::Value::from_text("[1]", 7);
  EXPECT_EQ(from_ffi_ref(j)->as_text().subtype, TextSubtype::Json);
  j.__free_internal_type();
  EXPECT_TRUE(from_ffi_ref(ext::Value::from_float(std::nan("")))->is_null());
  // A record tagged as text but without a payload reads as NULL, as does an unknown type tag
  // below; neither is an error.
  ext::Value null_text{ext::ValueType::Text, {.integer = 0}};
  EXPECT_TRUE(from_ffi_ref(null_text)->is_null());
  ext::Value bad_type{static_cast<ext::ValueType>(9), {.integer = 0}};
  EXPECT_TRUE(from_ffi_ref(bad_type)->is_null());

  // An error record with only a code reports that code's text, while one with a message reports
  // the message, even an empty one.
  ext::Value e = ext::Value::error(ext::ResultCode::NotFound);
  EXPECT_EQ(from_ffi_ref(e).error().to_string(), "Extension error: Not Found");
  e.__free_internal_type();
  ext::Value em = ext::Value::error_with_message("boom");
  EXPECT_EQ(from_ffi_ref(em).error().to_string(), "Extension error: boom");
  em.__free_internal_type();
  ext::Value empty_msg = ext::Value::error_with_message("");
  EXPECT_EQ(from_ffi_ref(empty_msg).error().to_string(), "Extension error: ");
  empty_msg.__free_internal_type();

  struct IntCase {
    ext::Value v;
    std::optional<int64_t> want;
  };
  ext::Value t1 = ext::Value::from_text("-42"), t2 = ext::Value::from_text("4x"),
             t3 = ext::Value::from_text("99999999999999999999");
  // Floats drop their fraction toward zero and saturate at the integer limits. Text must be a
  // whole integer in range: "4x" and the twenty-digit number both give 0, not a prefix or a limit.
  // Only NULL gives no integer at all.
  IntCase ints[] = {{ext::Value::from_float(-1.9), -1}, {ext::Value::from_float(1e30), INT64_MAX},
                    {t1, -42}, {t2, 0}, {t3, 0}, {ext::Value::null(), std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(c.v.to_integer(), c.want);
  t1.__free_internal_type();
  t2.__free_internal_type();
  t3.__free_internal_type();
}

struct Probe {
  int destroyed_states = 0;
  int destroyed_values = 0;
};
// The callbacks are plain function pointers and cannot capture, so their counts live in this
// global, which a test resets before use.
Probe probe;

// The state pointer itself is the C string to return, which lets a test choose the result through
// the context's second field.
ext::Value finalize_text(void*, void* state) {
  return ext::Value::from_text(static_cast<const char*>(state));
}
ext::Value finalize_null(void*, void*) { return ext::Value::null(); }
ext::Value finalize_error(void*, void*) { return ext::Value::error_with_message("bad group"); }
void step_noop(void*, void*, int32_t, const ext::Value*) {}
void destroy_state(void*) { ++probe.destroyed_states; }
// With a value destructor set, releasing the record's contents falls to the callback, so it must
// do so besides counting.
void destroy_value(ext::Value* v) {
  ++probe.destroyed_values;
  v->__free_internal_type();
}

TEST(AggContext, ComputeExternalConvertsAndFrees) {
  static const char kText[] = "median";
  probe = {};
  // no destructors: the engine frees the returned record itself (ASan checks)
  auto a = AggContext::external({nullptr, const_cast<char*>(kText), 1, step_noop, finalize_text, nullptr, nullptr});
  auto v = a.compute_external();
  ASSERT_TRUE(v);
  // The record is already released at this point, so the text must be the engine's own copy.
  EXPECT_EQ(v->as_text().as_str(), "median");

  auto b = AggContext::external({nullptr, nullptr, 1, step_noop, finalize_null, destroy_state, destroy_value});
  EXPECT_TRUE(b.compute_external()->is_null());
  EXPECT_EQ(probe.destroyed_states, 1);
  EXPECT_EQ(probe.destroyed_values, 1);

  // the conversion error is returned after the record and state are freed
  auto c = AggContext::external({nullptr, nullptr, 0, step_noop, finalize_error, destroy_state, nullptr});
  EXPECT_EQ(c.compute_external().error().to_string(), "Extension error: bad group");
  EXPECT_EQ(probe.destroyed_states, 2);

  // a group that is dropped without finalising still releases its state once
  {
    auto d = AggContext::external({nullptr, nullptr, 0, step_noop, finalize_null, destroy_state, nullptr});
    AggContext moved = std::move(d);
  }
  // The counter went from 2 to 3: the moved-to context released the state and the moved-from one
  // did not. The earlier contexts are still alive here, so their destructors play no part in the
  // count.
  EXPECT_EQ(probe.destroyed_states, 3);
}

TEST(AggContext, BuiltinPayloadAndDebug) {
  auto a = AggContext::builtin({Value::integer(0)});
  a.payload_vec_mut()[0] = Value::integer(3);
  a.payload_vec_mut().push_back(Value::null());
  EXPECT_EQ(a.debug(), "Builtin([Numeric(Integer(3)), Null])");
  auto e = AggContext::external({nullptr, nullptr, 2, step_noop, finalize_null, nullptr, nullptr});
  std::string d = e.debug();
  // The callback addresses differ between runs, so only the text before and after them is
  // compared.
  EXPECT_TRUE(d.starts_with("External(ExternalAggState { context: 0x0, state: 0x0, argc: 2, step_fn: 0x")) << d;
  EXPECT_TRUE(d.ends_with("aggregate_destructor: None, value_destructor: None })")) << d;
  // Asking an external aggregate for its payload ends the process, so it runs as a death test in a
  // child. The opposite mix-up below, finalizing a builtin as external, returns an error instead.
  EXPECT_DEATH(e.payload_vec_mut(), "payload_vec_mut\\(\\) called on External aggregate");
  auto wrong = a.compute_external();
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("expected External, found Builtin"), std::string::npos);
}

TEST(CursorSlot, PseudoCursorAndWrongKind) {
  Cursor c = Cursor::new_pseudo();
  ASSERT_NE(c.pseudo_if(), nullptr);
  c.pseudo_if()->current = *ImmutableRecord::from_values(std::vector<Value>{Value::integer(4)});
  EXPECT_EQ(c.pseudo_if()->current->get_value(0)->as_integer(), 4);
  // Another kind's accessor answers null; nothing stops the process.
  EXPECT_EQ(c.sorter_if(), nullptr);
}

}  // namespace
