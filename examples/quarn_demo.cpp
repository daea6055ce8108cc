// A short tour of the engine layers built so far: SQL text in and out,
// values and records, and the built-in functions.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarn_core/functions/printf.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/json/json_functions.h"
#include "quarn_core/time/date_time_functions.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/pager_factory.h"
#include "quarn_core/value.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

using namespace quarn_core;

static void section(const char* title) { std::printf("\n== %s\n", title); }

// Scans a table B-tree of a database file and prints its rows.
static Result<void> scan_table(const std::string& path, int64_t root) {
  using namespace quarn_core::storage;
  auto io = std::static_pointer_cast<io::IO>(io::UnixIO::new_());
  PagerSetup setup;
  setup.io = io;
  setup.file = QTRY(io->open_file(path, io::OpenFlags::ReadOnly() | io::OpenFlags::NoLock(), false));
  setup.arena_bytes = 1 << 20;
  // The pager takes over the contents of setup; the separate io pointer stays usable for the
  // block_on calls below.
  auto pager = QTRY(open_pager(std::move(setup)));
  auto cursor = QTRY(BTreeCursor::new_(pager, root));
  // The cursor's calls that may need I/O go through block_on, which drives it until the result is
  // ready. The cursor must be rewound before the first has_record; an empty tree then prints no
  // rows.
  QTRY(io::block_on(*io, [&] { return cursor->rewind(); }));
  while (cursor->has_record()) {
    auto rowid = QTRY(io::block_on(*io, [&] { return cursor->rowid(); }));
    const ImmutableRecord* rec = QTRY(io::block_on(*io, [&] { return cursor->record(); }));
    std::printf("  rowid %lld:", static_cast<long long>(rowid.value_or(0)));
    for (size_t i = 0; i < rec->column_count(); ++i) {
      auto v = QTRY(rec->get_value(i));
      std::printf(" [%s]", v.to_string().c_str());
    }
    std::printf("\n");
    QTRY(io::block_on(*io, [&] { return cursor->next(); }));
  }
  return {};
}

int main() {
  std::printf("Quarn engine demo\n");

  section("SQL parsed into a syntax tree and written back");
  // Adjacent literals join into one text of three statements. The last, "selec oops", does not
  // parse, so the loop ends in its error branch rather than at the end of input, where next_cmd
  // gives an empty command.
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
  // In SQLite's record format this row takes 19 bytes: a 5-byte header (its own length and four
  // type codes), then 1 byte for 42, 8 for the real, 5 for the text and none for the null.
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
  // Arguments are matched to the conversions by position. By SQLite's printf rules this gives
  // "memory  |0003.142|1,234,567".
  std::vector<ValueRef> pf = {ValueRef::text("%-8s|%08.3f|%,d"), ValueRef::text("memory"),
                              ValueRef::real(3.14159), ValueRef::integer(1234567)};
  std::printf("printf: %s\n", functions::exec_printf(pf).to_string().c_str());
  // Modifiers apply from left to right: one month on is 2027-01-14 13:52:26, and the start of that
  // month is 2027-01-01 00:00:00.
  std::vector<ValueRef> dt = {ValueRef::text("2026-12-14 13:52:26"), ValueRef::text("+1 month"),
                              ValueRef::text("start of month")};
  std::printf("datetime: %s\n", time::exec_datetime_general(dt, "datetime").to_string().c_str());
  // Names and values alternate, so the four entries make two members: kind with "fact" and score
  // with 0.75.
  std::vector<ValueRef> obj = {ValueRef::text("kind"), ValueRef::text("fact"), ValueRef::text("score"),
                               ValueRef::real(0.75)};
  auto j = json::json_object(obj);
  std::printf("json_object: %s\n", j ? j->to_string().c_str() : "?");

  section("A database file written by the sqlite3 command, read here through the pager and a B-tree cursor");
  const std::string path = "/tmp/quarn_demo.db";
  // A file left by an earlier run would make "create table" fail, and the section would be
  // skipped.
  std::remove(path.c_str());
  std::string cmd = "sqlite3 " + path +
                    " \"create table grains(kind text, body text, score real);"
                    " insert into grains values('fact','the sky is blue',0.9),('event','met Ada',0.5),"
                    "('goal','ship the store',1.0);\" 2>/dev/null";
  // The shell also returns a nonzero status when it cannot find the command. The demo then ends
  // early but still reports success.
  if (std::system(cmd.c_str()) != 0) {
    std::printf("(the sqlite3 command is not installed; skipped)\n");
    return 0;
  }
  std::printf("schema table (page 1):\n");
  // SQLite roots the schema table at page 1. In a new file without auto-vacuum the first table
  // created gets page 2, which is why the second scan can name its root without looking it up in
  // the schema rows.
  if (auto r = scan_table(path, 1); !r) std::printf("error: %s\n", r.error().to_string().c_str());
  std::printf("table grains (page 2):\n");
  if (auto r = scan_table(path, 2); !r) std::printf("error: %s\n", r.error().to_string().c_str());
  std::remove(path.c_str());
  return 0;
}
