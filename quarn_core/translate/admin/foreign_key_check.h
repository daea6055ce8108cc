#pragma once
// PRAGMA foreign_key_check: a row (table, rowid, parent, fkid) for every
// child row and foreign key whose parent row is missing, whether or not
// PRAGMA foreign_keys is on. A key with a NULL in it has no parent to miss;
// a parent table that does not exist misses every other key. A parent key
// that no unique index holds, or a parent that is a view or a virtual
// table, fails the statement with "foreign key mismatch". fkid is the key's
// id in PRAGMA foreign_key_list.
//
// Without a table argument every table of the database is checked, newest
// (highest root page) first; within a table the rows come in scan order
// and each row's keys by fkid.
#include <cstddef>
#include <optional>
#include <string>

#include "quarn_core/result.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

// `table`: the pragma's argument, or none for every table; `schema_given`:
// whether the pragma named `database`, else a named table is looked for in
// every database and no name checks main.
Result<void> translate_foreign_key_check(const Resolver& resolver, const std::optional<std::string>& table,
                                         size_t database, bool schema_given, vdbe::ProgramBuilder& program);

}  // namespace quarn_core::translate
