/*
 * Infers a type for the values in a CHECK expression without running it, and refuses operands that
 * cannot be compared. Two recursive halves share the work: walk_condition follows the logical
 * structure looking for comparisons, and resolve_check_expr_type gives the type of one value. They
 * meet in binary_type, which hands the sides of AND and OR back to the condition walk. Column
 * types come from the definitions passed in, custom types from the resolver's schema, and the
 * first error ends the check.
 */
#include "quarn_core/translate/schema/check_types.h"

#include <fmt/format.h>


#include "quarn_common/ascii_case.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/type_def.h"
#include "quarn_core/util.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
using ast::Expr;
using ast::Operator;
using K = CheckExprType::Kind;
using Columns = std::vector<ast::ColumnDefinition>;
using quarn_common::eq_ignore_ascii_case;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// The answer for nodes and operators that have no typing rule. CAST helps because the type of a
// cast is read from its target alone.
TolveError untyped() {
  return parse_error("cannot determine type of expression in CHECK constraint; use CAST");
}

CheckExprType of(K k) { return CheckExprType::of(k); }

// The comparison is exact and the lists are in lower case, so callers pass names that went through
// normalize_ident.
template <size_t N>
bool among(std::string_view name, const std::string_view (&names)[N]) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// IS and IS NOT are left out: binary_type calls them INTEGER without comparing the types of their
// sides.
bool is_comparison(Operator op) {
  switch (op) {
    case Operator::Equals:
    case Operator::NotEquals:
    case Operator::Less:
    case Operator::LessEquals:
    case Operator::Greater:
    case Operator::GreaterEquals: return true;
    default: return false;
  }
}

// Modulus is not among these; binary_type gives it INTEGER whatever its operands are.
bool is_arithmetic(Operator op) {
  return op == Operator::Add || op == Operator::Subtract || op == Operator::Multiply || op == Operator::Divide;
}

Result<void> compare(const CheckExprType& l, const CheckExprType& r, std::string_view what) {
  if (l.is_compatible_with(r)) return {};
  return Err(parse_error(fmt::format("type mismatch in CHECK {}: cannot compare {} with {}", what, l.to_string(),
                                     r.to_string())));
}

// Declared ahead because binary_type and the condition walk call each other.
Result<void> walk_condition(const Expr& e, const Columns& cols, const Resolver& resolver);

Result<CheckExprType> column_type(std::string_view written, const Columns& cols, const Resolver& resolver) {
  const std::string name = util::normalize_ident(written);
  if (name == "oid" || name == "rowid" || name == "_rowid_") return of(K::Integer);
  for (const auto& c : cols) {
    if (util::normalize_ident(c.col_name.value) != name) continue;
    // A column declared without a type is ANY: it compares with everything, but arithmetic on it
    // is refused, as ANY is not numeric.
    if (!c.col_type) return of(K::Any);
    return resolve_type_name(c.col_type->name, resolver);
  }
  return Err(parse_error(fmt::format("no such column: {}", written)));
}

// The result type of a built-in scalar function by its name; the functions
// whose type follows an argument are handled by the caller.
CheckExprType scalar_type(std::string_view name) {
  static constexpr std::string_view kText[] = {
      "char",     "concat", "concat_ws", "upper",        "lower",     "trim",           "ltrim",
      "rtrim",    "substr", "substring", "soundex",      "date",      "time",           "datetime",
      "typeof",   "quote",  "sqlite_version", "quarn_version", "sqlite_source_id", "hex", "replace",
      "strftime", "printf", "timediff",  "string_reverse"};
  static constexpr std::string_view kBlob[] = {
      "randomblob",     "unhex",          "zeroblob",       "test_uint_encode", "test_uint_decode",
      "test_uint_add",  "test_uint_sub",  "test_uint_mul",  "test_uint_div",    "numeric_encode",
      "numeric_decode", "numeric_add",    "numeric_sub",    "numeric_mul",      "numeric_div"};
  static constexpr std::string_view kReal[] = {"round", "julianday"};
  static constexpr std::string_view kAny[] = {
      "cast", "unistr", "unistr_quote", "load_extension", "table_columns_json_array", "bin_record_json_object",
      "attach", "detach", "stat_init", "stat_push", "stat_get", "sequence_watermark_experimental", "gcd", "lcm",
      "repeat", "lpad", "rpad", "array", "array_element", "array_set_element", "array_length", "array_append",
      "array_prepend", "array_cat", "array_remove", "array_contains", "array_position", "array_slice",
      "string_to_array", "array_to_string", "array_overlap", "array_contains_all", "struct_pack", "struct_extract",
      "union_value", "union_tag", "union_extract", "nextval", "currval", "setval"};
  if (among(name, kText)) return of(K::Text);
  if (among(name, kBlob)) return of(K::Blob);
  if (among(name, kReal)) return of(K::Real);
  if (among(name, kAny)) return of(K::Any);
  // INTEGER is also the answer for a name on none of the lists, such as length. function_type
  // relies on this to tell that a name was not found, so a new function with another result type
  // has to be listed.
  return of(K::Integer);
}

CheckExprType json_type(std::string_view name) {
  static constexpr std::string_view kBlob[] = {"jsonb",        "jsonb_array",   "jsonb_object",
                                                            "jsonb_patch",  "jsonb_remove",  "jsonb_replace",
                                                            "jsonb_insert", "jsonb_set"};
  static constexpr std::string_view kInteger[] = {"json_array_length", "json_error_position",
                                                               "json_valid"};
  static constexpr std::string_view kAny[] = {"->", "->>", "json_extract", "jsonb_extract"};
  if (among(name, kBlob)) return of(K::Blob);
  if (among(name, kInteger)) return of(K::Integer);
  if (among(name, kAny)) return of(K::Any);
  // What is on no list yields JSON as text, json_object for one.
  return of(K::Text);
}

Result<CheckExprType> function_type(std::string_view written, const ast::ExprList* args, const Columns& cols,
                                    const Resolver& resolver) {
  // A null `args` stands for the star form and counts as zero arguments.
  const size_t argc = args ? args->size() : 0;
  auto f = QTRY(functions::Func::resolve_function(written, argc));
  // No result type is known for an unresolved or external function. Wrapping the call in CAST
  // avoids this branch, since the operand of a cast is not resolved.
  if (!f || f->get_if<functions::Func::External>()) {
    return Err(parse_error(fmt::format(
        "cannot determine return type of function {}() in CHECK constraint; wrap with CAST to specify the type, "
        "e.g. CAST({}(...) AS INTEGER)",
        written, written)));
  }
  if (f->get_if<functions::AggFunc>()) return Err(parse_error(fmt::format("misuse of aggregate function {}()", written)));
  if (f->get_if<functions::WindowFunc>() || f->get_if<functions::VectorFunc>() || f->get_if<functions::FtsFunc>() ||
      f->get_if<functions::AlterTableFunc>()) {
    return of(K::Any);
  }
  // Aliases resolve to one function: its own name and the one written both
  // count.
  const std::string canonical = util::normalize_ident(f->to_string());
  const std::string name = util::normalize_ident(written);
  if (f->get_if<functions::MathFunc>()) {
    static constexpr std::string_view kInteger[] = {"ceil", "ceiling", "floor", "trunc"};
    // The rounding functions listed give INTEGER; the rest, sqrt for example, give REAL.
    return among(name, kInteger) || among(canonical, kInteger) ? of(K::Integer) : of(K::Real);
  }
  if (f->get_if<functions::JsonFunc>()) return json_type(name);
  // Dereferences `args`, which is null for the star form, so it may be called only with an index
  // below argc. The uses below keep to that by their loop bound or their test of argc.
  auto arg = [&](size_t i) { return resolve_check_expr_type(*(*args)[i], cols, resolver); };
  auto is = [&](std::string_view n) { return name == n || canonical == n; };
  if (is("coalesce") || is("ifnull")) {
    // The first argument whose type is not NULL decides, and later ones are not looked at:
    // coalesce(NULL, a, 'x') with an INTEGER column a is INTEGER. With nothing but NULLs the
    // result is NULL.
    for (size_t i = 0; i < argc; ++i) {
      CheckExprType t = QTRY(arg(i));
      if (t.kind != K::Null) return t;
    }
    return of(K::Null);
  }
  // Argument 1 is the value for a true condition; neither the condition nor the other value is
  // typed here.
  if (is("iif")) return argc < 2 ? of(K::Any) : arg(1);
  if (is("abs") || is("min") || is("max") || is("nullif")) return argc == 0 ? of(K::Any) : arg(0);
  // The written name is tried first. An INTEGER answer may just mean that it is unlisted, so the
  // function's own name then decides.
  CheckExprType by_name = scalar_type(name);
  return by_name.kind != K::Integer ? by_name : scalar_type(canonical);
}

Result<CheckExprType> literal_type(const ast::Literal& l) {
  return std::visit(
      [](const auto& x) -> Result<CheckExprType> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ast::Literal::Numeric>) {
          // A dot or an exponent makes the number REAL: 1.5 and 1e3 are REAL, 10 is INTEGER.
          return x.text.find_first_of(".eE") != std::string::npos ? of(K::Real) : of(K::Integer);
        } else if constexpr (std::is_same_v<T, ast::Literal::String> || std::is_same_v<T, ast::Literal::CurrentDate> ||
                             std::is_same_v<T, ast::Literal::CurrentTime> ||
                             std::is_same_v<T, ast::Literal::CurrentTimestamp>) {
          return of(K::Text);
        } else if constexpr (std::is_same_v<T, ast::Literal::Blob>) {
          return of(K::Blob);
        } else if constexpr (std::is_same_v<T, ast::Literal::Null>) {
          return of(K::Null);
        } else if constexpr (std::is_same_v<T, ast::Literal::True> || std::is_same_v<T, ast::Literal::False>) {
          // Truth values are INTEGER, so they can be compared with numeric columns.
          return of(K::Integer);
        } else {
          // Reached by the remaining kinds of literal. Each of them must have a `text` member, or
          // this visitor does not compile.
          return Err(parse_error(fmt::format("cannot determine type of '{}' in CHECK constraint; use CAST", x.text)));
        }
      },
      l.v);
}

Result<CheckExprType> binary_type(const Expr::Binary& b, const Columns& cols, const Resolver& resolver) {
  if (is_arithmetic(b.op)) {
    const CheckExprType l = QTRY(resolve_check_expr_type(*b.lhs, cols, resolver));
    const CheckExprType r = QTRY(resolve_check_expr_type(*b.rhs, cols, resolver));
    // NULL is tested before the numeric rule, so NULL + 'x' has type NULL and is no error.
    if (l.kind == K::Null || r.kind == K::Null) return of(K::Null);
    // One REAL side makes the result REAL: INTEGER + REAL is REAL, INTEGER / INTEGER stays
    // INTEGER. ANY fails here, so an untyped column needs a CAST before it can be added.
    if (l.is_numeric() && r.is_numeric()) return l.kind == K::Real || r.kind == K::Real ? of(K::Real) : of(K::Integer);
    return Err(parse_error(
        fmt::format("arithmetic requires numeric types, got {} and {}", l.to_string(), r.to_string())));
  }
  if (is_comparison(b.op)) {
    const CheckExprType l = QTRY(resolve_check_expr_type(*b.lhs, cols, resolver));
    const CheckExprType r = QTRY(resolve_check_expr_type(*b.rhs, cols, resolver));
    QTRY_VOID(compare(l, r, "constraint"));
    // The outcome of a comparison is itself a number, which lets (a < b) = 1 pass.
    return of(K::Integer);
  }
  switch (b.op) {
    case Operator::And:
    case Operator::Or:
      // The sides are conditions, not values: they are searched for bad comparisons but need no
      // type of their own.
      QTRY_VOID(walk_condition(*b.lhs, cols, resolver));
      QTRY_VOID(walk_condition(*b.rhs, cols, resolver));
      return of(K::Integer);
    // The operands of these operators are not resolved; the operator alone fixes the type.
    case Operator::BitwiseAnd:
    case Operator::BitwiseOr:
    case Operator::LeftShift:
    case Operator::RightShift:
    case Operator::Modulus:
    case Operator::Is:
    case Operator::IsNot: return of(K::Integer);
    case Operator::Concat: return of(K::Text);
    default: return Err(untyped());
  }
}

// Looks for comparisons at any depth it can reach and checks the types on both sides. A node it
// does not know is accepted, so a bare column is a valid condition.
Result<void> walk_condition(const Expr& e, const Columns& cols, const Resolver& resolver) {
  if (const auto* b = e.as<Expr::Between>()) {
    const CheckExprType x = QTRY(resolve_check_expr_type(*b->lhs, cols, resolver));
    const CheckExprType lo = QTRY(resolve_check_expr_type(*b->start, cols, resolver));
    const CheckExprType hi = QTRY(resolve_check_expr_type(*b->end, cols, resolver));
    // Both bounds are held against the tested value, not against each other.
    QTRY_VOID(compare(x, lo, "BETWEEN"));
    return compare(x, hi, "BETWEEN");
  }
  if (const auto* b = e.as<Expr::Binary>()) {
    if (is_comparison(b->op)) {
      const CheckExprType l = QTRY(resolve_check_expr_type(*b->lhs, cols, resolver));
      const CheckExprType r = QTRY(resolve_check_expr_type(*b->rhs, cols, resolver));
      return compare(l, r, "constraint");
    }
    // AND, OR and the other operators that do not compare only pass the walk on to their sides; no
    // type is computed for the operator itself.
    QTRY_VOID(walk_condition(*b->lhs, cols, resolver));
    return walk_condition(*b->rhs, cols, resolver);
  }
  // Each part is walked on its own, and a WHEN is not compared with the base. Used as an operand,
  // a CASE has no type and needs a CAST.
  if (const auto* c = e.as<Expr::Case>()) {
    if (c->base) QTRY_VOID(walk_condition(**c->base, cols, resolver));
    for (const auto& [when, then] : c->when_then_pairs) {
      QTRY_VOID(walk_condition(*when, cols, resolver));
      QTRY_VOID(walk_condition(*then, cols, resolver));
    }
    if (c->else_expr) QTRY_VOID(walk_condition(**c->else_expr, cols, resolver));
    return {};
  }
  if (const auto* f = e.as<Expr::FunctionCall>()) {
    // Only the arguments are searched here. The function's own result type matters when the call
    // is an operand, and function_type finds it then.
    for (const auto& a : f->args) QTRY_VOID(walk_condition(*a, cols, resolver));
    return {};
  }
  if (const auto* in = e.as<Expr::InList>()) {
    const CheckExprType x = QTRY(resolve_check_expr_type(*in->lhs, cols, resolver));
    std::vector<CheckExprType> items;
    // Every item is resolved before the shortcut below, so an item without a type is an error even
    // when the left side is NULL or ANY.
    for (const auto& item : in->rhs) items.push_back(QTRY(resolve_check_expr_type(*item, cols, resolver)));
    if (x.kind == K::Null || x.kind == K::Any) return {};
    for (const auto& t : items) {
      if (t.kind == K::Null || t.kind == K::Any) continue;
      QTRY_VOID(compare(x, t, "IN list"));
    }
    return {};
  }
  if (const auto* p = e.as<Expr::Parenthesized>()) {
    // Takes a list of any length, whereas resolve_check_expr_type gives a type only to a single
    // parenthesized expression.
    for (const auto& x : p->exprs) QTRY_VOID(walk_condition(*x, cols, resolver));
    return {};
  }
  if (const auto* u = e.as<Expr::Unary>()) return walk_condition(*u->expr, cols, resolver);
  return {};
}

}  // namespace

bool CheckExprType::is_compatible_with(const CheckExprType& o) const {
  if (kind == K::Null || o.kind == K::Null || kind == K::Any || o.kind == K::Any) return true;
  // Has to come before the test for equal kinds: two different custom types share the kind Custom
  // and would otherwise match.
  if (kind == K::Custom || o.kind == K::Custom) return kind == o.kind && custom == o.custom;
  if (kind == o.kind) return true;
  return is_numeric() && o.is_numeric();
}

std::string CheckExprType::to_string() const {
  switch (kind) {
    case K::Integer: return "INTEGER";
    case K::Real: return "REAL";
    case K::Text: return "TEXT";
    case K::Blob: return "BLOB";
    case K::Any: return "ANY";
    case K::Null: return "NULL";
    case K::Custom: return custom;
  }
  return custom;
}

Result<CheckExprType> resolve_type_name(std::string_view name, const Resolver& resolver) {
  std::string current(name);
  // A domain names its base; a chain that comes back to a name ends as an
  // unknown type.
  for (size_t depth = 0; depth < 64; ++depth) {
    // The built-in words are tried first on each pass, so a type definition with one of these
    // names is not consulted. Matching is by whole word: "varchar" is not here and goes on to the
    // type definitions.
    for (auto [word, kind] : {std::pair{"int", K::Integer}, {"integer", K::Integer}, {"real", K::Real},
                              {"float", K::Real}, {"double", K::Real}, {"text", K::Text}, {"blob", K::Blob},
                              {"any", K::Any}}) {
      if (eq_ignore_ascii_case(current, word)) return of(kind);
    }
    auto def = resolver.schema().get_type_def_unchecked(current);
    if (!def) break;
    // A type that is not a domain ends the chain and is known by its key, which is what
    // is_compatible_with compares.
    if (!def->is_domain) return CheckExprType{K::Custom, schema::type_key(def->name)};
    // A domain hands over to its base for the next pass: with d2 based on d1 and d1 on int, the
    // third pass gives INTEGER.
    current = std::string(def->base_name());
  }
  // Reached by a missing definition and by a chain still unresolved after 64 passes. The message
  // carries the name first asked for, not the link where the search ended.
  return Err(parse_error(fmt::format("unknown type '{}' in CHECK constraint", name)));
}

Result<CheckExprType> resolve_check_expr_type(const Expr& e, const Columns& cols, const Resolver& resolver) {
  if (const auto* l = e.as<ast::Literal>()) return literal_type(*l);
  if (const auto* id = e.as<Expr::Id>()) return column_type(id->name.value, cols, resolver);
  if (const auto* n = e.as<Expr::Name>()) return column_type(n->name.value, cols, resolver);
  // Only the column part is used; the table qualifier is not compared here.
  if (const auto* q = e.as<Expr::Qualified>()) return column_type(q->column.value, cols, resolver);
  // The operand is not examined, so a cast gives a type to expressions that have none otherwise.
  if (const auto* c = e.as<Expr::Cast>()) {
    if (!c->type_name) {
      return Err(parse_error("cannot determine type of CAST in CHECK constraint; use CAST with explicit type"));
    }
    return resolve_type_name(c->type_name->name, resolver);
  }
  // A list of several expressions is not a single value and falls through to the error at the end.
  if (const auto* p = e.as<Expr::Parenthesized>(); p && p->exprs.size() == 1) {
    return resolve_check_expr_type(*p->exprs[0], cols, resolver);
  }
  if (e.is<Expr::IsNull>() || e.is<Expr::NotNull>()) return of(K::Integer);
  if (const auto* u = e.as<Expr::Unary>()) {
    // NOT and ~ give INTEGER whatever they are applied to, so the operand is not resolved.
    if (u->op == ast::UnaryOperator::Not || u->op == ast::UnaryOperator::BitwiseNot) return of(K::Integer);
    const CheckExprType t = QTRY(resolve_check_expr_type(*u->expr, cols, resolver));
    // A sign keeps the operand's type, so -1.5 stays REAL. ANY is refused, as in arithmetic.
    if (t.is_numeric() || t.kind == K::Null) return t;
    return Err(parse_error(fmt::format("unary minus/plus requires a numeric type, got {}", t.to_string())));
  }
  if (const auto* b = e.as<Expr::Binary>()) return binary_type(*b, cols, resolver);
  if (const auto* f = e.as<Expr::FunctionCall>()) return function_type(f->name.value, &f->args, cols, resolver);
  if (const auto* f = e.as<Expr::FunctionCallStar>()) return function_type(f->name.value, nullptr, cols, resolver);
  // BETWEEN, IN lists and CASE end here when they are used as values, although walk_condition
  // accepts them as conditions.
  return Err(untyped());
}

Result<void> validate_check_types_in_expr(const Expr& expr, const Columns& columns, const Resolver& resolver) {
  // The whole constraint is taken as a condition, so its outermost expression needs no type: CHECK
  // (a) passes for a column of any type.
  return walk_condition(expr, columns, resolver);
}

}  // namespace quarn_core::translate
