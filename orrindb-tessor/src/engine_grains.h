#pragma once
// The engine's recommendation and audit records, stored as facts of the
// namespace "tessor": the object is the record's fields as compact JSON, the
// relation marks the kind, and the subject is a content key of the object
// so that equal records share a subject.
#include <cstdint>
#include <string>
#include <string_view>

#include "orrindb-cal/src/orrindb_facade.h"
#include "tessor/src/error.h"
#include "tessor/src/grain_spec.h"

namespace orrindb_tessor {

// "t" and 16 lower-case hex digits of SipHash-1-3 under a zero key over the
// object text followed by one byte 0xFF.
std::string content_subject(std::string_view object_text);

// Stores the engine's record as one fact (one transaction) and returns its
// hash in lower-case hex. Relation "tessor_recommendation" for the kind
// "recommendation" exactly, "tessor_audit" for any other; namespace
// "tessor" whatever namespace the record names, so the engine's own grains
// never mix with the user's; creation time from the integer
// field "created_at_ms", else "at_ms" (the first of them present decides;
// one that is no 64-bit integer takes the current time). A record identical
// to a stored one, time included, is that grain: its hash comes back.
tessor::Result<std::string> put_grain(const orrindb_cal::OrrinDbFacade& facade, const tessor::GrainSpec& spec);

}  // namespace orrindb_tessor
