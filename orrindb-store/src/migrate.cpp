// Import dispatch, the report and the rules every importer shares.
#include "orrindb-store/src/migrate.h"

#include <fmt/format.h>

#include "orrindb-store/src/migrate_internal.h"
#include "orrindb-store/src/store.h"
#include "quarn_common/json_nesting.h"

namespace orrindb_store::migrate {
namespace {

// Takes a source name and its payload to the matching importer and gives importers the pieces they
// write with. migrate_payload switches text indexing to deferred, dispatch parses the payload
// where the importer wants a whole JSON value, and the index is rebuilt afterwards. Importers
// build facts with import_fact and hand grains to add_dedup, either one at a time or through an
// ImportBatch, which shares the caller's report and holds grains back until a chunk is full or
// flush is called. The report counts what happened to the records.
constexpr std::string_view kUnknownSource =
    "unknown migrate source '{}' — mem0, mem0-history, langgraph, letta, letta-archival, zep, jsonl (basic-memory "
    "is CLI-only: orrin migrate)";

enum class Source { Mem0, Mem0History, Zep, Letta, LettaArchival, Langgraph, Jsonl };

std::optional<Source> source_named(std::string_view name) {
  if (name == "mem0") return Source::Mem0;
  if (name == "mem0-history") return Source::Mem0History;
  if (name == "zep" || name == "graphiti") return Source::Zep;
  if (name == "letta") return Source::Letta;
  if (name == "letta-archival") return Source::LettaArchival;
  if (name == "langgraph" || name == "langmem") return Source::Langgraph;
  if (name == "jsonl") return Source::Jsonl;
  return std::nullopt;
}

// Only keeps the reader's description of the first error.
class ErrorText final : public nlohmann::json_sax<Json> {
 public:
  std::string text = "invalid JSON";
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool key(string_t&) override { return true; }
  // Returning false ends the reading at the first error, whose text is kept. The other callbacks
  // return true just to let the reader go on to that point.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    text = e.what();
    return false;
  }
};


// Used for payloads that are one JSON document. A failure here returns from dispatch before the
// importer has run, so nothing has been stored.
Result<Json> parse_payload(std::string_view text) {
  ParsedJson parsed = read_json(text);
  if (parsed.value) return std::move(*parsed.value);
  return Err(OrrinDbError::validation(fmt::format("bad JSON payload: {}", parsed.error)));
}

Result<MigrateReport> dispatch(OrrinDB& store, std::string_view ns, std::string_view source, std::string_view payload,
                               std::optional<std::string_view> history) {
  const auto which = source_named(source);
  if (!which) return Err(OrrinDbError::validation(fmt::format(fmt::runtime(kUnknownSource), source)));
  switch (*which) {
    case Source::Mem0: {
      const Json exported = STORE_TRY(parse_payload(payload));
      if (!history) return migrate_mem0(store, ns, &exported, nullptr);
      // The history is parsed before the importer starts, so an unreadable history also keeps the
      // export from being imported.
      const Json events = STORE_TRY(parse_payload(*history));
      return migrate_mem0(store, ns, &exported, &events);
    }
    case Source::Mem0History: {
      const Json events = STORE_TRY(parse_payload(payload));
      // Here the payload itself is the history, passed with no export; the separate history
      // argument is ignored.
      return migrate_mem0(store, ns, nullptr, &events);
    }
    case Source::Zep: return migrate_zep(store, ns, STORE_TRY(parse_payload(payload)));
    case Source::Letta: return migrate_letta(store, ns, STORE_TRY(parse_payload(payload)));
    // Payloads of one JSON object per line go on as raw text, since as a whole they are not one
    // JSON value.
    case Source::LettaArchival: return migrate_letta_archival(store, ns, payload);
    case Source::Langgraph: return migrate_langgraph(store, ns, payload);
    case Source::Jsonl: return migrate_jsonl(store, ns, payload);
  }
  return Err(OrrinDbError::internal("unhandled migrate source"));
}

}  // namespace

// The nesting is checked on the text before any value is built. Valid input is parsed once; only
// when that gives a discarded value is the text read a second time, with ErrorText, to learn the
// reason.
ParsedJson read_json(std::string_view text) {
  if (quarn_common::json_nesting_exceeds(text, kMaxImportDepth)) return {std::nullopt, fmt::format("nesting deeper than {} levels", kMaxImportDepth)};
  Json v = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_discarded()) return {std::move(v), {}};
  ErrorText error;
  (void)Json::sax_parse(text, &error, nlohmann::detail::input_format_t::json, /*strict=*/true);
  return {std::nullopt, std::move(error.text)};
}

void MigrateReport::note(std::string text) {
  // The first 50 calls store their text and the 51st stores the marker instead. The size is then
  // 51, so neither branch matches again and later calls change nothing.
  if (notes.size() < kMaxNotes) notes.push_back(std::move(text));
  else if (notes.size() == kMaxNotes) notes.emplace_back(kNotesSuppressed);
}

Json MigrateReport::to_json() const {
  Json j = Json::object();
  j["added"] = added;
  j["forgotten"] = forgotten;
  j["notes"] = notes;
  j["skipped"] = skipped;
  j["superseded"] = superseded;
  return j;
}

Result<MigrateReport> migrate_payload(OrrinDB& store, std::string_view ns, std::string_view source,
                                      std::string_view payload, std::optional<std::string_view> history) {
  // The index is built once at the end instead of grain by grain. An import
  // inside an import leaves the switch to the outer one.
  const bool deferred_here = store.text_index() && !store.defer_text_index();
  if (deferred_here) store.set_defer_text_index(true);
  Result<MigrateReport> result = dispatch(store, ns, source, payload, history);
  if (!deferred_here) return result;
  // Runs even when the import failed, because grains stored before the failure still have to be
  // indexed. If the rebuild fails too, its error is returned in place of the import's result.
  if (auto rebuilt = store.rebuild_text_index(); !rebuilt) {
    // A rebuild that failed early leaves the switch set; later writes must
    // be indexed again all the same (a reindex repairs the index).
    store.set_defer_text_index(false);
    return Err(std::move(rebuilt).error());
  }
  return result;
}

orrindb_core::Fact import_fact(std::string_view ns, std::string_view subject, std::string_view relation,
                               std::string_view text, std::string_view source, Json provenance,
                               std::optional<int64_t> timestamp, std::optional<std::string> user,
                               std::vector<std::string> tags) {
  const auto digest = orrindb_core::Hash::of(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Equal texts get equal objects, which is what lets add_dedup recognise an undated fact on a
  // later run.
  orrindb_core::Fact f(std::string(subject), std::string(relation), "v:" + digest.to_string().substr(0, 12));
  f.common.namespace_ = std::string(ns);
  f.common.source_type = "import";
  f.common.embedding_text = clip_et(text);
  f.common.user_id = std::move(user);
  f.common.created_at = timestamp;
  f.common.structural_tags = std::move(tags);
  // Setting a key on a JSON value that is neither an object nor null would throw, so any other
  // provenance is replaced by an empty object. A "source" already in it is overwritten.
  if (!provenance.is_object()) provenance = Json::object();
  provenance["source"] = source;
  f.common.context = Json{{"content", text}, {"import", std::move(provenance)}};
  return f;
}

namespace {

// Adds `grain` alone unless its content address is stored. The lookup asks
// only whether the address is stored: a stored grain that no longer decodes
// is stored all the same.
Result<void> add_unless_stored(OrrinDB& store, const orrindb_core::GrainRecord& grain, MigrateReport& report) {
  const auto encoded = STORE_TRY(grain.serialize_dyn());
  if (STORE_TRY(store.has_grain(encoded.hash))) {
    ++report.skipped;
    return {};
  }
  const orrindb_core::AddableDyn* items[] = {&grain};
  (void)STORE_TRY(store.add_batch_inner(items));
  ++report.added;
  return {};
}

}  // namespace

Result<void> add_dedup(OrrinDB& store, const orrindb_core::Fact& fact, MigrateReport& report) {
  if (!fact.common.created_at) {
    // Encoded at a new time on every run: the address cannot tell a re-run.
    const std::string ns = fact.common.namespace_.value_or("shared");
    // Only the key's current object is compared: if it held x and now holds y, an undated x is
    // added again.
    if (auto current = STORE_TRY(store.latest(ns, fact.subject, fact.relation));
        current && current->get_str("object") == std::optional<std::string_view>(fact.object)) {
      ++report.skipped;
      return {};
    }
  }
  return add_unless_stored(store, fact, report);
}

Result<void> add_dedup(OrrinDB& store, const orrindb_core::Event& event, MigrateReport& report) {
  return add_unless_stored(store, event, report);
}

// The key is built for dated facts too, because a queued one also becomes the pending object that
// later undated facts are compared with.
Result<void> ImportBatch::add_dedup(const orrindb_core::Fact& fact) {
  auto key = std::tuple(fact.common.namespace_.value_or("shared"), fact.subject, fact.relation);
  if (!fact.common.created_at) {
    // Encoded at a new time on every run: the address cannot tell a re-run.
    bool current = false;
    // A pending fact is newer than anything stored under its key, so the store is asked only when
    // none is pending.
    if (auto it = pending_objects_.find(key); it != pending_objects_.end()) {
      current = it->second == fact.object;
    } else {
      auto latest = STORE_TRY(store_.latest(std::get<0>(key), fact.subject, fact.relation));
      current = latest && latest->get_str("object") == std::optional<std::string_view>(fact.object);
    }
    if (current) {
      ++report_.skipped;
      return {};
    }
  }
  // Recorded only if the grain was really queued; a skipped duplicate must not replace the object
  // of the last pending fact.
  if (STORE_TRY(queue(fact))) pending_objects_.insert_or_assign(std::move(key), fact.object);
  if (pending_.size() >= kChunk) return flush();
  return {};
}

Result<void> ImportBatch::add_dedup(const orrindb_core::Event& event) {
  (void)STORE_TRY(queue(event));
  if (pending_.size() >= kChunk) return flush();
  return {};
}

Result<bool> ImportBatch::queue(const orrindb_core::GrainRecord& grain) {
  // Encoded once: a grain without a source time keeps the time it was
  // first encoded at, so the address looked up is the address written.
  auto encoded = STORE_TRY(grain.serialize_dyn());
  // The pending hashes catch a duplicate within the same chunk, which the store cannot know of
  // yet.
  if (pending_hashes_.contains(encoded.hash) || STORE_TRY(store_.has_grain(encoded.hash))) {
    ++report_.skipped;
    return false;
  }
  // The hash has to be copied out before the next line moves the encoded grain away.
  pending_hashes_.insert(encoded.hash);
  pending_.emplace_back(std::move(encoded));
  // Counted on queueing, not on writing, so the report is ahead of the store until flush has
  // succeeded.
  ++report_.added;
  return true;
}

Result<void> ImportBatch::flush() {
  // The pending state is emptied before the write, so a chunk that fails is not written again by a
  // later flush.
  std::vector<Encoded> chunk = std::move(pending_);
  pending_.clear();
  pending_hashes_.clear();
  pending_objects_.clear();
  if (chunk.empty()) return {};
  std::vector<const orrindb_core::AddableDyn*> items;
  items.reserve(chunk.size());
  // The pointers lead into chunk, which must not grow or move until the last write is done.
  for (const auto& g : chunk) items.push_back(&g);
  if (store_.add_batch_inner(items)) return {};
  // As if each had been added alone: those before the failing one stay.
  for (const auto* item : items) {
    const orrindb_core::AddableDyn* one[] = {item};
    (void)STORE_TRY(store_.add_batch_inner(one));
  }
  return {};
}

}  // namespace orrindb_store::migrate
