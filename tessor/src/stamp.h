#pragma once
// Stamping an analyzer's draft into a recommendation, and the small rules
// that go with it: the deduplication key, the configured severity floor and
// the check of a reviewer's BECAUSE reason.
#include <optional>
#include <string>
#include <string_view>

#include "tessor/src/config.h"
#include "tessor/src/manifest.h"
#include "tessor/src/recommendation.h"

namespace tessor {

inline constexpr size_t kMaxEvidence = 64;
inline constexpr size_t kMaxBecauseChars = 500;

// TES-E010 when the draft's target does not parse; nothing else fails.
Result<Recommendation> stamp(const AnalyzerManifest& manifest, const JsonMap& params, RecDraft draft, int64_t now_ms);

// family U+001F target U+001F action, the first two trimmed and lower-cased.
std::string dedup_key(std::string_view family, std::string_view target_ref, ActionKind action);

// The floor configured for the analyzer's full id, if any.
std::optional<Severity> severity_floor_for(const TessorPersisted& state, std::string_view analyzer_id);

// The trimmed reason, or TES-E011 when it is empty or longer than 500
// characters (Unicode scalar values).
Result<std::string> validate_because(std::string_view reason);

}  // namespace tessor
