#pragma once
// Change capture: while a connection captures changes, every statement that
// changes a stored table also appends one row per changed table row to the
// capture table (by default quarn_cdc), and each transaction ends with a
// commit row in the v2 layout. These emitters open the capture table, build
// the before and after images of a row, and write change and commit rows;
// the INSERT, UPDATE, DELETE, schema and COMMIT compilers decide which
// images a row gets from the builder's capture mode.
//
// A change row: (change_id, change_time, [change_txn_id,] change_type,
// table_name, id, before, after, updates), change_type 1 insert, 0 update,
// -1 delete, 2 commit. Its key is the change id; the record holds NULL
// there. Capture rows leave the connection's last inserted rowid and the
// statement's change count alone.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::schema {
class BTreeTable;
class Column;
class Schema;
}  // namespace quarn_core::schema
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

enum class CaptureChange : int8_t { Delete = -1, Update = 0, Insert = 1 };

struct CaptureCursor {
  size_t cursor = 0;
  std::shared_ptr<schema::BTreeTable> table;
};

// None when capture is off, or `changed_table` is the capture table itself
// or quarn_cdc_version; else opens the capture table of `main` for writing.
// "no such table: {}" when it is missing. `changed_table` none: a commit.
Result<std::optional<CaptureCursor>> prepare_cdc_if_necessary(vdbe::ProgramBuilder& p, const schema::Schema& main,
                                                              std::optional<std::string_view> changed_table);

// Whether the builder's capture mode records before images (before, full)
// or after images (after, full), and whether it is full.
bool capture_before_images(const vdbe::ProgramBuilder& p);
bool capture_after_images(const vdbe::ProgramBuilder& p);
bool capture_full(const vdbe::ProgramBuilder& p);

// The image of the row under `table_cursor` as a record: every stored
// column in table order, the rowid alias column holding the rowid.
Result<size_t> emit_cdc_full_record(vdbe::ProgramBuilder& p, const std::vector<schema::Column>& columns,
                                    size_t table_cursor, size_t rowid_reg, bool is_strict);

// The image of a row image in registers (stored columns from `first_reg`
// in record order) with the rowid put into the alias column; `record_reg`
// itself for a table without an alias column, whose record is the image.
Result<size_t> emit_cdc_patch_record(vdbe::ProgramBuilder& p, const schema::BTreeTable& t, size_t first_reg,
                                     size_t record_reg, size_t rowid_reg);

// One change row for the row whose rowid is in `rowid_reg`.
Result<void> emit_cdc_insns(vdbe::ProgramBuilder& p, const Resolver& r, CaptureChange change,
                            const CaptureCursor& cdc, size_t rowid_reg, std::optional<size_t> before,
                            std::optional<size_t> after, std::optional<size_t> updates, std::string_view table_name);

// The change row of a row leaving the table (under `table_cursor`, its
// rowid in `rowid_reg`), with its image when the mode records rows before
// a change.
Result<void> emit_cdc_delete(vdbe::ProgramBuilder& p, const Resolver& r, const CaptureCursor& cdc,
                             const std::vector<schema::Column>& columns, size_t table_cursor, size_t rowid_reg,
                             bool is_strict, std::string_view table_name);

// A commit row (v2 layout): its transaction id is the transaction's first
// change id, or -1 when the transaction captured nothing.
Result<void> emit_cdc_commit_insns(vdbe::ProgramBuilder& p, const Resolver& r, const CaptureCursor& cdc);

// The commit row of a statement that ran in autocommit mode (v2 only).
Result<void> emit_cdc_autocommit_commit(vdbe::ProgramBuilder& p, const Resolver& r, const CaptureCursor& cdc);

}  // namespace quarn_core::translate
