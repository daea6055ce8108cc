#pragma once
// Imports of other agent-memory systems' exports. migrate_payload picks the
// importer by source name, defers text indexing for the whole import and
// rebuilds the index once at the end, on every way out. Importers never fail
// on a malformed record: they count it as skipped with a note; only a store
// error or an unreadable payload ends an import, and what was stored before
// stays stored. Imported grains carry source_type "import".
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "orrindb-core/event.h"
#include "orrindb-core/iso8601.h"
#include "orrindb-core/fact.h"
#include "orrindb-store/src/store_error.h"

namespace orrindb_store {
class OrrinDB;
}

namespace orrindb_store::migrate {

using Json = nlohmann::json;

struct MigrateReport {
  static constexpr size_t kMaxNotes = 50;
  static constexpr std::string_view kNotesSuppressed = "… further notes suppressed";

  uint64_t added = 0;
  uint64_t superseded = 0;  // only the mem0 history supersedes
  uint64_t forgotten = 0;   // only the mem0 history forgets
  uint64_t skipped = 0;     // malformed, empty or already imported records
  // At most kMaxNotes, then the suppression marker; later notes are dropped
  // while the counters go on counting.
  std::vector<std::string> notes;

  void note(std::string text);
  // Keys in ascending order: added, forgotten, notes, skipped, superseded.
  Json to_json() const;
};

// Runs the importer of `source` ("mem0", "mem0-history", "zep", "graphiti",
// "letta", "letta-archival", "langgraph", "langmem", "jsonl"; exact bytes)
// over `payload`; `history` is read for "mem0" only.
Result<MigrateReport> migrate_payload(OrrinDB& store, std::string_view ns, std::string_view source,
                                      std::string_view payload, std::optional<std::string_view> history);

// One JSON Lines export: triples become facts, texts become events.
Result<MigrateReport> migrate_jsonl(OrrinDB& store, std::string_view ns, std::string_view payload);

// mem0 memories, each a chain of facts under subject "mem0/{id}", relation
// "mem0_memory". The history (add, update and delete events) is replayed
// first, memory by memory in time order; the export then adds, for each
// memory the history did not cover, its current text. A memory imported by
// an earlier run is skipped whole. At least one of the two must be given.
Result<MigrateReport> migrate_mem0(OrrinDB& store, std::string_view ns, const Json* exported, const Json* history);

// A zep (graphiti) export: the graph's edges become facts, then its episodes
// become events.
Result<MigrateReport> migrate_zep(OrrinDB& store, std::string_view ns, const Json& payload);

// letta agent files: each agent's core-memory blocks become memory-tool
// files "/memories/letta/{agent}/{label}" (never overwriting one), its user
// and assistant messages events in the session "letta/{agent}".
Result<MigrateReport> migrate_letta(OrrinDB& store, std::string_view ns, const Json& payload);
// letta archival passages, one JSON object per line, as events.
Result<MigrateReport> migrate_letta_archival(OrrinDB& store, std::string_view ns, std::string_view payload);

// The items of a langgraph (langmem) store, one JSON object per line, as
// facts under "langgraph/{prefix}/{key}", relation "langgraph_item".
Result<MigrateReport> migrate_langgraph(OrrinDB& store, std::string_view ns, std::string_view payload);

// The fact that carries one imported text: its object names the text by the
// first 12 hex digits of its SHA-256, the text itself goes to context
// "content" (whole) and embedding_text (clipped), and the provenance object,
// its "source" set to `source`, to context "import".
orrindb_core::Fact import_fact(std::string_view ns, std::string_view subject, std::string_view relation,
                               std::string_view text, std::string_view source, Json provenance,
                               std::optional<int64_t> timestamp, std::optional<std::string> user,
                               std::vector<std::string> tags);

// Adds the grain unless one with its content address is stored (counted as
// skipped). A fact without a source time gets a new address on every run,
// so it is also skipped when its key's current value already holds the same
// object. Only a grain the store reports as not found is added: any other
// failure of the lookup is returned rather than risking a duplicate.
Result<void> add_dedup(OrrinDB& store, const orrindb_core::Fact& fact, MigrateReport& report);
Result<void> add_dedup(OrrinDB& store, const orrindb_core::Event& event, MigrateReport& report);

// add_dedup for a whole import: the grains are written up to kChunk to a
// transaction instead of one each, since every COMMIT waits for the log to
// reach the disk. Should a chunk fail, its grains are added again one at a
// time, so that as with single adds every grain before the failing one
// stays stored and the failure is that grain's. Lookups see the grains
// still pending as stored. Call flush() once the last record is handed in.
class ImportBatch {
 public:
  static constexpr size_t kChunk = 1000;

  ImportBatch(OrrinDB& store, MigrateReport& report) : store_(store), report_(report) {}

  Result<void> add_dedup(const orrindb_core::Fact& fact);
  Result<void> add_dedup(const orrindb_core::Event& event);
  Result<void> flush();

 private:
  // A grain as first encoded, written as it is.
  class Encoded final : public orrindb_core::AddableDyn {
   public:
    explicit Encoded(orrindb_core::SerializedGrain g) : g_(std::move(g)) {}
    Result<orrindb_core::SerializedGrain> serialize_dyn() const override { return g_; }

   private:
    orrindb_core::SerializedGrain g_;
  };

  // Whether the grain was queued (counted as added) rather than skipped as
  // stored or pending.
  Result<bool> queue(const orrindb_core::GrainRecord& grain);

  OrrinDB& store_;
  MigrateReport& report_;
  std::vector<Encoded> pending_;
  std::unordered_set<orrindb_core::Hash> pending_hashes_;
  // The object of the last pending fact of each (namespace, subject, relation).
  std::map<std::tuple<std::string, std::string, std::string>, std::string> pending_objects_;
};

// Export times are ISO-8601 texts; CAL reads its time clauses the same way.
using orrindb_core::days_from_civil;
using orrindb_core::iso8601_to_ms;

// The import timestamp rule: a string read by iso8601_to_ms; a number below
// 100,000,000,000 in seconds, above in milliseconds, truncated toward zero
// and held at the ends of the 64-bit range; anything else gives none.
std::optional<int64_t> import_timestamp(const Json& value);

// The longest prefix of at most kMaxEmbeddingText bytes that ends on a
// character boundary.
inline constexpr size_t kMaxEmbeddingText = 8192;
std::string clip_et(std::string_view text);

}  // namespace orrindb_store::migrate
