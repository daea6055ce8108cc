#pragma once
// Filling an index from every row of its table: one scan computes each
// row's key into a sorter, the sorted keys are appended to the index
// B-tree in key order, and a UNIQUE index stops at the first two equal
// keys. CREATE INDEX fills a new, empty B-tree this way; REINDEX empties
// the existing one between the scan and the append.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn_operands.h"

namespace quarn_core::schema {
class BTreeTable;
class Index;
}  // namespace quarn_core::schema
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

// How the refill empties the index between the scan and the append.
enum class IndexClear : uint8_t {
  None,     // a new, empty B-tree
  Btree,    // the B-tree is cleared at once
  Entries,  // each entry is deleted: in the multi-version mode only
            // checkpoints change the file, and deletions are versions
};

// Appends the fill of `index` (table `table` of database `db`) through
// `index_cursor`, opened for writing on `index_root`, emptied first as
// `clear` says. Fails only when a key expression or the partial-index
// condition cannot be compiled.
Result<void> emit_refill_index(vdbe::ProgramBuilder& program, const Resolver& resolver, size_t db,
                               const std::shared_ptr<schema::BTreeTable>& table, const schema::Index& index,
                               size_t index_cursor, vdbe::RegisterOrLiteral index_root, IndexClear clear);

}  // namespace quarn_core::translate
