#pragma once
// The best-index exchange between the planner and a virtual table, in the
// engine's form. The request is the extension interface's own constraint
// entries (column, operator, usable); the answer names, per offered entry,
// the argument slot of the table's filter that receives the constraint's
// value and whether the engine may skip checking it again, with the index
// number and text the filter receives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quarn_ext/types.h"

namespace quarn_core {

using VirtualConstraint = quarn_ext::types::ConstraintInfo;
using VirtualConstraintOp = quarn_ext::types::ConstraintOp;

struct VirtualConstraintUsage {
  std::optional<uint32_t> argv_index;  // counted from 1
  bool omit = false;
};

struct VirtualIndexInfo {
  int32_t idx_num = 0;
  std::optional<std::string> idx_str;
  bool order_by_consumed = false;
  double estimated_cost = 0;
  int64_t estimated_rows = -1;  // unknown
  std::vector<VirtualConstraintUsage> usages;  // one per offered entry, as answered

  // A module's C answer, whose allocations pass to the engine and are
  // released here. Its result code when it refuses to plan.
  static std::optional<VirtualIndexInfo> from_ffi(quarn_ext::types::IndexInfo info,
                                                  quarn_ext::types::ResultCode* refused) {
    namespace ffi = quarn_ext::types;
    const auto release = [&] {
      std::free(info.idx_str);
      std::free(info.constraint_usages);
    };
    if (info.code != ffi::ResultCode::OK) {
      release();
      *refused = info.code;
      return std::nullopt;
    }
    VirtualIndexInfo out;
    out.idx_num = info.idx_num;
    if (info.idx_str) out.idx_str = std::string(info.idx_str, strnlen(info.idx_str, info.idx_str_len));
    out.order_by_consumed = info.order_by_consumed;
    out.estimated_cost = info.estimated_cost;
    out.estimated_rows = info.estimated_rows;
    if (info.constraint_usages) {
      out.usages.reserve(info.constraint_usage_count);
      for (uint64_t i = 0; i < info.constraint_usage_count; ++i) {
        const ffi::ConstraintUsage& u = info.constraint_usages[i];
        out.usages.push_back(VirtualConstraintUsage{
            u.argv_index_present ? std::optional<uint32_t>(u.argv_index) : std::nullopt, u.omit});
      }
    }
    release();
    return out;
  }
};

}  // namespace quarn_core
