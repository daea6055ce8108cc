/*
 * Runs the analysis engine for Python and writes its results as JSON text. Arguments are read
 * under the interpreter lock; the engine is then called on memory.facade() inside without_gil, and
 * the lambda yields a Text, either the JSON or an error's display form, for to_python to turn into
 * a string or a ValueError. The three review methods share with_clock, which supplies the current
 * time and passes a successful result on to the writer of the answer. They act as the memory's
 * actor with the kAdmin scope.
 */
#include "orrindb-py/src/tessor_methods.h"

#include <charconv>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orrindb-py/src/binding.h"
#include "orrindb-tessor/src/clock.h"
#include "orrindb-tessor/src/engine_pass.h"
#include "orrindb-tessor/src/lifecycle.h"
#include "tessor/src/json_node.h"
#include "tessor/src/json_write.h"
#include "tessor/src/unicode_text.h"

namespace orrindb_py {

namespace {

using orrindb_tessor::Scopes;
using Text = std::expected<std::string, std::string>;

// The review methods act for a human holding the administrative scope.
constexpr Scopes kAdmin{.admin = true};

// Creates a Python object or sets a Python error, so it has to run after without_gil has returned.
PyObject* to_python(const Text& r) {
  if (!r) return raise_value_error(r.error());
  return orrindb_py::to_python(*r);
}

// A non-negative int, or nothing when absent or None.
std::optional<uint64_t> optional_count(Args& a, size_t i) {
  // The raw object is looked at first to keep an explicit 0 apart from an absent argument: 0 gives
  // a count of 0, None gives no count. count_or alone would return its fallback and lose the
  // difference. A value it refuses shows up in the caller's a.ok().
  PyObject* o = a.object(i);
  if (o == nullptr || o == Py_None) return std::nullopt;
  return a.count_or(i, 0);
}

// The engine work of a call, with the clock read first, and the text of its
// result; the error is the engine's display text (or the clock's own text).
template <class F, class Write>
Text with_clock(F&& work, Write&& write) {
  // When the clock fails, `work` is not run, so the call ends with the engine state untouched.
  const auto now = orrindb_tessor::now_ms();
  if (!now) return std::unexpected(now.error());
  auto r = std::forward<F>(work)(*now);
  if (!r) return std::unexpected(r.error().display());
  // Engine steps that succeed without a value, such as a dismissal, get a writer that takes no
  // argument; the others pass their value on to it. The choice has to be made at compile time,
  // because a void result cannot be dereferenced into an argument.
  if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
    return std::forward<Write>(write)();
  } else {
    return std::forward<Write>(write)(*r);
  }
}

void json_string(std::string& out, std::string_view text) { tessor::write_json_string(out, text); }

// {"hash":...,"<key>":<value>}
std::string hash_and(std::string_view hash, std::string_view key, std::string_view json_value) {
  // The hash is the caller's own text and is escaped. `key` and `json_value` go in as they are, so
  // the value must already be JSON: "true" for a boolean, but "\"rejected\"" with its quotes for a
  // string. Hash ab with key status then gives {"hash":"ab","status":"rejected"}.
  std::string out = "{\"hash\":";
  json_string(out, hash);
  out += ",\"";
  out += key;
  out += "\":";
  out += json_value;
  out += '}';
  return out;
}

// The status a filter text names; nothing (every status) for text that is
// no JSON object with a known status name under "status".
std::optional<tessor::RecStatus> status_filter(const std::optional<std::string>& filter) {
  if (!filter) return std::nullopt;
  auto node = tessor::read_json_text(*filter);
  if (!node || !node->is_object()) return std::nullopt;
  const tessor::Json value = tessor::node_to_json(*node);
  auto status = value.find("status");
  if (status == value.end() || !status->is_string()) return std::nullopt;
  // The position in the name table is cast to the enum, so kRecStatusNames must list the names in
  // the order of the RecStatus values. Names are compared exactly, letter case included.
  for (size_t i = 0; i < tessor::kRecStatusNames.size(); ++i)
    if (tessor::kRecStatusNames[i] == status->get_ref<const std::string&>()) return static_cast<tessor::RecStatus>(i);
  return std::nullopt;
}

std::string listing_json(const std::vector<tessor::Recommendation>& recs) {
  std::string out = "[";
  for (const tessor::Recommendation& r : recs) {
    // A length of 1 means that just the opening bracket is there, so no comma is due before the
    // first item.
    if (out.size() > 1) out += ',';
    // Written by the engine's writer: keys in byte order, which is the order
    // they are listed in.
    tessor::write_json(out, tessor::Json{{"analyzer", r.analyzer},
                                         {"destructive", r.destructive},
                                         {"hash", r.hash},
                                         {"severity", tessor::severity_name(r.severity)},
                                         {"status", tessor::as_str(r.status)},
                                         {"summary", r.summary.render()},
                                         {"target_ref", r.target_ref}});
  }
  return out + "]";
}

// The members are written by hand to keep this fixed order, from rec_hash to measured_at_ms; an
// object built as tessor::Json would come out sorted by key. Texts go through json_string for
// escaping, while the two times are plain integers and need none.
std::string outcomes_json(const std::vector<tessor::OutcomeResult>& outcomes) {
  std::string out = "[";
  for (const tessor::OutcomeResult& o : outcomes) {
    if (out.size() > 1) out += ',';
    out += "{\"rec_hash\":";
    json_string(out, o.rec_hash);
    out += ",\"metric\":";
    json_string(out, o.metric);
    out += ",\"baseline\":";
    tessor::write_json(out, tessor::Json(o.baseline));
    out += ",\"current\":";
    tessor::write_json(out, tessor::Json(o.current));
    out += ",\"verdict\":";
    json_string(out, o.verdict);
    out += ",\"horizon_ms\":" + std::to_string(o.horizon_ms);
    out += ",\"measured_at_ms\":" + std::to_string(o.measured_at_ms) + "}";
  }
  return out + "]";
}

}  // namespace

std::optional<int64_t> parse_if_stale(std::string_view text) {
  text = tessor::trim_white_space(text);
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Exactly one character must follow at least one digit. "12h" has 2 digits and length 3 and
  // passes; "h", "12", "12hr", "1 h" and "-5m" are refused.
  if (digits == 0 || text.size() != digits + 1) return std::nullopt;
  int64_t n = 0;
  // Fails when the digits alone exceed the signed 64-bit range.
  if (std::from_chars(text.data(), text.data() + digits, n).ec != std::errc()) return std::nullopt;
  int64_t unit = 0;
  // Milliseconds per unit: "2h" becomes 2 × 3,600,000 = 7,200,000.
  switch (text[digits]) {
    case 'd': unit = 86'400'000; break;
    case 'h': unit = 3'600'000; break;
    case 'm': unit = 60'000; break;
    case 's': unit = 1'000; break;
    default: return std::nullopt;
  }
  int64_t ms = 0;
  // A number that fits can still overflow once multiplied. 106751991167d is the largest day count
  // that passes; one day more is refused.
  if (__builtin_mul_overflow(n, unit, &ms)) return std::nullopt;
  return ms;
}

PyObject* tessor_run(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.tessor_run", args, kwargs,
         {"min_new", "min_new_errors", "if_stale", "model", "llm_cmd", "ground_model", "ground_cmd", "analyzer_cmd",
          "full_sweep", "policy"},
         0);
  // The numbers passed to the readers below are positions in the name list above, so a new
  // argument must be added in both places and in step.
  orrindb_tessor::RunOptions options;
  options.min_new = optional_count(a, 0);
  options.min_new_errors = optional_count(a, 1);
  const auto if_stale = a.optional_text(2);
  orrindb_tessor::PassSetup setup;
  // A command wins over a model name given beside it.
  setup.model = a.optional_text(3);
  setup.llm_cmd = a.optional_text(4);
  setup.ground_model = a.optional_text(5);
  setup.ground_cmd = a.optional_text(6);
  setup.analyzer_cmd = a.optional_text(7);
  options.full_sweep = a.flag_or(8, false);
  setup.policy_path = a.optional_text(9);
  if (!a.ok()) return nullptr;
  // The file system would cut such a path short and read another file.
  if (setup.policy_path && setup.policy_path->find('\0') != std::string::npos)
    return raise_value_error("OrrinDB.tessor_run() argument 'policy' must not contain NUL characters");
  // A text that does not parse raises no error; if_stale_ms is then left without a value.
  if (if_stale) options.if_stale_ms = parse_if_stale(*if_stale);
  const Text out = without_gil([&]() -> Text {
    // run_pass reports its error as finished text, so it is passed on directly, where the other
    // engine calls need display().
    auto r = orrindb_tessor::run_pass(memory.facade(), options, setup);
    if (!r) return std::unexpected(r.error());
    return r->to_json();
  });
  return to_python(out);
}

PyObject* recommendations(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.recommendations", args, kwargs, {"filter"}, 0);
  const auto filter = a.optional_text(0);
  if (!a.ok()) return nullptr;
  // No status means no filtering. The filter is parsed before the interpreter lock is released,
  // and its result is a plain value that the lambda can use.
  const auto status = status_filter(filter);
  const Text out = without_gil([&]() -> Text {
    auto r = orrindb_tessor::recommendations(memory.facade(), status);
    if (!r) return std::unexpected(r.error().display());
    return listing_json(*r);
  });
  return to_python(out);
}

PyObject* tessor_outcomes(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.tessor_outcomes", args, kwargs, {}, 0);
  if (!a.ok()) return nullptr;
  const Text out = without_gil([&]() -> Text {
    auto r = orrindb_tessor::outcomes(memory.facade());
    if (!r) return std::unexpected(r.error().display());
    return outcomes_json(*r);
  });
  return to_python(out);
}

PyObject* apply_recommendation(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.apply_recommendation", args, kwargs, {"hash", "because", "allow_destructive"}, 2);
  const std::string hash = a.text(0);
  const std::string because = a.text(1);
  const bool allow_destructive = a.flag_or(2, false);
  if (!a.ok()) return nullptr;
  const Text out = without_gil([&] {
    // The first function does the engine step, the second writes the answer and runs after success
    // alone. The engine's bool says whether the change can be rolled back, and is passed on to the
    // caller under "rollbackable".
    return with_clock(
        [&](int64_t now) {
          return orrindb_tessor::approve_and_apply(memory.facade(), hash, memory.actor(), kAdmin, because,
                                                   allow_destructive, now);
        },
        [&](bool rollbackable) { return hash_and(hash, "rollbackable", rollbackable ? "true" : "false"); });
  });
  return to_python(out);
}

PyObject* dismiss_recommendation(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.dismiss_recommendation", args, kwargs, {"hash", "why"}, 2);
  const std::string hash = a.text(0);
  const std::string why = a.text(1);
  if (!a.ok()) return nullptr;
  const Text out = without_gil([&] {
    // The engine returns no value here, so the status in the answer is a fixed text, reached once
    // the review has been accepted.
    return with_clock(
        [&](int64_t now) {
          return orrindb_tessor::review(memory.facade(), hash, orrindb_tessor::Decision::Reject, memory.actor(),
                                        kAdmin, why, now);
        },
        [&] { return hash_and(hash, "status", "\"rejected\""); });
  });
  return to_python(out);
}

PyObject* rollback_recommendation(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.rollback_recommendation", args, kwargs, {"hash", "because"}, 2);
  const std::string hash = a.text(0);
  const std::string because = a.text(1);
  if (!a.ok()) return nullptr;
  const Text out = without_gil([&] {
    // As with a dismissal, a refusal by the engine leaves through with_clock as an error, and
    // "rolled_back" is written after success alone.
    return with_clock(
        [&](int64_t now) {
          return orrindb_tessor::rollback(memory.facade(), hash, memory.actor(), kAdmin, because, now);
        },
        [&] { return hash_and(hash, "status", "\"rolled_back\""); });
  });
  return to_python(out);
}

}  // namespace orrindb_py
