/*
 * Runs one kind of store read per method and hands the answer to Python as a string of JSON.
 * Arguments are copied into plain C++ values by Args while the interpreter lock is held, so the
 * work inside without_gil touches no Python object. There memory.with_store does the read, and
 * once it has returned, render or with_writer turns the result into a Rendered: the text, or the
 * display form of an error. Back under the interpreter lock, to_python makes a string or a
 * ValueError of it. Grains with their fields are written straight to text by JsonText; the other
 * results are built as a Json value first.
 */
#include "orrindb-py/src/read_methods.h"

#include <algorithm>
#include <expected>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/grain_type.h"
#include "orrindb-py/src/binding.h"

namespace orrindb_py {

using orrindb_core::DeserializedGrain;
using orrindb_core::Hash;
using orrindb_core::Json;
using orrindb_store::OrrinDB;

namespace {

// A result's JSON text, or the display text of what went wrong. The text is
// written without the interpreter lock, after the store mutex is released,
// so that neither lock waits on the writing.
using Rendered = std::expected<std::string, std::string>;

// Compact JSON: object members in byte order of their keys at every depth
// (the JSON value keeps them so), doubles in the fewest digits that read
// back to the same value, a non-finite double as null.
Rendered write_json(const Json& value) {
  // dump() throws on a string that is not valid UTF-8. The exception is turned into an error value
  // here because it must not unwind into the Python interpreter's C frames that called the method.
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Joins a store result to the function that writes it. A failed result becomes its display text
// and `build` is not called. The return type of `build` picks the branch at compile time:
// grain_list returns finished text, which passes through, while the lambdas that return a Json
// have it written by write_json.
template <class T, class Build>
Rendered render(const orrindb_core::Result<T>& r, Build&& build) {
  if (!r) return std::unexpected(r.error().to_string());
  if constexpr (std::is_same_v<std::invoke_result_t<Build, const T&>, Rendered>) {
    return std::forward<Build>(build)(*r);
  } else {
    return write_json(std::forward<Build>(build)(*r));
  }
}

// Needs the interpreter lock, so it is called on what without_gil returned and not inside it. The
// qualified call reaches the string overload declared in orrindb_py itself; qualified lookup stops
// there and does not find this function, so it does not call itself.
PyObject* to_python(const Rendered& r) {
  if (!r) return raise_value_error(r.error());
  return orrindb_py::to_python(*r);
}

Json hash_json(const Hash& h) { return h.to_string(); }

// Writes JSON values into one text without copying them first; the grain
// lists of recall and search are the hot results.
class JsonText {
 public:
  // The serializer writes through an adapter onto text_, so raw() and value() append to the same
  // string in the order they are called. The strict handler makes text that is not UTF-8 throw
  // instead of being replaced; with_writer catches that.
  JsonText() : serializer_(nlohmann::detail::output_adapter<char>(text_), ' ', Json::error_handler_t::strict) {}
  // Nothing is escaped or checked here, so the caller must pass a piece that is already valid JSON
  // at that place.
  void raw(std::string_view t) { text_ += t; }
  // The two false flags turn off pretty printing and the escaping of non-ASCII characters. These
  // are also the defaults of dump(), so a value reads the same whether it comes from here or from
  // write_json.
  void value(const Json& v) { serializer_.dump(v, false, false, 0); }
  // A member name and its colon. Field names are nearly always plain
  // words, written as they are; others go through the escaping writer.
  void key(const std::string& name) {
    // The cast matters where char is signed: the UTF-8 bytes of "é", 0xC3 and 0xA9, would be
    // negative there and count as control characters. As unsigned values they pass, and the name
    // is written as it is. A name such as a"b fails the test and is escaped.
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
    });
    if (plain) {
      raw("\"");
      raw(name);
      raw("\":");
    } else {
      // The serializer writes the quotes of a string itself, so just the colon is left to add.
      value(Json(name));
      raw(":");
    }
  }
  // {"fields":{...},"hash":"..."[,"type":"..."]}, the fields in key order.
  void grain(const DeserializedGrain& g, bool with_type) {
    // The members are written by hand in byte order (fields, hash, type), the order a Json object
    // would give them. A new member has to go in at its sorted place to keep the output uniform.
    raw("{\"fields\":{");
    bool first = true;
    for (const auto& [name, v] : g.fields) {
      if (!first) raw(",");
      first = false;
      key(name);
      value(v);
    }
    raw("},\"hash\":\"");
    raw(g.hash.to_string());
    raw("\"");
    if (with_type) {
      raw(",\"type\":\"");
      raw(orrindb_core::as_str(g.grain_type));
      raw("\"");
    }
    raw("}");
  }
  // Leaves the writer's text moved from, so it must be the last call on it.
  std::string take() { return std::move(text_); }

 private:
  // Must stay declared before serializer_: members are built in declaration order, and the
  // serializer's adapter refers to this string for as long as it lives.
  std::string text_;
  nlohmann::detail::serializer<Json> serializer_;
};

// Writer failures (text that is not UTF-8) as the writer describes them.
template <class F>
Rendered with_writer(F&& write) {
  // Each call gets a fresh JsonText. When the writer throws halfway, the partial text goes away
  // with it and just the message is returned.
  try {
    JsonText out;
    std::forward<F>(write)(out);
    return out.take();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// An empty list gives "[]".
Rendered grain_list(const std::vector<DeserializedGrain>& grains) {
  return with_writer([&](JsonText& out) {
    out.raw("[");
    for (size_t i = 0; i < grains.size(); ++i) {
      if (i) out.raw(",");
      out.grain(grains[i], true);
    }
    out.raw("]");
  });
}

// A field that get_str() yields no text for is written as null, so the member is present in the
// answer either way.
Json text_or_null(const DeserializedGrain& g, std::string_view name) {
  auto s = g.get_str(name);
  return s ? Json(std::string(*s)) : Json(nullptr);
}

constexpr std::string_view kNoLegMessage =
    "search() needs a text or vector leg: this file has the BM25 index off (index_text=False) and no embedder "
    "installed \u2014 reopen with index_text=True, or call set_embedder()/set_embedder_command()";

}  // namespace

PyObject* latest(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.latest", args, kwargs, {"subject", "relation", "ns"}, 2);
  const std::string subject = a.text(0);
  const std::string relation = a.text(1);
  const auto ns = a.optional_text(2);
  // One check after all the reads is enough. A null return is how a C function tells Python that
  // an exception is set, so nothing after this line may run with half-read arguments.
  if (!a.ok()) return nullptr;
  // Refers to the parsed argument or to the memory's own namespace without a copy; both outlive
  // the without_gil call below.
  const std::string& space = ns ? *ns : memory.ns();
  // Three outcomes leave the lambda: no value when there is no current grain, an error text, or
  // the JSON. The choice of None is carried out this way because none() belongs under the
  // interpreter lock, which is not held inside.
  std::optional<Rendered> text = without_gil([&]() -> std::optional<Rendered> {
    auto head = memory.with_store([&](OrrinDB& s) { return s.latest(space, subject, relation); });
    if (!head) return std::unexpected(head.error().to_string());
    // `head` has two layers: the outer one says whether the read worked, the inner one whether it
    // found a grain. Hence the double dereference below.
    if (!*head) return std::nullopt;
    return with_writer([&](JsonText& out) { out.grain(**head, false); });
  });
  if (!text) return none();
  return to_python(*text);
}

PyObject* recall(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.recall", args, kwargs, {"subject", "relation", "k", "ns"}, 1);
  const std::string subject = a.text(0);
  const auto relation = a.optional_text(1);
  const uint64_t k = a.count_or(2, 16);
  const auto ns = a.optional_text(3);
  if (!a.ok()) return nullptr;
  const std::string& space = ns ? *ns : memory.ns();
  return to_python(without_gil([&] {
    // with_store has returned before render starts, so other threads can use the store while a
    // long list is being written.
    auto grains = memory.with_store([&](OrrinDB& s) { return s.recall(space, subject, relation, k); });
    return render(grains, grain_list);
  }));
}

PyObject* search(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.search", args, kwargs, {"query", "subject", "relation", "k", "ns"}, 1);
  const std::string query = a.text(0);
  const auto subject = a.optional_text(1);
  const auto relation = a.optional_text(2);
  const uint64_t k = a.count_or(3, 10);
  const auto ns = a.optional_text(4);
  if (!a.ok()) return nullptr;
  const std::string& space = ns ? *ns : memory.ns();
  // Without a text or vector leg the recall could only ever answer from
  // structure, which is recall()'s work: refuse before asking the store.
  const auto has_leg = without_gil([&] {
    // The trailing return type wraps the plain bool in a Result, the shape the other reads give
    // with_store. The caller then tells a failed read (no value) from a store without a leg
    // (false), and raises a different message for each.
    return memory.with_store(
        [](OrrinDB& s) -> orrindb_core::Result<bool> { return s.text_index() || s.has_embedder(); });
  });
  if (!has_leg) return raise_value_error(has_leg.error());
  if (!*has_leg) return raise_value_error(kNoLegMessage);
  return to_python(without_gil([&] {
    auto grains = memory.with_store([&](OrrinDB& s) {
      // The default tuning is used as it stands; the Python method has no argument for it. The
      // store takes the query after subject and relation, unlike the Python argument order.
      return s.recall_hybrid_tuned(space, subject, relation, query, k, orrindb_store::RecallTuning{});
    });
    return render(grains, grain_list);
  }));
}

PyObject* nearest(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.nearest", args, kwargs, {"text", "subject", "relation", "k", "ns"}, 1);
  const std::string text = a.text(0);
  const auto subject = a.optional_text(1);
  const auto relation = a.optional_text(2);
  const uint64_t k = a.count_or(3, 5);
  const auto ns = a.optional_text(4);
  if (!a.ok()) return nullptr;
  const std::string& space = ns ? *ns : memory.ns();
  // A store call may end in a Python embedder, which takes the interpreter lock while the store
  // mutex is held. Holding that lock here while waiting for the mutex could deadlock with another
  // thread.
  return to_python(without_gil([&] {
    auto hits =
        memory.with_store([&](OrrinDB& s) { return s.nearest_semantic(space, subject, relation, text, k); });
    return render(hits, [](const std::vector<std::pair<Hash, float>>& list) {
      Json out = Json::array();
      for (const auto& [hash, similarity] : list) {
        // Widened before writing, so 0.8f reads 0.800000011920929.
        out.push_back(Json{{"hash", hash_json(hash)}, {"similarity", static_cast<double>(similarity)}});
      }
      return out;
    });
  }));
}

PyObject* history(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.history", args, kwargs, {"subject", "relation", "ns"}, 2);
  const std::string subject = a.text(0);
  const std::string relation = a.text(1);
  const auto ns = a.optional_text(2);
  if (!a.ok()) return nullptr;
  const std::string& space = ns ? *ns : memory.ns();
  return to_python(without_gil([&] {
    auto chain = memory.with_store([&](OrrinDB& s) { return s.history(space, subject, relation); });
    return render(chain, [](const std::vector<orrindb_store::HistoryEntry>& entries) {
      Json out = Json::array();
      for (const auto& e : entries) {
        Json o = Json::object();
        o["confidence"] = e.confidence;
        o["created_at"] = e.created_at;
        o["hash"] = hash_json(e.hash);
        o["object"] = e.object;
        // An entry that nothing has replaced still carries the member, as null, so readers can
        // test it without checking for its presence.
        o["superseded_by"] = e.superseded_by ? hash_json(*e.superseded_by) : Json(nullptr);
        out.push_back(std::move(o));
      }
      return out;
    });
  }));
}

PyObject* provenance(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.provenance", args, kwargs, {"source_hash"}, 1);
  const std::string source_text = a.text(0);
  if (!a.ok()) return nullptr;
  std::string_view source = source_text;
  // The prefix is optional and taken off once: "sha256:ab12" and "ab12" both go on as "ab12". The
  // match is case-sensitive, and from_hex judges whatever remains.
  if (source.starts_with("sha256:")) source.remove_prefix(7);
  auto hash = Hash::from_hex(source);
  if (!hash) return raise_value_error(hash.error());
  return to_python(without_gil([&] {
    auto grains = memory.with_store([&](OrrinDB& s) { return s.grains_derived_from(*hash); });
    return render(grains, [](const std::vector<DeserializedGrain>& list) {
      Json out = Json::array();
      for (const auto& g : list) {
        Json o = Json::object();
        o["hash"] = hash_json(g.hash);
        // These three texts are looked up by name among the grain's fields, and a grain type
        // without them still gets its entry, with nulls.
        o["object"] = text_or_null(g, "object");
        o["relation"] = text_or_null(g, "relation");
        o["subject"] = text_or_null(g, "subject");
        o["type"] = std::string(orrindb_core::as_str(g.grain_type));
        out.push_back(std::move(o));
      }
      return out;
    });
  }));
}

PyObject* stats(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.stats", args, kwargs, {}, 0);
  if (!a.ok()) return nullptr;
  return to_python(without_gil([&] {
    auto counts = memory.with_store([](OrrinDB& s) { return s.stats(); });
    return render(counts, [](const orrindb_store::StoreStats& c) {
      // A braced list in which each element is a pair starting with a string becomes a JSON object
      // and not an array. Adding an element of another shape would silently change the result to
      // an array.
      return Json{{"current", c.current}, {"events_indexed", c.events_indexed}, {"grains", c.grains},
                  {"ops", c.ops},         {"terms", c.terms},                   {"triples", c.triples}};
    });
  }));
}

PyObject* verify(const Memory& memory, PyObject* args, PyObject* kwargs) {
  Args a("OrrinDB.verify", args, kwargs, {}, 0);
  if (!a.ok()) return nullptr;
  return to_python(without_gil([&] {
    auto report = memory.with_store([](OrrinDB& s) { return s.verify(); });
    // A read that worked but found damage is turned into an error here, so a JSON answer from
    // verify() means that the check passed. That is why the answer below leaves out the mismatch
    // and undecodable counts.
    if (report && !report->passed()) {
      // Rendered is named because the lambda's return type is deduced: this return and the one
      // from render must have exactly the same type.
      return Rendered(std::unexpected(
          orrindb_core::OrrinDbError::storage("verification failed: integrity=" + report->integrity +
                                              " mismatches=" + std::to_string(report->mismatches) +
                                              " undecodable=" + std::to_string(report->undecodable))
              .to_string()));
    }
    return render(report, [](const orrindb_store::VerifyReport& r) {
      return Json{{"grains", r.grains}, {"integrity", r.integrity}};
    });
  }));
}

}  // namespace orrindb_py
