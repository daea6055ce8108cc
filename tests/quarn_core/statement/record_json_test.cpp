// table_columns_json_array and bin_record_json_object: records the sqlite3
// command wrote, read straight from its table page, come out as the JSON
// object sqlite3's json_object makes of the same row; damaged records are
// errors; capture images read back under their table's column names.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/varint.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// The payloads of the cells of a one-page table whose root is `page`, as
// hex, in cell order.
std::vector<std::string> leaf_records(const std::string& path, size_t page, size_t page_size = 4096) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  if (file.size() < page * page_size) return out;
  const uint8_t* p = file.data() + (page - 1) * page_size;
  EXPECT_EQ(p[0], 0x0D) << "not a table leaf";
  const size_t cells = (p[3] << 8) | p[4];
  for (size_t i = 0; i < cells; ++i) {
    size_t at = (p[8 + 2 * i] << 8) | p[9 + 2 * i];
    const auto len = quarn_core::decode_varint(p + at, page_size - at);
    at += len.len;
    at += quarn_core::decode_varint(p + at, page_size - at).len;  // the rowid
    std::string hex;
    for (size_t k = 0; k < len.value; ++k) hex += fmt::format("{:02X}", p[at + k]);
    out.push_back(hex);
  }
  return out;
}

TEST(RecordJson, RecordsSqliteWroteReadAsItsJsonObject) {
  // The JSON writer formats some reals its own way (-0.0, 1e-7): the rows
  // keep to reals both write alike.
  SchemaDb db(
      "CREATE TABLE t(a, b, c, d, \"e f\");"
      "INSERT INTO t VALUES (0, 1, 127, -300, 70000), (1099511627776, -9223372036854775808, 2.5, 1e300, -1.5),"
      " (NULL, 'x', 'it''s \"q\" \\ é', char(9, 10, 1), ''), (0.1, 1e-3, 123456789012.5, 'tail', 8388608);",
      false);
  const std::string expected = db.sqlite(
      "SELECT json_object('a', a, 'b', b, 'c', c, 'd', d, 'e f', \"e f\") FROM t ORDER BY rowid;"
      "SELECT json_object('a', a, 'b', b) FROM t ORDER BY rowid");
  const auto records = leaf_records(db.path, 2);
  ASSERT_EQ(records.size(), 4u);
  db.open();
  std::string ours;
  for (const char* names : {R"(["a","b","c","d","e f"])", R"(["a","b"])"}) {
    for (const auto& r : records) {
      ours += (ours.empty() ? "" : "\n") +
              rows_of(db.conn, fmt::format("SELECT bin_record_json_object('{}', X'{}')", names, r));
    }
  }
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(rows_of(db.conn, "SELECT table_columns_json_array('T')"), R"(["a","b","c","d","e f"])");
}

TEST(RecordJson, ArgumentsAndDamagedRecords) {
  SchemaDb db("CREATE TABLE t(a, b);");
  const struct {
    const char* call;
    const char* want;
  } cases[] = {
      {"table_columns_json_array('nope')", "error: Invalid argument supplied: table_columns_json_array: table nope doesn't exists"},
      {"table_columns_json_array(5)", "error: Invalid argument supplied: table_columns_json_array: function argument must be of type TEXT"},
      // (1, 'x') and (1, X'AB', 'x').
      {"bin_record_json_object('[\"a\",\"b\"]', X'03010F0178')", R"({"a":1,"b":"x"})"},
      {"bin_record_json_object('[\"a\"]', X'03010F0178')", R"({"a":1})"},
      {"bin_record_json_object('[]', X'03010F0178')", "{}"},
      {"bin_record_json_object('{\"a\":1}', X'03010F0178')", "{}"},
      {"bin_record_json_object('[\"a\",\"b\",\"c\"]', X'03010F0178')",
       "error: Invalid argument supplied: bin_record_json_object: binary record has fewer columns than specified in "
       "the columns argument"},
      {"bin_record_json_object('[\"a\",\"b\"]', X'04010E0F01AB78')",
       "error: Invalid argument supplied: bin_record_json_object: formatting of BLOB values stored in binary record "
       "is not supported"},
      {"bin_record_json_object('[\"a\"]', X'04010E0F01AB78')", R"({"a":1})"},
      {"bin_record_json_object('[\"a\"]', NULL)", "NULL"},
      {"bin_record_json_object('[\"a\"]', 'x')",
       "error: Invalid argument supplied: bin_record_json_object: function arguments must be of type TEXT and BLOB "
       "correspondingly"},
      {"bin_record_json_object(NULL, X'0101')",
       "error: Invalid argument supplied: bin_record_json_object: function arguments must be of type TEXT and BLOB "
       "correspondingly"},
      {"bin_record_json_object('[1]', X'020101')",
       "error: Invalid argument supplied: bin_record_json_object: column names must be TEXT"},
      {"bin_record_json_object('[\"a\"', X'020101')", "error: Parse error: Unexpected end of input"},
      // Damaged records: no header, a header size that runs out, one past
      // the record or shorter than itself, a serial type running past the
      // header, a body shorter than its type.
      {"bin_record_json_object('[\"a\"]', X'')", "error: Corrupt database: Invalid varint"},
      {"bin_record_json_object('[\"a\"]', X'8181')", "error: Corrupt database: Invalid varint"},
      {"bin_record_json_object('[\"a\"]', X'05')", "error: Corrupt database: Payload too small for indicated header size"},
      {"bin_record_json_object('[\"a\"]', X'00')", "error: Corrupt database: Payload too small for indicated header size"},
      {"bin_record_json_object('[\"a\"]', X'0281')", "error: Corrupt database: Invalid varint"},
      {"bin_record_json_object('[\"a\"]', X'0201')", "error: Corrupt database: Invalid 1-byte int"},
      {"bin_record_json_object('[\"a\"]', X'021B6162')",
       "error: Corrupt database: Invalid String value, length 2 < expected length 7"},
      {"bin_record_json_object('[\"a\"]', X'020A')", "error: Corrupt database: Invalid serial type for integer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_of(db.conn, std::string("SELECT ") + c.call, {.null_text = "NULL"}), c.want) << c.call;
  }
}

// What the two are for: a capture row's images under its table's names.
TEST(RecordJson, CaptureImagesUnderTheirColumnNames) {
  SchemaDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL);");
  const auto& c = db.conn;
  ASSERT_EQ(run(c, "PRAGMA capture_data_changes_conn = 'full'; INSERT INTO t VALUES (1, 'x', 2); "
                   "UPDATE t SET b = 'y'; DELETE FROM t"),
            "");
  EXPECT_EQ(rows_of(c,
                    "SELECT change_type, bin_record_json_object(table_columns_json_array(table_name), before), "
                    "bin_record_json_object(table_columns_json_array(table_name), after) FROM quarn_cdc "
                    "WHERE change_type != 2 ORDER BY change_id",
                    {.null_text = "NULL"}),
            "1|NULL|{\"a\":1,\"b\":\"x\",\"c\":2.0}\n"
            "0|{\"a\":1,\"b\":\"x\",\"c\":2.0}|{\"a\":1,\"b\":\"y\",\"c\":2.0}\n"
            "-1|{\"a\":1,\"b\":\"y\",\"c\":2.0}|NULL");
}

}  // namespace
}  // namespace quarn_test
