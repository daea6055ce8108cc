#pragma once
// Foreign keys enforced by the code INSERT, UPDATE and DELETE emit around
// every row they write, while PRAGMA foreign_keys is on. Two counters
// carry violations: the statement's (immediate keys; more than zero fails
// the statement at its end) and the connection's deferred one (more than
// zero fails the commit). A child key with a NULL is never checked.
//
// - A new child row whose parent is missing halts at once ("FOREIGN KEY
//   constraint failed") for an immediate key of a statement that writes
//   no other row, counts otherwise.
// - A changed child key counts when its parent is missing, and an old key
//   that had no parent, of a row that changes or goes, gives its count
//   back.
// - A parent key that changes or goes away: RESTRICT halts while a child
//   references it, every other key counts once per child row; CASCADE, SET
//   NULL and SET DEFAULT then run an UPDATE or DELETE of the child rows as
//   a subprogram, whose rows give the counts back as they change.
// - A parent key that appears gives back the deferred counts of children
//   that were waiting for it, one per child row.
//
// Parents are found through their rowid or unique index. The parent side
// compares child values under the parent column's collation, numerically
// when either column is numeric, and finds the child rows through an index
// whose columns are exactly the child columns, in order, that orders as
// that comparison does, else by a scan of the child table. A parent-side
// write of a key whose parent has no such index is refused when prepared
// ("foreign key mismatch").
#include <memory>
#include <optional>
#include <vector>

#include "quarn_core/bit_set.h"
#include "quarn_core/foreign_keys.h"
#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn_operands.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::schema {
class BTreeTable;
class Schema;
}  // namespace quarn_core::schema
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;
struct Insertion;

// One entry per action whose program is being compiled.
struct FkActionCompileStack {
  struct Entry {
    const schema::ForeignKey* fk = nullptr;
    bool has_new_keys = false;
    // A CASCADE delete whose parent did not count the rows it takes: their
    // deletes give nothing back for this key (see cascade_counts_cancel).
    bool uncounted = false;
    std::shared_ptr<vdbe::PendingSubprogram> slot;
  };
  std::vector<Entry> entries;
};

bool fk_enforced(const std::shared_ptr<Connection>& connection);

// ---- INSERT (`row` is the new row's image; `multi_write`: the statement
// may write more than this row, by several rows or triggers, so that an
// immediate key missing its parent now may find it before the end)
// Before the row is written: the row as a child. A missing parent halts,
// unless the statement may write more or runs inside another: then the
// key counts.
Result<void> emit_fk_child_insert_checks(vdbe::ProgramBuilder& p, const Resolver& r, const schema::BTreeTable& child,
                                         const Insertion& row, bool multi_write, size_t db);
// ALTER COLUMN: a stored row of `child` (in its new shape) against the
// keys `fks` that name the altered column; a missing parent halts. A key
// naming the table itself is not checked here.
Result<void> emit_fk_checks_of_stored_child(vdbe::ProgramBuilder& p, const Resolver& r,
                                            const std::shared_ptr<schema::BTreeTable>& child,
                                            const std::vector<std::shared_ptr<schema::ForeignKey>>& fks,
                                            const Insertion& row, size_t db);
// After the row is written: the row as a parent. Only deferred keys,
// self-references, and every key when REPLACE may have deleted a parent
// row or the statement may write more, have counts to give back.
Result<void> emit_parent_side_fk_decrement_on_insert(vdbe::ProgramBuilder& p, const Resolver& r,
                                                     const schema::BTreeTable& parent, const Insertion& row,
                                                     bool replace_possible, bool multi_write, size_t db);

// ---- DELETE (`old` is the row as stored)
struct PreparedFkDeleteAction {
  std::vector<size_t> old_key;
  schema::ResolvedFkRef ref;
  // The children were not counted: the action's deletes give nothing back.
  bool uncounted = false;
};
// Before the row is deleted: RESTRICT and NO ACTION probes; the CASCADE,
// SET NULL and SET DEFAULT actions to fire once it is gone. `replacing`:
// the row REPLACE writes in its place; an immediate NO ACTION key it keeps
// is no violation.
Result<std::vector<PreparedFkDeleteAction>> prepare_fk_delete_actions(vdbe::ProgramBuilder& p, const Resolver& r,
                                                                      const schema::BTreeTable& parent,
                                                                      const Insertion& old, size_t db,
                                                                      const Insertion* replacing = nullptr);
Result<void> fire_prepared_fk_delete_actions(std::vector<PreparedFkDeleteAction> actions, vdbe::ProgramBuilder& p,
                                             const Resolver& r, const std::shared_ptr<Connection>& connection,
                                             size_t db);
// Marks in `used` (by table position) the columns of the keys a DELETE of
// `table` checks or acts on, as a child and as a parent; false when one of
// them is generated, so that the whole row must be read.
Result<bool> mark_fk_delete_columns(const Resolver& r, const schema::BTreeTable& table, size_t db,
                                    std::vector<bool>& used);
// The deleted row as a child: a deferred key without parent gives its count
// back.
Result<void> emit_fk_child_decrement_on_delete(vdbe::ProgramBuilder& p, const Resolver& r,
                                               const schema::BTreeTable& child, const Insertion& old, size_t db);

// ---- DROP TABLE of a parent: the ON DELETE actions of every row, then
// any child row still pointing at one fails the statement.
Result<void> emit_fk_drop_table_parent(vdbe::ProgramBuilder& p, const Resolver& r,
                                       const std::shared_ptr<schema::BTreeTable>& parent,
                                       const std::shared_ptr<Connection>& connection, size_t db);

// ---- UPDATE (`old` as stored, `row` the new image, `updated` the
// assigned columns)
// Before the row is written: the row as a child and as a parent
// (RESTRICT and NO ACTION).
Result<void> emit_fk_update_checks(vdbe::ProgramBuilder& p, const Resolver& r, const schema::BTreeTable& table,
                                   const Insertion& old, const Insertion& row, const ColumnMask& updated, size_t db);
// After the row is written: ON UPDATE CASCADE, SET NULL and SET DEFAULT
// when the parent key changed.
Result<void> fire_fk_update_actions(vdbe::ProgramBuilder& p, const Resolver& r, const schema::BTreeTable& table,
                                    const Insertion& old, const Insertion& row, const ColumnMask& updated,
                                    const std::shared_ptr<Connection>& connection, size_t db);

// The parent lookups of one key, in two halves so that a loop can open
// the cursor once: the open (the parent table for a rowid key, else the
// parent key's unique index; a "foreign key mismatch" when there is none)
// and the probe, which jumps to `missing` unless a parent row holds the
// child key in `key` (no NULL in it).
Result<size_t> emit_open_fk_parent(vdbe::ProgramBuilder& p, const schema::ResolvedFkRef& ref,
                                   const std::shared_ptr<schema::BTreeTable>& parent, size_t db);
void emit_fk_parent_probe(vdbe::ProgramBuilder& p, const schema::ResolvedFkRef& ref, const schema::BTreeTable& parent,
                          size_t cursor, const std::vector<size_t>& key, vdbe::BranchOffset missing);
// Jumps to `missing` unless the unique tree under `cursor` holds the key
// whose values stand in `key`, in the tree's column order, once given the
// tree's `affinities`.
void emit_key_not_found(vdbe::ProgramBuilder& p, size_t cursor, const std::vector<size_t>& key, std::string affinities,
                        vdbe::BranchOffset missing);

// Whether the table is the child or the parent of a foreign key of its
// database.
bool table_has_fks(const schema::Schema& schema, const schema::BTreeTable& table);

}  // namespace quarn_core::translate
