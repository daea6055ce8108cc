#pragma once
// The engine's persisted state as one fact of the memory (namespace
// "tessor", subject "__tessor_state__", relation "state") whose versions
// supersede each other: the store keeps the chain, the newest is live.
#include "orrindb-cal/src/orrindb_facade.h"
#include "tessor/src/config.h"
#include "tessor/src/error.h"
#include "tessor/src/json_value.h"

namespace orrindb_tessor {

// The newest state document, or JSON null when there is none (or its object
// field is missing or no text); "decode tessor state: ..." for an object
// text that is not JSON.
tessor::Result<tessor::Json> load_state(const orrindb_cal::OrrinDbFacade& facade);

// Stores the document as the next version: added when there is none yet,
// else superseding the version read just before. Two holds of the store
// lock; a writer that replaced or forgot that version in between makes the
// store refuse (MEM-E002 or MEM-E001) rather than lose its update.
tessor::Result<void> store_state(const orrindb_cal::OrrinDbFacade& facade, const tessor::Json& state);

// The state decoded: the empty state for a memory never analysed, TES-E099
// "decode tessor state: ..." for one that does not decode.
tessor::Result<tessor::TessorPersisted> load_persisted(const orrindb_cal::OrrinDbFacade& facade);

// Encodes the state and stores it as the next version.
tessor::Result<void> save_persisted(const orrindb_cal::OrrinDbFacade& facade, const tessor::TessorPersisted& state);

}  // namespace orrindb_tessor
