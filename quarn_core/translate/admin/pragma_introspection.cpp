#include "quarn_core/translate/admin/pragma_introspection.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/connection.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/type_def.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
namespace insn = vdbe::insn;
using P = ast::PragmaName;
using vdbe::ProgramBuilder;

// One row of constants.
class Row {
 public:
  // Reserves the whole width at once, because ResultRow takes one run of registers given by a
  // start and a count. With a width of 6 starting at register 10, the cells land in 10 to 15 in
  // the order of the calls. The caller must append exactly `width` cells; the class does not check
  // it.
  explicit Row(ProgramBuilder& b, size_t width) : b_(b), start_(b.alloc_registers(width)) {}
  Row& integer(int64_t v) {
    b_.emit_insn(insn::Integer{.value = v, .dest = start_ + n_++});
    return *this;
  }
  Row& text(std::string v) {
    b_.emit_insn(insn::String8{.value = std::move(v), .dest = start_ + n_++});
    return *this;
  }
  Row& null() {
    b_.emit_insn(insn::Null{.dest = start_ + n_++, .dest_end = std::nullopt});
    return *this;
  }
  // The count is the number of cells appended, not the reserved width. Nothing resets n_, so one
  // Row serves one result row and the loops below build a new one each time.
  void emit() { b_.emit_insn(insn::ResultRow{.start_reg = start_, .count = n_}); }

 private:
  ProgramBuilder& b_;
  size_t start_;
  size_t n_ = 0;
};

// The names must stand in the same order as the cells appended later, since the two are matched by
// position alone.
void declare(ProgramBuilder& b, std::initializer_list<const char*> names) {
  for (const char* n : names) b.add_result_column_name(n);
}

// The object a pragma's argument names: a bare or quoted name.
std::optional<std::string> object_name(const ast::Expr* value) {
  // Any other form of expression counts as no argument. For table_info that means no rows, while
  // table_list drops its filter and lists everything.
  if (!value) return std::nullopt;
  if (const auto* n = value->as<ast::Expr::Name>()) return n->name.value;
  if (const auto* id = value->as<ast::Expr::Id>()) return id->name.value;
  return std::nullopt;
}

// Puts the type parameters back behind the type name: a type DECIMAL with parameters 10 and 2
// gives "DECIMAL(10,2)". A parameter that cannot be written as SQL leaves its place between the
// commas empty.
std::string declared_type(const schema::Column& c) {
  std::string t = c.ty_str();
  if (!c.ty_params.empty()) {
    t += "(";
    for (size_t i = 0; i < c.ty_params.size(); ++i) {
      auto s = ast::to_sql(*c.ty_params[i]);
      t += (i ? "," : "") + (s ? *s : std::string());
    }
    t += ")";
  }
  return t;
}

// Serves tables and views alike, since both hold the same kind of column list. The plain form
// skips hidden and generated columns without using up a cid: for columns a, b (generated) and c,
// it numbers c as 1, while the extended form lists all three and numbers c as 2.
void emit_table_info(ProgramBuilder& b, const std::vector<schema::Column>& columns, bool extended) {
  int64_t cid = 0;
  for (const auto& c : columns) {
    if (!extended && (c.hidden() || c.is_generated())) continue;
    Row row(b, extended ? 7 : 6);
    row.integer(cid++).text(c.name.value_or("")).text(declared_type(c)).integer(c.notnull() ? 1 : 0);
    if (c.default_) {
      // DEFAULT (expr) shows the expression without its parentheses.
      const ast::Expr* e = &**c.default_;
      // Only the outermost pair is dropped, and only around a single expression; a parenthesized
      // list of several stays whole.
      if (const auto* p = e->as<ast::Expr::Parenthesized>(); p && p->exprs.size() == 1) e = &*p->exprs[0];
      auto s = ast::to_sql(*e);
      // A default that cannot be written as SQL shows NULL, the same as a column without a
      // default.
      if (s) row.text(*s); else row.null();
    } else {
      row.null();
    }
    row.integer(c.primary_key() ? 1 : 0);
    // Hidden is tested first, so a column that is both hidden and generated shows 1, not 2.
    if (extended) row.integer(c.hidden() ? 1 : c.is_generated() ? 2 : 0);
    row.emit();
  }
}

// Picks the schema to search for a table or view. A database named in the statement is taken as it
// is, without looking for the name there; otherwise the resolver finds the database that holds it.
// The two temp catalog names are settled before that and go straight to database 1. The result can
// be null, which each caller must test before use.
Result<std::shared_ptr<const schema::Schema>> schema_for_table(const Resolver& r, size_t database, bool schema_given,
                                                               const std::string& name) {
  size_t db = database;
  if (!schema_given) {
    if (util::normalize_ident(name) == "sqlite_temp_schema" || util::normalize_ident(name) == "sqlite_temp_master") {
      db = 1;
    } else {
      db = QTRY(r.resolve_existing_table_database_id(name));
    }
  }
  return r.schema_of(db);
}

const char* action_text(ast::RefAct a) {
  switch (a) {
    case ast::RefAct::SetNull: return "SET NULL";
    case ast::RefAct::SetDefault: return "SET DEFAULT";
    case ast::RefAct::Cascade: return "CASCADE";
    case ast::RefAct::Restrict: return "RESTRICT";
    case ast::RefAct::NoAction: return "NO ACTION";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // still warn when a new action is not handled.
  return "NO ACTION";
}

void emit_table_list_row(ProgramBuilder& b, const std::string& schema_name, size_t db, std::string name,
                         const char* type, size_t ncol, bool without_rowid, bool strict) {
  // The temp database keeps its catalog under the same name as main does, so the row is renamed to
  // tell the two apart. The name is taken by value to allow this.
  if (db == 1 && util::normalize_ident(name) == "sqlite_schema") name = "sqlite_temp_schema";
  Row(b, 6).text(schema_name).text(std::move(name)).text(type).integer(static_cast<int64_t>(ncol))
      .integer(without_rowid ? 1 : 0).integer(strict ? 1 : 0).emit();
}

// The rows of one database for table_list: the named table or view, or
// every stored table and then every view.
void emit_table_list_rows_for_schema(ProgramBuilder& b, const schema::Schema& s, size_t db,
                                     const std::string& schema_name, const std::optional<std::string>& filter) {
  // A table without a B-tree shows 0 for both wr and strict. The column count covers hidden and
  // generated columns too, so it can be higher than the number of rows plain table_info gives.
  auto table_row = [&](const schema::Table& t) {
    const auto* bt = t.btree();
    emit_table_list_row(b, schema_name, db, t.name(), "table", t.columns().size(), bt && !(*bt)->has_rowid,
                        bt && (*bt)->is_strict);
  };
  auto view_row = [&](const schema::View& v) {
    emit_table_list_row(b, schema_name, db, v.name, "view", v.columns.size(), false, false);
  };
  // A table is tried before a view. A name found as neither adds no row and is no error, because
  // the caller asks each database in turn and the name may live in only one of them.
  if (filter) {
    if (auto t = s.get_table(schema::Schema::normalize_table_lookup_name(*filter))) {
      table_row(*t);
    } else if (auto v = s.get_view(util::normalize_ident(*filter))) {
      view_row(*v);
    }
    return;
  }
  // Tables without a B-tree are left out here, although asking for one by name above does list it.
  for (const auto& [key, t] : s.tables) {
    if (t.btree()) table_row(t);
  }
  for (const auto& [key, v] : s.views) view_row(*v);
}

}  // namespace

Result<bool> emit_introspection_pragma(P pragma, const Resolver& resolver, const ast::Expr* value, size_t database,
                                       bool schema_given, const Connection* connection, ProgramBuilder& b) {
  const auto name = object_name(value);
  switch (pragma) {
    case P::TableInfo:
    case P::TableXinfo: {
      const bool extended = pragma == P::TableXinfo;
      if (extended) declare(b, {"cid", "name", "type", "notnull", "dflt_value", "pk", "hidden"});
      else declare(b, {"cid", "name", "type", "notnull", "dflt_value", "pk"});
      if (!name) return true;
      const auto schema = QTRY(schema_for_table(resolver, database, schema_given, *name));
      if (!schema) return true;
      if (auto t = schema->get_table(schema::Schema::normalize_table_lookup_name(*name))) {
        emit_table_info(b, t->columns(), extended);
      } else if (auto v = schema->get_view(util::normalize_ident(*name))) {
        emit_table_info(b, v->columns, extended);
      }
      return true;
    }
    case P::IndexList: {
      declare(b, {"seq", "name", "unique", "origin", "partial"});
      if (!name) return true;
      const auto schema = QTRY(schema_for_table(resolver, database, schema_given, *name));
      if (!schema) return true;
      const auto t = schema->get_table(schema::Schema::normalize_table_lookup_name(*name));
      if (!t) return true;
      std::vector<std::string> pk;
      // Key columns in declared order and normalized form, to be compared with the columns of each
      // automatic index below. The list stays empty for a table without a B-tree.
      if (const auto* bt = t->btree()) {
        for (const auto& [col, order] : (*bt)->primary_key_columns) pk.push_back(util::normalize_ident(col));
      }
      // Newest first, automatic indexes last, as sqlite3 lists them.
      auto indexes = schema->get_indices(t->name());
      // The partition must be stable: it only moves the automatic indexes behind the others and
      // keeps the order get_indices gave within both groups. It works on a local copy of the list.
      std::stable_partition(indexes.begin(), indexes.end(),
                            [](const auto& ix) { return !ix->name.starts_with("sqlite_autoindex_"); });
      int64_t seq = 0;
      for (const auto& ix : indexes) {
        // An index is "c" unless its name marks it as automatic. An automatic one is "pk" when its
        // columns are those of the primary key in the same order, otherwise "u": with PRIMARY KEY
        // (a, b), an automatic index on (a, b) is "pk" and one on (b, a) is "u". Comparing the
        // lengths first keeps the loop within both lists.
        std::string origin = "c";
        if (ix->name.size() > 16 && ix->name.starts_with("sqlite_autoindex_")) {
          bool is_pk = ix->columns.size() == pk.size();
          for (size_t i = 0; is_pk && i < pk.size(); ++i) is_pk = util::normalize_ident(ix->columns[i].name) == pk[i];
          origin = is_pk ? "pk" : "u";
        }
        Row(b, 5).integer(seq++).text(ix->name).integer(ix->unique ? 1 : 0).text(origin).integer(ix->where_clause ? 1 : 0).emit();
      }
      return true;
    }
    case P::IndexInfo:
    case P::IndexXinfo: {
      const bool extended = pragma == P::IndexXinfo;
      if (extended) declare(b, {"seqno", "cid", "name", "desc", "coll", "key"});
      else declare(b, {"seqno", "cid", "name"});
      if (!name) return true;
      // A database named in the statement is used directly; only a bare index name has to be
      // located by the resolver.
      const size_t db = schema_given ? database
                                     : QTRY(resolver.resolve_existing_index_database_id(
                                           ast::QualifiedName::single(ast::Name{std::nullopt, *name})));
      const auto schema = QTRY(resolver.schema_of(db));
      if (!schema) return true;
      const std::string wanted = util::normalize_ident(*name);
      std::shared_ptr<schema::Index> found;
      // Indexes are grouped by table, so every group may have to be searched. The first match ends
      // both loops, which is why the outer one tests `found` again.
      for (const auto& [table, list] : schema->indexes) {
        for (const auto& ix : list) {
          if (util::normalize_ident(ix->name) == wanted) {
            found = ix;
            break;
          }
        }
        if (found) break;
      }
      if (!found) return true;
      for (size_t i = 0; i < found->columns.size(); ++i) {
        const auto& c = found->columns[i];
        // A key that is an expression has no table column, so it gets cid -2 and a NULL name. For
        // an index on (b, lower(c)) with b at table position 1, the rows begin 0, 1, "b" and then
        // 1, -2, NULL.
        const int64_t cid = c.pos_in_table == schema::IndexColumn::kExpression ? -2 : static_cast<int64_t>(c.pos_in_table);
        Row row(b, extended ? 6 : 3);
        row.integer(static_cast<int64_t>(i)).integer(cid);
        if (cid == -2) row.null(); else row.text(c.name);
        if (extended) {
          std::string coll = c.collation ? c.collation->name() : "BINARY";
          // Raises ASCII letters only, so the result does not depend on the process locale:
          // "nocase" becomes "NOCASE".
          for (auto& ch : coll) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
          row.integer(c.order == SortOrder::Desc ? 1 : 0).text(coll).integer(1);
        }
        row.emit();
      }
      // An index on a rowid table ends each entry with the rowid, shown as one more row with cid
      // -1 and key 0. Its seqno follows the last key column, so it is 2 for an index of two
      // columns.
      if (extended && found->has_rowid) {
        Row(b, 6).integer(static_cast<int64_t>(found->columns.size())).integer(-1).null().integer(0).text("BINARY").integer(0).emit();
      }
      return true;
    }
    case P::ForeignKeyList: {
      declare(b, {"id", "seq", "table", "from", "to", "on_update", "on_delete", "match"});
      if (!name) return true;
      const auto schema = QTRY(schema_for_table(resolver, database, schema_given, *name));
      if (!schema) return true;
      const auto t = schema->get_table(schema::Schema::normalize_table_lookup_name(*name));
      const auto* bt = t ? t->btree() : nullptr;
      if (!bt) return true;
      // Copied, so that the sort leaves the schema's own list as it was.
      auto fks = (*bt)->foreign_keys;
      // The last declared comes first.
      std::stable_sort(fks.begin(), fks.end(), [](const auto& x, const auto& y) { return x->decl_order > y->decl_order; });
      // The id is the place after sorting, not the declaration number: of three foreign keys, the
      // last declared gets id 0 and the first gets id 2. A key over several columns gives one row
      // per child column, all with the same id and with seq counting from 0.
      for (size_t k = 0; k < fks.size(); ++k) {
        const auto& fk = *fks[k];
        for (size_t j = 0; j < fk.child_columns.size(); ++j) {
          // No parent column named: NULL, meaning the parent's primary key
          // (an empty text would name a column "").
          Row row(b, 8);
          row.integer(static_cast<int64_t>(k)).integer(static_cast<int64_t>(j)).text(fk.parent_table).text(fk.child_columns[j]);
          if (j < fk.parent_columns.size()) row.text(fk.parent_columns[j]); else row.null();
          row.text(action_text(fk.on_update)).text(action_text(fk.on_delete)).text("NONE").emit();
        }
      }
      return true;
    }
    case P::TableList: {
      declare(b, {"schema", "name", "type", "ncol", "wr", "strict"});
      const std::optional<std::string> filter = name ? std::optional<std::string>(util::normalize_ident(*name)) : std::nullopt;
      std::vector<size_t> ids;
      if (schema_given) {
        ids.push_back(database);
      } else {
        // Without a named database the list covers main (0), temp (1) and the attached ones. The
        // resolver gives the attached ids in search order, so they are sorted: 3 and 2 give 0, 1,
        // 2, 3.
        ids = {0, 1};
        const BitSet attached = QTRY(resolver.attached_database_ids_in_search_order());
        ids.insert(ids.end(), attached.begin(), attached.end());
        std::sort(ids.begin(), ids.end());
      }
      for (size_t db : ids) {
        std::shared_ptr<const schema::Schema> s;
        if (db == 0) {
          s = resolver.schema_ptr();
        } else {
          // Only a schema that is already cached is used; a database without one is skipped below
          // and adds no rows.
          auto got = resolver.cached_non_main_schema(db);
          if (got) s = *got;
        }
        if (!s) continue;
        const std::string schema_name = resolver.get_database_name_by_index(db).value_or("main");
        emit_table_list_rows_for_schema(b, *s, db, schema_name, filter);
      }
      return true;
    }
    case P::DatabaseList:
      declare(b, {"seq", "name", "file"});
      if (connection) {
        for (const auto& d : connection->list_all_databases()) {
          Row(b, 3).integer(static_cast<int64_t>(d.index)).text(d.name).text(d.path).emit();
        }
      }
      return true;
    case P::FunctionList: {
      declare(b, {"name", "builtin", "type", "enc", "narg", "flags"});
      for (const auto& f : functions::builtin_function_list()) {
        // The flags value of a deterministic function is the other value plus 2048, the same 2048
        // that a deterministic scalar function of the connection shows below.
        Row(b, 6).text(f.name).integer(1).text(f.func_type).text("utf8").integer(f.narg)
            .integer(f.deterministic ? 2099200 : 2097152).emit();
      }
      if (connection) {
        // Held until the loop ends, since the function table is shared. Each name is copied into
        // the program, which needs nothing from the table afterwards.
        std::shared_lock g(connection->syms_lock);
        for (const auto& [key, f] : connection->syms->functions) {
          const bool aggregate = f->kind == functions::ExternalFunc::Kind::Aggregate;
          // An aggregate shows flags 0 even when it is marked deterministic.
          Row(b, 6).text(f->name).integer(0).text(aggregate ? "a" : "s").text("utf8").integer(f->narg)
              .integer(!aggregate && f->deterministic ? 2048 : 0).emit();
        }
      }
      return true;
    }
    case P::ListTypes: {
      declare(b, {"type", "parent", "encode", "decode", "default", "operators"});
      for (const char* t : {"INTEGER", "REAL", "TEXT", "BLOB", "ANY"}) {
        Row(b, 6).text(t).null().null().null().null().null().emit();
      }
      // Custom types of main only, aliases (keys other than the name) left
      // out, in key order.
      std::vector<std::pair<std::string, const schema::TypeDef*>> defs;
      // The pointers collected here belong to the resolver's schema and are used only within this
      // case.
      for (const auto& [key, def] : resolver.schema().type_defs) {
        if (key == util::normalize_ident(def->name)) defs.emplace_back(key, def.get());
      }
      std::sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // A missing expression and one that cannot be written as SQL both become NULL, so the row
      // keeps its six cells either way.
      auto sql_or_null = [](Row& row, const std::optional<schema::TypeDef::ExprBox>& e) -> Row& {
        if (!e) return row.null();
        auto text = ast::to_sql(**e);
        return text ? row.text(*text) : row.null();
      };
      for (const auto& [key, def] : defs) {
        // STRUCT and UNION types have no parameter list: parent blob, no
        // expressions or operators.
        const auto* custom = def->as_custom();
        // Parameters are appended to the type name, each with its own type if it has one: a type
        // dec with parameters p of type integer and s shows as "dec(p integer, s)".
        std::string type = def->name;
        if (custom && !custom->params.empty()) {
          type += "(";
          for (size_t i = 0; i < custom->params.size(); ++i) {
            const auto& prm = custom->params[i];
            type += (i ? ", " : "") + prm.name + (prm.ty ? " " + *prm.ty : "");
          }
          type += ")";
        }
        Row row(b, 6);
        row.text(type).text(custom ? custom->base : std::string("blob"));
        if (!custom) {
          row.null().null().null().null().emit();
          continue;
        }
        sql_or_null(row, custom->encode);
        sql_or_null(row, custom->decode);
        sql_or_null(row, custom->default_);
        std::string ops;
        for (size_t i = 0; i < custom->operators.size(); ++i) {
          const auto& op = custom->operators[i];
          // Each operator is quoted and followed by its function, if it names one: '+' with
          // dec_add and '<' without a function give "'+' dec_add, '<'".
          ops += (i ? ", " : "") + ("'" + op.op + "'") + (op.func_name ? " " + *op.func_name : "");
        }
        // Operators are shown only for a type that has parameters; otherwise the cell is NULL.
        if (ops.empty() || custom->params.empty()) {
          row.null();
        } else {
          row.text(ops);
        }
        row.emit();
      }
      return true;
    }
    case P::ModuleList:
      declare(b, {"module_list"});
      if (connection) {
        std::shared_lock g(connection->syms_lock);
        for (const auto& [module, impl] : connection->syms->vtab_modules) Row(b, 1).text(module).emit();
      }
      return true;
    default:
      return false;
  }
}

}  // namespace quarn_core::translate
