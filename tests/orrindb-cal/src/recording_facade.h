/*
 * Stands in for the store so that a test can steer and inspect what the executor does. The test
 * first fills the answer and error fields; each recorded operation then notes its name, keeps the
 * arguments of interest, and returns an armed error or a canned answer. Since the name is noted
 * before the error is looked at, failed operations show up in the call list too. Writes change
 * none of the stored grains or chains, so a later read does not see them. Afterwards the test
 * reads the recorded calls and arguments.
 */
#pragma once
// A store facade without a store for the executor's tests: it records the
// name of every operation called and the fields of the last write, answers
// adds and supersedes with distinct hashes, and fails the operations a test
// arms with an error.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/facade.h"

namespace executor_test {

using namespace orrindb_cal;
using orrindb_core::OrrinDbError;

// The interface's methods are const, so whatever they record has to be mutable. Fields that are
// set by the test and just read here are not.
class RecordingFacade final : public CalStoreFacade {
 public:
  mutable std::vector<std::string> calls;
  mutable Json last_fields;
  mutable std::string last_type;
  std::optional<std::string> default_ns;
  // Kept apart from write_error, so an accumulate can fail while an add that follows it succeeds.
  std::optional<OrrinDbError> accumulate_error;
  std::optional<OrrinDbError> write_error;  // cal_add, cal_supersede, cal_delete

  // The running number goes into the last byte alone: the first hash ends in 01, the second in 02.
  // One byte keeps 256 hashes distinct; after that they repeat.
  Hash next_hash() const {
    std::array<uint8_t, Hash::kSize> b{};
    b[31] = static_cast<uint8_t>(++hashes_made_);
    return Hash(b);
  }

  // What recall was asked last, and what it and open_forks answer.
  mutable std::optional<RecallParams> last_recall;
  // Returned as they stand, whatever limit or filter the recall asks for. A test that needs an
  // answer depending on the parameters sets `answer`.
  std::vector<SearchHit> hits;
  std::optional<OrrinDbError> recall_error;
  std::vector<ForkGroupInfo> forks;
  std::optional<OrrinDbError> forks_error;
  // When set, answers recall in place of `hits` and `recall_error`.
  std::function<Result<std::vector<SearchHit>>(const RecallParams&)> answer;

  Result<std::vector<SearchHit>> recall(const RecallParams& params) const override {
    note("recall");
    last_recall = params;
    if (answer) return answer(params);
    if (recall_error) return std::unexpected(*recall_error);
    return hits;
  }
  // What exists, get and get_history answer: the stored grains by hex
  // hash, armed failures of get by hex hash, chains by "ns|subject|relation".
  std::map<std::string, orrindb_core::DeserializedGrain> grains;
  // Looked up before `grains`, so a hash listed in both exists but fails to load.
  std::map<std::string, OrrinDbError> get_errors;
  std::map<std::string, std::vector<VersionEntry>> chains;
  std::optional<OrrinDbError> history_error;
  std::optional<OrrinDbError> exists_error;
  mutable std::vector<std::string> history_keys;  // what get_history was asked, in order

  Result<bool> exists(const Hash& h) const override {
    note("exists");
    if (exists_error) return std::unexpected(*exists_error);
    return grains.contains(h.to_string());
  }
  Result<std::optional<orrindb_core::DeserializedGrain>> get(const Hash& h) const override {
    note("get");
    if (auto e = get_errors.find(h.to_string()); e != get_errors.end()) return std::unexpected(e->second);
    if (auto g = grains.find(h.to_string()); g != grains.end()) return g->second;
    // An unknown hash is a successful answer without a grain, not an error.
    return std::nullopt;
  }
  // note returns void, so the comma operator lets a single return statement record the call and
  // then yield the value.
  Result<uint64_t> count() const override { return note("count"), uint64_t{0}; }
  Result<std::vector<VersionEntry>> get_history(std::string_view ns, std::string_view subject,
                                                std::string_view relation) const override {
    note("get_history");
    // A test must fill `chains` with keys of this same form, for example "team|ann|likes". The key
    // is recorded before the armed error is checked, and a key without a chain answers with an
    // empty history.
    std::string key = std::string(ns) + "|" + std::string(subject) + "|" + std::string(relation);
    history_keys.push_back(key);
    if (history_error) return std::unexpected(*history_error);
    auto it = chains.find(key);
    return it == chains.end() ? std::vector<VersionEntry>{} : it->second;
  }
  std::optional<std::string> default_namespace() const override { return note("default_namespace"), default_ns; }
  // Not recorded, like the other one-line answers that skip note, so such a call never appears in
  // `calls`.
  std::optional<std::string> active_user() const override { return std::nullopt; }
  Result<Hash> cal_add(std::string_view type, const Json& fields) const override {
    note("cal_add");
    last_type = type;
    last_fields = fields;
    if (write_error) return std::unexpected(*write_error);
    return next_hash();
  }
  mutable std::optional<AddOptions> last_options;
  uint64_t extracted = 0;
  // Goes through cal_add, so the call is listed under that name and write_error applies here as
  // well. The options are kept even when the add fails. A nonzero `extracted` also brings one
  // warning; zero brings none.
  Result<AddResult> cal_add_with_options(std::string_view type, const Json& fields,
                                         const AddOptions& options) const override {
    last_options = options;
    auto hash = cal_add(type, fields);
    if (!hash) return std::unexpected(hash.error());
    AddResult r;
    r.hash = *hash;
    r.extracted_count = extracted;
    if (extracted) r.extraction_warnings = {"one date guessed"};
    return r;
  }
  Result<Hash> cal_supersede(const Hash&, std::string_view type, const Json& fields) const override {
    note("cal_supersede");
    last_type = type;
    last_fields = fields;
    if (write_error) return std::unexpected(*write_error);
    return next_hash();
  }
  // The old hash is made first, so on a fresh facade the two end in 01 and 02. The delta is fixed,
  // hits from 1 to 2, whatever operations were passed.
  Result<AccumulateResult> cal_accumulate(std::string_view type, const AccumulateTarget&, std::span<const DeltaOp>,
                                          const Json& fields, std::string_view) const override {
    note("cal_accumulate");
    last_type = type;
    last_fields = fields;
    if (accumulate_error) return std::unexpected(*accumulate_error);
    AccumulateResult r;
    r.old_hash = next_hash();
    r.new_hash = next_hash();
    r.deltas = {{"hits", 1, 2}};
    return r;
  }
  mutable std::vector<bool> budget_notes;  // the flags note_assembly_budget was given
  // Kept in a list of its own and left out of `calls`, so budget notes do not disturb checks on
  // the order of operations.
  void note_assembly_budget(bool overflowed) const override { budget_notes.push_back(overflowed); }
  Result<void> define_template(std::string_view, std::string_view, std::optional<std::string_view>,
                               std::optional<std::string_view>, std::span<const std::string>) const override {
    note("define_template");
    return {};
  }
  Result<void> drop_template(std::string_view) const override { return note("drop_template"), Result<void>{}; }
  Result<std::vector<ForkGroupInfo>> open_forks() const override {
    note("open_forks");
    if (forks_error) return std::unexpected(*forks_error);
    return forks;
  }
  Result<void> cal_delete(const Hash&) const override {
    note("cal_delete");
    if (write_error) return std::unexpected(*write_error);
    return {};
  }
  // The two forgets and the purge answer 3, 4 and 5, so the count in a result tells which of them
  // ran.
  Result<ErasureProof> cal_forget_user(std::string_view) const override {
    return note("cal_forget_user"), ErasureProof{3};
  }
  Result<ErasureProof> cal_forget_scope(std::string_view) const override {
    return note("cal_forget_scope"), ErasureProof{4};
  }
  Result<uint64_t> cal_purge_stale(std::optional<std::string_view> ns, double days, uint64_t limit) const override {
    note("cal_purge_stale");
    // Holds the purge's arguments in place of written fields, with null standing for no namespace.
    last_fields = {{"ns", ns ? Json(std::string(*ns)) : Json(nullptr)}, {"days", days}, {"limit", limit}};
    return uint64_t{5};
  }
  std::vector<TemplateListEntry> list_templates() const override { return {}; }
  std::optional<TemplateListEntry> get_template(std::string_view) const override { return std::nullopt; }
  void record_template_run(std::string_view) const override {}
  Result<void> define_query(std::string_view, std::string_view, std::optional<std::string_view>,
                            std::span<const QueryParam>) const override {
    return note("define_query"), Result<void>{};
  }
  Result<void> drop_query(std::string_view) const override { return note("drop_query"), Result<void>{}; }
  std::vector<QueryListEntry> list_queries() const override { return {}; }
  std::optional<QueryEntry> get_query(std::string_view) const override { return std::nullopt; }
  Result<void> update_query_last_run(std::string_view) const override { return {}; }

  // The calls that reach the store, without the namespace question.
  std::vector<std::string> store_calls() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c != "default_namespace") out.push_back(c);
    return out;
  }

 private:
  void note(std::string_view name) const { calls.emplace_back(name); }
  mutable int hashes_made_ = 0;
};

}  // namespace executor_test
