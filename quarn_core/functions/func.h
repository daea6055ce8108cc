#pragma once
// The function catalogue: a SQL function name and argument count resolve to
// a built-in function, which the compilers store in programs and the
// interpreter dispatches on.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "quarn_common/optional_box.h"
#include "quarn_core/functions/external_func.h"
#include "quarn_core/functions/func_names.h"
#include "quarn_core/result.h"

namespace quarn_core::functions {

#define QUARN_ENUMERATOR(E, name) E,
enum class ScalarFunc : uint8_t { QUARN_SCALAR_FUNCS(QUARN_ENUMERATOR) };
enum class MathFunc : uint8_t { QUARN_MATH_FUNCS(QUARN_ENUMERATOR) };
enum class VectorFunc : uint8_t { QUARN_VECTOR_FUNCS(QUARN_ENUMERATOR) };
enum class JsonFunc : uint8_t { QUARN_JSON_FUNCS(QUARN_ENUMERATOR) };
enum class FtsFunc : uint8_t { QUARN_FTS_FUNCS(QUARN_ENUMERATOR) };
enum class AlterTableFunc : uint8_t { QUARN_ALTER_TABLE_FUNCS(QUARN_ENUMERATOR) };
enum class WindowFunc : uint8_t { QUARN_WINDOW_FUNCS(QUARN_ENUMERATOR) };
#undef QUARN_ENUMERATOR

enum class MathFuncArity : uint8_t { Nullary, Unary, Binary, UnaryOrBinary };
MathFuncArity arity(MathFunc f);

// The SQL names (Display / to_string) and the enumerator identifiers (Debug).
const char* to_string(ScalarFunc f);
const char* to_string(MathFunc f);
const char* to_string(VectorFunc f);
const char* to_string(JsonFunc f);
const char* to_string(FtsFunc f);
const char* to_string(AlterTableFunc f);
const char* to_string(WindowFunc f);
const char* debug(ScalarFunc f);
const char* debug(MathFunc f);
const char* debug(VectorFunc f);
const char* debug(JsonFunc f);
const char* debug(FtsFunc f);
const char* debug(AlterTableFunc f);
const char* debug(WindowFunc f);

bool is_deterministic(ScalarFunc f);

// A built-in aggregate, or one registered by an extension.
class AggFunc {
 public:
#define QUARN_ENUMERATOR(E, name) E,
  enum class Kind : uint8_t { QUARN_AGG_FUNCS(QUARN_ENUMERATOR) External };
#undef QUARN_ENUMERATOR
  AggFunc(Kind k) : kind_(k) {}  // NOLINT: enumerators convert implicitly
  static AggFunc external(std::shared_ptr<ExternalFunc> f) {
    AggFunc a(Kind::External);
    a.ext_ = std::move(f);
    return a;
  }
  Kind kind() const { return kind_; }
  const std::shared_ptr<ExternalFunc>& external_func() const {
    static const std::shared_ptr<ExternalFunc> kNone;
    return ext_ ? *ext_ : kNone;
  }
  // The name ("extension function" for an external aggregate).
  const char* as_str() const;
  std::string to_string() const { return as_str(); }
  std::string debug() const;
  // Equal kinds, or the same external record; the count(*) form and the
  // JSON grouping aggregates equal nothing, themselves included.
  friend bool operator==(const AggFunc& a, const AggFunc& b);

 private:
  Kind kind_;
  // An extension's record, rare, behind a pointer of its own held in
  // four-byte-aligned bytes: the built-in aggregates, nearly all of them,
  // are a kind and a null word, and an accumulator instruction holding one
  // packs its four-byte operands with no gap (16 bytes, not 32).
  quarn_common::OptionalBox<std::shared_ptr<ExternalFunc>> ext_;
};

// What an aggregate or window accumulator runs.
struct AccumulatorFunc {
  std::variant<AggFunc, WindowFunc> f;
  const char* as_str() const;
};

class Func {
 public:
  using External = std::shared_ptr<ExternalFunc>;
  using Variant =
      std::variant<AggFunc, WindowFunc, ScalarFunc, MathFunc, VectorFunc, FtsFunc, JsonFunc, AlterTableFunc, External>;

  Func(Variant v) : v_(std::move(v)) {}  // NOLINT
  template <class T>
    requires(std::is_constructible_v<Variant, T> && !std::is_same_v<std::decay_t<T>, Variant>)
  Func(T f) : v_(std::move(f)) {}  // NOLINT
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // A built-in for this name and argument count; nothing when none matches
  // (the caller then looks among extension functions); a ParseError for a
  // wrong count of a count-checked name.
  static Result<std::optional<Func>> resolve_function(std::string_view name, size_t arg_count);
  bool is_deterministic() const;
  // The SQL name.
  std::string to_string() const;
  // Agg(Count0), Scalar(Abs), External(name).
  std::string debug() const;

 private:
  Variant v_;
};

struct FuncCtx {
  Func func;
  size_t arg_count;
};

struct FunctionListEntry {
  std::string name;
  std::string func_type;  // "s" scalar, "w" aggregate or window
  int32_t narg;           // -1: any number
  bool deterministic;
};

// The rows behind PRAGMA function_list, built-ins only.
std::vector<FunctionListEntry> builtin_function_list();

}  // namespace quarn_core::functions
