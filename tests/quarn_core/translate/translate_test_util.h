/*
 * Turns SQL text into a loaded schema by way of a short-lived database file, then hands out table
 * references built on it. A failed read or load is recorded as a test failure and leaves schema
 * null, so joined may be called only after the constructor has succeeded.
 */
#pragma once
// Catalogs for compiler tests: the schema of a database file that the
// sqlite3 command made from the given SQL, and joined tables over it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "../parse_helpers.h"
#include "../schema_file_harness.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/table_references.h"

namespace quarn_test {

struct TableFixture {
  std::shared_ptr<quarn_core::schema::Schema> schema;

  explicit TableFixture(const std::string& sql) {
    // The process id and the counter together give each fixture its own file name, so test
    // processes running side by side, or several fixtures in one process, do not collide.
    static std::atomic<int> counter{0};
    const std::string path = make_db("translate_fixture_" + std::to_string(getpid()) + "_" +
                                         std::to_string(counter++) + ".db",
                                     sql);
    auto rows = read_schema_rows(path);
    std::remove(path.c_str());
    if (!rows) {
      ADD_FAILURE() << rows.error().to_string();
      return;
    }
    auto s = load_schema(*rows);
    if (!s) {
      ADD_FAILURE() << s.error().to_string();
      return;
    }
    schema = std::make_shared<quarn_core::schema::Schema>(std::move(*s));
  }

  quarn_core::translate::JoinedTable joined(const std::string& name, size_t id,
                                            std::optional<std::string> alias = std::nullopt) const {
    auto t = schema->get_table(name);
    EXPECT_TRUE(t.has_value()) << name;
    return quarn_core::translate::JoinedTable::new_table(*t, alias.value_or(name),
                                                         quarn_parser::ast::TableInternalId(id));
  }
};

}  // namespace quarn_test
