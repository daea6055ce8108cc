/*
 * Forwards each read of the substrate interface to the free function that does the work, passing
 * the borrowed facade along. Errors come back to the caller untouched.
 */
#include "orrindb-tessor/src/borrowed_substrate.h"

#include "orrindb-tessor/src/grain_reads.h"
#include "orrindb-tessor/src/heads.h"
#include "orrindb-tessor/src/telemetry_read.h"

namespace orrindb_tessor {

tessor::SubstrateCapabilities BorrowedSubstrate::capabilities() const { return caps(facade_); }

tessor::Result<std::vector<tessor::GrainRecord>> BorrowedSubstrate::grains_of_type(
    std::string_view grain_type, std::optional<std::string_view> namespace_,
    const tessor::GrainSelection& selection) const {
  // The namespace qualifier is required: inside the class the bare name finds the member itself,
  // which hides the free function of the same name. The reads below need it too.
  return orrindb_tessor::grains_of_type(facade_, grain_type, namespace_, selection);
}

tessor::Result<std::optional<tessor::GrainRecord>> BorrowedSubstrate::grain(std::string_view hash) const {
  return orrindb_tessor::grain(facade_, hash);
}

tessor::Result<std::vector<tessor::HeadGroup>> BorrowedSubstrate::heads(
    std::optional<std::string_view> namespace_) const {
  return orrindb_tessor::heads(facade_, namespace_);
}

tessor::Result<std::optional<tessor::TelemetryView>> BorrowedSubstrate::telemetry(
    std::optional<std::string_view> namespace_) const {
  return orrindb_tessor::telemetry(facade_, namespace_);
}

}  // namespace orrindb_tessor
