/*
 * Checks the catalogue that turns a function name and argument count into a function, and the
 * properties and listing that go with it. A lookup has three outcomes, a function, nothing or an
 * error, and resolve folds them into one string. One test tries chosen names and counts, and
 * another walks the enumerations to find every remaining name. The rest cover determinism,
 * equality and ownership of external functions, and the order and content of the function list.
 */
#include "quarn_core/functions/func.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace quarn_core::functions;

namespace {

// The Debug form of the resolved function, "not found", or the error text.
std::string resolve(std::string_view name, size_t n) {
  auto r = Func::resolve_function(name, n);
  // The outer result holds an error such as a wrong argument count; the inner one is empty when
  // the name is unknown.
  if (!r) return r.error().to_string();
  if (!*r) return "not found";
  return (*r)->debug();
}

}  // namespace

TEST(FuncCatalogue, Resolution) {
  // The argument count can choose the function: max with one argument is the aggregate and with
  // three the scalar. Only some names have their count checked here, so pi with two arguments
  // still resolves. A wrong count is usually an error that repeats the name as the caller wrote
  // it, but nullif with one argument is simply not found. The longest name found has 31 letters,
  // and the one with 32 is not found.
  struct Case { const char* name; size_t n; const char* want; } cases[] = {
      {"COUNT", 0, "Agg(Count0)"},
      {"count", 1, "Agg(Count)"},
      {"Count", 2, "Parse error: wrong number of arguments to function Count()"},
      {"max", 1, "Agg(Max)"},
      {"MAX", 3, "Scalar(Max)"},
      {"min", 2, "Scalar(Min)"},
      {"max", 0, "Parse error: wrong number of arguments to function max()"},
      {"avg", 2, "Parse error: wrong number of arguments to function avg()"},
      {"sum", 1, "Agg(Sum)"},
      {"total", 0, "Parse error: wrong number of arguments to function total()"},
      {"group_concat", 2, "Agg(GroupConcat)"},
      {"group_concat", 3, "Parse error: wrong number of arguments to function group_concat()"},
      {"string_agg", 1, "Parse error: wrong number of arguments to function string_agg()"},
      {"row_number", 0, "Window(RowNumber)"},
      {"row_number", 1, "Parse error: wrong number of arguments to function row_number()"},
      {"concat", 0, "Parse error: wrong number of arguments to function concat()"},
      {"concat_ws", 1, "Parse error: wrong number of arguments to function concat_ws()"},
      {"concat_ws", 5, "Scalar(ConcatWs)"},
      {"SUBSTRING", 3, "Scalar(Substring)"},
      {"substr", 1, "Parse error: wrong number of arguments to function substr()"},
      {"timediff", 3, "Parse error: wrong number of arguments to function timediff()"},
      {"nullif", 1, "not found"},
      {"nullif", 2, "Scalar(Nullif)"},
      {"pi", 2, "Math(Pi)"},
      {"ln", 0, "Math(Ln)"},
      {"IF", 3, "Scalar(Iif)"},
      {"FORMAT", 1, "Scalar(Printf)"},
      {"chr", 1, "Scalar(Char)"},
      {"strpos", 2, "Scalar(Instr)"},
      {"btrim", 1, "Scalar(Trim)"},
      {"character_length", 1, "Scalar(Length)"},
      {"reverse", 1, "Scalar(StringReverse)"},
      {"array_upper", 1, "Scalar(ArrayLength)"},
      {"array_overlaps", 2, "Scalar(ArrayOverlap)"},
      {"json_group_array", 0, "Agg(JsonGroupArray)"},
      {"jsonb_group_object", 7, "Agg(JsonbGroupObject)"},
      {"array_agg", 1, "Agg(ArrayAgg)"},
      {"rank", 0, "not found"},
      {"mode", 1, "not found"},
      {"percentile_cont", 2, "not found"},
      {"cast", 1, "not found"},
      {"attach", 2, "not found"},
      {"stat_get", 1, "not found"},
      {"->", 2, "not found"},
      {"->>", 2, "not found"},
      {"tolve_rename_table", 2, "not found"},
      {"x", 1, "not found"},
      {"", 0, "not found"},
      {"abcdefghijklmnopqrstuvwxyzabcdef", 1, "not found"},
      {"sequence_watermark_experimental", 0, "Scalar(SequenceWatermark)"},
      {"Vector_Distance_Cos", 9, "Vector(VectorDistanceCos)"},
      {"json_extract", 3, "Json(JsonExtract)"},
      {"fts_highlight", 4, "Fts(Highlight)"},
      {"ABS", 1, "Scalar(Abs)"},
      {"\xC3\x89tat", 1, "not found"},
      {"unknown_fn", 1, "not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.name, c.n), c.want) << c.name << "/" << c.n;
}

// Every enumerator is found by its own name, whatever the name's case,
// unless a rule above takes the name over or the engine builds it without
// one: the whole table, not only the names tried one by one above.
TEST(FuncCatalogue, EveryNameFindsItsFunction) {
  // These names either depend on the argument count or cannot be found by name, so a lookup with
  // one argument would not give the plain answer expected below.
  const std::set<std::string> ruled = {"avg", "sum", "total", "count", "max", "min", "group_concat", "string_agg",
                                       "concat", "concat_ws", "substr", "substring", "timediff", "nullif",
                                       "cast", "attach", "detach", "stat_init", "stat_push", "stat_get", "->", "->>"};
  size_t checked = 0;
  auto check = [&](auto f) {
    const std::string name = to_string(f);
    // Names outside 2 to 31 letters are skipped, as the lookup is not expected to find them.
    if (ruled.contains(name) || name.size() < 2 || name.size() > 31) return;
    std::string upper = name;
    // Only ASCII letters are changed, so the result does not depend on the locale.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    const std::string want = Func(f).debug();
    EXPECT_EQ(resolve(name, 1), want) << name;
    EXPECT_EQ(resolve(upper, 1), want) << upper;
    ++checked;
  };
  // The bounds are the sizes of the enumerations, 184 values in all, and have to grow with them: a
  // new last enumerator would otherwise go untested, and a bound too large would cast to a value
  // that does not exist.
  for (int i = 0; i < 113; ++i) check(static_cast<ScalarFunc>(i));
  for (int i = 0; i < 29; ++i) check(static_cast<MathFunc>(i));
  for (int i = 0; i < 13; ++i) check(static_cast<VectorFunc>(i));
  for (int i = 0; i < 26; ++i) check(static_cast<JsonFunc>(i));
  for (int i = 0; i < 3; ++i) check(static_cast<FtsFunc>(i));
  // Guards against the filter above quietly skipping most of the table, which would let the test
  // pass without checking much.
  EXPECT_GT(checked, 150u);
}

TEST(FuncCatalogue, DeterminismAndNames) {
  // Both layers of the result are dereferenced unchecked, so the name and count given must
  // resolve.
  auto det = [](const char* name, size_t n) { return (*Func::resolve_function(name, n))->is_deterministic(); };
  EXPECT_FALSE(det("count", 1));
  EXPECT_FALSE(det("random", 0));
  EXPECT_FALSE(det("date", 1));
  EXPECT_FALSE(det("nextval", 1));
  EXPECT_TRUE(det("abs", 1));
  EXPECT_TRUE(det("json_extract", 2));
  EXPECT_TRUE(det("row_number", 0));
  EXPECT_TRUE(det("vector32", 1));
  int non_det = 0;
  for (int i = 0; i < 113; ++i) non_det += !is_deterministic(static_cast<ScalarFunc>(i));
  // Pins the total, so a new scalar function that lands on the wrong side is noticed even if
  // nobody adds it to the cases above.
  EXPECT_EQ(non_det, 27);

  // The two records differ only in name and kind. The aggregate is therefore non-deterministic
  // because of its kind, whatever its flag says.
  auto scalar_ext = std::make_shared<ExternalFunc>(ExternalFunc{"my_fn", 1, ExternalFunc::Kind::Scalar, true, nullptr});
  auto agg_ext = std::make_shared<ExternalFunc>(ExternalFunc{"my_agg", 1, ExternalFunc::Kind::Aggregate, true, nullptr});
  EXPECT_TRUE(Func(scalar_ext).is_deterministic());
  EXPECT_FALSE(Func(agg_ext).is_deterministic());
  EXPECT_EQ(Func(scalar_ext).to_string(), "my_fn");
  EXPECT_EQ(Func(scalar_ext).debug(), "External(my_fn)");

  EXPECT_EQ(Func(AggFunc(AggFunc::Kind::Count0)).to_string(), "count");
  // An external aggregate answers with a fixed label rather than its own name, my_agg.
  EXPECT_EQ(AggFunc::external(agg_ext).as_str(), std::string("extension function"));
  EXPECT_EQ(Func(AlterTableFunc::RenameColumn).to_string(), "tolve_rename_column");
  EXPECT_EQ(Func(JsonFunc::JsonArrowShiftExtract).to_string(), "->>");
  EXPECT_EQ(Func(MathFunc::Ceiling).to_string(), "ceiling");
  EXPECT_EQ(AccumulatorFunc{WindowFunc::NthValue}.as_str(), std::string("nth_value"));
  EXPECT_EQ(AccumulatorFunc{AggFunc(AggFunc::Kind::StringAgg)}.as_str(), std::string("string_agg"));
  EXPECT_EQ(arity(MathFunc::Pi), MathFuncArity::Nullary);
  EXPECT_EQ(arity(MathFunc::Log), MathFuncArity::UnaryOrBinary);
  EXPECT_EQ(arity(MathFunc::Power), MathFuncArity::Binary);
  EXPECT_EQ(arity(MathFunc::Trunc), MathFuncArity::Unary);

  // Aggregate equality: kinds, or the same external record.
  using K = AggFunc::Kind;
  EXPECT_TRUE(AggFunc(K::Sum) == AggFunc(K::Sum));
  EXPECT_FALSE(AggFunc(K::Sum) == AggFunc(K::Total));
  // Equality is not reflexive for every kind: Count0 and JsonGroupArray differ even from
  // themselves, so a false result does not prove that two functions are different.
  EXPECT_FALSE(AggFunc(K::Count0) == AggFunc(K::Count0));
  EXPECT_FALSE(AggFunc(K::JsonGroupArray) == AggFunc(K::JsonGroupArray));
  EXPECT_TRUE(AggFunc::external(agg_ext) == AggFunc::external(agg_ext));
  // The copy has the same contents in a separate object, which shows that external functions are
  // compared by pointer and not by name.
  auto same_name = std::make_shared<ExternalFunc>(*agg_ext);
  EXPECT_FALSE(AggFunc::external(agg_ext) == AggFunc::external(same_name));
  // The external record survives copies and moves, and each owner lets go
  // of its own hold once.
  {
    AggFunc a = AggFunc::external(agg_ext);
    AggFunc b = a;
    // The move hands over the hold of a, so the count does not rise here.
    AggFunc c = std::move(a);
    EXPECT_TRUE(b == c);
    EXPECT_EQ(c.external_func(), agg_ext);
    // The three holders are agg_ext, b and c.
    EXPECT_EQ(agg_ext.use_count(), 3);
    // Assigning a built-in kind over an external one must release the old record, which brings the
    // count down to 2.
    b = AggFunc(K::Sum);
    EXPECT_EQ(b.external_func(), nullptr);
    EXPECT_EQ(agg_ext.use_count(), 2);
    // Copying back takes a new hold. The closing brace then destroys a, b and c, and only agg_ext
    // is left.
    b = c;
    EXPECT_TRUE(b == c);
  }
  EXPECT_EQ(agg_ext.use_count(), 1);
}

TEST(FuncCatalogue, FunctionList) {
  auto list = builtin_function_list();
  auto entries = [&](std::string_view name) {
    // Collects the entries in list order, so the expectations also fix which argument count comes
    // first: 1 before 0 for count.
    std::vector<std::pair<int32_t, std::string>> out;
    for (const auto& e : list)
      if (e.name == name) out.emplace_back(e.narg, e.func_type);
    return out;
  };
  using V = std::vector<std::pair<int32_t, std::string>>;
  // The number is the argument count, with -1 for a variable one. The letter is s for scalars and
  // w for aggregates and row_number, and a name that is both, such as max, has an entry of each.
  EXPECT_EQ(entries("count"), (V{{1, "w"}, {0, "w"}}));
  EXPECT_EQ(entries("like"), (V{{2, "s"}, {3, "s"}}));
  EXPECT_EQ(entries("format"), (V{{-1, "s"}}));
  EXPECT_EQ(entries("if"), (V{{3, "s"}}));
  EXPECT_EQ(entries("max"), (V{{-1, "s"}, {1, "w"}}));
  EXPECT_EQ(entries("log"), (V{{1, "s"}, {2, "s"}}));
  EXPECT_EQ(entries("vector_concat"), (V{{-1, "s"}}));
  EXPECT_EQ(entries("json_type"), (V{{1, "s"}, {2, "s"}}));
  EXPECT_EQ(entries("json_set"), (V{{-1, "s"}}));
  EXPECT_EQ(entries("fts_highlight"), (V{{4, "s"}}));
  // Being absent here does not mean being unknown: chr, strpos and reverse all resolve in the
  // first test.
  for (const char* absent : {"chr", "strpos", "reverse", "cast", "attach", "array", "->", "rank", "mode"})
    EXPECT_TRUE(entries(absent).empty()) << absent;
  // Sections in order: scalars, aggregates, row_number, math, vector, JSON, the rest.
  auto pos = [&](std::string_view name) {
    // A missing name gets the size of the list, one past the last position, so it can never pass
    // as the smaller side of the comparisons below.
    return std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.name == name; }) - list.begin();
  };
  EXPECT_EQ(list.front().name, "changes");
  EXPECT_LT(pos("setval"), pos("avg"));
  EXPECT_LT(pos("array_agg"), pos("row_number"));
  EXPECT_LT(pos("row_number"), pos("acos"));
  EXPECT_LT(pos("trunc"), pos("vector"));
  EXPECT_LT(pos("vector_slice"), pos("json"));
  EXPECT_LT(pos("json_quote"), pos("fts_score"));
  EXPECT_EQ(list.back().name, "if");
  std::set<std::string> scalars;
  for (const auto& e : list) {
    // The position of e comes from pointer arithmetic, which needs e to be a reference into the
    // list and not a copy. The scalars end where avg, the first aggregate, begins.
    if (&e - list.data() >= pos("avg")) break;
    scalars.insert(e.name);
    EXPECT_EQ(e.func_type, "s");
  }
  // The set counts names, not entries, so like with its two argument counts adds one.
  EXPECT_EQ(scalars.size(), 100u);
  for (const auto& e : list) {
    if (e.name == "random" || e.name == "date" || e.func_type == "w") {
      // Of the entries picked out here only row_number is deterministic: the aggregates are not,
      // although they share its letter w.
      EXPECT_EQ(e.deterministic, e.name == "row_number") << e.name;
    }
  }
}
