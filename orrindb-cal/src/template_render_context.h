#pragma once
// What a template rendering is given: the render context, the sources of an
// assembled result, the assembly's figures, and the scope a part of a
// sectioned template is rendered in. Sources and scopes borrow the grains
// and the assembly of the result being formatted; nothing here owns them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "orrindb-cal/src/grain_result.h"
#include "orrindb-cal/src/template_value.h"

namespace orrindb_cal {

using UserVars = std::map<std::string, std::string>;

// The output limit of every FORMAT rendering, and how many grains an each
// block iterates over at most.
inline constexpr size_t kMaxRenderedBytes = 1'048'576;
inline constexpr size_t kEachIterationCap = 200;

struct RenderContext {
  UserVars user_vars;  // looked up by the name after "$"
  int64_t now = 0;     // whole seconds since the Unix epoch
  uint64_t total_count = 0;
  DisclosureLevel disclosure = DisclosureLevel::Full;
};

// One source of an assembled result as a template sees it; the grain lists
// are borrowed from the result being formatted.
struct RenderSource {
  std::string label;
  std::span<const CalGrainResult> grains;   // the source's slice of the merged list
  std::span<const CalGrainResult> omitted;  // left out for want of tokens
  uint64_t priority = 0;                    // position from 1
  uint64_t tokens_used = 0;
  bool truncated = false;                   // omitted is not empty
};

struct AssemblyContext {
  std::string name;
  std::string intent;
  std::string unit = "tokens";
  uint64_t source_count = 0;
  uint64_t grain_count = 0;
  uint64_t total = 0;  // the budget limit, 0 without one
  uint64_t used = 0;
};

// What a part of a sectioned template is rendered for. Plain templates,
// headers, footers and source breaks have no source.
struct RenderScope {
  const RenderSource* source = nullptr;
  size_t source_index = 0;
  const AssemblyContext* assembly = nullptr;
};

}  // namespace orrindb_cal
