/*
 * Produces a table of integers that holds no rows in memory: each value is worked out from a
 * cursor's start, stop, step and current. The planning callback records which hidden columns have
 * equality constraints as bits in idx_num and numbers their arguments; filter decodes those bits
 * in the same order and sets the cursor on the first row. From there next moves current, while
 * column and rowid compute their answers from the cursor. The end test is shared by next and eof
 * and looks one step ahead of the current row.
 */
#include "quarn_core/ext/series.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>

namespace {

namespace ffi = quarn_ext::types;

constexpr int64_t kDefaultStop = 4294967295;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kCost = 1000000.0;

// Column order is relied on elsewhere: value is 0, and start, stop and step are 1 to 3, the
// indexes the planning callback and the column callback test for.
constexpr const char* kSchema =
    "CREATE TABLE generate_series (\n"
    "            value INTEGER,\n"
    "            start INTEGER HIDDEN,\n"
    "            stop INTEGER HIDDEN,\n"
    "            step INTEGER HIDDEN\n"
    "        )";

// The table holds nothing: any non-null handle will do.
char table_marker;

// A step of 0 marks a cursor no filter has set up yet, since filter never stores 0. The callbacks
// that divide or advance by step check for it.
struct GenerateSeriesCursor {
  int64_t start = 0;
  int64_t stop = 0;
  int64_t step = 0;
  int64_t current = 0;
};

GenerateSeriesCursor* cursor_of(void* c) { return static_cast<GenerateSeriesCursor*>(c); }

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which end of the range to return.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? kMax : kMin;
}

// Whether no row follows the current one. A next value beyond the 64-bit
// range is past stop, whatever stop is: the series ends there instead of
// wrapping around.
bool at_end(const GenerateSeriesCursor& c) {
  // The builtin stores a wrapped sum on overflow, so beyond has to be tested before following is
  // compared. With step 2 and current at the 64-bit maximum, following wraps to a negative number
  // that would look smaller than stop.
  int64_t following;
  const bool beyond = __builtin_add_overflow(c.current, c.step, &following);
  // Comparing stop with start covers a series filter found empty: it returns before setting
  // current, which may still hold an earlier value.
  if (c.step > 0) return c.stop < c.start || beyond || following > c.stop;
  if (c.step < 0) return c.start < c.stop || beyond || following < c.stop;
  return false;
}

ffi::IndexInfo refused(ffi::ResultCode code) {
  return ffi::IndexInfo{code, -1, nullptr, 0, false, 0.0, 0, nullptr, 0};
}

// Integer, float truncated, decimal text (0 when it is none); nothing for
// NULL and blobs.
std::optional<int64_t> integer_of(const ffi::Value& v) {
  if (v.value_type == ffi::ValueType::Null || v.value_type == ffi::ValueType::Blob) return std::nullopt;
  return v.to_integer();
}

}  // namespace

extern "C" {

// The schema goes out as a fresh heap copy, terminator included, and is not freed here.
ffi::VTabCreateResult create_GenerateSeriesVTabModule(const ffi::Value*, int32_t) {
  const size_t n = std::strlen(kSchema) + 1;
  auto* schema = static_cast<char*>(std::malloc(n));
  if (!schema) return ffi::VTabCreateResult{ffi::ResultCode::OutOfMemory, nullptr, nullptr};
  std::memcpy(schema, kSchema, n);
  return ffi::VTabCreateResult{ffi::ResultCode::OK, schema, &table_marker};
}

// The nothrow form turns a failed allocation into null instead of letting an exception leave a C
// entry point.
void* open_GenerateSeriesVTabModule(void* table, ffi::Conn*) {
  if (!table) return nullptr;
  return new (std::nothrow) GenerateSeriesCursor();
}

ffi::ResultCode close_GenerateSeriesVTabModule(void* cursor) {
  if (!cursor) return ffi::ResultCode::Error;
  delete cursor_of(cursor);
  return ffi::ResultCode::OK;
}

// Builds the plan filter will decode: bit 1 for start, 2 for stop, 4 for step. Constraints on
// value are ignored, and if a column has several usable equalities the last one wins.
ffi::IndexInfo best_idx_GenerateSeriesVTabModule(const ffi::ConstraintInfo* constraints, int32_t n_constraints,
                                                 const void*, int32_t) {
  if (n_constraints <= 0 || !constraints) return refused(ffi::ResultCode::InvalidArgument);
  // Per hidden column (start, stop, step): the constraint that feeds it.
  int32_t chosen[3] = {-1, -1, -1};
  int32_t idx_num = 0;
  bool unusable = false, start_given = false;
  for (int32_t i = 0; i < n_constraints; ++i) {
    const ffi::ConstraintInfo& c = constraints[i];
    if (c.column_index < 1 || c.column_index > 3) continue;
    const uint32_t col = c.column_index - 1;
    // Noted before the usable check, so a start that exists but cannot be used in this plan gives
    // ConstraintViolation, while a missing start gives InvalidArgument.
    if (c.op == ffi::ConstraintOp::Eq && col == 0) start_given = true;
    if (!c.usable) {
      unusable = true;
      continue;
    }
    if (c.op != ffi::ConstraintOp::Eq) continue;
    chosen[col] = i;
    idx_num |= 1 << col;
  }
  if (!start_given) return refused(ffi::ResultCode::InvalidArgument);
  if (unusable) return refused(ffi::ResultCode::ConstraintViolation);
  // Arguments are numbered from 1 in column order, not in the order the constraints came. For step
  // = 2 AND start = 5, start gets position 1, step gets 2, and idx_num is 1 + 4 = 5.
  uint32_t position[3] = {0, 0, 0};
  uint32_t next = 1;
  for (int col = 0; col < 3; ++col)
    if (chosen[col] >= 0) position[col] = next++;
  auto* usages = static_cast<ffi::ConstraintUsage*>(std::calloc(static_cast<size_t>(n_constraints),
                                                                sizeof(ffi::ConstraintUsage)));
  std::string digits = std::to_string(idx_num);
  auto* idx_str = static_cast<char*>(std::malloc(digits.size() + 1));
  // Either allocation may have failed alone; free accepts null, so both are released.
  if (!usages || !idx_str) {
    std::free(usages);
    std::free(idx_str);
    return refused(ffi::ResultCode::OutOfMemory);
  }
  std::memcpy(idx_str, digits.c_str(), digits.size() + 1);
  for (int col = 0; col < 3; ++col) {
    if (chosen[col] < 0) continue;
    usages[chosen[col]] = ffi::ConstraintUsage{1, position[col], true};
  }
  return ffi::IndexInfo{ffi::ResultCode::OK, idx_num,   idx_str, digits.size(), false, kCost, -1, usages,
                        static_cast<uint64_t>(n_constraints)};
}

ffi::ResultCode filter_GenerateSeriesVTabModule(void* cursor, int32_t argc, const ffi::Value* argv,
                                                const char* idx_str, int32_t idx_num) {
  if (!cursor) return ffi::ResultCode::Error;
  if (!idx_str) return ffi::ResultCode::InvalidArgument;
  GenerateSeriesCursor& c = *cursor_of(cursor);
  const int32_t n = argc <= 0 || !argv ? 0 : argc;
  int32_t at = 0;
  // Consumes the next argument, or gives nothing when they run out. The calls below must stay in
  // the order start, stop, step to match the positions in the plan.
  auto take = [&]() -> std::optional<int64_t> {
    if (at >= n) return std::nullopt;
    return integer_of(argv[at++]);
  };
  std::optional<int64_t> start;
  if (idx_num & 1) start = take();
  // An absent stop keeps the default, but a NULL or blob one clears it and makes the series empty.
  // A NULL step instead falls back to 1.
  std::optional<int64_t> stop = kDefaultStop;
  if (idx_num & 2) stop = take();
  int64_t step = 1;
  if (idx_num & 4) step = take().value_or(1);
  if (!start) return ffi::ResultCode::InvalidArgument;
  if (!stop) return ffi::ResultCode::EOF_;
  // As unsigned, a negative step becomes a huge number, so only 0 and 1 match here and descending
  // steps are kept.
  if (static_cast<uint64_t>(step) <= 1) step = 1;
  c.start = *start;
  c.stop = *stop;
  c.step = step;
  if ((step > 0 && c.start > c.stop) || (step < 0 && c.start < c.stop)) return ffi::ResultCode::EOF_;
  c.current = c.start;
  return ffi::ResultCode::OK;
}

ffi::Value column_GenerateSeriesVTabModule(void* cursor, uint32_t index) {
  if (!cursor) return ffi::Value::error(ffi::ResultCode::Error);
  const GenerateSeriesCursor& c = *cursor_of(cursor);
  switch (index) {
    case 0: return ffi::Value::from_integer(c.current);
    case 1: return ffi::Value::from_integer(c.start);
    case 2: return ffi::Value::from_integer(c.stop);
    case 3: return ffi::Value::from_integer(c.step);
    default: return ffi::Value::null();
  }
}

ffi::ResultCode next_GenerateSeriesVTabModule(void* cursor) {
  if (!cursor) return ffi::ResultCode::Error;
  GenerateSeriesCursor& c = *cursor_of(cursor);
  // A positive step with a next value inside the series, every row but the
  // last in the common case: the distance to stop, exact as unsigned while
  // current is below it, holds one more step.
  if (c.step > 0 && c.current < c.stop &&
      static_cast<uint64_t>(c.stop) - static_cast<uint64_t>(c.current) >= static_cast<uint64_t>(c.step)) [[likely]] {
    // Cannot overflow, because the sum is at most stop.
    c.current += c.step;
    return ffi::ResultCode::OK;
  }
  if (c.step == 0) return ffi::ResultCode::OK;
  // Reached by descending series and near stop. For 1 to 10 by 4, current 9 is only 1 away from
  // stop, the next value 13 lies past it, and current stays at 9.
  if (at_end(c)) return ffi::ResultCode::EOF_;
  c.current += c.step;
  return ffi::ResultCode::OK;
}

bool eof_GenerateSeriesVTabModule(void* cursor) {
  if (!cursor) return true;
  return at_end(*cursor_of(cursor));
}

// The row's number counted from 1: with start 10, step 5 and current 20, the offset 10 gives 10 /
// 5 + 1 = 3.
int64_t rowid_GenerateSeriesVTabModule(void* cursor) {
  if (!cursor) return -1;
  const GenerateSeriesCursor& c = *cursor_of(cursor);
  int64_t offset;
  if (__builtin_sub_overflow(c.current, c.start, &offset)) offset = c.current > c.start ? kMax : kMin;
  // Both cases must be caught before the division: dividing by zero, and the minimum divided by
  // -1, whose quotient does not fit in 64 bits.
  if (c.step == 0 || (offset == kMin && c.step == -1)) return kMin;
  return saturating_add(offset / c.step, 1);
}

ffi::ResultCode update_GenerateSeriesVTabModule(void* table, int32_t argc, const ffi::Value* argv, int64_t* rowid) {
  if (!table) return ffi::ResultCode::Error;
  if (argc <= 0 || !argv || argv[0].value_type == ffi::ValueType::Integer || !rowid) return ffi::ResultCode::OK;
  *rowid = 0;
  return ffi::ResultCode::RowID;
}

// The handle is the address of a static marker, so there is nothing to free.
ffi::ResultCode destroy_GenerateSeriesVTabModule(void* table) {
  return table ? ffi::ResultCode::OK : ffi::ResultCode::Error;
}
ffi::ResultCode begin_GenerateSeriesVTabModule(void* table) {
  return table ? ffi::ResultCode::OK : ffi::ResultCode::Error;
}
ffi::ResultCode commit_GenerateSeriesVTabModule(void* table) {
  return table ? ffi::ResultCode::OK : ffi::ResultCode::Error;
}
ffi::ResultCode rollback_GenerateSeriesVTabModule(void* table) {
  return table ? ffi::ResultCode::OK : ffi::ResultCode::Error;
}
ffi::ResultCode rename_GenerateSeriesVTabModule(void* table, const char* new_name) {
  if (!table || !new_name) return ffi::ResultCode::Error;
  return ffi::is_valid_utf8(new_name) ? ffi::ResultCode::OK : ffi::ResultCode::Error;
}

ffi::ResultCode register_GenerateSeriesVTabModule(const ffi::ExtensionApi* api) {
  if (!api) return ffi::ResultCode::Error;
  // Static because its address is handed to the registration call. The callbacks fill the record
  // by position, so the macro list must keep the record's order.
  static const ffi::VTabModuleImpl kModule{
      "generate_series",
      true,
#define QUARN_SERIES_CALLBACK(cb) cb##_GenerateSeriesVTabModule,
      QUARN_SERIES_CALLBACKS(QUARN_SERIES_CALLBACK)
#undef QUARN_SERIES_CALLBACK
  };
  const char* name = "generate_series";
  char* owned = static_cast<char*>(std::malloc(std::strlen(name) + 1));
  if (!owned) return ffi::ResultCode::OutOfMemory;
  std::strcpy(owned, name);
  return api->register_vtab_module(api->ctx, owned, &kModule, ffi::VTabKind::TableValuedFunction);
}

}  // extern "C"
