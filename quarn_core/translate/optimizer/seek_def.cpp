#include "quarn_core/translate/optimizer/seek_def.h"

#include <optional>
#include <utility>

namespace quarn_core::translate {

namespace {

using Op = ast::Operator;

SeekKey key_of(const std::optional<SeekConstraintTerm>& bound, SeekOp strict, SeekOp inclusive, SeekOp absent,
               Op strict_op) {
  if (!bound) return SeekKey{SeekKeyComponent{SeekKeyComponent::None{}}, absent, Affinity::Blob};
  return SeekKey{SeekKeyComponent{SeekKeyComponent::Expr{bound->expr}}, bound->op == strict_op ? strict : inclusive,
                 bound->affinity};
}

}  // namespace

SeekDef build_seek_def(std::vector<SeekRangeConstraint> columns, IterationDirection dir, bool nullable) {
  const bool fwd = dir == IterationDirection::Forwards;
  SeekDef def;
  def.iter_dir = dir;
  if (columns.empty() || columns.back().eq) {
    // Keys of the equalities alone: both ends hold no component of their
    // own (as made), only the seek and stop operators differ.
    def.prefix = std::move(columns);
    def.start.op = fwd ? SeekOp::ge(true) : SeekOp::le(true);
    def.end.op = fwd ? SeekOp::gt() : SeekOp::lt();
    return def;
  }
  SeekRangeConstraint last = std::move(columns.back());
  columns.pop_back();
  def.prefix = std::move(columns);
  const bool asc = last.sort_order == ast::SortOrder::Asc;
  // Which bound opens the scan: the lower one when walking the column up.
  const bool lower_first = fwd == asc;
  const auto& first = lower_first ? last.lower_bound : last.upper_bound;
  const auto& second = lower_first ? last.upper_bound : last.lower_bound;
  const Op first_strict = lower_first ? Op::Greater : Op::Less;
  const Op second_strict = lower_first ? Op::Less : Op::Greater;
  if (fwd) {
    def.start = key_of(first, SeekOp::gt(), SeekOp::ge(false), SeekOp::ge(false), first_strict);
    def.end = key_of(second, SeekOp::ge(false), SeekOp::gt(), SeekOp::gt(), second_strict);
  } else {
    def.start = key_of(first, SeekOp::lt(), SeekOp::le(false), SeekOp::le(false), first_strict);
    def.end = key_of(second, SeekOp::le(false), SeekOp::lt(), SeekOp::lt(), second_strict);
  }
  if (nullable) {
    // NULL sorts below every value: a range without a lower bound stops
    // short of the NULL entries, wherever the walk meets them.
    const SeekKeyComponent null{SeekKeyComponent::Null{}};
    if (lower_first && !first) def.start = SeekKey{null, fwd ? SeekOp::gt() : SeekOp::lt(), Affinity::Blob};
    if (!lower_first && !second) def.end = SeekKey{null, fwd ? SeekOp::ge(false) : SeekOp::le(false), Affinity::Blob};
  }
  return def;
}

}  // namespace quarn_core::translate
