/*
 * Checks the parsing of CREATE and ALTER statements by looking into the resulting trees, and the
 * refusal of malformed ones by message. Two helpers parse a single statement and reach into a
 * table body; the tests then take the variant they expect and compare its fields. Accept and
 * reject lists cover shapes whose tree is not inspected. The last test sends table definitions
 * through the SQL writer and back, to show that the text and the tree agree.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace {

using namespace parser_test;
using CC = ast::ColumnConstraint;
using TC = ast::TableConstraint;

// A parse failure is recorded and an empty statement is returned, so the test goes on. Callers
// that look deeper therefore check the as<> pointer before using it, or rely on an input known to
// parse.
ast::Stmt stmt(std::string_view sql) {
  auto c = parse_one(sql);
  EXPECT_TRUE(c) << sql << ": " << (c ? "" : c.error().to_string());
  return c ? std::move(c->stmt) : ast::Stmt{};
}

// The result refers into st, which must stay alive and must not be reassigned while it is used.
// The statement has to be a CREATE TABLE, and one with a column list: for AS SELECT, std::get
// throws.
const ast::CreateTableBody::ColumnsAndConstraints& body_of(const ast::Stmt& st) {
  return std::get<ast::CreateTableBody::ColumnsAndConstraints>(st.as<ast::Stmt::CreateTable>()->body.v);
}

// One large statement covers the column and table constraints together, and the checks then go
// through the columns by position. Inserting a column in the middle shifts all the indexes that
// follow.
TEST(CreateTable, ColumnsAndConstraints) {
  auto st = stmt(
      "CREATE TEMP TABLE IF NOT EXISTS temp.t ("
      " id INTEGER PRIMARY KEY DESC ON CONFLICT REPLACE AUTOINCREMENT,"
      " name VARCHAR(20) NOT NULL ON CONFLICT IGNORE COLLATE nocase UNIQUE,"
      " maybe TEXT NULL CONSTRAINT c1 CHECK (length(maybe) > 0),"
      " d1 DEFAULT -1, d2 DEFAULT (1 + 2), d3 DEFAULT true, d4 DEFAULT x'00', d5 DEFAULT current_time,"
      " g AS (id * 2) STORED, g2 INT GENERATED ALWAYS AS (id) virtual,"
      " p INT REFERENCES parent(a, b) ON DELETE CASCADE ON UPDATE SET NULL MATCH full DEFERRABLE INITIALLY DEFERRED,"
      " q CONSTRAINT dangling,"
      " CONSTRAINT pk PRIMARY KEY (id, name COLLATE binary DESC) ON CONFLICT ABORT,"
      " UNIQUE (name) CHECK (id > 0)"
      " FOREIGN KEY (p) REFERENCES parent NOT DEFERRABLE INITIALLY IMMEDIATE"
      ")");
  const auto* ct = st.as<ast::Stmt::CreateTable>();
  // Guards body_of below, which dereferences the same pointer without a check.
  ASSERT_TRUE(ct);
  EXPECT_TRUE(ct->temporary);
  EXPECT_TRUE(ct->if_not_exists);
  const auto& body = body_of(st);
  // The columns are id, name, maybe, d1 to d5, g, g2, p and q, which makes 12. Stopping here on a
  // mismatch protects the indexing up to 11.
  ASSERT_EQ(body.columns.size(), 12u);
  const auto& id = body.columns[0];
  EXPECT_EQ(id.col_type->name, "INTEGER");
  // DESC, ON CONFLICT REPLACE and AUTOINCREMENT all belong to the one primary-key constraint
  // instead of forming entries of their own.
  const auto& pk = std::get<CC::PrimaryKey>(id.constraints.at(0).constraint.v);
  EXPECT_EQ(pk.order, ast::SortOrder::Desc);
  EXPECT_EQ(pk.conflict_clause, ast::ResolveType::Replace);
  EXPECT_TRUE(pk.auto_increment);
  const auto& name = body.columns[1];
  // NOT NULL, COLLATE and UNIQUE are three entries in written order; the ON CONFLICT IGNORE is
  // folded into the first.
  ASSERT_EQ(name.constraints.size(), 3u);
  EXPECT_FALSE(std::get<CC::NotNull>(name.constraints[0].constraint.v).nullable);
  EXPECT_EQ(std::get<CC::NotNull>(name.constraints[0].constraint.v).conflict_clause, ast::ResolveType::Ignore);
  EXPECT_EQ(std::get<CC::Collate>(name.constraints[1].constraint.v).collation_name.value, "nocase");
  const auto& maybe = body.columns[2];
  // A bare NULL is stored as the same NotNull alternative with nullable set to true, so code that
  // looks for NOT NULL has to test the flag and not just the alternative.
  EXPECT_TRUE(std::get<CC::NotNull>(maybe.constraints[0].constraint.v).nullable);
  // The name given by CONSTRAINT c1 attaches to the CHECK that follows it, not to the NULL before
  // it.
  EXPECT_EQ(maybe.constraints[1].name->value, "c1");
  // Renders the default expression of column i. The first constraint must be a DEFAULT, which
  // holds for columns 3 to 7.
  auto default_of = [&](size_t i) { return sx(*std::get<CC::Default>(body.columns[i].constraints.at(0).constraint.v).expr); };
  // DEFAULT right after the column name must not be swallowed as a type name, so d1 has no type.
  EXPECT_FALSE(body.columns[3].col_type);
  // The sign is a unary operator over the literal 1, not part of the number.
  EXPECT_EQ(default_of(3), "(neg 1)");
  // Parentheses survive as their own node, so a writer can print them again.
  EXPECT_EQ(default_of(4), "(paren (+ 1 2))");
  EXPECT_EQ(default_of(5), "TRUE");
  EXPECT_EQ(default_of(6), "x'00'");
  EXPECT_EQ(default_of(7), "CURRENT_TIME");
  // STORED and virtual are recognised in either case, and with or without GENERATED ALWAYS in
  // front.
  EXPECT_EQ(std::get<CC::Generated>(body.columns[8].constraints[0].constraint.v).typ, ast::GeneratedColumnType::Stored);
  EXPECT_EQ(std::get<CC::Generated>(body.columns[9].constraints[0].constraint.v).typ, ast::GeneratedColumnType::Virtual);
  const auto& fk = std::get<CC::ForeignKey>(body.columns[10].constraints[0].constraint.v);
  EXPECT_EQ(fk.clause.tbl_name.value, "parent");
  EXPECT_EQ(fk.clause.columns.size(), 2u);
  // ON DELETE, ON UPDATE and MATCH are kept as a list in written order, so the indexes below
  // follow the statement.
  ASSERT_EQ(fk.clause.args.size(), 3u);
  EXPECT_EQ(std::get<ast::RefArg::OnDelete>(fk.clause.args[0].v).act, ast::RefAct::Cascade);
  EXPECT_EQ(std::get<ast::RefArg::OnUpdate>(fk.clause.args[1].v).act, ast::RefAct::SetNull);
  EXPECT_EQ(std::get<ast::RefArg::Match>(fk.clause.args[2].v).name.value, "full");
  EXPECT_TRUE(fk.defer_clause->deferrable);
  EXPECT_EQ(fk.defer_clause->init_deferred, ast::InitDeferredPred::InitiallyDeferred);
  EXPECT_TRUE(body.columns[11].constraints.empty());  // a trailing CONSTRAINT name leaves no trace

  // The statement puts commas before the first two constraints and plain spaces before CHECK and
  // FOREIGN KEY, and still has to give four entries.
  ASSERT_EQ(body.constraints.size(), 4u);
  EXPECT_EQ(body.constraints[0].name->value, "pk");
  const auto& tpk = std::get<TC::PrimaryKey>(body.constraints[0].constraint.v);
  EXPECT_EQ(tpk.columns.size(), 2u);
  EXPECT_EQ(tpk.conflict_clause, ast::ResolveType::Abort);
  EXPECT_TRUE(std::holds_alternative<TC::Unique>(body.constraints[1].constraint.v));
  EXPECT_TRUE(std::holds_alternative<TC::Check>(body.constraints[2].constraint.v));
  const auto& tfk = std::get<TC::ForeignKey>(body.constraints[3].constraint.v);
  // NOT DEFERRABLE is kept as a clause with the flag off. That differs from writing nothing, where
  // no clause would be expected.
  EXPECT_FALSE(tfk.defer_clause->deferrable);
  EXPECT_EQ(tfk.defer_clause->init_deferred, ast::InitDeferredPred::InitiallyImmediate);
}

// Table options keep the words as they were typed, and the option list tolerates stray commas,
// even with no option beside them.
TEST(CreateTable, OptionsAndAsSelect) {
  auto st = stmt("CREATE TABLE t(a INT PRIMARY KEY) WITHOUT ROWID, STRICT");
  EXPECT_EQ(body_of(st).options.without_rowid_text, "WITHOUT ROWID");
  EXPECT_EQ(body_of(st).options.strict_text, "STRICT");
  st = stmt("CREATE TABLE t(a INT PRIMARY KEY) without rowid");
  // Lower case is preserved, so the text can be written back as the user spelled it.
  EXPECT_EQ(body_of(st).options.without_rowid_text, "without rowid");
  for (std::string_view ok : {"CREATE TABLE t(a)", "CREATE TABLE t(a) ,", "CREATE TABLE t(a INT) STRICT,",
                              "CREATE TABLE t(a INT), STRICT", "CREATE TABLE t(a) ,,"})
    EXPECT_EQ(error_of(ok), "OK") << ok;
  // The WITH is part of the select behind AS, so it is looked up on the select and not on the
  // table statement.
  st = stmt("CREATE TABLE t AS WITH c AS (SELECT 1) SELECT * FROM c");
  const auto& as = std::get<ast::CreateTableBody::AsSelect>(st.as<ast::Stmt::CreateTable>()->body.v);
  EXPECT_TRUE(as.select.with);
}

// Exercises the optional parts of CREATE INDEX in one statement, then both kinds of view.
TEST(CreateIndexAndView, Forms) {
  // The USING clause stands between the table name and the column list. The rejected shapes below
  // include it after the list.
  auto st = stmt("CREATE UNIQUE INDEX IF NOT EXISTS main.i ON t USING fts (a COLLATE nocase DESC, b + 1) "
                 "WITH (k = 1, m = 'x') WHERE a > 0");
  const auto* ci = st.as<ast::Stmt::CreateIndex>();
  ASSERT_TRUE(ci);
  EXPECT_TRUE(ci->unique);
  EXPECT_TRUE(ci->if_not_exists);
  // The database qualifies the index name. The table is a plain name, and a qualified table is
  // among the rejected shapes.
  EXPECT_EQ(ci->idx_name.db_name->value, "main");
  EXPECT_EQ(ci->tbl_name.value, "t");
  EXPECT_EQ(ci->using_->value, "fts");
  EXPECT_EQ(ci->columns.size(), 2u);
  // The parameters are pairs of name and value in written order, so the second pair is m.
  ASSERT_EQ(ci->with_clause.size(), 2u);
  EXPECT_EQ(ci->with_clause[1].first.value, "m");
  EXPECT_TRUE(ci->where_clause);
  // An empty WITH () is accepted and gives the same empty list as no clause. Reading through the
  // temporary is fine because it lives until the end of the full expression.
  EXPECT_TRUE(stmt("CREATE INDEX i ON t(a) WITH ()").as<ast::Stmt::CreateIndex>()->with_clause.empty());

  st = stmt("CREATE TEMP VIEW IF NOT EXISTS v(x, y) AS SELECT 1, 2");
  const auto* cv = st.as<ast::Stmt::CreateView>();
  ASSERT_TRUE(cv);
  EXPECT_TRUE(cv->temporary);
  EXPECT_EQ(cv->columns.size(), 2u);
  // The materialized view takes a repeated column name and two names for one result column. An
  // ordinary view refuses both, as the error cases below show.
  st = stmt("CREATE MATERIALIZED VIEW mv(a, a) AS SELECT 1");
  EXPECT_EQ(st.as<ast::Stmt::CreateMaterializedView>()->columns.size(), 2u);
}

TEST(AlterTable, Forms) {
  // Parses one statement and returns its body by value, since st ends with the lambda. For
  // anything but an ALTER TABLE the body is default-constructed, and the std::get at the call then
  // fails unless that happens to be the wanted alternative.
  auto body = [](std::string_view sql) -> ast::AlterTableBody {
    auto st = stmt(sql);
    auto* a = st.as<ast::AlterTable>();
    return a ? a->body : ast::AlterTableBody{};
  };
  EXPECT_EQ(std::get<ast::AlterTableBody::RenameTo>(body("ALTER TABLE t RENAME TO u").v).name.value, "u");
  auto st = stmt("ALTER TABLE main.t RENAME TO u");
  EXPECT_EQ(st.as<ast::AlterTable>()->name.db_name->value, "main");
  // The word COLUMN is optional after RENAME, ADD and DROP, so both spellings must give the same
  // tree. After ALTER it is required, which an error case checks.
  for (std::string_view sql : {"ALTER TABLE t RENAME COLUMN a TO b", "ALTER TABLE t RENAME a TO b"}) {
    // Copied by value on purpose: body() returns a temporary, and a reference into it would dangle
    // after this line.
    const auto rc = std::get<ast::AlterTableBody::RenameColumn>(body(sql).v);
    EXPECT_EQ(rc.old.value + ">" + rc.new_.value, "a>b") << sql;
  }
  for (std::string_view sql : {"ALTER TABLE t ADD COLUMN c INTEGER", "ALTER TABLE t ADD c INTEGER"})
    EXPECT_EQ(std::get<ast::AlterTableBody::AddColumn>(body(sql).v).def.col_name.value, "c") << sql;
  for (std::string_view sql : {"ALTER TABLE t DROP COLUMN c", "ALTER TABLE t DROP c"})
    EXPECT_EQ(std::get<ast::AlterTableBody::DropColumn>(body(sql).v).name.value, "c") << sql;
  // The new side is a whole column definition, name and type, while the old side is just a name.
  // This is what separates it from RENAME COLUMN.
  const auto ac = std::get<ast::AlterTableBody::AlterColumn>(body("ALTER TABLE t ALTER COLUMN c TO c2 TEXT").v);
  EXPECT_EQ(ac.old.value, "c");
  EXPECT_EQ(ac.new_.col_name.value, "c2");
}

// The first trigger holds one command of each form the body allows, so the checks below go by
// command index. The two short ones cover the AFTER and the missing timing.
TEST(CreateTrigger, Forms) {
  auto st = stmt(
      "CREATE TEMP TRIGGER IF NOT EXISTS main.tr INSTEAD OF UPDATE OF a, b ON v FOR EACH ROW WHEN new.a > 0 BEGIN "
      "INSERT OR IGNORE INTO log(x) VALUES (new.a) ON CONFLICT (x) DO NOTHING; "
      "REPLACE INTO log SELECT 1; "
      "UPDATE OR FAIL t SET a = 1 FROM u WHERE t.id = u.id; "
      "DELETE FROM t WHERE a = old.a; "
      "WITH c AS (SELECT 1) SELECT * FROM c; "
      "VALUES (1); "
      "END");
  const auto* tr = st.as<ast::Stmt::CreateTrigger>();
  ASSERT_TRUE(tr);
  EXPECT_TRUE(tr->temporary);
  EXPECT_TRUE(tr->if_not_exists);
  EXPECT_EQ(tr->time, ast::TriggerTime::InsteadOf);
  // The column list of UPDATE OF is stored with the event itself.
  EXPECT_EQ(std::get<ast::TriggerEvent::UpdateOf>(tr->event.v).columns.size(), 2u);
  EXPECT_TRUE(tr->for_each_row);
  EXPECT_EQ(sx(**tr->when_clause), "(> new.a 0)");
  // The count must be right before the indexes 0 to 5 are used. Each command ends in a semicolon,
  // the last one included.
  ASSERT_EQ(tr->commands.size(), 6u);
  const auto& ins = std::get<ast::TriggerCmd::Insert>(tr->commands[0].v);
  EXPECT_EQ(ins.or_conflict, ast::ResolveType::Ignore);
  EXPECT_EQ(ins.col_names.size(), 1u);
  // The ON CONFLICT ... DO NOTHING at the end is separate from the OR IGNORE at the start, and a
  // single insert may carry both.
  EXPECT_TRUE(ins.upsert);
  // REPLACE INTO has no command type of its own; it is an insert whose conflict action is Replace.
  EXPECT_EQ(std::get<ast::TriggerCmd::Insert>(tr->commands[1].v).or_conflict, ast::ResolveType::Replace);
  EXPECT_EQ(std::get<ast::TriggerCmd::Update>(tr->commands[2].v).or_conflict, ast::ResolveType::Fail);
  EXPECT_TRUE(std::get<ast::TriggerCmd::Update>(tr->commands[2].v).from);
  EXPECT_TRUE(std::get<ast::TriggerCmd::Delete>(tr->commands[3].v).where_clause);
  // A WITH in front of a trigger's select is kept on that select.
  EXPECT_TRUE(std::get<ast::TriggerCmd::Select>(tr->commands[4].v).select.with);
  st = stmt("CREATE TRIGGER t AFTER DELETE ON x BEGIN SELECT 1; END");
  EXPECT_EQ(st.as<ast::Stmt::CreateTrigger>()->time, ast::TriggerTime::After);
  EXPECT_TRUE(std::holds_alternative<ast::TriggerEvent::Delete>(st.as<ast::Stmt::CreateTrigger>()->event.v));
  st = stmt("CREATE TRIGGER t INSERT ON x BEGIN SELECT 1; END");
  // With no BEFORE, AFTER or INSTEAD OF the timing stays empty, so code that reads the tree has to
  // choose the default itself.
  EXPECT_FALSE(st.as<ast::Stmt::CreateTrigger>()->time);
}

// Covers three statements whose clauses are looser than a table's: module arguments kept as raw
// text, domain clauses in free order, and sequence options that may repeat.
TEST(CreateVirtualDomainSequence, Forms) {
  auto st = stmt("CREATE VIRTUAL TABLE IF NOT EXISTS main.v USING fts5(a, 'b c' /* note */ , tokenize = 'porter (x, y)', f(1, (2)),)");
  const auto* vt = st.as<ast::CreateVirtualTable>();
  ASSERT_TRUE(vt);
  EXPECT_TRUE(vt->if_not_exists);
  EXPECT_EQ(vt->module_name.value, "fts5");
  // Arguments are slices of the source, split at commas outside quotes and nested parentheses.
  // Space after a comma is dropped, but space and comments before the next comma are kept, hence
  // the tail of the second entry. The trailing comma adds no fifth, empty argument.
  EXPECT_EQ(vt->args, (std::vector<std::string>{"a", "'b c' /* note */ ", "tokenize = 'porter (x, y)'", "f(1, (2))"}));
  // No parentheses and empty parentheses give the same empty list, so the tree cannot tell the two
  // apart.
  EXPECT_TRUE(stmt("CREATE VIRTUAL TABLE v USING m").as<ast::CreateVirtualTable>()->args.empty());
  EXPECT_TRUE(stmt("CREATE VIRTUAL TABLE v USING m()").as<ast::CreateVirtualTable>()->args.empty());

  // Repeating NULL is accepted, whereas repeating NOT NULL or mixing the two is among the error
  // cases.
  st = stmt("CREATE DOMAIN IF NOT EXISTS posint AS integer NULL NULL DEFAULT 1 + 1 CHECK (value > 0) "
            "CONSTRAINT small CHECK (value < 100)");
  const auto* d = st.as<ast::Stmt::CreateDomain>();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->if_not_exists);
  EXPECT_EQ(d->domain_name, "posint");
  EXPECT_EQ(d->base_type, "integer");
  // The default is a full expression without parentheses; it ends where CHECK begins.
  EXPECT_EQ(sx(**d->default_), "(+ 1 1)");
  EXPECT_FALSE(d->not_null);
  ASSERT_EQ(d->constraints.size(), 2u);
  EXPECT_FALSE(d->constraints[0].name);
  // The optional CONSTRAINT name belongs to the CHECK that follows it, so just the second entry
  // has one.
  EXPECT_EQ(d->constraints[1].name, "small");
  EXPECT_TRUE(stmt("create Domain d AS text NOT NULL").as<ast::Stmt::CreateDomain>()->not_null);

  // Options may come in any order and more than once, and the last one wins: START goes from -5 to
  // 7, and CYCLE is undone by NO CYCLE. WITH and BY are optional words, and a plus sign is
  // accepted before a number.
  st = stmt("CREATE SEQUENCE IF NOT EXISTS main.s START WITH -5 INCREMENT BY 2 MINVALUE 1 maxvalue +100 CYCLE NO CYCLE start 7");
  const auto* q = st.as<ast::Stmt::CreateSequence>();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->seq_name.db_name->value, "main");
  EXPECT_EQ(q->start, 7);
  EXPECT_EQ(q->increment, 2);
  EXPECT_EQ(q->min_value, 1);
  EXPECT_EQ(q->max_value, 100);
  EXPECT_FALSE(q->cycle);
  // This is the lowest value a sequence option takes. One less, -9223372036854775808, is in the
  // error cases as too large.
  st = stmt("CREATE SEQUENCE s MINVALUE -9223372036854775807");
  EXPECT_EQ(st.as<ast::Stmt::CreateSequence>()->min_value, -9223372036854775807LL);
}

// A type takes one of two forms: AS with STRUCT or UNION and a field list, or BASE with encode,
// decode, default and operator clauses.
TEST(CreateType, Forms) {
  auto st = stmt("CREATE TYPE IF NOT EXISTS t AS STRUCT(a integer, b text)");
  const auto* ct = st.as<ast::Stmt::CreateType>();
  ASSERT_TRUE(ct);
  EXPECT_TRUE(ct->if_not_exists);
  EXPECT_EQ(std::get<ast::CreateTypeBody::Struct>(ct->body.v).fields.size(), 2u);
  st = stmt("CREATE TYPE t AS union(a integer, b text)");
  EXPECT_TRUE(std::holds_alternative<ast::CreateTypeBody::Union>(st.as<ast::Stmt::CreateType>()->body.v));

  // The clauses come in mixed order, with repeats and odd letter case, to show which ones replace
  // an earlier one and which ones add up.
  st = stmt(
      "CREATE TYPE numeric(value any, Precision INTEGER, scale) BaSe BLOB ENCODE numeric_encode(value, precision, scale) "
      "DECODE numeric_decode(value) OPERATOR '+' numeric_add OPERATOR '<' DECODE value OPERATOR '=' (x) -> eq "
      "DEFAULT 1 DEFAULT 2 OPERATOR '<>'");
  // The pointer has to be fetched again, because assigning to st destroyed the statement it
  // pointed into.
  ct = st.as<ast::Stmt::CreateType>();
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->type_name, "numeric");
  const auto& custom = std::get<ast::CreateTypeBody::CustomType>(ct->body.v);
  ASSERT_EQ(custom.params.size(), 3u);
  EXPECT_EQ(custom.params[1].name, "Precision");
  // The parameter's type is folded to lower case while its name keeps its spelling, as the line
  // above shows. The base type is folded as well.
  EXPECT_EQ(custom.params[1].ty, "integer");
  EXPECT_FALSE(custom.params[2].ty);
  EXPECT_EQ(custom.base, "blob");
  EXPECT_EQ(sx(**custom.decode), "value");  // the later DECODE replaces the first
  // A second DEFAULT replaces the first here, unlike in CREATE DOMAIN, where it is an error.
  EXPECT_EQ(sx(**custom.default_), "2");
  // Operators add up in written order instead of replacing each other: +, <, = and <>.
  ASSERT_EQ(custom.operators.size(), 4u);
  EXPECT_EQ(custom.operators[0].op, "+");
  EXPECT_EQ(custom.operators[0].func_name, "numeric_add");
  // The word after '<' is DECODE, which starts a new clause and must not be read as the operator's
  // function name.
  EXPECT_FALSE(custom.operators[1].func_name);
  // In the longer form, (x) -> eq, the function is the name after the arrow.
  EXPECT_EQ(custom.operators[2].func_name, "eq");
  EXPECT_EQ(custom.operators[3].op, "<>");
  EXPECT_FALSE(custom.operators[3].func_name);
}

// Checks just whether a shape parses, without looking at the tree. The accepted list holds the
// lenient cases, such as repeated constraints, missing commas between table constraints and extra
// words after a generated column.
TEST(CreateStatements, AcceptedAndRejectedShapes) {
  const char* accepted[] = {
      "CREATE TEMPORARY TABLE t(a)",
      "CREATE TABLE main.t(a)",
      "CREATE TABLE t(a, b AS (a + 1))",
      "CREATE TABLE t(a, PRIMARY KEY(a)) WITHOUT ROWID",
      "CREATE TABLE t(a INTEGER PRIMARY KEY) WITHOUT ROWID",
      "CREATE TABLE t(a INT),, STRICT",
      "CREATE TABLE t(a PRIMARY KEY, b, PRIMARY KEY(a) UNIQUE(b))",
      "CREATE TABLE t(a NOT NULL NULL UNIQUE UNIQUE, b TEXT DEFAULT 'x' COLLATE nocase)",
      "CREATE TABLE t(a AS (1) foo, b AS (1) NOT NULL, c)",
      "CREATE TABLE t(a NOT NULL REFERENCES p(x) ON INSERT RESTRICT, FOREIGN KEY(a, a) REFERENCES p)",
      "CREATE TABLE t(a REFERENCES p ON DELETE SET DEFAULT ON UPDATE NO ACTION DEFERRABLE)",
      "CREATE INDEX i ON t USING m (body) WITH (p = 'x', q = 2.5)",
      "CREATE VIEW v(a) AS SELECT * FROM t",
      "CREATE VIEW v(a, b) AS VALUES (1, 2), (3, 4)",
      "CREATE VIEW v(a, b) AS SELECT 1, 2 UNION SELECT 3",
      "CREATE VIEW v(a, A) AS SELECT 1, 2",
      "CREATE MATERIALIZED VIEW m(a) AS SELECT 1, 2",
      "CREATE VIEW v AS WITH x AS (SELECT 1) SELECT * FROM x",
  };
  for (const char* sql : accepted) EXPECT_EQ(error_of(sql), "OK") << sql;
  const char* rejected[] = {
      "CREATE TABLE t(a) STRICT, WITHOUT ROWID",  // the datatype check comes first
      "CREATE TABLE t(a INT PRIMARY KEY) STRICT WITHOUT ROWID",
      "CREATE TABLE t(UNIQUE(a))",
      "CREATE TABLE t(a INTEGER PRIMARY KEY AUTOINCREMENT DESC)",
      "CREATE TABLE t(a INTEGER PRIMARY KEY AUTOINCREMENT ON CONFLICT IGNORE)",
      "CREATE TABLE t(a DEFAULT ?)",
      "CREATE TABLE t(a INT CONSTRAINT c AUTOINCREMENT)",
      "CREATE TABLE t(a, PRIMARY KEY(a) AUTOINCREMENT)",
      "CREATE TABLE t(a, CHECK (a > 0) ON CONFLICT FAIL)",
      "CREATE TABLE t(a, PRIMARY KEY(a), c INT)",
      "CREATE TABLE t(a REFERENCES main.p(x))",
      "CREATE TABLE t(a REFERENCES p ON CONFLICT foo)",
      "CREATE TABLE t(a ON CONFLICT foo)",
      "CREATE INDEX i ON main.t(a)",
      "CREATE INDEX i ON t(a) USING m",
      "CREATE INDEX i ON t()",
      "CREATE INDEX i ON t(a) WITH (k = 1 j = 2)",
      "CREATE VIEW v(a) AS VALUES (1, 2)",
      "CREATE TEMP MATERIALIZED VIEW m AS SELECT 1",
      "CREATE VIRTUAL TABLE t USING m((a)",
      "CREATE SELECT",
  };
  // Any error passes here, so this list does not pin the wording. A shape whose message matters
  // belongs in the error table below.
  for (const char* sql : rejected) EXPECT_NE(error_of(sql), "OK") << sql;
  auto st = stmt("CREATE TABLE t(a INT PRIMARY KEY) without   rowid");
  // The option text is put together from its words, so three spaces become one while the letter
  // case stays. The module arguments below behave the other way and keep their spacing.
  EXPECT_EQ(body_of(st).options.without_rowid_text, "without rowid");
  auto vt = stmt("CREATE VIRTUAL TABLE t USING m(a   ,b, (b, c), x = 'a,b', a /* note */ b)");
  // The comma in 'a,b' and the one in (b, c) do not split, so six commas' worth of text gives five
  // arguments, with the comment inside the last one kept.
  EXPECT_EQ(vt.as<ast::CreateVirtualTable>()->args,
            (std::vector<std::string>{"a   ", "b", "(b, c)", "x = 'a,b'", "a /* note */ b"}));
}

// Pins the exact wording, since users see it. A word that could have been a name, as in CREATE
// FOO, is reported as an unexpected token, while a symbol such as a parenthesis gives the near
// form with a list of what could follow. Checks made after parsing a table, such as a missing
// datatype or PRIMARY KEY, have messages of their own.
TEST(CreateAndAlter, Errors) {
  const Rejected cases[] = {
      {"CREATE", "incomplete input", ""},
      {"CREATE (", "near \"(\": syntax error",
       "TEMP, TABLE, VIRTUAL, VIEW, INDEX, UNIQUE, TRIGGER, MATERIALIZED, TYPE, or identifier"},
      {"CREATE FOO x", "Parse error: unexpected token: FOO", ""},
      {"CREATE EXPLAIN x", "Parse error: unexpected token: EXPLAIN", ""},
      {"CREATE TEMP INDEX i ON t(a)", "near \"INDEX\": syntax error", "TABLE, VIEW, or TRIGGER"},
      {"CREATE UNIQUE i ON t(a)", "near \"i\": syntax error", "INDEX"},
      {"CREATE MATERIALIZED TABLE t", "near \"TABLE\": syntax error", "VIEW"},
      {"CREATE TEMP TABLE main.t(a)", "temporary table name must be unqualified", ""},
      {"CREATE TABLE t", "incomplete input", ""},
      {"CREATE TABLE t SELECT 1", "near \"SELECT\": syntax error", "( or AS"},
      {"CREATE TABLE t(a AS (1))", "Parse error: must have at least one non-generated column", ""},
      {"CREATE TABLE t(a, b", "incomplete input", ""},
      {"CREATE TABLE t(a) foo", "unknown table option: foo", ""},
      {"CREATE TABLE t(a) WITHOUT oid", "unknown table option: WITHOUT oid", ""},
      {"CREATE TABLE t(a INT, b) STRICT", "missing datatype for t.b", ""},
      {"CREATE TABLE t(a INT) WITHOUT ROWID", "PRIMARY KEY missing on table t", ""},
      {"CREATE TABLE t(a PRIMARY KEY PRIMARY KEY)", "multiple PRIMARY KEY constraints on a single column", ""},
      {"CREATE TABLE t(a CONSTRAINT c foo)", "near \"foo\": syntax error", ""},
      {"CREATE TABLE t(a PRIMARY x)", "near \"x\": syntax error", "KEY"},
      {"CREATE TABLE t(a NOT x)", "near \"x\": syntax error", "NULL"},
      {"CREATE TABLE t(a CHECK x)", "near \"x\": syntax error", "("},
      {"CREATE TABLE t(a DEFAULT -x)", "near \"x\": syntax error", ""},
      {"CREATE TABLE t(a DEFAULT *)", "near \"*\": syntax error",
       "NULL, blob, string, float, integer, datetime function, (, +, -, identifier, INDEXED, or ["},
      {"CREATE TABLE t(a REFERENCES p ON x CASCADE)", "near \"x\": syntax error", "INSERT, DELETE, or UPDATE"},
      {"CREATE TABLE t(a REFERENCES p ON DELETE x)", "near \"x\": syntax error", "SET, CASCADE, RESTRICT, or NO"},
      {"CREATE TABLE t(a REFERENCES p ON DELETE SET x)", "near \"x\": syntax error", "NULL or DEFAULT"},
      {"CREATE TABLE t(a REFERENCES p NOT NULL)", "near \"NULL\": syntax error", "DEFERRABLE"},
      {"CREATE TABLE t(a, b, PRIMARY KEY (a),)", "near \")\": syntax error", "PRIMARY, UNIQUE, CHECK, or FOREIGN"},
      {"CREATE TABLE t(a, FOREIGN KEY a REFERENCES p)", "near \"a\": syntax error", "("},
      {"CREATE TABLE t(a, FOREIGN KEY (a) p)", "near \"p\": syntax error", "REFERENCES"},
      {"CREATE INDEX i ON t(a) WITH (k = -1)", "near \"-\": syntax error", ""},
      {"CREATE INDEX i ON t(a) WITH (, k = 1)", "near \",\": syntax error", ""},
      {"CREATE INDEX i ON t(a) WITH (k = 1,)", "near \")\": syntax error", ""},
      {"CREATE INDEX i t(a)", "near \"t\": syntax error", "ON"},
      {"CREATE VIEW v(a, a) AS SELECT 1, 2", "duplicate column name: a", ""},
      {"CREATE VIEW v(a, b) AS SELECT 1", "expected 2 columns for v but got 1", ""},
      {"CREATE VIEW v SELECT 1", "near \"SELECT\": syntax error", "AS"},
      {"CREATE TRIGGER t BEFORE INSERT ON x BEGIN END", "near \"END\": syntax error",
       "INSERT, REPLACE, UPDATE, DELETE, WITH, SELECT, or VALUES"},
      {"CREATE TRIGGER t BEFORE INSERT ON x BEGIN SELECT 1 AS v END", "near \"END\": syntax error", ";"},
      {"CREATE TRIGGER t BEFORE INSERT ON x BEGIN SELECT 1;", "incomplete input", ""},
      {"CREATE TRIGGER t BEFORE INSERT ON x BEGIN SELECT 1; DROP TABLE y; END", "near \"DROP\": syntax error", "END"},
      {"CREATE TRIGGER t INSTEAD UPDATE ON x BEGIN SELECT 1; END", "near \"UPDATE\": syntax error", "OF"},
      {"CREATE TRIGGER t BEFORE SELECT ON x BEGIN SELECT 1; END", "near \"SELECT\": syntax error",
       "INSERT, UPDATE, or DELETE"},
      {"CREATE TRIGGER t BEFORE INSERT x BEGIN SELECT 1; END", "near \"x\": syntax error", "ON"},
      {"CREATE TRIGGER t BEFORE INSERT ON x FOR ROW BEGIN SELECT 1; END", "near \"ROW\": syntax error", "EACH"},
      {"CREATE TRIGGER t BEFORE INSERT ON x SELECT 1; END", "near \"SELECT\": syntax error", "BEGIN"},
      {"CREATE TRIGGER t BEFORE INSERT ON x BEGIN INSERT INTO y DEFAULT VALUES; END", "near \"DEFAULT\": syntax error",
       "SELECT or VALUES"},
      {"CREATE TRIGGER t BEFORE INSERT ON x BEGIN INSERT INTO y VALUES (1) RETURNING *; END",
       "cannot use RETURNING in a trigger", ""},
      {"CREATE TRIGGER t BEFORE INSERT ON x BEGIN DELETE FROM y RETURNING *; END", "cannot use RETURNING in a trigger", ""},
      {"CREATE TRIGGER t BEFORE INSERT ON x BEGIN UPDATE y SET a = 1 RETURNING *; END",
       "cannot use RETURNING in a trigger", ""},
      {"CREATE TRIGGER t BEFORE INSERT ON x BEGIN UPDATE s.y SET a = 1; END", "near \".\": syntax error", "SET"},
      {"CREATE VIRTUAL TABLE v m(a)", "near \"m\": syntax error", "USING"},
      {"CREATE VIRTUAL TABLE v USING m(a,,b)", "unexpected COMMA in vtab args", ""},
      {"CREATE VIRTUAL TABLE v USING m(, a)", "unexpected COMMA in vtab args", ""},
      {"CREATE VIRTUAL TABLE v USING m(a, (b", "incomplete input", ""},
      {"CREATE VIRTUAL v USING m", "near \"v\": syntax error", "TABLE"},
      {"CREATE DOMAIN 'd' AS int", "Parse error: expected domain name", ""},
      {"CREATE DOMAIN d", "incomplete input", ""},
      {"CREATE DOMAIN d int", "near \"int\": syntax error", "AS"},
      {"CREATE DOMAIN d AS 'int'", "Parse error: expected base type name", ""},
      {"CREATE DOMAIN d AS int(10)", "near \"(\": syntax error", ";"},
      {"CREATE DOMAIN d AS int DEFAULT 1 DEFAULT 2", "Parse error: multiple DEFAULT clauses in domain definition", ""},
      {"CREATE DOMAIN d AS int NULL NOT NULL", "Parse error: conflicting NULL/NOT NULL clauses in domain definition", ""},
      {"CREATE DOMAIN d AS int NOT NULL NULL", "Parse error: conflicting NULL/NOT NULL clauses in domain definition", ""},
      {"CREATE DOMAIN d AS int NOT NULL NOT NULL", "Parse error: duplicate NOT NULL clause in domain definition", ""},
      {"CREATE DOMAIN d AS int CONSTRAINT 1 CHECK (1)", "Parse error: expected constraint name", ""},
      {"CREATE DOMAIN d AS int CONSTRAINT c DEFAULT 1", "near \"DEFAULT\": syntax error", "CHECK"},
      {"CREATE DOMAIN d AS int CHECK value > 0", "near \"value\": syntax error", "("},
      {"CREATE SEQUENCE s NO MAXVALUE", "Parse error: expected CYCLE after NO", ""},
      {"CREATE SEQUENCE s START", "incomplete input", ""},
      {"CREATE SEQUENCE s START 'x'", "near \"'x'\": syntax error", "integer"},
      {"CREATE SEQUENCE s START 0x10", "Parse error: invalid integer in sequence definition: invalid digit found in string", ""},
      {"CREATE SEQUENCE s START -9223372036854775808",
       "Parse error: invalid integer in sequence definition: number too large to fit in target type", ""},
      {"CREATE SEQUENCE s START - - 1", "near \"-\": syntax error", "integer"},
      {"CREATE TYPE t AS RECORD(a int)", "Parse error: expected STRUCT or UNION after AS, got RECORD", ""},
      {"CREATE TYPE t AS (a int)", "Parse error: expected STRUCT or UNION after AS", ""},
      {"CREATE TYPE t AS", "Parse error: expected STRUCT or UNION after AS", ""},
      {"CREATE TYPE 'x' BASE text", "Parse error: expected type name", ""},
      {"CREATE TYPE t BASE varchar", "Parse error: invalid base type 'varchar', must be one of: text, integer, real, blob", ""},
      {"CREATE TYPE t() BASE text", "Parse error: expected parameter name", ""},
      {"CREATE TYPE t(a) AS STRUCT(b int)", "Parse error: expected BASE keyword", ""},
      {"CREATE TYPE t blob", "Parse error: expected BASE, got blob", ""},
      {"CREATE TYPE t", "Parse error: expected BASE keyword", ""},
      {"CREATE TYPE t BASE", "Parse error: expected base type name", ""},
      {"CREATE TYPE t BASE text OPERATOR <", "near \"<\": syntax error", "string"},
      {"CREATE TYPE t BASE text OPERATOR '<' (x) -> 1", "Parse error: expected function name in OPERATOR clause", ""},
      {"CREATE TYPE t BASE text FOO", "near \"FOO\": syntax error", ";"},
      {"CREATE TYPE t(a b c) BASE text", "near \"c\": syntax error", ")"},
      {"ALTER t RENAME TO u", "near \"t\": syntax error", "TABLE"},
      {"ALTER TABLE t MODIFY c", "near \"MODIFY\": syntax error", "ADD, DROP, RENAME, or ALTER"},
      {"ALTER TABLE t", "incomplete input", ""},
      {"ALTER TABLE t RENAME a b", "near \"b\": syntax error", "TO"},
      {"ALTER TABLE t ALTER c TO x", "near \"c\": syntax error", "COLUMN"},
      {"ALTER TABLE t DROP", "incomplete input", ""},
      {"ALTER TABLE t ADD c PRIMARY KEY", "Cannot add a PRIMARY KEY column in ALTER TABLE statement", ""},
      {"ALTER TABLE t ADD c UNIQUE", "Cannot add a UNIQUE column in ALTER TABLE statement", ""},
  };
  // The rows are tied to the lexer's token wording too: changing how a token is named in expected
  // lists alters the third column here.
  expect_rejected(cases);
}

}  // namespace

// Bracketed words of a declared type keep their brackets, so the writer's
// text reads back as the same type.
TEST(CreateTable, BracketedTypeWordsRoundTrip) {
  // Each input is already in the exact form the writer produces, including the space before (10),
  // so it can be compared with the output directly. The word [a(b] checks that a parenthesis
  // inside brackets does not start a size.
  for (const char* sql : {"CREATE TABLE t (a varchar [x] (10), b [big int], c [a(b] [c d])",
                          "CREATE TABLE t (a \"my type\" [x])"}) {
    auto cmd = parser_test::parse_one(sql);
    ASSERT_TRUE(cmd.has_value()) << sql;
    auto text = quarn_parser::ast::to_sql(cmd->stmt);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, sql);
    // Comparing the text alone could hide a type that is written well but read differently, so the
    // output is parsed again and the trees are compared.
    auto again = parser_test::parse_one(*text);
    ASSERT_TRUE(again.has_value()) << *text;
    EXPECT_EQ(again->stmt, cmd->stmt);
  }
  // Without the space before the size the name must come out the same: the brackets stay in it and
  // (10) is held apart.
  auto cmd = parser_test::parse_one("CREATE TABLE t (a varchar [x](10))");
  // Refers into cmd, which has to outlive the check below.
  const auto& body = std::get<quarn_parser::ast::CreateTableBody::ColumnsAndConstraints>(
      std::get<quarn_parser::ast::Stmt::CreateTable>(cmd->stmt.v).body.v);
  EXPECT_EQ(body.columns[0].col_type->name, "varchar [x]");
}
