/*
 * Builds table definitions, works out where each column's value sits in a record, and compares and
 * prints definitions. BTreeTable::new_ and sqlite_schema_table fill the fields, then derive
 * logical_to_physical_map from the columns, key and rowid flag; ColumnLayout turns that map into
 * lookups. The map and has_virtual_columns are stored results, so code that changes columns or
 * keys afterwards has to derive them again. The generated-column graph sits apart in an atomic
 * cell that concurrent readers may fill.
 */
#include "quarn_core/btree_table.h"

#include <fmt/format.h>

#include <numeric>

#include "quarn_core/generated_columns.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/ast_debug.h"
#include "quarn_common/debug_quote.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/schema_def.h"

namespace quarn_core::schema {

namespace ast = quarn_parser::ast;

namespace {

std::string opt_debug(const std::optional<std::string>& s) {
  return s ? "Some(" + quarn_common::debug_quote(*s) + ")" : "None";
}
std::string opt_debug(const std::optional<ResolveType>& r) {
  return r ? std::string("Some(") + quarn_common::resolve_type_name(*r) + ")" : "None";
}
const char* order_name(SortOrder o) { return o == SortOrder::Asc ? "Asc" : "Desc"; }
// The enumerator's value is the index, so the names have to stay in the enum's order, and a new
// action needs an entry here or the read runs past the array.
const char* ref_act_name(RefAct a) {
  static constexpr const char* kNames[] = {"SetNull", "SetDefault", "Cascade", "Restrict", "NoAction"};
  return kNames[static_cast<size_t>(a)];
}
std::string key_columns_debug(const std::vector<std::pair<std::string, SortOrder>>& cols) {
  std::string s = "[";
  for (size_t i = 0; i < cols.size(); ++i) {
    s += fmt::format("{}({}, {})", i ? ", " : "", quarn_common::debug_quote(cols[i].first), order_name(cols[i].second));
  }
  return s + "]";
}
std::string strings_debug(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + quarn_common::debug_quote(v[i]);
  return s + "]";
}

}  // namespace

std::string UniqueSet::debug() const {
  std::string colls = "[";
  for (size_t i = 0; i < collations.size(); ++i) {
    colls += (i ? ", " : "") + (collations[i] ? "Some(" + collations[i]->debug() + ")" : std::string("None"));
  }
  colls += "]";
  return fmt::format("UniqueSet {{ columns: {}, collations: {}, is_primary_key: {}, conflict_clause: {} }}",
                     key_columns_debug(columns), colls, is_primary_key, opt_debug(conflict_clause));
}

CheckConstraint CheckConstraint::new_(std::optional<std::string> name, const ast::Expr& expr,
                                      std::optional<std::string> column, bool from_domain) {
  return CheckConstraint{std::move(name), ExprBox(expr), std::move(column), from_domain};
}

bool CheckConstraint::operator==(const CheckConstraint& o) const {
  // Compares the expressions, not the boxes that hold them, and counts from_domain, which debug()
  // leaves out: two constraints can print alike and still differ.
  return name == o.name && *expr == *o.expr && column == o.column && from_domain == o.from_domain;
}

std::string CheckConstraint::debug() const {
  return fmt::format("CheckConstraint {{ name: {}, expr: {}, column: {} }}", opt_debug(name), ast::debug(*expr),
                     opt_debug(column));
}

std::string ForeignKey::debug() const {
  return fmt::format(
      "ForeignKey {{ child_columns: {}, parent_table: {}, parent_columns: {}, on_delete: {}, on_update: {}, "
      "deferred: {}, decl_order: {} }}",
      strings_debug(child_columns), quarn_common::debug_quote(parent_table), strings_debug(parent_columns),
      ref_act_name(on_delete), ref_act_name(on_update), deferred, decl_order);
}

// On success the cell takes ownership, and the release half of the exchange makes the finished
// graph visible to the acquire load in get(). On failure `expected` receives the pointer already
// held and g frees its own graph on return, so callers must go on with the returned pointer, not
// the one they passed in.
const GeneratedColGraph* GraphCell::publish(std::unique_ptr<GeneratedColGraph> g) const {
  GeneratedColGraph* expected = nullptr;
  if (p_.compare_exchange_strong(expected, g.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return g.release();
  }
  return expected;  // another builder published first; ours is dropped
}

// Pointers handed out by get() or publish() dangle after this, hence the need for exclusive
// ownership. The exchange leaves null behind, and deleting null does nothing, so a repeated reset
// is harmless.
void GraphCell::reset() { delete p_.exchange(nullptr, std::memory_order_acq_rel); }

std::string GraphCell::debug() const {
  return std::string("ResetOnClone(") + (get() ? "OnceLock(<graph>)" : "OnceLock(<uninit>)") + ")";
}

BTreeTable::BTreeTable() = default;
BTreeTable::~BTreeTable() = default;
// A copy shares its ForeignKey objects with the source, since foreign_keys holds shared pointers:
// replace an entry rather than edit it through the copy.
BTreeTable::BTreeTable(const BTreeTable&) = default;
BTreeTable& BTreeTable::operator=(const BTreeTable&) = default;
BTreeTable::BTreeTable(BTreeTable&&) noexcept = default;
BTreeTable& BTreeTable::operator=(BTreeTable&&) noexcept = default;

BTreeTable BTreeTable::new_(int64_t root_page, std::string name,
                            std::vector<std::pair<std::string, SortOrder>> primary_key_columns,
                            std::vector<Column> columns, bool has_rowid, bool is_strict, bool has_autoincrement,
                            std::vector<UniqueSet> unique_sets, std::vector<std::shared_ptr<ForeignKey>> foreign_keys,
                            std::vector<CheckConstraint> check_constraints,
                            std::optional<ResolveType> rowid_alias_conflict_clause) {
  BTreeTable t;
  t.root_page = root_page;
  t.name = std::move(name);
  t.primary_key_columns = std::move(primary_key_columns);
  t.columns = std::move(columns);
  t.has_rowid = has_rowid;
  t.is_strict = is_strict;
  t.has_autoincrement = has_autoincrement;
  t.unique_sets = std::move(unique_sets);
  t.foreign_keys = std::move(foreign_keys);
  t.check_constraints = std::move(check_constraints);
  t.rowid_alias_conflict_clause = rowid_alias_conflict_clause;
  // Only the fields of t may be read from here on, as the parameters of the same names were moved
  // from above.
  for (const auto& c : t.columns) t.has_virtual_columns = t.has_virtual_columns || c.is_generated();
  t.logical_to_physical_map = build_logical_to_physical_map(t.columns, t.primary_key_columns, t.has_rowid);
  return t;
}

void BTreeTable::set_written_name(std::string_view written) {
  // Needs `name` in place already. The comparison is exact: for the name users, Users is kept,
  // while users is dropped and sqlite_sequence_name() falls back to `name`.
  if (written.empty() || written == name) {
    written_name_ = {};
  } else {
    written_name_ = std::string(written);
  }
}

std::optional<std::pair<size_t, const Column*>> BTreeTable::get_column(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    // The pointer leads into `columns`, so it holds only until that vector changes or the table
    // goes away.
    if (columns[i].name && quarn_common::eq_ignore_ascii_case(*columns[i].name, name)) return std::pair{i, &columns[i]};
  }
  return std::nullopt;
}

std::optional<std::pair<size_t, const Column*>> BTreeTable::rowid_alias_column() const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].is_rowid_alias()) return std::pair{i, &columns[i]};
  }
  return std::nullopt;
}

bool BTreeTable::same_definition(const BTreeTable& o) const {
  if (foreign_keys.size() != o.foreign_keys.size()) return false;
  for (size_t i = 0; i < foreign_keys.size(); ++i) {
    // Compares the keys pointed to; comparing the vectors would compare addresses, and equal keys
    // built separately would differ. The size check above keeps the index within o.
    if (!(*foreign_keys[i] == *o.foreign_keys[i])) return false;
  }
  return root_page == o.root_page && name == o.name && primary_key_columns == o.primary_key_columns &&
         columns == o.columns && has_rowid == o.has_rowid && is_strict == o.is_strict &&
         has_autoincrement == o.has_autoincrement && unique_sets == o.unique_sets &&
         check_constraints == o.check_constraints && rowid_alias_conflict_clause == o.rowid_alias_conflict_clause &&
         has_virtual_columns == o.has_virtual_columns && logical_to_physical_map == o.logical_to_physical_map;
}

std::string BTreeTable::debug() const {
  auto list = [](const auto& v, auto&& one) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + one(v[i]);
    return s + "]";
  };
  return fmt::format(
      "BTreeTable {{ root_page: {}, name: {}, primary_key_columns: {}, columns: {}, has_rowid: {}, is_strict: {}, "
      "has_autoincrement: {}, unique_sets: {}, foreign_keys: {}, check_constraints: {}, "
      "rowid_alias_conflict_clause: {}, has_virtual_columns: {}, logical_to_physical_map: {}, "
      "column_dependencies: {} }}",
      root_page, quarn_common::debug_quote(name), key_columns_debug(primary_key_columns),
      list(columns, [](const Column& c) { return c.debug(); }), has_rowid, is_strict, has_autoincrement,
      list(unique_sets, [](const UniqueSet& u) { return u.debug(); }),
      list(foreign_keys, [](const std::shared_ptr<ForeignKey>& f) { return f->debug(); }),
      list(check_constraints, [](const CheckConstraint& c) { return c.debug(); }),
      opt_debug(rowid_alias_conflict_clause), has_virtual_columns,
      list(logical_to_physical_map, [](size_t p) { return std::to_string(p); }), column_dependencies.debug());
}

std::vector<size_t> build_logical_to_physical_map(
    const std::vector<Column>& columns, const std::vector<std::pair<std::string, SortOrder>>& primary_key_columns,
    bool has_rowid) {
  constexpr size_t kUnassigned = static_cast<size_t>(-1);
  std::vector<size_t> map(columns.size(), kUnassigned);
  // Three passes share this counter: key columns, other stored columns, generated columns. Without
  // a rowid, columns a, b, c with key (c, a) give c 0, a 1 and b 2, so the map is {1, 2, 0}.
  size_t next = 0;
  if (!has_rowid) {
    for (const auto& [key, order] : primary_key_columns) {
      for (size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i].name || !quarn_common::eq_ignore_ascii_case(*columns[i].name, key)) continue;
        // A column named twice in the key keeps its first place, and a generated key column waits
        // for the last pass.
        if (!columns[i].is_generated() && map[i] == kUnassigned) map[i] = next++;
        break;
      }
    }
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i].is_generated() && map[i] == kUnassigned) map[i] = next++;
  }
  bool identity = true;
  // Only generated columns are still unassigned here, so they land after the stored ones, whose
  // positions run from 0 without gaps.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (map[i] == kUnassigned) map[i] = next++;
    identity = identity && map[i] == i;
  }
  if (identity) return {};
  return map;
}

// Looks at the columns alone, so key order plays no part; from_btree takes it from the table's
// map. For a, g, b with g generated, stored is 2 and the map is {0, 2, 1}: generated columns are
// numbered from 2, past the end of the record.
ColumnLayout ColumnLayout::from_columns(const std::vector<Column>& columns) {
  ColumnLayout l;
  size_t stored = 0;
  for (const auto& c : columns) stored += c.is_generated() ? 0 : 1;
  if (stored == columns.size()) {
    l.column_count = columns.size();
    return l;
  }
  l.identity = false;
  l.stored_count = stored;
  size_t next_stored = 0, next_generated = stored;
  for (const auto& c : columns) l.map.push_back(c.is_generated() ? next_generated++ : next_stored++);
  return l;
}

ColumnLayout ColumnLayout::from_btree(const BTreeTable& t) {
  ColumnLayout l;
  const size_t n = t.columns.size();
  size_t stored = 0;
  for (const auto& c : t.columns) stored += c.is_generated() ? 0 : 1;
  // An empty map is the identity (each column in its own place).
  const std::vector<size_t>& map = t.logical_to_physical_map;
  bool identity_map = map.empty() || map.size() == n;
  for (size_t i = 0; !map.empty() && identity_map && i < n; ++i) identity_map = map[i] == i;
  // Both tests are needed. Columns a, b, g with g generated have an empty map, yet a record holds
  // two values, not three, so the layout must be a mapped one for record_len() to return 2.
  if (stored == n && identity_map) {
    l.column_count = n;
    return l;
  }
  l.identity = false;
  // physical() indexes the map whenever identity is false, so an empty one has to be written out
  // as 0, 1, 2 and so on.
  if (map.empty()) {
    l.map.resize(n);
    std::iota(l.map.begin(), l.map.end(), size_t{0});
  } else {
    l.map = map;
  }
  l.stored_count = stored;
  return l;
}

Result<std::shared_ptr<BTreeTable>> sqlite_schema_table() {
  auto t = std::make_shared<BTreeTable>();
  // Fields not set here keep their defaults, so this is a rowid table with no key or constraints.
  t->root_page = 1;
  t->name = "sqlite_schema";
  struct Def {
    const char* name;
    const char* type;
    Type cls;
  } defs[] = {{"type", "TEXT", Type::Text},
              {"name", "TEXT", Type::Text},
              {"tbl_name", "TEXT", Type::Text},
              {"rootpage", "INT", Type::Integer},
              {"sql", "TEXT", Type::Text}};
  for (const auto& d : defs) {
    Column c;
    c.name = d.name;
    c.set_ty_str(d.type);
    c.set_type(d.cls);
    t->columns.push_back(std::move(c));
  }
  t->logical_to_physical_map = build_logical_to_physical_map(t->columns, t->primary_key_columns, true);
  return t;
}

bool is_system_table(std::string_view name) {
  // Unicode lower-casing of these ASCII prefixes matches only their ASCII
  // letters in either case, so comparing the prefix bytes ignoring ASCII case
  // gives the same answer without converting the name.
  auto starts = [&](std::string_view prefix) {
    return name.size() >= prefix.size() && quarn_common::eq_ignore_ascii_case(name.substr(0, prefix.size()), prefix);
  };
  return starts("sqlite_") || starts("__quarn_internal_");
}

// The prefix begins with __quarn_internal_, so is_system_table() counts the result as an engine
// name.
std::string autoincrement_sequence_name(std::string_view table_name) {
  return "__quarn_internal_autoincrement_" + std::string(table_name);
}

}  // namespace quarn_core::schema
