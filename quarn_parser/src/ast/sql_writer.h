#pragma once
// The SQL text writer: every syntax-tree node writes itself as a sequence of
// tokens into a TokenStream, which places the blanks and sends the text to a
// destination. A context names the tables and columns of planned queries.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_parser/src/ast/name.h"

namespace quarn_parser::ast {

struct Expr;
struct Select;
struct Stmt;
struct CreateTableBody;
struct ColumnDefinition;
struct TriggerCmd;
struct Type;
struct TypeField;
enum class Operator : uint8_t;
enum class UnaryOperator : uint8_t;
enum class CompoundOperator : uint8_t;

struct WriteError {
  enum class Kind : uint8_t {
    Destination,  // the text destination failed
    Unwritable,   // the tree holds a node that has no SQL text
  };
  Kind kind = Kind::Destination;
  std::string message;
};

template <class T>
using WriteResult = std::expected<T, WriteError>;

// Where the text goes. write returns false when the destination fails.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual bool write(std::string_view text) = 0;
};

class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool write(std::string_view text) override {
    out_.append(text);
    return true;
  }

 private:
  std::string& out_;
};

// How a token affects spacing. Keywords and operators carry fixed text; the
// other kinds carry their text as a value (identifiers, literals,
// parameters, LIKE/JOIN/time keywords, ->, module arguments).
enum class TokenKind : uint8_t {
  Fixed,     // a keyword or operator with fixed text
  Semi,      // ;
  LP,        // (
  RP,        // )
  Comma,     // ,
  Dot,       // .
  LBracket,  // [
  RBracket,  // ]
  Value,     // text carried as value
  Blob,      // hex digits; written X'..'
};

// Joins tokens into text: one blank between tokens, none before ; ) , . [ ]
// and none after ( . [ or at the very start.
class TokenStream {
 public:
  explicit TokenStream(TextSink& sink) : sink_(sink) {}

  // One token: its fixed text (for Fixed and the punctuation kinds; the
  // punctuation supplies its own when empty) and an optional value written
  // after it.
  WriteResult<void> append(TokenKind kind, std::string_view fixed, std::optional<std::string_view> value = {});

  WriteResult<void> keyword(std::string_view kw) { return append(TokenKind::Fixed, kw); }
  WriteResult<void> punct(TokenKind kind) { return append(kind, {}); }
  WriteResult<void> value(std::string_view v) { return append(TokenKind::Value, {}, v); }

 private:
  WriteResult<void> emit(std::string_view text);

  TextSink& sink_;
  bool suppress_blank_ = true;
};

// The stream that writes into a text destination.
using WriteTokenStream = TokenStream;

// Names the planned tables and columns that resolved column references
// point at.
class ToTokensContext {
 public:
  virtual ~ToTokensContext() = default;
  virtual std::optional<std::string> resolve_table_name(TableInternalId) const { return std::nullopt; }
  virtual std::optional<std::string> resolve_column_name(TableInternalId, size_t) const { return std::nullopt; }
  // True for text that is stored or parsed again: nodes that only exist in
  // a plan and have no SQL text (RowId, SubqueryResult) are refused instead
  // of being dropped silently. Display text for plans answers false.
  virtual bool is_sql_text() const { return false; }
};

// The context of every text conversion except result-column names.
class BlankContext final : public ToTokensContext {
 public:
  bool is_sql_text() const override { return true; }
};

// Writers of single nodes into a caller's stream.
WriteResult<void> to_tokens(const Expr& e, TokenStream& s, const ToTokensContext& ctx);
WriteResult<void> to_tokens(const Select& sel, TokenStream& s, const ToTokensContext& ctx);
WriteResult<void> to_tokens(const Stmt& st, TokenStream& s, const ToTokensContext& ctx);
WriteResult<void> to_tokens(const CreateTableBody& b, TokenStream& s, const ToTokensContext& ctx);
WriteResult<void> to_tokens(const ColumnDefinition& c, TokenStream& s, const ToTokensContext& ctx);
WriteResult<void> to_tokens(const TriggerCmd& c, TokenStream& s, const ToTokensContext& ctx);
WriteResult<void> to_tokens(const Type& t, TokenStream& s, const ToTokensContext& ctx);
WriteResult<void> to_tokens(const Name& n, TokenStream& s);
// "(", each field's name and type with commas, ")".
WriteResult<void> type_fields_to_tokens(const std::vector<TypeField>& fields, TokenStream& s,
                                        const ToTokensContext& ctx);
WriteResult<void> to_tokens(const QualifiedName& n, TokenStream& s);

// Text forms with the blank context.
WriteResult<std::string> to_sql(const Expr& e);
WriteResult<std::string> to_sql(const Select& sel);
WriteResult<std::string> to_sql(const Stmt& st);
WriteResult<std::string> to_sql(const CreateTableBody& b);
WriteResult<std::string> to_sql(const ColumnDefinition& c);
WriteResult<std::string> to_sql(const TriggerCmd& c);
WriteResult<std::string> to_sql(const Type& t);

// Text forms that cannot fail.
std::string to_sql(const Name& n);
std::string to_sql(const QualifiedName& n);
std::string to_sql(Operator op);
std::string to_sql(UnaryOperator op);
std::string to_sql(CompoundOperator op);
inline std::string to_sql(TableInternalId id) { return id.to_string(); }

// An expression written with a caller's context (result-column names use
// the plan's context).
WriteResult<std::string> display_sql(const Expr& e, const ToTokensContext& ctx);

// A context and an expression whose text form is the expression written
// with that context.
struct SqlDisplayer {
  const ToTokensContext& ctx;
  const Expr& expr;
  WriteResult<std::string> to_string() const { return display_sql(expr, ctx); }
};

}  // namespace quarn_parser::ast
