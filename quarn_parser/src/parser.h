#pragma once
// The recursive-descent SQL parser: one command at a time over a byte slice,
// with one token of lookahead and positioned errors.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarn_common/resolve_type.h"
#include "quarn_common/sort_order.h"
#include "quarn_parser/src/ast/box.h"
#include "quarn_parser/src/error.h"
#include "quarn_parser/src/lexer.h"
#include "quarn_parser/src/token.h"

namespace quarn_parser::ast {
struct Name;
struct QualifiedName;
struct Expr;
struct Select;
struct SelectBody;
struct OneSelect;
struct With;
struct CommonTableExpr;
struct ResultColumn;
struct As;
struct GroupBy;
struct WindowDef;
struct Window;
struct FromClause;
struct SelectTable;
struct JoinedSelectTable;
struct JoinConstraint;
struct JoinType;
struct Indexed;
struct SortedColumn;
struct Limit;
struct Type;
struct TypeField;
struct FunctionTail;
struct IndexedColumn;
struct Stmt;
struct Cmd;
struct Upsert;
struct Set;
struct TableOptions;
struct ColumnDefinition;
struct NamedColumnConstraint;
struct NamedTableConstraint;
struct ForeignKeyClause;
struct DeferSubclause;
struct TriggerCmd;
enum class Distinctness : uint8_t;
using quarn_common::ResolveType;
using quarn_common::SortOrder;
}  // namespace quarn_parser::ast

namespace quarn_parser::parser {

template <class T>
using ParseResult = std::expected<T, error::Error>;

using ExprBox = ast::Box<ast::Expr>;
using ExprList = std::vector<ExprBox>;

// Maximum nesting of expression reads and maximum height of an expression tree.
inline constexpr uint32_t kMaxExprDepth = 100;
// Maximum nesting of queries and parenthesised FROM lists within one
// another, which no expression read limits (WITH a AS (WITH b AS (...)),
// FROM ((((t)))), FROM (SELECT * FROM (...))): the readers recurse, so
// unbounded nesting would exhaust the stack.
inline constexpr uint32_t kMaxQueryNesting = 100;
// Maximum nesting of STRUCT/UNION field lists.
inline constexpr uint32_t kMaxTypeNesting = 32;
// Largest ?NNN parameter number.
inline constexpr uint32_t kMaxVariableNumber = 250000;

// The join flags of one join word (CROSS, FULL, INNER, LEFT, NATURAL, OUTER,
// RIGHT in any case), or Custom "unsupported JOIN type: ...".
ParseResult<ast::JoinType> join_type_from_bytes(std::string_view word);

class Parser {
 public:
  explicit Parser(std::string_view input);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next command, nothing at the end of the input, or the first error.
  ParseResult<std::optional<ast::Cmd>> next_cmd();
  ParseResult<ast::Stmt> parse_stmt();

  // Byte offset of the next unread token.
  size_t offset() const;

  // Transaction statements.
  ParseResult<std::optional<ast::Name>> parse_transopt();
  ParseResult<ast::Stmt> parse_begin();
  ParseResult<ast::Stmt> parse_rollback();
  ParseResult<ast::Stmt> parse_savepoint();
  ParseResult<ast::Stmt> parse_release();

  // ATTACH, DETACH, PRAGMA, VACUUM, ANALYZE, REINDEX, OPTIMIZE and DROP.
  ParseResult<ast::Stmt> parse_attach();
  ParseResult<ast::Stmt> parse_detach();
  ParseResult<ast::Stmt> parse_pragma();
  ParseResult<ExprBox> parse_pragma_value();
  ParseResult<ast::Stmt> parse_vacuum();
  ParseResult<ast::Stmt> parse_analyze();
  ParseResult<ast::Stmt> parse_reindex();
  ParseResult<ast::Name> parse_reindex_nm();
  ParseResult<ast::Stmt> parse_optimize();
  ParseResult<ast::Stmt> parse_drop_stmt();

  // INSERT, UPDATE and DELETE.
  ParseResult<ast::Stmt> parse_insert_without_cte(std::optional<ast::With> with);
  ParseResult<ast::Stmt> parse_update();
  ParseResult<ast::Stmt> parse_update_without_cte(std::optional<ast::With> with);
  ParseResult<ast::Stmt> parse_delete();
  ParseResult<ast::Stmt> parse_delete_without_cte(std::optional<ast::With> with);
  ParseResult<std::optional<ast::ResolveType>> parse_or_conflict();
  ParseResult<ast::ResolveType> parse_resolve_type();
  ParseResult<std::vector<ast::Name>> parse_nm_list_opt();
  // The head of an ON CONFLICT chain and the RETURNING list after it.
  ParseResult<std::pair<std::optional<ast::Box<ast::Upsert>>, std::vector<ast::ResultColumn>>> parse_upsert();
  ParseResult<std::vector<ast::ResultColumn>> parse_returning();
  ParseResult<std::vector<ast::Set>> parse_set_list();
  // One SET term, read into the list's own entry.
  ParseResult<void> read_set(ast::Set& set);

  // CREATE TABLE, INDEX, VIEW and MATERIALIZED VIEW, ALTER TABLE, column
  // definitions and constraints.
  ParseResult<ast::Stmt> parse_create_stmt();
  ParseResult<ast::Stmt> parse_alter();
  ParseResult<ast::TableOptions> parse_table_options();
  ParseResult<ast::ColumnDefinition> parse_column_definition(bool in_alter_table);
  ParseResult<std::vector<ast::NamedColumnConstraint>> parse_named_column_constraints(bool in_alter_table);
  ParseResult<std::vector<ast::NamedTableConstraint>> parse_named_table_constraints();
  ParseResult<ast::ForeignKeyClause> parse_foreign_key_clause();
  ParseResult<std::optional<ast::DeferSubclause>> parse_defer_subclause();
  ParseResult<std::optional<ast::ResolveType>> parse_on_conflict();
  ParseResult<bool> parse_auto_increment();
  ParseResult<std::optional<ast::Name>> parse_create_index_using();
  ParseResult<std::vector<std::pair<ast::Name, ExprBox>>> parse_with_parameters();
  // CREATE TRIGGER after IF NOT EXISTS, and one command of a trigger body.
  ParseResult<ast::Stmt> parse_create_trigger(bool temporary, bool if_not_exists);
  ParseResult<ast::TriggerCmd> parse_trigger_cmd();
  // CREATE VIRTUAL TABLE after IF NOT EXISTS; one module argument's source text.
  ParseResult<ast::Stmt> parse_create_virtual_table(bool if_not_exists);
  ParseResult<std::string> parse_vtab_arg();
  // CREATE DOMAIN and CREATE SEQUENCE, entered with the DOMAIN or SEQUENCE word next.
  ParseResult<ast::Stmt> parse_create_domain();
  ParseResult<ast::Stmt> parse_create_sequence();
  ParseResult<int64_t> parse_sequence_i64();
  // CREATE TYPE after IF NOT EXISTS.
  ParseResult<ast::Stmt> parse_create_type(bool if_not_exists);

  // Names.
  ParseResult<ast::Name> parse_nm();
  ParseResult<ast::Name> parse_bracket_quoted_name();
  ParseResult<ast::QualifiedName> parse_fullname(bool allow_alias);
  ParseResult<bool> parse_if_exists();
  ParseResult<bool> parse_if_not_exists();
  ParseResult<std::vector<ast::Name>> parse_nm_list();
  ParseResult<std::vector<ast::IndexedColumn>> parse_eid_list(bool check_duplicates);

  // Expressions.
  ParseResult<ExprBox> parse_expr(uint8_t precedence);
  ParseResult<ExprBox> parse_expr_inner(uint8_t precedence);
  ParseResult<ExprList> parse_expr_list();
  ParseResult<ExprList> parse_nexpr_list();
  ParseResult<std::optional<ast::Name>> parse_collate();
  ParseResult<ExprBox> parse_expr_operand();
  ParseResult<ExprBox> parse_term();
  ParseResult<ast::ResolveType> parse_raise_type();
  ParseResult<std::vector<ast::SortedColumn>> parse_within_group();
  ParseResult<ast::FunctionTail> parse_filter_over();

  // Type names.
  ParseResult<std::optional<ast::Type>> parse_type();
  ParseResult<std::vector<ast::TypeField>> parse_type_field_list();
  ParseResult<ExprBox> parse_signed();

  // Queries.
  ParseResult<ast::Select> parse_select();
  ParseResult<ast::Stmt> parse_with_stmt();
  ParseResult<std::optional<ast::With>> parse_with();
  ParseResult<ast::CommonTableExpr> parse_common_table_expr();
  ParseResult<ast::Select> parse_select_without_cte(std::optional<ast::With> with);
  ParseResult<ast::OneSelect> parse_one_select();
  ParseResult<std::optional<ast::Distinctness>> parse_distinct();
  ParseResult<std::vector<ast::ResultColumn>> parse_select_columns();
  ParseResult<std::optional<ast::As>> parse_as();
  ParseResult<std::optional<ExprBox>> parse_where();
  ParseResult<std::optional<ast::GroupBy>> parse_group_by();
  ParseResult<std::vector<ast::WindowDef>> parse_window_clause();
  ParseResult<std::optional<ast::FromClause>> parse_from_clause_opt();
  ParseResult<ast::FromClause> parse_from_clause();
  ParseResult<std::vector<ast::JoinedSelectTable>> parse_joined_tables();
  ParseResult<std::optional<ast::JoinConstraint>> parse_on_using();
  ParseResult<std::optional<ast::Indexed>> parse_indexed();
  ParseResult<std::vector<ast::SortedColumn>> parse_order_by();
  ParseResult<std::vector<ast::SortedColumn>> parse_sort_list();
  ParseResult<ast::SortedColumn> parse_sorted_column();
  ParseResult<std::optional<ast::SortOrder>> parse_sort_order();
  ParseResult<std::optional<ast::Limit>> parse_limit();
  ParseResult<ast::Window> parse_window();
  ParseResult<ast::WindowDef> parse_window_defn();

  // Token access. peek returns nullptr at the end of the input.
  ParseResult<const lexer::Token*> peek() {
    if (peeked_) return &tok_;
    // Every optional clause after the last token asks for the end again.
    if (lexer_.at_end()) return nullptr;
    return peek_next();
  }
  ParseResult<const lexer::Token*> eat();

 private:
  using TokenType = token::TokenType;

  struct SavedState {
    lexer::Token tok;
    size_t tok_start;
    size_t lexer_offset;
    bool peeked;
  };
  SavedState save() const { return {tok_, tok_start_, lexer_.offset(), peeked_}; }
  void restore(const SavedState& s) {
    tok_ = s.tok;
    tok_start_ = s.tok_start;
    lexer_.set_offset(s.lexer_offset);
    peeked_ = s.peeked;
  }

  // Whether the input after the peeked token reads `. *`, from its bytes:
  // the name of a result column is then lexed once. Unsure where a comment
  // or unusual white space stands between, which the tokens settle.
  enum class Follows : uint8_t { No, Yes, Unsure };
  Follows dot_star_follows() const;
  // Lexes the next token (skipping whitespace and comments) and applies the
  // contextual keyword rules.
  ParseResult<const lexer::Token*> peek_next();
  // The rest of peek_next: spaces before a comment, comments, the tokens
  // next_common leaves, the end of the input.
  ParseResult<const lexer::Token*> peek_rare();
  // Makes `t`, lexed at `start`, the peeked token under the contextual rules.
  ParseResult<const lexer::Token*> peek_contextual(size_t start, lexer::Token t);
  // A token just lexed at `start` becomes the peeked one, through the
  // contextual rules for the words whose meaning depends on their neighbour.
  ParseResult<const lexer::Token*> keep_peeked(size_t start, const lexer::Token& t);
  // The next non-whitespace token from the raw lexer (no contextual rules).
  ParseResult<std::optional<lexer::Token>> raw_next();
  // Applies the contextual keyword rules to a freshly lexed token.
  ParseResult<TokenType> contextual(TokenType t);

  // The syntax error for the peeked token `t`.
  error::Error unexpected(const lexer::Token& t, std::span<const TokenType> expected) const;
  // Requires the next token to have type `t`, consuming it.
  ParseResult<const lexer::Token*> expect(TokenType t);
  // Peeks; true (and consumed) when the next token has type `t`.
  ParseResult<bool> eat_if(TokenType t);
  // Peeks; true when the next token has type `t`.
  ParseResult<bool> next_is(TokenType t);

  // In-place readers of a query's parts, each filling the node its caller
  // holds: a query tree is large, and moving it up through every reader's
  // result costs more than the parse of a short query.
  ParseResult<void> read_select(std::optional<ast::With> with, ast::Select& out);
  ParseResult<void> read_one_select(ast::OneSelect& out);
  ParseResult<void> read_select_columns(std::vector<ast::ResultColumn>& out);
  ParseResult<void> read_select_column(std::vector<ast::ResultColumn>& out);
  ParseResult<void> read_from_clause(ast::FromClause& out);
  ParseResult<void> read_joined_tables(std::vector<ast::JoinedSelectTable>& out);
  // `constraint` is where a joined item's ON/USING goes; null for the first item.
  ParseResult<void> read_table_item(ast::SelectTable& out, std::optional<ast::JoinConstraint>* constraint);
  ParseResult<void> read_as(std::optional<ast::As>& out);
  ParseResult<void> read_fullname(ast::QualifiedName& out, bool allow_alias);
  ParseResult<void> read_nm(ast::Name& out);

  ParseResult<ExprBox> guarded_expr_inner(uint8_t precedence);
  ParseResult<ExprBox> parse_function_call(ast::Name name);
  ParseResult<uint32_t> number_variable(std::string_view text, std::optional<std::string>* name);
  ParseResult<ExprBox> parse_case();
  ParseResult<ast::JoinType> parse_join_words();
  // Raises the query nesting for the life of the returned guard, or fails.
  struct NestingGuard {
    uint32_t* n;
    NestingGuard(uint32_t* c) : n(c) {}
    NestingGuard(NestingGuard&& o) noexcept : n(o.n) { o.n = nullptr; }
    NestingGuard(const NestingGuard&) = delete;
    ~NestingGuard() {
      if (n) --*n;
    }
  };
  ParseResult<NestingGuard> enter_query();
  ParseResult<std::string> parse_type_word(const lexer::Token& t);

  lexer::Token tok_;
  // Where the current token starts. A blob token's text is only its hex
  // digits, so the start cannot be derived from the text's length.
  size_t tok_start_ = 0;
  lexer::Lexer lexer_;
  std::unordered_map<std::string_view, uint32_t> named_params_;
  uint64_t expr_height_ = 0;
  uint32_t param_counter_ = 0;
  uint32_t type_nesting_ = 0;
  uint32_t expr_depth_ = 0;
  uint32_t query_nesting_ = 0;
  bool peeked_ = false;
};

}  // namespace quarn_parser::parser
