// CREATE TABLE, INDEX, VIEW and MATERIALIZED VIEW; ALTER TABLE; column
// definitions, column and table constraints and foreign-key clauses.
#include <string>

#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"
#include "quarn_parser/src/parser_tokens.h"
#include "quarn_parser/src/parser_try.h"

namespace quarn_parser::parser {

using error::Error;
using lexer::Token;
using enum token::TokenType;
using quarn_common::eq_ignore_ascii_case;
using TT = token::TokenType;
using ast::Expr;

namespace {

// Used only to word the error. What is accepted is decided by the switches in parse_create_stmt,
// so a new object kind has to be added there as well. TK_ID covers DOMAIN and SEQUENCE, which are
// matched by their text.
constexpr TT kCreateExpected[] = {TK_TEMP,   TK_TABLE,   TK_VIRTUAL,      TK_VIEW, TK_INDEX,
                                  TK_UNIQUE, TK_TRIGGER, TK_MATERIALIZED, TK_TYPE, TK_ID};
constexpr TT kTempExpected[] = {TK_TABLE, TK_VIEW, TK_TRIGGER};
constexpr TT kTableBodyExpected[] = {TK_LP, TK_AS};
constexpr TT kIdExpected[] = {TK_ID};
constexpr TT kConstraintExpected[] = {TK_DEFAULT, TK_NOT,     TK_NULL,    TK_PRIMARY,   TK_UNIQUE,
                                      TK_CHECK,   TK_REFERENCES, TK_COLLATE, TK_GENERATED, TK_AS};
constexpr TT kDefaultExpected[] = {TK_NULL, TK_BLOB, TK_STRING, TK_FLOAT, TK_INTEGER, TK_CTIME_KW,
                                   TK_LP,   TK_PLUS, TK_MINUS,  TK_ID,    TK_INDEXED, TK_LBRACKET};
constexpr TT kTableConstraintExpected[] = {TK_PRIMARY, TK_UNIQUE, TK_CHECK, TK_FOREIGN};
constexpr TT kFkOnExpected[] = {TK_INSERT, TK_DELETE, TK_UPDATE};
constexpr TT kRefActExpected[] = {TK_SET, TK_CASCADE, TK_RESTRICT, TK_NO};
constexpr TT kSetActExpected[] = {TK_NULL, TK_DEFAULT};
constexpr TT kInitiallyExpected[] = {TK_DEFERRED, TK_IMMEDIATE};
constexpr TT kWithParamExpected[] = {TK_RP, TK_COMMA, TK_ID};
constexpr TT kAlterActionExpected[] = {TK_ADD, TK_DROP, TK_RENAME, TK_ALTER};

// TK_ID or a keyword that may stand as a name.
bool is_identifier(TT t) { return t == TK_ID || sets::kIdKeywords.contains(t); }

// Asked only after a CONSTRAINT name has been read, hence no TK_CONSTRAINT here. The list must
// match the cases of the switch in parse_named_column_constraints: a token accepted here without a
// case there would end the list and silently drop the name already read.
bool starts_column_constraint(TT t) {
  switch (t) {
    case TK_DEFAULT: case TK_NOT: case TK_NULL: case TK_PRIMARY: case TK_UNIQUE: case TK_CHECK:
    case TK_REFERENCES: case TK_COLLATE: case TK_GENERATED: case TK_AS:
      return true;
    default: return false;
  }
}

// Includes TK_CONSTRAINT, unlike the column version, because it is asked before any constraint
// name is read. parse_create_stmt uses it after a comma to tell a table constraint from another
// column.
bool starts_table_constraint(TT t) {
  return t == TK_CONSTRAINT || t == TK_PRIMARY || t == TK_UNIQUE || t == TK_CHECK || t == TK_FOREIGN;
}

}  // namespace

// ---- CREATE ----

ParseResult<ast::Stmt> Parser::parse_create_stmt() {
  PTRY(eat());  // CREATE
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  switch (t->token_type) {
    case TK_TEMP: case TK_TABLE: case TK_VIRTUAL: case TK_VIEW: case TK_INDEX: case TK_UNIQUE:
    case TK_TRIGGER: case TK_MATERIALIZED: case TK_TYPE:
      break;
    default:
      // Identifiers are let through so that DOMAIN and SEQUENCE can be matched by text at the end;
      // any other identifier fails there. CREATE foo thus reports unexpected token: foo, while
      // CREATE 5 fails here with the list of expected words.
      if (!is_identifier(t->token_type)) return std::unexpected(unexpected(*t, kCreateExpected));
  }
  bool temporary = false;
  if (t->token_type == TK_TEMP) {
    PTRY(eat());
    temporary = true;
    t = PTRY(peek());
    if (!t) return std::unexpected(Error::unexpected_eof());
    // Only these three kinds may be temporary, so the other cases below never run with temporary
    // set and need not check it.
    if (t->token_type != TK_TABLE && t->token_type != TK_TRIGGER && t->token_type != TK_VIEW)
      return std::unexpected(unexpected(*t, kTempExpected));
  }
  switch (t->token_type) {
    case TK_TABLE: {
      PTRY(eat());
      ast::Stmt::CreateTable ct;
      ct.temporary = temporary;
      ct.if_not_exists = PTRY(parse_if_not_exists());
      ct.tbl_name = PTRY(parse_fullname(false));
      // A schema prefix is tolerated only if it is temp itself: CREATE TEMP TABLE temp.t passes
      // and CREATE TEMP TABLE main.t fails. The comparison ignores letter case.
      if (temporary && ct.tbl_name.db_name && !quarn_common::eq_ignore_ascii_case(ct.tbl_name.db_name->value, "temp"))
        return std::unexpected(Error::custom("temporary table name must be unqualified"));
      const Token* n = PTRY(peek());
      if (!n) return std::unexpected(Error::unexpected_eof());
      if (n->token_type == TK_AS) {
        PTRY(eat());
        std::optional<ast::With> with = PTRY(parse_with());
        ct.body.v = ast::CreateTableBody::AsSelect{PTRY(parse_select_without_cte(std::move(with)))};
        return ast::Stmt(std::move(ct));
      }
      if (n->token_type != TK_LP) return std::unexpected(unexpected(*n, kTableBodyExpected));
      PTRY(eat());
      ast::CreateTableBody::ColumnsAndConstraints body;
      body.columns.push_back(PTRY(parse_column_definition(false)));
      while (PTRY(eat_if(TK_COMMA))) {
        const Token* c = PTRY(peek());
        // Once a table constraint is seen, the rest of the body belongs to
        // parse_named_table_constraints, which also eats the commas between constraints. A column
        // after one is therefore an error: in (a, CHECK (a), b) the word b meets the default case
        // there and is rejected.
        if (c && starts_table_constraint(c->token_type)) {
          body.constraints = PTRY(parse_named_table_constraints());
          break;
        }
        body.columns.push_back(PTRY(parse_column_definition(false)));
      }
      // Both facts need the whole body, and the primary key one is used only once the table
      // options are known. A key counts whether it is written on a column or as a table
      // constraint.
      size_t generated = 0;
      bool has_primary_key = false;
      for (const auto& col : body.columns) {
        for (const auto& nc : col.constraints) {
          if (std::holds_alternative<ast::ColumnConstraint::Generated>(nc.constraint.v)) ++generated;
          if (std::holds_alternative<ast::ColumnConstraint::PrimaryKey>(nc.constraint.v)) has_primary_key = true;
        }
      }
      for (const auto& tc : body.constraints)
        if (std::holds_alternative<ast::TableConstraint::PrimaryKey>(tc.constraint.v)) has_primary_key = true;
      // With (a, b AS (a)) this compares 1 with 2 and passes. With (a AS (1)) it compares 1 with 1
      // and refuses the table, since no column would take a value of its own.
      if (generated >= body.columns.size())
        return std::unexpected(Error::parse_error("must have at least one non-generated column"));
      PTRY(expect(TK_RP));
      body.options = PTRY(parse_table_options());
      // The option texts double as flags: a text that is set means the option was given. STRICT
      // needs a type on each column, which can be checked only now because the options follow the
      // closing parenthesis.
      if (body.options.strict_text) {
        for (const auto& col : body.columns) {
          if (!col.col_type)
            return std::unexpected(Error::custom("missing datatype for " + ast::to_sql(ct.tbl_name.name) + "." +
                                                 ast::to_sql(col.col_name)));
        }
      }
      // Without a rowid the rows need a declared key to identify them, so t(a) WITHOUT ROWID fails
      // while t(a PRIMARY KEY) WITHOUT ROWID passes.
      if (body.options.without_rowid_text && !has_primary_key)
        return std::unexpected(Error::custom("PRIMARY KEY missing on table " + ast::to_sql(ct.tbl_name.name)));
      ct.body.v = std::move(body);
      return ast::Stmt(std::move(ct));
    }
    case TK_UNIQUE:
    case TK_INDEX: {
      ast::Stmt::CreateIndex ci;
      if (t->token_type == TK_UNIQUE) {
        PTRY(eat());
        ci.unique = true;
        PTRY(expect(TK_INDEX));
      } else {
        PTRY(eat());
      }
      ci.if_not_exists = PTRY(parse_if_not_exists());
      ci.idx_name = PTRY(parse_fullname(false));
      PTRY(expect(TK_ON));
      ci.tbl_name = PTRY(parse_nm());
      ci.using_ = PTRY(parse_create_index_using());
      PTRY(expect(TK_LP));
      ci.columns = PTRY(parse_sort_list());
      PTRY(expect(TK_RP));
      // The order of the last two clauses is fixed: a WITH list written after WHERE is not read
      // here.
      ci.with_clause = PTRY(parse_with_parameters());
      ci.where_clause = PTRY(parse_where());
      return ast::Stmt(std::move(ci));
    }
    case TK_VIEW: {
      PTRY(eat());
      ast::Stmt::CreateView cv;
      cv.temporary = temporary;
      cv.if_not_exists = PTRY(parse_if_not_exists());
      cv.view_name = PTRY(parse_fullname(false));
      cv.columns = PTRY(parse_eid_list(true));
      PTRY(expect(TK_AS));
      cv.select = PTRY(parse_select());
      // The check runs only when names are given and the select can tell its width; without a
      // count, a mismatch goes unnoticed at this stage. CREATE VIEW v(a, b) AS SELECT 1 has a
      // count of 1 against 2 names and fails with expected 2 columns for v but got 1.
      if (!cv.columns.empty()) {
        if (auto n = cv.select.column_count(); n && *n != cv.columns.size())
          return std::unexpected(Error::custom("expected " + std::to_string(cv.columns.size()) + " columns for " +
                                               ast::to_sql(cv.view_name) + " but got " + std::to_string(*n)));
      }
      return ast::Stmt(std::move(cv));
    }
    case TK_MATERIALIZED: {
      PTRY(eat());
      PTRY(expect(TK_VIEW));
      ast::Stmt::CreateMaterializedView mv;
      mv.if_not_exists = PTRY(parse_if_not_exists());
      mv.view_name = PTRY(parse_fullname(false));
      mv.columns = PTRY(parse_eid_list(false));
      PTRY(expect(TK_AS));
      mv.select = PTRY(parse_select());
      return ast::Stmt(std::move(mv));
    }
    case TK_TRIGGER: {
      PTRY(eat());
      // Triggers, virtual tables and types are only opened here: their keywords and IF NOT EXISTS
      // are eaten, and the called parser goes on from the name.
      const bool if_not_exists = PTRY(parse_if_not_exists());
      return parse_create_trigger(temporary, if_not_exists);
    }
    case TK_VIRTUAL: {
      PTRY(eat());
      PTRY(expect(TK_TABLE));
      const bool if_not_exists = PTRY(parse_if_not_exists());
      return parse_create_virtual_table(if_not_exists);
    }
    case TK_TYPE: {
      PTRY(eat());
      const bool if_not_exists = PTRY(parse_if_not_exists());
      return parse_create_type(if_not_exists);
    }
    default: break;
  }
  // Unlike the kinds above, the word itself is still unread when these two parsers are called, so
  // each begins at DOMAIN or SEQUENCE and has to read any IF NOT EXISTS on its own.
  if (t->token_type == TK_ID && quarn_common::eq_ignore_ascii_case(t->value, "domain")) return parse_create_domain();
  if (t->token_type == TK_ID && quarn_common::eq_ignore_ascii_case(t->value, "sequence")) return parse_create_sequence();
  return std::unexpected(Error::parse_error("unexpected token: " + lexer::to_utf8(t->value)));
}

// Reads the comma-separated options after the closing parenthesis, in any order; none at all gives
// empty options. Letter case is ignored in matching but kept in the result: without RowId is
// stored as without RowId.
ParseResult<ast::TableOptions> Parser::parse_table_options() {
  ast::TableOptions opts;
  do {
    const Token* t = PTRY(peek());
    if (!t) break;
    if (t->token_type == TK_WITHOUT) {
      // Saved now because both the error and the stored text need it after the lookahead has moved
      // on to the second word.
      const std::string_view without = t->value;
      PTRY(eat());
      const Token* w = PTRY(peek());
      if (!w) return std::unexpected(Error::unexpected_eof());
      if (!is_identifier(w->token_type)) return std::unexpected(unexpected(*w, kIdExpected));
      PTRY(eat());
      if (!quarn_common::eq_ignore_ascii_case(w->value, "rowid"))
        return std::unexpected(Error::custom("unknown table option: " + lexer::to_utf8(without) + " " +
                                             lexer::to_utf8(w->value)));
      opts.without_rowid_text = std::string(without) + " " + std::string(w->value);
    } else if (is_identifier(t->token_type)) {
      PTRY(eat());
      if (!quarn_common::eq_ignore_ascii_case(t->value, "strict"))
        return std::unexpected(Error::custom("unknown table option: " + lexer::to_utf8(t->value)));
      opts.strict_text = std::string(t->value);
    }
  } while (PTRY(eat_if(TK_COMMA)));
  return opts;
}

// ---- columns ----

ParseResult<ast::ColumnDefinition> Parser::parse_column_definition(bool in_alter_table) {
  // The type may be absent, and col_type is then unset, which a STRICT table rejects later. The
  // flag in_alter_table only limits which constraints are allowed.
  ast::ColumnDefinition def;
  def.col_name = PTRY(parse_nm());
  def.col_type = PTRY(parse_type());
  def.constraints = PTRY(parse_named_column_constraints(in_alter_table));
  return def;
}

// Collects constraints, which have no separator between them, until a token that cannot start one;
// that token is left for the caller. The flag in_alter_table is set for ADD COLUMN and ALTER
// COLUMN definitions and makes PRIMARY KEY and UNIQUE errors.
ParseResult<std::vector<ast::NamedColumnConstraint>> Parser::parse_named_column_constraints(bool in_alter_table) {
  std::vector<ast::NamedColumnConstraint> list;
  bool primary_key_seen = false;
  while (true) {
    const Token* t = PTRY(peek());
    if (!t) return list;
    std::optional<ast::Name> name;
    if (t->token_type == TK_CONSTRAINT) {
      PTRY(eat());
      name = PTRY(parse_nm());
      t = PTRY(peek());
      if (!t) return list;
      if (!starts_column_constraint(t->token_type)) {
        // A CONSTRAINT name with nothing after it is accepted and dropped when the column ends
        // there, as in (a INT CONSTRAINT c, b INT). The end of input is treated the same way just
        // above.
        if (t->token_type == TK_SEMI || t->token_type == TK_RP || t->token_type == TK_COMMA) return list;
        return std::unexpected(unexpected(*t, kConstraintExpected));
      }
    }
    std::optional<ast::ColumnConstraint> c;
    switch (t->token_type) {
      case TK_PRIMARY: {
        if (in_alter_table)
          return std::unexpected(Error::custom("Cannot add a PRIMARY KEY column in ALTER TABLE statement"));
        if (primary_key_seen)
          return std::unexpected(Error::custom("multiple PRIMARY KEY constraints on a single column"));
        PTRY(eat());
        PTRY(expect(TK_KEY));
        ast::ColumnConstraint::PrimaryKey pk;
        pk.order = PTRY(parse_sort_order());
        pk.conflict_clause = PTRY(parse_on_conflict());
        pk.auto_increment = PTRY(parse_auto_increment());
        primary_key_seen = true;
        c = ast::ColumnConstraint{std::move(pk)};
        break;
      }
      case TK_NOT:
      case TK_NULL: {
        // A bare NULL is also stored as NotNull, with nullable true, so code that reads the node
        // must look at the flag. For NOT NULL the NOT is eaten first; in both cases
        // expect(TK_NULL) then takes the NULL.
        const bool nullable = t->token_type == TK_NULL;
        if (!nullable) PTRY(eat());
        PTRY(expect(TK_NULL));
        c = ast::ColumnConstraint{ast::ColumnConstraint::NotNull{nullable, PTRY(parse_on_conflict())}};
        break;
      }
      case TK_UNIQUE:
        if (in_alter_table) return std::unexpected(Error::custom("Cannot add a UNIQUE column in ALTER TABLE statement"));
        PTRY(eat());
        c = ast::ColumnConstraint{ast::ColumnConstraint::Unique{PTRY(parse_on_conflict())}};
        break;
      case TK_CHECK: {
        PTRY(eat());
        PTRY(expect(TK_LP));
        ExprBox e = PTRY(parse_expr(0));
        PTRY(expect(TK_RP));
        c = ast::ColumnConstraint{ast::ColumnConstraint::Check{std::move(e)}};
        break;
      }
      case TK_DEFAULT: {
        PTRY(eat());
        const Token* v = PTRY(peek());
        if (!v) return std::unexpected(Error::unexpected_eof());
        ExprBox value;
        // Without parentheses a default is limited to one term, optionally signed, or a name, so
        // that the constraint loop can go on behind it. In DEFAULT 5 NOT NULL, a full expression
        // parse could run on into the NOT NULL.
        switch (v->token_type) {
          case TK_NULL: case TK_STRING: case TK_BLOB: case TK_FLOAT: case TK_INTEGER: case TK_CTIME_KW:
            value = PTRY(parse_term());
            break;
          case TK_PLUS:
          case TK_MINUS: {
            const auto op = v->token_type == TK_PLUS ? ast::UnaryOperator::Positive : ast::UnaryOperator::Negative;
            PTRY(eat());
            value = ExprBox(std::in_place, Expr::Unary{op, PTRY(parse_term())});
            break;
          }
          case TK_LP: {
            PTRY(eat());
            ExprBox e = PTRY(parse_expr(0));
            PTRY(expect(TK_RP));
            // The parentheses are kept as a node of their own, so DEFAULT (1) stays distinct from
            // DEFAULT 1 in the tree.
            Expr::Parenthesized p;
            p.exprs.push_back(std::move(e));
            value = ExprBox(std::in_place, std::move(p));
            break;
          }
          default: {
            if (v->token_type != TK_ID && v->token_type != TK_INDEXED && v->token_type != TK_LBRACKET &&
                !sets::kIdKeywords.contains(v->token_type))
              return std::unexpected(unexpected(*v, kDefaultExpected));
            ast::Name n = PTRY(parse_nm());
            // A bare word becomes a literal only if it reads true or false, in any letter case.
            // Another word stays an Expr::Id, and its meaning is left to later code.
            if (quarn_common::eq_ignore_ascii_case(n.value, "true")) value = ExprBox(std::in_place, ast::Literal{ast::Literal::True{}});
            else if (quarn_common::eq_ignore_ascii_case(n.value, "false")) value = ExprBox(std::in_place, ast::Literal{ast::Literal::False{}});
            else value = ExprBox(std::in_place, Expr::Id{std::move(n)});
          }
        }
        c = ast::ColumnConstraint{ast::ColumnConstraint::Default{std::move(value)}};
        break;
      }
      case TK_COLLATE:
        // The result of parse_collate is dereferenced without a test. This relies on it yielding a
        // value whenever COLLATE is the next token, which this case guarantees.
        c = ast::ColumnConstraint{ast::ColumnConstraint::Collate{std::move(*PTRY(parse_collate()))}};
        break;
      case TK_REFERENCES: {
        // Every part is read into a local first: leaving from inside an
        // initializer whose other members are built would not destroy them
        // with every compiler.
        ast::ForeignKeyClause clause = PTRY(parse_foreign_key_clause());
        std::optional<ast::DeferSubclause> defer = PTRY(parse_defer_subclause());
        c = ast::ColumnConstraint{ast::ColumnConstraint::ForeignKey{std::move(clause), std::move(defer)}};
        break;
      }
      case TK_GENERATED:
      case TK_AS: {
        // GENERATED ALWAYS AS and the short AS both end up just before the opening parenthesis, so
        // the rest is shared.
        if (t->token_type == TK_GENERATED) {
          PTRY(eat());
          PTRY(expect(TK_ALWAYS));
          PTRY(expect(TK_AS));
        } else {
          PTRY(eat());
        }
        PTRY(expect(TK_LP));
        ast::ColumnConstraint::Generated g;
        g.expr = PTRY(parse_expr(0));
        PTRY(expect(TK_RP));
        const Token* w = PTRY(peek());
        if (w && is_identifier(w->token_type)) {
          if (quarn_common::eq_ignore_ascii_case(w->value, "stored")) g.typ = ast::GeneratedColumnType::Stored;
          else if (quarn_common::eq_ignore_ascii_case(w->value, "virtual")) g.typ = ast::GeneratedColumnType::Virtual;
          PTRY(eat());
        }
        c = ast::ColumnConstraint{std::move(g)};
        break;
      }
      // Not an error: the comma, the closing parenthesis or whatever else ends the column is left
      // unread, and the caller decides whether it fits.
      default: return list;
    }
    list.push_back(ast::NamedColumnConstraint{std::move(name), std::move(*c)});
  }
}

// ---- table constraints and foreign keys ----

ParseResult<std::vector<ast::NamedTableConstraint>> Parser::parse_named_table_constraints() {
  std::vector<ast::NamedTableConstraint> list;
  while (true) {
    const Token* t = PTRY(peek());
    if (!t) return list;
    // The comma between table constraints is optional: the loop goes on when it eats one or when
    // the next token starts a constraint. After a comma a constraint must follow, so the trailing
    // comma in (a, CHECK (a), ) leads to the default case and an error.
    if (t->token_type == TK_COMMA) {
      PTRY(eat());
    } else if (!starts_table_constraint(t->token_type)) {
      return list;
    }
    std::optional<ast::Name> name;
    if (PTRY(eat_if(TK_CONSTRAINT))) name = PTRY(parse_nm());
    t = PTRY(peek());
    if (!t) return std::unexpected(Error::unexpected_eof());
    std::optional<ast::TableConstraint> c;
    switch (t->token_type) {
      case TK_PRIMARY: {
        PTRY(eat());
        PTRY(expect(TK_KEY));
        PTRY(expect(TK_LP));
        ast::TableConstraint::PrimaryKey pk;
        pk.columns = PTRY(parse_sort_list());
        // Here AUTOINCREMENT belongs inside the parentheses and ON CONFLICT after them, whereas on
        // a column constraint ON CONFLICT comes before AUTOINCREMENT.
        pk.auto_increment = PTRY(parse_auto_increment());
        PTRY(expect(TK_RP));
        pk.conflict_clause = PTRY(parse_on_conflict());
        c = ast::TableConstraint{std::move(pk)};
        break;
      }
      case TK_UNIQUE: {
        PTRY(eat());
        PTRY(expect(TK_LP));
        ast::TableConstraint::Unique u;
        u.columns = PTRY(parse_sort_list());
        PTRY(expect(TK_RP));
        u.conflict_clause = PTRY(parse_on_conflict());
        c = ast::TableConstraint{std::move(u)};
        break;
      }
      case TK_CHECK: {
        PTRY(eat());
        PTRY(expect(TK_LP));
        ExprBox e = PTRY(parse_expr(0));
        PTRY(expect(TK_RP));
        c = ast::TableConstraint{ast::TableConstraint::Check{std::move(e)}};
        break;
      }
      case TK_FOREIGN: {
        PTRY(eat());
        PTRY(expect(TK_KEY));
        // The parenthesis is only looked at, because parse_eid_list has to find it unread. The
        // expect() call runs when it is missing and serves to raise the error.
        if (!PTRY(next_is(TK_LP))) PTRY(expect(TK_LP));
        ast::TableConstraint::ForeignKey fk;
        fk.columns = PTRY(parse_eid_list(false));
        // REFERENCES must stay unread too, as parse_foreign_key_clause eats it. Calling expect()
        // directly would consume it, and the table name would then be eaten in its place.
        if (!PTRY(next_is(TK_REFERENCES))) PTRY(expect(TK_REFERENCES));
        fk.clause = PTRY(parse_foreign_key_clause());
        fk.defer_clause = PTRY(parse_defer_subclause());
        c = ast::TableConstraint{std::move(fk)};
        break;
      }
      default: return std::unexpected(unexpected(*t, kTableConstraintExpected));
    }
    list.push_back(ast::NamedTableConstraint{std::move(name), std::move(*c)});
  }
}

// The caller must have REFERENCES as the next token, since it is eaten unchecked. MATCH and ON
// clauses may then follow in any order and number; each is appended to args in source order, and
// repeats are kept.
ParseResult<ast::ForeignKeyClause> Parser::parse_foreign_key_clause() {
  PTRY(eat());  // REFERENCES
  ast::ForeignKeyClause fk;
  fk.tbl_name = PTRY(parse_nm());
  fk.columns = PTRY(parse_eid_list(false));
  // Reads the action that follows ON DELETE, ON INSERT or ON UPDATE. SET and NO are only half of
  // an action, so each requires a second word.
  auto ref_act = [&]() -> ParseResult<ast::RefAct> {
    const Token* t = PTRY(peek());
    if (!t) return std::unexpected(Error::unexpected_eof());
    switch (t->token_type) {
      case TK_SET: {
        PTRY(eat());
        const Token* n = PTRY(peek());
        if (!n) return std::unexpected(Error::unexpected_eof());
        if (n->token_type == TK_NULL) {
          PTRY(eat());
          return ast::RefAct::SetNull;
        }
        if (n->token_type == TK_DEFAULT) {
          PTRY(eat());
          return ast::RefAct::SetDefault;
        }
        return std::unexpected(unexpected(*n, kSetActExpected));
      }
      case TK_CASCADE: PTRY(eat()); return ast::RefAct::Cascade;
      case TK_RESTRICT: PTRY(eat()); return ast::RefAct::Restrict;
      case TK_NO:
        PTRY(eat());
        PTRY(expect(TK_ACTION));
        return ast::RefAct::NoAction;
      default: return std::unexpected(unexpected(*t, kRefActExpected));
    }
  };
  while (true) {
    const Token* t = PTRY(peek());
    if (!t) break;
    if (t->token_type == TK_MATCH) {
      PTRY(eat());
      fk.args.push_back(ast::RefArg{ast::RefArg::Match{PTRY(parse_nm())}});
    } else if (t->token_type == TK_ON) {
      PTRY(eat());
      const Token* w = PTRY(peek());
      if (!w) return std::unexpected(Error::unexpected_eof());
      // Kept because the event word is eaten before its action is read, yet decides afterwards
      // which RefArg is built. ON DELETE SET NULL gives OnDelete holding SetNull.
      const TT which = w->token_type;
      if (which != TK_DELETE && which != TK_INSERT && which != TK_UPDATE)
        return std::unexpected(unexpected(*w, kFkOnExpected));
      PTRY(eat());
      ast::RefAct act = PTRY(ref_act());
      if (which == TK_DELETE) fk.args.push_back(ast::RefArg{ast::RefArg::OnDelete{act}});
      else if (which == TK_INSERT) fk.args.push_back(ast::RefArg{ast::RefArg::OnInsert{act}});
      else fk.args.push_back(ast::RefArg{ast::RefArg::OnUpdate{act}});
    } else {
      break;
    }
  }
  return fk;
}

ParseResult<std::optional<ast::DeferSubclause>> Parser::parse_defer_subclause() {
  const Token* t = PTRY(peek());
  // The clause is optional: any other token is left unread and an empty optional is returned.
  if (!t || (t->token_type != TK_NOT && t->token_type != TK_DEFERRABLE)) return std::optional<ast::DeferSubclause>();
  ast::DeferSubclause d;
  if (t->token_type == TK_NOT) {
    PTRY(eat());
    d.deferrable = false;
  }
  PTRY(expect(TK_DEFERRABLE));
  if (PTRY(eat_if(TK_INITIALLY))) {
    const Token* w = PTRY(peek());
    if (!w) return std::unexpected(Error::unexpected_eof());
    if (w->token_type == TK_DEFERRED) d.init_deferred = ast::InitDeferredPred::InitiallyDeferred;
    else if (w->token_type == TK_IMMEDIATE) d.init_deferred = ast::InitDeferredPred::InitiallyImmediate;
    else return std::unexpected(unexpected(*w, kInitiallyExpected));
    PTRY(eat());
  }
  return std::optional<ast::DeferSubclause>(std::move(d));
}

ParseResult<std::optional<ast::ResolveType>> Parser::parse_on_conflict() {
  // ON commits to the clause: once it is eaten, anything but CONFLICT is an error.
  if (!PTRY(eat_if(TK_ON))) return std::optional<ast::ResolveType>();
  PTRY(expect(TK_CONFLICT));
  return std::optional<ast::ResolveType>(PTRY(parse_resolve_type()));
}

ParseResult<bool> Parser::parse_auto_increment() { return eat_if(TK_AUTOINCR); }

// ---- CREATE INDEX clauses ----

ParseResult<std::optional<ast::Name>> Parser::parse_create_index_using() {
  if (!PTRY(eat_if(TK_USING))) return std::optional<ast::Name>();
  return std::optional<ast::Name>(PTRY(parse_nm()));
}

ParseResult<std::vector<std::pair<ast::Name, ExprBox>>> Parser::parse_with_parameters() {
  std::vector<std::pair<ast::Name, ExprBox>> params;
  // A missing WITH and an empty WITH () both give an empty list, so the caller cannot tell them
  // apart.
  if (!PTRY(eat_if(TK_WITH))) return params;
  PTRY(expect(TK_LP));
  for (bool first = true;; first = false) {
    const Token* t = PTRY(peek());
    if (!t) return std::unexpected(Error::unexpected_eof());
    // This only rejects tokens that fit nowhere in the list; position is checked further down. In
    // (a = 1 b = 2) the b passes here but fails at expect(TK_COMMA), because first is already
    // false.
    if (t->token_type != TK_RP && t->token_type != TK_COMMA && !is_identifier(t->token_type))
      return std::unexpected(unexpected(*t, kWithParamExpected));
    if (t->token_type == TK_RP) {
      PTRY(eat());
      return params;
    }
    if (!first) PTRY(expect(TK_COMMA));
    ast::Name name = PTRY(parse_nm());
    PTRY(expect(TK_EQ));
    ExprBox value = PTRY(parse_term());
    params.emplace_back(std::move(name), std::move(value));
  }
}

// ---- ALTER TABLE ----

ParseResult<ast::Stmt> Parser::parse_alter() {
  PTRY(eat());  // ALTER
  PTRY(expect(TK_TABLE));
  ast::AlterTable alter;
  alter.name = PTRY(parse_fullname(false));
  const Token* t = PTRY(peek());
  if (!t) return std::unexpected(Error::unexpected_eof());
  const TT action = t->token_type;
  if (action != TK_ADD && action != TK_DROP && action != TK_RENAME && action != TK_ALTER)
    return std::unexpected(unexpected(*t, kAlterActionExpected));
  PTRY(eat());
  auto starts_name = [](TT x) { return x == TK_LBRACKET || sets::kNameSet.contains(x); };
  switch (action) {
    case TK_RENAME: {
      std::optional<ast::Name> old_name;
      // COLUMN is optional before an old name. RENAME TO x must skip both branches, which relies
      // on TO not counting as the start of a name; old_name then stays empty and the table itself
      // is renamed.
      if (PTRY(eat_if(TK_COLUMNKW))) {
        old_name = PTRY(parse_nm());
      } else if (const Token* n = PTRY(peek()); n && starts_name(n->token_type)) {
        old_name = PTRY(parse_nm());
      }
      PTRY(expect(TK_TO));
      ast::Name new_name = PTRY(parse_nm());
      if (old_name)
        alter.body.v = ast::AlterTableBody::RenameColumn{std::move(*old_name), std::move(new_name)};
      else
        alter.body.v = ast::AlterTableBody::RenameTo{std::move(new_name)};
      break;
    }
    case TK_DROP:
      // COLUMN may be left out after DROP and ADD, but the ALTER action below insists on it.
      PTRY(eat_if(TK_COLUMNKW));
      alter.body.v = ast::AlterTableBody::DropColumn{PTRY(parse_nm())};
      break;
    case TK_ADD:
      PTRY(eat_if(TK_COLUMNKW));
      alter.body.v = ast::AlterTableBody::AddColumn{PTRY(parse_column_definition(true))};
      break;
    default: {  // ALTER COLUMN old TO definition
      PTRY(expect(TK_COLUMNKW));
      ast::Name old_name = PTRY(parse_nm());
      PTRY(expect(TK_TO));
      // Passing true puts the new definition under the same limits as ADD COLUMN, so PRIMARY KEY
      // and UNIQUE are refused here as well.
      ast::ColumnDefinition def = PTRY(parse_column_definition(true));
      alter.body.v = ast::AlterTableBody::AlterColumn{std::move(old_name), std::move(def)};
      break;
    }
  }
  return ast::Stmt(std::move(alter));
}

}  // namespace quarn_parser::parser
