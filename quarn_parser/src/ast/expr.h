/*
 * Models an SQL expression as a tree of Expr nodes, where the variant v says which form a node has
 * and Box<Expr> members own its children. Copying a node therefore copies its whole subtree, and
 * comparing two nodes walks both trees. The parser's forms refer to things by name, while resolved
 * forms such as Column and SubqueryResult refer to them by planner id. The QAST macros list the
 * members of each form for the debug printer, and the kNames tables hold the variant names in the
 * order of the alternatives. Nested queries are held by value, so select.h has to come before Expr
 * is defined.
 */
#pragma once
// Expression nodes: the parse forms built by the parser and the resolved
// forms the compilers substitute once names are bound.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_parser/src/ast/box.h"
#include "quarn_common/resolve_type.h"
#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/node_fields.h"
#include "quarn_parser/src/ast/select.h"
#include "quarn_parser/src/ast/window.h"

namespace quarn_parser::ast {

// The conflict-resolution action is shared with the engine's errors, which
// sit below the syntax tree.
using quarn_common::ResolveType;
using quarn_common::resolve_type_name;

// Equality is by written text, not by value: Numeric "1.0" and Numeric "1.00" differ, and so do
// Blob "ab" and Blob "AB".
struct Literal {
  // Text-carrying variants keep the text exactly as written: a numeric
  // literal unconverted, a string with its apostrophes and doubled inner
  // apostrophes, a blob as its hex digits only.
  struct Numeric { std::string text; QAST_TUPLE(text) bool operator==(const Numeric&) const = default; };
  struct String { std::string text; QAST_TUPLE(text) bool operator==(const String&) const = default; };
  struct Blob { std::string text; QAST_TUPLE(text) bool operator==(const Blob&) const = default; };
  struct Keyword { std::string text; QAST_TUPLE(text) bool operator==(const Keyword&) const = default; };
  // The forms without text carry no data, so two of the same kind are equal. This is equality of
  // trees: Null equals Null here, unlike in SQL.
  struct Null { QAST_UNIT() bool operator==(const Null&) const = default; };
  struct True { QAST_UNIT() bool operator==(const True&) const = default; };
  struct False { QAST_UNIT() bool operator==(const False&) const = default; };
  struct CurrentDate { QAST_UNIT() bool operator==(const CurrentDate&) const = default; };
  struct CurrentTime { QAST_UNIT() bool operator==(const CurrentTime&) const = default; };
  struct CurrentTimestamp { QAST_UNIT() bool operator==(const CurrentTimestamp&) const = default; };
  using Kind = std::variant<Numeric, String, Blob, Keyword, Null, True, False, CurrentDate, CurrentTime,
                            CurrentTimestamp>;
  // Must follow the order of Kind, so that v.index() picks the right name: a Blob has index 2 and
  // kNames[2] is "Blob".
  static constexpr const char* kNames[] = {"Numeric", "String",      "Blob",        "Keyword",
                                           "Null",    "True",        "False",       "CurrentDate",
                                           "CurrentTime", "CurrentTimestamp"};
  Kind v;
  bool operator==(const Literal&) const = default;
};

// ast_debug.h declares this enum ahead of its definition with the same uint8_t base; both must
// change together, or code that sees both will not compile.
enum class Operator : uint8_t {
  Add,
  And,
  ArrowRight,
  ArrowRightShift,
  BitwiseAnd,
  BitwiseOr,
  BitwiseNot,
  Concat,
  Equals,
  Divide,
  Greater,
  GreaterEquals,
  Is,
  IsNot,
  LeftShift,
  Less,
  LessEquals,
  Modulus,
  Multiply,
  NotEquals,
  Or,
  RightShift,
  Subtract,
  ArrayContains,
  ArrayOverlap,
};

// BitwiseNot exists in Operator too. The enums are scoped, so the two are distinct types and
// cannot be mixed up without a cast.
enum class UnaryOperator : uint8_t { BitwiseNot, Negative, Not, Positive };
enum class LikeOperator : uint8_t { Glob, Like, Match, Regexp };

// A bound parameter.
struct Variable {
  uint32_t index = 1;                   // 1-based, never 0
  std::optional<std::string> name;      // :x, @x, $x with the prefix; absent for ? and ?NNN
  // Takes part in equality: two uses of the same parameter differ once only one of them has its
  // type set.
  std::optional<std::string> col_type;  // set by later compilation stages
  QAST_RECORD(Variable, index, name, col_type)
  bool operator==(const Variable&) const = default;
};

// The sizes are expressions rather than numbers. The comparisons are only declared here because
// Expr is still incomplete at this point and comparing the boxed sizes needs its definition.
struct TypeSize {
  struct MaxSize { Box<Expr> size; QAST_TUPLE(size) bool operator==(const MaxSize&) const; };
  // type(n, m); shown as TypeSize in debug text.
  struct Pair { Box<Expr> first; Box<Expr> second; QAST_TUPLE(first, second) bool operator==(const Pair&) const; };
  using Kind = std::variant<MaxSize, Pair>;
  static constexpr const char* kNames[] = {"MaxSize", "TypeSize"};
  Kind v;
  bool operator==(const TypeSize&) const;
};

// A column or cast type; names compare byte for byte (case-sensitive). The
// name holds the type's words joined by one blank, each as written: quoted
// words keep their quotes and bracketed words their brackets.
struct Type {
  std::string name;
  std::optional<TypeSize> size;
  uint32_t array_dimensions = 0;
  QAST_RECORD(Type, name, size, array_dimensions)
  bool operator==(const Type&) const;
};

// Reference-counted text shared between copies of a planned tree.
struct SharedText {
  // Both constructors set this, so str() and the comparison dereference it without a check. A
  // moved-from SharedText holds null and may only be assigned to or destroyed.
  std::shared_ptr<const std::string> text;
  SharedText() : text(std::make_shared<const std::string>()) {}
  explicit SharedText(std::string s) : text(std::make_shared<const std::string>(std::move(s))) {}
  const std::string& str() const { return *text; }
  // Compares the characters, not the pointers, so texts built separately still match.
  bool operator==(const SharedText& o) const { return *text == *o.text; }
};

// How a planned subquery delivers its result (set by the planner only).
struct SubqueryType {
  struct Exists { size_t result_reg = 0; QAST_FIELDS(result_reg) bool operator==(const Exists&) const = default; };
  struct RowValue {
    size_t result_reg_start = 0;
    size_t num_regs = 0;
    QAST_FIELDS(result_reg_start, num_regs)
    bool operator==(const RowValue&) const = default;
  };
  struct In {
    size_t cursor_id = 0;
    SharedText affinity_str;  // shared, not duplicated, by copies
    QAST_FIELDS(cursor_id, affinity_str)
    bool operator==(const In&) const = default;
  };
  using Kind = std::variant<Exists, RowValue, In>;
  static constexpr const char* kNames[] = {"Exists", "RowValue", "In"};
  Kind v;
  bool operator==(const SubqueryType&) const = default;
};

// A StructField index has the full range of size_t, while a UnionVariant tag is one byte and so
// ends at 255.
struct FieldAccessResolution {
  struct StructField { size_t field_index = 0; QAST_FIELDS(field_index) bool operator==(const StructField&) const = default; };
  struct UnionVariant { uint8_t tag_index = 0; QAST_FIELDS(tag_index) bool operator==(const UnionVariant&) const = default; };
  using Kind = std::variant<StructField, UnionVariant>;
  static constexpr const char* kNames[] = {"StructField", "UnionVariant"};
  Kind v;
  bool operator==(const FieldAccessResolution&) const = default;
};

struct Expr {
  struct Between {
    Box<Expr> lhs;
    // Set for the negated form, x NOT BETWEEN a AND b, so negation needs no Unary node around it.
    // The underscore is there because not is an operator word in C++.
    bool not_ = false;
    Box<Expr> start;
    Box<Expr> end;
    QAST_FIELDS(lhs, not_, start, end)
    bool operator==(const Between&) const = default;
  };
  // a + b * c becomes a Binary with Add whose rhs is a Binary with Multiply. A default-made Binary
  // has two empty boxes, which must be filled before anything dereferences them.
  struct Binary {
    Box<Expr> lhs;
    Operator op = Operator::Add;
    Box<Expr> rhs;
    QAST_TUPLE(lhs, op, rhs)
    bool operator==(const Binary&) const = default;
  };
  struct Register { size_t reg = 0; QAST_TUPLE(reg) bool operator==(const Register&) const = default; };
  // CASE x WHEN 1 THEN 'a' ELSE 'b' END has x as base, the single pair (1, 'a') and 'b' as
  // else_expr. CASE WHEN c THEN ... has no base.
  struct Case {
    OptExpr base;
    std::vector<std::pair<Box<Expr>, Box<Expr>>> when_then_pairs;
    OptExpr else_expr;
    QAST_FIELDS(base, when_then_pairs, else_expr)
    bool operator==(const Case&) const = default;
  };
  struct Cast {
    Box<Expr> expr;
    std::optional<Type> type_name;
    QAST_FIELDS(expr, type_name)
    bool operator==(const Cast&) const = default;
  };
  struct Collate {
    Box<Expr> expr;
    // The ast:: prefix keeps this the identifier type, since Expr also has a nested Name.
    ast::Name collation;
    QAST_TUPLE(expr, collation)
    bool operator==(const Collate&) const = default;
  };
  // Written main.t.a. The shorter t.a is a Qualified and a lone a is an Id, so code that handles
  // unresolved column names has to look at all three.
  struct DoublyQualified {
    ast::Name schema;
    ast::Name table;
    ast::Name column;
    QAST_TUPLE(schema, table, column)
    bool operator==(const DoublyQualified&) const = default;
  };
  // Held by value, so Select must be complete here. For that reason select.h can only declare Expr
  // ahead and must not depend on this header for its definition.
  struct Exists { ast::Select select; QAST_TUPLE(select) bool operator==(const Exists&) const = default; };
  struct FieldAccess {
    Box<Expr> base;
    ast::Name field;
    // Part of equality, so an access that has been resolved no longer equals the same access
    // before resolution.
    std::optional<FieldAccessResolution> resolved;
    QAST_FIELDS(base, field, resolved)
    bool operator==(const FieldAccess&) const = default;
  };
  struct FunctionCall {
    ast::Name name;
    std::optional<Distinctness> distinctness;
    ExprList args;
    // An ordering inside the argument list, f(a ORDER BY b), is kept apart from f(a) WITHIN GROUP
    // (ORDER BY b), which fills within_group.
    std::vector<SortedColumn> order_by;
    std::vector<SortedColumn> within_group;
    FunctionTail filter_over;
    QAST_FIELDS(name, distinctness, args, order_by, within_group, filter_over)
    bool operator==(const FunctionCall&) const = default;
  };
  // A type of its own so that count(*) stays distinct from count(), which is a FunctionCall with
  // empty args.
  struct FunctionCallStar {
    ast::Name name;
    FunctionTail filter_over;
    QAST_FIELDS(name, filter_over)
    bool operator==(const FunctionCallStar&) const = default;
  };
  // Name ignores quotes when comparing, so Id "a" equals Id a, but the text is case-sensitive: A
  // and a differ.
  struct Id { ast::Name name; QAST_TUPLE(name) bool operator==(const Id&) const = default; };
  // Refers to the table by planner id and to the column by position. PlanContext turns both back
  // into text, and yields nothing for an id outside the table sets it was given.
  struct Column {
    std::optional<size_t> database;
    TableInternalId table;
    size_t column = 0;
    bool is_rowid_alias = false;
    QAST_FIELDS(database, table, column, is_rowid_alias)
    bool operator==(const Column&) const = default;
  };
  struct RowId {
    std::optional<size_t> database;
    TableInternalId table;
    QAST_FIELDS(database, table)
    bool operator==(const RowId&) const = default;
  };
  // The right side decides which of the three IN forms applies: x IN (1, 2) is an InList, x IN
  // (SELECT ...) an InSelect, and x IN t or x IN t(1) an InTable, the latter with 1 in args.
  struct InList {
    Box<Expr> lhs;
    bool not_ = false;
    ExprList rhs;
    QAST_FIELDS(lhs, not_, rhs)
    bool operator==(const InList&) const = default;
  };
  struct InSelect {
    Box<Expr> lhs;
    bool not_ = false;
    ast::Select rhs;
    QAST_FIELDS(lhs, not_, rhs)
    bool operator==(const InSelect&) const = default;
  };
  struct InTable {
    Box<Expr> lhs;
    bool not_ = false;
    QualifiedName rhs;
    ExprList args;
    QAST_FIELDS(lhs, not_, rhs, args)
    bool operator==(const InTable&) const = default;
  };
  struct IsNull { Box<Expr> expr; QAST_TUPLE(expr) bool operator==(const IsNull&) const = default; };
  // One form for four operators, told apart by op: a NOT GLOB b has not_ set and op Glob.
  struct Like {
    Box<Expr> lhs;
    bool not_ = false;
    LikeOperator op = LikeOperator::Like;
    Box<Expr> rhs;
    OptExpr escape;
    QAST_FIELDS(lhs, not_, op, rhs, escape)
    bool operator==(const Like&) const = default;
  };
  // The opposite of IsNull is a separate type, not a flag as in Between, InList or Like.
  struct NotNull { Box<Expr> expr; QAST_TUPLE(expr) bool operator==(const NotNull&) const = default; };
  // Parentheses stay in the tree, so (a) and a are not equal; code that wants to ignore them must
  // unwrap the single element. Several elements form a row value such as (a, b).
  struct Parenthesized { ExprList exprs; QAST_TUPLE(exprs) bool operator==(const Parenthesized&) const = default; };
  struct Qualified {
    ast::Name table;
    ast::Name column;
    QAST_TUPLE(table, column)
    bool operator==(const Qualified&) const = default;
  };
  struct Raise {
    ResolveType resolve = ResolveType::Abort;
    // Optional because RAISE(IGNORE) takes no message.
    OptExpr message;
    QAST_TUPLE(resolve, message)
    bool operator==(const Raise&) const = default;
  };
  struct Subquery { ast::Select select; QAST_TUPLE(select) bool operator==(const Subquery&) const = default; };
  struct Unary {
    UnaryOperator op = UnaryOperator::Negative;
    Box<Expr> expr;
    QAST_TUPLE(op, expr)
    bool operator==(const Unary&) const = default;
  };
  // Holds the subquery's id and no Select, so copying this node does not copy the query.
  struct SubqueryResult {
    TableInternalId subquery_id;
    OptExpr lhs;
    bool not_in = false;
    SubqueryType query_type;
    QAST_FIELDS(subquery_id, lhs, not_in, query_type)
    bool operator==(const SubqueryResult&) const = default;
  };
  struct Default { QAST_UNIT() bool operator==(const Default&) const = default; };
  struct Array { ExprList elements; QAST_FIELDS(elements) bool operator==(const Array&) const = default; };
  struct Subscript {
    Box<Expr> base;
    Box<Expr> index;
    QAST_FIELDS(base, index)
    bool operator==(const Subscript&) const = default;
  };
  // A name taken as a word (PRAGMA values). Declared last: inside Expr the
  // word Name means this variant from here on.
  struct Name { ast::Name name; QAST_TUPLE(name) bool operator==(const Name&) const = default; };

  using Kind = std::variant<Between, Binary, Register, Case, Cast, Collate, DoublyQualified, Exists, FieldAccess,
                            FunctionCall, FunctionCallStar, Id, Column, RowId, InList, InSelect, InTable, IsNull,
                            Like, ast::Literal, Name, NotNull, Parenthesized, Qualified, Raise, Subquery, Unary,
                            ast::Variable, SubqueryResult, Default, Array, Subscript>;
  // A new alternative needs its name at the same position here as in Kind: Id is alternative 11,
  // counted from 0, and kNames[11] is "Id".
  static constexpr const char* kNames[] = {
      "Between",  "Binary",        "Register",  "Case",      "Cast",           "Collate",
      "DoublyQualified", "Exists", "FieldAccess", "FunctionCall", "FunctionCallStar", "Id",
      "Column",   "RowId",         "InList",    "InSelect",  "InTable",        "IsNull",
      "Like",     "Literal",       "Name",      "NotNull",   "Parenthesized",  "Qualified",
      "Raise",    "Subquery",      "Unary",     "Variable",  "SubqueryResult", "Default",
      "Array",    "Subscript"};

  Kind v;

  // The variant's own default would be its first alternative, a Between with empty boxes. Default
  // has no children, so a fresh Expr can be copied, compared and printed.
  Expr() : v(Default{}) {}
  // Excluding Expr itself leaves copies and moves to the ordinary constructors. An alternative
  // converts to Expr, and an Expr to Box<Expr>, but C++ does not chain the two implicitly: to fill
  // a Box<Expr> from an Id, make the Expr first.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Expr> && is_variant_alternative<std::remove_cvref_t<T>, Kind>::value)
  Expr(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit from any variant

  template <class T> bool is() const { return std::holds_alternative<T>(v); }
  // Null when the node has another form. The pointer leads into this node and dangles once v takes
  // on another alternative.
  template <class T> const T* as() const { return std::get_if<T>(&v); }
  template <class T> T* as() { return std::get_if<T>(&v); }

  bool operator==(const Expr&) const = default;

  // Convenience constructors for code that builds trees.
  static Expr id(std::string_view name) { return Id{ast::Name::from_string(name)}; }
  static Expr numeric(std::string text) { return ast::Literal{ast::Literal::Numeric{std::move(text)}}; }
  // Expects the apostrophes already in place, as in 'it''s', and stores the text unchecked.
  // Name::as_literal() produces this form.
  static Expr string(std::string quoted_text) { return ast::Literal{ast::Literal::String{std::move(quoted_text)}}; }
  // Moves each operand into a box of its own and adds no Parenthesized node; wrap an operand with
  // parenthesized() where the grouping has to show.
  static Expr binary(Expr lhs, Operator op, Expr rhs) { return Binary{std::move(lhs), op, std::move(rhs)}; }
  static Expr parenthesized(Expr e) {
    Parenthesized p;
    // Appended rather than given in an initializer list, which would copy the subtree instead of
    // moving it.
    p.exprs.emplace_back(std::move(e));
    return p;
  }
};

}  // namespace quarn_parser::ast
