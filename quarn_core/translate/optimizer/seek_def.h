#pragma once
// The seek over an index's or the rowid's key: where a B-tree walk starts
// and stops for the key columns a seek constrains.
#include <vector>

#include "quarn_core/translate/operation.h"

namespace quarn_core::translate {

// The seek over constrained key columns in key order: every entry but the
// last an equality, the last an equality or one or two bounds.
// A `nullable` key (an index's) keeps the NULL entries out of a range open
// at their side.
SeekDef build_seek_def(std::vector<SeekRangeConstraint> columns, IterationDirection dir, bool nullable);

}  // namespace quarn_core::translate
