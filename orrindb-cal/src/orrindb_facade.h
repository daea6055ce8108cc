#pragma once
// OrrinDbFacade: CalStoreFacade over one open memory store. The Python class
// builds one per opened memory file and keeps it for the object's life; the
// analysis engine borrows the same one. The facade owns the store (dropping
// the facade closes it), the lazily loaded saved-query and template
// registries, and the list of meta warnings.
//
// Locks, all taken through const access, so several threads may share one
// facade:
//   store lock      the memory store (LockedStore); held for one store call,
//                   and for single writes also while the JSON becomes a grain
//   query lock      the saved-query registry slot (with the registry)
//   template lock   the template registry slot (with the registry)
//   warnings lock   the meta-warning list; held only for an append or a copy
// Order: a registry lock may be held while the store lock or the warnings
// lock is taken, never the reverse; the store and warnings locks are never
// held together; the two registry locks are never held together.
//
// Saved queries and user templates live in the memory file's meta table,
// one row each ("qry:<name>", "tpl:<name>"). Each registry is filled from
// its rows by the first operation that needs it and never reloaded; a row
// that does not load becomes a meta warning and stays in the file as it is.
// A definition, drop or run changes memory first and then writes its one
// row, keeping the registry lock until the row is written, so concurrent
// calls on one name leave memory and file alike; a failed row write of a
// definition or drop puts the previous entry back.
//
// Failure: store errors come back unchanged; refused input is the validation
// error "VAL-E001: validation error: ..."; an exception inside an operation
// releases whatever lock it held, ends the operation with "SYS-E001: internal
// error: ..." and leaves the facade usable. No exception leaves the facade.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrindb-cal/src/facade.h"
#include "orrindb-cal/src/grain_sinks.h"
#include "orrindb-cal/src/json_doc.h"
#include "orrindb-cal/src/locked_store.h"
#include "orrindb-cal/src/query_registry.h"
#include "orrindb-cal/src/template_registry.h"
#include "orrindb-cal/src/value_reader.h"

namespace orrindb_cal {

class CalError;

// One item of cal_add_batch: a grain type name and its fields.
using AddBatchItem = std::pair<std::string, Json>;

class OrrinDbFacade final : public CalStoreFacade {
 public:
  // Takes an open store. The Python class passes its `ns` argument as the
  // default namespace of recalls that name none.
  OrrinDbFacade(std::unique_ptr<orrindb_store::OrrinDB> store, std::optional<std::string> default_namespace);
  ~OrrinDbFacade() override;
  OrrinDbFacade(const OrrinDbFacade&) = delete;
  OrrinDbFacade& operator=(const OrrinDbFacade&) = delete;

  // ---- CalStoreFacade
  Result<std::vector<SearchHit>> recall(const RecallParams& params) const override;
  Result<bool> exists(const Hash& hash) const override;
  Result<std::optional<orrindb_core::DeserializedGrain>> get(const Hash& hash) const override;
  Result<uint64_t> count() const override;
  Result<std::vector<VersionEntry>> get_history(std::string_view ns, std::string_view subject,
                                                std::string_view relation) const override;
  std::optional<std::string> default_namespace() const override;
  std::optional<std::string> active_user() const override;
  Result<Hash> cal_add(std::string_view grain_type, const Json& fields) const override;
  Result<Hash> cal_supersede(const Hash& old_hash, std::string_view grain_type, const Json& fields) const override;
  void note_assembly_budget(bool overflowed) const override;
  Result<void> define_template(std::string_view name, std::string_view source,
                               std::optional<std::string_view> description, std::optional<std::string_view> parent,
                               std::span<const std::string> grain_types) const override;
  Result<void> drop_template(std::string_view name) const override;
  Result<std::vector<ForkGroupInfo>> open_forks() const override;
  Result<void> cal_delete(const Hash& hash) const override;
  std::vector<TemplateListEntry> list_templates() const override;
  std::optional<TemplateListEntry> get_template(std::string_view name) const override;
  void record_template_run(std::string_view name) const override;
  Result<void> define_query(std::string_view name, std::string_view body, std::optional<std::string_view> description,
                            std::span<const QueryParam> params) const override;
  Result<void> drop_query(std::string_view name) const override;
  std::vector<QueryListEntry> list_queries() const override;
  std::optional<QueryEntry> get_query(std::string_view name) const override;
  Result<void> update_query_last_run(std::string_view name) const override;

  // ---- The concrete facade's own writes
  // Builds every item without any lock, then stores them all in one store
  // call (one transaction): the hashes in item order, or the first item's
  // refusal with nothing written.
  Result<std::vector<Hash>> cal_add_batch(std::span<const AddBatchItem> items) const;
  // Adds the grain unless its namespace, subject and relation already hold
  // its object as their current value.
  Result<NovelAdd> cal_add_if_novel(std::string_view grain_type, const Json& fields) const;

  // Any other store work of the facade's owner, under the store lock and the
  // same exception boundary as the facade's own operations.
  template <class F>
  auto with_store(std::string_view operation, F&& op) const {
    return store_.run(operation, std::forward<F>(op));
  }

  // ---- Saved queries and templates in stored form
  // The registered query (built-ins included) as its row would hold it.
  std::optional<PersistedQuery> snapshot_query(std::string_view name) const;
  // Writes the row of one saved query.
  Result<void> persist_query(std::string_view name, const PersistedQuery& record) const;
  // The user template as its row holds it; nothing for a preset.
  std::optional<PersistedTemplate> snapshot_template(std::string_view name) const;

  // ---- Meta warnings: one per stored item that could not be loaded.
  // A template refused by the template registry (kind "template").
  void note_meta_warning(std::string_view name, const CalError& error) const;
  // A saved query refused by the saved-query registry (kind "saved query").
  void note_meta_warning(std::string_view name, std::string_view refusal) const;
  // A failed scan of the stored rows (name "*").
  void note_meta_warning(std::string_view kind, const orrindb_core::OrrinDbError& error) const;
  // A stored row whose JSON could not be read.
  void note_meta_warning(std::string_view kind, std::string_view name, const JsonReadError& error) const;
  // A copy of the warnings so far, oldest first.
  std::vector<std::string> meta_warnings() const;

 private:
  void append_meta_warning(std::string_view kind, std::string_view name, std::string_view error_text) const;
  // The registry, loaded from the file on first use; the registry's own lock
  // must be held.
  QueryRegistry& loaded_queries() const;
  TemplateRegistry& loaded_templates() const;
  void load_template_rows(TemplateRegistry& registry,
                          std::vector<std::pair<std::string, std::string>>& rows) const;

  const std::optional<std::string> default_namespace_;
  const std::optional<std::string> active_user_;
  LockedStore store_;
  mutable std::mutex queries_mutex_;  // the query lock
  mutable std::optional<QueryRegistry> queries_;
  mutable std::mutex templates_mutex_;  // the template lock
  mutable std::optional<TemplateRegistry> templates_;
  mutable std::mutex warnings_mutex_;
  mutable std::vector<std::string> meta_warnings_;
};

}  // namespace orrindb_cal
