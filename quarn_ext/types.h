#pragma once
// The C records through which extensions and the engine exchange values,
// fixed byte for byte (64-bit little-endian layout). Heap parts come from
// the process-wide allocator (malloc/free) so either side can release them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarn_ext/value_type.h"

namespace quarn_ext::types {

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

  // The value as text: integers in decimal; floats in the shortest decimal
  // form that reads back the same, never with an exponent (3.0 gives "3");
  // text copied; a blob's bytes when they are valid UTF-8. Nothing for NULL,
  // errors, a blob that is not UTF-8 and null records.
  std::optional<std::string> to_text_coerced() const;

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

static_assert(sizeof(Value) == 16 && offsetof(Value, value) == 8);
static_assert(sizeof(TextValue) == 24 && offsetof(TextValue, text) == 8 && offsetof(TextValue, len) == 16);
static_assert(sizeof(Blob) == 16 && offsetof(Blob, size) == 8);
static_assert(sizeof(ErrValue) == 16 && offsetof(ErrValue, message) == 8);

using ScalarFunction = Value (*)(void* ctx, int32_t argc, const Value* argv);
using AggInitFunction = void* (*)(void* ctx);
using AggStepFunction = void (*)(void* ctx, void* state, int32_t argc, const Value* argv);
using AggFinalizeFunction = Value (*)(void* ctx, void* state);
using AggDestructor = void (*)(void* state);
using ValueDestructor = void (*)(Value* v);
using ContextDestructor = void (*)(void* ctx);

// Whether the bytes are valid UTF-8 (names and texts crossing the interface).
bool is_valid_utf8(std::string_view bytes);

// ---- Virtual-table modules ----

enum class VTabKind : int32_t { VirtualTable = 0, TableValuedFunction = 1 };
// "virtual table" or "table-valued function".
const char* vtab_kind_text(VTabKind k);

// Answer of a module's `create`: the CREATE TABLE declaration (allocated by the
// module, released by the engine) and the module's own table pointer.
struct VTabCreateResult {
  ResultCode code;
  char* schema;
  void* table;
};

enum class ConstraintOp : uint8_t { Eq = 2, Lt = 4, Le = 8, Gt = 16, Ge = 32, Ne = 68 };

// One constraint offered to `best_idx`; `plan_info` comes back through the
// ConstraintUsage at the same position.
struct ConstraintInfo {
  uint32_t column_index;
  ConstraintOp op;
  bool usable;
  uint64_t plan_info;
};

struct ConstraintUsage {
  uint32_t argv_index_present;  // 1 when argv_index holds a position
  uint32_t argv_index;          // 1-based position among the arguments of `filter`
  bool omit;                    // the engine need not check the constraint again
};

// The C form of a best-index answer (not the engine's key description of the
// same name). idx_str and the usage array pass to the receiver.
struct IndexInfo {
  ResultCode code;  // non-zero: the module refuses to plan
  int32_t idx_num;
  char* idx_str;
  uint64_t idx_str_len;
  bool order_by_consumed;
  double estimated_cost;
  int32_t estimated_rows;  // -1: unknown
  ConstraintUsage* constraint_usages;
  uint64_t constraint_usage_count;
};

struct Conn;     // a connection handed to `open` for SQL access
struct VfsImpl;  // an extension file system

struct VTabModuleImpl {
  const char* name;
  bool readonly;
  VTabCreateResult (*create)(const Value* argv, int32_t argc);
  void* (*open)(void* table, Conn* conn);
  ResultCode (*close)(void* cursor);
  ResultCode (*filter)(void* cursor, int32_t argc, const Value* argv, const char* idx_str, int32_t idx_num);
  Value (*column)(void* cursor, uint32_t index);
  ResultCode (*next)(void* cursor);
  bool (*eof)(void* cursor);
  ResultCode (*update)(void* table, int32_t argc, const Value* argv, int64_t* rowid);
  int64_t (*rowid)(void* cursor);
  ResultCode (*destroy)(void* table);
  IndexInfo (*best_idx)(const ConstraintInfo* constraints, int32_t n_constraints, const void* order_by,
                        int32_t n_order_by);
  ResultCode (*begin)(void* table);
  ResultCode (*commit)(void* table);
  ResultCode (*rollback)(void* table);
  ResultCode (*rename)(void* table, const char* new_name);
};

// ---- The record handed to an extension's register_extension ----

struct ExtensionCtx;  // engine-private

using RegisterScalarFunction = ResultCode (*)(ExtensionCtx* ctx, const char* name, int32_t argc, bool deterministic,
                                              void* context, ScalarFunction callback,
                                              ContextDestructor context_destructor,
                                              ValueDestructor value_destructor);
using RegisterAggregateFunction = ResultCode (*)(ExtensionCtx* ctx, const char* name, int32_t argc, void* context,
                                                 AggInitFunction init, AggStepFunction step,
                                                 AggFinalizeFunction finalize, ContextDestructor context_destructor,
                                                 AggDestructor aggregate_destructor,
                                                 ValueDestructor value_destructor);
using UnregisterFunction = ResultCode (*)(ExtensionCtx* ctx, const char* name);
// The name passes to the engine; the module record is copied.
using RegisterVTabModule = ResultCode (*)(ExtensionCtx* ctx, char* name, const VTabModuleImpl* module,
                                          VTabKind kind);
// The name passes to the engine; the file-system record is kept.
using RegisterVfs = ResultCode (*)(char* name, const VfsImpl* vfs);

struct ExtensionApi {
  ExtensionCtx* ctx;
  RegisterScalarFunction register_scalar_function;
  RegisterAggregateFunction register_aggregate_function;
  UnregisterFunction unregister_function;
  RegisterVTabModule register_vtab_module;
  RegisterVfs register_vfs;
  const VfsImpl* const* builtin_vfs;
  int32_t builtin_vfs_count;
};

using ExtensionEntryPoint = ResultCode (*)(const ExtensionApi* api);

// The callbacks and context of a registered function, shared by every holder
// of the function; the last one to let go runs the context destructor.
struct ExtFunc {
  void* context = nullptr;
  ScalarFunction scalar = nullptr;  // scalars
  AggInitFunction init = nullptr;   // aggregates: init, step, finalize
  AggStepFunction step = nullptr;
  AggFinalizeFunction finalize = nullptr;
  ContextDestructor context_destructor = nullptr;
  AggDestructor aggregate_destructor = nullptr;
  ValueDestructor value_destructor = nullptr;

  ExtFunc() = default;
  ExtFunc(const ExtFunc&) = delete;
  ExtFunc& operator=(const ExtFunc&) = delete;
  ~ExtFunc() {
    if (context_destructor) context_destructor(context);
  }
};

static_assert(sizeof(VTabCreateResult) == 24);
static_assert(sizeof(ConstraintInfo) == 16 && offsetof(ConstraintInfo, plan_info) == 8);
static_assert(sizeof(ConstraintUsage) == 12 && offsetof(ConstraintUsage, omit) == 8);
static_assert(sizeof(IndexInfo) == 64 && offsetof(IndexInfo, idx_str) == 8 &&
              offsetof(IndexInfo, order_by_consumed) == 24 && offsetof(IndexInfo, estimated_cost) == 32 &&
              offsetof(IndexInfo, estimated_rows) == 40 && offsetof(IndexInfo, constraint_usages) == 48 &&
              offsetof(IndexInfo, constraint_usage_count) == 56);
static_assert(sizeof(VTabModuleImpl) == 136 && offsetof(VTabModuleImpl, create) == 16 &&
              offsetof(VTabModuleImpl, rename) == 128);
static_assert(sizeof(ExtensionApi) == 64 && offsetof(ExtensionApi, register_vfs) == 40 &&
              offsetof(ExtensionApi, builtin_vfs) == 48 && offsetof(ExtensionApi, builtin_vfs_count) == 56);

}  // namespace quarn_ext::types
