#pragma once
// The two grain types whose fields have inner structure, built from a JSON
// object of fields: a skill with its lists and strategies, a workflow with
// its nodes, edges, bindings and retries. Only the type's own keys are read;
// the caller applies the keys every grain shares. Refusals are validation
// errors whose texts name the key at fault ("skill requires non-empty
// 'name'", "workflow edges[2].dst 'c' does not reference a known node").
// Optional keys of the wrong kind read as absent, never as an error.
#include "orrindb-cal/src/json_lookup.h"
#include "orrindb-core/skill.h"
#include "orrindb-core/workflow.h"

namespace orrindb_cal {

orrindb_core::Result<orrindb_core::Skill> build_skill_from_json(const Json& fields);
orrindb_core::Result<orrindb_core::Workflow> build_workflow_from_json(const Json& fields);

}  // namespace orrindb_cal
