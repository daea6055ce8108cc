#pragma once
// Stored tables made from CREATE TABLE text for catalog tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "parse_helpers.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/create_table.h"

namespace quarn_test {

// create_table over the parsed statement, or its error.
inline quarn_core::Result<quarn_core::schema::BTreeTable> table_from(std::string_view sql, int64_t root = 2) {
  qast::Stmt st = parse_stmt(sql);
  const auto* ct = st.as<qast::Stmt::CreateTable>();
  if (!ct) return quarn_core::Err(quarn_core::TolveError::internal("not CREATE TABLE: " + std::string(sql)));
  return quarn_core::schema::create_table(ct->tbl_name.name.value, ct->body, root);
}

// The table, failing the test when create_table refuses it.
inline quarn_core::schema::BTreeTable table(std::string_view sql) {
  auto t = table_from(sql);
  if (!t) {
    ADD_FAILURE() << sql << ": " << t.error().to_string();
    return {};
  }
  return std::move(*t);
}

// The key sets as "name,name pk|u" texts joined by "; ".
inline std::string key_sets(const quarn_core::schema::BTreeTable& t) {
  std::string out;
  for (const auto& s : t.unique_sets) {
    if (!out.empty()) out += "; ";
    for (size_t i = 0; i < s.columns.size(); ++i) {
      out += (i ? "," : "") + s.columns[i].first;
      if (s.columns[i].second == qast::SortOrder::Desc) out += " desc";
    }
    out += s.is_primary_key ? " pk" : " u";
  }
  return out;
}

}  // namespace quarn_test
