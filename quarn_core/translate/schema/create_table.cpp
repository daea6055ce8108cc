/*
 * Turns a parsed CREATE TABLE into bytecode, after testing its columns, types and constraints
 * against the catalog. The SELECT form is first reduced to an ordinary column list, so it passes
 * the same checks as a written table, and its plan is kept until the end to fill the new table.
 * Root pages exist only at run time: each tree is created into a register, and the schema row that
 * records it reads that register afterwards. The order of the automatic index registers also fixes
 * the index names. The cookie is raised and the rows are read back once the schema rows are in
 * place.
 */
#include "quarn_core/translate/schema/create_table.h"

#include <fmt/format.h>

#include <unordered_map>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/create_table.h"
#include "quarn_core/database.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/generated_columns.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/translate/dml/change_capture.h"
#include "quarn_core/translate/schema/check_constraint.h"
#include "quarn_core/translate/schema/check_types.h"
#include "quarn_core/translate/emitter/emit_select.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/select.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema/schema_entry.h"
#include "quarn_core/translate/schema/sequence.h"
#include "quarn_core/type_def.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using ast::ColumnConstraint;
using ast::CreateTableBody;
using ast::Expr;
using vdbe::Cookie;

// Written as it stands into the schema row of sqlite_sequence, and parsed from there when the row
// is read back.
constexpr const char* kSequenceTableSql = "CREATE TABLE sqlite_sequence(name,seq)";
constexpr size_t kMainDb = 0;
constexpr size_t kTempDb = 1;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// A DEFAULT must be a constant: no column, name, parameter or subquery.
Result<void> check_default_is_constant(const Expr& e, std::string_view column) {
  // Walks the whole tree and stops at the first refused node. For DEFAULT (1 + a) the addition
  // itself passes, the walk descends, and the identifier a is refused.
  auto r = walk_expr(e, [&](const Expr& n) -> Result<WalkDecision> {
    const bool refused = n.is<Expr::DoublyQualified>() || n.is<Expr::Exists>() || n.is<Expr::Id>() ||
                         n.is<Expr::Column>() || n.is<Expr::RowId>() || n.is<Expr::InSelect>() ||
                         n.is<Expr::InTable>() || n.is<Expr::Name>() || n.is<Expr::Qualified>() ||
                         n.is<Expr::Raise>() || n.is<Expr::Subquery>() || n.is<ast::Variable>() ||
                         n.is<Expr::SubqueryResult>();
    if (refused) return Err(parse_error(fmt::format("default value of column [{}] is not constant", column)));
    return WalkDecision::Descend;
  });
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

// Compares whole names without regard to case and applies no affinity rules: "int" matches,
// "VARCHAR" does not and has to be a defined type in a STRICT table.
bool is_strict_builtin(std::string_view type) {
  for (std::string_view b : {"ANY", "BLOB", "INT", "INTEGER", "REAL", "TEXT"}) {
    if (quarn_common::eq_ignore_ascii_case(type, b)) return true;
  }
  return false;
}

// A missing connection or database reads as the feature being off, so the experimental forms are
// then refused.
bool feature_on(const std::shared_ptr<Connection>& c, uint8_t DatabaseOptions::*field) {
  return c && c->database() && c->database()->opts.*field != 0;
}

// Checks run in passes, and their order decides which error a statement with several mistakes
// reports: constraints and duplicate names first, then table-level CHECKs, then the typing of
// CHECKs in STRICT tables, then the column types.
Result<void> check_columns(const CreateTableBody::ColumnsAndConstraints& body, const std::string& table,
                           const Resolver& resolver, const std::shared_ptr<Connection>& connection) {
  // Custom types are looked up in the main database's schema, whichever database the new table
  // goes to.
  const schema::Schema& main = resolver.schema();
  const bool strict = body.options.strict_text.has_value();
  const auto& cols = body.columns;
  std::vector<std::string> names;
  // Gathered before the main loop, so that a CHECK on the first column may name a column declared
  // after it.
  for (const auto& c : cols) names.push_back(c.col_name.value);
  for (size_t i = 0; i < cols.size(); ++i) {
    const auto& col = cols[i];
    QTRY_VOID(check_column_collation(col, resolver));
    for (const auto& named : col.constraints) {
      const ColumnConstraint& c = named.constraint;
      if (c.v.index() == 7 && !feature_on(connection, &DatabaseOptions::enable_generated_columns)) {
        return Err(parse_error("Generated columns require --experimental-generated-columns flag"));
      }
      if (const auto* check = std::get_if<ColumnConstraint::Check>(&c.v)) {
        QTRY_VOID(validate_check_expr(*check->expr, table, names, resolver));
      }
      if (const auto* d = std::get_if<ColumnConstraint::Default>(&c.v)) {
        // DEFAULT abc stores the text 'abc'.
        auto literal = schema::translate_ident_to_string_literal(*d->expr);
        // The translated literal is what gets checked when there is one: the bare word is an
        // identifier node, which the constant test would refuse.
        QTRY_VOID(check_default_is_constant(literal ? **literal : *d->expr, col.col_name.value));
      }
      if (const auto* g = std::get_if<ColumnConstraint::Generated>(&c.v)) {
        QTRY_VOID(check_generated_extension_calls(*g->expr, resolver));
      }
    }
    // Compares only with later columns, so each pair is seen once. For (a, b, A) the error carries
    // the later spelling, "A".
    for (size_t j = i + 1; j < cols.size(); ++j) {
      if (quarn_common::eq_ignore_ascii_case(col.col_name.value, cols[j].col_name.value)) {
        return Err(parse_error("duplicate column name: " + cols[j].col_name.value));
      }
    }
  }
  for (const auto& named : body.constraints) {
    if (const auto* check = std::get_if<ast::TableConstraint::Check>(&named.constraint.v)) {
      QTRY_VOID(validate_check_expr(*check->expr, table, names, resolver));
    }
  }
  // A STRICT table's CHECK constraints compare values of one type.
  if (strict) {
    for (const auto& col : cols) {
      for (const auto& named : col.constraints) {
        if (const auto* check = std::get_if<ColumnConstraint::Check>(&named.constraint.v)) {
          QTRY_VOID(validate_check_types_in_expr(*check->expr, cols, resolver));
        }
      }
    }
    for (const auto& named : body.constraints) {
      if (const auto* check = std::get_if<ast::TableConstraint::Check>(&named.constraint.v)) {
        QTRY_VOID(validate_check_types_in_expr(*check->expr, cols, resolver));
      }
    }
  }
  for (const auto& col : cols) {
    if (!col.col_type) continue;
    const ast::Type& type = *col.col_type;
    const std::string& column = col.col_name.value;
    // Outside STRICT only arrays and domains are refused; any other unknown type name is accepted,
    // as SQLite does, and the rest of the loop is for STRICT tables.
    if (!strict) {
      if (type.array_dimensions > 0) {
        return Err(parse_error(fmt::format("array type columns require STRICT tables: {}.{}", table, column)));
      }
      if (!is_strict_builtin(type.name)) {
        auto def = main.get_type_def_unchecked(util::normalize_ident(type.name));
        if (def && def->is_domain) {
          return Err(parse_error(fmt::format("domain type columns require STRICT tables: {}.{}", table, column)));
        }
      }
      continue;
    }
    if (is_strict_builtin(type.name)) continue;
    auto def = main.get_type_def_unchecked(util::normalize_ident(type.name));
    if (!def) return Err(parse_error(fmt::format("unknown datatype for {}.{}: \"{}\"", table, column, type.name)));
    // A type whose only parameter is the value takes no arguments to count.
    const size_t required = def->user_params();
    if (required > 0) {
      // Counts the written arguments: no size gives 0, a single one such as (10) gives 1, and the
      // remaining form, such as (10, 2), gives 2.
      const size_t given = !type.size ? 0 : std::holds_alternative<ast::TypeSize::MaxSize>(type.size->v) ? 1 : 2;
      if (given != required) {
        return Err(parse_error(
            fmt::format("type \"{}\" requires {} parameter(s), got {}", type.name, required, given)));
      }
    }
  }
  // Comes last, so an array column in a table that is not STRICT has already failed with the
  // message about STRICT.
  if (!resolver.custom_types_enabled()) {
    for (const auto& col : cols) {
      if (col.col_type && col.col_type->array_dimensions > 0) {
        return Err(parse_error("Array column types require --experimental-custom-types flag"));
      }
    }
  }
  return {};
}

// CREATE TABLE AS SELECT: the columns of the SELECT (of its first arm for a
// compound), names made unique ("a", "a:1"), types from their affinity.
struct DerivedTable {
  // Takes the place of the AS SELECT body in the statement, so the later steps see only written
  // columns.
  CreateTableBody body;
  // The text stored in sqlite_schema. It must describe the same columns as body: this program
  // fills the table by body, while the catalog is loaded from the text.
  std::string sql;
};

// Fails for a plan that is neither a plain nor a compound SELECT, since there are no result
// columns to take names from.
Result<DerivedTable> derive_ctas_table(const Plan& plan, const ast::Name& table, const Resolver& resolver) {
  const SelectPlan* naming = plan.select();
  if (!naming && plan.compound()) {
    const auto* c = plan.compound();
    // For A UNION B UNION C the left list holds A and B and right_most holds C, so the first arm
    // is left.front(). right_most serves only when the left list is empty.
    naming = c->left.empty() ? &c->right_most : &c->left.front().first;
  }
  if (!naming) return Err(parse_error("unexpected plan type for CTAS"));
  std::vector<std::string> names;
  for (const auto& rc : naming->result_columns) names.push_back(rc.name_or_expr(naming->table_references));
  std::unordered_map<std::string, size_t> seen;
  for (auto& n : names) {
    // The key is taken from the name before it is rewritten, so repeats share one counter: a, a, a
    // becomes a, a:1, a:2.
    size_t& count = seen[schema::type_key(n)];
    if (count > 0) n = fmt::format("{}:{}", n, count);
    ++count;
  }
  CreateTableBody::ColumnsAndConstraints cols;
  std::string texts;
  for (size_t i = 0; i < names.size(); ++i) {
    // The affinity comes from the same arm that gave the names, and the other arms of a compound
    // have no say in the column type.
    const ExprAffinityInfo info = get_expr_affinity_info(naming->result_columns[i].expr, &naming->table_references,
                                                          &resolver);
    std::optional<std::string> type;
    if (info.has_affinity) {
      switch (info.affinity) {
        case Affinity::Text: type = "TEXT"; break;
        case Affinity::Numeric: type = "NUM"; break;
        case Affinity::Integer: type = "INT"; break;
        case Affinity::Real: type = "REAL"; break;
        // A column declared without a type already has BLOB affinity, so no type is written for
        // it. The same holds for an expression without affinity.
        case Affinity::Blob: break;
      }
    }
    ast::ColumnDefinition def;
    // The definition and the text are built side by side from the same name and type, which keeps
    // the two forms in step.
    def.col_name.value = names[i];
    if (type) def.col_type = ast::Type{.name = *type, .size = std::nullopt, .array_dimensions = 0};
    cols.columns.push_back(std::move(def));
    if (i) texts += ",";
    texts += util::quote_identifier(names[i]);
    if (type) texts += " " + *type;
  }
  DerivedTable out;
  out.body.v = std::move(cols);
  out.sql = fmt::format("CREATE TABLE {}({})", table.as_ident(), texts);
  return out;
}

}  // namespace

// Collations registered on the connection are tried before the built-in names, and an unknown name
// fails in CollationSeq::new_. A custom one is refused even though it resolves, so a schema never
// depends on a collation that a single connection registered.
Result<void> check_column_collation(const ast::ColumnDefinition& def, const Resolver& resolver) {
  for (const auto& named : def.constraints) {
    const auto* coll = std::get_if<ColumnConstraint::Collate>(&named.constraint.v);
    if (!coll) continue;
    const std::string& name = coll->collation_name.value;
    std::optional<CollationSeq> seq;
    if (const auto* syms = resolver.symbol_table()) seq = syms->resolve_collation(name);
    if (!seq) seq = QTRY(CollationSeq::new_(name));
    if (seq->kind == CollationSeq::Kind::Custom) {
      return Err(parse_error("custom collations are not supported in schema definitions"));
    }
  }
  return {};
}

// The SELECT form is refused because translate_create_table replaces that body and supplies its
// own text. The name is given without its database, so the stored text has no qualifier.
Result<std::string> create_table_body_to_str(const ast::Name& name, const CreateTableBody& body) {
  if (std::holds_alternative<CreateTableBody::AsSelect>(body.v)) {
    return Err(parse_error("CREATE TABLE AS SELECT is not supported"));
  }
  auto text = ast::to_sql(body);
  if (!text) return Err(TolveError::internal(text.error().message));
  return "CREATE TABLE " + name.as_ident() + " " + *text;
}

// Allocates one register per automatic index and returns them in naming order: the caller names
// the register at position i with the number i + 1. Single-column sets come first, then wider
// ones. With UNIQUE(b, c), UNIQUE(c) on t, c gets sqlite_autoindex_t_1 and (b, c) gets
// sqlite_autoindex_t_2. Without such sets the result is nullopt, not an empty list.
Result<std::optional<std::vector<size_t>>> collect_autoindexes(const CreateTableBody& body,
                                                               vdbe::ProgramBuilder& program,
                                                               const std::string& normalized_name) {
  // Parsed only for its constraint sets; the root page of 0 is a placeholder that is not used
  // here.
  const schema::BTreeTable t = QTRY(schema::create_table(normalized_name, body, 0));
  std::vector<size_t> regs;
  for (const auto& set : t.unique_sets) {
    // In a WITHOUT ROWID table the primary key orders the table's own tree, so it needs no
    // separate index.
    if (set.columns.size() != 1 || (set.is_primary_key && !t.has_rowid)) continue;
    const auto& key = set.columns[0].first;
    const schema::Column* found = nullptr;
    for (const auto& c : t.columns) {
      if (c.name && quarn_common::eq_ignore_ascii_case(*c.name, key)) {
        found = &c;
        break;
      }
    }
    if (!found) return Err(parse_error(fmt::format("Column {} not found in table {}", key, normalized_name)));
    // A primary key that is an alias of the rowid is kept unique by the table tree itself: a
    // INTEGER PRIMARY KEY takes no register.
    if (set.is_primary_key && found->primary_key() && found->is_rowid_alias()) continue;
    regs.push_back(program.alloc_register());
  }
  // A second pass over the same list, so that wider sets are numbered after the single-column ones
  // wherever they were written.
  for (const auto& set : t.unique_sets) {
    if (set.columns.size() < 2 || (set.is_primary_key && !t.has_rowid)) continue;
    regs.push_back(program.alloc_register());
  }
  if (regs.empty()) return std::nullopt;
  return regs;
}

// The schema check of a generated column knows only the engine's own
// functions; a call to a function an extension registered on this connection
// would otherwise read as unknown. Extension functions that say they are not
// deterministic (every built-in extension's) get the message that says why.
Result<void> check_generated_extension_calls(const ast::Expr& e, const Resolver& resolver) {
  // Without a symbol table there are no extension functions to test.
  const auto* symbols = resolver.symbol_table();
  if (!symbols) return {};
  auto r = walk_expr(e, [&](const ast::Expr& n) -> Result<WalkDecision> {
    const ast::Name* name = nullptr;
    size_t argc = 0;
    if (const auto* f = n.as<ast::Expr::FunctionCall>()) {
      name = &f->name;
      argc = f->args.size();
    } else if (const auto* f = n.as<ast::Expr::FunctionCallStar>()) {
      name = &f->name;
    }
    if (!name) return WalkDecision::Descend;
    // A name the engine itself resolves for this number of arguments is left to the schema check,
    // even if an extension has registered the same name.
    auto builtin = functions::Func::resolve_function(name->value, argc);
    if (builtin && *builtin) return WalkDecision::Descend;
    // Only a function known to be non-deterministic is refused. Deterministic ones and unknown
    // names pass, the latter being for later checks to judge.
    if (auto ext = symbols->resolve_function(name->value, argc); ext && !ext->deterministic) {
      return Err(TolveError::parse("non-deterministic functions prohibited in generated columns"));
    }
    // Goes on into the arguments, so a refused call nested inside an accepted one is still found.
    return WalkDecision::Descend;
  });
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

Result<void> translate_create_table(ast::Stmt::CreateTable stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                                    const std::shared_ptr<Connection>& connection) {
  const auto& qualifier = stmt.tbl_name.db_name;
  size_t db = kTempDb;
  if (stmt.temporary) {
    // The temporary database is the only one a TEMP table can go to.
    if (qualifier && !quarn_common::eq_ignore_ascii_case(qualifier->value, "temp")) {
      return Err(parse_error("temporary table name must be unqualified"));
    }
  } else {
    db = QTRY(resolver.resolve_database_id(stmt.tbl_name));
  }
  const auto target = QTRY(resolver.schema_of(db));
  if (!target) return Err(TolveError::internal(fmt::format("database {} has no schema", db)));
  // The version this compilation rests on: the transaction checks it, and the new cookie is this
  // value plus one.
  const uint32_t version = target->schema_version;
  const std::string name = util::normalize_ident(stmt.tbl_name.name.value);

  // CREATE TABLE AS SELECT: planned first (its errors come before any
  // other), its columns then checked like written ones.
  std::optional<Plan> ctas_plan;
  // Set together with ctas_plan and only then, so either one tells that the statement has a
  // SELECT.
  std::optional<std::string> ctas_sql;
  if (auto* as_select = std::get_if<CreateTableBody::AsSelect>(&stmt.body.v)) {
    // The destination given here is provisional; emit_ctas_insert replaces it with a coroutine
    // before code is made for the plan.
    ctas_plan = QTRY(prepare_select_plan(std::move(as_select->select), resolver, program, {},
                                         QueryDestination{QueryDestination::ResultRows{}}, connection));
    DerivedTable derived = QTRY(derive_ctas_table(*ctas_plan, stmt.tbl_name.name, resolver));
    // From here on the body holds written columns in both forms of the statement, which the
    // std::get in the column check depends on.
    stmt.body = std::move(derived.body);
    ctas_sql = std::move(derived.sql);
  }
  QTRY_VOID(check_columns(std::get<CreateTableBody::ColumnsAndConstraints>(stmt.body.v), name, resolver, connection));
  // Describes the table while compiling, with root page 0, since the real page is known only to
  // the root register at run time.
  const schema::BTreeTable t = QTRY(schema::create_table(name, stmt.body, 0));
  if (!t.has_rowid) {
    if (t.has_autoincrement) return Err(parse_error("AUTOINCREMENT is not allowed on WITHOUT ROWID tables"));
    if (t.primary_key_columns.empty()) return Err(parse_error("PRIMARY KEY missing on table " + name));
    // Any unique set other than the primary key would need a secondary index, which is refused for
    // these tables. This and the two tests above come before the feature flag, so a malformed
    // table gets its own message.
    for (const auto& set : t.unique_sets) {
      if (!set.is_primary_key) {
        return Err(parse_error("secondary UNIQUE constraints on WITHOUT ROWID tables are not supported"));
      }
    }
    if (!feature_on(connection, &DatabaseOptions::enable_without_rowid) && !program.internal_origin) {
      return Err(parse_error(
          "WITHOUT ROWID tables are an experimental feature. Enable with --experimental-without-rowid flag"));
    }
  }
  // A user statement never makes an engine name; the engine's own tables
  // are made by the programs that need them, or replayed from the schema by
  // a statement the engine prepares itself (VACUUM).
  if (is_reserved_name(name) && !program.internal_origin &&
      !(connection && connection->is_mvcc_bootstrap_connection.load(std::memory_order_acquire))) {
    return Err(parse_error("Object name reserved for internal use: " + stmt.tbl_name.name.value));
  }
  if (auto kind = target->get_object_type(name)) {
    // IF NOT EXISTS does not excuse an index of the same name, because the statement would then
    // succeed with no table or view behind the name.
    if (!stmt.if_not_exists || *kind == schema::SchemaObjectType::Index) {
      return Err(parse_error(fmt::format("{} {} already exists", schema::to_string(*kind), name)));
    }
    // The table is there: only the schema the answer rests on is checked,
    // so the statement also runs on a read-only file and beside a writer.
    program.begin_read_on_database(db, version);
    return {};
  }
  // Placed after the IF NOT EXISTS return, which writes nothing and so remains usable on a
  // query_only connection.
  if (connection && connection->query_only.load(std::memory_order_acquire)) {
    return Err(parse_error("Cannot execute write statement in query_only mode"));
  }
  program.begin_write_on_database(db, version);
  // The main database's schema rows are captured as changes of
  // sqlite_schema.
  std::optional<CaptureCursor> cdc;
  if (db == kMainDb) cdc = QTRY(prepare_cdc_if_necessary(program, resolver.schema(), "sqlite_schema"));
  std::optional<SchemaCapture> capture;
  if (cdc) capture.emplace(SchemaCapture{resolver, *cdc});
  // Points into capture, which lives to the end of this function; null means that no changes are
  // recorded.
  const SchemaCapture* captured = capture ? &*capture : nullptr;
  if (ctas_plan) {
    // The SELECT's own tables are read in the same transaction.
    program.begin_read_on_database(kMainDb, resolver.schema().schema_version);
    // Other databases the SELECT consulted are opened for reading under the schema versions it was
    // planned with, so a change to one of them is noticed before rows are read.
    for (const auto& [id, cookie] : resolver.consulted_databases()) program.begin_read_on_database(id, cookie);
  }

  // An empty database gets schema format 4 and UTF-8.
  const vdbe::BranchOffset formatted = program.allocate_label();
  const size_t format = program.alloc_register();
  // Tested at run time: a new file reads 0 and falls through to the two writes, while a file with
  // a format such as 4 jumps past them and keeps its settings.
  program.emit_insn(insn::ReadCookie{.db = db, .dest = format, .cookie = Cookie::DatabaseFormat});
  program.emit_insn(insn::If{.reg = format, .target_pc = formatted, .jump_if_null = false});
  program.emit_insn(insn::SetCookie{.db = db, .cookie = Cookie::DatabaseFormat, .value = 4, .p5 = 0});
  program.emit_insn(insn::SetCookie{.db = db, .cookie = Cookie::DatabaseTextEncoding, .value = 1, .p5 = 0});
  QTRY_VOID(program.preassign_label_to_next_insn(formatted));

  auto schema_table = target->get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  // Each call makes a new write cursor on sqlite_schema, whose root is always page 1. An
  // AUTOINCREMENT table that also has to create sqlite_sequence uses two of them.
  auto open_schema_cursor = [&]() {
    const size_t cur = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(schema_table)));
    program.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = vdbe::RegisterOrLiteral::literal(1), .db = db});
    return cur;
  };

  // Only the first AUTOINCREMENT table of a database creates sqlite_sequence. The answer is kept,
  // because ParseSchema must then load that table as well.
  const bool needs_sequence_table = t.has_autoincrement && !target->tables.contains("sqlite_sequence");
  if (needs_sequence_table) {
    const size_t cur = open_schema_cursor();
    const size_t root = program.alloc_register();
    program.emit_insn(insn::CreateBtree{.db = db, .root = root, .flags = storage::CreateBTreeFlags::kTable});
    QTRY_VOID(emit_schema_entry(program, cur, SchemaRowType::Table, "sqlite_sequence", "sqlite_sequence", root,
                                std::string(kSequenceTableSql), captured));
  }

  const std::string sql = ctas_sql ? *ctas_sql : QTRY(create_table_body_to_str(stmt.tbl_name.name, stmt.body));
  const size_t root = program.alloc_register();
  // A WITHOUT ROWID table is stored in an index-type tree, keyed by the record itself instead of
  // an integer rowid.
  program.emit_insn(insn::CreateBtree{.db = db, .root = root,
                                      .flags = t.has_rowid ? storage::CreateBTreeFlags::kTable
                                                           : storage::CreateBTreeFlags::kIndex});
  // A table derived from a SELECT has no constraints, so this gives nullopt there, and the row
  // loop that fills it needs no index upkeep.
  const auto autoindexes = QTRY(collect_autoindexes(stmt.body, program, name));
  if (autoindexes) {
    for (size_t reg : *autoindexes) {
      program.emit_insn(insn::CreateBtree{.db = db, .root = reg, .flags = storage::CreateBTreeFlags::kIndex});
    }
  }
  // Stays in use for the automatic index rows and for the implicit sequence's table, so it must be
  // opened before them.
  const size_t cur = open_schema_cursor();
  QTRY_VOID(emit_schema_entry(program, cur, SchemaRowType::Table, name, name, root, sql, captured));
  // The commit row ends the statement's changes: after the rows of a
  // CREATE TABLE AS SELECT.
  if (cdc && !ctas_plan) QTRY_VOID(emit_cdc_autocommit_commit(program, resolver, *cdc));
  if (autoindexes) {
    for (size_t i = 0; i < autoindexes->size(); ++i) {
      // The trees already exist, created above in the same order. These rows carry no SQL text, as
      // SQLite does for indexes that come from a constraint.
      QTRY_VOID(emit_schema_entry(program, cur, SchemaRowType::Index,
                                  fmt::format("sqlite_autoindex_{}_{}", name, i + 1), name, (*autoindexes)[i],
                                  std::nullopt));
    }
  }
  if (t.has_autoincrement) {
    // The implicit sequence's backing table; one left by an earlier table of
    // the same name is kept.
    const std::string sequence = schema::autoincrement_sequence_name(name);
    // Looked up in the target database's own catalog, so a table of the same name in another
    // database does not count.
    if (!target->get_btree_table(schema::Schema::normalize_table_lookup_name(sequence_backing_table_name(sequence)))) {
      auto implicit = QTRY(schema::Sequence::new_(sequence, 1, 1, 1, INT64_MAX, false));
      QTRY_VOID(emit_sequence_backing_table(program, db, cur, implicit));
    }
  }
  program.emit_insn(insn::SetCookie{.db = db, .cookie = Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(version + 1), .p5 = 0});
  // Automatic index rows carry the table's name in tbl_name, so one filter loads the table
  // together with its indexes. AND binds tighter than OR, so the added sqlite_sequence term stands
  // apart from the trigger condition.
  std::string where = "tbl_name = '" + escape_sql_string(name) + "' AND type != 'trigger'";
  if (needs_sequence_table) where += " OR tbl_name = 'sqlite_sequence'";
  program.emit_insn(insn::ParseSchema{.db = db, .where_clause = std::move(where)});
  // The rows are inserted through the same root register, which still holds the new table's page,
  // after the schema rows have been written.
  if (ctas_plan) {
    QTRY_VOID(emit_ctas_insert(std::move(*ctas_plan), resolver, program, t, root, db, connection,
                               cdc ? &*cdc : nullptr));
    if (cdc) QTRY_VOID(emit_cdc_autocommit_commit(program, resolver, *cdc));
  }
  return {};
}

// Lays the SELECT's code out inline as a coroutine, followed by a loop that asks it for one row at
// a time and inserts that row. The plan is consumed. root_reg must already hold the new table's
// root page, and a null cdc means that the rows are not captured.
Result<void> emit_ctas_insert(Plan plan, Resolver& resolver, vdbe::ProgramBuilder& program,
                              const schema::BTreeTable& table, size_t root_reg, size_t db,
                              const std::shared_ptr<Connection>& connection, const CaptureCursor* cdc) {
  // The SELECT (for a compound, its last arm, which hands out the
  // compound's rows) runs as a coroutine; each row it yields goes into the
  // new table in that order, under a fresh rowid. A new table has no index
  // to keep.
  QueryDestination* dest = nullptr;
  // At most one of the two forms matches. If neither does, dest stays null and the plan is
  // refused.
  if (auto* select = std::get_if<SelectPlan>(&plan.v)) dest = &select->query_destination;
  if (auto* compound = plan.compound()) dest = &compound->right_most.query_destination;
  if (!dest) return Err(TolveError::internal("CTAS plan must be a SELECT or CompoundSelect"));
  const size_t yield = program.alloc_register();
  const vdbe::BranchOffset defined = program.allocate_label(), body = program.allocate_label(),
                           done = program.allocate_label();
  // Records where the coroutine starts and jumps to defined, so the SELECT's code below is skipped
  // until the first Yield enters it.
  program.emit_insn(insn::InitCoroutine{.yield_reg = yield, .jump_on_definition = defined, .start_offset = body});
  QTRY_VOID(program.preassign_label_to_next_insn(body));
  *dest = QueryDestination{QueryDestination::CoroutineYield{yield, done}};
  program.enter_nested();
  auto produced = emit_select_plan(std::move(plan), resolver, program, connection);
  // Left before the result is looked at, so the nesting level is restored even when emitting the
  // SELECT failed.
  program.leave_nested();
  const size_t columns = table.columns.size();
  const size_t got = QTRY(std::move(produced));
  // MakeRecord reads one register for each table column, so a different count would pack registers
  // that hold no result or leave some out.
  if (got != columns) {
    return Err(parse_error(fmt::format("CTAS internal error: expected {} columns from SELECT but got {}", columns, got)));
  }
  // The statement itself hands out no rows.
  program.clear_result_columns();
  if (!program.result_cols_start_reg) {
    return Err(TolveError::internal("CTAS internal error: result column start register not set"));
  }
  // First of the consecutive registers in which the SELECT leaves each row; the record is built
  // straight from them.
  const size_t row = *program.result_cols_start_reg;
  // Ends the coroutine once the SELECT is exhausted. The main flow goes on right after it, at
  // defined.
  program.emit_insn(insn::EndCoroutine{.yield_reg = yield});
  QTRY_VOID(program.preassign_label_to_next_insn(defined));

  auto target = std::make_shared<schema::BTreeTable>(table);
  const size_t cur = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(target)));
  // The copied description still has root page 0, so the page is taken from the register.
  program.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = vdbe::RegisterOrLiteral::reg(root_reg), .db = db});
  const vdbe::BranchOffset loop = program.allocate_label();
  QTRY_VOID(program.preassign_label_to_next_insn(loop));
  // Runs the SELECT up to its next row and returns here with the registers filled; when no row is
  // left, control goes to done.
  program.emit_insn(insn::Yield{.yield_reg = yield, .end_offset = done, .subtype_clear_start_reg = 0,
                                .subtype_clear_count = 0});
  // Each value takes its column's affinity, as an INSERT's would: a number
  // under a TEXT column is stored as text.
  std::string affinities;
  // One letter per column in table order, which must match the order of the value registers.
  for (const auto& c : table.columns) affinities += affinity_letter(c.affinity());
  const size_t record = program.alloc_register(), rowid = program.alloc_register();
  // MakeRecord holds register numbers in 16 bits, so larger ones are refused before the casts
  // could cut them: a row starting at 65530 with 10 columns gives 65540, above 65535.
  if (record > UINT16_MAX || row + columns > UINT16_MAX) {
    return Err(TolveError::internal("too many registers for a CTAS row"));
  }
  program.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(row), .count = static_cast<uint16_t>(columns),
                                     .dest_reg = static_cast<uint16_t>(record), .index_name = std::nullopt,
                                     .affinity_str = std::move(affinities)});
  // A fresh rowid for each row keeps the inserted rows in the order in which the SELECT yields
  // them.
  program.emit_insn(insn::NewRowid{.cursor = cur, .rowid_reg = rowid, .prev_largest_reg = 0});
  program.emit_insn(insn::Insert{.cursor = cur, .key_reg = rowid, .record_reg = record, .flag = {},
                                 .table_name = table.name});
  // The rows are changes like an INSERT's; the new table has no rowid
  // column, so its record is the row's image.
  if (cdc) {
    // The finished record is passed on only when the capture settings ask for after images;
    // otherwise the change carries no row content.
    const std::optional<size_t> after = capture_after_images(program) ? std::optional<size_t>(record) : std::nullopt;
    QTRY_VOID(emit_cdc_insns(program, resolver, CaptureChange::Insert, *cdc, rowid, std::nullopt, after,
                             std::nullopt, table.name));
  }
  program.emit_insn(insn::Goto{.target_pc = loop});
  // Reached through the Yield when the rows run out, or at once if the SELECT gives none, which
  // leaves an empty table.
  QTRY_VOID(program.preassign_label_to_next_insn(done));
  program.emit_insn(insn::Close{.cursor_id = cur});
  return {};
}

}  // namespace quarn_core::translate
