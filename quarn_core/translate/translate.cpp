#include "quarn_core/translate/translate.h"

#include <array>

#include <fmt/format.h>

#include "quarn_common/stack_room.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/log.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/alter/alter_table.h"
#include "quarn_core/translate/admin/analyze.h"
#include "quarn_core/translate/admin/vacuum.h"
#include "quarn_core/translate/admin/attach.h"
#include "quarn_core/translate/connection_catalog_view.h"
#include "quarn_core/translate/schema/create_index.h"
#include "quarn_core/translate/schema/create_table.h"
#include "quarn_core/translate/dml/delete.h"
#include "quarn_core/translate/schema/drop_index.h"
#include "quarn_core/translate/schema/create_virtual_table.h"
#include "quarn_core/translate/schema/drop_table.h"
#include "quarn_core/translate/dml/insert.h"
#include "quarn_core/translate/admin/pragma.h"
#include "quarn_core/translate/admin/reindex.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/admin/rollback.h"
#include "quarn_core/translate/select.h"
#include "quarn_core/translate/admin/transaction.h"
#include "quarn_core/translate/schema/trigger.h"
#include "quarn_core/translate/schema/sequence.h"
#include "quarn_core/translate/schema/type.h"
#include "quarn_core/translate/dml/update.h"
#include "quarn_core/translate/schema/view.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_parser/src/ast/pragma_name_format.h"

namespace quarn_core::translate {

namespace {

using Stmt = ast::Stmt;
using vdbe::ProgramBuilder;
using vdbe::TransactionMode;

// Position of T among the alternatives of a std::variant, worked out at compile time. Only the
// variant specialization below is defined, so using it with another type does not compile.
template <class T, class V>
struct index_in;
template <class T, class... A>
struct index_in<T, std::variant<A...>> {
  // The first match wins: for T equal to the second alternative the array is {false, true, false,
  // ...} and the value is 1. A type that is no alternative gives the number of alternatives, which
  // is one past the last valid index and so equals no live statement's index().
  static constexpr size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, A>...};
    for (size_t i = 0; i < sizeof...(A); ++i) if (same[i]) return i;
    return sizeof...(A);
  }();
};
// A constant expression, so it can serve as a case label in translate_inner's switch. Two labels
// with types that are no alternatives would share one value and fail to compile as duplicates.
template <class T>
constexpr size_t kind_of = index_in<T, Stmt::Kind>::value;

// The statement kinds as SQL names them, in declaration order.
constexpr std::array<const char*, std::variant_size_v<Stmt::Kind>> kSqlNames = {
    "ALTER TABLE",   "ANALYZE",      "ATTACH",       "BEGIN",        "COMMIT",
    "CREATE INDEX",  "CREATE TABLE", "CREATE TRIGGER", "CREATE VIEW", "CREATE MATERIALIZED VIEW",
    "CREATE VIRTUAL TABLE", "CREATE TYPE", "CREATE DOMAIN", "DELETE", "DETACH",
    "DROP INDEX",    "DROP TABLE",   "DROP TRIGGER", "DROP VIEW",    "DROP TYPE",
    "DROP DOMAIN",   "INSERT",       "PRAGMA",       "REINDEX",      "RELEASE",
    "ROLLBACK",      "SAVEPOINT",    "SELECT",       "UPDATE",       "VACUUM",
    "OPTIMIZE",      "CREATE SEQUENCE", "DROP SEQUENCE"};

// Kinds that write, by declaration index.
constexpr uint64_t kWriteKinds = [] {
  uint64_t m = 0;
  // The numbers are positions in kSqlNames above: 0 is ALTER TABLE, 13 DELETE, 21 INSERT, 28
  // UPDATE. A kind inserted in the middle of the variant shifts every later number, so this list
  // and the names must change with it. One 64-bit word holds the set, which limits it to indexes
  // below 64.
  for (size_t k : {0, 1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 28, 30, 31, 32}) m |= 1ull << k;
  return m;
}();

// Statements whose compilers mark the databases they read or write
// themselves: some of their forms only read (CREATE ... IF NOT EXISTS of an
// existing index, table, view or trigger, DROP ... IF EXISTS of a missing
// one), write only the temporary database (TEMP objects) or do nothing
// at all (REINDEX with nothing to rebuild, OPTIMIZE INDEX of B-tree
// indexes, ANALYZE of a database without tables), and those must also run
// on read-only and query-only connections.
bool marks_own_databases(const Stmt& s) {
  // A kind listed here makes `writes` false in translate_inner, which has two effects: the general
  // query_only refusal does not apply to it, and main is not marked as written for it after
  // compilation. Both are then left to the kind's own compiler, except that ANALYZE is still
  // refused by name.
  return s.is<Stmt::CreateIndex>() || s.is<Stmt::DropIndex>() || s.is<Stmt::Reindex>() || s.is<Stmt::Optimize>() ||
         s.is<Stmt::CreateView>() || s.is<Stmt::CreateMaterializedView>() || s.is<Stmt::DropView>() ||
         s.is<Stmt::CreateTrigger>() ||
         s.is<Stmt::DropTrigger>() || s.is<Stmt::CreateTable>() || s.is<Stmt::DropTable>() || s.is<Stmt::Analyze>() ||
         s.is<ast::CreateVirtualTable>();
}

// translate() hands this answer to the program's build step. translate_inner uses it as well,
// leaving CREATE INDEX out, to pick out the row changes.
bool is_change_counting(const Stmt& s) {
  return s.is<Stmt::Insert>() || s.is<ast::Update>() || s.is<Stmt::Delete>() || s.is<Stmt::CreateIndex>();
}

// The name is looked up by variant index: a statement with index 23 reads "REINDEX statements are
// not supported yet".
TolveError not_supported(const Stmt& s) {
  return TolveError::parse(fmt::format("{} statements are not supported yet", kSqlNames[s.v.index()]));
}

// The schema version the statement is compiled against; it goes with each mark on main and into
// the epilogue.
uint32_t main_cookie(const Resolver& r) { return r.schema().schema_version; }

// False without a connection or without a database behind it, so custom types are then off.
bool custom_types_on(const std::shared_ptr<Connection>& c) {
  return c && c->database() && c->database()->opts.enable_custom_types != 0;
}

// Out of line: inlined, its locals sat in the frame under every statement's
// translation.
[[gnu::noinline]] Result<void> translate_pragma(const Stmt::Pragma& pragma, Resolver& resolver, ProgramBuilder& program,
                              const std::shared_ptr<storage::Pager>& pager,
                              const std::shared_ptr<Connection>& connection) {
  // The list request is recognized before the name lookup and without regard to ASCII case: 'L'
  // (76) becomes 76 - 65 + 97 = 108, 'l'. Sizes are compared first, so std::equal cannot run past
  // the end of kList.
  const std::string& name = pragma.name.name.value;
  constexpr std::string_view kList = "pragma_list";
  const bool is_list = name.size() == kList.size() && std::equal(name.begin(), name.end(), kList.begin(), [](char a, char b) {
                         return static_cast<char>(a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                       });
  if (is_list) {
    for (ast::PragmaName p : ast::all_pragma_names()) {
      const size_t reg = program.alloc_register();
      program.emit_insn(vdbe::insn::String8{.value = fmt::format("{}", p), .dest = reg});
      program.emit_insn(vdbe::insn::ResultRow{.start_reg = reg, .count = 1});
    }
    program.add_result_column_name("pragma_list");
    return {};
  }
  const auto known = ast::pragma_name_from_str(name);
  // An unknown pragma is no error: the statement does nothing.
  if (!known) return {};
  const size_t db = QTRY(resolver.resolve_database_id(pragma.name.db_name));
  // Passed along with the id, because the id alone does not tell a written schema name from an
  // absent one.
  const bool schema_given = pragma.name.db_name.has_value();
  TransactionMode mode = TransactionMode::None;
  if (!pragma.body) {
    mode = QTRY(query_pragma(*known, resolver, nullptr, pager, connection, db, schema_given, program));
  } else if (pragma_value_is_query_argument(*known)) {
    mode = QTRY(query_pragma(*known, resolver, pragma.body->expr.get(), pager, connection, db, schema_given, program));
  } else {
    mode = QTRY(update_pragma(*known, resolver, *pragma.body->expr, pager, connection, db, schema_given, program));
  }
  if (mode == TransactionMode::None) return {};
  if (mode == TransactionMode::Concurrent) {
    program.set_txn_mode(TransactionMode::Concurrent);
    return {};
  }
  // A database with no schema object gets cookie 0.
  const auto target = QTRY(resolver.schema_of(db));
  const uint32_t cookie = target ? target->schema_version : 0;
  if (mode == TransactionMode::Read) {
    program.begin_read_on_database(db, cookie);
    program.begin_read_on_database(0, main_cookie(resolver));
  } else {
    program.begin_write_on_database(db, cookie);
    program.begin_write_on_database(0, main_cookie(resolver));
  }
  return {};
}

}  // namespace

// Tests one bit of the mask: INSERT has index 21, whose bit is set, while SELECT has 27, whose bit
// is clear. The answer is per kind, so it is true even for a CREATE TABLE IF NOT EXISTS that ends
// up writing nothing.
bool is_write_statement(const Stmt& stmt) { return (kWriteKinds >> stmt.v.index()) & 1; }

Result<vdbe::Program> translate(const std::shared_ptr<const schema::Schema>& schema, Stmt&& stmt,
                                const std::shared_ptr<storage::Pager>& pager,
                                const std::shared_ptr<Connection>& connection,
                                std::shared_ptr<const ext::SymbolTable> syms, vdbe::QueryMode query_mode,
                                std::string_view input, bool internal_origin) {
  QTRACE("querying {}", input);
  // Room for a short statement's whole program, so that neither the
  // SELECT emitter's estimate nor the first dozens of instructions move it.
  ProgramBuilder program(query_mode, vdbe::ProgramBuilderOpts{.num_cursors = 4, .approx_num_insns = 64, .approx_num_labels = 16},
                         nullptr, false);
  // Paired with epilogue() below; the statement's own instructions are emitted between the two.
  program.prologue();
  program.internal_origin = internal_origin;
  // Statements of internal origin never get change capture, and neither does a translation without
  // a connection. Ids are taken from the sequence only when capture is on and main has an MV
  // store.
  if (connection && !internal_origin) {
    program.capture = connection->capture_data_changes_info();
    program.capture_ids_from_sequence = program.capture && connection->mv_store_for_db(0) != nullptr;
  }
  // The catalog view lives as long as this call, and so does every
  // resolver that holds it (the resolver and its forks end with the
  // translation): it is held without an allocation of its own.
  std::optional<ConnectionCatalogView> catalog;
  // Declared after `catalog` and before `resolver`: locals are destroyed in reverse order, so the
  // view outlives the resolver that points to it.
  std::shared_ptr<const DatabaseCatalogView> databases;
  // The aliasing constructor with an empty owner gives a pointer that owns nothing: it has no
  // control block and never deletes the view. A copy kept beyond this call would dangle. Without a
  // connection the pointer stays null.
  if (connection) databases = std::shared_ptr<const DatabaseCatalogView>(std::shared_ptr<void>(), &catalog.emplace(connection));
  // Without a connection, hash joins are on with a budget of 64 * 1024 * 1024 = 67,108,864 bytes.
  Resolver resolver(schema, std::move(databases), std::move(syms),
                    Resolver::Options{.custom_types_enabled = custom_types_on(connection),
                                      .disallow_double_quoted_strings = false,
                                      .hash_joins_enabled = !connection || connection->hash_joins_enabled.load(),
                                      .hash_join_mem_budget = connection ? connection->hash_join_mem_budget.load()
                                                                         : size_t{64 * 1024 * 1024}});
  // Read before the statement is given away as an rvalue, since the compilers move its contents
  // out.
  const bool change_cnt_on = is_change_counting(stmt);
  if (const auto* pragma = stmt.as<Stmt::Pragma>()) {
    QTRY_VOID(translate_pragma(*pragma, resolver, program, pager, connection));
  } else {
    QTRY_VOID(translate_inner(std::move(stmt), resolver, program, connection));
  }
  QTRY_VOID(program.epilogue(main_cookie(resolver)));
  // The builder is consumed here, so nothing may use `program` afterwards.
  return std::move(program).build(connection, change_cnt_on, vdbe::statement_text(input));
}

Result<void> translate_inner(Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                             const std::shared_ptr<Connection>& connection) {
  // Trigger bodies compile inside the statement that fires them.
  if (quarn_common::stack_nearly_exhausted()) return Err(TolveError::parse(quarn_common::kNestedTooDeeply));
  // Both settings are read once, so a change made during translation does not affect this
  // statement. Without a connection neither restriction applies.
  const bool query_only = connection && connection->query_only.load(std::memory_order_acquire);
  const bool require_where = connection && connection->require_where.load(std::memory_order_acquire);
  // VACUUM is not among the write kinds, so the general check below would let it through.
  if (stmt.is<Stmt::Vacuum>() && query_only) {
    return Err(TolveError::parse("Cannot execute VACUUM in query_only mode"));
  }
  // True for kinds that write and leave the marking to the end of this function, such as INSERT,
  // ALTER TABLE or CREATE SEQUENCE.
  const bool writes = is_write_statement(stmt) && !marks_own_databases(stmt);
  // ANALYZE marks its own database but always writes when it has a table.
  if ((writes || stmt.is<Stmt::Analyze>()) && query_only) {
    return Err(TolveError::parse("Cannot execute write statement in query_only mode"));
  }

  // Sequences are not part of this group and need no flag.
  const bool is_type_stmt = stmt.is<Stmt::CreateType>() || stmt.is<Stmt::CreateDomain>() ||
                            stmt.is<Stmt::DropType>() || stmt.is<Stmt::DropDomain>();
  if (is_type_stmt && !custom_types_on(connection)) {
    return Err(TolveError::parse("Custom types require --experimental-custom-types flag"));
  }
  if (const auto* del = stmt.as<Stmt::Delete>()) {
    // Checked ahead of require_where, so a DELETE with ORDER BY and no WHERE reports the ORDER BY.
    if (!del->order_by.empty()) return Err(TolveError::parse("ORDER BY clause is not supported in DELETE"));
    if (require_where && !del->where_clause) {
      return Err(TolveError::parse(
          "DELETE without a WHERE clause is not allowed when require_where (or i_am_a_dummy) is enabled"));
    }
  }
  if (const auto* upd = stmt.as<ast::Update>(); upd && require_where && !upd->where_clause) {
    return Err(TolveError::parse(
        "UPDATE without a WHERE clause is not allowed when require_where (or i_am_a_dummy) is enabled"));
  }

  // Set only by the SELECT case; the write kinds are covered by `writes`.
  bool reads_tables = false;
  // The cases move the payload out of the variant but never replace the alternative, so its index,
  // and with it stmt.is<...>() after the switch, stays valid. The payload itself may no longer be
  // read there.
  switch (stmt.v.index()) {
    case kind_of<Stmt::Pragma>:
      return Err(TolveError::parse("PRAGMA statement cannot be evaluated in a nested context"));
    case kind_of<ast::Select>: {
      auto& select = std::get<ast::Select>(stmt.v);
      reads_tables = QTRY(translate_select(std::move(select), resolver, program,
                                           QueryDestination{QueryDestination::ResultRows{}}, connection));
      break;
    }
    case kind_of<ast::AlterTable>:
      QTRY_VOID(translate_alter_table(std::move(std::get<ast::AlterTable>(stmt.v)), resolver, program, connection));
      break;
    case kind_of<Stmt::CreateTable>:
      QTRY_VOID(translate_create_table(std::move(std::get<Stmt::CreateTable>(stmt.v)), resolver, program, connection));
      break;
    case kind_of<Stmt::Insert>:
      QTRY_VOID(translate_insert(std::move(std::get<Stmt::Insert>(stmt.v)), resolver, program, connection));
      break;
    case kind_of<Stmt::Delete>:
      QTRY_VOID(translate_delete(std::move(std::get<Stmt::Delete>(stmt.v)), resolver, program, connection));
      break;
    case kind_of<ast::Update>:
      QTRY_VOID(translate_update(std::move(std::get<ast::Update>(stmt.v)), resolver, program, connection));
      break;
    case kind_of<ast::CreateVirtualTable>:
      QTRY_VOID(translate_create_virtual_table(std::move(std::get<ast::CreateVirtualTable>(stmt.v)), resolver, program,
                                               connection));
      break;
    case kind_of<Stmt::DropTable>:
      QTRY_VOID(translate_drop_table(std::move(std::get<Stmt::DropTable>(stmt.v)), resolver, program, connection));
      break;
    case kind_of<Stmt::CreateSequence>:
      QTRY_VOID(translate_create_sequence(program, resolver, std::get<Stmt::CreateSequence>(stmt.v)));
      break;
    case kind_of<Stmt::DropSequence>:
      QTRY_VOID(translate_drop_sequence(program, resolver, std::get<Stmt::DropSequence>(stmt.v)));
      break;
    case kind_of<Stmt::CreateType>:
      QTRY_VOID(translate_create_type(program, resolver, std::get<Stmt::CreateType>(stmt.v)));
      break;
    case kind_of<Stmt::CreateDomain>:
      QTRY_VOID(translate_create_domain(program, resolver, std::get<Stmt::CreateDomain>(stmt.v)));
      break;
    // Types and domains share one drop function; the last argument is false for a type and true
    // for a domain.
    case kind_of<Stmt::DropType>: {
      const auto& d = std::get<Stmt::DropType>(stmt.v);
      QTRY_VOID(translate_drop_type(program, resolver, d.type_name, d.if_exists, false));
      break;
    }
    case kind_of<Stmt::DropDomain>: {
      const auto& d = std::get<Stmt::DropDomain>(stmt.v);
      QTRY_VOID(translate_drop_type(program, resolver, d.domain_name, d.if_exists, true));
      break;
    }
    case kind_of<Stmt::Attach>:
      QTRY_VOID(translate_attach(std::get<Stmt::Attach>(stmt.v), resolver, program, connection));
      break;
    case kind_of<Stmt::Detach>:
      QTRY_VOID(translate_detach(std::get<Stmt::Detach>(stmt.v), resolver, program, connection));
      break;
    case kind_of<Stmt::CreateIndex>:
      QTRY_VOID(translate_create_index(std::move(std::get<Stmt::CreateIndex>(stmt.v)), resolver, program, connection));
      break;
    case kind_of<Stmt::DropIndex>:
      QTRY_VOID(translate_drop_index(std::move(std::get<Stmt::DropIndex>(stmt.v)), resolver, program, connection));
      break;
    case kind_of<Stmt::CreateView>:
      QTRY_VOID(translate_create_view(std::move(std::get<Stmt::CreateView>(stmt.v)), resolver, program, connection));
      break;
    case kind_of<Stmt::CreateMaterializedView>:
      QTRY_VOID(translate_create_materialized_view(std::move(std::get<Stmt::CreateMaterializedView>(stmt.v)), resolver,
                                                   program, connection));
      break;
    case kind_of<Stmt::DropView>:
      QTRY_VOID(translate_drop_view(std::get<Stmt::DropView>(stmt.v), resolver, program, connection));
      break;
    case kind_of<Stmt::CreateTrigger>:
      QTRY_VOID(translate_create_trigger(std::get<Stmt::CreateTrigger>(stmt.v), resolver, program, connection));
      break;
    case kind_of<Stmt::DropTrigger>:
      QTRY_VOID(translate_drop_trigger(std::get<Stmt::DropTrigger>(stmt.v), resolver, program, connection));
      break;
    case kind_of<Stmt::Reindex>:
      QTRY_VOID(translate_reindex(std::get<Stmt::Reindex>(stmt.v).name, resolver, program, connection));
      break;
    case kind_of<Stmt::Optimize>:
      QTRY_VOID(translate_optimize(std::get<Stmt::Optimize>(stmt.v).idx_name, resolver, program, connection));
      break;
    case kind_of<Stmt::Analyze>:
      QTRY_VOID(translate_analyze(std::get<Stmt::Analyze>(stmt.v).name, resolver, program));
      break;
    case kind_of<Stmt::Begin>:
      QTRY_VOID(translate_tx_begin(std::get<Stmt::Begin>(stmt.v).typ, resolver, program, connection));
      break;
    case kind_of<Stmt::Commit>:
      QTRY_VOID(translate_tx_commit(program, resolver));
      break;
    case kind_of<Stmt::Rollback>: {
      // The name is passed as a view into `stmt`, which outlives the call. No name is passed as
      // nullopt, the plain ROLLBACK.
      const auto& rb = std::get<Stmt::Rollback>(stmt.v);
      translate_rollback(program, rb.savepoint_name ? std::optional<std::string_view>(rb.savepoint_name->value)
                                                    : std::nullopt);
      break;
    }
    case kind_of<Stmt::Savepoint>:
      translate_savepoint(program, std::get<Stmt::Savepoint>(stmt.v).name.value);
      break;
    case kind_of<Stmt::Release>:
      translate_release(program, std::get<Stmt::Release>(stmt.v).name.value);
      break;
    case kind_of<Stmt::Vacuum>:
      QTRY_VOID(translate_vacuum(std::get<Stmt::Vacuum>(stmt.v), program, connection));
      break;
    // A kind added to the variant without a case of its own ends here with an error rather than an
    // empty program.
    default:
      return Err(not_supported(stmt));
  }
  // A row change marks the database it writes. One that writes only TEMP
  // tables reads main (its schema), as it would write nothing there: a
  // connection to a read-only main still keeps its own tables.
  const auto temp_alone = [&] {
    // Meaningful only after the compiler has run, because it counts the databases marked as
    // written so far. {temp} gives true; {main, temp} and the empty set give false.
    size_t written = 0;
    program.write_databases().for_each([&](size_t) { ++written; });
    return written == 1 && program.write_databases().contains(Connection::kTempDb);
  };
  // Leaves INSERT, UPDATE and DELETE. Other write kinds, such as ALTER TABLE, mark main as written
  // even if temp is the only database their compiler marked.
  const bool writes_temp_only = is_change_counting(stmt) && !stmt.is<Stmt::CreateIndex>() && temp_alone();
  // An INSERT into an ordinary main table marks main for writing, one into a TEMP table alone
  // marks it for reading, and a SELECT that reports reading tables marks it for reading. A SELECT
  // that reports none, and the kinds that mark their own databases, add nothing here.
  if (writes && !writes_temp_only) {
    program.begin_write_on_database(0, main_cookie(resolver));
  } else if (writes || reads_tables) {
    program.begin_read_on_database(0, main_cookie(resolver));
  }
  if (writes || reads_tables) {
    // Databases the resolver consulted while names were bound are marked for reading too, each
    // with the cookie recorded for it. This has to follow compilation, since that is what fills
    // the list.
    for (const auto& [db, cookie] : resolver.consulted_databases()) program.begin_read_on_database(db, cookie);
  }
  return {};
}

}  // namespace quarn_core::translate
