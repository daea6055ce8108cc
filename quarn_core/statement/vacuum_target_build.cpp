/*
 * Rebuilds a database inside a fresh target connection, driven by a phase machine that the caller
 * advances by calling step until it reports Done. The source's schema rows are read into entries_
 * and sorted into lists of positions; those lists then decide what is created, in which order, and
 * which tables get content. Content moves either tree by tree through cursors or as batched
 * INSERTs fed by a nested SELECT, chosen per table. A wait for source I/O returns to the caller
 * with phase and cursors kept, so the next call continues there. The target's work sits between
 * one BEGIN IMMEDIATE and one COMMIT, and after an error the caller runs cleanup_after_error to
 * roll it back.
 */
#include "quarn_core/statement/vacuum_target_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <shared_mutex>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/index_method/fts_index.h"
#include "quarn_core/key_info.h"
#include "quarn_core/connection.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/log.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/btree_copy.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/type_def.h"
#include "quarn_core/util.h"
#include "quarn_core/sequence.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::statement {

namespace {

using K = TolveError::Kind;
namespace ast = quarn_parser::ast;
using Kind = SchemaEntry::Kind;

// The copy's pages are written once, in key order, and never read back: a
// cache of a few dozen pages holds the path being filled in each tree and
// lets the rest go on to the log. A larger one only holds finished pages
// (at 256 it was most of VACUUM INTO's memory, with no gain in time).
constexpr size_t kTargetCachePages = 32;

std::string quoted(std::string_view name) { return schema::quote_table_name(name); }

// A stored statement is replayed only when it is one CREATE of the row's
// own kind and name: a damaged or hostile schema row could otherwise make
// the copy run a PRAGMA, an ATTACH or a write.
Result<void> check_replayable(const SchemaEntry& e) {
  auto bad = [&] {
    return TolveError::corrupt(fmt::format("malformed database schema ({}) - not a CREATE of that object", e.name));
  };
  quarn_parser::parser::Parser parser(e.sql);
  auto cmd = parser.next_cmd();
  // Three cases fail here: text that does not parse, text with no command in it, and a command
  // that is not a plain statement.
  if (!cmd || !*cmd || (*cmd)->kind != ast::Cmd::Kind::Stmt) return Err(bad());
  // The parser is asked again and must report the end of the text. "CREATE TABLE t(a); DELETE FROM
  // t" parses well the first time but is refused here, because the second call yields another
  // command.
  auto more = parser.next_cmd();
  if (!more || *more) return Err(bad());
  const ast::Stmt& s = (*cmd)->stmt;
  const ast::QualifiedName* name = nullptr;
  // Stays false for every statement that matches no branch below. The final test looks at it
  // first, so name is not dereferenced while it is still null.
  bool kind_ok = false;
  if (const auto* t = s.as<ast::Stmt::CreateTable>()) {
    name = &t->tbl_name;
    // A TEMP object would be made in the temp schema and not in the copy, so temporary tables,
    // triggers and views do not count as a match.
    kind_ok = e.kind == Kind::Table && !t->temporary;
  } else if (const auto* v = s.as<ast::CreateVirtualTable>()) {
    name = &v->tbl_name;
    // Schema rows of virtual tables carry the type "table", so there is no kind of their own to
    // compare with.
    kind_ok = e.kind == Kind::Table;
  } else if (const auto* i = s.as<ast::Stmt::CreateIndex>()) {
    name = &i->idx_name;
    kind_ok = e.kind == Kind::Index;
  } else if (const auto* tr = s.as<ast::Stmt::CreateTrigger>()) {
    name = &tr->trigger_name;
    kind_ok = e.kind == Kind::Trigger && !tr->temporary;
  } else if (const auto* vw = s.as<ast::Stmt::CreateView>()) {
    name = &vw->view_name;
    kind_ok = e.kind == Kind::View && !vw->temporary;
  } else if (const auto* mv = s.as<ast::Stmt::CreateMaterializedView>()) {
    name = &mv->view_name;
    kind_ok = e.kind == Kind::View;
  }
  // A qualified name such as aux.t is refused even when the last part matches, since the replay
  // must create the object in the target's main database. Names compare without regard to ASCII
  // case.
  if (!kind_ok || name->db_name || !quarn_common::eq_ignore_ascii_case(name->name.value, e.name)) return Err(bad());
  return {};
}

// The view points into the value, so it is valid only as long as the row is. entry_of copies the
// parts it keeps into strings.
Result<std::string_view> text_of(const Value& v) {
  if (v.is_text()) return v.as_text().as_str();
  return Err(TolveError(K::ConversionError, "Expected text value"));
}

// The positions follow the column list of the SELECT in start: type, name, tbl_name, rootpage,
// sql. A change to one needs the same change to the other. NULL in a text column is a conversion
// error, which is why that query filters out rows without sql.
Result<SchemaEntry> entry_of(std::span<const Value> row) {
  if (row.size() < 5) return Err(TolveError::internal("schema row too short"));
  SchemaEntry e;
  const std::string_view type = QTRY(text_of(row[0]));
  if (type == "table") e.kind = Kind::Table;
  else if (type == "index") e.kind = Kind::Index;
  else if (type == "trigger") e.kind = Kind::Trigger;
  else if (type == "view") e.kind = Kind::View;
  else return Err(TolveError::corrupt(fmt::format("unexpected sqlite_schema type: {}", type)));
  e.name = std::string(QTRY(text_of(row[1])));
  e.tbl_name = std::string(QTRY(text_of(row[2])));
  // Zero is a valid result: it marks an object without a B-tree of its own, and classify relies on
  // it.
  const auto root = row[3].try_integer();
  if (!root) return Err(TolveError(K::ConversionError, "Expected integer value"));
  e.rootpage = *root;
  e.sql = std::string(QTRY(text_of(row[4])));
  return e;
}

// sqlite_sequence and the sequence tables of AUTOINCREMENT tables: their
// CREATE comes with the table's own, only their rows are copied.
bool is_sequence_table(std::string_view name) {
  static const std::string prefix = std::string(schema::kSequenceTablePrefix) + "__quarn_internal_autoincrement_";
  return quarn_common::eq_ignore_ascii_case(name, "sqlite_sequence") ||
         (name.size() >= prefix.size() && quarn_common::eq_ignore_ascii_case(name.substr(0, prefix.size()), prefix));
}

// The callers choose the origin: create_all uses the internal one for system tables in its table
// pass, and flush_rows uses it for its INSERTs. Other replayed statements run as a user's would.
Result<StatementPtr> prepare_on_target(const std::shared_ptr<Connection>& target, const std::string& sql,
                                       bool internal) {
  return prepare_with_origin(target, sql, internal ? PrepareOrigin::Internal : PrepareOrigin::User);
}

}  // namespace

void mirror_symbols(Connection& source, Connection& target) {
  // The source is only read and takes a shared lock; the target is changed and takes an exclusive
  // one. The two must be different connections, because one thread may not hold the same lock both
  // ways.
  std::shared_lock r(source.syms_lock);
  std::unique_lock w(target.syms_lock);
  const ext::SymbolTable& from = source.syms.read();
  ext::SymbolTable& into = target.syms.write();
  // An entry of the same name on the target is replaced, and entries the source lacks stay.
  for (const auto& [k, f] : from.functions) into.functions[k] = f;
  for (const auto& [k, m] : from.vtab_modules) into.vtab_modules[k] = m;
  for (const auto& [k, m] : from.index_methods) into.index_methods[k] = m;
}

std::vector<std::pair<std::string, std::shared_ptr<const schema::TypeDef>>> capture_custom_types(
    const Connection& conn, size_t db) {
  // A database without a loaded schema gives an empty list, which later turns install_custom_types
  // into a no-op.
  std::vector<std::pair<std::string, std::shared_ptr<const schema::TypeDef>>> out;
  const auto s = conn.schema_of(db);
  if (!s) return out;
  for (const auto& [name, def] : s->type_defs) {
    if (def && !def->is_builtin) out.emplace_back(name, def);
  }
  return out;
}

void take_header_fields(VacuumTargetBuildConfig& config, const storage::DatabaseHeader& h) {
  // The copy has other root pages than the source, and a changed cookie is what tells SQLite-style
  // connections that a cached schema is stale. A source cookie of 7 gives 8 in the copy.
  config.schema_cookie = h.schema_cookie() + 1;
  // Signed fields travel as unsigned and are cast back in write_header_fields without loss: a
  // cache size of -2000 is held as 4294965296 and written as -2000 again.
  config.default_cache_size = static_cast<uint32_t>(h.default_page_cache_size().value);
  config.text_encoding = h.text_encoding().value;
  config.user_version = static_cast<uint32_t>(h.user_version());
  config.application_id = static_cast<uint32_t>(h.application_id());
  config.read_version = h.read_version().value;
  config.write_version = h.write_version().value;
}

VacuumTargetBuild::VacuumTargetBuild(VacuumTargetBuildConfig config, std::shared_ptr<Connection> target)
    : config_(std::move(config)), target_(std::move(target)) {}

// Defined here and not in the header, where BTreeCopy is only declared and a unique_ptr to it
// could not be destroyed. It does no rollback itself; an owner that gives up after an error calls
// cleanup_after_error first.
VacuumTargetBuild::~VacuumTargetBuild() = default;

// The copy's tables name the source's types before the copy's own type
// table holds their rows, and re-reading the schema after a CREATE takes
// the types from that table: they are put back after each one.
Result<void> VacuumTargetBuild::install_custom_types() {
  if (config_.custom_types.empty()) return {};
  return target_->change_schema(Connection::kMainDb, [&](schema::Schema& s) -> Result<void> {
    for (const auto& [name, def] : config_.custom_types) s.type_defs[name] = def;
    return {};
  });
}

// The order matters: types must be known before any CREATE names them, and the auto-vacuum and
// journal modes are settled while the target has no tables and no open transaction.
Result<void> VacuumTargetBuild::start() {
  QTRY_VOID(install_custom_types());
  auto pager = QTRY(target_->get_pager_from_database_index(Connection::kMainDb));
  // Each page of the copy is written once and not read again: a small cache
  // (kTargetCachePages) does, the rest goes on to the log as it is made.
  (void)pager->change_page_cache_size(kTargetCachePages);
  QTRY_VOID(pager->persist_auto_vacuum_mode(static_cast<storage::AutoVacuumMode>(config_.auto_vacuum_mode)));
  if (config_.enable_mvcc) QTRY_VOID(execute(target_, "PRAGMA journal_mode = 'mvcc'"));
  // The copy is made durable once, by the caller, at the end: no syncs, no
  // checkpoints and no log restarts on the way, and nothing re-checked that
  // the source already holds.
  target_->sync_mode.store(static_cast<uint8_t>(storage::SyncMode::Off));
  // Tables are filled in schema order, so a child's rows may arrive before the parent's rows they
  // refer to; enforcing foreign keys would reject them.
  target_->foreign_keys_enabled.store(false);
  target_->ignore_check_constraints.store(true);
  target_->auto_checkpoint.store(false);
  target_->checkpoint_setting.store(0);
  QTRY_VOID(execute(target_, "BEGIN IMMEDIATE"));
  // Set only after BEGIN has succeeded, so cleanup does not try to roll back a transaction that
  // was never opened.
  target_tx_open_ = true;
  // Rowid order replays objects in the order their schema rows were stored. Indexes that SQLite
  // makes for UNIQUE and PRIMARY KEY have no sql; leaving them out is right because the table's
  // own CREATE makes them again. The schema name goes in unquoted here since the config already
  // holds it as a quoted identifier.
  read_ = QTRY(prepare_nested_statement(
      config_.source_conn,
      fmt::format("SELECT type, name, tbl_name, rootpage, sql FROM {}.sqlite_schema WHERE sql IS NOT NULL AND "
                  "name <> '__quarn_internal_mvcc_meta' ORDER BY rowid",
                  config_.schema_name)));
  return {};
}

// Runs to the end before the first CREATE, so one bad row stops the build with no object made. The
// lists hold positions in entries_, which must not be reordered or shortened afterwards, and each
// list keeps the schema's order.
Result<void> VacuumTargetBuild::classify() {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const SchemaEntry& e = entries_[i];
    QTRY_VOID(check_replayable(e));
    switch (e.kind) {
      case Kind::View:
      case Kind::Trigger: other_objects_.push_back(i); break;
      case Kind::Index: {
        // The key index of a full-text index's storage goes with it.
        if (index_method::is_fts_storage_table(e.tbl_name)) break;
        if (e.rootpage == 0) {
          other_objects_.push_back(i);
          break;
        }
        // An index method may keep more than the B-tree: it is given the
        // loaded table, as its CREATE would on a filled one.
        std::shared_ptr<schema::Schema> source = config_.source_conn->schema_of(config_.source_db);
        std::shared_ptr<schema::Index> ix = source ? source->get_index(e.tbl_name, e.name) : nullptr;
        // An index missing from the loaded schema counts as a plain one and is created while the
        // tables are still empty.
        if (ix && ix->index_method) late_indexes_.push_back(i);
        else indexes_to_create_.push_back(i);
        break;
      }
      case Kind::Table:
        // A full-text index's storage is made again, from the rows, when
        // its index is created on the target.
        if (index_method::is_fts_storage_table(e.name)) break;
        // A table without a B-tree, such as a virtual table, is only created again, late, and no
        // rows are copied for it. A table with root page 2 goes into both lists below, while a
        // sequence table goes only into the copy list.
        if (e.rootpage == 0) other_objects_.push_back(i);
        else if (is_sequence_table(e.name)) tables_to_copy_.push_back(i);
        else {
          tables_to_create_.push_back(i);
          tables_to_copy_.push_back(i);
        }
        break;
    }
  }
  return {};
}

// Stops at the first failure and leaves the objects made so far to the rollback. The
// unexpected_row text becomes the error if a statement yields a row, which a CREATE has no reason
// to do.
Result<void> VacuumTargetBuild::create_all(const std::vector<size_t>& which, bool system_names_internal,
                                           const char* unexpected_row) {
  for (size_t i : which) {
    const SchemaEntry& e = entries_[i];
    const bool internal = system_names_internal && schema::is_system_table(e.name);
    auto stmt = QTRY(prepare_on_target(target_, e.sql, internal));
    QTRY_VOID(run_to_end(*stmt, unexpected_row));
    QTRY_VOID(install_custom_types());
  }
  return {};
}

// Returning false is not an error: it sends the table to prepare_copy and the row-by-row path. The
// old plan is cleared first, and a new one is stored only when every check has passed.
Result<bool> VacuumTargetBuild::plan_tree_copy(const SchemaEntry& e) {
  tree_copies_.clear();
  tree_at_ = 0;
  if (is_sequence_table(e.name) || config_.enable_mvcc) return false;
  if (config_.source_conn->mv_store_for_db(config_.source_db) || target_->mv_store_for_db(Connection::kMainDb)) {
    return false;
  }
  std::shared_ptr<schema::Schema> source = config_.source_conn->schema_of(config_.source_db);
  std::shared_ptr<schema::Schema> target = target_->schema_of(Connection::kMainDb);
  if (!source || !target) return false;
  std::shared_ptr<schema::BTreeTable> from = source->get_btree_table(e.name);
  std::shared_ptr<schema::BTreeTable> to = target->get_btree_table(e.name);
  // Both ends need a rowid tree with a real page number; a root of 0 or below names no page a
  // cursor could open.
  if (!from || !to || !from->has_rowid || !to->has_rowid || from->root_page <= 0 || to->root_page <= 0) return false;
  std::vector<TreeCopy> plan{TreeCopy{from->root_page, to->root_page, nullptr}};
  const auto from_indexes = source->get_indices(e.name);
  const auto to_indexes = target->get_indices(e.name);
  // Indexes kept by an index method are not on the target yet at this point, so they are left out
  // of the count. A source table with two plain indexes and one of those gives 2, and the target
  // must show exactly 2.
  size_t plain_from = 0;
  for (const auto& ix : from_indexes) {
    if (!ix->index_method) ++plain_from;
  }
  // Every B-tree index the target has must be filled from its twin, and
  // every plain index of the source must have one: otherwise the rows go
  // the long way, which keeps whatever indexes there are.
  if (to_indexes.size() != plain_from) return false;
  // Twins are matched by name and must have the same number of columns. The key order and
  // collations are taken from the source index, and the one description then serves the cursors at
  // both ends.
  for (const auto& t : to_indexes) {
    if (t->index_method || t->root_page <= 0 || !t->has_rowid) return false;
    std::shared_ptr<schema::Index> f;
    for (const auto& c : from_indexes) {
      if (c->name == t->name) f = c;
    }
    if (!f || f->index_method || f->root_page <= 0 || !f->has_rowid || f->columns.size() != t->columns.size()) {
      return false;
    }
    std::vector<IndexColumnKey> keys;
    keys.reserve(f->columns.size());
    for (const auto& c : f->columns) keys.push_back(IndexColumnKey{c.order, c.collation});
    plan.push_back(TreeCopy{f->root_page, t->root_page,
                            std::make_shared<const IndexInfo>(IndexInfo::from_columns(keys, true, f->unique))});
  }
  tree_copies_ = std::move(plan);
  return true;
}

Result<schema::InternalStep> VacuumTargetBuild::step_tree_copy() {
  using Step = schema::InternalStep;
  while (tree_at_ < tree_copies_.size()) {
    // A copy left over from an earlier call is one that had to wait, and it is continued, not
    // started again. Cursors are opened only when no tree is in progress.
    if (!tree_copy_) {
      const TreeCopy& t = tree_copies_[tree_at_];
      auto from_pager = QTRY(config_.source_conn->get_pager_from_database_index(config_.source_db));
      auto to_pager = QTRY(target_->get_pager_from_database_index(Connection::kMainDb));
      std::unique_ptr<storage::BTreeCursor> from =
          t.index ? QTRY(storage::BTreeCursor::new_index(from_pager, t.from_root, t.index))
                  : QTRY(storage::BTreeCursor::new_(from_pager, t.from_root));
      std::unique_ptr<storage::BTreeCursor> to = t.index
                                                     ? QTRY(storage::BTreeCursor::new_index(to_pager, t.to_root, t.index))
                                                     : QTRY(storage::BTreeCursor::new_(to_pager, t.to_root));
      tree_copy_ = std::make_unique<storage::BTreeCopy>(std::move(from), std::move(to));
    }
    auto r = QTRY(tree_copy_->step());
    // tree_copy_ and tree_at_ stay as they are, so the next call steps the same tree from where it
    // stopped.
    if (r.is_io()) return Step{.kind = Step::Kind::Io, .completion = std::move(r.completions().single)};
    tree_copy_.reset();
    ++tree_at_;
  }
  return Step{.kind = Step::Kind::Done, .completion = {}};
}

Result<void> VacuumTargetBuild::prepare_copy(const SchemaEntry& e) {
  std::shared_ptr<schema::Schema> source = config_.source_conn->schema_of(config_.source_db);
  std::shared_ptr<schema::BTreeTable> table = source ? source->get_btree_table(e.name) : nullptr;
  if (!table) {
    return Err(TolveError::corrupt(fmt::format("no schema metadata for storage-backed table {}", quoted(e.name))));
  }
  // A column may bear one of the three rowid names and hide the rowid behind it. For t(rowid TEXT,
  // a) the first candidate is taken and the list becomes _rowid_, rowid, a. When all three are
  // taken the name stays empty, and an alias column is then copied like any other column.
  std::string rowid_name;
  if (table->has_rowid) {
    for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
      bool taken = false;
      for (const auto& c : table->columns) {
        if (c.name && quarn_common::eq_ignore_ascii_case(*c.name, candidate)) taken = true;
      }
      if (!taken) {
        rowid_name = candidate;
        break;
      }
    }
  }
  // The same list serves the SELECT and the INSERT, so the n-th value read is bound to the n-th
  // column written.
  std::string list = rowid_name;
  size_t n = rowid_name.empty() ? 0 : 1;
  for (const auto& c : table->columns) {
    // Generated columns hold nothing; an alias of the rowid travels as it.
    if (c.is_generated() || (!rowid_name.empty() && c.is_rowid_alias())) continue;
    if (!c.name) {
      return Err(TolveError::corrupt(fmt::format("missing column name for table {}", quoted(table->name))));
    }
    if (!list.empty()) list += ", ";
    list += quoted(*c.name);
    ++n;
  }
  // Also guards the division by n below.
  if (n == 0) return Err(TolveError::corrupt("found a table without any columns"));
  read_ = QTRY(prepare_nested_statement(
      config_.source_conn, fmt::format("SELECT {} FROM {}.{}", list, config_.schema_name, quoted(e.name))));
  // The target's sequence tables may already hold rows by now, so a row with the same key replaces
  // the old one instead of failing the copy.
  const char* verb = is_sequence_table(e.name) ? "INSERT OR REPLACE INTO" : "INSERT INTO";
  write_head_ = fmt::format("{} {} ({}) VALUES ", verb, quoted(e.name), list);
  row_params_ = "(";
  for (size_t i = 0; i < n; ++i) row_params_ += i ? ", ?" : "?";
  row_params_ += ")";
  row_width_ = n;
  // Aims at no more than 1024 parameters per statement, with 1 to 64 rows. Three columns give 341,
  // cut to 64; 100 columns give 10; 2000 columns give 0, raised to 1.
  batch_rows_ = std::clamp<size_t>(1024 / n, 1, 64);
  // A statement kept from another table would have the wrong name and width, and leftover values
  // would shift every row after them.
  write_.reset();
  pending_.clear();
  pending_.reserve(batch_rows_ * n);
  return {};
}

Result<void> VacuumTargetBuild::write_row() {
  const std::span<const Value> row = read_->row();
  // The values are copied because the row belongs to the read statement, which moves on at the
  // next step.
  pending_.insert(pending_.end(), row.begin(), row.end());
  // Counts values, not rows: with 3 columns and 64 rows a batch is full at 192.
  if (pending_.size() < batch_rows_ * row_width_) return {};
  return flush_rows();
}

Result<void> VacuumTargetBuild::flush_rows() {
  // Zero for an empty table, or when the last full batch took every row; no statement is run then.
  const size_t rows = pending_.size() / row_width_;
  if (rows == 0) return {};
  StatementPtr last;
  StatementPtr* stmt = &write_;
  // The full-size statement is prepared once and kept for the table's later batches; a shorter
  // remainder gets its own, dropped after use. With 150 rows and a batch of 64, two runs share
  // write_ and the last 22 rows go through last.
  if (rows != batch_rows_ || !write_) {
    std::string sql = write_head_;
    for (size_t r = 0; r < rows; ++r) (sql += r ? ", " : "") += row_params_;
    // Internal: the write joins the build's one transaction instead of
    // keeping a statement journal of its own.
    StatementPtr prepared = QTRY(prepare_on_target(target_, sql, true));
    if (rows == batch_rows_) write_ = std::move(prepared);
    else last = std::move(prepared);
    stmt = rows == batch_rows_ ? &write_ : &last;
  }
  // A reused statement has already run to its end and must be reset before it can take new values
  // and run again.
  QTRY_VOID((*stmt)->reset());
  (*stmt)->clear_bindings();
  // Parameters count from 1, while pending_ counts from 0. The values are moved out, so the vector
  // holds nothing usable until it is cleared; its capacity stays for the next batch.
  for (size_t i = 0; i < pending_.size(); ++i) (*stmt)->bind_at(i + 1, std::move(pending_[i]));
  pending_.clear();
  return run_to_end(**stmt, "INSERT statement unexpectedly returned a row");
}

namespace {

// The header object is a view over the caller's bytes, so passing it by value still changes the
// page or the stored header.
void write_header_fields(storage::DatabaseHeader h, const VacuumTargetBuildConfig& config) {
  h.set_write_version(storage::RawVersion{config.write_version});
  h.set_read_version(storage::RawVersion{config.read_version});
  h.set_schema_cookie(config.schema_cookie);
  h.set_default_page_cache_size(storage::CacheSize{static_cast<int32_t>(config.default_cache_size)});
  h.set_text_encoding(storage::TextEncoding{config.text_encoding});
  h.set_user_version(static_cast<int32_t>(config.user_version));
  h.set_application_id(static_cast<int32_t>(config.application_id));
}

}  // namespace

// Comes after the last CREATE, since schema changes move the cookie and would undo the value set
// here, and before COMMIT, so the fields become visible together with the content.
Result<void> VacuumTargetBuild::write_header() {
  auto pager = QTRY(target_->get_pager_from_database_index(Connection::kMainDb));
  // A target in the multi-version mode keeps its header in the store: the
  // build's transaction changes its own copy, which its commit publishes.
  const auto store = target_->is_mvcc_bootstrap_connection.load() ? nullptr : target_->mv_store_for_db(Connection::kMainDb);
  // Without a store, or with a connection still in its bootstrap, the fields go straight to page 1
  // further down.
  if (const auto versions = store ? store->versions() : nullptr) {
    if (const auto tx = target_->get_mv_tx_id_for_db(Connection::kMainDb)) {
      auto entry = versions->txs.get(*tx);
      if (!entry) return Err(TolveError(TolveError::Kind::NoSuchTransactionID, std::to_string(*tx)));
      const auto& t = entry->value();
      {
        std::unique_lock g(t.header_lock);
        write_header_fields(storage::DatabaseHeader(std::span<uint8_t>(t.header)), config_);
      }
      versions->note_tx_header_write();
      // Set after the bytes are written, with release order, so a thread that sees the flag
      // through an acquire load also sees the new header.
      t.header_dirty.store(true, std::memory_order_release);
    } else {
      // With no transaction open there is no private copy, so the shared header is changed
      // directly under its own lock.
      std::unique_lock g(versions->global_header->lock);
      if (!versions->global_header->header) return Err(TolveError::internal("global_header not initialized"));
      write_header_fields(storage::DatabaseHeader(std::span<uint8_t>(*versions->global_header->header)), config_);
    }
    // The pager's cached cookie must agree with the header just written.
    pager->set_cached_schema_cookie(config_.schema_cookie);
    return {};
  }
  // Waits on the spot for page 1 instead of handing the wait to the caller.
  storage::HeaderRefMut page1 = QTRY(io::block_on(*pager->io(), [&] { return pager->header_mut(); }));
  write_header_fields(page1.borrow_mut(), config_);
  pager->set_cached_schema_cookie(config_.schema_cookie);
  return {};
}

// Each phase moves on only after its work has succeeded, so a returned wait or error leaves phase_
// where it was. Waits can be resumed by calling again; errors cannot, and need
// cleanup_after_error.
Result<schema::InternalStep> VacuumTargetBuild::step() {
  for (;;) {
    switch (phase_) {
      case Phase::Start:
        QTRY_VOID(start());
        phase_ = Phase::ReadSchema;
        break;
      case Phase::ReadSchema:
      case Phase::StepCopy: {
        const schema::InternalStep s = QTRY(read_->step());
        switch (s.kind) {
          case schema::InternalStep::Kind::Io: return s;
          // An interrupt is reported to the caller as busy too, so the two cannot be told apart
          // from the error.
          case schema::InternalStep::Kind::Interrupt:
          case schema::InternalStep::Kind::Busy: return Err(TolveError::busy());
          case schema::InternalStep::Kind::Row:
            if (phase_ == Phase::ReadSchema) entries_.push_back(QTRY(entry_of(read_->row())));
            else QTRY_VOID(write_row());
            break;
          case schema::InternalStep::Kind::Done:
            // The last rows rarely fill a batch. They must be written before write_ is dropped and
            // copy_at_ moves to the next table.
            if (phase_ == Phase::StepCopy) QTRY_VOID(flush_rows());
            read_.reset();
            write_.reset();
            if (phase_ == Phase::ReadSchema) {
              QTRY_VOID(classify());
              phase_ = Phase::CreateTables;
            } else {
              ++copy_at_;
              phase_ = Phase::CopyTable;
            }
            break;
        }
        break;
      }
      case Phase::CreateTables:
        QTRY_VOID(create_all(tables_to_create_, true, "CREATE TABLE statement unexpectedly returned a row"));
        phase_ = Phase::CreateIndexes;
        break;
      case Phase::CreateIndexes:
        // Still empty: filled with the tables' rows, from the source's own.
        QTRY_VOID(create_all(indexes_to_create_, false, "CREATE INDEX statement unexpectedly returned a row"));
        phase_ = Phase::CopyTable;
        break;
      case Phase::CopyTable: {
        if (copy_at_ == tables_to_copy_.size()) {
          phase_ = Phase::CreateLateIndexes;
          break;
        }
        const SchemaEntry& e = entries_[tables_to_copy_[copy_at_]];
        // sqlite_sequence exists only where an AUTOINCREMENT table made it.
        if (quarn_common::eq_ignore_ascii_case(e.name, "sqlite_sequence")) {
          // The lookup has to wait until the tables exist: a source can keep sqlite_sequence after
          // its last AUTOINCREMENT table is gone, and then the target has no such table to fill.
          auto target_schema = target_->schema_of(Connection::kMainDb);
          if (!target_schema || !target_schema->get_btree_table("sqlite_sequence")) {
            ++copy_at_;
            break;
          }
        }
        if (QTRY(plan_tree_copy(e))) {
          phase_ = Phase::StepTreeCopy;
          break;
        }
        QTRY_VOID(prepare_copy(e));
        phase_ = Phase::StepCopy;
        break;
      }
      case Phase::StepTreeCopy: {
        const schema::InternalStep s = QTRY(step_tree_copy());
        // Only a wait for I/O gets here, and the phase is kept for the next call.
        if (s.kind != schema::InternalStep::Kind::Done) return s;
        ++copy_at_;
        phase_ = Phase::CopyTable;
        break;
      }
      case Phase::CreateLateIndexes:
        QTRY_VOID(create_all(late_indexes_, false, "CREATE INDEX statement unexpectedly returned a row"));
        phase_ = Phase::CreateOthers;
        break;
      case Phase::CreateOthers:
        // Triggers must not exist while rows are inserted, or they would fire for the copied rows
        // and change data a second time.
        QTRY_VOID(create_all(other_objects_, false, "CREATE statement unexpectedly returned a row"));
        phase_ = Phase::WriteHeader;
        break;
      case Phase::WriteHeader:
        QTRY_VOID(write_header());
        phase_ = Phase::Commit;
        break;
      case Phase::Commit:
        QTRY_VOID(execute(target_, "COMMIT"));
        // Cleared only after COMMIT has succeeded, so a failed commit is still rolled back by the
        // cleanup.
        target_tx_open_ = false;
        phase_ = Phase::Done;
        break;
      case Phase::Done: return schema::InternalStep{.kind = schema::InternalStep::Kind::Done, .completion = {}};
    }
  }
}

Result<void> VacuumTargetBuild::cleanup_after_error() {
  // Cursors and statements still in use on the target are released before the ROLLBACK.
  tree_copy_.reset();
  read_.reset();
  write_.reset();
  if (!target_tx_open_) return {};
  // Cleared before the ROLLBACK runs, so a second call returns at once even when the first one
  // failed.
  target_tx_open_ = false;
  return execute(target_, "ROLLBACK");
}

}  // namespace quarn_core::statement
