#pragma once
// All eleven grain records.
#include "orrindb-core/consensus.h"
#include "orrindb-core/consent.h"
#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "orrindb-core/goal.h"
#include "orrindb-core/observation.h"
#include "orrindb-core/reasoning.h"
#include "orrindb-core/skill.h"
#include "orrindb-core/state.h"
#include "orrindb-core/tool.h"
#include "orrindb-core/workflow.h"
