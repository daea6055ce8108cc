/*
 * Evaluates an SQL function from its arguments and the small environment passed in. call_scalar
 * picks a branch by the kind of function held in the variant; call_scalar_member, call_math or
 * call_json then checks the argument count before indexing the arguments and hands them to a
 * worker function. A call ends in an error, a value, or an empty optional, which only Coalesce,
 * IfNull and Iif produce here. is_argument_only is a separate question asked of the function
 * alone, and its list of scalar members has to agree with the cases handled here.
 */
#include "quarn_core/functions/scalar_dispatch.h"

#include <fmt/format.h>

#include "quarn_core/functions/array_functions.h"
#include "quarn_core/functions/custom_type_functions.h"
#include "quarn_core/functions/integer_text_functions.h"
#include "quarn_core/functions/numeric_functions.h"
#include "quarn_core/functions/pattern.h"
#include "quarn_core/functions/printf.h"
#include "quarn_core/functions/record_json.h"
#include "quarn_core/functions/text_functions.h"
#include "quarn_core/functions/vector_func_dispatch.h"
#include "quarn_core/json/json_functions.h"
#include "quarn_core/json/json_value.h"
#include "quarn_core/time/date_time_functions.h"

namespace quarn_core::functions {

namespace {

using Out = Result<std::optional<Value>>;
using S = ScalarFunc;
using J = JsonFunc;

// The optional is present even when v is SQL NULL; the empty optional is a different outcome.
Out ok(Value v) { return std::optional<Value>(std::move(v)); }
// Lets workers that can fail be wrapped in the same way as those that return a plain Value. The
// error passes through unchanged.
Out ok(Result<Value> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional<Value>(std::move(*r));
}

TolveError internal(std::string m) { return TolveError::internal(std::move(m)); }

// N!: another count is an error naming it.
Result<void> exactly(size_t n, size_t argc) {
  if (argc != n) return Err(internal(fmt::format("expected {} argument(s), got {}", n, argc)));
  return {};
}

// =N / at least N: counts the compiler guarantees.
Result<void> arity(bool okay, const char* name, size_t argc) {
  if (!okay) return Err(internal(fmt::format("{} called with unexpected number of arguments ({})", name, argc)));
  return {};
}

// a[0] is the pattern, a[1] the subject and a[2] the escape. The pattern comes first, as in
// sqlite3, where X LIKE Y means like(Y, X).
Out call_like(std::span<const ValueRef> a) {
  QTRY_VOID(arity(a.size() == 2 || a.size() == 3, "like", a.size()));
  // A blob on either side matches nothing, whatever else is given: sqlite3
  // answers 0 there even beside a NULL or a bad escape.
  if (a[0].is_blob() || a[1].is_blob()) return ok(Value::integer(0));
  // Then, as sqlite3 orders them: an oversized pattern, the escape (a NULL
  // one gives NULL, a bad one fails even beside a NULL), the NULLs.
  TextForm pattern(a[0]);  // CAST AS TEXT for non-texts
  QTRY_VOID(check_like_pattern(pattern.view()));
  std::optional<uint32_t> escape;
  if (a.size() == 3) {
    if (a[2].is_null()) return ok(Value());
    TextForm e(a[2]);
    escape = single_char(e.view());
    // An empty escape after this point means that none was given. Text such as 'ab' must therefore
    // fail here, or it would match as if there were no ESCAPE at all.
    if (!escape) return Err(TolveError::constraint("ESCAPE expression must be a single character"));
  }
  if (a[0].is_null() || a[1].is_null()) return ok(Value());
  TextForm subject(a[1]);
  bool m = QTRY(exec_like(pattern.view(), subject.view(), escape));
  return ok(Value::integer(m));
}

// The order of call_like without the escape: blobs answer 0, a refused pattern fails even beside a
// NULL subject, and only then do NULLs give NULL. A wrong count is a parse error here, not the
// internal error of call_like.
Out call_glob(std::span<const ValueRef> a) {
  if (a.size() != 2) return Err(TolveError::parse("wrong number of arguments to function GLOB()"));
  if (a[0].is_blob() || a[1].is_blob()) return ok(Value::integer(0));
  TextForm pattern(a[0]);  // CAST AS TEXT for non-texts
  QTRY_VOID(check_glob_pattern(pattern.view()));
  if (a[0].is_null() || a[1].is_null()) return ok(Value());
  TextForm subject(a[1]);
  bool m = QTRY(exec_glob(pattern.view(), subject.view()));
  return ok(Value::integer(m));
}

// Points into the caller's arguments, so the pointer is good only as long as they are. nullptr
// marks an omitted argument, which a worker can tell from one given as NULL.
const ValueRef* opt(std::span<const ValueRef> a, size_t i) { return i < a.size() ? &a[i] : nullptr; }

Out call_math(MathFunc f, std::span<const ValueRef> a) {
  // The arity with one parameter looks up how many arguments f takes; the one with three
  // parameters checks the count received.
  switch (arity(f)) {
    // Each nullary function gets pi, whatever f is, so another one of that arity would need its
    // own branch.
    case MathFuncArity::Nullary: return ok(Value::real(3.141592653589793));
    case MathFuncArity::Unary:
      QTRY_VOID(arity(a.size() == 1, to_string(f), a.size()));
      return ok(exec_math_unary(f, a[0]));
    case MathFuncArity::Binary:
      QTRY_VOID(arity(a.size() == 2, to_string(f), a.size()));
      return ok(exec_math_binary(f, a[0], a[1]));
    case MathFuncArity::UnaryOrBinary:
      if (a.size() == 1) return ok(exec_math_log(a[0], nullptr));
      // The base comes first in SQL but second in the worker: log(2, 8) passes 8 and a pointer to
      // 2. A lone argument is the number itself, with nullptr for the base.
      if (a.size() == 2) return ok(exec_math_log(a[1], &a[0]));
      return Err(internal(fmt::format("{} function with unexpected number of arguments", to_string(f))));
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a missing one. This return serves values that match no case.
  return Err(internal("unknown math function"));
}

Out call_json(JsonFunc f, std::span<const ValueRef> a, json::JsonCacheCell* cache) {
  // Asked for only in the cases that use the cache, so the other JSON functions work without one.
  // The null test happens here, and QTRY leaves the function on its error, so the dereferences
  // below always have a cell.
  auto need_cache = [&]() -> Result<json::JsonCacheCell*> {
    if (!cache) return Err(internal("JSON function called without a parse cache"));
    return cache;
  };
  // Sets a lower bound only, enough to make a[0] valid. Surplus arguments pass the check, and
  // J::Json, for one, then reads a[0] alone.
  auto first = [&](size_t min) { return arity(a.size() >= min, to_string(f), a.size()); };
  // One document plus pairs of path and value makes 3, 5 or 7 arguments, and a lone document
  // passes with 1. The name is a parameter because the message need not follow f: JsonbSet reports
  // json_set.
  auto odd = [&](const char* name) -> Result<void> {
    if (a.size() % 2 == 0) return Err(TolveError::constraint(fmt::format("{}() needs an odd number of arguments", name)));
    return {};
  };
  switch (f) {
    case J::Json: QTRY_VOID(first(1)); return ok(json::get_json(a[0], std::nullopt));
    case J::Jsonb: QTRY_VOID(first(1)); return ok(json::jsonb(a[0], *QTRY(need_cache())));
    case J::JsonArray: return ok(json::json_array(a));
    case J::JsonbArray: return ok(json::jsonb_array(a));
    case J::JsonObject: return ok(json::json_object(a));
    case J::JsonbObject: return ok(json::jsonb_object(a));
    case J::JsonArrayLength: {
      QTRY_VOID(first(1));
      std::optional<ValueRef> path;
      // An omitted path stays nullopt, which the worker can tell from a path that is given but
      // NULL. Arguments past the second are not read.
      if (a.size() >= 2) path = a[1];
      return ok(json::json_array_length(a[0], path, *QTRY(need_cache())));
    }
    case J::JsonType: {
      QTRY_VOID(first(1));
      std::optional<ValueRef> path;
      if (a.size() >= 2) path = a[1];
      return ok(json::json_type(a[0], path));
    }
    case J::JsonArrowExtract:
      QTRY_VOID(arity(a.size() == 2, "->", a.size()));
      return ok(json::json_arrow_extract(a[0], a[1], *QTRY(need_cache())));
    case J::JsonArrowShiftExtract:
      QTRY_VOID(arity(a.size() == 2, "->>", a.size()));
      return ok(json::json_arrow_shift_extract(a[0], a[1], *QTRY(need_cache())));
    case J::JsonExtract:
    case J::JsonbExtract: {
      // Tested before the cache is asked for, so a call with no arguments gives NULL even without
      // one. A document with no paths goes on, with an empty subspan.
      if (a.empty()) return ok(Value());
      auto& c = *QTRY(need_cache());
      if (f == J::JsonExtract) return ok(json::json_extract(a[0], a.subspan(1), c));
      return ok(json::jsonb_extract(a[0], a.subspan(1), c));
    }
    case J::JsonErrorPosition: QTRY_VOID(first(1)); return ok(json::json_error_position(a[0]));
    case J::JsonValid: QTRY_VOID(first(1)); return ok(json::is_json_valid(a[0]));
    case J::JsonQuote: QTRY_VOID(first(1)); return ok(json::json_quote(a[0]));
    case J::JsonPatch:
    case J::JsonbPatch: {
      QTRY_VOID(arity(a.size() == 2, to_string(f), a.size()));
      auto& c = *QTRY(need_cache());
      return ok(f == J::JsonPatch ? json::json_patch(a[0], a[1], c) : json::jsonb_patch(a[0], a[1], c));
    }
    // A failing edit is an error, not NULL: an UPDATE must not overwrite the
    // documents it cannot edit. An unpaired trailing path is refused rather
    // than dropped.
    case J::JsonRemove: QTRY_VOID(first(1)); return ok(json::json_remove(a, *QTRY(need_cache())));
    case J::JsonbRemove: QTRY_VOID(first(1)); return ok(json::jsonb_remove(a, *QTRY(need_cache())));
    case J::JsonReplace:
      QTRY_VOID(first(1));
      QTRY_VOID(odd("json_replace"));
      return ok(json::json_replace(a, *QTRY(need_cache())));
    case J::JsonbReplace:
      QTRY_VOID(first(1));
      QTRY_VOID(odd("jsonb_replace"));
      return ok(json::jsonb_replace(a, *QTRY(need_cache())));
    case J::JsonInsert:
      QTRY_VOID(first(1));
      QTRY_VOID(odd("json_insert"));
      return ok(json::json_insert(a, *QTRY(need_cache())));
    case J::JsonbInsert:
      QTRY_VOID(first(1));
      QTRY_VOID(odd("jsonb_insert"));
      return ok(json::jsonb_insert(a, *QTRY(need_cache())));
    case J::JsonSet:
    case J::JsonbSet:
      QTRY_VOID(first(1));
      QTRY_VOID(odd("json_set"));
      return ok(f == J::JsonSet ? json::json_set(a, *QTRY(need_cache())) : json::jsonb_set(a, *QTRY(need_cache())));
    case J::JsonPretty: {
      QTRY_VOID(first(1));
      // An omitted or NULL indent means four spaces. The same get_json serves J::Json, which
      // passes nullopt instead of an indent.
      if (a.size() < 2 || a[1].is_null()) return ok(json::get_json(a[0], "    "));
      // indent owns or holds the text that view() refers to, so it has to outlive the get_json
      // call.
      TextForm indent(a[1]);
      return ok(json::get_json(a[0], indent.view()));
    }
  }
  return Err(internal("unknown JSON function"));
}

// Cases that index a check n first; those that pass the whole span, such as Char, Concat or Min,
// leave the count to the worker. Only RandomBlob and Random use env. A new case must keep to this,
// since indexing a span past its end is undefined.
Out call_scalar_member(ScalarFunc f, std::span<const ValueRef> a, const ScalarEnv& env) {
  const size_t n = a.size();
  // Guarantees only that a[0] exists. It lets further arguments through, which Trim and Unhex need
  // for their optional second one.
  auto one = [&]() { return arity(n >= 1, to_string(f), n); };
  switch (f) {
    case S::Cast:
      QTRY_VOID(arity(n == 2, "cast", n));
      // The target type arrives as text in the second argument, so this must hold before as_text
      // is called below.
      if (!a[1].is_text()) return Err(internal("cast: the type operand is not text"));
      return ok(a[0].to_owned().exec_cast(a[1].as_text()));
    case S::Char: return ok(exec_char(a));
    case S::Coalesce:
    case S::IfNull:
    // Nothing is computed for these three. The result is neither an error nor SQL NULL, and the
    // caller has to tell it apart from ok(Value()).
    case S::Iif: return std::optional<Value>();
    case S::Concat: return ok(exec_concat_strings(a));
    case S::ConcatWs: return ok(exec_concat_ws(a));
    case S::Glob: return call_glob(a);
    case S::Instr:
      QTRY_VOID(arity(n == 2, "instr", n));
      return ok(exec_instr(a[0], a[1]));
    case S::Like: return call_like(a);
    case S::Abs: QTRY_VOID(one()); return ok(exec_abs(a[0]));
    case S::Upper: QTRY_VOID(one()); return ok(exec_upper(a[0]));
    case S::Lower: QTRY_VOID(one()); return ok(exec_lower(a[0]));
    case S::RandomBlob:
      QTRY_VOID(one());
      // The random source belongs to the caller and may be unset. Testing it first turns that into
      // an error instead of a call through an empty function; Random does the same with
      // random_i64.
      if (!env.fill_random) return Err(internal("randomblob without a random source"));
      return ok(exec_randomblob(a[0], env.fill_random));
    case S::Length: QTRY_VOID(one()); return ok(exec_length(a[0]));
    case S::OctetLength: QTRY_VOID(one()); return ok(exec_octet_length(a[0]));
    case S::Sign: QTRY_VOID(one()); return ok(exec_sign(a[0]));
    case S::Soundex: QTRY_VOID(one()); return ok(exec_soundex(a[0]));
    case S::Typeof: QTRY_VOID(one()); return ok(exec_typeof(a[0]));
    case S::Unicode: QTRY_VOID(one()); return ok(exec_unicode(a[0]));
    case S::Unistr: QTRY_VOID(one()); return ok(exec_unistr(a[0]));
    case S::UnistrQuote: QTRY_VOID(one()); return ok(exec_unistr_quote(a[0]));
    case S::Quote: QTRY_VOID(one()); return ok(exec_quote(a[0]));
    case S::ZeroBlob: QTRY_VOID(one()); return ok(exec_zeroblob(a[0]));
    case S::Random:
      if (!env.random_i64) return Err(internal("random without a random source"));
      return ok(Value::integer(env.random_i64()));
    case S::Trim:
    case S::LTrim:
    case S::RTrim: {
      QTRY_VOID(one());
      TrimSide side = f == S::Trim ? TrimSide::Both : (f == S::LTrim ? TrimSide::Start : TrimSide::End);
      return ok(exec_trim(a[0], n == 2 ? &a[1] : nullptr, side));
    }
    case S::Round:
      QTRY_VOID(arity(n == 1 || n == 2, "round", n));
      return ok(exec_round(a[0], opt(a, 1)));
    case S::Min: return ok(exec_min(a));
    case S::Max: return ok(exec_max(a));
    case S::Nullif:
      QTRY_VOID(arity(n == 2, "nullif", n));
      return ok(exec_nullif(a[0], a[1]));
    case S::Substr:
    case S::Substring:
      QTRY_VOID(arity(n == 2 || n == 3, to_string(f), n));
      return ok(exec_substring(a[0], a[1], opt(a, 2)));
    case S::Date:
    case S::Time:
    case S::DateTime:
    case S::UnixEpoch:
    // One worker serves all five and tells them apart by name alone, so a change to what to_string
    // returns for them would change what is computed.
    case S::JulianDay: return ok(time::exec_datetime_general(a, to_string(f)));
    case S::SqliteVersion: return ok(Value::static_text("3.50.4"));
    case S::SqliteSourceId: return ok(Value::static_text("2026-08-04 11:58:56 unknown"));
    case S::Hex: QTRY_VOID(one()); return ok(exec_hex(a[0]));
    case S::Unhex: QTRY_VOID(one()); return ok(exec_unhex(a[0], n >= 2 ? &a[1] : nullptr));
    case S::Replace:
      QTRY_VOID(arity(n == 3, "replace", n));
      return ok(exec_replace(a[0], a[1], a[2]));
    case S::StrfTime: return ok(time::exec_strftime(a));
    case S::Printf: return ok(exec_printf(a));
    case S::Likely:
    case S::Likelihood:
    case S::Unlikely:
      return Err(internal(fmt::format("{} should be stripped during expression translation and never reach VDBE",
                                      to_string(f))));
    case S::TimeDiff:
      // A wrong count gives NULL here, where most cases with a fixed count return an error.
      if (n != 2) return ok(Value());
      return ok(time::exec_timediff(a[0], a[1]));
    case S::TestUintEncode: QTRY_VOID(exactly(1, n)); return ok(exec_test_uint_encode(a[0]));
    // The argument comes back as it is, with only the count checked.
    case S::TestUintDecode: QTRY_VOID(exactly(1, n)); return ok(a[0].to_owned());
    case S::TestUintAdd:
    case S::TestUintSub:
    case S::TestUintMul:
    case S::TestUintDiv:
    case S::TestUintLt:
    // One worker covers the six operations and picks by f, so f has to be passed along. NumericAdd
    // to NumericEq below work the same way.
    case S::TestUintEq: QTRY_VOID(exactly(2, n)); return ok(exec_test_uint_op(f, a[0], a[1]));
    case S::StringReverse: QTRY_VOID(exactly(1, n)); return ok(exec_string_reverse(a[0]));
    case S::Gcd: QTRY_VOID(exactly(2, n)); return ok(exec_gcd(a[0], a[1]));
    case S::Lcm: QTRY_VOID(exactly(2, n)); return ok(exec_lcm(a[0], a[1]));
    case S::Repeat: QTRY_VOID(exactly(2, n)); return ok(exec_repeat(a[0], a[1]));
    case S::Lpad:
    case S::Rpad:
      QTRY_VOID(arity(n == 2 || n == 3, to_string(f), n));
      return ok(pad(a[0], a[1], opt(a, 2), f == S::Lpad));
    case S::BooleanToInt: QTRY_VOID(exactly(1, n)); return ok(exec_boolean_to_int(a[0]));
    case S::IntToBoolean: QTRY_VOID(exactly(1, n)); return ok(exec_int_to_boolean(a[0]));
    case S::ValidateIpAddr: QTRY_VOID(exactly(1, n)); return ok(exec_validate_ipaddr(a[0]));
    case S::NumericEncode: QTRY_VOID(exactly(3, n)); return ok(exec_numeric_encode(a[0], a[1], a[2]));
    case S::NumericDecode: QTRY_VOID(exactly(1, n)); return ok(exec_numeric_decode(a[0]));
    case S::NumericAdd:
    case S::NumericSub:
    case S::NumericMul:
    case S::NumericDiv:
    case S::NumericLt:
    case S::NumericEq: QTRY_VOID(exactly(2, n)); return ok(exec_numeric_op(f, a[0], a[1]));
    case S::Array:
    case S::ArrayElement:
    // These have instructions of their own, so a call that arrives here was not translated as it
    // should have been. It ends in an error, not in a value that would hide the mistake.
    case S::ArraySetElement: return Err(internal("desugared to dedicated instructions, not Function"));
    case S::ArrayLength:
      QTRY_VOID(arity(n == 1 || n == 2, "array_length", n));
      return ok(exec_array_length(a[0], opt(a, 1)));
    case S::ArrayAppend: QTRY_VOID(exactly(2, n)); return ok(exec_array_append(a[0], a[1]));
    // The worker gets the arguments swapped: array_prepend(1, arr) calls exec_array_prepend(arr,
    // 1), so the array stands first as it does for exec_array_append.
    case S::ArrayPrepend: QTRY_VOID(exactly(2, n)); return ok(exec_array_prepend(a[1], a[0]));
    case S::ArrayCat: QTRY_VOID(exactly(2, n)); return ok(exec_array_cat(a[0], a[1]));
    case S::ArrayRemove: QTRY_VOID(exactly(2, n)); return ok(exec_array_remove(a[0], a[1]));
    case S::ArrayContains: QTRY_VOID(exactly(2, n)); return ok(exec_array_contains(a[0], a[1]));
    case S::ArrayPosition: QTRY_VOID(exactly(2, n)); return ok(exec_array_position(a[0], a[1]));
    case S::ArraySlice: QTRY_VOID(exactly(3, n)); return ok(exec_array_slice(a[0], a[1], a[2]));
    case S::StringToArray:
      QTRY_VOID(arity(n == 2 || n == 3, "string_to_array", n));
      return ok(exec_string_to_array(a[0], a[1], opt(a, 2)));
    case S::ArrayToString:
      QTRY_VOID(arity(n == 2 || n == 3, "array_to_string", n));
      return ok(exec_array_to_string(a[0], a[1], opt(a, 2)));
    case S::ArrayOverlap: QTRY_VOID(exactly(2, n)); return ok(exec_array_overlap(a[0], a[1]));
    case S::ArrayContainsAll: QTRY_VOID(exactly(2, n)); return ok(exec_array_contains_all(a[0], a[1]));
    case S::StructPack:
    case S::StructExtractFunc:
    case S::UnionValueFunc:
    case S::UnionTagFunc:
    case S::UnionExtractFunc:
      return Err(internal(fmt::format("{} should be desugared to a dedicated instruction, not Function", to_string(f))));
    case S::BinRecordJsonObject: QTRY_VOID(exactly(2, n)); return ok(bin_record_json_object(a[0], a[1]));
    case S::NextVal:
      return Err(internal("ScalarFunc::NextVal handler should be unreachable under the disk-only sequence design"));
    // Catches the scalar members without a case, among them all those for which is_argument_only
    // answers false. Because of this default, the compiler will not warn about a forgotten member;
    // it shows up only as the error below.
    default: break;
  }
  return Err(internal(fmt::format("{} needs the connection", to_string(f))));
}

}  // namespace

// Decides from the function alone, without its arguments. True does not promise a value from
// call_scalar: aggregate and window functions are true here, yet call_scalar refuses them.
bool is_argument_only(const Func& f) {
  const auto* s = f.get_if<ScalarFunc>();
  // A function that is not scalar is judged by its kind, and a kind not named here gives false.
  if (!s) return f.get_if<MathFunc>() || f.get_if<VectorFunc>() || f.get_if<JsonFunc>() || f.get_if<AggFunc>() ||
                f.get_if<WindowFunc>();
  switch (*s) {
    case S::Changes:
    case S::TotalChanges:
    case S::LastInsertRowid:
    case S::QuarnVersion:
    case S::LoadExtension:
    case S::TableColumnsJsonArray:
    case S::Attach:
    case S::Detach:
    case S::StatInit:
    case S::StatPush:
    case S::StatGet:
    case S::ConnTxnId:
    case S::IsAutocommit:
    case S::SequenceWatermark:
    case S::CurrVal:
    case S::SetVal: return false;
    // A member not listed above counts as argument-only, so a new one that needs the connection
    // must be added to the list, or callers will take it for one that call_scalar can evaluate.
    default: return true;
  }
}

// args are borrowed for the length of the call. env.json_cache may be null as long as the function
// is not a JSON one that asks for the cache.
Result<std::optional<Value>> call_scalar(const FuncCtx& fc, std::span<const ValueRef> args, const ScalarEnv& env) {
  const Func::Variant& v = fc.func.variant();
  if (std::holds_alternative<AggFunc>(v)) return Err(internal("Aggregate functions should not be handled here"));
  if (std::holds_alternative<WindowFunc>(v)) return Err(internal("Window functions should not be handled here"));
  if (const auto* s = std::get_if<ScalarFunc>(&v)) return call_scalar_member(*s, args, env);
  if (const auto* m = std::get_if<MathFunc>(&v)) return call_math(*m, args);
  if (const auto* vf = std::get_if<VectorFunc>(&v)) return ok(exec_vector_func(*vf, args));
  if (const auto* j = std::get_if<JsonFunc>(&v)) return call_json(*j, args, env.json_cache);
  // Reached by the kinds that none of the tests above match; the message names the function.
  return Err(internal(fmt::format("{} is not evaluated from its arguments alone", fc.func.to_string())));
}

}  // namespace quarn_core::functions
