// SQL text of expressions and queries.
#include <string>

#include "quarn_parser/src/ast/sql_writer_impl.h"

namespace quarn_parser::ast {

namespace {

// Binding strength as the parser reads it; higher binds tighter. Levels 2
// and 11 are the operand levels of prefix NOT and of prefix - + ~.
constexpr int kPrecNot = 2;
// Shared by the equality operators and by the BETWEEN, IN, LIKE and null-test forms. An operand
// slot that must not take another of these bare asks for kPrecCompare + 1.
constexpr int kPrecCompare = 3;
constexpr int kPrecCollate = 10;
constexpr int kPrecUnary = 11;
constexpr int kPrecSubscript = 12;
// Level of names, calls, unsigned literals and bracketed forms. A slot that asks for it, as the
// base of a field access does, puts parentheses around anything weaker.
constexpr int kPrecAtom = 13;

// Or has level 0, the default min_prec of expr, so an OR at the top or between delimiters gets no
// parentheses. Only the order of the levels counts, and operators that share a level group from
// the left.
int operator_prec(Operator op) {
  switch (op) {
    case Operator::Or: return 0;
    case Operator::And: return 1;
    case Operator::Is:
    case Operator::IsNot:
    case Operator::Equals:
    case Operator::NotEquals: return 3;
    case Operator::Greater:
    case Operator::GreaterEquals:
    case Operator::Less:
    case Operator::LessEquals:
    case Operator::ArrayContains:
    case Operator::ArrayOverlap: return 4;
    case Operator::BitwiseAnd:
    case Operator::BitwiseOr:
    case Operator::BitwiseNot:
    case Operator::LeftShift:
    case Operator::RightShift: return 6;
    case Operator::Add:
    case Operator::Subtract: return 7;
    case Operator::Multiply:
    case Operator::Divide:
    case Operator::Modulus: return 8;
    case Operator::Concat:
    case Operator::ArrowRight:
    case Operator::ArrowRightShift: return 9;
  }
  return kPrecAtom;
}

// Looks at the root node alone; the children get their own check when expr writes them. For a + b
// the answer is 7, which is below the 8 that a Multiply asks of its left operand, so the sum is
// wrapped there.
int expr_prec(const Expr& e) {
  return std::visit(
      [](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Expr::Binary>) {
          return operator_prec(x.op);
        } else if constexpr (std::is_same_v<T, Expr::Between> || std::is_same_v<T, Expr::Like> ||
                             std::is_same_v<T, Expr::InList> || std::is_same_v<T, Expr::InSelect> ||
                             std::is_same_v<T, Expr::InTable> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::NotNull>) {
          return kPrecCompare;
        } else if constexpr (std::is_same_v<T, Expr::Collate>) {
          return kPrecCollate;
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          // Prefix NOT binds more weakly than the comparisons, unlike the signs and ~. NOT a = b
          // is therefore NOT over a comparison, while a minus over a + b has to be written - (a +
          // b).
          return x.op == UnaryOperator::Not ? kPrecNot : kPrecUnary;
        } else if constexpr (std::is_same_v<T, Expr::Subscript>) {
          return kPrecSubscript;
        } else if constexpr (std::is_same_v<T, Literal>) {
          // A signed numeric text reads back as a sign over a number.
          const auto* n = std::get_if<Literal::Numeric>(&x.v);
          // The text -5 gets level 11, below the 12 that a subscript asks of its base, so that
          // base comes out as (-5); the text 5 stays an atom. The empty() test has to come before
          // the [0] access.
          if (n && !n->text.empty() && (n->text[0] == '-' || n->text[0] == '+')) return kPrecUnary;
          return kPrecAtom;
        } else {
          return kPrecAtom;
        }
      },
      e.v);
}

std::string_view like_text(LikeOperator op) {
  switch (op) {
    case LikeOperator::Glob: return "GLOB";
    case LikeOperator::Like: return "LIKE";
    case LikeOperator::Match: return "MATCH";
    case LikeOperator::Regexp: return "REGEXP";
  }
  return "LIKE";
}

std::string_view unary_text(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::BitwiseNot: return "~";
    case UnaryOperator::Negative: return "-";
    case UnaryOperator::Not: return "NOT";
    case UnaryOperator::Positive: return "+";
  }
  return "-";
}

// A string literal's stored text as the lexer hands it over: apostrophes
// around, inner apostrophes doubled.
bool is_quoted_literal(std::string_view t) {
  // Two characters are the least, for the empty literal ''. Without the size test a lone
  // apostrophe would count as both the opening and the closing one.
  if (t.size() < 2 || t.front() != '\'' || t.back() != '\'') return false;
  const size_t end = t.size() - 1;  // index of the closing apostrophe
  for (size_t i = 1; i < end; ++i) {
    if (t[i] != '\'') continue;
    // A doubled apostrophe is stepped over as a pair, and the bound keeps the closing one from
    // serving as a partner. 'it''s' passes, 'it's' fails at its middle apostrophe, and 'a'' fails
    // because the inner one is followed only by the closing one.
    if (i + 1 < end && t[i + 1] == '\'') {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// Builds the error that expr returns for RowId and SubqueryResult when the context asks for SQL
// text. Tokens written before the node was reached have already gone to the sink, so on failure
// the destination can hold a partial text.
WriteResult<void> unwritable(std::string_view what) {
  return std::unexpected(WriteError{WriteError::Kind::Unwritable,
                                    std::string(what) + " exists only in a query plan and has no SQL text"});
}

}  // namespace

SqlWriter::R SqlWriter::binary_operator(Operator op) {
  switch (op) {
    case Operator::Add: return kw("+");
    case Operator::And: return kw("AND");
    case Operator::ArrowRight: return raw("->");
    case Operator::ArrowRightShift: return raw("->>");
    case Operator::BitwiseAnd: return kw("&");
    case Operator::BitwiseOr: return kw("|");
    case Operator::BitwiseNot: return kw("~");
    case Operator::Concat: return kw("||");
    case Operator::Equals: return kw("=");
    case Operator::Divide: return kw("/");
    case Operator::Greater: return kw(">");
    case Operator::GreaterEquals: return kw(">=");
    case Operator::Is: return kw("IS");
    // An Is with a NOT on its right cannot be mistaken for this pair: expr asks level 4 of the
    // right side and NOT has 2, so that tree is written a IS (NOT b).
    case Operator::IsNot:
      QW(kw("IS"));
      return kw("NOT");
    case Operator::LeftShift: return kw("<<");
    case Operator::Less: return kw("<");
    case Operator::LessEquals: return kw("<=");
    case Operator::Modulus: return kw("%");
    case Operator::Multiply: return kw("*");
    case Operator::NotEquals: return kw("!=");
    case Operator::Or: return kw("OR");
    case Operator::RightShift: return kw(">>");
    case Operator::Subtract: return kw("-");
    case Operator::ArrayContains: return kw("@>");
    case Operator::ArrayOverlap: return kw("&&");
  }
  return {};
}

// Writes the bare word. or_resolve puts OR in front of it, while RAISE uses it alone inside its
// parentheses.
SqlWriter::R SqlWriter::resolve_keyword(ResolveType r) {
  switch (r) {
    case ResolveType::Rollback: return kw("ROLLBACK");
    case ResolveType::Abort: return kw("ABORT");
    case ResolveType::Fail: return kw("FAIL");
    case ResolveType::Ignore: return kw("IGNORE");
    case ResolveType::Replace: return kw("REPLACE");
  }
  return {};
}

SqlWriter::R SqlWriter::literal(const Literal& l) {
  return std::visit(
      [&](const auto& x) -> R {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Literal::Numeric> || std::is_same_v<T, Literal::Keyword>) {
          // Numbers are never converted, so 1e3 or 0x1F keeps its spelling and no digits are lost.
          return raw(x.text);
        } else if constexpr (std::is_same_v<T, Literal::String>) {
          // Text from elsewhere than the lexer may lack the quoting; written
          // raw it would read back as a name or not at all.
          if (is_quoted_literal(x.text)) return raw(x.text);
          // A text such as 'it's' also comes here: its ends look quoted, but the inner apostrophe
          // is not doubled.
          return raw(Name::bare(x.text).as_literal());
        } else if constexpr (std::is_same_v<T, Literal::Blob>) {
          // The node holds only what stands between the apostrophes; append adds the X and both
          // quotes, so 00FF becomes X'00FF' and an empty text becomes X''.
          return s_.append(TokenKind::Blob, {}, x.text);
        } else if constexpr (std::is_same_v<T, Literal::Null>) {
          return kw("NULL");
        } else if constexpr (std::is_same_v<T, Literal::True>) {
          return raw("TRUE");
        } else if constexpr (std::is_same_v<T, Literal::False>) {
          return raw("FALSE");
        } else if constexpr (std::is_same_v<T, Literal::CurrentDate>) {
          return raw("CURRENT_DATE");
        } else if constexpr (std::is_same_v<T, Literal::CurrentTime>) {
          return raw("CURRENT_TIME");
        } else {
          return raw("CURRENT_TIMESTAMP");
        }
      },
      l.v);
}

SqlWriter::R SqlWriter::qualified_name(const QualifiedName& q) {
  if (q.db_name) {
    QW(name(*q.db_name));
    QW(p(TokenKind::Dot));
  }
  QW(name(q.name));
  if (q.alias) {
    QW(kw("AS"));
    QW(name(*q.alias));
  }
  return {};
}

SqlWriter::R SqlWriter::type(const Type& t) {
  QW(raw(t.name));
  if (t.size) {
    QW(p(TokenKind::LP));
    // The size is either one number, as in VARCHAR(10), or a pair, as in DECIMAL(10, 2).
    if (const auto* m = std::get_if<TypeSize::MaxSize>(&t.size->v)) {
      QW(expr(m->size));
    } else {
      const auto& pr = std::get<TypeSize::Pair>(t.size->v);
      QW(expr(pr.first));
      QW(p(TokenKind::Comma));
      QW(expr(pr.second));
    }
    QW(p(TokenKind::RP));
  }
  // One empty bracket pair for each dimension: INT with 2 dimensions is written INT[][], and 0
  // adds nothing.
  for (uint32_t i = 0; i < t.array_dimensions; ++i) {
    QW(p(TokenKind::LBracket));
    QW(p(TokenKind::RBracket));
  }
  return {};
}

// Writes nothing for an empty tail, so the call forms in expr use it without a test. FILTER has to
// precede OVER in the grammar.
SqlWriter::R SqlWriter::function_tail(const FunctionTail& t) {
  if (t.filter_clause) {
    QW(kw("FILTER"));
    QW(p(TokenKind::LP));
    QW(kw("WHERE"));
    QW(expr(t.filter_clause));
    QW(p(TokenKind::RP));
  }
  if (t.over_clause) {
    QW(kw("OVER"));
    // window writes its own parentheses and the name has none. The two differ in meaning: OVER w
    // refers to w itself, while OVER (w) is a new Window whose base is w.
    if (const auto* w = std::get_if<Window>(&t.over_clause->v)) {
      QW(window(*w));
    } else {
      QW(name(std::get<Name>(t.over_clause->v)));
    }
  }
  return {};
}

SqlWriter::R SqlWriter::frame_bound(const FrameBound& b) {
  return std::visit(
      [&](const auto& x) -> R {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, FrameBound::CurrentRow>) {
          QW(kw("CURRENT"));
          return kw("ROW");
        } else if constexpr (std::is_same_v<T, FrameBound::Following>) {
          QW(expr(x.expr));
          return kw("FOLLOWING");
        } else if constexpr (std::is_same_v<T, FrameBound::Preceding>) {
          QW(expr(x.expr));
          return kw("PRECEDING");
        } else if constexpr (std::is_same_v<T, FrameBound::UnboundedFollowing>) {
          QW(kw("UNBOUNDED"));
          return kw("FOLLOWING");
        } else {
          QW(kw("UNBOUNDED"));
          return kw("PRECEDING");
        }
      },
      b.v);
}

// The parts follow the order the grammar demands and each is left out when empty, so a Window with
// nothing set comes out as (), which is still valid after OVER.
SqlWriter::R SqlWriter::window(const Window& w) {
  QW(p(TokenKind::LP));
  if (w.base) QW(name(*w.base));
  if (!w.partition_by.empty()) {
    QW(kw("PARTITION"));
    QW(kw("BY"));
    QW(exprs(w.partition_by));
  }
  if (!w.order_by.empty()) {
    QW(kw("ORDER"));
    QW(kw("BY"));
    QW(sorted_columns(w.order_by));
  }
  if (w.frame_clause) {
    const FrameClause& f = *w.frame_clause;
    switch (f.mode) {
      case FrameMode::Groups: QW(kw("GROUPS")); break;
      case FrameMode::Range: QW(kw("RANGE")); break;
      case FrameMode::Rows: QW(kw("ROWS")); break;
    }
    // A lone bound stands directly after the mode; BETWEEN and AND appear only when there are two.
    if (f.end) {
      QW(kw("BETWEEN"));
      QW(frame_bound(f.start));
      QW(kw("AND"));
      QW(frame_bound(*f.end));
    } else {
      QW(frame_bound(f.start));
    }
    if (f.exclude) {
      QW(kw("EXCLUDE"));
      switch (*f.exclude) {
        case FrameExclude::NoOthers: QW(kw("NO")); QW(kw("OTHERS")); break;
        case FrameExclude::CurrentRow: QW(kw("CURRENT")); QW(kw("ROW")); break;
        case FrameExclude::Group: QW(kw("GROUP")); break;
        case FrameExclude::Ties: QW(kw("TIES")); break;
      }
    }
  }
  return p(TokenKind::RP);
}

SqlWriter::R SqlWriter::sorted_column(const SortedColumn& c) {
  QW(expr(c.expr));
  if (c.order) QW(kw(*c.order == SortOrder::Asc ? "ASC" : "DESC"));
  if (c.nulls) {
    QW(kw("NULLS"));
    QW(kw(*c.nulls == NullsOrder::First ? "FIRST" : "LAST"));
  }
  return {};
}

SqlWriter::R SqlWriter::indexed_column(const IndexedColumn& c) {
  QW(name(c.col_name));
  // Needed here because the column is a bare name. In sorted_column a collation arrives as a
  // Collate node inside the expression.
  if (c.collation_name) {
    QW(kw("COLLATE"));
    QW(name(*c.collation_name));
  }
  if (c.order) QW(kw(*c.order == SortOrder::Asc ? "ASC" : "DESC"));
  return {};
}

// Writes e so that it parses back to the same tree; min_prec is the weakest level the slot takes
// without parentheses. Multiply over a + b and c asks 8 of its left side, finds 7 and gives (a +
// b) * c, while Add over a and b * c gives a + b * c.
SqlWriter::R SqlWriter::expr(const Expr& e, int min_prec) {
  // The writer keeps the tree's shape: where the parser would group the
  // operands differently, the subtree goes in parentheses.
  if (expr_prec(e) < min_prec) {
    QW(p(TokenKind::LP));
    // Inside the parentheses the demand drops to 0, which all the levels above meet, so this
    // second call goes straight on to the node.
    QW(expr(e, 0));
    return p(TokenKind::RP);
  }
  return std::visit(
      [&](const auto& x) -> R {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Expr::Between>) {
          QW(expr(x.lhs, kPrecCompare));
          if (x.not_) QW(kw("NOT"));
          QW(kw("BETWEEN"));
          // An AND inside start has level 1, below 3, so it is wrapped and cannot be taken for the
          // BETWEEN's own AND.
          QW(expr(x.start, kPrecCompare));
          QW(kw("AND"));
          // One level stricter than start, which gives a BETWEEN 1 AND (2 = c). Left bare, the =
          // would take the whole BETWEEN as its left operand.
          return expr(x.end, kPrecCompare + 1);
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          // Equal levels group from the left, so the left side may share this level and the right
          // side must be stronger: (a - b) - c is written a - b - c, but a - (b - c) keeps its
          // parentheses.
          const int prec = operator_prec(x.op);
          QW(expr(x.lhs, prec));
          QW(binary_operator(x.op));
          return expr(x.rhs, prec + 1);
        } else if constexpr (std::is_same_v<T, Expr::Register>) {
          return raw("$r" + std::to_string(x.reg));
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          QW(kw("CASE"));
          if (x.base) QW(expr(x.base));
          // The keywords fence off each slot, so the default min_prec of 0 is enough and even an
          // OR stays bare.
          for (const auto& [when, then] : x.when_then_pairs) {
            QW(kw("WHEN"));
            QW(expr(when));
            QW(kw("THEN"));
            QW(expr(then));
          }
          QW(clause("ELSE", x.else_expr));
          return kw("END");
        } else if constexpr (std::is_same_v<T, Expr::Cast>) {
          QW(kw("CAST"));
          QW(p(TokenKind::LP));
          QW(expr(x.expr));
          QW(kw("AS"));
          if (x.type_name) QW(type(*x.type_name));
          return p(TokenKind::RP);
        } else if constexpr (std::is_same_v<T, Expr::Collate>) {
          // COLLATE binds tighter than ||, so a concatenation, at level 9, becomes (a || b)
          // COLLATE x, while a chain of COLLATEs stays bare.
          QW(expr(x.expr, kPrecCollate));
          QW(kw("COLLATE"));
          return name(x.collation);
        } else if constexpr (std::is_same_v<T, Expr::DoublyQualified>) {
          QW(expr_name(x.schema));
          QW(p(TokenKind::Dot));
          QW(expr_name(x.table));
          QW(p(TokenKind::Dot));
          return expr_name(x.column);
        } else if constexpr (std::is_same_v<T, Expr::Exists>) {
          QW(kw("EXISTS"));
          QW(p(TokenKind::LP));
          QW(select(x.select));
          return p(TokenKind::RP);
        } else if constexpr (std::is_same_v<T, Expr::FieldAccess>) {
          // A subscript has level 12, one short of an atom, so a field of an array element is
          // written (a[1]).f.
          QW(expr(x.base, kPrecAtom));
          QW(p(TokenKind::Dot));
          return expr_name(x.field);
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          QW(expr_name(x.name));
          QW(p(TokenKind::LP));
          if (x.distinctness) QW(kw(*x.distinctness == Distinctness::Distinct ? "DISTINCT" : "ALL"));
          QW(exprs(x.args));
          // These terms belong inside the argument parentheses, as in group_concat(a ORDER BY b);
          // within_group is a separate list with parentheses of its own.
          if (!x.order_by.empty()) {
            QW(kw("ORDER"));
            QW(kw("BY"));
            QW(sorted_columns(x.order_by));
          }
          QW(p(TokenKind::RP));
          if (!x.within_group.empty()) {
            QW(kw("WITHIN"));
            QW(kw("GROUP"));
            QW(p(TokenKind::LP));
            QW(kw("ORDER"));
            QW(kw("BY"));
            QW(sorted_columns(x.within_group));
            QW(p(TokenKind::RP));
          }
          return function_tail(x.filter_over);
        } else if constexpr (std::is_same_v<T, Expr::FunctionCallStar>) {
          QW(expr_name(x.name));
          QW(p(TokenKind::LP));
          // The star is no expression and could not stand in args; a FunctionCall with empty args
          // writes empty parentheses instead.
          QW(kw("*"));
          QW(p(TokenKind::RP));
          return function_tail(x.filter_over);
        } else if constexpr (std::is_same_v<T, Expr::Id>) {
          return expr_name(x.name);
        } else if constexpr (std::is_same_v<T, Expr::Column>) {
          // This node knows only a table reference and a column index, so the names come from the
          // context. Each falls back on its own: an unresolved column 2 of a table resolved as t
          // is written t.c2.
          auto table = ctx_.resolve_table_name(x.table);
          auto column = ctx_.resolve_column_name(x.table, x.column);
          QW(raw(table ? *table : x.table.to_string()));
          QW(p(TokenKind::Dot));
          return raw(column ? *column : "c" + std::to_string(x.column));
        } else if constexpr (std::is_same_v<T, Expr::RowId>) {
          // Leaving the node out of SQL text would change or break the statement, so that case is
          // an error. In other contexts it writes nothing and reports success; SubqueryResult
          // follows the same rule.
          if (ctx_.is_sql_text()) return unwritable("a rowid reference");
          return {};
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          QW(expr(x.lhs, kPrecCompare));
          if (x.not_) QW(kw("NOT"));
          QW(kw("IN"));
          QW(p(TokenKind::LP));
          QW(exprs(x.rhs));
          return p(TokenKind::RP);
        } else if constexpr (std::is_same_v<T, Expr::InSelect>) {
          QW(expr(x.lhs, kPrecCompare));
          if (x.not_) QW(kw("NOT"));
          QW(kw("IN"));
          QW(p(TokenKind::LP));
          QW(select(x.rhs));
          return p(TokenKind::RP);
        } else if constexpr (std::is_same_v<T, Expr::InTable>) {
          QW(expr(x.lhs, kPrecCompare));
          if (x.not_) QW(kw("NOT"));
          QW(kw("IN"));
          QW(qualified_name(x.rhs));
          if (!x.args.empty()) {
            QW(p(TokenKind::LP));
            QW(exprs(x.args));
            QW(p(TokenKind::RP));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
          QW(expr(x.expr, kPrecCompare));
          return kw("ISNULL");
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          QW(expr(x.lhs, kPrecCompare));
          if (x.not_) QW(kw("NOT"));
          QW(raw(like_text(x.op)));
          // The pattern asks for level 4, so a comparison there is wrapped: a LIKE (b = c). Bare,
          // it would read as (a LIKE b) = c.
          QW(expr(x.rhs, kPrecCompare + 1));
          if (x.escape) {
            QW(kw("ESCAPE"));
            QW(expr(x.escape, kPrecCompare + 1));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Literal>) {
          return literal(x);
        } else if constexpr (std::is_same_v<T, Expr::Name>) {
          return name(x.name);
        } else if constexpr (std::is_same_v<T, Expr::NotNull>) {
          QW(expr(x.expr, kPrecCompare));
          return kw("NOTNULL");
        } else if constexpr (std::is_same_v<T, Expr::Parenthesized>) {
          // Parentheses from the source are nodes of their own and rank as atoms. A parsed (a + b)
          // * c therefore gets its pair here, and the level check does not add a second one.
          QW(p(TokenKind::LP));
          QW(exprs(x.exprs));
          return p(TokenKind::RP);
        } else if constexpr (std::is_same_v<T, Expr::Qualified>) {
          QW(expr_name(x.table));
          QW(p(TokenKind::Dot));
          return expr_name(x.column);
        } else if constexpr (std::is_same_v<T, Expr::Raise>) {
          QW(kw("RAISE"));
          QW(p(TokenKind::LP));
          QW(resolve_keyword(x.resolve));
          if (x.message) {
            QW(p(TokenKind::Comma));
            QW(expr(x.message));
          }
          return p(TokenKind::RP);
        } else if constexpr (std::is_same_v<T, Expr::Subquery>) {
          QW(p(TokenKind::LP));
          QW(select(x.select));
          return p(TokenKind::RP);
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          QW(kw(unary_text(x.op)));
          // The operand may share the operator's level, so NOT NOT a needs no parentheses.
          return expr(x.expr, x.op == UnaryOperator::Not ? kPrecNot : kPrecUnary);
        } else if constexpr (std::is_same_v<T, Variable>) {
          // A stored name wins over the index and is written unchanged; without one, index 1
          // becomes ?1.
          if (x.name) return raw(*x.name);
          return raw("?" + std::to_string(x.index));
        } else if constexpr (std::is_same_v<T, Expr::SubqueryResult>) {
          if (ctx_.is_sql_text()) return unwritable("a planned subquery");
          return {};
        } else if constexpr (std::is_same_v<T, Expr::Default>) {
          return kw("DEFAULT");
        } else if constexpr (std::is_same_v<T, Expr::Array>) {
          QW(raw("ARRAY"));
          QW(p(TokenKind::LBracket));
          QW(exprs(x.elements));
          return p(TokenKind::RBracket);
        } else {
          // Turns a new alternative of Expr into a compile error here; without the check it would
          // fall into the subscript branch.
          static_assert(std::is_same_v<T, Expr::Subscript>);
          QW(expr(x.base, kPrecSubscript));
          QW(p(TokenKind::LBracket));
          QW(expr(x.index));
          return p(TokenKind::RBracket);
        }
      },
      e.v);
}

// ---- SELECT ----

SqlWriter::R SqlWriter::alias(const std::optional<As>& a) {
  if (!a) return {};
  // The kind keeps the spelling: As gives a AS x and Elided gives a x. ImplicitColumnName writes
  // nothing, although the node does carry a name.
  switch (a->kind) {
    case As::Kind::As:
      QW(kw("AS"));
      return name(a->name);
    case As::Kind::Elided: return name(a->name);
    case As::Kind::ImplicitColumnName: return {};
  }
  return {};
}

SqlWriter::R SqlWriter::result_column(const ResultColumn& rc) {
  if (const auto* e = std::get_if<ResultColumn::Expr>(&rc.v)) {
    QW(expr(e->expr));
    return alias(e->alias);
  }
  if (std::holds_alternative<ResultColumn::Star>(rc.v)) return kw("*");
  QW(expr_name(std::get<ResultColumn::TableStar>(rc.v).name));
  QW(p(TokenKind::Dot));
  return kw("*");
}

SqlWriter::R SqlWriter::indexed(const Indexed& i) {
  if (const auto* by = std::get_if<Indexed::IndexedBy>(&i.v)) {
    QW(kw("INDEXED"));
    QW(kw("BY"));
    return name(by->name);
  }
  QW(kw("NOT"));
  return kw("INDEXED");
}

SqlWriter::R SqlWriter::join_operator(const JoinOperator& op) {
  if (std::holds_alternative<JoinOperator::Comma>(op.v)) return p(TokenKind::Comma);
  const auto& tj = std::get<JoinOperator::TypedJoin>(op.v);
  if (tj.join_type) {
    const JoinType jt = *tj.join_type;
    if (jt.contains(JoinType::NATURAL)) QW(raw("NATURAL"));
    // CROSS is looked at only together with INNER, and the two flags give CROSS INNER JOIN.
    if (jt.contains(JoinType::INNER)) {
      if (jt.contains(JoinType::CROSS)) QW(raw("CROSS"));
      QW(raw("INNER"));
    } else {
      // A full join is LEFT and RIGHT set together, so the pair has to be tested before either
      // flag alone. With LEFT, RIGHT and OUTER set the text is FULL OUTER JOIN; testing LEFT first
      // would write LEFT OUTER JOIN.
      if (jt.contains(JoinType::LEFT) && jt.contains(JoinType::RIGHT)) {
        QW(raw("FULL"));
      } else if (jt.contains(JoinType::LEFT)) {
        QW(raw("LEFT"));
      } else if (jt.contains(JoinType::RIGHT)) {
        QW(raw("RIGHT"));
      }
      if (jt.contains(JoinType::OUTER)) QW(raw("OUTER"));
    }
  }
  return kw("JOIN");
}

SqlWriter::R SqlWriter::from(const FromClause& f) {
  QW(select_table(f.select));
  for (const auto& j : f.joins) {
    QW(join_operator(j.op));
    QW(select_table(j.table));
    if (j.constraint) {
      if (const auto* on = std::get_if<JoinConstraint::On>(&j.constraint->v)) {
        QW(kw("ON"));
        QW(expr(on->expr));
      } else {
        QW(kw("USING"));
        QW(p(TokenKind::LP));
        QW(names(std::get<JoinConstraint::Using>(j.constraint->v).names));
        QW(p(TokenKind::RP));
      }
    }
  }
  return {};
}

SqlWriter::R SqlWriter::select_table(const SelectTable& t) {
  return std::visit(
      [&](const auto& x) -> R {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SelectTable::Table>) {
          QW(qualified_name(x.name));
          QW(alias(x.alias));
          if (x.indexed) QW(indexed(*x.indexed));
          return {};
        } else if constexpr (std::is_same_v<T, SelectTable::TableCall>) {
          QW(qualified_name(x.name));
          QW(p(TokenKind::LP));
          QW(exprs(x.args));
          QW(p(TokenKind::RP));
          return alias(x.alias);
        } else if constexpr (std::is_same_v<T, SelectTable::Select>) {
          QW(p(TokenKind::LP));
          QW(select(x.select));
          QW(p(TokenKind::RP));
          return alias(x.alias);
        } else {
          // The parentheses carry meaning: joins group from the left, so a JOIN (b JOIN c) without
          // them would read as (a JOIN b) JOIN c.
          QW(p(TokenKind::LP));
          QW(from(x.from));
          QW(p(TokenKind::RP));
          return alias(x.alias);
        }
      },
      t.v);
}

SqlWriter::R SqlWriter::one_select(const OneSelect& os) {
  if (const auto* vals = std::get_if<OneSelect::Values>(&os.v)) {
    for (size_t i = 0; i < vals->rows.size(); ++i) {
      // The keyword stands once before the first row and commas separate the rest: rows 1 and 2
      // give VALUES (1), (2).
      QW(i == 0 ? kw("VALUES") : p(TokenKind::Comma));
      QW(p(TokenKind::LP));
      QW(exprs(vals->rows[i]));
      QW(p(TokenKind::RP));
    }
    return {};
  }
  const auto& core = std::get<OneSelect::Select>(os.v);
  QW(kw("SELECT"));
  if (core.distinctness) QW(kw(*core.distinctness == Distinctness::Distinct ? "DISTINCT" : "ALL"));
  QW(result_columns(core.columns));
  if (core.from) {
    QW(kw("FROM"));
    QW(from(*core.from));
  }
  QW(clause("WHERE", core.where_clause));
  if (core.group_by) {
    // HAVING is stored inside group_by, so the record can exist without grouping terms; then only
    // HAVING is written.
    if (!core.group_by->exprs.empty()) {
      QW(kw("GROUP"));
      QW(kw("BY"));
      QW(exprs(core.group_by->exprs));
    }
    QW(clause("HAVING", core.group_by->having));
  }
  if (!core.window_clause.empty()) {
    QW(kw("WINDOW"));
    QW(comma(core.window_clause, [&](const WindowDef& wd) -> R {
      QW(name(wd.name));
      QW(kw("AS"));
      return window(wd.window);
    }));
  }
  return {};
}

SqlWriter::R SqlWriter::with(const With& w) {
  QW(kw("WITH"));
  if (w.recursive) QW(kw("RECURSIVE"));
  return comma(w.ctes, [&](const CommonTableExpr& cte) -> R {
    QW(name(cte.tbl_name));
    if (!cte.columns.empty()) {
      QW(p(TokenKind::LP));
      QW(indexed_columns(cte.columns));
      QW(p(TokenKind::RP));
    }
    QW(kw("AS"));
    // Values other than Yes and No write no hint, so a query that left the choice open does not
    // gain one.
    if (cte.materialized == Materialized::Yes) {
      QW(kw("MATERIALIZED"));
    } else if (cte.materialized == Materialized::No) {
      QW(kw("NOT"));
      QW(kw("MATERIALIZED"));
    }
    QW(p(TokenKind::LP));
    QW(select(cte.select));
    return p(TokenKind::RP);
  });
}

SqlWriter::R SqlWriter::limit(const Limit& l) {
  QW(kw("LIMIT"));
  QW(expr(l.expr));
  // Only the OFFSET spelling is used; the comma form would put the two numbers in the opposite
  // order.
  QW(clause("OFFSET", l.offset));
  return {};
}

// Adds no parentheses around the query. Callers that nest it, such as EXISTS, IN, subqueries, FROM
// items and WITH, write their own pair.
SqlWriter::R SqlWriter::select(const Select& sel) {
  if (sel.with) QW(with(*sel.with));
  QW(one_select(sel.body.select));
  // Compound parts form a flat list written from left to right. ORDER BY and LIMIT come after the
  // last part because they apply to the combined result: in SELECT 1 UNION SELECT 2 ORDER BY 1 the
  // sort covers both rows.
  for (const auto& c : sel.body.compounds) {
    switch (c.op) {
      case CompoundOperator::Union: QW(kw("UNION")); break;
      case CompoundOperator::UnionAll: QW(kw("UNION")); QW(kw("ALL")); break;
      case CompoundOperator::Except: QW(kw("EXCEPT")); break;
      case CompoundOperator::Intersect: QW(kw("INTERSECT")); break;
    }
    QW(one_select(c.select));
  }
  if (!sel.order_by.empty()) {
    QW(kw("ORDER"));
    QW(kw("BY"));
    QW(sorted_columns(sel.order_by));
  }
  if (sel.limit) QW(limit(*sel.limit));
  return {};
}

}  // namespace quarn_parser::ast
