// The catalog's type map: custom types and domains added from their stored
// text, looked up by Unicode lower case and resolved through BASE links.
#include <unordered_set>

#include "quarn_core/btree_table.h"
#include "quarn_core/custom_type_columns.h"
#include "quarn_core/schema.h"
#include "quarn_core/type_def.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::schema {

namespace ast = quarn_parser::ast;

// Parses the first command of the stored text and accepts only CREATE DOMAIN or CREATE TYPE; a
// syntax error, empty text or another statement ends in the same parse error. The definition keeps
// its own copy of the text.
Result<void> Schema::add_type_from_sql(std::string_view sql) {
  quarn_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  const ast::Stmt* st = cmd && *cmd && (*cmd)->kind == ast::Cmd::Kind::Stmt ? &(*cmd)->stmt : nullptr;
  std::shared_ptr<const TypeDef> def;
  if (const auto* d = st ? st->as<ast::Stmt::CreateDomain>() : nullptr) {
    def = std::make_shared<const TypeDef>(
        TypeDef::from_domain(d->domain_name, d->base_type, d->not_null, d->constraints, d->default_, std::string(sql)));
  } else if (const auto* t = st ? st->as<ast::Stmt::CreateType>() : nullptr) {
    def = std::make_shared<const TypeDef>(QTRY(TypeDef::from_create_type(t->type_name, t->body, false, std::string(sql))));
  } else {
    return Err(TolveError::parse("invalid type sql: " + std::string(sql)));
  }
  // A definition already under this key is replaced, while callers still holding the earlier
  // pointer keep that one alive.
  type_defs.insert_or_assign(type_key(def->name), std::move(def));
  return {};
}

// Custom types count only where is_strict is set; otherwise a name that matches a definition still
// gives null.
std::shared_ptr<const TypeDef> Schema::get_type_def(std::string_view name, bool is_strict) const {
  if (!is_strict) return nullptr;
  return get_type_def_unchecked(name);
}

std::shared_ptr<const TypeDef> Schema::get_type_def_unchecked(std::string_view name) const {
  if (type_defs.empty()) return nullptr;
  auto it = type_defs.find(type_key(name));
  return it == type_defs.end() ? nullptr : it->second;
}

void Schema::remove_type(std::string_view name) { type_defs.erase(type_key(name)); }

Result<std::optional<ResolvedType>> Schema::resolve_type_unchecked(std::string_view declared) const {
  // An undefined name is a normal outcome and gives an empty optional; errors come only from
  // walking the links.
  if (type_defs.empty() || !type_defs.contains(type_key(declared))) return std::optional<ResolvedType>();
  return std::optional<ResolvedType>(QTRY(resolve_base_type_chain(declared)));
}

// Follows base names until one has no definition. With a based on b and b on INTEGER, chain is a,
// b and primitive is type_key("INTEGER"). A name without a definition gives an empty chain and
// becomes the primitive itself.
Result<ResolvedType> Schema::resolve_base_type_chain(std::string_view name) const {
  ResolvedType r;
  std::string current = type_key(name);
  std::unordered_set<std::string> visited;
  for (;;) {
    // Checked before the lookup: for a based on b and b on a, the second visit to a fails here,
    // where the walk would otherwise never end.
    if (!visited.insert(current).second) {
      return Err(TolveError::parse("circular type dependency detected: " + current));
    }
    auto it = type_defs.find(current);
    if (it == type_defs.end()) break;
    r.chain.push_back(it->second);
    current = type_key(it->second->base_name());
  }
  r.primitive = std::move(current);
  return r;
}

// Works on copies and swaps them in only after every table has succeeded, so an error from
// propagating constraints leaves the tables map unchanged.
Result<void> Schema::resolve_all_custom_type_affinities() {
  std::vector<std::pair<std::string, std::shared_ptr<BTreeTable>>> updated;
  for (const auto& [name, table] : tables) {
    const auto* b = table.btree();
    if (!b || !(*b)->is_strict) continue;
    bool uses_types = false;
    for (const auto& c : (*b)->columns) uses_types = uses_types || (!c.ty_str().empty() && type_defs.contains(type_key(c.ty_str())));
    if (!uses_types) continue;
    auto copy = std::make_shared<BTreeTable>(**b);
    resolve_custom_type_affinities(*copy, *this);
    QTRY_VOID(propagate_domain_constraints(*copy, *this));
    updated.emplace_back(name, std::move(copy));
  }
  for (auto& [name, t] : updated) tables.insert_or_assign(name, Table(std::move(t)));
  return {};
}

}  // namespace quarn_core::schema
