#pragma once
// What a program knows at compile time about each of its cursors: the kind
// of cursor a cursor id is opened as, and the key under which compilers find
// the cursor again. Cursor instructions choose their behaviour from it and
// EXPLAIN names cursors, columns and keys with it.
//
// A table or index cursor carries the facts of its catalog object that the
// interpreter uses (names, collations, key order, rowid alias, unique), kept
// with the program so that running it never consults the catalog; the
// catalog object itself rides along for the compilers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarn_core/collation.h"
#include "quarn_core/key_info.h"
#include "quarn_core/value.h"

namespace quarn_core {
class BTreeTable;
}  // namespace quarn_core
namespace quarn_core::schema {
class Index;
}
namespace quarn_core::index_method {
class IndexMethodAttachment;
}

namespace quarn_core::vdbe {

// A collation's name as listings show it: BINARY, NOCASE, RTRIM.
std::string collation_name(CollationSeq c);

struct TableColumnDesc {
  std::optional<std::string> name;
  std::optional<CollationSeq> collation;  // none: the column names no collation
  bool is_rowid_alias = false;
  // The position in the stored record; none for a virtual generated column.
  std::optional<size_t> storage_pos;
  // The column's constant DEFAULT, already under the column's affinity (rows
  // written before ADD COLUMN read it).
  std::optional<Value> default_value;
};

struct TableDesc {
  std::string name;
  bool has_rowid = true;
  std::vector<TableColumnDesc> columns;
  // A WITHOUT ROWID table's primary-key index.
  std::shared_ptr<const struct IndexDesc> primary_key;
  std::shared_ptr<const BTreeTable> schema;  // may be absent
};

struct IndexColumnDesc {
  std::string name;
  SortOrder order = SortOrder::Asc;
  std::optional<CollationSeq> collation;
};

struct IndexDesc {
  std::string name;
  std::vector<IndexColumnDesc> columns;
  bool has_rowid = true;
  bool unique = false;
  std::shared_ptr<const schema::Index> schema;  // may be absent

  // The key description cursors compare with: one entry per column plus the
  // rowid when the entries carry it.
  std::shared_ptr<const IndexInfo> key_info() const;
  // Whether `info` equals what key_info() builds, without building it.
  bool describes(const IndexInfo& info) const;
};

// Identity of a cursor within a program: the table reference it serves,
// optionally an index of it, and whether it belongs to a hash-join build.
struct CursorKey {
  size_t table_reference_id = 0;
  std::shared_ptr<const IndexDesc> index;
  bool is_build = false;

  static CursorKey table(size_t id) { return {id, nullptr, false}; }
  static CursorKey index_of(size_t id, std::shared_ptr<const IndexDesc> ix) { return {id, std::move(ix), false}; }
  // Index objects are the same key when their names are equal.
  friend bool operator==(const CursorKey& a, const CursorKey& b);
  std::string debug() const;
};

struct CursorType {
  struct BTreeTable {
    std::shared_ptr<const TableDesc> table;
  };
  struct BTreeIndex {
    std::shared_ptr<const IndexDesc> index;
  };
  // The two rare kinds keep what they describe in one shared block: every
  // program holds a cursor type a cursor, sized by its largest kind, and
  // these two made each of them twice the size of a table's.
  struct IndexMethod {
    struct Body {
      std::string index_name;
      std::shared_ptr<index_method::IndexMethodAttachment> attachment;
    };
    std::shared_ptr<const Body> body;
    IndexMethod(std::string index_name, std::shared_ptr<index_method::IndexMethodAttachment> attachment)
        : body(std::make_shared<const Body>(Body{std::move(index_name), std::move(attachment)})) {}
  };
  struct Pseudo {
    size_t column_count = 0;
  };
  struct Sorter {};
  struct VirtualTable {
    struct Body {
      std::string name;
      std::vector<std::optional<std::string>> columns;
      std::shared_ptr<const void> table;
    };
    std::shared_ptr<const Body> body;
    VirtualTable(std::string name, std::vector<std::optional<std::string>> columns, std::shared_ptr<const void> table)
        : body(std::make_shared<const Body>(Body{std::move(name), std::move(columns), std::move(table)})) {}
  };
  struct MaterializedView {
    std::shared_ptr<const TableDesc> table;
    std::shared_ptr<const void> view;
  };
  std::variant<BTreeTable, BTreeIndex, IndexMethod, Pseudo, Sorter, VirtualTable, MaterializedView> v;

  static CursorType table(std::shared_ptr<const TableDesc> t) { return {BTreeTable{std::move(t)}}; }
  static CursorType index(std::shared_ptr<const IndexDesc> i) { return {BTreeIndex{std::move(i)}}; }
  static CursorType pseudo(size_t n) { return {Pseudo{n}}; }
  static CursorType sorter() { return {Sorter{}}; }

  const TableDesc* as_table() const;
  const IndexDesc* as_index() const;
  // The name EXPLAIN shows: table, index, "pseudo", "sorter", ...
  std::string name() const;
  // "k(3,B,-B)" for tables and indexes, "" for the other kinds.
  std::string get_explain_description() const;
};

struct CursorRefEntry {
  std::optional<CursorKey> key;
  CursorType type;
};

}  // namespace quarn_core::vdbe
