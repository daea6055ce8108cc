/*
 * Each case's query is parsed without parameters and goes one of two ways: an error is compared as
 * whole text, while a parsed query is flattened to JSON and compared part by part with a recursive
 * subset match. The flattening sets every part the comparison loop can ask for, so the loop
 * indexes the result without checking. A case that fails is reported and the loop goes on to the
 * next one.
 */
#pragma once
// Runs the table of parser cases kept in tests/orrindb-cal/data: each case is
// a query and either the exact error message or a subset of the parsed
// query's JSON form (statement, pipeline, WITH options, LET bindings, user
// variables, warning texts).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "orrindb-cal/src/ast_json.h"
#include "orrindb-cal/src/parser.h"
#include "tests/test_paths.h"

namespace orrindb_cal::testing {

// Every member of `want` is in `got` with a matching value; arrays match
// element by element and must have the same length.
inline bool json_subset(const nlohmann::json& want, const nlohmann::json& got, std::string& where) {
  // The path in `where` grows from the inside out as failed calls return: wanting {"a":[{"b":1}]}
  // but getting {"a":[{}]} gives "a.0.missing member b". A plain value mismatch adds no text of
  // its own, so its path ends in a dot.
  if (want.is_object()) {
    if (!got.is_object()) return false;
    for (auto it = want.begin(); it != want.end(); ++it) {
      // This test has to come first, because indexing a const json object with an absent key is
      // undefined.
      if (!got.contains(it.key())) {
        where = "missing member " + it.key();
        return false;
      }
      if (!json_subset(it.value(), got[it.key()], where)) {
        where = it.key() + "." + where;
        return false;
      }
    }
    return true;
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) {
      where = "array length";
      return false;
    }
    for (size_t i = 0; i < want.size(); ++i)
      if (!json_subset(want[i], got[i], where)) {
        where = std::to_string(i) + "." + where;
        return false;
      }
    return true;
  }
  if (want.is_number() && got.is_number()) return want.get<double>() == got.get<double>();
  return want == got;
}

inline nlohmann::json query_json(const CalQuery& q) {
  nlohmann::json j;
  j["statement"] = to_json_value(q.statement);
  // Set to an array up front so that a query without stages gives [] and not null, which a case
  // wanting [] would not match.
  j["pipeline"] = nlohmann::json::array();
  for (const auto& p : q.pipeline) j["pipeline"].push_back(to_json_value(p));
  j["with_options"] = nlohmann::json::array();
  for (const auto& o : q.with_options) j["with_options"].push_back(to_json_value(o));
  j["format"] = q.format ? to_json_value(*q.format) : nlohmann::json(nullptr);
  j["user_vars"] = q.user_vars;
  j["warnings"] = nlohmann::json::array();
  for (const auto& w : q.warnings) j["warnings"].push_back(w.to_string());
  j["let"] = nlohmann::json::array();
  for (const auto& b : q.let_bindings) {
    // Indexed by the enum's numeric value, so this order must follow that of the extractor
    // enumerators.
    static constexpr const char* names[] = {"subjects", "objects", "hashes"};
    j["let"].push_back({{"name", b.name}, {"extractor", names[static_cast<int>(b.extractor)]},
                        {"statement", to_json_value(*b.statement)}});
  }
  return j;
}

inline void run_parser_cases(const std::string& file) {
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/orrindb-cal/data/" + file);
  ASSERT_TRUE(in) << file;
  const nlohmann::json cases = nlohmann::json::parse(in);
  for (const auto& c : cases) {
    const std::string query = c["query"];
    SCOPED_TRACE(query.size() > 300 ? query.substr(0, 300) + "..." : query);
    auto r = parse_with_params(query);
    if (c.contains("error")) {
      if (r) {
        ADD_FAILURE() << "parsed: " << query_json(*r).dump();
        continue;
      }
      EXPECT_EQ(r.error().to_string(), c["error"].get<std::string>());
      continue;
    }
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      continue;
    }
    const nlohmann::json got = query_json(*r);
    for (const char* part : {"statement", "pipeline", "with_options", "format", "user_vars", "warnings", "let"}) {
      // A part the case leaves out is not compared; a case holding only a query just demands that
      // it parses.
      if (!c.contains(part)) continue;
      std::string where;
      EXPECT_TRUE(json_subset(c[part], got[part], where))
          << part << " differs at " << where << "\nwant " << c[part].dump() << "\ngot  " << got[part].dump();
    }
  }
}

}  // namespace orrindb_cal::testing
