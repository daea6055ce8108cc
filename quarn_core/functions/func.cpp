/*
 * Turns a SQL function name and argument count into a built-in function value, and gives such
 * values their names, debug forms, determinism and listing rows. The name arrays expand from the
 * same macro lists as the enums, so an enumerator's number indexes its own name. At compile time
 * those arrays, then the aliases and count-checked names, fill one row table, and a hash index is
 * laid over it. resolve_function lowers and hashes the name in one pass, finds its row through the
 * index and lets the row's rule judge the count. The tables are constants, so lookups share no
 * mutable state.
 */
#include "quarn_core/functions/func.h"

#include <fmt/format.h>

#include <array>

namespace quarn_core::functions {

namespace {

// The trailing comma lets a whole list expand into an array initializer. QUARN_NAME keeps the SQL
// spelling, QUARN_IDENT turns the enumerator itself into a string.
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
// AggFunc::Kind declares External after the macro list, so the extra element must stay last here
// and in kAggIdents for the indexes to agree.
constexpr const char* kAggNames[] = {QUARN_AGG_FUNCS(QUARN_NAME) "extension function"};
constexpr const char* kAggIdents[] = {QUARN_AGG_FUNCS(QUARN_IDENT) "External"};
#undef QUARN_NAME
#undef QUARN_IDENT

// Lengthening one of these lists stops the build until its number is changed. The switches further
// down would not object: is_deterministic answers true for a function it does not list, and
// builtin_function_list gives an unlisted scalar one argument.
static_assert(std::size(kScalarNames) == 113);
static_assert(std::size(kMathNames) == 29);
static_assert(std::size(kVectorNames) == 13);
static_assert(std::size(kJsonNames) == 26);
static_assert(std::size(kAggNames) == 18);
static_assert(std::size(kWindowNames) == 11);

// An enumerator's position in its array. There is no bounds check, so a value outside the enum
// would read past the array.
template <class E>
size_t ix(E e) {
  return static_cast<size_t>(e);
}

// How a name resolves.
enum class Rule : uint8_t {
  Own,         // its enumerator, any count
  // These rules test the argument count in resolve_function. A wrong count is a parse error for
  // all of them but NullIf, which then reports no function.
  Avg, Sum, Total, Count, MinMax, GroupConcat, StringAgg, RowNumber,
  Concat, ConcatWs, Substr, TimeDiff, NullIf,
  AggAny,      // an aggregate, any count
};

// A name's row: its rule and the function it gives, as the variant's
// alternative and that alternative's enumerator. The table is made by the
// compiler (read-only data, in no order: names are found through the hash
// index below): no process builds or keeps a copy of it.
enum class Alt : uint8_t { Agg, Window, Scalar, Math, Vector, Fts, Json };

// The name is a view of a string literal, which lives as long as the program, so rows need no
// storage for it.
struct Entry {
  std::string_view name;
  Rule rule = Rule::Own;
  Alt alt = Alt::Scalar;
  uint8_t value = 0;
};

// The enums passed here have uint8_t as their underlying type, so the cast loses nothing and
// func_of can cast back.
template <class E>
constexpr uint8_t code(E e) {
  return static_cast<uint8_t>(e);
}

// The 32 spare rows take the names that the five arrays lack, such as aggregates and aliases.
// Running out of room cannot go unnoticed: a write past the array during constant evaluation does
// not compile.
constexpr size_t kNameRoom = std::size(kScalarNames) + std::size(kMathNames) + std::size(kVectorNames) +
                             std::size(kJsonNames) + std::size(kFtsNames) + 32;

struct NameTable {
  std::array<Entry, kNameRoom> rows{};
  size_t size = 0;
};

// Later rows take a name over from earlier ones.
consteval NameTable make_name_table() {
  NameTable t;
  // A name already present keeps its place but gets the new rule and value, so names stay unique
  // and the order of the calls decides which meaning wins. The linear search costs compile time
  // only.
  auto put = [&](std::string_view n, Rule r, Alt alt, uint8_t v) {
    for (size_t i = 0; i < t.size; ++i) {
      if (t.rows[i].name == n) {
        t.rows[i] = Entry{n, r, alt, v};
        return;
      }
    }
    t.rows[t.size++] = Entry{n, r, alt, v};
  };
  auto own = [&](std::string_view n, Alt alt, uint8_t v) { put(n, Rule::Own, alt, v); };
  // The loop index serves as the enumerator's value because array and enum come from the same
  // list. A spelling found in two lists would go to the later loop.
  for (size_t i = 0; i < std::size(kScalarNames); ++i) own(kScalarNames[i], Alt::Scalar, static_cast<uint8_t>(i));
  for (size_t i = 0; i < std::size(kMathNames); ++i) own(kMathNames[i], Alt::Math, static_cast<uint8_t>(i));
  for (size_t i = 0; i < std::size(kVectorNames); ++i) own(kVectorNames[i], Alt::Vector, static_cast<uint8_t>(i));
  for (size_t i = 0; i < std::size(kJsonNames); ++i) own(kJsonNames[i], Alt::Json, static_cast<uint8_t>(i));
  for (size_t i = 0; i < std::size(kFtsNames); ++i) own(kFtsNames[i], Alt::Fts, static_cast<uint8_t>(i));
  // Built directly by other parts of the engine, never by name.
  for (std::string_view n : {"cast", "attach", "detach", "stat_init", "stat_push", "stat_get", "->", "->>"}) {
    for (size_t i = 0; i < t.size; ++i) {
      if (t.rows[i].name != n) continue;
      // Closing the gap keeps the rows below size dense, which make_name_index relies on when it
      // walks them. One removal per name is enough, since put never stores a name twice.
      for (size_t j = i + 1; j < t.size; ++j) t.rows[j - 1] = t.rows[j];
      --t.size;
      break;
    }
  }
  using K = AggFunc::Kind;
  // These rows must come after the loops, because they replace the plain Own rows of names that
  // need their count checked.
  put("avg", Rule::Avg, Alt::Agg, code(K::Avg));
  put("sum", Rule::Sum, Alt::Agg, code(K::Sum));
  put("total", Rule::Total, Alt::Agg, code(K::Total));
  // The stored kind is not read for this rule: resolve_function picks Count0 or Count from the
  // argument count.
  put("count", Rule::Count, Alt::Agg, code(K::Count));
  // The row holds the scalar form. resolve_function uses its value to tell max from min and
  // switches to the aggregate when there is one argument.
  put("max", Rule::MinMax, Alt::Scalar, code(ScalarFunc::Max));
  put("min", Rule::MinMax, Alt::Scalar, code(ScalarFunc::Min));
  put("group_concat", Rule::GroupConcat, Alt::Agg, code(K::GroupConcat));
  put("string_agg", Rule::StringAgg, Alt::Agg, code(K::StringAgg));
  // The only window row: kWindowNames is not looped over above, so its other names gain no row
  // from it.
  put("row_number", Rule::RowNumber, Alt::Window, code(WindowFunc::RowNumber));
  put("concat", Rule::Concat, Alt::Scalar, code(ScalarFunc::Concat));
  put("concat_ws", Rule::ConcatWs, Alt::Scalar, code(ScalarFunc::ConcatWs));
  put("substr", Rule::Substr, Alt::Scalar, code(ScalarFunc::Substr));
  put("substring", Rule::Substr, Alt::Scalar, code(ScalarFunc::Substring));
  put("timediff", Rule::TimeDiff, Alt::Scalar, code(ScalarFunc::TimeDiff));
  put("nullif", Rule::NullIf, Alt::Scalar, code(ScalarFunc::Nullif));
  // Aliases share an enumerator with another name, so the alias is lost once resolved: strpos
  // becomes ScalarFunc::Instr, and to_string then gives that enumerator's listed name.
  own("if", Alt::Scalar, code(ScalarFunc::Iif));
  own("chr", Alt::Scalar, code(ScalarFunc::Char));
  own("strpos", Alt::Scalar, code(ScalarFunc::Instr));
  own("btrim", Alt::Scalar, code(ScalarFunc::Trim));
  own("char_length", Alt::Scalar, code(ScalarFunc::Length));
  own("character_length", Alt::Scalar, code(ScalarFunc::Length));
  own("format", Alt::Scalar, code(ScalarFunc::Printf));
  own("reverse", Alt::Scalar, code(ScalarFunc::StringReverse));
  own("array_upper", Alt::Scalar, code(ScalarFunc::ArrayLength));
  own("array_overlaps", Alt::Scalar, code(ScalarFunc::ArrayOverlap));
  // AggAny is handled exactly like Own in resolve_function, so the argument count of these
  // aggregates is not checked there.
  put("array_agg", Rule::AggAny, Alt::Agg, code(K::ArrayAgg));
  put("json_group_array", Rule::AggAny, Alt::Agg, code(K::JsonGroupArray));
  put("jsonb_group_array", Rule::AggAny, Alt::Agg, code(K::JsonbGroupArray));
  put("json_group_object", Rule::AggAny, Alt::Agg, code(K::JsonGroupObject));
  put("jsonb_group_object", Rule::AggAny, Alt::Agg, code(K::JsonbGroupObject));
  return t;
}

constexpr NameTable kNameTable = make_name_table();

// The rows by a hash of their names, open addressing: a name is found in a
// probe or two where a binary search over two hundred names made eight
// string comparisons, and the compiler asks for one name several times
// per call it compiles (aggregates, constant folding, array checks).
constexpr uint32_t name_hash_step(uint32_t h, char c) { return (h ^ static_cast<uint8_t>(c)) * 16777619u; }
constexpr uint32_t kNameHashSeed = 2166136261u;
constexpr size_t kNameSlots = 512;  // a power of two, over twice the rows
// find_name stops only at a match or a free slot. With at least half of the slots free, a search
// for an unknown name is sure to end.
static_assert(kNameSlots >= 2 * kNameRoom);

struct NameIndex {
  std::array<uint16_t, kNameSlots> slot{};  // a row's number plus one, 0 when free
};

// The seed and the hash step must be the ones resolve_function uses, over the same lower-case
// bytes, or the lookup would start at the wrong slot and miss names that are present.
consteval NameIndex make_name_index() {
  NameIndex x;
  for (size_t r = 0; r < kNameTable.size; ++r) {
    uint32_t h = kNameHashSeed;
    for (char c : kNameTable.rows[r].name) h = name_hash_step(h, c);
    // The mask keeps the low nine bits: a hash of 1000 starts at slot 488. When that slot is taken
    // the probe moves on by one, and after slot 511 it wraps to 0.
    size_t i = h & (kNameSlots - 1);
    while (x.slot[i] != 0) i = (i + 1) & (kNameSlots - 1);
    // Adding one keeps row 0 apart from a free slot: it is stored as 1, and find_name subtracts
    // the one again.
    x.slot[i] = static_cast<uint16_t>(r + 1);
  }
  return x;
}

constexpr NameIndex kNameIndex = make_name_index();

// `lower` is the name in lower case, `h` its hash.
const Entry* find_name(std::string_view lower, uint32_t h) {
  for (size_t i = h & (kNameSlots - 1);; i = (i + 1) & (kNameSlots - 1)) {
    const uint16_t s = kNameIndex.slot[i];
    // The index is never changed after it is built, so a free slot proves that the name was not
    // placed further along the probe.
    if (s == 0) return nullptr;
    const Entry& e = kNameTable.rows[s - 1];
    // Different names can share a slot or even a whole hash, so only the full comparison settles a
    // match.
    if (e.name == lower) return &e;
  }
}

// The stored byte means nothing without its alternative: value 3 is a different function under
// Math than under Json. The return after the switch is there for an alt outside the enum and
// treats the byte as a scalar.
Func func_of(const Entry& e) {
  switch (e.alt) {
    case Alt::Agg: return AggFunc(static_cast<AggFunc::Kind>(e.value));
    case Alt::Window: return static_cast<WindowFunc>(e.value);
    case Alt::Scalar: return static_cast<ScalarFunc>(e.value);
    case Alt::Math: return static_cast<MathFunc>(e.value);
    case Alt::Vector: return static_cast<VectorFunc>(e.value);
    case Alt::Fts: return static_cast<FtsFunc>(e.value);
    case Alt::Json: return static_cast<JsonFunc>(e.value);
  }
  return static_cast<ScalarFunc>(e.value);
}

}  // namespace

// The pointers returned by to_string and debug refer to string literals: callers need not copy
// them to keep them and must not free them.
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

// A math function not named here counts as unary. Only the listing uses this: resolve_function
// accepts math names with any count, their rows being Own.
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

// The answer is given per function, whatever its arguments: Date is non-deterministic even when
// called on a constant. A new function whose result can vary must be added to the list, since the
// default is true.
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
  // An external kind without a record prints as External() instead of dereferencing null.
  if (kind_ == Kind::External) return fmt::format("External({})", external_func() ? external_func()->name : "");
  return kAggIdents[ix(kind_)];
}

// Looking only at a's kind still gives a symmetric answer: if just b is Count0, the default branch
// compares two different kinds and returns false. As equality is not reflexive for some kinds, a
// search by == will not find such an aggregate even in a list that holds it.
bool operator==(const AggFunc& a, const AggFunc& b) {
  using K = AggFunc::Kind;
  switch (a.kind_) {
    case K::Count0: case K::JsonbGroupArray: case K::JsonGroupArray: case K::JsonbGroupObject:
    case K::JsonGroupObject:
      return false;
    case K::External:
      // The shared pointers are compared, not the names, so two records registered under the same
      // name are unequal.
      return b.kind_ == K::External && a.external_func() == b.external_func();
    default:
      return a.kind_ == b.kind_;
  }
}

const char* AccumulatorFunc::as_str() const {
  if (auto* a = std::get_if<AggFunc>(&f)) return a->as_str();
  return to_string(std::get<WindowFunc>(f));
}

Result<std::optional<Func>> Func::resolve_function(std::string_view name, size_t arg_count) {
  // The upper bound protects the 32-byte buffer below, so the two must change together. A table
  // name longer than 31 characters could never be found.
  if (name.size() < 2 || name.size() > 31) return std::optional<Func>();
  char buf[32];
  uint32_t h = kNameHashSeed;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Only ASCII letters are folded, independent of the locale: 'A' (65) becomes 'a' (97), while
    // the bytes of multi-byte characters pass unchanged.
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    h = name_hash_step(h, buf[i]);
  }
  const Entry* row = find_name(std::string_view(buf, name.size()), h);
  if (row == nullptr) return std::optional<Func>();
  const Entry& e = *row;
  // The message quotes the name as the caller typed it: SUM with two arguments reports SUM(), not
  // sum().
  auto wrong = [&]() {
    return Err(TolveError::parse(fmt::format("wrong number of arguments to function {}()", name)));
  };
  auto found = [](Func f) { return std::optional<Func>(std::move(f)); };
  const size_t n = arg_count;
  switch (e.rule) {
    case Rule::Own:
    case Rule::AggAny:
      // The count is not looked at, so a successful result does not mean that the function accepts
      // that many arguments.
      return found(func_of(e));
    case Rule::Avg:
    case Rule::Sum:
    case Rule::Total:
      if (n != 1) return wrong();
      return found(func_of(e));
    case Rule::Count:
      if (n == 0) return found(AggFunc(AggFunc::Kind::Count0));
      if (n == 1) return found(AggFunc(AggFunc::Kind::Count));
      return wrong();
    case Rule::MinMax: {
      // Both names share this rule, and the row's value tells them apart. max(x) becomes the
      // aggregate, max(x, y) the scalar function, and max() is an error.
      const bool is_max = e.value == code(ScalarFunc::Max);
      if (n == 0) return wrong();
      if (n == 1) return found(AggFunc(is_max ? AggFunc::Kind::Max : AggFunc::Kind::Min));
      return found(func_of(e));
    }
    case Rule::GroupConcat:
      if (n != 1 && n != 2) return wrong();
      return found(func_of(e));
    case Rule::StringAgg:
    case Rule::TimeDiff:
      if (n != 2) return wrong();
      return found(func_of(e));
    case Rule::RowNumber:
      if (n != 0) return wrong();
      return found(func_of(e));
    case Rule::Concat:
      if (n == 0) return wrong();
      return found(func_of(e));
    case Rule::ConcatWs:
      if (n < 2) return wrong();
      return found(func_of(e));
    case Rule::Substr:
      if (n != 2 && n != 3) return wrong();
      return found(func_of(e));
    case Rule::NullIf:
      // Unlike the other counted rules this gives an empty result, so the caller's search among
      // extension functions can still go on.
      if (n != 2) return std::optional<Func>();
      return found(func_of(e));
  }
  return std::optional<Func>();
}

bool Func::is_deterministic() const {
  return std::visit(
      [](const auto& f) -> bool {
        using T = std::decay_t<decltype(f)>;
        // An aggregate is never deterministic here, and an external function is only if it has a
        // record, is scalar and is flagged so. The functions:: qualifier is needed because this
        // member hides the free function of the same name.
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
        // An external aggregate held in an AggFunc yields the fixed text "extension function",
        // whereas the External alternative yields the registered name.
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
        // The wrappers nest, so an external aggregate named f prints as Agg(External(f)).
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

// This list is kept by hand, apart from the name table: most aliases, chr for one, resolve but
// have no row here. Rows come out as scalars, aggregates and row_number, math, vector, JSON,
// full-text, then two aliases.
std::vector<FunctionListEntry> builtin_function_list() {
  std::vector<FunctionListEntry> out;
  auto add = [&](std::string_view name, const char* type, std::initializer_list<int32_t> counts, bool det) {
    // One row is made per count, so trim with {1, 2} appears twice.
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
    // Leaving a function out here does not stop it from resolving: make_name_table does not remove
    // the array and connection-state functions skipped below.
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
    // The chain matches exact SQL spellings, so a function renamed in the macro list drops
    // silently to the last branch and is listed with one argument. A count of -1 also covers
    // functions with a minimum: concat_ws is listed so, though resolve_function refuses fewer than
    // two.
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
  // max and min now have a second row, their aggregate form beside the scalar one. The flags agree
  // with Func::is_deterministic: false for aggregates, true for row_number.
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
    // One argument is assumed unless a case below says otherwise, so a new vector function with
    // another count needs its own branch.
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
    // The fallback here is any number of arguments, not one as in the scalar loop.
    if (in(n, {"json", "jsonb", "json_error_position", "json_valid", "json_quote"})) add(n, "s", {1}, true);
    else if (in(n, {"json_array_length", "json_type"})) add(n, "s", {1, 2}, true);
    else if (in(n, {"json_patch", "jsonb_patch"})) add(n, "s", {2}, true);
    else add(n, "s", {-1}, true);
  }
  // kFtsNames is not walked, so a new full-text function needs a line of its own.
  add("fts_score", "s", {-1}, true);
  add("fts_match", "s", {-1}, true);
  add("fts_highlight", "s", {4}, true);
  // These two are aliases and so absent from kScalarNames; their counts must follow those of
  // printf and iif above.
  add("format", "s", {-1}, true);
  add("if", "s", {3}, true);
  return out;
}

}  // namespace quarn_core::functions
