#pragma once
// The engine's grain reads over one open memory: the capability probe, the
// grains of one type, and one grain by hash.
//
// Lock discipline: the facade's store mutex is the only lock. Each store
// call (one recent-grains read, one batch of the operation log with its
// grains, one get by hash, one probe) takes it and releases it before the
// adapter goes on; records are decoded and mapped with it released, and it
// is never held across two store calls. So a read over the operation log
// lets other callers write between its batches, and a grain forgotten
// meanwhile is simply missing from the result.
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-store/src/grain_blobs.h"
#include "tessor/src/substrate.h"

namespace orrindb_tessor {

using orrindb_cal::OrrinDbFacade;

// forks always; telemetry when the telemetry database is open and its mode
// is not off; embeddings when the memory file declares an embedding model.
tessor::SubstrateCapabilities caps(const OrrinDbFacade& facade);

// The grains of one type: "fact", "event", "tool", "observation", "goal" and
// "skill" read user grains (never those of namespace "tessor"), newest first
// within a namespace or in operation-log order without one;
// "recommendation" reads the engine's well-formed recommendation records,
// newest first. Any other name is the substrate error
// "unsupported grain type "<name>"".
tessor::Result<std::vector<tessor::GrainRecord>> grains_of_type(const OrrinDbFacade& facade,
                                                                std::string_view grain_type,
                                                                std::optional<std::string_view> namespace_,
                                                                const tessor::GrainSelection& selection);

// The grain with this content hash (64 hex digits, either case); nothing when
// the memory holds no such grain. An engine record keeps the caller's hash
// text; an audit record reads as type "observation".
tessor::Result<std::optional<tessor::GrainRecord>> grain(const OrrinDbFacade& facade, std::string_view hash);

namespace detail {
// Log rows read per hold of the store lock in a walk over the operation log.
inline constexpr int64_t kLogBatch = 4096;
// One candidate of a walk: the hash its row is stored under, and its blob.
// It answers with the hash's 32 bytes where the caller keeps them until
// the walk ends (the record it made), or nullptr: the walk then remembers
// the hash by those bytes instead of a copy of its own.
using LoggedBlob = std::function<const uint8_t*(const orrindb_core::Hash&, std::span<const uint8_t>)>;
// A read over the whole operation log: `each` sees the blob of every grain
// of `type` the log names (forgets skipped), in the order of first
// appearance, each once, batch by batch with the store lock released; a
// grain gone by the time its batch of `batch` log rows is read is left out.
// Only one batch of blobs is held at a time. `after_fetch`, when set, runs
// after each batch is fetched (tests use it to write between batches);
// `on_bound`, when set, learns the number of log rows the walk will cover
// before the first batch (a bound on the blobs `each` will see).
tessor::Result<void> walk_log(const OrrinDbFacade& facade, orrindb_core::GrainType type, const LoggedBlob& each,
                              int64_t batch = kLogBatch, const std::function<void()>& after_fetch = {},
                              const std::function<void(int64_t)>& on_bound = {});
}  // namespace detail

}  // namespace orrindb_tessor
