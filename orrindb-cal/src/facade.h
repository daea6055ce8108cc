#pragma once
// CalStoreFacade: the one road from CAL to the memory store. The executor
// never touches the store itself; every read, write, registry lookup and
// capability question of a CAL statement is one call here. The Python class
// and the analysis engine reach the store's writes through the same object.
//
// The 31 operations are declared in their fixed order (the order of the
// table of operations an implementation fills). Nine have bodies here that
// an implementation may keep: cal_add_with_options, cal_accumulate,
// describe_capabilities, describe_grain_types, describe_fields,
// rerank_passages and the three destructive erasures.
//
// Thread rule: every operation takes the facade by const reference and may
// be called from any thread at once; an implementation does its own locking.
// Operations that return a Result fail only with an OrrinDbError value; the
// others cannot fail. No operation lets an exception out.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/query_registry.h"
#include "orrindb-cal/src/store_types.h"
#include "orrindb-cal/src/template_list_entry.h"
#include "orrindb-core/deserialize.h"
#include "orrindb-core/grain_common.h"
#include "orrindb-core/hash.h"
#include "orrindb-core/orrindb_error.h"

namespace orrindb_cal {

struct DeltaOp;
struct AccumulateTarget;

using orrindb_core::Hash;
using orrindb_core::Json;
using orrindb_core::Result;

// What DESCRIBE reports about the CAL this store speaks.
struct CalCapabilities {
  uint8_t cal_version = 1;
  uint8_t conformance_level = 2;
  std::vector<std::string> supported_statements = {
      "RECALL", "EXISTS",     "ASSEMBLE", "HISTORY", "EXPLAIN", "DESCRIBE", "BATCH",  "COALESCE", "ADD",
      "SUPERSEDE", "ACCUMULATE", "REVERT", "FORGET",  "PURGE",   "DROP",     "DEFINE", "RUN"};
  uint8_t max_sources = 8;
  uint8_t max_let_bindings = 5;
  uint32_t max_budget_tokens = 100000;
  friend bool operator==(const CalCapabilities&, const CalCapabilities&) = default;
};

struct FieldInfo {
  std::string name;
  std::string type;
  bool filterable = false;
  bool sortable = false;
  friend bool operator==(const FieldInfo&, const FieldInfo&) = default;
};

struct GrainTypeDescription {
  std::string name;
  std::string description;
  friend bool operator==(const GrainTypeDescription&, const GrainTypeDescription&) = default;
};

// One numeric field changed by ACCUMULATE.
struct AccumulatedDelta {
  std::string field;
  double old_value = 0;
  double new_value = 0;
  friend bool operator==(const AccumulatedDelta&, const AccumulatedDelta&) = default;
};

struct AccumulateResult {
  std::vector<AccumulatedDelta> deltas;
  Hash old_hash;
  Hash new_hash;
};

class CalStoreFacade {
 public:
  virtual ~CalStoreFacade() = default;

  // 1. At most `limit` hits (16 by default, never more than 1000), in the
  // order the executor ranks them.
  virtual Result<std::vector<SearchHit>> recall(const RecallParams& params) const = 0;
  // 2
  virtual Result<bool> exists(const Hash& hash) const = 0;
  // 3. Absent when no grain has that hash.
  virtual Result<std::optional<orrindb_core::DeserializedGrain>> get(const Hash& hash) const = 0;
  // 4. Every stored grain, superseded ones included.
  virtual Result<uint64_t> count() const = 0;
  // 5. Newest first.
  virtual Result<std::vector<VersionEntry>> get_history(std::string_view ns, std::string_view subject,
                                                        std::string_view relation) const = 0;
  // 6
  virtual std::optional<std::string> default_namespace() const = 0;
  // 7
  virtual std::optional<std::string> active_user() const = 0;
  // 8. The hash of the stored grain.
  virtual Result<Hash> cal_add(std::string_view grain_type, const Json& fields) const = 0;
  // 9. Default: cal_add, the options ignored.
  virtual Result<AddResult> cal_add_with_options(std::string_view grain_type, const Json& fields,
                                                 const AddOptions& options) const;
  // 10. The hash of the new grain.
  virtual Result<Hash> cal_supersede(const Hash& old_hash, std::string_view grain_type, const Json& fields) const = 0;
  // 11. Default: "accumulate not available".
  virtual Result<AccumulateResult> cal_accumulate(std::string_view grain_type, const AccumulateTarget& target,
                                                  std::span<const DeltaOp> deltas, const Json& fields,
                                                  std::string_view reason) const;
  // 12. Default: the default capabilities.
  virtual CalCapabilities describe_capabilities() const;
  // 13. Default: none.
  virtual std::vector<GrainTypeDescription> describe_grain_types() const;
  // 14. The fields of one grain type, or of all types when none is given.
  // Default: none.
  virtual std::vector<FieldInfo> describe_fields(std::optional<orrindb_core::GrainType> grain_type) const;
  // 15. Never fails; a failure to note is dropped.
  virtual void note_assembly_budget(bool overflowed) const = 0;
  // 16
  virtual Result<void> define_template(std::string_view name, std::string_view source,
                                       std::optional<std::string_view> description,
                                       std::optional<std::string_view> parent,
                                       std::span<const std::string> grain_types) const = 0;
  // 17
  virtual Result<void> drop_template(std::string_view name) const = 0;
  // 18. Every entity key with more than one live head.
  virtual Result<std::vector<ForkGroupInfo>> open_forks() const = 0;
  // 19. Positions of the passages, best first. Default: the given order.
  virtual Result<std::vector<size_t>> rerank_passages(std::string_view query,
                                                      std::span<const std::string> passages) const;
  // 20
  virtual Result<void> cal_delete(const Hash& hash) const = 0;
  // 21, 22. Default: "destructive operations not available".
  virtual Result<ErasureProof> cal_forget_user(std::string_view user) const;
  virtual Result<ErasureProof> cal_forget_scope(std::string_view scope) const;
  // 23. The number of grains purged. Default: "destructive operations not available".
  virtual Result<uint64_t> cal_purge_stale(std::optional<std::string_view> ns, double min_age_days,
                                           uint64_t max_grains) const;
  // 24
  virtual std::vector<TemplateListEntry> list_templates() const = 0;
  // 25
  virtual std::optional<TemplateListEntry> get_template(std::string_view name) const = 0;
  // 26
  virtual void record_template_run(std::string_view name) const = 0;
  // 27
  virtual Result<void> define_query(std::string_view name, std::string_view body,
                                    std::optional<std::string_view> description,
                                    std::span<const QueryParam> params) const = 0;
  // 28
  virtual Result<void> drop_query(std::string_view name) const = 0;
  // 29
  virtual std::vector<QueryListEntry> list_queries() const = 0;
  // 30
  virtual std::optional<QueryEntry> get_query(std::string_view name) const = 0;
  // 31
  virtual Result<void> update_query_last_run(std::string_view name) const = 0;

 protected:
  CalStoreFacade() = default;
  CalStoreFacade(const CalStoreFacade&) = default;
  CalStoreFacade& operator=(const CalStoreFacade&) = default;
};

}  // namespace orrindb_cal
