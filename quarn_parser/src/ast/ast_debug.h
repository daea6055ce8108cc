#pragma once
// Debug texts of syntax-tree nodes for logs: the variant name and the fields
// by name in declaration order (positional for tuple-like variants), e.g.
// Binary(Id(Name { quote: None, value: "a" }), Add, Literal(Numeric("1"))).
#include <cstdint>
#include <string>

namespace quarn_parser::ast {

enum class Operator : uint8_t;
enum class UnaryOperator : uint8_t;
enum class LikeOperator : uint8_t;

struct Name;
struct QualifiedName;
struct TableInternalId;
struct Expr;
struct Literal;
struct Type;
struct Select;
struct OneSelect;
struct SelectTable;
struct FromClause;
struct SortedColumn;
struct Window;
struct Stmt;
struct Cmd;
struct CreateTableBody;
struct ColumnDefinition;
struct TriggerCmd;
struct Upsert;

std::string debug(const Name& n);
std::string debug(const QualifiedName& n);
std::string debug(const TableInternalId& id);
std::string debug(const Expr& e);
std::string debug(const Literal& l);
std::string debug(const Type& t);
std::string debug(const Select& s);
std::string debug(const OneSelect& s);
std::string debug(const SelectTable& t);
std::string debug(const FromClause& f);
std::string debug(const SortedColumn& c);
std::string debug(const Window& w);
std::string debug(const Stmt& s);
std::string debug(const Cmd& c);
std::string debug(const CreateTableBody& b);
std::string debug(const ColumnDefinition& c);
std::string debug(const TriggerCmd& c);
std::string debug(const Upsert& u);
// The enumerator's name: Add, Negative, Glob, ...
const char* debug(Operator op);
const char* debug(UnaryOperator op);
const char* debug(LikeOperator op);

}  // namespace quarn_parser::ast
