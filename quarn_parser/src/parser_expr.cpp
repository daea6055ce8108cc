// Expressions, operands, function calls and type names.
#include <charconv>
#include <string>

#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/select.h"
#include "quarn_parser/src/parser.h"
#include "quarn_parser/src/parser_tokens.h"
#include "quarn_parser/src/parser_try.h"

namespace quarn_parser::parser {

using error::Error;
using lexer::Token;
using enum token::TokenType;
using quarn_common::eq_ignore_ascii_case;
using ast::Expr;
using TT = token::TokenType;

namespace {

// Shared by the recursion check in parse_expr and the tree height checks in parse_expr_inner, so
// both limits report the same message.
Error depth_error() {
  return Error::parse_error("Expression tree is too large (maximum depth " + std::to_string(kMaxExprDepth) + ")");
}

// Infix and postfix precedence; -1 ends an expression.
int precedence(TT t) {
  switch (t) {
    case TK_OR: return 0;
    case TK_AND: return 1;
    // NOT is listed for its infix use, as in x NOT IN (...) or x NOT NULL.
    case TK_NOT: case TK_IS: case TK_MATCH: case TK_LIKE_KW: case TK_BETWEEN: case TK_IN:
    case TK_ISNULL: case TK_NOTNULL: case TK_NE: case TK_EQ:
      return 3;
    case TK_GT: case TK_LE: case TK_LT: case TK_GE: case TK_ARRAY_CONTAINS: case TK_ARRAY_OVERLAP:
      return 4;
    case TK_BITAND: case TK_BITOR: case TK_LSHIFT: case TK_RSHIFT: return 6;
    case TK_PLUS: case TK_MINUS: return 7;
    case TK_STAR: case TK_SLASH: case TK_REM: return 8;
    case TK_CONCAT: case TK_PTR: return 9;
    case TK_COLLATE: return 10;
    // A subscript binds tighter than the prefix signs, so -a[1] negates the element, while -a
    // COLLATE c applies the collation to the negated value (10 is below 11).
    case TK_LBRACKET: return 12;
    default: return -1;
  }
}

// Called only from the default branch of parse_expr_inner. A token that is given a precedence but
// neither a case there nor one here would silently become Concat.
ast::Operator binary_operator(TT t) {
  using O = ast::Operator;
  switch (t) {
    case TK_OR: return O::Or;
    case TK_AND: return O::And;
    case TK_NE: return O::NotEquals;
    case TK_EQ: return O::Equals;
    case TK_GT: return O::Greater;
    case TK_LE: return O::LessEquals;
    case TK_LT: return O::Less;
    case TK_GE: return O::GreaterEquals;
    case TK_ARRAY_CONTAINS: return O::ArrayContains;
    case TK_ARRAY_OVERLAP: return O::ArrayOverlap;
    case TK_BITAND: return O::BitwiseAnd;
    case TK_BITOR: return O::BitwiseOr;
    case TK_LSHIFT: return O::LeftShift;
    case TK_RSHIFT: return O::RightShift;
    case TK_PLUS: return O::Add;
    case TK_MINUS: return O::Subtract;
    case TK_STAR: return O::Multiply;
    case TK_SLASH: return O::Divide;
    case TK_REM: return O::Modulus;
    default: return O::Concat;
  }
}

// Tokens that can begin an expression, including the keywords usable as names. parse_expr_list
// stops quietly at anything else, which is how f() gets an empty argument list. DEFAULT is an
// operand but is not in the set, so only lists read by parse_nexpr_list accept it.
constexpr TokenSet kExprStart{TK_NOT,      TK_EXISTS,  TK_LP,     TK_CAST,    TK_ID,     TK_CTIME_KW,
                              TK_PLUS,     TK_MINUS,   TK_BITNOT, TK_INDEXED, TK_STRING, TK_JOIN_KW,
                              TK_NULL,     TK_BLOB,    TK_FLOAT,  TK_INTEGER, TK_VARIABLE, TK_CASE,
                              TK_LBRACKET, TK_EXPLAIN, TK_QUERY, TK_PLAN, TK_BEGIN, TK_DEFERRED,
                              TK_IMMEDIATE, TK_EXCLUSIVE, TK_END, TK_ROLLBACK, TK_SAVEPOINT,
                              TK_RELEASE, TK_IF, TK_TEMP, TK_ABORT, TK_ACTION, TK_AFTER, TK_ANALYZE,
                              TK_ASC, TK_ATTACH, TK_BEFORE, TK_BY, TK_CASCADE, TK_CONFLICT,
                              TK_DATABASE, TK_DESC, TK_DETACH, TK_EACH, TK_FAIL, TK_MATCH, TK_LIKE_KW,
                              TK_DO, TK_FOR, TK_IGNORE, TK_INITIALLY, TK_INSTEAD, TK_NO, TK_KEY,
                              TK_OF, TK_OFFSET, TK_PRAGMA, TK_RAISE, TK_RECURSIVE, TK_REPLACE,
                              TK_RESTRICT, TK_ROW, TK_ROWS, TK_TRIGGER, TK_VACUUM, TK_VIEW,
                              TK_VIRTUAL, TK_WITH, TK_NULLS, TK_FIRST, TK_LAST, TK_CURRENT,
                              TK_FOLLOWING, TK_PARTITION, TK_PRECEDING, TK_RANGE, TK_UNBOUNDED,
                              TK_EXCLUDE, TK_GROUPS, TK_OTHERS, TK_TIES, TK_ALWAYS, TK_MATERIALIZED,
                              TK_REINDEX, TK_RENAME, TK_CONCURRENT, TK_OPTIMIZE, TK_TYPE};

// This list and those below it only feed error reports. The accepted tokens are fixed by the
// switch or test at each use, so the two have to be changed together.
constexpr TT kNotFollowers[] = {TK_BETWEEN, TK_IN, TK_MATCH, TK_LIKE_KW, TK_NULL};
constexpr TT kOperandExpected[] = {TK_LP,     TK_CAST,    TK_CTIME_KW, TK_RAISE,   TK_ID,       TK_STRING,
                                   TK_INDEXED, TK_JOIN_KW, TK_NULL,    TK_BLOB,    TK_FLOAT,    TK_INTEGER,
                                   TK_VARIABLE, TK_NOT,    TK_BITNOT,  TK_PLUS,    TK_MINUS,    TK_EXISTS,
                                   TK_CASE,    TK_LBRACKET, TK_DEFAULT};
constexpr TT kCollateExpected[] = {TK_ID, TK_STRING};
constexpr TT kRaiseExpected[] = {TK_ROLLBACK, TK_ABORT, TK_FAIL};
constexpr TT kTermExpected[] = {TK_NULL, TK_BLOB, TK_STRING, TK_FLOAT, TK_INTEGER, TK_CTIME_KW};
constexpr TT kStringCallExpected[] = {TK_ID, TK_INDEXED, TK_JOIN_KW};
constexpr TT kOverExpected[] = {TK_LP, TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW};
constexpr TT kSignedExpected[] = {TK_FLOAT, TK_INTEGER, TK_PLUS, TK_MINUS};
constexpr TT kSizeExpected[] = {TK_RP, TK_COMMA};

// Builds the call node for array syntax, which is stored as ordinary calls to array, array_element
// and array_slice.
Expr make_call(std::string_view name, ExprList args) {
  Expr::FunctionCall call;
  call.name = ast::Name::from_bytes(name);
  call.args = std::move(args);
  return call;
}

}  // namespace

// ---- expressions ----

ParseResult<ExprBox> Parser::parse_expr(uint8_t prec) {
  if (++expr_depth_ > kMaxExprDepth) {
    --expr_depth_;
    return std::unexpected(depth_error());
  }
  auto r = parse_expr_inner(prec);
  --expr_depth_;
  return r;
}

ParseResult<ExprBox> Parser::guarded_expr_inner(uint8_t prec) { return parse_expr(prec); }

// Precedence climbing: an operand is read, then operators are folded onto it for as long as they
// bind at least as tightly as min_prec. On success expr_height_ holds the height of the returned
// tree, and callers must read it before they parse anything else.
ParseResult<ExprBox> Parser::parse_expr_inner(uint8_t min_prec) {
  ExprBox lhs = PTRY(parse_expr_operand());
  // Height is tracked apart from recursion depth because the loop can build a tall tree without
  // nesting calls: 1+1+1+1 adds one level on each turn while the depth stays flat.
  uint64_t h = expr_height_;
  if (h > kMaxExprDepth) return std::unexpected(depth_error());
  while (true) {
    const Token* t = PTRY(peek());
    if (!t) break;
    const int p = precedence(t->token_type);
    if (p < 0 || p < min_prec) break;
    const auto P = static_cast<uint8_t>(p);
    // Copied because the operator's text is still needed after its right operand has been read,
    // when t may no longer describe it.
    const Token op = *t;
    uint64_t nh = h;  // the greatest height among the parts of the new node
    Expr node;
    bool negated = false;
    TT form = op.token_type;
    // COLLATE is left unconsumed here because parse_collate eats the keyword itself. It takes a
    // name rather than an expression, so only the left side counts towards the height.
    if (form == TK_COLLATE) {
      auto name = PTRY(parse_collate());
      node = Expr::Collate{std::move(lhs), std::move(*name)};
    } else {
      PTRY(eat());
      if (form == TK_NOT) {
        const Token* n = PTRY(peek());
        if (!n) return std::unexpected(Error::unexpected_eof());
        switch (n->token_type) {
          case TK_BETWEEN: case TK_IN: case TK_MATCH: case TK_LIKE_KW: case TK_NULL: break;
          default: return std::unexpected(unexpected(*n, kNotFollowers));
        }
        // From here on x NOT LIKE y is handled as LIKE with negated set. The precedence stays that
        // of NOT, which equals that of each word allowed after it.
        form = n->token_type;
        negated = true;
        PTRY(eat());
      }
      switch (form) {
        // Reached only by way of NOT, since a bare NULL has no precedence and ends the loop before
        // this switch.
        case TK_NULL:  // NOT NULL
        case TK_NOTNULL: node = Expr::NotNull{std::move(lhs)}; break;
        case TK_ISNULL: node = Expr::IsNull{std::move(lhs)}; break;
        case TK_IS: {
          bool is_not = PTRY(eat_if(TK_NOT));
          if (PTRY(eat_if(TK_DISTINCT))) {
            PTRY(expect(TK_FROM));
            // DISTINCT FROM reverses the sense: a IS DISTINCT FROM b becomes IsNot, and a IS NOT
            // DISTINCT FROM b becomes Is.
            is_not = !is_not;
          }
          // One level above IS itself, which groups repeated comparisons to the left. x IS NOT
          // NULL also passes through here and becomes a binary IsNot with a NULL literal, not a
          // NotNull node.
          ExprBox rhs = PTRY(parse_expr(4));
          nh = std::max(nh, expr_height_);
          node = Expr::Binary{std::move(lhs), is_not ? ast::Operator::IsNot : ast::Operator::Is, std::move(rhs)};
          break;
        }
        case TK_MATCH:
        case TK_LIKE_KW: {
          ast::LikeOperator lop = ast::LikeOperator::Match;
          if (form == TK_LIKE_KW) {
            // The word is the token just consumed (after NOT when negated).
            std::string_view w = tok_.value;
            if (quarn_common::eq_ignore_ascii_case(w, "glob")) lop = ast::LikeOperator::Glob;
            else if (quarn_common::eq_ignore_ascii_case(w, "regexp")) lop = ast::LikeOperator::Regexp;
            else lop = ast::LikeOperator::Like;
          }
          ExprBox pattern = PTRY(parse_expr(P + 1));
          nh = std::max(nh, expr_height_);
          ast::OptExpr escape;
          // ESCAPE has no precedence of its own, so the pattern's parse stops in front of it.
          if (PTRY(eat_if(TK_ESCAPE))) {
            escape = PTRY(parse_expr(P + 1));
            nh = std::max(nh, expr_height_);
          }
          node = Expr::Like{std::move(lhs), negated, lop, std::move(pattern), std::move(escape)};
          break;
        }
        case TK_BETWEEN: {
          // Read at level 3, above AND at 1, so the AND that separates the bounds is left for the
          // expect below. In x BETWEEN 1 AND 2 AND y the upper bound stops at the second AND,
          // which then joins the whole test with y.
          ExprBox lo = PTRY(parse_expr(P));
          nh = std::max(nh, expr_height_);
          PTRY(expect(TK_AND));
          ExprBox hi = PTRY(parse_expr(P + 1));
          nh = std::max(nh, expr_height_);
          node = Expr::Between{std::move(lhs), negated, std::move(lo), std::move(hi)};
          break;
        }
        case TK_IN: {
          if (PTRY(eat_if(TK_LP))) {
            const Token* n = PTRY(peek());
            if (n && (n->token_type == TK_SELECT || n->token_type == TK_VALUES || n->token_type == TK_WITH)) {
              ast::Select sel = PTRY(parse_select());
              PTRY(expect(TK_RP));
              // A subquery's inner expressions do not add to the height, so whatever parse_select
              // left in expr_height_ is ignored.
              nh = std::max<uint64_t>(nh, 1);
              node = Expr::InSelect{std::move(lhs), negated, std::move(sel)};
            } else {
              ExprList list = PTRY(parse_expr_list());
              // Saved at once, because expr_height_ describes only the most recently parsed
              // expression or list.
              uint64_t lh = expr_height_;
              PTRY(expect(TK_RP));
              if (list.empty()) {
                // x IN () is false and x NOT IN () true, whatever x is.
                node = ast::Literal{ast::Literal::Numeric{negated ? "1" : "0"}};
                // The left side is dropped and the literal takes its place with height 1. The
                // continue skips the height step below, which is meant for nodes that wrap lhs.
                // Parameters in the dropped side have already been numbered and keep their
                // numbers.
                lhs = ExprBox(std::move(node));
                h = 1;
                continue;
              }
              nh = std::max(nh, lh);
              node = Expr::InList{std::move(lhs), negated, std::move(list)};
            }
          } else {
            // Without a parenthesis the right side is a name. A list after that name gives the
            // arguments of a table-valued function, as in x IN f(1, 2).
            ast::QualifiedName name = PTRY(parse_fullname(false));
            ExprList args;
            if (PTRY(eat_if(TK_LP))) {
              args = PTRY(parse_expr_list());
              nh = std::max(nh, expr_height_);
              PTRY(expect(TK_RP));
            }
            node = Expr::InTable{std::move(lhs), negated, std::move(name), std::move(args)};
          }
          break;
        }
        case TK_PTR: {
          ExprBox rhs = PTRY(parse_expr(P + 1));
          nh = std::max(nh, expr_height_);
          // Both arrows share one token type and are told apart by length: two characters is ->,
          // otherwise it is ->>.
          node = Expr::Binary{std::move(lhs),
                              op.value.size() == 2 ? ast::Operator::ArrowRight : ast::Operator::ArrowRightShift,
                              std::move(rhs)};
          break;
        }
        case TK_CONCAT: {
          ExprBox rhs = PTRY(parse_expr(P + 1));
          nh = std::max(nh, expr_height_);
          node = Expr::Binary{std::move(lhs), ast::Operator::Concat, std::move(rhs)};
          break;
        }
        case TK_LBRACKET: {
          // The brackets delimit the index, so parsing restarts at level 0 and any expression may
          // stand inside. a[1:2][3] loops twice and gives array_element(array_slice(a, 1, 2), 3).
          ExprBox index = PTRY(parse_expr(0));
          nh = std::max(nh, expr_height_);
          ExprList args;
          args.push_back(std::move(lhs));
          args.push_back(std::move(index));
          if (PTRY(eat_if(TK_COLON))) {
            ExprBox end = PTRY(parse_expr(0));
            nh = std::max(nh, expr_height_);
            PTRY(expect(TK_RBRACKET));
            args.push_back(std::move(end));
            node = make_call("array_slice", std::move(args));
          } else {
            PTRY(expect(TK_RBRACKET));
            node = make_call("array_element", std::move(args));
          }
          break;
        }
        default: {
          // The right side must bind tighter than the operator, which makes equal levels group to
          // the left. In 1 - 2 - 3 the right side is read at 8 and stops at the second minus (7),
          // giving (1 - 2) - 3; in 1 + 2 * 3 the star (8) still qualifies, giving 1 + (2 * 3).
          ExprBox rhs = PTRY(parse_expr(P + 1));
          nh = std::max(nh, expr_height_);
          node = Expr::Binary{std::move(lhs), binary_operator(form), std::move(rhs)};
          break;
        }
      }
    }
    // The new node stands one level above its tallest part. Checking on every turn stops a long
    // operator chain before the tree outgrows the limit, which matters to any code that walks the
    // tree recursively.
    h = nh + 1;
    if (h > kMaxExprDepth) return std::unexpected(depth_error());
    lhs = ExprBox(std::move(node));
  }
  expr_height_ = h;
  return lhs;
}

// Accepts an empty list, with height 0. The closing bracket is left to the caller, whose check
// also rejects whatever token made the list stop.
ParseResult<ExprList> Parser::parse_expr_list() {
  ExprList list;
  uint64_t h = 0;
  while (true) {
    const Token* t = PTRY(peek());
    if (!t || !kExprStart.contains(t->token_type)) break;
    list.push_back(PTRY(parse_expr(0)));
    h = std::max(h, expr_height_);
    if (!PTRY(eat_if(TK_COMMA))) break;
  }
  expr_height_ = h;
  return list;
}

// Unlike parse_expr_list this needs at least one expression, so () fails as an operand. The height
// left behind is that of the tallest entry.
ParseResult<ExprList> Parser::parse_nexpr_list() {
  // Lists are short (arguments, a VALUES row, an IN list): one block
  // instead of growing one, two, four.
  ExprList list;
  list.reserve(4);
  uint64_t h = 0;
  do {
    list.push_back(PTRY(parse_expr(0)));
    h = std::max(h, expr_height_);
  } while (PTRY(eat_if(TK_COMMA)));
  expr_height_ = h;
  return list;
}

ParseResult<std::optional<ast::Name>> Parser::parse_collate() {
  if (!PTRY(eat_if(TK_COLLATE))) return std::optional<ast::Name>();
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  if (t->token_type == TK_LBRACKET) return std::optional<ast::Name>(PTRY(parse_bracket_quoted_name()));
  if (t->token_type == TK_ID || t->token_type == TK_STRING || sets::kIdKeywords.contains(t->token_type)) {
    // Clearing peeked_ consumes the token that peek has already read, in place of a call to eat.
    peeked_ = false;
    return std::optional<ast::Name>(ast::Name::from_bytes(t->value));
  }
  return std::unexpected(unexpected(*t, kCollateExpected));
}

// ---- operands ----

ParseResult<uint32_t> Parser::number_variable(std::string_view v, std::optional<std::string>* name) {
  if (v == "?") return ++param_counter_;
  if (v[0] == '?') {
    std::string_view digits = v.substr(1);
    uint32_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Overflow is tested first to get its own message. The next test also catches trailing
    // characters, where from_chars succeeds but stops early.
    if (ec == std::errc::result_out_of_range)
      return std::unexpected(Error::custom("non-integer positional variable id: number too large to fit in target type"));
    if (ec != std::errc() || ptr != digits.data() + digits.size())
      return std::unexpected(Error::custom("non-integer positional variable id: invalid digit found in string"));
    if (n < 1 || n > kMaxVariableNumber)
      return std::unexpected(Error::custom("variable number must be between ?1 and ?250000"));
    // Raises the counter but never lowers it, so that later automatic numbers do not collide with
    // an explicit one: ?5 followed by ? gives 6, and ?2 after that leaves the counter at 6.
    param_counter_ = std::max(param_counter_, n);
    return n;
  }
  *name = std::string(v);
  auto [it, inserted] = named_params_.try_emplace(v, 0);
  if (inserted) it->second = ++param_counter_;
  return it->second;
}

ParseResult<ExprBox> Parser::parse_case() {
  PTRY(eat());  // CASE
  Expr::Case c;
  uint64_t h = 0;
  // Anything other than WHEN after CASE must be the base expression, as in CASE x WHEN 1 THEN ...
  // END.
  if (!PTRY(next_is(TK_WHEN))) {
    c.base = PTRY(parse_expr(0));
    h = std::max(h, expr_height_);
  }
  {
    const Token* t = PTRY(peek());
    if (!t) return std::unexpected(Error::unexpected_eof());
    // At least one WHEN is required. The expect call is made only when the token is wrong, so here
    // it serves to produce the error, and the loop below consumes the first real WHEN.
    if (t->token_type != TK_WHEN) PTRY(expect(TK_WHEN));
  }
  while (PTRY(eat_if(TK_WHEN))) {
    ExprBox cond = PTRY(parse_expr(0));
    h = std::max(h, expr_height_);
    PTRY(expect(TK_THEN));
    ExprBox res = PTRY(parse_expr(0));
    h = std::max(h, expr_height_);
    c.when_then_pairs.emplace_back(std::move(cond), std::move(res));
  }
  if (PTRY(eat_if(TK_ELSE))) {
    c.else_expr = PTRY(parse_expr(0));
    h = std::max(h, expr_height_);
  }
  PTRY(expect(TK_END));
  expr_height_ = h + 1;
  return ExprBox(std::in_place, std::move(c));
}

// Reads one operand together with its prefix operators, and leaves its height in expr_height_.
ParseResult<ExprBox> Parser::parse_expr_operand() {
  // The height of a leaf. Branches that parse nested expressions overwrite it and must set their
  // own value before returning.
  expr_height_ = 1;
  const Token* tp = PTRY(peek());
  if (!tp) return std::unexpected(Error::unexpected_eof());
  // Copied because its type and text are used after further tokens have been read.
  const Token t = *tp;
  switch (t.token_type) {
    case TK_NOT: case TK_MINUS: case TK_PLUS: case TK_BITNOT: {
      PTRY(eat());
      // At level 2 NOT covers comparisons but not AND: NOT a = b AND c means (NOT (a = b)) AND c.
      // At level 11 a sign takes only its operand and any subscript, so -a + b means (-a) + b.
      ExprBox operand = PTRY(parse_expr(t.token_type == TK_NOT ? 2 : 11));
      expr_height_ += 1;
      ast::UnaryOperator op = t.token_type == TK_NOT     ? ast::UnaryOperator::Not
                              : t.token_type == TK_MINUS ? ast::UnaryOperator::Negative
                              : t.token_type == TK_PLUS  ? ast::UnaryOperator::Positive
                                                         : ast::UnaryOperator::BitwiseNot;
      return ExprBox(std::in_place, Expr::Unary{op, std::move(operand)});
    }
    case TK_EXISTS: {
      PTRY(eat());
      PTRY(expect(TK_LP));
      ast::Select sel = PTRY(parse_select());
      PTRY(expect(TK_RP));
      // Parsing the select overwrote expr_height_. The subquery counts as a leaf, so the value is
      // put back to 1; the parenthesized subquery below does the same.
      expr_height_ = 1;
      return ExprBox(std::in_place, Expr::Exists{std::move(sel)});
    }
    case TK_LP: {
      PTRY(eat());
      const Token* n = PTRY(peek());
      if (n && (n->token_type == TK_WITH || n->token_type == TK_SELECT || n->token_type == TK_VALUES)) {
        ast::Select sel = PTRY(parse_select());
        PTRY(expect(TK_RP));
        expr_height_ = 1;
        return ExprBox(std::in_place, Expr::Subquery{std::move(sel)});
      }
      // (a) and (a, b) give the same node type, with one or more entries, so plain grouping stays
      // visible in the tree.
      ExprList list = PTRY(parse_nexpr_list());
      PTRY(expect(TK_RP));
      expr_height_ += 1;
      return ExprBox(std::in_place, Expr::Parenthesized{std::move(list)});
    }
    case TK_CAST: {
      PTRY(eat());
      PTRY(expect(TK_LP));
      ExprBox e = PTRY(parse_expr(0));
      // Kept before the type is read, because a size such as DECIMAL(10, 2) goes through
      // parse_signed and overwrites expr_height_.
      uint64_t h = expr_height_;
      PTRY(expect(TK_AS));
      std::optional<ast::Type> type = PTRY(parse_type());
      PTRY(expect(TK_RP));
      expr_height_ = h + 1;
      return ExprBox(std::in_place, Expr::Cast{std::move(e), std::move(type)});
    }
    case TK_RAISE: {
      PTRY(eat());
      PTRY(expect(TK_LP));
      const Token* n = PTRY(peek());
      if (!n) return std::unexpected(Error::unexpected_eof());
      Expr::Raise r;
      if (n->token_type == TK_IGNORE) {
        PTRY(eat());
        r.resolve = ast::ResolveType::Ignore;
      } else if (n->token_type == TK_STRING) {
        r.resolve = ast::ResolveType::Abort;
        r.message = PTRY(parse_expr(0));
      } else {
        r.resolve = PTRY(parse_raise_type());
        PTRY(expect(TK_COMMA));
        r.message = PTRY(parse_expr(0));
      }
      uint64_t h = expr_height_;
      PTRY(expect(TK_RP));
      // RAISE(IGNORE) has no message and counts as a leaf.
      expr_height_ = r.message ? h + 1 : 1;
      return ExprBox(std::in_place, std::move(r));
    }
    case TK_CTIME_KW: {
      PTRY(eat());
      // Starts as the timestamp, which remains when the word is neither current_date nor
      // current_time.
      ast::Literal lit{ast::Literal::CurrentTimestamp{}};
      if (quarn_common::eq_ignore_ascii_case(t.value, "current_date")) lit.v = ast::Literal::CurrentDate{};
      else if (quarn_common::eq_ignore_ascii_case(t.value, "current_time")) lit.v = ast::Literal::CurrentTime{};
      return ExprBox(std::in_place, std::move(lit));
    }
    case TK_NULL:
      PTRY(eat());
      return ExprBox(std::in_place, ast::Literal{ast::Literal::Null{}});
    case TK_BLOB:
      PTRY(eat());
      return ExprBox(std::in_place, ast::Literal{ast::Literal::Blob{std::string(t.value)}});
    case TK_FLOAT:
    case TK_INTEGER:
      PTRY(eat());
      // Numbers are kept as written, so no range or precision is lost at this point.
      return ExprBox(std::in_place, ast::Literal{ast::Literal::Numeric{std::string(t.value)}});
    case TK_VARIABLE: {
      PTRY(eat());
      ast::Variable var;
      var.index = PTRY(number_variable(t.value, &var.name));
      return ExprBox(std::in_place, std::move(var));
    }
    case TK_DEFAULT:
      PTRY(eat());
      return ExprBox(std::in_place, Expr::Default{});
    case TK_CASE: return parse_case();
    // Where an operand is expected, "[" opens a quoted name. A "[" after an operand is seen only
    // by the loop in parse_expr_inner, which treats it as a subscript.
    case TK_LBRACKET: {
      ast::Name first = PTRY(parse_bracket_quoted_name());
      if (PTRY(eat_if(TK_DOT))) {
        ast::Name second = PTRY(parse_nm());
        if (PTRY(eat_if(TK_DOT))) {
          ast::Name third = PTRY(parse_nm());
          return ExprBox(std::in_place, Expr::DoublyQualified{std::move(first), std::move(second), std::move(third)});
        }
        return ExprBox(std::in_place, Expr::Qualified{std::move(first), std::move(second)});
      }
      return ExprBox(std::in_place, Expr::Id{std::move(first)});
    }
    default: break;
  }
  if (!sets::kNameSet.contains(t.token_type)) return std::unexpected(unexpected(t, kOperandExpected));
  // The name path.
  PTRY(eat());
  const std::string_view x = t.value;
  // Only array directly followed by "[" is the constructor; elsewhere the word is an ordinary
  // name. An empty ARRAY[] gets height 0 from the list and ends at 1.
  if (quarn_common::eq_ignore_ascii_case(x, "array") && PTRY(next_is(TK_LBRACKET))) {
    PTRY(eat());
    ExprList elems = PTRY(parse_expr_list());
    PTRY(expect(TK_RBRACKET));
    expr_height_ += 1;
    return ExprBox(make_call("array", std::move(elems)));
  }
  const Token* n = PTRY(peek());
  if (n && n->token_type == TK_LP) {
    if (t.token_type == TK_STRING) {
      const size_t paren = tok_start_;
      // The string is placed directly before the parenthesis: with "(" at offset 10 and a
      // 3-character string, start is 7. The comparison keeps the unsigned subtraction from
      // wrapping.
      const size_t start = paren >= x.size() ? paren - x.size() : 0;
      return std::unexpected(Error::unexpected_token_at({start, x.size()}, paren, TK_STRING,
                                                        kStringCallExpected, n->value));
    }
    return parse_function_call(ast::Name::from_bytes(x));
  }
  if (n && n->token_type == TK_DOT) {
    PTRY(eat());
    // t.x, the usual form, is read straight into its node; s.t.x, seldom
    // written, moves the two names on into its own.
    ExprBox out(std::in_place, Expr::Qualified{});
    auto& q = *out->as<Expr::Qualified>();
    q.table.assign_bytes(x);
    PTRY(read_nm(q.column));
    if (PTRY(eat_if(TK_DOT))) {
      ast::Name third = PTRY(parse_nm());
      return ExprBox(Expr(Expr::DoublyQualified{std::move(q.table), std::move(q.column), std::move(third)}));
    }
    return out;
  }
  // Tested only after the call and dotted forms are ruled out, so a string token before a dot
  // serves as a name. For the same reason true and false become literals only when they stand
  // alone; t.true is a column.
  if (t.token_type == TK_STRING) return ExprBox(std::in_place, ast::Literal{ast::Literal::String{std::string(x)}});
  if (quarn_common::eq_ignore_ascii_case(x, "true")) return ExprBox(std::in_place, ast::Literal{ast::Literal::True{}});
  if (quarn_common::eq_ignore_ascii_case(x, "false")) return ExprBox(std::in_place, ast::Literal{ast::Literal::False{}});
  ExprBox out(std::in_place, Expr::Id{});
  out->as<Expr::Id>()->name.assign_bytes(x);
  return out;
}

// Only peeks before handing over, so parse_expr_operand reads the same token again. Signs are not
// accepted: -1 is refused here, and parse_signed is the reader that takes it.
ParseResult<ExprBox> Parser::parse_term() {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  switch (t->token_type) {
    case TK_CTIME_KW: case TK_STRING: case TK_NULL: case TK_BLOB: case TK_FLOAT: case TK_INTEGER:
      return parse_expr_operand();
    default: return std::unexpected(unexpected(*t, kTermExpected));
  }
}

// Also used by parse_resolve_type for OR clauses. The token is consumed only on a match, so on an
// error it is still pending.
ParseResult<ast::ResolveType> Parser::parse_raise_type() {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  switch (t->token_type) {
    case TK_ROLLBACK: peeked_ = false; return ast::ResolveType::Rollback;
    case TK_ABORT: peeked_ = false; return ast::ResolveType::Abort;
    case TK_FAIL: peeked_ = false; return ast::ResolveType::Fail;
    default: return std::unexpected(unexpected(*t, kRaiseExpected));
  }
}

// ---- function calls ----

ParseResult<ExprBox> Parser::parse_function_call(ast::Name name) {
  PTRY(eat());  // "("
  if (PTRY(eat_if(TK_STAR))) {
    PTRY(expect(TK_RP));
    ast::FunctionTail tail = PTRY(parse_filter_over());
    // With neither FILTER nor OVER the tail reports 0, so f(*) gets height 1.
    expr_height_ += 1;
    return ExprBox(std::in_place, Expr::FunctionCallStar{std::move(name), std::move(tail)});
  }
  Expr::FunctionCall call;
  call.name = std::move(name);
  call.distinctness = PTRY(parse_distinct());
  call.args = PTRY(parse_expr_list());
  uint64_t h = expr_height_;
  call.order_by = PTRY(parse_order_by());
  // Consulted only when ORDER BY terms were read; otherwise expr_height_ need not describe
  // anything that belongs to this call.
  if (!call.order_by.empty()) h = std::max(h, expr_height_);
  PTRY(expect(TK_RP));
  call.within_group = PTRY(parse_within_group());
  h = std::max(h, expr_height_);
  call.filter_over = PTRY(parse_filter_over());
  h = std::max(h, expr_height_);
  expr_height_ = h + 1;
  return ExprBox(std::in_place, std::move(call));
}

ParseResult<std::vector<ast::SortedColumn>> Parser::parse_within_group() {
  // Zero stands for an absent clause, so the caller can take the maximum without testing whether
  // WITHIN GROUP was there.
  expr_height_ = 0;
  if (!PTRY(eat_if(TK_WITHIN))) return std::vector<ast::SortedColumn>();
  PTRY(expect(TK_GROUP));
  PTRY(expect(TK_LP));
  auto ob = PTRY(parse_order_by());
  if (ob.empty()) return std::unexpected(Error::custom("WITHIN GROUP requires an ORDER BY clause"));
  PTRY(expect(TK_RP));
  return ob;
}

// FILTER has to come before OVER. Both are optional, and expr_height_ ends as the greater of their
// two heights, or 0 when neither is present.
ParseResult<ast::FunctionTail> Parser::parse_filter_over() {
  expr_height_ = 0;
  ast::FunctionTail tail;
  uint64_t f = 0;
  if (PTRY(eat_if(TK_FILTER))) {
    PTRY(expect(TK_LP));
    PTRY(expect(TK_WHERE));
    tail.filter_clause = PTRY(parse_expr(0));
    f = expr_height_;
    PTRY(expect(TK_RP));
  }
  // The filter's height is safe in f; clearing the field keeps it from being mistaken for that of
  // the window.
  expr_height_ = 0;
  uint64_t w = 0;
  if (PTRY(eat_if(TK_OVER))) {
    const Token* t = PTRY(peek());
    if (!t) return std::unexpected(Error::unexpected_eof());
    if (t->token_type == TK_LP) {
      PTRY(eat());
      ast::Window win = PTRY(parse_window());
      w = expr_height_;
      PTRY(expect(TK_RP));
      tail.over_clause = ast::Over{std::move(win)};
    } else if (sets::kNameSet.contains(t->token_type)) {
      // OVER w only names a window and holds no expressions, so its height stays 0.
      tail.over_clause = ast::Over{PTRY(parse_nm())};
    } else {
      return std::unexpected(unexpected(*t, kOverExpected));
    }
  }
  expr_height_ = std::max(f, w);
  return tail;
}

// ---- type names ----

ParseResult<std::string> Parser::parse_type_word(const Token& t) {
  // A bracketed word keeps its brackets, as a quoted word keeps its quotes:
  // the declared type is the text as written and must read back the same.
  if (t.token_type == TK_LBRACKET) return "[" + PTRY(parse_bracket_quoted_name()).value + "]";
  peeked_ = false;
  return std::string(t.value);
}

// Returns an empty optional, consuming nothing, when no type word follows, as for a column
// declared without a type. Otherwise reads the words, an optional size and then any [] suffixes,
// in that order.
ParseResult<std::optional<ast::Type>> Parser::parse_type() {
  // Must run straight after a peek, because for "[" it looks at the input just past the token. In
  // INT[] the next character is "]", so the bracket is an array suffix; in [my type] it opens a
  // quoted word.
  auto is_type_word = [&](const Token* t) {
    if (!t) return false;
    if (t->token_type == TK_ID || t->token_type == TK_STRING || sets::kIdKeywords.contains(t->token_type))
      return true;
    if (t->token_type == TK_LBRACKET) {
      std::string_view in = lexer_.input();
      return !(lexer_.offset() < in.size() && in[lexer_.offset()] == ']');
    }
    return false;
  };
  const Token* t = PTRY(peek());
  if (!is_type_word(t)) return std::optional<ast::Type>();
  ast::Type type;
  type.name = PTRY(parse_type_word(*t));
  if ((quarn_common::eq_ignore_ascii_case(type.name, "struct") || quarn_common::eq_ignore_ascii_case(type.name, "union")) && PTRY(next_is(TK_LP))) {
    // Zero means that this type is not inside a field list, where inline STRUCT and UNION are
    // refused. parse_type_field_list raises the count before it reads its fields, which is what
    // lets nested ones through.
    if (type_nesting_ == 0) {
      return std::unexpected(Error::parse_error(
          "inline STRUCT/UNION column types are not supported; use CREATE TYPE to define a named type "
          "first, then use the type name in the column definition"));
    }
    PTRY(parse_type_field_list());
  }
  // Joins names of several words with one space each, whatever spacing the source had, so DOUBLE
  // PRECISION becomes a single name.
  while (true) {
    t = PTRY(peek());
    if (!is_type_word(t)) break;
    std::string word = PTRY(parse_type_word(*t));
    type.name += ' ';
    type.name += word;
  }
  // One number, as in VARCHAR(10), gives MaxSize; two, as in DECIMAL(10, 2), give Pair.
  if (PTRY(eat_if(TK_LP))) {
    ExprBox first = PTRY(parse_signed());
    const Token* n = PTRY(peek());
    if (!n) return std::unexpected(Error::unexpected_eof());
    if (n->token_type == TK_RP) {
      PTRY(eat());
      type.size = ast::TypeSize{ast::TypeSize::MaxSize{std::move(first)}};
    } else if (n->token_type == TK_COMMA) {
      PTRY(eat());
      ExprBox second = PTRY(parse_signed());
      PTRY(expect(TK_RP));
      type.size = ast::TypeSize{ast::TypeSize::Pair{std::move(first), std::move(second)}};
    } else {
      return std::unexpected(unexpected(*n, kSizeExpected));
    }
  }
  // Each [] pair adds one dimension, so INT[][] ends with 2.
  while (PTRY(eat_if(TK_LBRACKET))) {
    PTRY(expect(TK_RBRACKET));
    ++type.array_dimensions;
  }
  return std::optional<ast::Type>(std::move(type));
}

ParseResult<std::vector<ast::TypeField>> Parser::parse_type_field_list() {
  if (++type_nesting_ > kMaxTypeNesting) {
    // Lowered by hand because the guard object below does not exist yet on this path.
    --type_nesting_;
    return std::unexpected(Error::parse_error("STRUCT/UNION nesting depth exceeds maximum (32)"));
  }
  // Lowers the count on every way out, including the early returns hidden in PTRY. Without it a
  // failed parse would leave type_nesting_ raised, and a later top-level STRUCT would no longer be
  // refused.
  struct Lower {
    uint32_t& n;
    ~Lower() { --n; }
  } lower{type_nesting_};
  PTRY(expect(TK_LP));
  std::vector<ast::TypeField> fields;
  do {
    ast::TypeField f;
    f.name = PTRY(parse_nm());
    auto type = PTRY(parse_type());
    if (!type) return std::unexpected(Error::parse_error("expected type after field name in STRUCT/UNION"));
    f.field_type = std::move(*type);
    fields.push_back(std::move(f));
  } while (PTRY(eat_if(TK_COMMA)));
  PTRY(expect(TK_RP));
  return fields;
}

// Reads a number with an optional sign. Only one operand is taken, so in VARCHAR(10 + 2) the plus
// is left over and parse_type reports it.
ParseResult<ExprBox> Parser::parse_signed() {
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  switch (t->token_type) {
    case TK_PLUS: case TK_MINUS: case TK_FLOAT: case TK_INTEGER: break;
    default: return std::unexpected(unexpected(*t, kSignedExpected));
  }
  ExprBox e = PTRY(parse_expr_operand());
  // The operand after a sign is parsed generally, so it may turn out to be anything. -5 passes,
  // while -x and - -5 fail because the inner node is not a numeric literal.
  if (const auto* u = e->as<Expr::Unary>()) {
    const auto* lit = u->expr->as<ast::Literal>();
    if (!lit || !std::holds_alternative<ast::Literal::Numeric>(lit->v))
      return std::unexpected(Error::custom("Expected a numeric literal after unary operator"));
  }
  return e;
}

}  // namespace quarn_parser::parser
