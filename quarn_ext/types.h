#pragma once
// The C records through which extensions and the engine exchange values,
// fixed byte for byte (64-bit little-endian layout). Heap parts come from
// the process-wide allocator (malloc/free) so either side can release them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace quarn_ext::types {

enum class ValueType : int32_t { Null = 0, Integer = 1, Float = 2, Text = 3, Blob = 4, Error = 5 };

enum class ResultCode : int32_t {
  OK = 0, Error = 1, InvalidArgument = 2, Unknown = 3, OutOfMemory = 4, Corrupt = 5, NotFound = 6,
  AlreadyExists = 7, PermissionDenied = 8, Aborted = 9, OutOfRange = 10, Unimplemented = 11,
  InternalError = 12, Unavailable = 13, CustomError = 14, EOF_ = 15, ReadOnly = 16, RowID = 17, Row = 18,
  Interrupt = 19, Busy = 20, ConstraintViolation = 21,
};

// The fixed message of a code; codes without one read "OK".
inline const char* result_code_message(ResultCode c) {
  static const char* const kMessages[] = {
      "OK", "Error", "Invalid Argument", "Unknown", "Out of Memory", "Corrupt", "Not Found", "Already Exists",
      "Permission Denied", "Aborted", "Out of Range", "Unimplemented", "Internal Error", "Unavailable",
      "Error ", "EOF", "Read Only", "RowID", "Row", "Interrupt", "Busy", "Constraint Violation"};
  auto i = static_cast<int32_t>(c);
  return i >= 0 && i <= 21 ? kMessages[i] : "OK";
}

struct TextValue {
  uint32_t subtype;  // 0 plain, anything else JSON
  const char* text;  // UTF-8, not NUL-terminated
  uint32_t len;

  // A newly allocated record owning a copy of the bytes.
  static TextValue* new_boxed(std::string_view s, uint32_t subtype) {
    auto* t = static_cast<TextValue*>(std::malloc(sizeof(TextValue)));
    char* bytes = nullptr;
    if (!s.empty()) {
      bytes = static_cast<char*>(std::malloc(s.size()));
      std::memcpy(bytes, s.data(), s.size());
    }
    *t = TextValue{subtype, bytes, static_cast<uint32_t>(s.size())};
    return t;
  }
};

struct Blob {
  const uint8_t* data;
  uint64_t size;
};

struct ErrValue {
  ResultCode code;
  TextValue* message;  // null when the error carries no message
};

struct Value {
  ValueType value_type;
  union {
    int64_t integer;
    double real;
    void* ptr;
  } value;

  static Value null() { return Value{ValueType::Null, {.integer = 0}}; }
  static Value from_integer(int64_t i) { return Value{ValueType::Integer, {.integer = i}}; }
  static Value from_float(double d) {
    Value v{ValueType::Float, {.integer = 0}};
    v.value.real = d;
    return v;
  }
  static Value from_text(std::string_view s, uint32_t subtype = 0) {
    Value v{ValueType::Text, {.integer = 0}};
    v.value.ptr = TextValue::new_boxed(s, subtype);
    return v;
  }
  static Value from_blob(std::span<const uint8_t> bytes) {
    auto* b = static_cast<Blob*>(std::malloc(sizeof(Blob)));
    uint8_t* data = nullptr;
    if (!bytes.empty()) {
      data = static_cast<uint8_t*>(std::malloc(bytes.size()));
      std::memcpy(data, bytes.data(), bytes.size());
    }
    *b = Blob{data, bytes.size()};
    Value v{ValueType::Blob, {.integer = 0}};
    v.value.ptr = b;
    return v;
  }
  static Value error(ResultCode code) {
    auto* e = static_cast<ErrValue*>(std::malloc(sizeof(ErrValue)));
    *e = ErrValue{code, nullptr};
    Value v{ValueType::Error, {.integer = 0}};
    v.value.ptr = e;
    return v;
  }
  static Value error_with_message(std::string_view message, ResultCode code = ResultCode::CustomError) {
    Value v = error(code);
    static_cast<ErrValue*>(v.value.ptr)->message = TextValue::new_boxed(message, 0);
    return v;
  }

  const TextValue* text() const { return static_cast<const TextValue*>(value.ptr); }
  const Blob* blob() const { return static_cast<const Blob*>(value.ptr); }
  const ErrValue* err() const { return static_cast<const ErrValue*>(value.ptr); }

  // Integer unchanged; float truncated (saturating); text parsed whole as an
  // optional sign and digits (0 when it is not such a number); else nothing.
  std::optional<int64_t> to_integer() const {
    switch (value_type) {
      case ValueType::Integer: return value.integer;
      case ValueType::Float: {
        double d = value.real;
        if (d != d) return 0;
        if (d >= 9223372036854775807.0) return INT64_MAX;
        if (d <= -9223372036854775808.0) return INT64_MIN;
        return static_cast<int64_t>(d);
      }
      case ValueType::Text: {
        const TextValue* t = text();
        if (!t) return std::nullopt;
        std::string_view s(t->text ? t->text : "", t->text ? t->len : 0);
        size_t i = 0;
        bool neg = false;
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[i++] == '-';
        if (i == s.size()) return 0;
        __int128 acc = 0;
        for (; i < s.size(); ++i) {
          if (s[i] < '0' || s[i] > '9') return 0;
          acc = acc * 10 + (s[i] - '0');
          if (acc > static_cast<__int128>(INT64_MAX) + 1) return 0;
        }
        if (neg) acc = -acc;
        if (acc > INT64_MAX || acc < INT64_MIN) return 0;
        return static_cast<int64_t>(acc);
      }
      default: return std::nullopt;
    }
  }

  // Frees the heap parts the way the extension interface frees values.
  void __free_internal_type() {
    switch (value_type) {
      case ValueType::Text:
        if (auto* t = static_cast<TextValue*>(value.ptr)) {
          if (t->len && t->text) std::free(const_cast<char*>(t->text));
          std::free(t);
        }
        break;
      case ValueType::Blob:
        if (auto* b = static_cast<Blob*>(value.ptr)) {
          if (b->size && b->data) std::free(const_cast<uint8_t*>(b->data));
          std::free(b);
        }
        break;
      case ValueType::Error:
        if (auto* e = static_cast<ErrValue*>(value.ptr)) {
          if (TextValue* m = e->message) {
            if (m->len && m->text) std::free(const_cast<char*>(m->text));
            std::free(m);
          }
          std::free(e);
        }
        break;
      default: break;
    }
    value.ptr = nullptr;
  }
};

static_assert(sizeof(Value) == 16);
static_assert(sizeof(TextValue) == 24);
static_assert(sizeof(Blob) == 16);
static_assert(sizeof(ErrValue) == 16);

using ScalarFunction = Value (*)(void* ctx, int32_t argc, const Value* argv);
using AggInitFunction = void* (*)(void* ctx);
using AggStepFunction = void (*)(void* ctx, void* state, int32_t argc, const Value* argv);
using AggFinalizeFunction = Value (*)(void* ctx, void* state);
using AggDestructor = void (*)(void* state);
using ValueDestructor = void (*)(Value* v);

}  // namespace quarn_ext::types
