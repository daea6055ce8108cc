/*
 * Builds a random SQL program from a seed, as a script with one statement per record. Generator
 * creates and fills tables, then mixes writes, schema changes and SELECTs, and ends by reading
 * back every table. Statement text grows by recursion: a Scope lists the columns that may be
 * named, and expr and condition call each other with a falling depth until only leaves remain. The
 * Relations in tables_ and views_ are the generator's own picture of the schema, from which later
 * statements take their names. All choices draw from one Random, so an added or dropped draw
 * changes everything after it.
 */
#include "tests/sqllogictest/runner/program_generator.h"

#include <array>
#include <string_view>
#include <vector>

namespace slt {
namespace {

// splitmix64: the same sequence on every platform and standard library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // The state only steps by a constant, wrapping modulo 2^64, and the mixing works on a copy, so
  // any seed will do, zero included.
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // 0 <= r < n.
  size_t below(size_t n) { return n ? size_t(next() % n) : 0; }
  // True for `percent` of the 100 possible draws: chance(30) holds for 0 to 29, chance(0) for
  // none.
  bool chance(int percent) { return below(100) < size_t(percent); }
  // The vector must not be empty: below(0) gives 0, and there would be no v[0] to refer to.
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
  // Returns a reference into `v`. Callers that pass a temporary array have to use or copy the
  // element within the same full expression.
  template <class T, size_t N>
  const T& pick(const std::array<T, N>& v) { return v[below(N)]; }

 private:
  uint64_t state_;
};

// What the generator needs to know of a column to write valid SQL for it. `nocase` restricts where
// the column may appear, and `unique` marks it as a possible ON CONFLICT target.
struct Column {
  std::string name;
  std::string type;  // declared type, may be empty
  bool nocase = false;
  bool unique = false;
};

// A table, view, FROM subquery or CTE as a FROM item sees it.
struct Relation {
  std::string name;
  std::vector<Column> columns;
  bool base = false;  // a table: has a rowid, can be written
};

// A column in scope: `qualifier.name`.
struct ColumnRef {
  std::string qualifier;
  Column column;
  std::string text() const { return qualifier + "." + column.name; }
};

using Scope = std::vector<ColumnRef>;

constexpr std::array<std::string_view, 6> kTypes = {"INTEGER", "REAL", "TEXT", "NUMERIC", "", "INT"};
// Texts that read as numbers in several ways, so affinity matters.
constexpr std::array<std::string_view, 14> kTexts = {"'a'",  "'b'",   "'abc'", "'10'", "'5'",  "'+5'", "'-3'",
                                                     "' 7'", "'1.5'", "''",    "'x y'", "'Z'", "'9e1'", "'0x10'"};
// No two equal under NOCASE, so which of equal values a query keeps never shows.
constexpr std::array<std::string_view, 7> kNocaseTexts = {"'Apple'", "'banana'", "'CHERRY'", "'date'",
                                                          "'Eel'",   "'10'",     "'fig'"};

// Makes one program and is then used up, as program() moves the script out. Tables are never
// dropped or altered, so the Relations stay valid as descriptions once pushed.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rnd_(seed) {}

  Script program() {
    make_schema();
    // 20 to 44 statements follow the schema: of 100 draws, 30 give a write, 4 a schema change and
    // 66 a SELECT.
    for (int i = 0, n = 20 + int(rnd_.below(25)); i < n; ++i) {
      const size_t k = rnd_.below(100);
      if (k < 30) write();
      else if (k < 34) ddl();
      else query_record(select_statement());
    }
    // Every table once more as it ends.
    tables_.push_back(logs_);
    // Reading the tables back shows differences left by writes that no earlier query happened to
    // touch, and lg shows what the triggers did.
    for (const auto& t : tables_) {
      std::string sql = "SELECT ";
      for (size_t c = 0; c < t.columns.size(); ++c) sql += (c ? ", " : "") + t.columns[c].name;
      query_record(sql + " FROM " + t.name);
    }
    return std::move(script_);
  }

 private:
  // --- records ---
  void query_record(std::string sql, SortMode sort = SortMode::RowSort) {
    // CREATE statements and writes become Query records too, not just SELECTs. None of the
    // statements sorts its result with an ORDER BY of its own, which is why RowSort is the
    // default.
    Record r;
    r.kind = RecordKind::Query;
    // Counts records from 1. As script_text prints each record on one line, it is also the line
    // number in that text.
    r.line = int(script_.records.size()) + 1;
    r.sql = std::move(sql);
    r.sort = sort;
    script_.records.push_back(std::move(r));
  }

  // --- schema ---
  void make_schema() {
    // Two to four tables with two to four columns each.
    const int n = 2 + int(rnd_.below(3));
    for (int t = 0; t < n; ++t) {
      Relation rel;
      rel.name = "t" + std::to_string(t);
      rel.base = true;
      std::string sql = "CREATE TABLE " + rel.name + "(";
      const int cols = 2 + int(rnd_.below(3));
      for (int c = 0; c < cols; ++c) {
        Column col;
        col.name = "c" + std::to_string(c);
        col.type = std::string(rnd_.pick(kTypes));
        // Only columns that can hold text as it stands get the collation; for the numeric types it
        // would have little to act on.
        col.nocase = (col.type == "TEXT" || col.type.empty()) && rnd_.chance(20);
        // The first column is left out, as it may become the primary key below; upserts look only
        // at this flag and so never name c0 as their target.
        col.unique = c > 0 && rnd_.chance(15);
        sql += (c ? ", " : "") + col.name;
        if (!col.type.empty()) sql += " " + col.type;
        // In SQLite a column declared exactly INTEGER PRIMARY KEY is an alias of the rowid, while
        // INT would make an ordinary key, hence the test for the one spelling.
        if (c == 0 && col.type == "INTEGER" && rnd_.chance(40)) sql += " PRIMARY KEY";
        if (col.nocase) sql += " COLLATE NOCASE";
        if (col.unique) sql += " UNIQUE";
        if (rnd_.chance(10)) sql += " NOT NULL DEFAULT " + value_for(col, false);
        else if (rnd_.chance(10)) sql += " DEFAULT " + value_for(col, false);
        rel.columns.push_back(col);
      }
      query_record(sql + ")");
      tables_.push_back(rel);
    }
    // A table that triggers write into.
    query_record("CREATE TABLE lg(k, v)");
    Relation lg;
    lg.name = "lg";
    lg.base = true;
    lg.columns = {Column{"k", "", false, false}, Column{"v", "", false, false}};
    // Kept out of tables_ until the very end, so that random statements neither read nor write lg
    // directly and its rows come from triggers alone.
    logs_ = lg;
    // 3 to 10 plain INSERTs, spread at random over the tables; a table may get none and stay
    // empty, which is a case worth querying.
    for (int i = 0, rows = 3 + int(rnd_.below(8)); i < rows; ++i) insert(rnd_.pick(tables_), false);
  }

  // Adds an index, a view or a trigger with equal chance. All three take their number from
  // counter_, so no two names clash.
  void ddl() {
    const size_t k = rnd_.below(3);
    const Relation& t = rnd_.pick(tables_);
    if (k == 0) {
      // A unique index can fail when the rows already hold duplicates. It does not set
      // Column::unique, so upserts go on using only columns declared UNIQUE.
      std::string sql = std::string(rnd_.chance(20) ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " i" +
                        std::to_string(counter_++) + " ON " + t.name + "(";
      const Column& a = rnd_.pick(t.columns);
      sql += a.name;
      if (rnd_.chance(40)) {
        const Column& b = rnd_.pick(t.columns);
        // The second draw may hit the first column again, and the index then keeps a single
        // column.
        if (b.name != a.name) sql += ", " + b.name;
      }
      query_record(sql + ")");
    } else if (k == 1) {
      // A view over one table: its columns are named as a table's.
      Relation v;
      v.name = "v" + std::to_string(counter_++);
      Scope scope = scope_of(t, "q");
      // select_list also fills v.columns with the result names c0, c1 and so on, so that later
      // queries can treat the view like a table. As `base` stays false, none of them asks it for a
      // rowid.
      std::string sql = "CREATE VIEW " + v.name + " AS SELECT " + select_list(scope, 2, v.columns);
      sql += " FROM " + t.name + " AS q";
      if (rnd_.chance(50)) sql += " WHERE " + condition(scope, 2);
      query_record(sql);
      views_.push_back(v);
    } else {
      const char* when = rnd_.pick(std::array<const char*, 3>{"INSERT", "UPDATE", "DELETE"});
      // A DELETE trigger has no new row and an INSERT trigger no old one; for UPDATE the new row
      // is taken.
      const std::string row = std::string_view(when) == "DELETE" ? "old" : "new";
      const Column& c = rnd_.pick(t.columns);
      std::string sql = "CREATE TRIGGER r" + std::to_string(counter_++) + " AFTER " + when + " ON " + t.name;
      if (rnd_.chance(30)) sql += " WHEN " + row + "." + c.name + " IS NOT NULL";
      // For a delete on t1 that logs c0 this gives INSERT INTO lg VALUES('t1DELETE', old.c0), so a
      // row in lg tells which table and event wrote it.
      sql += " BEGIN INSERT INTO lg VALUES('" + t.name + std::string(when) + "', " + row + "." + c.name + "); END";
      query_record(sql);
    }
  }

  // --- values and expressions ---
  std::string value_for(const Column& c, bool may_be_null = true) {
    if (may_be_null && rnd_.chance(10)) return "NULL";
    // A collated column takes only these texts or NULL, which keeps the promise made at
    // kNocaseTexts; the writes below rely on it.
    if (c.nocase) return std::string(rnd_.pick(kNocaseTexts));
    return any_value();
  }

  // Whole numbers run from -5 to 19, or 0 to 11 in the last case. The small ranges make equal
  // values, and so joins, groups and conflicts, frequent.
  std::string any_value() {
    switch (rnd_.below(5)) {
      case 0:
      case 1: return std::to_string(int(rnd_.below(25)) - 5);
      // Reals that are never whole keep 1 and 1.0 apart and add exactly.
      case 2: return std::to_string(int(rnd_.below(20)) - 5) + (rnd_.chance(50) ? ".5" : ".25");
      case 3: return std::string(rnd_.pick(kTexts));
      default: return rnd_.chance(80) ? std::to_string(rnd_.below(12)) : "NULL";
    }
  }

  Scope scope_of(const Relation& r, const std::string& qualifier) {
    Scope s;
    for (const auto& c : r.columns) s.push_back({qualifier, c});
    return s;
  }

  // A column to use inside an expression: never a collated one, whose
  // collation both engines would take from different places.
  const ColumnRef* plain_column(const Scope& scope) {
    // The pointers lead into `scope`, so the result is good only while the caller's scope lives
    // and is not changed. It is null when the scope has no column without a collation.
    std::vector<const ColumnRef*> plain;
    for (const auto& c : scope)
      if (!c.column.nocase) plain.push_back(&c);
    return plain.empty() ? nullptr : plain[rnd_.below(plain.size())];
  }

  std::string leaf(const Scope& scope) {
    if (!scope.empty() && rnd_.chance(65)) {
      // With no usable column this falls through to a literal, so a leaf can be made from any
      // scope, even an empty one.
      if (const ColumnRef* c = plain_column(scope)) return c->text();
    }
    return any_value();
  }

  // One to three result columns named c0, c1, ...: each a column of the scope
  // (keeping its NOCASE) or an expression of the given depth.
  std::string select_list(const Scope& scope, int depth, std::vector<Column>& columns) {
    std::string list;
    const int cols = 1 + int(rnd_.below(3));
    for (int c = 0; c < cols; ++c) {
      // Names restart at c0 in each list and match those of tables, so callers must qualify them;
      // scope_of and ColumnRef::text do that.
      Column col{"c" + std::to_string(c), "", false, false};
      std::string e;
      if (rnd_.chance(50)) {
        const ColumnRef& r = rnd_.pick(scope);
        e = r.text();
        // The collation follows a bare column through a view or subquery. Without this flag,
        // plain_column would offer the column to expressions further out.
        col.nocase = r.column.nocase;
      } else {
        e = expr(scope, depth);
      }
      list += (c ? ", " : "") + e + " AS " + col.name;
      columns.push_back(col);
    }
    return list;
  }

  std::string expr(const Scope& scope, int depth) {
    // Depth 0 forces a leaf, and each deeper call passes one less, so the recursion ends. The 30
    // percent keeps most texts well below the depth limit.
    if (depth <= 0 || rnd_.chance(30)) return leaf(scope);
    const int d = depth - 1;
    switch (rnd_.below(14)) {
      case 0: return "(" + expr(scope, d) + " " + rnd_.pick(std::array<const char*, 5>{"+", "-", "*", "/", "%"}) + " " +
                     expr(scope, d) + ")";
      case 1: return "(" + expr(scope, d) + " || " + expr(scope, d) + ")";
      case 2: return "(-" + expr(scope, d) + ")";
      // A condition used as a value, which in SQLite is 1, 0 or NULL.
      case 3: return "(" + condition(scope, d) + ")";
      case 4: {
        std::string s = "CASE";
        for (int i = 0, n = 1 + int(rnd_.below(2)); i < n; ++i)
          s += " WHEN " + condition(scope, d) + " THEN " + expr(scope, d);
        if (rnd_.chance(60)) s += " ELSE " + expr(scope, d);
        return s + " END";
      }
      case 5: {
        std::string s = "CASE " + expr(scope, d);
        for (int i = 0, n = 1 + int(rnd_.below(3)); i < n; ++i)
          s += " WHEN " + expr(scope, d) + " THEN " + expr(scope, d);
        if (rnd_.chance(50)) s += " ELSE " + expr(scope, d);
        return s + " END";
      }
      case 6: {
        const char* f = rnd_.pick(std::array<const char*, 7>{"abs", "length", "upper", "lower", "typeof", "quote", "hex"});
        return std::string(f) + "(" + expr(scope, d) + ")";
      }
      case 7: {
        const char* f = rnd_.pick(std::array<const char*, 3>{"coalesce", "ifnull", "nullif"});
        return std::string(f) + "(" + expr(scope, d) + ", " + expr(scope, d) + ")";
      }
      case 8: return "iif(" + condition(scope, d) + ", " + expr(scope, d) + ", " + expr(scope, d) + ")";
      // Start and length each run from 0 to 3, so a zero start and an empty result both occur.
      case 9: return "substr(" + expr(scope, d) + ", " + std::to_string(rnd_.below(4)) + ", " +
                     std::to_string(rnd_.below(4)) + ")";
      case 10: return "CAST(" + expr(scope, d) + " AS " +
                      rnd_.pick(std::array<const char*, 4>{"INTEGER", "REAL", "TEXT", "NUMERIC"}) + ")";
      case 11:
      case 12:
        // Under NoSubqueries these two cases turn into a leaf.
        if (!tables_.empty() && subqueries_) return scalar_subquery(scope, d);
        return leaf(scope);
      default: return leaf(scope);
    }
  }

  // A scalar subquery with one row whatever the data: an aggregate.
  std::string scalar_subquery(const Scope& outer, int depth) {
    const Relation& t = rnd_.pick(tables_);
    // A fresh alias for each subquery keeps its columns apart from those of the outer query, which
    // may well read the same table.
    const std::string q = "s" + std::to_string(alias_++);
    Scope inner = scope_of(t, q);
    Scope both = inner;
    // The outer columns join the scope of the WHERE only, which makes the subquery correlated when
    // one of them is picked there; the aggregate stays on the inner table.
    both.insert(both.end(), outer.begin(), outer.end());
    std::string agg;
    if (rnd_.chance(40)) {
      agg = "count(*)";
    } else {
      const ColumnRef& c = rnd_.pick(inner);
      agg = std::string(rnd_.pick(std::array<const char*, 5>{"min", "max", "sum", "count", "total"})) + "(" +
            c.text() + ")";
    }
    std::string s = "(SELECT " + agg + " FROM " + t.name + " AS " + q;
    if (rnd_.chance(70)) s += " WHERE " + condition(both, depth);
    return s + ")";
  }

  // A comparison whose collation both engines agree on: a collated column
  // only as a bare operand.
  std::string comparison(const Scope& scope, int depth) {
    const char* op = rnd_.pick(std::array<const char*, 8>{"=", "<>", "<", "<=", ">", ">=", "IS", "IS NOT"});
    if (!scope.empty() && rnd_.chance(20)) {
      const ColumnRef& c = rnd_.pick(scope);
      // The literal side has no collation of its own, so the column's NOCASE applies. If the
      // column drawn is not collated, the code goes on to the general form.
      if (c.column.nocase) return c.text() + " " + op + " " + std::string(rnd_.pick(kNocaseTexts));
    }
    return expr(scope, depth) + " " + op + " " + expr(scope, depth);
  }

  // Eight of the twelve draws choose a special form. The others, and a subquery that cannot be
  // made, end in a comparison one level down.
  std::string condition(const Scope& scope, int depth) {
    if (depth <= 0) return comparison(scope, 0);
    const int d = depth - 1;
    switch (rnd_.below(12)) {
      case 0: return "(" + condition(scope, d) + " AND " + condition(scope, d) + ")";
      case 1: return "(" + condition(scope, d) + " OR " + condition(scope, d) + ")";
      case 2: return "NOT (" + condition(scope, d) + ")";
      case 3: return expr(scope, d) + (rnd_.chance(50) ? " IS NULL" : " IS NOT NULL");
      case 4: return expr(scope, d) + (rnd_.chance(30) ? " NOT" : "") + " BETWEEN " + expr(scope, d) + " AND " +
                     expr(scope, d);
      case 5: {
        std::string s = expr(scope, d) + (rnd_.chance(30) ? " NOT IN (" : " IN (");
        // One to four literals, among which NULL can appear; NOT IN is then never true, a good
        // test of three-valued logic.
        for (int i = 0, n = 1 + int(rnd_.below(4)); i < n; ++i) s += (i ? ", " : "") + any_value();
        return s + ")";
      }
      case 6: {
        if (tables_.empty() || !subqueries_) break;
        const Relation& t = rnd_.pick(tables_);
        const std::string q = "s" + std::to_string(alias_++);
        Scope inner = scope_of(t, q);
        Scope both = inner;
        both.insert(both.end(), scope.begin(), scope.end());
        const ColumnRef* c = plain_column(inner);
        // All inner columns are collated, so there is nothing to select that IN could compare
        // without a choice of collation.
        if (!c) break;
        std::string sub = "SELECT " + c->text() + " FROM " + t.name + " AS " + q;
        if (rnd_.chance(60)) sub += " WHERE " + condition(both, d);
        if (rnd_.chance(50)) return std::string(rnd_.chance(30) ? "NOT " : "") + "EXISTS (" + sub + ")";
        return expr(scope, d) + (rnd_.chance(30) ? " NOT IN (" : " IN (") + sub + ")";
      }
      case 7: {
        const char* op = rnd_.pick(std::array<const char*, 2>{"LIKE", "GLOB"});
        // Either operator may get any pattern: for GLOB the % and _ are plain characters, and for
        // LIKE the * is one.
        const char* pat = rnd_.pick(std::array<const char*, 5>{"'a%'", "'%b%'", "'_'", "'1%'", "'*c*'"});
        return expr(scope, d) + " " + op + " " + pat;
      }
      default: break;
    }
    return comparison(scope, d);
  }

  // --- writes ---
  void write() {
    const size_t k = rnd_.below(10);
    // Only tables_ is drawn from, since views cannot be written.
    Relation& t = tables_[rnd_.below(tables_.size())];
    if (k < 4) insert(t, true);
    else if (k < 7) update(t);
    else delete_rows(t);
  }

  std::string returning(const Relation& t) {
    if (!rnd_.chance(20)) return "";
    // sqlite3 3.40 gets RETURNING values wrong in ways later versions do
    // not (a bare number column comes back REAL, a REAL column's whole
    // numbers come back as integers inside expressions, comparisons may
    // take affinities they should not): the values returned here are
    // column values through functions that keep their type.
    std::vector<const Column*> columns;
    for (const auto& c : t.columns)
      if (c.type != "REAL") columns.push_back(&c);
    std::string s = " RETURNING ";
    for (int i = 0, n = 1 + int(rnd_.below(2)); i < n; ++i) {
      // The literal stands if the table has only REAL columns or the 80 percent draw fails.
      std::string e = any_value();
      if (!columns.empty() && rnd_.chance(80)) {
        const std::string col = t.name + "." + columns[rnd_.below(columns.size())]->name;
        e = std::string(rnd_.pick(std::array<const char*, 4>{"typeof(", "quote(", "length(", "coalesce(NULL, "})) + col +
            ")";
      }
      s += (i ? ", " : "") + e;
    }
    return s;
  }

  // With `any_form` false, as for the first rows, the statement is a plain INSERT with VALUES,
  // though it may still carry a RETURNING clause. Otherwise it may also resolve conflicts, copy
  // rows or upsert.
  void insert(const Relation& t, bool any_form) {
    std::string verb = "INSERT";
    if (any_form && rnd_.chance(25)) verb += rnd_.chance(50) ? " OR IGNORE" : " OR REPLACE";
    std::string sql = verb + " INTO " + t.name + " VALUES";
    if (any_form && rnd_.chance(15)) {
      // Rows from another table, through an expression per column.
      const Relation& src = rnd_.pick(tables_);
      Scope scope = scope_of(src, "w");
      sql = verb + " INTO " + t.name + " SELECT ";
      // A collated target gets a literal and not an expression, whose result could be a text
      // outside kNocaseTexts. The source may be the target table itself.
      for (size_t c = 0; c < t.columns.size(); ++c)
        sql += (c ? ", " : "") + (t.columns[c].nocase ? value_for(t.columns[c]) : expr(scope, 1));
      sql += " FROM " + src.name + " AS w";
      if (rnd_.chance(60)) sql += " WHERE " + condition(scope, 1);
      query_record(sql + returning(t));
      return;
    }
    for (int r = 0, n = 1 + int(rnd_.below(3)); r < n; ++r) {
      sql += r ? ", (" : " (";
      for (size_t c = 0; c < t.columns.size(); ++c) sql += (c ? ", " : "") + value_for(t.columns[c]);
      sql += ")";
    }
    // Left out for OR IGNORE and OR REPLACE, so that a statement names just one way to treat a
    // conflict.
    if (any_form && verb == "INSERT" && rnd_.chance(30)) {
      // An upsert on a column that can conflict.
      for (const auto& c : t.columns) {
        if (!c.unique) continue;
        if (rnd_.chance(30)) {
          sql += " ON CONFLICT(" + c.name + ") DO NOTHING";
        } else {
          const Column& set = rnd_.pick(t.columns);
          // `excluded` is the row that could not be inserted: ON CONFLICT(c1) DO UPDATE SET c2 =
          // excluded.c2 copies its c2 into the row already there.
          sql += " ON CONFLICT(" + c.name + ") DO UPDATE SET " + set.name + " = " +
                 (set.nocase ? value_for(set) : "excluded." + set.name);
        }
        // One clause is enough, so the first UNIQUE column is the target.
        break;
      }
    }
    query_record(sql + returning(t));
  }

  void update(const Relation& t) {
    // The statement gives the table no alias, so its own name qualifies the columns.
    Scope scope = scope_of(t, t.name);
    std::string sql = std::string(rnd_.chance(15) ? "UPDATE OR IGNORE " : "UPDATE ") + t.name + " SET ";
    for (int i = 0, n = 1 + int(rnd_.below(2)); i < n; ++i) {
      const Column& c = t.columns[(i + rnd_.below(t.columns.size())) % t.columns.size()];
      // Stops when the column already has a value. Columns inside expressions are written as
      // t0.c1, with a dot and no space before the name, so " c1 =" matches only an assignment.
      if (i && sql.find(" " + c.name + " =") != std::string::npos) break;
      // Lasts for one assignment; the WHERE clause below may have subqueries again.
      NoSubqueries plain(*this);
      sql += (i ? ", " : "") + c.name + " = " + (c.nocase ? value_for(c) : expr(scope, 2));
    }
    if (rnd_.chance(80)) sql += " WHERE " + condition(scope, 2);
    query_record(sql + returning(t));
  }

  void delete_rows(const Relation& t) {
    Scope scope = scope_of(t, t.name);
    query_record("DELETE FROM " + t.name + " WHERE " + condition(scope, 2) + returning(t));
  }

  // --- queries ---
  struct From {
    std::string text;
    Scope scope;
    std::string prefix;  // a WITH clause
    bool single_base = false;  // one table: rowid orders a window
  };

  // A relation for FROM: a table, a view, a FROM subquery or a CTE.
  Relation relation(std::string& sql, std::string& with) {
    const size_t k = rnd_.below(10);
    if (k < 2 && !views_.empty()) {
      const Relation& v = rnd_.pick(views_);
      sql = v.name;
      return v;
    }
    // With views, ten draws give two views, one subquery, one CTE and six tables. Without them,
    // draws 0 and 1 land here too and make subqueries.
    if (k < 4) {
      const Relation& t = rnd_.pick(tables_);
      Relation sub;
      Scope scope = scope_of(t, "u");
      std::string body = "SELECT " + select_list(scope, 1, sub.columns);
      body += " FROM " + t.name + " AS u";
      if (rnd_.chance(40)) body += " WHERE " + condition(scope, 1);
      if (k == 3) {
        sub.name = "w" + std::to_string(alias_++);
        // Two CTEs give "WITH w1 AS (...) , w3 AS (...) ", ending in a space so that SELECT can
        // follow directly.
        with += std::string(with.empty() ? "WITH " : ", ") + sub.name + " AS (" + body + ") ";
        sql = sub.name;
      } else {
        sql = "(" + body + ")";
      }
      return sub;
    }
    const Relation& t = rnd_.pick(tables_);
    sql = t.name;
    return t;
  }

  From from_clause() {
    From f;
    std::string text;
    const std::string a = "a" + std::to_string(alias_++);
    Relation r1 = relation(text, f.prefix);
    f.text = text + " AS " + a;
    f.scope = scope_of(r1, a);
    f.single_base = r1.base;
    if (rnd_.chance(45)) {
      const std::string b = "a" + std::to_string(alias_++);
      Relation r2 = relation(text, f.prefix);
      Scope s2 = scope_of(r2, b);
      // After a join the rowid of one side can repeat, so it no longer gives row_number a definite
      // order.
      f.single_base = false;
      const size_t k = rnd_.below(3);
      if (k == 0) {
        // A comma join has no ON, so every pair of rows comes through unless the WHERE clause cuts
        // it down.
        f.text += ", " + text + " AS " + b;
        f.scope.insert(f.scope.end(), s2.begin(), s2.end());
        return f;
      }
      Scope both = f.scope;
      both.insert(both.end(), s2.begin(), s2.end());
      // Mostly an equality of two columns: the shape a hash join takes.
      std::string on;
      const ColumnRef* l = plain_column(f.scope);
      const ColumnRef* r = plain_column(s2);
      // One column from each side. If either side has only collated columns, a condition over both
      // is used.
      if (l && r && rnd_.chance(75)) on = l->text() + " = " + r->text();
      else on = condition(both, 1);
      f.text += std::string(k == 1 ? " JOIN " : " LEFT JOIN ") + text + " AS " + b + " ON " + on;
      f.scope = both;
    }
    return f;
  }

  // An item of the SELECT list, a collated column only bare.
  std::string item(const Scope& scope) {
    if (rnd_.chance(35)) return rnd_.pick(scope).text();
    return expr(scope, 2);
  }

  std::string aggregate(const Scope& scope) {
    if (rnd_.chance(25)) return "count(*)";
    const char* f = rnd_.pick(std::array<const char*, 6>{"count", "sum", "total", "avg", "min", "max"});
    std::string arg;
    const std::string_view fv = f;
    // These three may take a bare column, collated or not; sum, total and avg go through expr,
    // which never yields a collated one.
    if ((fv == "min" || fv == "max" || fv == "count") && rnd_.chance(50)) arg = rnd_.pick(scope).text();
    else arg = expr(scope, 1);
    return std::string(f) + "(" + (fv == "count" && rnd_.chance(20) ? "DISTINCT " : "") + arg + ")";
  }

  std::string simple_select(From& f, int columns, bool allow_window) {
    std::string sql = "SELECT ";
    if (rnd_.chance(15)) sql += "DISTINCT ";
    const bool grouped = rnd_.chance(30);
    std::vector<std::string> keys;
    // Grouping without keys leaves `keys` empty, and the whole input forms one group.
    if (grouped && rnd_.chance(70)) {
      for (int i = 0, n = 1 + int(rnd_.below(2)); i < n; ++i) {
        // A whole number as a key would name a result column.
        std::string key = item(f.scope);
        // GROUP BY 2 means the second result column, while "(2 + 0)" is an ordinary expression. A
        // key such as c0 with its qualifier has other characters and passes unchanged.
        if (key.find_first_not_of("-0123456789") == std::string::npos) key = "(" + key + " + 0)";
        keys.push_back(key);
      }
    }
    for (int c = 0; c < columns; ++c) {
      std::string e;
      // In a grouped query each result is a key, repeated word for word, or an aggregate. A bare
      // column outside the keys could come from any row of the group, and the engines might
      // differ.
      if (grouped) e = !keys.empty() && rnd_.chance(40) ? rnd_.pick(keys) : aggregate(f.scope);
      else if (allow_window && f.single_base && rnd_.chance(15)) {
        e = "row_number() OVER (";
        if (rnd_.chance(50)) e += "PARTITION BY " + item(f.scope) + " ";
        // The rowid is unique within the one table, so the numbering has no ties. The front of the
        // scope supplies that table's alias.
        e += "ORDER BY " + f.scope.front().qualifier + ".rowid)";
      } else e = item(f.scope);
      sql += (c ? ", " : "") + e + " AS o" + std::to_string(c);
    }
    sql += " FROM " + f.text;
    if (rnd_.chance(60)) sql += " WHERE " + condition(f.scope, 2);
    if (!keys.empty()) {
      sql += " GROUP BY ";
      for (size_t i = 0; i < keys.size(); ++i) sql += (i ? ", " : "") + keys[i];
    }
    if (grouped && rnd_.chance(30)) {
      // The engine refuses a correlated subquery in HAVING.
      NoSubqueries plain(*this);
      sql += " HAVING " + aggregate(f.scope) + " > " + std::to_string(rnd_.below(3));
    }
    return sql;
  }

  std::string select_statement() {
    From f = from_clause();
    const int columns = 1 + int(rnd_.below(3));
    std::string sql = simple_select(f, columns, true);
    if (rnd_.chance(15)) {
      const char* op = rnd_.pick(std::array<const char*, 4>{"UNION", "UNION ALL", "INTERSECT", "EXCEPT"});
      From g = from_clause();
      // Both halves need the same number of columns, hence the shared `columns`.
      std::string second = simple_select(g, columns, false);
      // A compound SELECT takes one WITH clause at its start, so the CTEs of both halves move
      // there. Their names differ, as alias_ never goes back.
      return (f.prefix.empty() && g.prefix.empty() ? "" : merge_with(f.prefix, g.prefix)) + sql + " " + op + " " +
             second;
    }
    return f.prefix + sql;
  }

  static std::string merge_with(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    // Cuts the five characters of "WITH " from the second clause: "WITH w1 AS (...) " and "WITH w4
    // AS (...) " become one list.
    return a + ", " + b.substr(5);
  }

  // Where subqueries are left out.
  struct NoSubqueries {
    explicit NoSubqueries(Generator& g) : g(g), before(g.subqueries_) { g.subqueries_ = false; }
    ~NoSubqueries() { g.subqueries_ = before; }
    Generator& g;
    bool before;
  };

  Random rnd_;
  bool subqueries_ = true;
  Script script_;
  std::vector<Relation> tables_;
  std::vector<Relation> views_;
  Relation logs_;
  int counter_ = 0;
  // Shared by the s, w and a aliases and never reset, so no alias number is used twice in a
  // program.
  int alias_ = 0;
};

}  // namespace

Script random_program(uint64_t seed) { return Generator(seed).program(); }

// Trigger bodies hold semicolons of their own, so the text splits into records at line ends, not
// at semicolons.
std::string script_text(const Script& script) {
  std::string out;
  for (const auto& r : script.records) out += r.sql + ";\n";
  return out;
}

}  // namespace slt
