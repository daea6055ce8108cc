/*
 * Keeps the engine's state document as JSON text in the object field of a single fact. Loading
 * finds the newest version and parses its text; saving encodes the state, looks up the newest
 * version again and adds or supersedes. The persisted pair at the end only converts between the
 * typed state and that document. Subject, relation and namespace are the lookup key, so reading
 * and writing must use the same three.
 */
#include "orrindb-tessor/src/state_fact.h"

#include <optional>
#include <string>

#include "orrindb-core/fact.h"
#include "orrindb-store/src/store.h"
#include "orrindb-tessor/src/grain_mapping.h"
#include "orrindb-tessor/src/store_error.h"
#include "tessor/src/json_node.h"
#include "tessor/src/json_write.h"

namespace orrindb_tessor {

namespace {

constexpr std::string_view kStateSubject = "__tessor_state__";
constexpr std::string_view kStateRelation = "state";

using LatestState = std::optional<orrindb_core::DeserializedGrain>;

// An empty optional means that no version is live, which is a normal result and not an error.
tessor::Result<LatestState> latest_state(const orrindb_cal::OrrinDbFacade& facade) {
  return WTRY(facade.with_store("load_state", [](orrindb_store::OrrinDB& s) {
    return s.latest(kEngineNamespace, kStateSubject, kStateRelation);
  }));
}

}  // namespace

tessor::Result<tessor::Json> load_state(const orrindb_cal::OrrinDbFacade& facade) {
  LatestState latest = TTRY(latest_state(facade));
  if (!latest) return tessor::Json(nullptr);
  const auto text = latest->get_str("object");
  if (!text) return tessor::Json(nullptr);
  auto node = tessor::read_json_text(*text);
  // The parser's message is described against the text itself, so the text must still be alive
  // here.
  if (!node) return substrate_err("decode tessor state: " + node.error().describe(*text));
  return tessor::node_to_json(*node);
}

tessor::Result<void> store_state(const orrindb_cal::OrrinDbFacade& facade, const tessor::Json& state) {
  std::string text = tessor::write_json(state);
  LatestState latest = TTRY(latest_state(facade));
  orrindb_core::Fact fact{std::string(kStateSubject), std::string(kStateRelation), std::move(text)};
  fact.common.namespace_ = std::string(kEngineNamespace);
  // The lambda moves the captured fact into the store, so it can do its work only once.
  auto stored = facade.with_store("store_state", [&](orrindb_store::OrrinDB& s) -> orrindb_core::Result<void> {
    if (!latest) {
      // A first version goes in as a batch of one; there is no hash to supersede yet.
      const orrindb_core::AddableDyn* items[] = {&fact};
      (void)STORE_TRY(s.add_batch_inner(items));
      return {};
    }
    (void)STORE_TRY(s.supersede(latest->hash, std::move(fact)));
    return {};
  });
  if (!stored) return std::unexpected(we(stored.error()));
  return {};
}

// A memory without state passes JSON null on to from_value, which has to accept it.
tessor::Result<tessor::TessorPersisted> load_persisted(const orrindb_cal::OrrinDbFacade& facade) {
  const tessor::Json value = TTRY(load_state(facade));
  return tessor::TessorPersisted::from_value(value);
}

tessor::Result<void> save_persisted(const orrindb_cal::OrrinDbFacade& facade, const tessor::TessorPersisted& state) {
  // Encoding comes first: a state that fails to encode leaves the stored version untouched.
  const tessor::Json value = TTRY(state.to_value());
  return store_state(facade, value);
}

}  // namespace orrindb_tessor
