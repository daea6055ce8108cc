#pragma once
// The EXPLAIN QUERY PLAN text of one table access: how the table is read
// (scan, rowid or index search, IN seek, ...) and, for an index search, the
// key columns its seek constrains.
#include <string>
#include <vector>

namespace quarn_core::schema {
struct IndexColumn;
}

namespace quarn_core::translate {

class JoinedTable;
struct SeekDef;

std::string format_eqp_detail(const JoinedTable& table);

// "t AS x" when the table is known by an alias, else its name.
std::string display_name(const JoinedTable& table);

// " (a=? AND b>?)" for the key columns a seek constrains; empty for none.
std::string seek_constraint_annotation(const std::vector<schema::IndexColumn>& columns, const SeekDef& seek);

}  // namespace quarn_core::translate
