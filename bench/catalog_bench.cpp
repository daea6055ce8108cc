// The bytes a database's catalog holds for the memory store's schema (its
// tables and indexes, made by the sqlite3 command), here and in the SQLite
// library, in one run. Ours is the heap the catalog's load takes (every
// schema row handled, then the indexes), and what a copy of the loaded
// catalog takes (a connection's first change of it copies it); SQLite's is
// the connection's schema memory once a statement made it read the schema.
// Both load the same file; the check is that both name the same tables and
// indexes. --parts prints what our load's blocks hold, summed by the
// function that allocated each (the meter's allocation trace). --dump
// prints what SQL reads of the catalog here instead (sqlite_schema, the
// table, function and module lists, every table's columns and indexes), so
// that two builds' outputs can be compared.
//
//   bench_catalog [--parts | --dump] [dir]   (default /tmp)
#include <sqlite3.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/heap_meter.h"
#include "bench/trace_parts.h"
#include "orrindb-store/src/schema.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/builtin_symbols.h"
#include "quarn_core/column.h"
#include "quarn_core/database.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

namespace fs = std::filesystem;

namespace {

struct SchemaRow {
  std::string type, name, tbl_name;
  int64_t root = 0;
  std::optional<std::string> sql;
};

std::vector<SchemaRow> read_rows(sqlite3* db) {
  std::vector<SchemaRow> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema", -1, &st, nullptr) !=
      SQLITE_OK)
    bench::fail("prepare");
  while (sqlite3_step(st) == SQLITE_ROW) {
    SchemaRow r;
    r.type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    r.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    r.tbl_name = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    r.root = sqlite3_column_int64(st, 3);
    if (sqlite3_column_type(st, 4) != SQLITE_NULL) r.sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 4));
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(st);
  return rows;
}

quarn_core::schema::Schema load(const std::vector<SchemaRow>& rows, const quarn_core::ext::SymbolTable& syms) {
  auto s = bench::must(quarn_core::schema::Schema::with_options(false));
  quarn_core::schema::SchemaLoadState state;
  quarn_core::schema::DatabaseIdLookup lookup = [](std::string_view) { return std::optional<size_t>(0); };
  for (const SchemaRow& r : rows) {
    std::optional<std::string_view> sql;
    if (r.sql) sql = *r.sql;
    bench::must(s.handle_schema_row(r.type, r.name, r.tbl_name, r.root, sql, syms, state, lookup));
  }
  bench::must(s.populate_indices(syms, state, false));
  return s;
}

// What a heap block of `n` bytes takes (glibc: 8 bytes of header, 16-byte
// steps, 32 at least).
size_t block(size_t n) { return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) / 16 * 16); }
size_t heap_of(const std::string& s) { return s.capacity() > 15 ? block(s.capacity() + 1) : 0; }
template <class T>
size_t heap_of(const std::vector<T>& v) {
  return block(v.capacity() * sizeof(T));
}
// A table's list of indexes: a vector's block, or a deque's first chunk and
// its map.
template <class L>
size_t list_bytes(const L& l) {
  if constexpr (requires { l.capacity(); }) {
    return heap_of(l);
  } else {
    return l.empty() ? 0 : block(512) + block(64);
  }
}
// An unordered map's nodes (next pointer, value, cached hash) and buckets.
template <class M>
size_t map_of(const M& m) {
  return m.size() * block(sizeof(void*) + sizeof(typename M::value_type) + sizeof(size_t)) +
         (m.bucket_count() > 1 ? block(m.bucket_count() * sizeof(void*)) : 0);
}

// The catalog's bytes by part, as the structures' sizes and capacities give
// them: which of its parts a change would cut.
void print_parts(const quarn_core::schema::Schema& s) {
  using namespace quarn_core::schema;
  std::map<std::string, size_t> part;
  for (const auto& [key, t] : s.tables) {
    part["names (map keys)"] += heap_of(key);
    const auto* b = t.btree();
    if (!b) continue;
    const BTreeTable& bt = **b;
    part["table objects"] += block(sizeof(BTreeTable) + 16);
    part["names (table)"] += heap_of(bt.name);
    if (bt.sqlite_sequence_name().data() != bt.name.data())
      part["names (table)"] += block(sizeof(std::string)) + heap_of(bt.sqlite_sequence_name());
    part["columns"] += heap_of(bt.columns);
    for (const Column& c : bt.columns) {
      if (c.name) part["names (columns)"] += heap_of(*c.name);
      part["declared types"] += heap_of(c.ty_str());
      if (!c.ty_params.empty())
        part["columns' type parameters"] += block(sizeof(std::vector<ExprBox>)) + block(c.ty_params.size() * sizeof(ExprBox));
    }
    part["key columns"] += heap_of(bt.primary_key_columns) + heap_of(bt.logical_to_physical_map);
    for (const auto& [n, o] : bt.primary_key_columns) part["names (key columns)"] += heap_of(n);
    part["unique sets"] += heap_of(bt.unique_sets);
    for (const UniqueSet& u : bt.unique_sets) {
      part["unique sets"] += heap_of(u.columns) + heap_of(u.collations);
      for (const auto& [n, o] : u.columns) part["names (key columns)"] += heap_of(n);
    }
  }
  part["maps: tables"] += map_of(s.tables);
  part["maps: root pages"] += block(s.table_names_by_root_page.capacity() * sizeof(RootPageNames::value_type));
  for (const auto& [root, name] : s.table_names_by_root_page) part["names (map keys)"] += heap_of(name);
  part["maps: indexes"] += map_of(s.indexes);
  for (const auto& [key, list] : s.indexes) {
    part["names (map keys)"] += heap_of(key);
    part["index lists"] += list_bytes(list);
    for (const auto& i : list) {
      part["index objects"] += block(sizeof(Index) + 16);
      part["names (index)"] += heap_of(i->name) + heap_of(i->table_name);
      part["index columns"] += heap_of(i->columns);
      for (const IndexColumn& c : i->columns) part["names (index columns)"] += heap_of(c.name);
    }
  }
  part["maps: the rest"] += map_of(s.triggers) + map_of(s.views) + map_of(s.materialized_views) +
                            map_of(s.type_defs) + map_of(s.sequences);
  size_t total = 0;
  for (const auto& [what, bytes] : part) {
    std::printf("  %8zu B  %s\n", bytes, what.c_str());
    total += bytes;
  }
  std::printf("  %8zu B  in all (sizeof: table %zu, column %zu, index %zu, index column %zu, unique set %zu)\n", total,
              sizeof(BTreeTable), sizeof(Column), sizeof(Index), sizeof(IndexColumn), sizeof(UniqueSet));
}

void dump(const std::string& path) {
  using namespace quarn_core;
  auto db = bench::must(
      Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {}, std::nullopt));
  auto conn = bench::must(db->connect());
  auto print = [&](const std::string& sql) {
    std::printf("-- %s\n", sql.c_str());
    auto rows = bench::must(bench::must(statement::prepare(conn, sql))->run_collect_rows());
    for (const auto& row : rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i].to_string();
      std::printf("%s\n", line.c_str());
    }
    return rows;
  };
  print("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema");
  print("PRAGMA function_list");
  print("SELECT * FROM pragma_function_list ORDER BY 1, 2, 3, 4, 5, 6");
  print("PRAGMA module_list");
  print("PRAGMA table_list");
  print("SELECT count(*) FROM generate_series(1, 10)");
  for (const auto& t : print("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY 1")) {
    const std::string name = t[0].to_string();
    print("PRAGMA table_info(" + name + ")");
    print("PRAGMA table_xinfo(" + name + ")");
    for (const auto& i : print("PRAGMA index_list(" + name + ")")) print("PRAGMA index_xinfo(" + i[1].to_string() + ")");
  }
  (void)conn->close();
}

}  // namespace

int main(int argc, char** argv) {
  bool parts = false, dumping = false;
  fs::path dir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--parts") {
      parts = true;
    } else if (a == "--dump") {
      dumping = true;
    } else {
      dir = a;
    }
  }
  const std::string path = (dir / "bench_catalog.db").string();
  std::string sql;
  for (std::string_view s : orrindb_store::kSchemaStatements) sql += std::string(s) + ";\n";
  bench::make_sqlite_file(path, sql);
  if (dumping) {
    dump(path);
    fs::remove(path);
    return 0;
  }

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("open");
  const std::vector<SchemaRow> rows = read_rows(db);
  int theirs = 0, high = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_SCHEMA_USED, &theirs, &high, 0);
  sqlite3_close(db);

  const auto& syms = bench::must([] () -> quarn_core::Result<std::shared_ptr<const quarn_core::ext::SymbolTable>> {
    const auto& e = quarn_core::engine_builtin_symbols();
    if (!e) return quarn_core::Err(quarn_core::TolveError(quarn_core::TolveError::Kind::ExtensionError, e.error()));
    return *e;
  }());
  if (!bench::meter_hooked()) bench::fail("the meter is not hooked");
  (void)load(rows, *syms);  // what the first load makes once for the process
  static bench::TracedBlock blocks[bench::kTracedBlocks];
  size_t traced = 0;
  bench::meter_start();
  if (parts) bench::meter_trace(true);
  auto catalog = load(rows, *syms);
  const int64_t ours = bench::meter_live_bytes();
  if (parts) {
    traced = std::min(bench::meter_traced(blocks, bench::kTracedBlocks), bench::kTracedBlocks);
    bench::meter_trace(false);
  }
  auto copy = bench::must(catalog.try_clone());
  const int64_t copied = bench::meter_live_bytes() - ours;
  bench::meter_stop();

  size_t tables = 0, indexes = 0;
  for (const auto& [name, t] : catalog.tables) tables += t.btree() != nullptr;
  for (const auto& [name, list] : catalog.indexes) indexes += list.size();
  const int64_t want_tables = bench::sqlite_int_at(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'") + 1;
  const int64_t want_indexes = bench::sqlite_int_at(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'index'");
  if (static_cast<int64_t>(tables) != want_tables || static_cast<int64_t>(indexes) != want_indexes)
    bench::fail("the catalogs differ: " + std::to_string(tables) + " tables, " + std::to_string(indexes) + " indexes");

  std::printf("%zu tables (with sqlite_schema), %zu indexes\n", tables, indexes);
  std::printf("catalog bytes   ours %8lld   sqlite %8d   ratio %5.2f\n", static_cast<long long>(ours), theirs,
              static_cast<double>(ours) / theirs);
  std::printf("a copy of ours       %8lld\n", static_cast<long long>(copied));
  if (parts) {
    std::printf("by part:\n");
    print_parts(catalog);
    std::printf("by allocating function:\n");
    bench::print_traced_parts(blocks, traced, "  ", 40);
  }
  fs::remove(path);
  return 0;
}
