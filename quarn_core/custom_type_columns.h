#pragma once
// Columns of STRICT tables whose declared type is a custom type or domain:
// the affinity of the type's primitive base, a domain's NOT NULL and CHECKs
// copied onto the table, and the two table variants the type check tests
// rows against. Array columns are stored as blobs.
#include <memory>
#include <optional>
#include <string_view>

#include "quarn_core/btree_table.h"
#include "quarn_core/bit_set.h"

namespace quarn_core::schema {

class Schema;
class Table;

// The table whose column types describe the stored record: generated
// columns left out, custom types as their primitive base ("BLOB"), array
// columns as "BLOB".
std::shared_ptr<BTreeTable> type_check_table_ref(const std::shared_ptr<BTreeTable>& table, const Schema& schema);
// The table whose column types describe the values a statement supplies: a
// custom type's input type, "ANY" for columns the statement does not assign
// (`columns`, logical positions) and for array columns.
Result<std::shared_ptr<BTreeTable>> input_type_check_table_ref(const std::shared_ptr<BTreeTable>& table,
                                                               const Schema& schema,
                                                               const ColumnMask* columns);

// STRICT tables only: type class and affinity from the primitive base.
void resolve_custom_type_affinities(BTreeTable& table, const Schema& schema);
// STRICT tables only: a domain's NOT NULL and CHECKs (VALUE read as the
// column) onto its columns.
Result<void> propagate_domain_constraints(BTreeTable& table, const Schema& schema);
// The expression with every identifier VALUE replaced by the column's name.
quarn_parser::ast::Expr rewrite_value_to_column(const quarn_parser::ast::Expr& e, std::string_view column);

}  // namespace quarn_core::schema
