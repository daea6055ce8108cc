/*
 * Turns type and domain statements into bytecode that changes the stored definitions. The CREATE
 * paths normalise the name, refuse built-in and taken names, validate expressions, rebuild the
 * statement as SQL text and hand it to persist_type_definition, which emits the row, the catalog
 * entry and the cookie change. The DROP path checks for dependents in the catalog while
 * translating, then emits the reverse. Nothing here changes the catalog directly: the shared state
 * is the resolver's schema, which is read, and the program builder, which is appended to in
 * execution order.
 */
#include "quarn_core/translate/schema/type.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/type_def.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema/schema_entry.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
namespace insn = vdbe::insn;
using X = ast::Expr;

// Database index 0. Definitions are written to and deleted from this database only, whichever one
// the columns using them live in.
constexpr size_t kMain = 0;
// Spliced without quoting into the CREATE TABLE text and the ParseSchema filter below, so it has
// to stay a plain identifier.
constexpr std::string_view kTypesTable = "__quarn_internal_types";

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

// A type name as the parser hands it over (quotes and all), lower-cased.
std::string type_name_of(std::string_view written) {
  return util::normalize_ident(ast::Name::from_bytes(written).value);
}

// Expects a lower-cased name: "integer" matches, "INTEGER" does not. Callers pass the result of
// type_name_of.
bool is_primitive(std::string_view lower) {
  for (std::string_view p : {"any", "blob", "int", "integer", "real", "text"}) {
    if (lower == p) return true;
  }
  return false;
}

// Failure to print becomes an internal error, which QTRY in the callers passes on, so no partly
// written definition is stored.
Result<std::string> expr_sql(const X& e) {
  auto s = ast::to_sql(e);
  if (!s) return Err(TolveError::internal("an expression of a type could not be written as SQL"));
  return *s;
}

// Joins name and type pairs with ", ": fields a of type int and b of type text give two pairs with
// one separator between them. An empty list gives an empty string.
std::string fields_sql(const std::vector<ast::TypeField>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    out += fmt::format("{}{} {}", i ? ", " : "", util::quote_identifier(fields[i].name.value),
                       util::quote_identifier(fields[i].field_type.name));
  }
  return out;
}

// Rebuilds the statement from its syntax tree. This text is both the stored row and the input of
// AddType, so a clause left out here is missing from the catalog too. IF NOT EXISTS is not
// written, as it says nothing about the type.
Result<std::string> create_type_sql(const std::string& name, const ast::CreateTypeBody& body) {
  const std::string quoted = util::quote_identifier(name);
  if (const auto* s = std::get_if<ast::CreateTypeBody::Struct>(&body.v)) {
    return fmt::format("CREATE TYPE {} AS STRUCT({})", quoted, fields_sql(s->fields));
  }
  if (const auto* u = std::get_if<ast::CreateTypeBody::Union>(&body.v)) {
    return fmt::format("CREATE TYPE {} AS UNION({})", quoted, fields_sql(u->fields));
  }
  // Struct and union have returned by now. std::get throws if the variant holds something else, so
  // a new kind of body needs its own branch above this line.
  const auto& c = std::get<ast::CreateTypeBody::CustomType>(body.v);
  std::string out = "CREATE TYPE " + quoted;
  if (!c.params.empty()) {
    out += "(";
    for (size_t i = 0; i < c.params.size(); ++i) {
      out += (i ? ", " : "") + util::quote_identifier(c.params[i].name);
      // The parameter's type is optional and goes in as the tree holds it, while the parameter's
      // name is quoted when needed by quote_identifier.
      if (c.params[i].ty) out += " " + *c.params[i].ty;
    }
    out += ")";
  }
  out += " BASE " + util::quote_identifier(c.base);
  // Optional clauses follow BASE in a fixed order: ENCODE, DECODE, DEFAULT, then the operators.
  // The stored text therefore does not depend on more than the tree's contents.
  if (c.encode) out += " ENCODE " + QTRY(expr_sql(**c.encode));
  if (c.decode) out += " DECODE " + QTRY(expr_sql(**c.decode));
  if (c.default_) out += " DEFAULT " + QTRY(expr_sql(**c.default_));
  for (const auto& op : c.operators) {
    // The operator's text is kept as written, its quotes already doubled.
    out += " OPERATOR '" + op.op + "'";
    // An operator may come without a function. With op "+" and function add_money the clause ends
    // in OPERATOR '+' followed by that name; without one it stops after the closing quote.
    if (op.func_name) out += " " + util::quote_identifier(*op.func_name);
  }
  return out;
}

Result<std::string> create_domain_sql(const std::string& name, const ast::Stmt::CreateDomain& d) {
  std::string out = fmt::format("CREATE DOMAIN {} AS {}", name, d.base_type);
  if (d.default_) out += " DEFAULT " + QTRY(expr_sql(**d.default_));
  if (d.not_null) out += " NOT NULL";
  // Constraints keep their order, and an unnamed one gets only its CHECK. The parentheses are
  // added here because the tree holds the bare expression: value > 0 becomes CHECK (value > 0).
  for (const auto& c : d.constraints) {
    if (c.name) out += " CONSTRAINT " + *c.name;
    out += " CHECK (" + QTRY(expr_sql(*c.check)) + ")";
  }
  return out;
}

// The row of one definition, the types table made first when missing, and
// the definition entered into the catalog.
Result<void> persist_type_definition(vdbe::ProgramBuilder& p, const Resolver& resolver, const std::string& name,
                                     const std::string& sql) {
  // The version is read once, while translating; the cookie written at the end is derived from it.
  const auto& schema = resolver.schema();
  const uint32_t version = schema.schema_version;
  // The root page is either a literal known now or a register filled at run time. The literal 0 is
  // only a starting value, replaced in both branches below.
  vdbe::RegisterOrLiteral root = vdbe::RegisterOrLiteral::literal(0);
  std::shared_ptr<schema::BTreeTable> table = schema.get_btree_table(std::string(kTypesTable));
  if (table) {
    root = vdbe::RegisterOrLiteral::literal(table->root_page);
  } else {
    // No PRIMARY KEY: the rows are appended without an index, and a stored
    // key without its automatic index is a malformed schema to sqlite3.
    const std::string table_sql = fmt::format("CREATE TABLE {}(name TEXT, sql TEXT)", kTypesTable);
    // Built from the same text that goes into the schema row, so the cursor's column layout agrees
    // with what is stored. Root 0 stands in because CreateBtree picks the page only when the
    // program runs.
    table = std::make_shared<schema::BTreeTable>(QTRY(schema::BTreeTable::from_sql(table_sql, 0)));
    const size_t root_reg = p.alloc_register();
    p.emit_insn(insn::CreateBtree{.db = kMain, .root = root_reg, .flags = storage::CreateBTreeFlags::kTable});
    auto schema_table = schema.get_btree_table("sqlite_schema");
    if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
    // The table's own schema row is written through this cursor. Page 1 is where SQLite's file
    // format puts the root of sqlite_schema.
    const size_t cur = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(schema_table)));
    p.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = vdbe::RegisterOrLiteral::literal(1), .db = kMain});
    QTRY_VOID(emit_schema_entry(p, cur, SchemaRowType::Table, kTypesTable, kTypesTable, root_reg, table_sql));
    // Has to follow the schema row, since it loads the catalog from the rows that match. Without
    // it this connection would not know the new table once the program has run.
    p.emit_insn(insn::ParseSchema{.db = kMain,
                                  .where_clause = fmt::format("tbl_name = '{}' AND type != 'trigger'", kTypesTable)});
    root = vdbe::RegisterOrLiteral::reg(root_reg);
  }
  const size_t cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(table)));
  p.emit_insn(insn::OpenWrite{.cursor_id = cursor, .root_page = root, .db = kMain});
  // NewRowid puts a fresh key in this register and Insert uses it below, so definitions with
  // different names never compete for a rowid.
  const size_t key = p.alloc_register();
  p.emit_insn(insn::NewRowid{.cursor = cursor, .rowid_reg = key, .prev_largest_reg = 0});
  // MakeRecord reads a consecutive run, so both values need adjacent registers, in the table's
  // column order: name, then sql.
  const size_t values = p.alloc_registers(2);
  p.emit_insn(insn::String8{.value = name, .dest = values});
  p.emit_insn(insn::String8{.value = sql, .dest = values + 1});
  const size_t record = p.alloc_register();
  // MakeRecord holds 16-bit register numbers. Without this test the casts below would wrap,
  // turning register 65536 into 0 and building the record from the wrong registers.
  if (values + 1 > UINT16_MAX || record > UINT16_MAX) return Err(TolveError::internal("value exceeds u16::MAX"));
  p.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(values), .count = 2,
                               .dest_reg = static_cast<uint16_t>(record), .index_name = std::nullopt,
                               .affinity_str = std::nullopt});
  p.emit_insn(insn::Insert{.cursor = cursor, .key_reg = key, .record_reg = record, .flag = vdbe::InsertFlags(0),
                           .table_name = std::string(kTypesTable)});
  // Registers the type from the same text as the stored row, after the Insert has been emitted.
  p.emit_insn(insn::AddType{.db = kMain, .sql = sql});
  // Raises the schema cookie by one, say from 7 to 8, which is how SQLite's format tells other
  // connections that their cached schema is out of date.
  p.emit_insn(insn::SetCookie{.db = kMain, .cookie = vdbe::Cookie::SchemaVersion,
                              .value = static_cast<int32_t>(version + 1), .p5 = 0});
  return {};
}

// A name already in the type map: nothing to do with IF NOT EXISTS.
Result<bool> already_exists(const Resolver& resolver, const std::string& name, bool if_not_exists) {
  // Types, domains and built-ins share this map, so a new domain also collides with an existing
  // type of the same name.
  if (!resolver.schema().get_type_def_unchecked(name)) return false;
  if (if_not_exists) return true;
  return Err(parse_error(fmt::format("type {} already exists", name)));
}

}  // namespace

// Visits the expression node by node and stops at the first forbidden construct. Success means
// only that these constructs are absent; it does not check that columns or functions exist.
Result<void> validate_type_expr(const X& e, std::string_view label, const Resolver& resolver) {
  (void)resolver;
  QTRY(walk_expr(e, [&](const X& n) -> Result<WalkDecision> {
    if (n.is<X::Exists>() || n.is<X::InSelect>() || n.is<X::Subquery>()) {
      return Err(parse_error(fmt::format("subqueries prohibited in {} expressions", label)));
    }
    // The star form, as in count(*), is refused whatever the function's name, with no lookup.
    if (const auto* f = n.as<X::FunctionCallStar>()) {
      return Err(parse_error(fmt::format("aggregate functions prohibited in {} expressions: {}", label, f->name.value)));
    }
    if (const auto* f = n.as<X::FunctionCall>()) {
      // Tested before the aggregate lookup, so sum(x) OVER () is reported as a window function and
      // not as an aggregate.
      if (f->filter_over.over_clause) {
        return Err(parse_error(fmt::format("window functions prohibited in {} expressions", label)));
      }
      // The argument count is part of the lookup: in sqlite3, max(x) is an aggregate while max(x,
      // y) is a scalar function. A lookup that finds nothing is let through, while a lookup error
      // is returned.
      auto func = QTRY(functions::Func::resolve_function(util::normalize_ident(f->name.value), f->args.size()));
      if (func && func->get_if<functions::AggFunc>()) {
        return Err(parse_error(fmt::format("aggregate functions prohibited in {} expressions: {}", label, f->name.value)));
      }
      if (func && func->get_if<functions::ScalarFunc>() && !func->is_deterministic()) {
        return Err(parse_error(
            fmt::format("non-deterministic functions prohibited in {} expressions: {}", label, f->name.value)));
      }
    }
    // Descending is what covers nested calls: in f(g(x)), accepting f still leads on to g.
    return WalkDecision::Descend;
  }));
  return {};
}

Result<void> translate_create_type(vdbe::ProgramBuilder& p, const Resolver& resolver,
                                   const ast::Stmt::CreateType& stmt) {
  const std::string name = type_name_of(stmt.type_name);
  if (is_primitive(name)) return Err(parse_error(fmt::format("cannot create type \"{}\": name is a built-in type", name)));
  p.begin_write_on_database(kMain, resolver.schema().schema_version);
  if (QTRY(already_exists(resolver, name, stmt.if_not_exists))) return {};
  if (const auto* c = std::get_if<ast::CreateTypeBody::CustomType>(&stmt.body.v)) {
    if (c->encode) QTRY_VOID(validate_type_expr(**c->encode, "ENCODE", resolver));
    if (c->decode) QTRY_VOID(validate_type_expr(**c->decode, "DECODE", resolver));
  }
  // The normalised name is stored, not the spelling of the statement. DROP normalises its name the
  // same way, which lets it find this row.
  return persist_type_definition(p, resolver, name, QTRY(create_type_sql(name, stmt.body)));
}

Result<void> translate_create_domain(vdbe::ProgramBuilder& p, const Resolver& resolver,
                                     const ast::Stmt::CreateDomain& stmt) {
  const std::string name = type_name_of(stmt.domain_name);
  if (is_primitive(name)) {
    return Err(parse_error(fmt::format("cannot create domain \"{}\": name is a built-in type", name)));
  }
  p.begin_write_on_database(kMain, resolver.schema().schema_version);
  if (QTRY(already_exists(resolver, name, stmt.if_not_exists))) return {};
  const std::string base = type_name_of(stmt.base_type);
  // These names end the chain by themselves. Another name, "any" included, needs a definition in
  // the catalog.
  if (base != "blob" && base != "int" && base != "integer" && base != "real" && base != "text") {
    if (!resolver.schema().get_type_def_unchecked(base)) {
      return Err(parse_error(fmt::format("base type \"{}\" does not exist", stmt.base_type)));
    }
    // Only the failure matters here; the resolved chain itself is not used.
    QTRY(resolver.schema().resolve_base_type_chain(base));
  }
  // The label ends up in the message, so a subquery in a check reads "subqueries prohibited in
  // domain CHECK expressions".
  for (const auto& c : stmt.constraints) QTRY_VOID(validate_type_expr(*c.check, "domain CHECK", resolver));
  if (stmt.default_) QTRY_VOID(validate_type_expr(**stmt.default_, "domain DEFAULT", resolver));
  return persist_type_definition(p, resolver, name, QTRY(create_domain_sql(name, stmt)));
}

Result<void> translate_drop_type(vdbe::ProgramBuilder& p, const Resolver& resolver, const std::string& written,
                                 bool if_exists, bool is_domain) {
  const std::string name = type_name_of(written);
  const auto& schema = resolver.schema();
  p.begin_write_on_database(kMain, schema.schema_version);
  const auto def = schema.get_type_def_unchecked(name);
  if (!def) {
    if (if_exists) return {};
    return Err(parse_error(fmt::format("no such {}: {}", is_domain ? "domain" : "type", name)));
  }
  // The kinds share one map, so the statement has to match the definition's kind. IF EXISTS does
  // not soften this: it covers a missing name, not one of the other kind.
  if (is_domain && !def->is_domain) {
    return Err(parse_error(fmt::format("{} is a type, not a domain. Use DROP TYPE instead", name)));
  }
  if (!is_domain && def->is_domain) {
    return Err(parse_error(fmt::format("{} is a domain, not a type. Use DROP DOMAIN instead", name)));
  }
  if (def->is_builtin) return Err(parse_error(fmt::format("cannot drop built-in type: {}", name)));
  // Dropping a type still named by a column would leave that column's declaration without a
  // definition. Entries that are not b-tree tables are skipped.
  for (const auto& [table_name, table] : schema.tables) {
    const auto* bt = table.btree();
    if (!bt) continue;
    for (const auto& col : (*bt)->columns) {
      // The column's type is normalised before comparing, so a column declared as Email blocks
      // dropping email.
      if (util::normalize_ident(col.ty_str()) == name) {
        return Err(parse_error(fmt::format("cannot drop type {}: used by column {} in table {}", name,
                                           col.name.value_or("?"), (*bt)->name)));
      }
    }
  }
  for (const auto& [key, other] : schema.type_defs) {
    // Comparing pointers keeps the definition from counting as its own dependent. Only direct
    // bases are compared: with c based on b and b based on a, dropping a is stopped by b.
    if (other.get() != def.get() && util::normalize_ident(other->base_name()) == name) {
      return Err(parse_error(fmt::format("cannot drop type {}: type {} depends on it", name, other->name)));
    }
  }
  const auto table = schema.get_btree_table(std::string(kTypesTable));
  if (!table) return Err(parse_error(fmt::format("no such type: {}", name)));
  // Column 0 is the name column of the types table. The row is deleted by its name, since no rowid
  // is kept in the catalog entry used here.
  emit_delete_rows_named(p, table, table->root_page, kMain, 0, name, std::string(kTypesTable));
  p.emit_insn(insn::DropType{.db = kMain, .type_name = name});
  p.emit_insn(insn::SetCookie{.db = kMain, .cookie = vdbe::Cookie::SchemaVersion,
                              .value = static_cast<int32_t>(schema.schema_version + 1), .p5 = 0});
  return {};
}

}  // namespace quarn_core::translate
