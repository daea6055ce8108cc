/*
 * Runs the text of a CAL proposal line by line and gathers the hashes of the grains it creates.
 * execute_cal sends FORGET, SUPERSEDE and ADD lines straight to the facade and hands other lines
 * to the CAL executor, whose payload is searched for refusals and then for new hashes. The first
 * failing line ends the run: earlier lines keep their effect on the store, but their hashes are
 * not returned. The order of the hashes matters, since a rollback forgets them in that order.
 */
#include "orrindb-tessor/src/proposal.h"

#include <algorithm>
#include <optional>

#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/executor.h"
#include "orrindb-store/src/store.h"
#include "orrindb-tessor/src/store_error.h"
#include "tessor/src/json_node.h"
#include "tessor/src/unicode_text.h"

namespace orrindb_tessor {

using orrindb_cal::CalResultPayload;
using orrindb_core::Hash;
using tessor::Json;
using tessor::Result;

namespace {

// A line split into its statement word (ASCII upper-cased) and the rest
// after the white space that follows the word.
struct Statement {
  std::string word;
  std::string_view rest;
};

// Steps by whole scalars, so a white-space character of several bytes is not cut in two. "add fact
// {}" gives the word "ADD" and the rest "fact {}"; a line without white space is all word, with an
// empty rest.
Statement split_statement(std::string_view line) {
  size_t i = 0;
  size_t word_end = line.size();
  while (i < line.size()) {
    const size_t at = i;
    if (tessor::is_white_space(tessor::next_scalar(line, i))) {
      word_end = at;
      break;
    }
  }
  Statement st;
  st.word.assign(line.substr(0, word_end));
  for (char& c : st.word)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  st.rest = tessor::trim_white_space(line.substr(word_end));
  return st;
}

// The message of the first `unsupported` result, batch entries included: the
// executor answers a write the store refused, and a statement it cannot
// run, with such a result rather than an error, and a proposal line that did
// nothing must not pass for applied.
std::optional<std::string> refusal(const CalResultPayload& p) {
  if (const auto* u = std::get_if<orrindb_cal::payload::Unsupported>(&p.node))
    return u->statement + ": " + u->message;
  if (const auto* b = std::get_if<orrindb_cal::payload::Batch>(&p.node)) {
    // Goes through nested batches depth first and stops at the first refusal, in the order the
    // entries are stored.
    for (const auto& [key, entry] : b->results)
      if (auto r = refusal(entry)) return r;
  }
  return std::nullopt;
}

Result<void> forget_line(const orrindb_cal::OrrinDbFacade& facade, std::string_view rest) {
  const Hash h = WTRY(Hash::from_hex(tessor::trim_white_space(rest)));
  if (auto done = facade.cal_delete(h); !done) return std::unexpected(we(done.error()));
  return {};
}

Result<std::string> supersede_line(const orrindb_cal::OrrinDbFacade& facade, std::string_view line,
                                   std::string_view rest) {
  // The first " WITH " in upper case with plain spaces is the divider, so the same text later
  // inside the JSON does no harm. The 6 added below is its length: in "<hash> WITH fact {...}" the
  // type starts right after it.
  const size_t with = rest.find(" WITH ");
  if (with == std::string_view::npos) return cal_err("malformed SUPERSEDE: " + std::string(line));
  auto [type, fields] = TTRY(parse_type_and_json(rest.substr(with + 6)));
  // Parsed after the type and JSON, so when both halves are bad the JSON error is the one
  // reported.
  const Hash old = WTRY(Hash::from_hex(tessor::trim_white_space(rest.substr(0, with))));
  const Hash created = WTRY(facade.cal_supersede(old, type, fields));
  return created.to_string();
}

Result<std::string> add_line(const orrindb_cal::OrrinDbFacade& facade, std::string_view rest) {
  auto [type, fields] = TTRY(parse_type_and_json(rest));
  const Hash created = WTRY(facade.cal_add(type, fields));
  return created.to_string();
}

Result<void> executor_line(const orrindb_cal::OrrinDbFacade& facade, std::string_view line,
                           std::vector<std::string>& created) {
  // The Python `cal` method's executor: the default one.
  auto ran = orrindb_cal::CalExecutor{}.execute(line, facade);
  if (!ran) return cal_err(ran.error().to_string());
  // Checked before anything is collected: a line with a refusal in it fails as a whole and adds no
  // hashes to `created`.
  if (auto refused = refusal(ran->payload)) return cal_err(*refused);
  collect_created(ran->payload, created);
  return {};
}

}  // namespace

Result<std::pair<std::string, Json>> parse_type_and_json(std::string_view text) {
  // The first brace ends the type: `fact {"a":1}` gives "fact" and the object. Without a brace, as
  // in `fact [1]`, the error is a missing object, not bad JSON.
  const size_t brace = text.find('{');
  if (brace == std::string_view::npos) return cal_err("missing JSON object in " + tessor::quoted_form(text));
  std::string type(tessor::trim_white_space(text.substr(0, brace)));
  if (type.empty()) return cal_err("missing grain type in " + tessor::quoted_form(text));
  const std::string_view json_text = tessor::trim_white_space(text.substr(brace));
  auto node = tessor::read_json_text(json_text);
  if (!node)
    return cal_err("bad JSON in " + tessor::quoted_form(text) + ": " + node.error().describe(json_text));
  if (!node->is_object()) return cal_err("JSON not an object in " + tessor::quoted_form(text));
  return std::pair<std::string, Json>(std::move(type), tessor::node_to_json(*node));
}

void collect_hashes(const Json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const Json& item : value) collect_hashes(item, out);
    return;
  }
  if (!value.is_object()) return;
  // The engine's JSON objects keep their members by ascending key.
  for (const auto& [key, member] : value.items()) {
    // {"new_hash":"b","old_hash":"a"} yields only "b": the superseded grain was there before, and
    // a rollback must not forget it. Other members are searched at any depth.
    if ((key == "hash" || key == "new_hash") && member.is_string()) {
      out.push_back(member.get<std::string>());
    } else if (key != "old_hash") {
      collect_hashes(member, out);
    }
  }
}

void collect_created(const CalResultPayload& payload, std::vector<std::string>& out) {
  switch (payload.kind()) {
    case CalResultPayload::Kind::Added:
    case CalResultPayload::Kind::Superseded:
    case CalResultPayload::Kind::Accumulated:
      collect_hashes(orrindb_cal::to_json_value(payload), out);
      return;
    case CalResultPayload::Kind::Batch: {
      // In the key order its JSON object has; entries of one key all kept,
      // since each may have created a grain a rollback must reach.
      const auto& results = std::get<orrindb_cal::payload::Batch>(payload.node).results;
      // Pointers avoid copying the payloads, and the stable sort keeps entries with equal keys in
      // their stored order.
      std::vector<const std::pair<std::string, CalResultPayload>*> entries;
      for (const auto& e : results) entries.push_back(&e);
      std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* e : entries) collect_created(e->second, out);
      return;
    }
    default:
      return;  // a reading result names grains that were there already
  }
}

Result<std::vector<Json>> execute_cal(const orrindb_cal::OrrinDbFacade& facade, std::string_view cal) {
  std::vector<std::string> created;
  size_t start = 0;
  // The bound includes the end of the text, so empty text or a trailing newline gives one last
  // empty line, which is skipped.
  while (start <= cal.size()) {
    size_t end = cal.find('\n', start);
    if (end == std::string_view::npos) end = cal.size();
    const std::string_view line = tessor::trim_white_space(cal.substr(start, end - start));
    // Moved on before the blank-line test, since its `continue` would otherwise read the same line
    // for ever.
    start = end + 1;
    if (line.empty()) continue;
    const Statement st = split_statement(line);
    if (st.word == "FORGET") {
      // Adds nothing to `created`, so the returned list can be shorter than the number of lines.
      TTRY(forget_line(facade, st.rest));
    } else if (st.word == "SUPERSEDE") {
      created.push_back(TTRY(supersede_line(facade, line, st.rest)));
    } else if (st.word == "ADD") {
      created.push_back(TTRY(add_line(facade, st.rest)));
    } else {
      TTRY(executor_line(facade, line, created));
    }
  }
  std::vector<Json> out;
  out.reserve(created.size());
  // The shape apply_and_record reads back: an object with a string under "hash".
  for (std::string& h : created) out.push_back(Json{{"hash", std::move(h)}});
  return out;
}

// A grain that is already gone is an error here, unlike in the rollback's retract_created.
Result<void> retract_op(const orrindb_cal::OrrinDbFacade& facade, std::string_view hash) {
  const Hash h = WTRY(Hash::from_hex(hash));
  auto done = facade.with_store("retract_op", [&](orrindb_store::OrrinDB& s) { return s.forget(h); });
  if (!done) return std::unexpected(we(done.error()));
  return {};
}

}  // namespace orrindb_tessor
