/*
 * Turns an ANALYZE statement into bytecode that refreshes rows of sqlite_stat1; the scanning and
 * counting happen later, when the program runs. The optional name is first resolved to a database
 * and a list of targets, and nothing is emitted if that list is empty. Otherwise a write is begun,
 * sqlite_stat1 is opened or created, and its one write cursor is shared by the code for every
 * target. For each target, old rows are deleted before new ones are inserted, since the delete
 * loop matches by name and would also remove fresh rows.
 */
#include "quarn_core/translate/admin/analyze.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/table.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema/schema_entry.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using vdbe::Cookie;
using Table = std::shared_ptr<schema::BTreeTable>;
using IndexRef = std::shared_ptr<schema::Index>;

// Serves both as the text stored in the schema row and as the source of the in-memory table
// description, so the two agree. Column order matters: the delete loop reads tbl as column 0 and
// idx as column 1, and inserts build their records in this order.
constexpr const char* kStat1Sql = "CREATE TABLE sqlite_stat1(tbl,idx,stat)";

// One unit of work for emit_target. The table is set even when a single index was named, because
// the statistics row carries the table's name too.
struct Target {
  Table table;
  IndexRef index;  // null: the table and all its B-tree indexes
};

// The engine's own tables are never analyzed.
std::vector<Target> all_tables(const schema::Schema& s) {
  std::vector<Target> out;
  for (const auto& [key, table] : s.tables) {
    const auto* bt = table.btree();
    // Catalog entries not backed by a B-tree have no root page to scan or to sort by.
    if (!bt) continue;
    const std::string& name = (*bt)->name;
    if (name.starts_with("sqlite_") || name.starts_with("__quarn_internal_")) continue;
    out.push_back({*bt, nullptr});
  }
  // The catalog keeps no creation order: root pages give a stable one.
  std::sort(out.begin(), out.end(), [](const Target& a, const Target& b) { return a.table->root_page < b.table->root_page; });
  return out;
}

// Looks the name up as a table first, so a table hides an index of the same name. Index names are
// compared without regard to ASCII case. An empty result means nothing matched, and the callers
// turn that into their own error message.
std::vector<Target> targets_named(const schema::Schema& s, const std::string& name) {
  if (auto t = s.get_btree_table(name)) return {{t, nullptr}};
  for (const auto& [owner, list] : s.indexes) {
    for (const auto& ix : list) {
      if (!quarn_common::eq_ignore_ascii_case(ix->name, name)) continue;
      if (auto t = s.get_btree_table(ix->table_name)) return {{t, ix}};
    }
  }
  return {};
}

// Deletes the rows of sqlite_stat1 (cursor `stat`) for table `t`, or only
// its row for index `ix`. Names compare byte for byte.
void emit_delete_old_rows(vdbe::ProgramBuilder& p, size_t stat, const std::string& t, const IndexRef& ix) {
  const auto end = p.allocate_label();
  const auto top = p.allocate_label();
  const auto skip = p.allocate_label();
  // An empty sqlite_stat1, which includes one just created by this same program, skips the whole
  // loop.
  p.emit_insn(insn::Rewind{.cursor_id = stat, .pc_if_empty = end});
  (void)p.preassign_label_to_next_insn(top);
  const size_t r1 = p.alloc_register();
  p.emit_insn(insn::Column{.cursor_id = stat, .column = 0, .dest = r1, .default_ = std::nullopt, .null_only = false, .lent = false});
  const size_t r2 = p.alloc_register();
  p.emit_insn(insn::String8{.value = t, .dest = r2});
  // The name is the same for each row visited, so the load is marked constant; the Column reads
  // depend on the cursor and must not be.
  p.mark_last_insn_constant();
  p.emit_insn(insn::Ne{.lhs = r1, .rhs = r2, .target_pc = skip, .flags = {}, .collation = std::nullopt});
  if (ix) {
    const size_t r3 = p.alloc_register();
    p.emit_insn(insn::Column{.cursor_id = stat, .column = 1, .dest = r3, .default_ = std::nullopt, .null_only = false, .lent = false});
    const size_t r4 = p.alloc_register();
    p.emit_insn(insn::String8{.value = ix->name, .dest = r4});
    p.mark_last_insn_constant();
    p.emit_insn(insn::Ne{.lhs = r3, .rhs = r4, .target_pc = skip, .flags = {}, .collation = std::nullopt});
  }
  const size_t r5 = p.alloc_register();
  p.emit_insn(insn::RowId{.cursor_id = stat, .dest = r5});
  p.emit_insn(insn::Delete{.cursor_id = stat, .table_name = "sqlite_stat1", .is_part_of_update = false});
  p.emit_insn(insn::Next{.cursor_id = stat, .pc_if_next = top});
  (void)p.preassign_label_to_next_insn(skip);
  p.emit_insn(insn::Next{.cursor_id = stat, .pc_if_next = top});
  (void)p.preassign_label_to_next_insn(end);
}

// Packs `count` consecutive registers from `start` into a record and appends it under a new rowid.
// The caller must lay the fields out in column order.
Result<void> emit_insert(vdbe::ProgramBuilder& p, size_t stat, size_t start, size_t count) {
  const size_t rec = p.alloc_register();
  // MakeRecord holds register numbers in 16 bits, so a larger one is refused here instead of being
  // cut short by the cast.
  if (rec > UINT16_MAX) return Err(TolveError::internal("value exceeds u16::MAX"));
  p.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(start), .count = static_cast<uint16_t>(count),
                               .dest_reg = static_cast<uint16_t>(rec), .index_name = std::nullopt,
                               .affinity_str = std::nullopt});
  const size_t key = p.alloc_register();
  p.emit_insn(insn::NewRowid{.cursor = stat, .rowid_reg = key, .prev_largest_reg = 0});
  p.emit_insn(insn::Insert{.cursor = stat, .key_reg = key, .record_reg = rec, .flag = {}, .table_name = "sqlite_stat1"});
  return {};
}

// One index scan: a row counts as new from the first key column that
// differs from the previous row's (NULLs equal), and stat_push learns how
// many leading columns stayed the same.
Result<void> emit_index_stats(vdbe::ProgramBuilder& p, size_t db, size_t stat, const Table& t, const IndexRef& ix) {
  const size_t n = ix->columns.size();
  const size_t cx = p.alloc_cursor_index(std::nullopt, index_desc(ix));
  p.emit_insn(insn::OpenRead{.cursor_id = cx, .root_page = ix->root_page, .db = db});
  // One block: the accumulator, the change count, n registers for the previous key, then a scratch
  // register. With n = 2 and acc = 10, chg is 11, prev is 12 and 13, tmp is 14. acc and chg must
  // stay adjacent because StatPush takes them as its two arguments.
  const size_t acc = p.alloc_registers(n + 3);
  const size_t chg = acc + 1, prev = acc + 2, tmp = acc + 2 + n;
  // chg is borrowed here to pass the column count to StatInit; from the first row on it holds the
  // count of unchanged leading columns.
  p.emit_insn(insn::Integer{.value = static_cast<int64_t>(n), .dest = chg});
  p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = chg, .dest = acc,
                             .func = functions::FuncCtx{functions::ScalarFunc::StatInit, 1}});
  const auto empty = p.allocate_label();
  const auto loop = p.allocate_label();
  const auto push = p.allocate_label();
  std::vector<vdbe::BranchOffset> refresh(n);
  for (auto& l : refresh) l = p.allocate_label();
  p.emit_insn(insn::Rewind{.cursor_id = cx, .pc_if_empty = empty});
  // The first row has no predecessor, so it skips the comparisons, counts as changed from column 0
  // and fills all of prev.
  p.emit_insn(insn::Integer{.value = 0, .dest = chg});
  p.emit_insn(insn::Goto{.target_pc = refresh[0]});
  QTRY_VOID(p.preassign_label_to_next_insn(loop));
  p.emit_insn(insn::Integer{.value = 0, .dest = chg});
  for (size_t i = 0; i < n; ++i) {
    p.emit_insn(insn::Column{.cursor_id = cx, .column = i, .dest = tmp, .default_ = std::nullopt, .null_only = false, .lent = false});
    // Without null_eq a comparison involving NULL would not jump, so a change from NULL to 5 would
    // pass as no change. Using the index column's collation makes values that the index orders as
    // equal count as equal here too.
    p.emit_insn(insn::Ne{.lhs = tmp, .rhs = prev + i, .target_pc = refresh[i], .flags = vdbe::CmpInsFlags{}.null_eq(),
                         .collation = ix->columns[i].collation});
    // Set before the next comparison, so that a jump to refresh[i] finds chg equal to i. For keys
    // (1,2,3) then (1,5,3), column 0 matches and sets chg to 1, column 1 differs, and StatPush
    // receives 1.
    if (i + 1 < n) p.emit_insn(insn::Integer{.value = static_cast<int64_t>(i + 1), .dest = chg});
  }
  // All key columns matched: prev already holds equal values, so the refresh steps are jumped
  // over.
  p.emit_insn(insn::Integer{.value = static_cast<int64_t>(n), .dest = chg});
  p.emit_insn(insn::Goto{.target_pc = push});
  // The labels fall through into one another: entering at refresh[i] reloads columns i to n-1,
  // while the earlier ones are known to be equal. A change in column 1 of 3 therefore reloads
  // columns 1 and 2.
  for (size_t i = 0; i < n; ++i) {
    QTRY_VOID(p.preassign_label_to_next_insn(refresh[i]));
    p.emit_insn(insn::Column{.cursor_id = cx, .column = i, .dest = prev + i,
                             .default_ = std::nullopt, .null_only = false, .lent = false});
  }
  QTRY_VOID(p.preassign_label_to_next_insn(push));
  p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = acc, .dest = acc,
                             .func = functions::FuncCtx{functions::ScalarFunc::StatPush, 2}});
  p.emit_insn(insn::Next{.cursor_id = cx, .pc_if_next = loop});
  const size_t s = p.alloc_register();
  p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = acc, .dest = s,
                             .func = functions::FuncCtx{functions::ScalarFunc::StatGet, 1}});
  // A NULL result writes no row. An empty index reaches the same label straight from Rewind, so it
  // gets none either.
  p.emit_insn(insn::IsNull{.reg = s, .target_pc = empty});
  const size_t b = p.alloc_registers(3);
  p.emit_insn(insn::String8{.value = t->name, .dest = b});
  p.mark_last_insn_constant();
  p.emit_insn(insn::String8{.value = ix->name, .dest = b + 1});
  p.mark_last_insn_constant();
  // The result is copied next to the two names because the record is built from consecutive
  // registers.
  p.emit_insn(insn::Copy{.src_reg = s, .dst_reg = b + 2, .extra_amount = 0});
  QTRY_VOID(emit_insert(p, stat, b, 3));
  QTRY_VOID(p.preassign_label_to_next_insn(empty));
  return {};
}

// Emits the delete loop, then the table row if one is needed, then one scan per chosen index.
// `stat` must already be open for writing on the same database `db`.
Result<void> emit_target(vdbe::ProgramBuilder& p, const schema::Schema& s, size_t db, size_t stat, const Target& target) {
  const Table& t = target.table;
  if (!t->has_rowid) return Err(TolveError::parse("ANALYZE on tables without rowid is not supported"));
  emit_delete_old_rows(p, stat, t->name, target.index);

  const size_t c = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(t)));
  p.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = t->root_page, .db = db});
  std::vector<IndexRef> indexes;
  if (target.index) {
    indexes.push_back(target.index);
  } else {
    for (const auto& ix : s.get_indices(t->name)) {
      if (!ix->index_method) indexes.push_back(ix);
    }
  }
  // A partial index covers only some rows, so its entries can't stand for the table's row count.
  // With no full index, or no index at all, the count is taken from the table itself.
  const bool has_full = std::any_of(indexes.begin(), indexes.end(), [](const IndexRef& ix) { return !ix->where_clause; });
  if (!has_full) {
    // rT, idx, stat and the count, consecutive: the record is (rT, a, a+1).
    const size_t rt = p.alloc_registers(5);
    const size_t a = rt + 1;
    p.emit_insn(insn::String8{.value = t->name, .dest = rt});
    p.mark_last_insn_constant();
    p.emit_insn(insn::Count{.cursor_id = c, .target_reg = a + 3, .exact = true});
    const auto empty = p.allocate_label();
    // A table without rows gets no statistics row.
    p.emit_insn(insn::IfNot{.reg = a + 3, .target_pc = empty, .jump_if_null = false});
    p.emit_insn(insn::Null{.dest = a, .dest_end = std::nullopt});
    p.emit_insn(insn::Copy{.src_reg = a + 3, .dst_reg = a + 1, .extra_amount = 0});
    // The copy becomes text while a+3 keeps the number. With rt = 10 and 250 rows, register 14
    // holds 250, 12 holds '250', 11 is NULL for idx, and the record goes to 13.
    p.emit_insn(insn::Cast{.reg = a + 1, .affinity = Affinity::Text});
    // The record lands in a+2, after its three fields.
    if (a + 2 > UINT16_MAX) return Err(TolveError::internal("value exceeds u16::MAX"));
    p.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(rt), .count = 3, .dest_reg = static_cast<uint16_t>(a + 2),
                                 .index_name = std::nullopt, .affinity_str = std::nullopt});
    const size_t key = p.alloc_register();
    p.emit_insn(insn::NewRowid{.cursor = stat, .rowid_reg = key, .prev_largest_reg = 0});
    p.emit_insn(insn::Insert{.cursor = stat, .key_reg = key, .record_reg = a + 2, .flag = {}, .table_name = "sqlite_stat1"});
    QTRY_VOID(p.preassign_label_to_next_insn(empty));
  }
  for (const auto& ix : indexes) {
    // An index without key columns is passed over: emit_index_stats jumps to refresh[0] and so
    // needs at least one column.
    if (!ix->columns.empty()) QTRY_VOID(emit_index_stats(p, db, stat, t, ix));
  }
  return {};
}

}  // namespace

// A bare name is tried as "main", then as an attached database, and only then as a table or index
// of the main schema, so a database name hides a table of the same name. A qualified name is
// looked up only in the database it gives.
Result<void> translate_analyze(const std::optional<quarn_parser::ast::QualifiedName>& name, Resolver& resolver,
                               vdbe::ProgramBuilder& program) {
  size_t db = 0;
  std::vector<Target> targets;
  if (!name) {
    targets = all_tables(resolver.schema());
  } else if (!name->db_name) {
    const std::string n = util::normalize_ident(name->name.value);
    if (n == "main") {
      targets = all_tables(resolver.schema());
    } else if (auto id = resolver.get_attached_database(n)) {
      db = *id;
      auto s = QTRY(resolver.schema_of(db));
      if (s) targets = all_tables(*s);
    } else {
      targets = targets_named(resolver.schema(), n);
      if (targets.empty()) return Err(TolveError::parse(fmt::format("no such table or index: {}", name->name.value)));
    }
  } else {
    db = QTRY(resolver.resolve_database_id(*name));
    auto s = QTRY(resolver.schema_of(db));
    if (s) targets = targets_named(*s, util::normalize_ident(name->name.value));
    if (targets.empty()) {
      return Err(TolveError::parse(fmt::format("no such table or index: {}.{}", name->db_name->value, name->name.value)));
    }
  }
  // A database with nothing to analyze succeeds here, before a write is begun or sqlite_stat1 is
  // created.
  if (targets.empty()) return {};

  auto schema = QTRY(resolver.schema_of(db));
  if (!schema) return Err(TolveError::internal("the analyzed database has no catalog"));
  const uint32_t version = schema->schema_version;
  program.begin_write_on_database(db, version);

  size_t stat = 0;
  if (auto existing = schema->get_btree_table("sqlite_stat1")) {
    stat = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(existing)));
    program.emit_insn(insn::OpenWrite{.cursor_id = stat, .root_page = vdbe::RegisterOrLiteral::literal(existing->root_page), .db = db});
  } else {
    // The root page number exists only once CreateBtree has run, so it travels in a register to
    // the schema row and to the OpenWrite below.
    const size_t root = program.alloc_register();
    program.emit_insn(insn::CreateBtree{.db = db, .root = root, .flags = storage::CreateBTreeFlags::kTable});
    // Root page 0 is a placeholder: this description only gives the cursor its table layout, and
    // the real page comes from `root`.
    auto made = std::make_shared<schema::BTreeTable>(QTRY(schema::BTreeTable::from_sql(kStat1Sql, 0)));
    auto schema_table = schema->get_btree_table("sqlite_schema");
    if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
    const size_t sc = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(schema_table)));
    // The schema table's B-tree is rooted at page 1 in the SQLite file format.
    program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = vdbe::RegisterOrLiteral::literal(1), .db = db});
    QTRY_VOID(emit_schema_entry(program, sc, SchemaRowType::Table, "sqlite_stat1", "sqlite_stat1", root,
                                std::string(kStat1Sql)));
    // Must follow the schema row's insertion, since it loads the new table's definition from that
    // row.
    program.emit_insn(insn::ParseSchema{.db = db, .where_clause = "tbl_name = 'sqlite_stat1' AND type != 'trigger'"});
    // Changing the schema version lets statements prepared against the old schema be noticed as
    // stale.
    program.emit_insn(insn::SetCookie{.db = db, .cookie = Cookie::SchemaVersion,
                                      .value = static_cast<int32_t>(version + 1), .p5 = 0});
    stat = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(made)));
    program.emit_insn(insn::OpenWrite{.cursor_id = stat, .root_page = vdbe::RegisterOrLiteral::reg(root), .db = db});
  }
  for (const auto& t : targets) QTRY_VOID(emit_target(program, *schema, db, stat, t));
  return {};
}

}  // namespace quarn_core::translate
