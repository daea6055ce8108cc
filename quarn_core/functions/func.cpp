#include "quarn_core/functions/func.h"

#include <fmt/format.h>

#include <array>
#include <unordered_map>

namespace quarn_core::functions {

namespace {

#define QUARN_NAME(E, name) name,
#define QUARN_IDENT(E, name) #E,
constexpr const char* kScalarNames[] = {QUARN_SCALAR_FUNCS(QUARN_NAME)};
constexpr const char* kScalarIdents[] = {QUARN_SCALAR_FUNCS(QUARN_IDENT)};
constexpr const char* kMathNames[] = {QUARN_MATH_FUNCS(QUARN_NAME)};
constexpr const char* kMathIdents[] = {QUARN_MATH_FUNCS(QUARN_IDENT)};
constexpr const char* kVectorNames[] = {QUARN_VECTOR_FUNCS(QUARN_NAME)};
constexpr const char* kVectorIdents[] = {QUARN_VECTOR_FUNCS(QUARN_IDENT)};
constexpr const char* kJsonNames[] = {QUARN_JSON_FUNCS(QUARN_NAME)};
constexpr const char* kJsonIdents[] = {QUARN_JSON_FUNCS(QUARN_IDENT)};
constexpr const char* kFtsNames[] = {QUARN_FTS_FUNCS(QUARN_NAME)};
constexpr const char* kFtsIdents[] = {QUARN_FTS_FUNCS(QUARN_IDENT)};
constexpr const char* kAlterNames[] = {QUARN_ALTER_TABLE_FUNCS(QUARN_NAME)};
constexpr const char* kAlterIdents[] = {QUARN_ALTER_TABLE_FUNCS(QUARN_IDENT)};
constexpr const char* kWindowNames[] = {QUARN_WINDOW_FUNCS(QUARN_NAME)};
constexpr const char* kWindowIdents[] = {QUARN_WINDOW_FUNCS(QUARN_IDENT)};
constexpr const char* kAggNames[] = {QUARN_AGG_FUNCS(QUARN_NAME) "extension function"};
constexpr const char* kAggIdents[] = {QUARN_AGG_FUNCS(QUARN_IDENT) "External"};
#undef QUARN_NAME
#undef QUARN_IDENT

static_assert(std::size(kScalarNames) == 113);
static_assert(std::size(kMathNames) == 29);
static_assert(std::size(kVectorNames) == 13);
static_assert(std::size(kJsonNames) == 26);
static_assert(std::size(kAggNames) == 18);
static_assert(std::size(kWindowNames) == 11);

template <class E>
size_t ix(E e) {
  return static_cast<size_t>(e);
}

// How a name resolves.
enum class Rule : uint8_t {
  Own,         // its enumerator, any count
  Avg, Sum, Total, Count, MinMax, GroupConcat, StringAgg, RowNumber,
  Concat, ConcatWs, Substr, TimeDiff, NullIf,
  AggAny,      // an aggregate, any count
};

struct Entry {
  Rule rule;
  Func func;
};

const std::unordered_map<std::string_view, Entry>& name_table() {
  static const std::unordered_map<std::string_view, Entry> table = [] {
    std::unordered_map<std::string_view, Entry> t;
    auto own = [&](std::string_view n, Func f) { t.insert_or_assign(n, Entry{Rule::Own, std::move(f)}); };
    for (size_t i = 0; i < std::size(kScalarNames); ++i) own(kScalarNames[i], static_cast<ScalarFunc>(i));
    for (size_t i = 0; i < std::size(kMathNames); ++i) own(kMathNames[i], static_cast<MathFunc>(i));
    for (size_t i = 0; i < std::size(kVectorNames); ++i) own(kVectorNames[i], static_cast<VectorFunc>(i));
    for (size_t i = 0; i < std::size(kJsonNames); ++i) own(kJsonNames[i], static_cast<JsonFunc>(i));
    for (size_t i = 0; i < std::size(kFtsNames); ++i) own(kFtsNames[i], static_cast<FtsFunc>(i));
    // Built directly by other parts of the engine, never by name.
    for (const char* n : {"cast", "attach", "detach", "stat_init", "stat_push", "stat_get", "->", "->>"}) t.erase(n);
    auto rule = [&](std::string_view n, Rule r, Func f) { t.insert_or_assign(n, Entry{r, std::move(f)}); };
    rule("avg", Rule::Avg, AggFunc(AggFunc::Kind::Avg));
    rule("sum", Rule::Sum, AggFunc(AggFunc::Kind::Sum));
    rule("total", Rule::Total, AggFunc(AggFunc::Kind::Total));
    rule("count", Rule::Count, AggFunc(AggFunc::Kind::Count));
    rule("max", Rule::MinMax, ScalarFunc::Max);
    rule("min", Rule::MinMax, ScalarFunc::Min);
    rule("group_concat", Rule::GroupConcat, AggFunc(AggFunc::Kind::GroupConcat));
    rule("string_agg", Rule::StringAgg, AggFunc(AggFunc::Kind::StringAgg));
    rule("row_number", Rule::RowNumber, WindowFunc::RowNumber);
    rule("concat", Rule::Concat, ScalarFunc::Concat);
    rule("concat_ws", Rule::ConcatWs, ScalarFunc::ConcatWs);
    rule("substr", Rule::Substr, ScalarFunc::Substr);
    rule("substring", Rule::Substr, ScalarFunc::Substring);
    rule("timediff", Rule::TimeDiff, ScalarFunc::TimeDiff);
    rule("nullif", Rule::NullIf, ScalarFunc::Nullif);
    own("if", ScalarFunc::Iif);
    own("chr", ScalarFunc::Char);
    own("strpos", ScalarFunc::Instr);
    own("btrim", ScalarFunc::Trim);
    own("char_length", ScalarFunc::Length);
    own("character_length", ScalarFunc::Length);
    own("format", ScalarFunc::Printf);
    own("reverse", ScalarFunc::StringReverse);
    own("array_upper", ScalarFunc::ArrayLength);
    own("array_overlaps", ScalarFunc::ArrayOverlap);
    rule("array_agg", Rule::AggAny, AggFunc(AggFunc::Kind::ArrayAgg));
    rule("json_group_array", Rule::AggAny, AggFunc(AggFunc::Kind::JsonGroupArray));
    rule("jsonb_group_array", Rule::AggAny, AggFunc(AggFunc::Kind::JsonbGroupArray));
    rule("json_group_object", Rule::AggAny, AggFunc(AggFunc::Kind::JsonGroupObject));
    rule("jsonb_group_object", Rule::AggAny, AggFunc(AggFunc::Kind::JsonbGroupObject));
    return t;
  }();
  return table;
}

}  // namespace

const char* to_string(ScalarFunc f) { return kScalarNames[ix(f)]; }
const char* to_string(MathFunc f) { return kMathNames[ix(f)]; }
const char* to_string(VectorFunc f) { return kVectorNames[ix(f)]; }
const char* to_string(JsonFunc f) { return kJsonNames[ix(f)]; }
const char* to_string(FtsFunc f) { return kFtsNames[ix(f)]; }
const char* to_string(AlterTableFunc f) { return kAlterNames[ix(f)]; }
const char* to_string(WindowFunc f) { return kWindowNames[ix(f)]; }
const char* debug(ScalarFunc f) { return kScalarIdents[ix(f)]; }
const char* debug(MathFunc f) { return kMathIdents[ix(f)]; }
const char* debug(VectorFunc f) { return kVectorIdents[ix(f)]; }
const char* debug(JsonFunc f) { return kJsonIdents[ix(f)]; }
const char* debug(FtsFunc f) { return kFtsIdents[ix(f)]; }
const char* debug(AlterTableFunc f) { return kAlterIdents[ix(f)]; }
const char* debug(WindowFunc f) { return kWindowIdents[ix(f)]; }

MathFuncArity arity(MathFunc f) {
  switch (f) {
    case MathFunc::Pi: return MathFuncArity::Nullary;
    case MathFunc::Atan2:
    case MathFunc::Mod:
    case MathFunc::Pow:
    case MathFunc::Power: return MathFuncArity::Binary;
    case MathFunc::Log: return MathFuncArity::UnaryOrBinary;
    default: return MathFuncArity::Unary;
  }
}

bool is_deterministic(ScalarFunc f) {
  switch (f) {
    case ScalarFunc::Changes: case ScalarFunc::Random: case ScalarFunc::RandomBlob: case ScalarFunc::Date:
    case ScalarFunc::Time: case ScalarFunc::TotalChanges: case ScalarFunc::DateTime: case ScalarFunc::SqliteVersion:
    case ScalarFunc::QuarnVersion: case ScalarFunc::SqliteSourceId: case ScalarFunc::UnixEpoch:
    case ScalarFunc::JulianDay: case ScalarFunc::LastInsertRowid: case ScalarFunc::LoadExtension:
    case ScalarFunc::StrfTime: case ScalarFunc::TimeDiff: case ScalarFunc::Attach: case ScalarFunc::Detach:
    case ScalarFunc::StatInit: case ScalarFunc::StatPush: case ScalarFunc::StatGet: case ScalarFunc::ConnTxnId:
    case ScalarFunc::IsAutocommit: case ScalarFunc::SequenceWatermark: case ScalarFunc::NextVal:
    case ScalarFunc::CurrVal: case ScalarFunc::SetVal:
      return false;
    default:
      return true;
  }
}

const char* AggFunc::as_str() const { return kAggNames[ix(kind_)]; }

std::string AggFunc::debug() const {
  if (kind_ == Kind::External) return fmt::format("External({})", ext_ ? ext_->name : "");
  return kAggIdents[ix(kind_)];
}

bool operator==(const AggFunc& a, const AggFunc& b) {
  using K = AggFunc::Kind;
  switch (a.kind_) {
    case K::Count0: case K::JsonbGroupArray: case K::JsonGroupArray: case K::JsonbGroupObject:
    case K::JsonGroupObject:
      return false;
    case K::External:
      return b.kind_ == K::External && a.ext_ == b.ext_;
    default:
      return a.kind_ == b.kind_;
  }
}

const char* AccumulatorFunc::as_str() const {
  if (auto* a = std::get_if<AggFunc>(&f)) return a->as_str();
  return to_string(std::get<WindowFunc>(f));
}

Result<std::optional<Func>> Func::resolve_function(std::string_view name, size_t arg_count) {
  if (name.size() < 2 || name.size() > 31) return std::optional<Func>();
  char buf[32];
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  const auto& table = name_table();
  auto it = table.find(std::string_view(buf, name.size()));
  if (it == table.end()) return std::optional<Func>();
  const Entry& e = it->second;
  auto wrong = [&]() {
    return Err(TolveError::parse(fmt::format("wrong number of arguments to function {}()", name)));
  };
  auto found = [](Func f) { return std::optional<Func>(std::move(f)); };
  const size_t n = arg_count;
  switch (e.rule) {
    case Rule::Own:
    case Rule::AggAny:
      return found(e.func);
    case Rule::Avg:
    case Rule::Sum:
    case Rule::Total:
      if (n != 1) return wrong();
      return found(e.func);
    case Rule::Count:
      if (n == 0) return found(AggFunc(AggFunc::Kind::Count0));
      if (n == 1) return found(AggFunc(AggFunc::Kind::Count));
      return wrong();
    case Rule::MinMax: {
      const bool is_max = *e.func.get_if<ScalarFunc>() == ScalarFunc::Max;
      if (n == 0) return wrong();
      if (n == 1) return found(AggFunc(is_max ? AggFunc::Kind::Max : AggFunc::Kind::Min));
      return found(e.func);
    }
    case Rule::GroupConcat:
      if (n != 1 && n != 2) return wrong();
      return found(e.func);
    case Rule::StringAgg:
    case Rule::TimeDiff:
      if (n != 2) return wrong();
      return found(e.func);
    case Rule::RowNumber:
      if (n != 0) return wrong();
      return found(e.func);
    case Rule::Concat:
      if (n == 0) return wrong();
      return found(e.func);
    case Rule::ConcatWs:
      if (n < 2) return wrong();
      return found(e.func);
    case Rule::Substr:
      if (n != 2 && n != 3) return wrong();
      return found(e.func);
    case Rule::NullIf:
      if (n != 2) return std::optional<Func>();
      return found(e.func);
  }
  return std::optional<Func>();
}

bool Func::is_deterministic() const {
  return std::visit(
      [](const auto& f) -> bool {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, AggFunc>) return false;
        else if constexpr (std::is_same_v<T, ScalarFunc>) return functions::is_deterministic(f);
        else if constexpr (std::is_same_v<T, External>)
          return f && f->kind == ExternalFunc::Kind::Scalar && f->deterministic;
        else return true;
      },
      v_);
}

std::string Func::to_string() const {
  return std::visit(
      [](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, AggFunc>) return f.as_str();
        else if constexpr (std::is_same_v<T, External>) return f ? f->name : std::string();
        else return functions::to_string(f);
      },
      v_);
}

std::string Func::debug() const {
  return std::visit(
      [](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, AggFunc>) return "Agg(" + f.debug() + ")";
        else if constexpr (std::is_same_v<T, WindowFunc>) return fmt::format("Window({})", functions::debug(f));
        else if constexpr (std::is_same_v<T, ScalarFunc>) return fmt::format("Scalar({})", functions::debug(f));
        else if constexpr (std::is_same_v<T, MathFunc>) return fmt::format("Math({})", functions::debug(f));
        else if constexpr (std::is_same_v<T, VectorFunc>) return fmt::format("Vector({})", functions::debug(f));
        else if constexpr (std::is_same_v<T, FtsFunc>) return fmt::format("Fts({})", functions::debug(f));
        else if constexpr (std::is_same_v<T, JsonFunc>) return fmt::format("Json({})", functions::debug(f));
        else if constexpr (std::is_same_v<T, AlterTableFunc>) return fmt::format("AlterTable({})", functions::debug(f));
        else return fmt::format("External({})", f ? f->name : "");
      },
      v_);
}

std::vector<FunctionListEntry> builtin_function_list() {
  std::vector<FunctionListEntry> out;
  auto add = [&](std::string_view name, const char* type, std::initializer_list<int32_t> counts, bool det) {
    for (int32_t c : counts) out.push_back({std::string(name), type, c, det});
  };
  auto in = [](std::string_view n, std::initializer_list<std::string_view> names) {
    for (auto x : names)
      if (x == n) return true;
    return false;
  };
  using S = ScalarFunc;
  for (size_t i = 0; i < std::size(kScalarNames); ++i) {
    S f = static_cast<S>(i);
    switch (f) {
      case S::Cast: case S::TableColumnsJsonArray: case S::BinRecordJsonObject: case S::Attach: case S::Detach:
      case S::StatInit: case S::StatPush: case S::StatGet: case S::ConnTxnId: case S::IsAutocommit: case S::Array:
      case S::ArrayElement: case S::ArraySetElement:
        continue;
      default:
        break;
    }
    std::string_view n = kScalarNames[i];
    bool det = is_deterministic(f);
    if (in(n, {"changes", "random", "total_changes", "sqlite_version", "quarn_version", "sqlite_source_id",
               "last_insert_rowid"}))
      add(n, "s", {0}, det);
    else if (in(n, {"char", "coalesce", "concat", "concat_ws", "min", "max", "date", "time", "datetime", "unixepoch",
                    "julianday", "load_extension", "strftime", "printf", "struct_pack"}))
      add(n, "s", {-1}, det);
    else if (in(n, {"glob", "ifnull", "instr", "nullif", "timediff", "likelihood", "test_uint_add", "test_uint_sub",
                    "test_uint_mul", "test_uint_div", "test_uint_lt", "test_uint_eq", "gcd", "lcm", "repeat",
                    "numeric_add", "numeric_sub", "numeric_mul", "numeric_div", "numeric_lt", "numeric_eq",
                    "array_append", "array_prepend", "array_cat", "array_remove", "array_contains", "array_position",
                    "array_overlap", "array_contains_all", "struct_extract", "union_value", "union_extract"}))
      add(n, "s", {2}, det);
    else if (in(n, {"iif", "replace", "numeric_encode", "array_slice"}))
      add(n, "s", {3}, det);
    else if (in(n, {"trim", "ltrim", "rtrim", "round", "unhex", "array_length"}))
      add(n, "s", {1, 2}, det);
    else if (in(n, {"like", "substr", "substring", "lpad", "rpad", "string_to_array", "array_to_string", "setval"}))
      add(n, "s", {2, 3}, det);
    else
      add(n, "s", {1}, det);
  }
  add("avg", "w", {1}, false);
  add("count", "w", {1, 0}, false);
  add("group_concat", "w", {1, 2}, false);
  add("max", "w", {1}, false);
  add("min", "w", {1}, false);
  add("string_agg", "w", {2}, false);
  add("sum", "w", {1}, false);
  add("total", "w", {1}, false);
  add("jsonb_group_array", "w", {1}, false);
  add("json_group_array", "w", {1}, false);
  add("jsonb_group_object", "w", {2}, false);
  add("json_group_object", "w", {2}, false);
  add("array_agg", "w", {1}, false);
  add("row_number", "w", {0}, true);
  for (size_t i = 0; i < std::size(kMathNames); ++i) {
    switch (arity(static_cast<MathFunc>(i))) {
      case MathFuncArity::Nullary: add(kMathNames[i], "s", {0}, true); break;
      case MathFuncArity::Unary: add(kMathNames[i], "s", {1}, true); break;
      case MathFuncArity::Binary: add(kMathNames[i], "s", {2}, true); break;
      case MathFuncArity::UnaryOrBinary: add(kMathNames[i], "s", {1, 2}, true); break;
    }
  }
  for (size_t i = 0; i < std::size(kVectorNames); ++i) {
    VectorFunc f = static_cast<VectorFunc>(i);
    int32_t c = 1;
    if (f == VectorFunc::VectorDistanceCos || f == VectorFunc::VectorDistanceL2 ||
        f == VectorFunc::VectorDistanceJaccard || f == VectorFunc::VectorDistanceDot)
      c = 2;
    else if (f == VectorFunc::VectorConcat)
      c = -1;
    else if (f == VectorFunc::VectorSlice)
      c = 3;
    add(kVectorNames[i], "s", {c}, true);
  }
  for (size_t i = 0; i < std::size(kJsonNames); ++i) {
    JsonFunc f = static_cast<JsonFunc>(i);
    std::string_view n = kJsonNames[i];
    if (f == JsonFunc::JsonArrowExtract || f == JsonFunc::JsonArrowShiftExtract) continue;
    if (in(n, {"json", "jsonb", "json_error_position", "json_valid", "json_quote"})) add(n, "s", {1}, true);
    else if (in(n, {"json_array_length", "json_type"})) add(n, "s", {1, 2}, true);
    else if (in(n, {"json_patch", "jsonb_patch"})) add(n, "s", {2}, true);
    else add(n, "s", {-1}, true);
  }
  add("fts_score", "s", {-1}, true);
  add("fts_match", "s", {-1}, true);
  add("fts_highlight", "s", {4}, true);
  add("format", "s", {-1}, true);
  add("if", "s", {3}, true);
  return out;
}

}  // namespace quarn_core::functions
