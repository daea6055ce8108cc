// A short tour of the engine layers built so far: SQL text in and out,
// values and records, and the built-in functions.
#include <cstdio>
#include <string>
#include <vector>

#include "quarn_core/functions/printf.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/json/json_functions.h"
#include "quarn_core/time/date_time_functions.h"
#include "quarn_core/value.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

using namespace quarn_core;

static void section(const char* title) { std::printf("\n== %s\n", title); }

int main() {
  std::printf("Quarn engine demo\n");

  section("SQL parsed into a syntax tree and written back");
  const char* sql =
      "select n.id, upper(body) as b from notes n where (id + 1) * 2 > 10 order by 1 desc limit 5;"
      "create table notes(id integer primary key, body text not null, tags json);"
      "selec oops";
  quarn_parser::parser::Parser parser(sql);
  for (;;) {
    auto cmd = parser.next_cmd();
    if (!cmd) {
      std::printf("error: %s\n", cmd.error().to_string().c_str());
      break;
    }
    if (!*cmd) break;
    auto text = quarn_parser::ast::to_sql((*cmd)->stmt);
    std::printf("%s\n", text ? text->c_str() : "(not writable)");
  }

  section("Values and the record format");
  std::vector<Value> row = {Value::integer(42), Value::real(0.1 + 0.2), Value::text("hello"),
                            Value::null()};
  auto rec = ImmutableRecord::from_values(row);
  if (rec) {
    std::printf("record of %zu columns in %zu bytes:", rec->column_count(), rec->get_payload().size());
    for (uint8_t b : rec->get_payload()) std::printf(" %02x", b);
    std::printf("\n");
    for (size_t i = 0; i < rec->column_count(); ++i) {
      auto v = rec->get_value(i);
      std::printf("  column %zu: %s\n", i, v ? v->to_string().c_str() : "?");
    }
  }

  section("Functions");
  std::vector<ValueRef> pf = {ValueRef::text("%-8s|%08.3f|%,d"), ValueRef::text("memory"),
                              ValueRef::real(3.14159), ValueRef::integer(1234567)};
  auto printed = functions::exec_printf(pf);
  std::printf("printf: %s\n", printed ? printed->to_string().c_str() : "?");
  std::vector<ValueRef> dt = {ValueRef::text("2026-12-14 13:52:26"), ValueRef::text("+1 month"),
                              ValueRef::text("start of month")};
  std::printf("datetime: %s\n", time::exec_datetime_general(dt, "datetime").to_string().c_str());
  std::vector<ValueRef> obj = {ValueRef::text("kind"), ValueRef::text("fact"), ValueRef::text("score"),
                               ValueRef::real(0.75)};
  auto j = json::json_object(obj);
  std::printf("json_object: %s\n", j ? j->to_string().c_str() : "?");
  return 0;
}
