#pragma once
// LET bindings: each names the subjects, objects or hashes of the grains a
// statement returns. The bindings of a query run in written order before its
// main statement, and then take effect in that statement's conditions (and
// in the statements of later bindings):
//  - `field IN $name` tests membership in the bound texts;
//  - `field = $name` (or another comparator) compares with the one bound
//    text; a binding of any other number of texts there is CAL-E020.
// A `$name` that no binding gives stays unbound; in an IN list that is
// CAL-E008 (left alone, the list would silently match nothing).
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/grain_result.h"
#include "orrindb-cal/src/result_payload.h"

namespace orrindb_cal {

// A bound value: grains, or texts (the only form evaluation makes).
using LetValue = std::variant<std::vector<CalGrainResult>, std::vector<std::string>>;

class LetScope {
 public:
  static constexpr size_t kMaxBindings = 5;
  static constexpr size_t kMaxGrains = 1000;

  // Runs the bindings in order through the executor's statement dispatch
  // (each as a query of its own with `query`'s version); the first error
  // ends the evaluation.
  static CalResult<LetScope> evaluate(std::span<const LetBinding> bindings, const CalExecutor& executor,
                                      const CalStoreFacade& facade, const CalQuery& query, Warnings& warnings);

  const LetValue* find(std::string_view name) const;
  // The bound texts (a grains value gives its hashes).
  std::vector<std::string> texts(std::string_view name) const;

  // Puts the bound values into every condition of the statement, the
  // conditions of its nested statements included.
  CalResult<void> bind(CalStatement& statement) const;
  CalResult<void> bind(Condition& condition) const;
  // The same for the filter stages of a pipeline.
  CalResult<void> bind(std::vector<PipelineStage>& pipeline) const;

 private:
  std::unordered_map<std::string, LetValue> values_;
};

// The grains a binding takes from a payload: a grains list or an assembled
// one; none from any other kind.
std::vector<CalGrainResult> let_grains(CalResultPayload payload);

// The texts of the grains, in order with repeats: subjects and objects take
// the field when it holds a JSON string, hashes every grain's hash.
std::vector<std::string> extract_texts(std::span<const CalGrainResult> grains, Extractor extractor);

}  // namespace orrindb_cal
