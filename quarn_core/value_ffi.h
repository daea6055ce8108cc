#pragma once
// Conversions between engine values and the extension value record.
#include <cstddef>
#include <memory>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/value.h"
#include "quarn_ext/types.h"

namespace quarn_core {

// A new record whose heap parts (text and blob copies) belong to it; text
// always goes out with the plain subtype.
quarn_ext::types::Value to_ffi(ValueRef v);
inline quarn_ext::types::Value to_ffi(const Value& v) { return to_ffi(v.as_ref()); }

// The argument records of one call into an extension. Text and blob records
// point at the engine's own bytes instead of copies: an argument is only
// promised for the duration of the call, and a function called once per row
// then allocates and frees nothing for its arguments. Nothing here is freed
// through the interface's free routine.
class FfiArgs {
 public:
  explicit FfiArgs(size_t n) : n_(n) {
    if (n > kInline) [[unlikely]] grow();
  }
  FfiArgs(const FfiArgs&) = delete;
  FfiArgs& operator=(const FfiArgs&) = delete;

  // `v`'s bytes must outlive the call the records are handed to.
  void set(size_t i, ValueRef v);
  void set_integer(size_t i, int64_t v) { values()[i] = quarn_ext::types::Value::from_integer(v); }
  void set_float(size_t i, double v) { values()[i] = quarn_ext::types::Value::from_float(v); }

  const quarn_ext::types::Value* data() const { return n_ == 0 ? nullptr : (large_ ? large_->values.data() : small_values_); }
  int32_t size() const { return static_cast<int32_t>(n_); }

 private:
  union Box {
    quarn_ext::types::TextValue text;
    quarn_ext::types::Blob blob;
  };
  struct Large {
    std::vector<quarn_ext::types::Value> values;
    std::vector<Box> boxes;
  };
  static constexpr size_t kInline = 8;

  [[gnu::cold]] void grow();
  quarn_ext::types::Value* values() { return large_ ? large_->values.data() : small_values_; }
  Box* boxes() { return large_ ? large_->boxes.data() : small_boxes_; }

  size_t n_;
  quarn_ext::types::Value small_values_[kInline];
  Box small_boxes_[kInline];
  std::unique_ptr<Large> large_;
};

// Reads a record the caller keeps: NaN and null payload pointers become NULL;
// an error record becomes ExtensionError with its message (or its code's text).
Result<Value> from_ffi_ref(const quarn_ext::types::Value& v);

}  // namespace quarn_core
