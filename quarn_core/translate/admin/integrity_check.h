#pragma once
// PRAGMA integrity_check and quick_check of one database. The program has
// two halves: IntegrityCk walks every B-tree and page list of the file and
// gives all structural problems as one text; then every table is scanned
// once, each row checked for its NOT NULL columns, its CHECK constraints
// and (integrity_check only) its entry in every index and the uniqueness of
// unique keys, and each index's entry count is compared with the rows that
// belong in it. Every problem is one result row; a database without any
// gives the single row "ok". At most max(limit, 1) problem rows come out.
//
// The order of the rows follows sqlite3's: within a table the newest index
// is checked first and automatic indexes last, and tables are visited
// newest (highest root page) first.
#include <cstddef>
#include <memory>

#include "quarn_core/result.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::schema {
class Schema;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

// The error limit of PRAGMA integrity_check(N) when N is not given or not
// a usable count.
inline constexpr size_t kDefaultIntegrityErrorLimit = 100;

Result<void> translate_integrity_check(const schema::Schema& schema, vdbe::ProgramBuilder& program,
                                       const Resolver& resolver, size_t database, size_t max_errors, bool quick,
                                       const std::shared_ptr<Connection>& connection);

}  // namespace quarn_core::translate
