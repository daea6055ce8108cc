// The interface's own values, errors and parameter lists, and their
// conversions at the edges.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "quarn/src/error.h"
#include "tests/quarn/src/sdk_test_util.h"
#include "quarn/src/error_convert.h"
#include "quarn/src/params.h"
#include "quarn/src/value.h"
#include "quarn_core/tolve_error.h"
#include "quarn_core/value.h"
#include "quarn_sdk_kit/src/handle_api/quarn_error.h"

namespace {

using quarn::Error;
using quarn::Value;
namespace ev = quarn_core::types;

// Sends each value through to_engine and back through from_engine. In this table only NaN changes
// on the way: it comes back as null, while infinity stays a real.
TEST(SdkValue, BindingAndReadingConversions) {
  struct Case {
    const char* name;
    Value bound;
    Value read_back;  // what from_engine(to_engine(bound)) gives
  };
  // INT64_MAX would expose a detour through double, which cannot hold it exactly, and empty text
  // must not collapse into null.
  const Case cases[] = {
      {"null", Value(), Value()},
      {"integer", Value::integer(-7), Value::integer(-7)},
      {"largest integer", Value::integer(INT64_MAX), Value::integer(INT64_MAX)},
      {"real", Value::real(2.5), Value::real(2.5)},
      {"integral real stays real", Value::real(2.0), Value::real(2.0)},
      {"NaN binds null", Value::real(std::nan("")), Value()},
      {"infinity", Value::real(std::numeric_limits<double>::infinity()),
       Value::real(std::numeric_limits<double>::infinity())},
      {"text", Value::text("héllo"), Value::text("héllo")},
      {"empty text", Value::text(""), Value::text("")},
      {"blob", Value::blob({0, 1, 255}), Value::blob({0, 1, 255})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarn::value::from_engine(quarn::value::to_engine(c.bound)), c.read_back) << c.name;
  }
  // Bound text is plain text, never JSON.
  auto t = quarn::value::to_engine(Value::text("{}"));
  // Asserted rather than expected, because the next check reads the value as text and needs it to
  // be one.
  ASSERT_TRUE(t.is_text());
  EXPECT_FALSE(t.as_text().is_json());
  // JSON text from the engine reads back as text, its subtype dropped.
  EXPECT_EQ(quarn::value::from_engine(ev::Value::text("{\"a\":1}", quarn_core::types::TextSubtype::Json)),
            Value::text("{\"a\":1}"));
}

// Pins how a kind shapes its display text: the two conversion kinds put the message in backquotes
// behind a label, the no-rows kind shows a sentence although its message is empty, and busy and
// constraint print the message bare. An I/O error is built from an errno and an operation, and
// shows the operation in parentheses before a description of the errno.
TEST(SdkError, DisplayTexts) {
  const std::pair<Error, const char*> cases[] = {
      {Error(Error::Kind::SqlConversionFailure, "bad utf-8"), "SQL conversion failure: `bad utf-8`"},
      {Error(Error::Kind::QueryReturnedNoRows, ""), "Query returned no rows"},
      {Error(Error::Kind::ConversionFailure, "not a number"), "Conversion failure: `not a number`"},
      {Error(Error::Kind::Busy, "database is locked"), "database is locked"},
      {Error(Error::Kind::Constraint, "UNIQUE constraint failed: t.a"), "UNIQUE constraint failed: t.a"},
      {Error::io_error(ENOENT, "open"), "I/O error (open): entity not found"},
      {Error::io_error(ENOSPC, "pwrite"), "I/O error (pwrite): no storage space"},
  };
  // The string on the left makes this a comparison of contents, not of pointers.
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text) << e.debug();
}

TEST(SdkError, HandleKindsMapToVariantPlusThree) {
  using HK = quarn_sdk_kit::handle_api::QuarnError::Kind;
  // The loop casts k straight to a handle kind, so it relies on the kinds below IoError being
  // numbered from 0 without gaps; one added after IoError would not be visited. For k = 2 it
  // expects variant 5 and the text "message 2".
  for (uint8_t k = 0; k < static_cast<uint8_t>(HK::IoError); k++) {
    const Error e = quarn::from_handle_error({static_cast<HK>(k), "message " + std::to_string(k)});
    EXPECT_EQ(e.variant(), k + 3);
    EXPECT_EQ(e.to_string(), "message " + std::to_string(k));
  }
  // The I/O variant keeps the kind and the context.
  const Error io = quarn::from_handle_error(
      quarn_sdk_kit::handle_api::QuarnError(quarn_core::CompletionError::io_error(EACCES, "open")));
  EXPECT_EQ(io.kind(), Error::Kind::IoError);
  EXPECT_EQ(io.variant(), 13);
  // Building the error directly from the same errno and operation must give an equal value, so
  // neither may get lost in the handle layer.
  EXPECT_EQ(io, Error::io_error(EACCES, "open"));
  EXPECT_EQ(io.to_string(), "I/O error (open): permission denied");
  // Engine errors pass through the handle layer's conversion: busy keeps
  // its kind, a constraint loses the engine's prefix, an interrupt is a
  // general error.
  EXPECT_EQ(quarn::from_engine_error(quarn_core::TolveError::busy()), Error::busy("database is locked"));
  EXPECT_EQ(quarn::from_engine_error(quarn_core::TolveError::constraint("NOT NULL constraint failed: t.a")),
            Error(Error::Kind::Constraint, "NOT NULL constraint failed: t.a"));
  // Only the kind is compared here, so the wording of the interrupt's message is left open.
  EXPECT_EQ(quarn::from_engine_error(quarn_core::TolveError(quarn_core::TolveError::Kind::Interrupt)).kind(), Error::Kind::Error);
}

TEST(SdkParams, TuplesBecomePositionalInOrder) {
  // An empty tuple becomes Kind::None, not a positional list of length zero.
  auto none = quarn::params::into_params(std::tuple<>());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind(), quarn::Params::Kind::None);

  std::optional<std::string> absent;
  // Null is given in two ways, as nullptr and as an empty optional, and each must keep its slot:
  // dropping one would shift the blob and the 4 to earlier positions. An optional that holds a
  // value binds as that value.
  auto p = quarn::params::into_params(std::tuple(1, 2.5, "x", std::string("y"), nullptr, absent,
                                                 std::vector<uint8_t>{9}, std::optional<int>(4)));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->kind(), quarn::Params::Kind::Positional);
  const std::vector<Value> want = {Value::integer(1), Value::real(2.5),     Value::text("x"),
                                   Value::text("y"),  Value(),              Value(),
                                   Value::blob({9}),  Value::integer(4)};
  EXPECT_EQ(*p->as_positional(), want);
}

}  // namespace
