// The C records of the extension interface: result codes and their messages,
// the layout a C extension sees, and the value helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "quarn_ext/extension.h"
#include "quarn_ext/sql_access.h"
#include "quarn_ext/types.h"
#include "quarn_ext/vfs.h"

namespace ffi = quarn_ext::types;

namespace {

// The codes cross the C interface as plain integers, so a code's position is part of the contract:
// one added in the middle would shift the meaning of those after it. Code 14, CustomError, has the
// message "Error " with a trailing space, which sets it apart from "Error" for code 1.
TEST(ExtensionAbi, ResultCodesAndTheirMessages) {
  const char* want[] = {"OK",          "Error",          "Invalid Argument", "Unknown",     "Out of Memory",
                        "Corrupt",     "Not Found",      "Already Exists",   "Permission Denied",
                        "Aborted",     "Out of Range",   "Unimplemented",    "Internal Error",
                        "Unavailable", "Error ",         "EOF",              "Read Only",   "RowID",
                        "Row",         "Interrupt",      "Busy",             "Constraint Violation"};
  // The length is checked before the loop indexes the table. A comma lost between two messages
  // would join them into one and leave the last index out of range.
  ASSERT_EQ(std::size(want), 22u);
  for (int32_t c = 0; c < 22; ++c) EXPECT_STREQ(ffi::result_code_message(static_cast<ffi::ResultCode>(c)), want[c]);
  EXPECT_EQ(static_cast<int32_t>(ffi::ResultCode::CustomError), 14);
  EXPECT_EQ(static_cast<int32_t>(ffi::ResultCode::EOF_), 15);
  EXPECT_EQ(static_cast<int32_t>(ffi::ResultCode::ConstraintViolation), 21);
  EXPECT_EQ(static_cast<int>(ffi::ConstraintOp::Ne), 68);
  EXPECT_STREQ(ffi::vtab_kind_text(ffi::VTabKind::TableValuedFunction), "table-valued function");
  EXPECT_STREQ(ffi::vtab_kind_text(ffi::VTabKind::VirtualTable), "virtual table");
}

// A C extension compiled against extension.h sees the records where the
// engine puts them.
TEST(ExtensionAbi, CHeaderMatchesTheEngineRecords) {
  // These checks run while compiling, so a mismatch stops the build and the test body has nothing
  // left to do. Equal sizes alone would not catch two swapped members, which is why the offsets
  // are compared too.
  static_assert(sizeof(quarn_ext_value) == sizeof(ffi::Value));
  static_assert(offsetof(quarn_ext_value, value) == offsetof(ffi::Value, value));
  static_assert(sizeof(quarn_ext_text_value) == sizeof(ffi::TextValue));
  static_assert(offsetof(quarn_ext_text_value, text) == offsetof(ffi::TextValue, text));
  static_assert(offsetof(quarn_ext_text_value, len) == offsetof(ffi::TextValue, len));
  static_assert(sizeof(quarn_ext_blob) == sizeof(ffi::Blob));
  static_assert(sizeof(quarn_ext_err_value) == sizeof(ffi::ErrValue));
  static_assert(offsetof(quarn_ext_err_value, message) == offsetof(ffi::ErrValue, message));
  static_assert(sizeof(quarn_ext_api) == sizeof(ffi::ExtensionApi));
  // The offsets are fixed numbers, since extensions already compiled have them built in. Steps of
  // 8 assume 64-bit pointers, and moving a member would make such an extension call the wrong
  // function.
  static_assert(offsetof(quarn_ext_api, register_scalar_function) == 8);
  static_assert(offsetof(quarn_ext_api, register_aggregate_function) == 16);
  static_assert(offsetof(quarn_ext_api, unregister_function) == 24);
  static_assert(offsetof(quarn_ext_api, register_vtab_module) == 32);
  static_assert(offsetof(quarn_ext_api, register_vfs) == 40);
  static_assert(offsetof(quarn_ext_api, builtin_vfs) == 48);
  static_assert(offsetof(quarn_ext_api, builtin_vfs_count) == 56);
  static_assert(sizeof(quarn_ext_vfs) == sizeof(ffi::VfsImpl));
  static_assert(offsetof(quarn_ext_vfs, run_once) == 88 && offsetof(quarn_ext_vfs, truncate) == 112);
  static_assert(sizeof(quarn_ext_conn) == sizeof(ffi::Conn) && offsetof(quarn_ext_conn, execute) == 16);
  static_assert(sizeof(quarn_ext_stmt) == sizeof(ffi::Stmt) && offsetof(quarn_ext_stmt, close) == 56 &&
                offsetof(quarn_ext_stmt, current_row) == 64 && offsetof(quarn_ext_stmt, current_row_len) == 72);
  static_assert(sizeof(quarn_ext_vtab_module) == sizeof(ffi::VTabModuleImpl) &&
                offsetof(quarn_ext_vtab_module, best_idx) == offsetof(ffi::VTabModuleImpl, best_idx));
  static_assert(sizeof(quarn_ext_index_info) == sizeof(ffi::IndexInfo) &&
                offsetof(quarn_ext_index_info, constraint_usages) == offsetof(ffi::IndexInfo, constraint_usages));
  static_assert(sizeof(quarn_ext_constraint_info) == sizeof(ffi::ConstraintInfo));
  static_assert(sizeof(quarn_ext_constraint_usage) == sizeof(ffi::ConstraintUsage));
  static_assert(sizeof(quarn_ext_vtab_create_result) == sizeof(ffi::VTabCreateResult));
  SUCCEED();
}

// The quotes tell an empty text, shown as '', from a value that has no text form, shown as none.
std::string text_of(const ffi::Value& v) {
  auto t = v.to_text_coerced();
  return t ? "'" + *t + "'" : "none";
}

TEST(ExtensionAbi, ValueHelpers) {
  struct IntCase {
    ffi::Value v;
    std::optional<int64_t> want;
  } ints[] = {
      {ffi::Value::from_text("42"), 42},
      {ffi::Value::from_text("+42"), 42},
      {ffi::Value::from_text("-42"), -42},
      {ffi::Value::from_text("-9223372036854775808"), INT64_MIN},
      {ffi::Value::from_text("4 2"), 0},
      {ffi::Value::from_text("42a"), 0},
      {ffi::Value::from_text("+"), 0},
      {ffi::Value::from_text(""), 0},
      {ffi::Value::from_text("99999999999999999999"), 0},
      {ffi::Value::from_float(-2.9), -2},
      {ffi::Value::from_float(1e300), INT64_MAX},
      {ffi::Value::from_float(std::nan("")), 0},
      {ffi::Value::from_integer(7), 7},
      {ffi::Value::from_blob({}), std::nullopt},
      {ffi::Value::null(), std::nullopt},
      {ffi::Value::error(ffi::ResultCode::Error), std::nullopt},
  };
  for (auto& c : ints) {
    EXPECT_EQ(c.v.to_integer(), c.want) << text_of(c.v);
    // The value is freed only after the check, because the failure message above still reads its
    // text.
    c.v.__free_internal_type();
  }

  // These two bytes can't occur in UTF-8, so a blob holding them has no text form, while the next
  // array is a valid "hé".
  const uint8_t ff_fe[] = {0xFF, 0xFE};
  const uint8_t utf8[] = {'h', 0xC3, 0xA9};
  // There are two kinds of missing data here. A value whose own pointer is null has no text, but
  // one that points to a record with a null buffer and length 0 counts as empty text.
  ffi::TextValue no_bytes{0, nullptr, 0};
  ffi::Blob no_data{nullptr, 0};
  ffi::Value null_text{ffi::ValueType::Text, {.integer = 0}};
  ffi::Value null_blob{ffi::ValueType::Blob, {.integer = 0}};
  ffi::Value empty_text{ffi::ValueType::Text, {.integer = 0}};
  empty_text.value.ptr = &no_bytes;
  ffi::Value empty_blob{ffi::ValueType::Blob, {.integer = 0}};
  empty_blob.value.ptr = &no_data;
  struct TextCase {
    ffi::Value v;
    const char* want;
    // False for the values that hold a null pointer or point at the local records above. Those
    // were not allocated by the helpers, so they must not be given to __free_internal_type.
    bool owned;
  } texts[] = {
      {ffi::Value::from_float(0.1), "'0.1'", true},
      {ffi::Value::from_float(2.0), "'2'", true},
      {ffi::Value::from_float(-0.5), "'-0.5'", true},
      {ffi::Value::from_float(1e21), "'1000000000000000000000'", true},
      {ffi::Value::from_float(1.0 / 3), "'0.3333333333333333'", true},
      {ffi::Value::from_integer(-12), "'-12'", true},
      {ffi::Value::from_text("abc", 1), "'abc'", true},
      {ffi::Value::from_blob(utf8), "'h\xC3\xA9'", true},
      {ffi::Value::from_blob(ff_fe), "none", true},
      {ffi::Value::null(), "none", true},
      {ffi::Value::error_with_message("boom"), "none", true},
      {null_text, "none", false},
      {null_blob, "none", false},
      {empty_text, "''", false},
      {empty_blob, "''", false},
  };
  for (auto& c : texts) {
    EXPECT_EQ(text_of(c.v), c.want);
    if (c.owned) c.v.__free_internal_type();
  }
  // The smallest subnormal, written out in full.
  ffi::Value tiny = ffi::Value::from_float(std::numeric_limits<double>::denorm_min());
  std::string t = *tiny.to_text_coerced();
  // The shortest digits that identify this number are 5e-324. Written without an exponent that is
  // "0.", then 323 zeros, then the 5: 2 + 323 + 1 = 326 characters.
  EXPECT_EQ(t.size(), 326u);
  EXPECT_EQ(t.substr(t.size() - 4), "0005");

  ffi::Value e = ffi::Value::error_with_message("went wrong");
  EXPECT_EQ(e.err()->code, ffi::ResultCode::CustomError);
  // The string is built from the pointer and the length, so the check does not rely on a
  // terminating zero.
  EXPECT_EQ(std::string(e.err()->message->text, e.err()->message->len), "went wrong");
  EXPECT_EQ(e.err()->message->subtype, 0u);
  e.__free_internal_type();
  ffi::Value bare = ffi::Value::error(ffi::ResultCode::Busy);
  // An error made from a code alone has a null message, so a reader must test the pointer before
  // using the text.
  EXPECT_EQ(bare.err()->message, nullptr);
  bare.__free_internal_type();
}

}  // namespace
