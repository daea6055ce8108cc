#pragma once
// BorrowedSubstrate: the engine's read interface over one open memory. It
// borrows the CAL store bridge of the memory for one engine call and owns
// nothing; every read goes afresh to the store (no cache of grains, records,
// capabilities or telemetry). The facade must outlive it.
//
// Thread rule: as safe to share as the facade itself; each operation takes
// the facade's store lock once per store call (see grain_reads.h).
#include <optional>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/orrindb_facade.h"
#include "tessor/src/substrate.h"

namespace orrindb_tessor {

class BorrowedSubstrate final : public tessor::SubstrateRead {
 public:
  explicit BorrowedSubstrate(const orrindb_cal::OrrinDbFacade& facade) : facade_(facade) {}

  tessor::SubstrateCapabilities capabilities() const override;
  tessor::Result<std::vector<tessor::GrainRecord>> grains_of_type(
      std::string_view grain_type, std::optional<std::string_view> namespace_,
      const tessor::GrainSelection& selection) const override;
  tessor::Result<std::optional<tessor::GrainRecord>> grain(std::string_view hash) const override;
  tessor::Result<std::vector<tessor::HeadGroup>> heads(std::optional<std::string_view> namespace_) const override;
  tessor::Result<std::optional<tessor::TelemetryView>> telemetry(
      std::optional<std::string_view> namespace_) const override;

  const orrindb_cal::OrrinDbFacade& facade() const { return facade_; }

 private:
  const orrindb_cal::OrrinDbFacade& facade_;
};

}  // namespace orrindb_tessor
