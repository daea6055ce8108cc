#include "quarn_core/translate/pragma_introspection.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_core/vdbe/builder.h"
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
  // Reserves `width` consecutive registers up front. The appended cells fill them from the left
  // and nothing checks the count, so `width` must cover the cells appended. With start 5 and width
  // 3, the cells land in registers 5, 6 and 7, and emit() returns a row from 5 with count 3.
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
    b_.emit_insn(insn::Null{.dest = start_ + n_++});
    return *this;
  }
  void emit() { b_.emit_insn(insn::ResultRow{.start_reg = start_, .count = n_}); }

 private:
  ProgramBuilder& b_;
  size_t start_;
  size_t n_ = 0;
};

void declare(ProgramBuilder& b, std::initializer_list<const char*> names) {
  for (const char* n : names) b.add_result_column_name(n);
}

// The object a pragma's argument names: a bare or quoted name.
std::optional<std::string> object_name(const ast::Expr* value) {
  // Any other form of expression gives nullopt as well, which the callers treat like a missing
  // argument: headings but no rows.
  if (!value) return std::nullopt;
  if (const auto* n = value->as<ast::Expr::Name>()) return n->name.value;
  if (const auto* id = value->as<ast::Expr::Id>()) return id->name.value;
  return std::nullopt;
}

// Rebuilds the type as declared, so DECIMAL with parameters 10 and 2 becomes "DECIMAL(10,2)". A
// parameter that cannot be written as SQL leaves its place empty but keeps its comma.
std::string declared_type(const schema::Column& c) {
  std::string t = c.ty_str;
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

void emit_table_info(ProgramBuilder& b, const std::vector<schema::Column>& columns, bool extended) {
  // Counts emitted rows, not table positions. For columns a, h (hidden) and b, the plain form
  // numbers a=0 and b=1, while the extended form numbers a=0, h=1 and b=2.
  int64_t cid = 0;
  for (const auto& c : columns) {
    if (!extended && (c.hidden() || c.is_generated())) continue;
    Row row(b, extended ? 7 : 6);
    row.integer(cid++).text(c.name.value_or("")).text(declared_type(c)).integer(c.notnull() ? 1 : 0);
    if (c.default_) {
      // DEFAULT (expr) shows the expression without its parentheses.
      const ast::Expr* e = &**c.default_;
      // Peels one pair of parentheses, and only around a single expression; a list of several
      // keeps its own.
      if (const auto* p = e->as<ast::Expr::Parenthesized>(); p && p->exprs.size() == 1) e = &*p->exprs[0];
      auto s = ast::to_sql(*e);
      // SQL NULL stands both for a default that cannot be written as SQL and, below, for no
      // default at all.
      if (s) row.text(*s); else row.null();
    } else {
      row.null();
    }
    row.integer(c.primary_key() ? 1 : 0);
    // Hidden is tested first, so a column that is both hidden and generated reports 1, not 2.
    if (extended) row.integer(c.hidden() ? 1 : c.is_generated() ? 2 : 0);
    row.emit();
  }
}

// Picks the catalog to search for a table or view. An explicit schema is taken as given; otherwise
// the resolver's search decides, and since that falls back to main, an unknown name leads to a
// failed lookup later and not to an error here.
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

}  // namespace

Result<bool> emit_introspection_pragma(P pragma, const Resolver& resolver, const ast::Expr* value, size_t database,
                                       bool schema_given, ProgramBuilder& b) {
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
      // Normalized names of the primary key columns in key order; stays empty when the table has
      // no B-tree.
      std::vector<std::string> pk;
      if (const auto* bt = t->btree()) {
        for (const auto& [col, order] : (*bt)->primary_key_columns) pk.push_back(util::normalize_ident(col));
      }
      // Newest first, automatic indexes last, as sqlite3 lists them.
      auto indexes = schema->get_indices(t->name());
      // The partition must be stable: it moves automatic indexes to the end but keeps the
      // catalog's order within both groups. `seq` is assigned afterwards, so it numbers the
      // rearranged list.
      std::stable_partition(indexes.begin(), indexes.end(),
                            [](const auto& ix) { return !ix->name.starts_with("sqlite_autoindex_"); });
      int64_t seq = 0;
      for (const auto& ix : indexes) {
        std::string origin = "c";
        if (ix->name.size() > 16 && ix->name.starts_with("sqlite_autoindex_")) {
          // An automatic index serves the primary key only if it has the same columns in the same
          // order. With key (a, b), an index on (a, b) reports "pk", while one on (b, a) or (a)
          // reports "u".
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
      const size_t db = schema_given ? database
                                     : QTRY(resolver.resolve_existing_index_database_id(
                                           ast::QualifiedName::single(ast::Name{std::nullopt, *name})));
      const auto schema = QTRY(resolver.schema_of(db));
      if (!schema) return true;
      const std::string wanted = util::normalize_ident(*name);
      std::shared_ptr<schema::Index> found;
      // The catalog groups indexes by table, so finding one by name means walking every list. The
      // inner break leaves only one table's list; the check after it ends the outer walk.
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
        // -2 marks an indexed expression, which has no table column to point at, so its name is
        // NULL as well.
        const int64_t cid = c.pos_in_table == schema::IndexColumn::kExpression ? -2 : static_cast<int64_t>(c.pos_in_table);
        Row row(b, extended ? 6 : 3);
        row.integer(static_cast<int64_t>(i)).integer(cid);
        if (cid == -2) row.null(); else row.text(c.name);
        if (extended) {
          // A column without its own collation reports BINARY. Names are put in upper case by
          // ASCII rules alone, leaving other bytes as they are.
          std::string coll = c.collation ? c.collation->name() : "BINARY";
          for (auto& ch : coll) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
          row.integer(c.order == SortOrder::Desc ? 1 : 0).text(coll).integer(1);
        }
        row.emit();
      }
      // The rowid ends each entry of such an index without being one of its declared columns,
      // hence cid -1 and key 0. An index on two columns gives seqno 0 and 1 with key 1, then seqno
      // 2 with key 0.
      if (extended && found->has_rowid) {
        Row(b, 6).integer(static_cast<int64_t>(found->columns.size())).integer(-1).null().integer(0).text("BINARY").integer(0).emit();
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace quarn_core::translate
