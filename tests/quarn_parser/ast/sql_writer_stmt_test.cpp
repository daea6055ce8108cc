/*
 * Checks the exact SQL text that to_sql gives for queries, column definitions and whole
 * statements. Trees are put together by hand with the short constructors from the build namespace,
 * so no parser takes part and a failure points at the writer or the tree. Most tests hold a table
 * of pairs, a tree and the text wanted for it, and loop over it. The texts are compared character
 * by character, so spacing such as "count (b)" and the case of keywords are part of what is fixed
 * here. The last test also checks that copying a statement gives a tree that can be changed on its
 * own.
 */
#include <gtest/gtest.h>

#include "quarn_parser/src/ast/sql_writer.h"
#include "tests/quarn_parser/ast/tree_builders.h"

namespace quarn_parser::ast {
namespace {

using namespace build;

// A failed write records the writer's message and returns a marker that matches no wanted text.
// The checks are non-fatal, so a loop over cases goes on to the next one.
std::string sql(const Stmt& s) {
  auto r = to_sql(s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : "<error>";
}

// The last flag asks for AUTOINCREMENT. With neither a sort order nor a conflict clause set, the
// text is just PRIMARY KEY AUTOINCREMENT.
ColumnConstraint pk_autoinc() { return ColumnConstraint{ColumnConstraint::PrimaryKey{std::nullopt, std::nullopt, true}}; }
ColumnConstraint not_null() { return ColumnConstraint{ColumnConstraint::NotNull{false, std::nullopt}}; }
ColumnConstraint default_of(Expr e) { return ColumnConstraint{ColumnConstraint::Default{std::move(e)}}; }

// Covers only tables defined by columns and constraints, neither temporary nor IF NOT EXISTS.
// CREATE TABLE ... AS SELECT has another body type and is built directly where it is needed.
Stmt create_table(std::string_view name, CreateTableBody::ColumnsAndConstraints body) {
  return Stmt::CreateTable{false, false, qn(name), CreateTableBody{std::move(body)}};
}

// Fixes one spelling for each query shape, whatever form the names had on input: [my col] in the
// tree comes out as "my col", while plain names stay bare.
TEST(SqlWriterSelectTest, QueriesComeBackInCanonicalForm) {
  // join appends to the clause it is given, so each variant below starts from its own FromClause.
  // Reusing ab would carry its comma join into the next case.
  FromClause ab = from(table("a"));
  join(ab, comma_join(), table("b"));
  FromClause left_using = from(table("a"));
  join(left_using, typed_join(0x28), table("b"), JoinConstraint{JoinConstraint::Using{{nm("id")}}});
  FromClause cross = from(table("a"));
  join(cross, typed_join(0x03), table("b"));
  FromClause sub = from(SelectTable{SelectTable::Select{select_exprs({num("1")}), as_("s")}});
  // An elided alias is written without AS, giving users u, while the alias s of the subquery above
  // keeps its AS.
  FromClause elided_alias = from(table("users", elided("u")));
  // With no join type at all, the text is a plain JOIN. The operands u.x and t.y are single names
  // that contain a dot, not qualified references, which is why they are wanted in double quotes.
  join(elided_alias, typed_join(std::nullopt), table("t"),
       JoinConstraint{JoinConstraint::On{bin(id("u.x"), Operator::Equals, id("t.y"))}});

  // An implicit column name is stored in the alias slot but must not be written: the text has to
  // be a + 1, without AS and without the stored a+1.
  Select implicit_name = query(core({rcol(bin(id("a"), Operator::Add, num("1")), implicit("a+1"))}, from(table("t"))));
  Select vals = query(values({{num("1"), num("2")}, {num("3"), num("4")}}));
  Select ordered = select_exprs({id("a")}, from(table("t")));
  ordered.order_by.push_back(sorted(id("a"), SortOrder::Desc, NullsOrder::Last));
  ordered.limit = Limit{num("10"), Box<Expr>(num("5"))};

  Select with_rec = select_exprs({id("n")}, from(table("c")));
  // RECURSIVE comes from this flag alone. The CTE body here is SELECT 1, which doesn't refer to
  // itself, and the keyword is still wanted.
  with_rec.with = With{true, {}};
  with_rec.with->ctes.push_back(
      CommonTableExpr{nm("c"), {IndexedColumn{nm("n"), std::nullopt, std::nullopt}}, Materialized::Yes,
                      select_exprs({num("1")})});

  // The arms are written in the order they are appended, after the first SELECT. An arm can also
  // be a VALUES list, as the second one shows.
  Select compound = select_exprs({id("a")});
  compound.body.compounds.push_back(CompoundSelect{CompoundOperator::UnionAll, core({rcol(id("b"))})});
  compound.body.compounds.push_back(CompoundSelect{CompoundOperator::Except, values({{num("1")}})});

  Select grouped = query(core({rcol(id("a")), rcol(call("count", {id("b")}), as_("n"))}, from(table("t"))));
  // The builders have no parameters for DISTINCT, GROUP BY or WINDOW, so these are set through a
  // reference into the finished query.
  auto& g = std::get<OneSelect::Select>(grouped.body.select.v);
  g.distinctness = Distinctness::Distinct;
  g.where_clause = Box<Expr>(bin(id("a"), Operator::Greater, num("0")));
  g.group_by = GroupBy{list({id("a")}), Box<Expr>(bin(id("n"), Operator::Greater, num("1")))};
  // An empty window definition still needs its parentheses: w AS ().
  g.window_clause.push_back(WindowDef{nm("w"), Window{}});

  // A table-valued function with no arguments keeps its parentheses too. Without them json_each
  // would read as a plain table name.
  Select stars = query(core({ResultColumn{ResultColumn::Star{}}, ResultColumn{ResultColumn::TableStar{nm("t")}}},
                            from(SelectTable{SelectTable::TableCall{qn("json_each"), {}, std::nullopt}})));
  Select indexed_by = query(core({rcol(id("a"))}, from(SelectTable{SelectTable::Table{
                                                      qn("t"), std::nullopt, Indexed{Indexed::IndexedBy{nm("i")}}}})));

  // Each named tree is copied into its row here, so a change made to one after this point would
  // not reach the test.
  const std::pair<Select, std::string_view> cases[] = {
      {select_exprs({num("1")}), "SELECT 1"},
      {select_exprs({id("[my col]")}, from(table("t"))), R"(SELECT "my col" FROM t)"},
      {query(core({ResultColumn{ResultColumn::Star{}}}, ab)), "SELECT * FROM a, b"},
      {query(core({ResultColumn{ResultColumn::Star{}}}, left_using)), "SELECT * FROM a LEFT OUTER JOIN b USING (id)"},
      {query(core({ResultColumn{ResultColumn::Star{}}}, cross)), "SELECT * FROM a CROSS INNER JOIN b"},
      {query(core({ResultColumn{ResultColumn::Star{}}}, sub)), "SELECT * FROM (SELECT 1) AS s"},
      {query(core({ResultColumn{ResultColumn::Star{}}}, elided_alias)),
       R"(SELECT * FROM users u JOIN t ON "u.x" = "t.y")"},
      {implicit_name, "SELECT a + 1 FROM t"},
      {vals, "VALUES (1, 2), (3, 4)"},
      {ordered, "SELECT a FROM t ORDER BY a DESC NULLS LAST LIMIT 10 OFFSET 5"},
      {with_rec, "WITH RECURSIVE c (n) AS MATERIALIZED (SELECT 1) SELECT n FROM c"},
      {compound, "SELECT a UNION ALL SELECT b EXCEPT VALUES (1)"},
      {grouped,
       "SELECT DISTINCT a, count (b) AS n FROM t WHERE a > 0 GROUP BY a HAVING n > 1 WINDOW w AS ()"},
      {stars, "SELECT *, t.* FROM json_each ()"},
      {indexed_by, "SELECT a FROM t INDEXED BY i"},
  };
  for (const auto& [s, want] : cases) {
    auto r = to_sql(s);
    // ASSERT ends the test on failure, which keeps the next line from dereferencing an empty
    // result.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, want);
  }
}

// The join type is a set of bits, and the keywords are derived from the combination of bits.
TEST(SqlWriterSelectTest, JoinKeywordsFromFlags) {
  // The rows show how the bits add up. 0x28 is LEFT and 0x30 is RIGHT, and their union 0x38 is
  // FULL. 0x04 adds NATURAL in front of the rest, so 0x2C, which is 0x28 | 0x04, becomes NATURAL
  // LEFT OUTER JOIN. A missing value gives a bare JOIN.
  const std::pair<std::optional<uint8_t>, std::string_view> cases[] = {
      {std::nullopt, "JOIN"},          {0x01, "INNER JOIN"},          {0x03, "CROSS INNER JOIN"},
      {0x28, "LEFT OUTER JOIN"},       {0x30, "RIGHT OUTER JOIN"},    {0x38, "FULL OUTER JOIN"},
      {0x04, "NATURAL JOIN"},          {0x2C, "NATURAL LEFT OUTER JOIN"},
  };
  for (const auto& [bits, want] : cases) {
    FromClause f = from(table("a"));
    join(f, typed_join(bits), table("b"));
    auto text = to_sql(query(core({ResultColumn{ResultColumn::Star{}}}, f)));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "SELECT * FROM a " + std::string(want) + " b");
  }
}

// Goes through four bodies: common column constraints, table-level keys with options, typed and
// generated columns, and a table made from a query.
TEST(SqlWriterStmtTest, CreateTableWithConstraintsAndOptions) {
  CreateTableBody::ColumnsAndConstraints body;
  body.columns.push_back(column("a", type("INTEGER"), {}));
  // Adding the constraint by hand gives the same unnamed entry that column() makes from its list,
  // as in the next column.
  body.columns.back().constraints.push_back(NamedColumnConstraint{std::nullopt, pk_autoinc()});
  body.columns.push_back(column("b", type("TEXT"), {not_null(), default_of(str("'x'"))}));
  body.constraints.push_back(NamedTableConstraint{
      nm("u"), TableConstraint{TableConstraint::Unique{{sorted(id("b"))}, std::nullopt}}});
  EXPECT_EQ(sql(create_table("t", body)),
            "CREATE TABLE t (a INTEGER PRIMARY KEY AUTOINCREMENT, b TEXT NOT NULL DEFAULT 'x', "
            "CONSTRAINT u UNIQUE (b))");

  CreateTableBody::ColumnsAndConstraints keys;
  keys.columns.push_back(column("a", std::nullopt));
  keys.columns.push_back(column("p", std::nullopt));
  // In a table-level key, AUTOINCREMENT is written inside the parentheses after the last column,
  // while ON CONFLICT follows them.
  keys.constraints.push_back(NamedTableConstraint{
      std::nullopt, TableConstraint{TableConstraint::PrimaryKey{{sorted(id("a")), sorted(id("b"))}, true,
                                                                ResolveType::Replace}}});
  // The reference actions are kept as a list and written in list order, so ON DELETE comes before
  // ON UPDATE here.
  ForeignKeyClause fk{nm("parent"), {IndexedColumn{nm("id"), std::nullopt, std::nullopt}},
                      {RefArg{RefArg::OnDelete{RefAct::SetNull}}, RefArg{RefArg::OnUpdate{RefAct::NoAction}}}};
  keys.constraints.push_back(NamedTableConstraint{
      std::nullopt,
      TableConstraint{TableConstraint::ForeignKey{{IndexedColumn{nm("p"), std::nullopt, std::nullopt}}, fk,
                                                  DeferSubclause{true, InitDeferredPred::InitiallyDeferred}}}});
  // The wanted text is WITHOUT rowid: the first word comes out in upper case and the second keeps
  // the case stored in the tree. STRICT is likewise written as stored, and the third body below
  // uses lower case to show it. Two options are separated by a comma.
  keys.options.without_rowid_text = "without rowid";
  keys.options.strict_text = "STRICT";
  EXPECT_EQ(sql(create_table("t", keys)),
            "CREATE TABLE t (a, p, PRIMARY KEY (a, b AUTOINCREMENT) ON CONFLICT REPLACE, FOREIGN KEY (p) "
            "REFERENCES parent (id) ON DELETE SET NULL ON UPDATE NO ACTION DEFERRABLE INITIALLY DEFERRED) "
            "WITHOUT rowid, STRICT");

  CreateTableBody::ColumnsAndConstraints gen;
  // A generated column takes the short form AS (expr), without GENERATED ALWAYS, followed by
  // STORED.
  gen.columns.push_back(column(
      "x", type("INT"),
      {ColumnConstraint{ColumnConstraint::Generated{bin(id("y"), Operator::Multiply, num("2")),
                                                    GeneratedColumnType::Stored}}}));
  // The true flag in NotNull means that the column is nullable, so the text is NULL rather than
  // NOT NULL. The constraints keep their list order: NULL ON CONFLICT IGNORE, COLLATE, CHECK.
  gen.columns.push_back(column(
      "z", Type{"DECIMAL", TypeSize{TypeSize::Pair{num("10"), num("2")}}, 0},
      {ColumnConstraint{ColumnConstraint::NotNull{true, ResolveType::Ignore}},
       ColumnConstraint{ColumnConstraint::Collate{nm("nocase")}},
       ColumnConstraint{ColumnConstraint::Check{bin(id("z"), Operator::Greater, num("0"))}}}));
  gen.columns.push_back(column("v", Type{"VARCHAR", TypeSize{TypeSize::MaxSize{num("10")}}, 0}));
  // The last field of Type counts array dimensions, so 2 gives INTEGER[][]. The other types here
  // have 0 and get no brackets.
  gen.columns.push_back(column("arr", Type{"INTEGER", std::nullopt, 2}));
  // A type name of several words is written as it stands. Quoting it like an identifier with
  // spaces would change the text.
  gen.columns.push_back(column("w", type("UNSIGNED BIG INT")));
  gen.options.strict_text = "strict";
  EXPECT_EQ(sql(create_table("t", gen)),
            "CREATE TABLE t (x INT AS (y * 2) STORED, z DECIMAL (10, 2) NULL ON CONFLICT IGNORE COLLATE nocase "
            "CHECK (z > 0), v VARCHAR (10), arr INTEGER[][], w UNSIGNED BIG INT) strict");

  // The two flags give TEMP and IF NOT EXISTS, and the name is qualified with its schema. A table
  // made from a query has no column list, so AS follows the name directly.
  Stmt as_select = Stmt::CreateTable{true, true, QualifiedName::fullname(nm("main"), nm("t")),
                                     CreateTableBody{CreateTableBody::AsSelect{select_exprs({num("1")})}}};
  EXPECT_EQ(sql(as_select), "CREATE TEMP TABLE IF NOT EXISTS main.t AS SELECT 1");
}

// DEFAULT takes a literal, a signed number or a bare name directly, and other expressions only in
// parentheses. The test checks that the writer adds the parentheses just where they are needed.
TEST(SqlWriterStmtTest, ColumnDefaultsThatAreNoTermGetParentheses) {
  // A minus sign alone doesn't decide it: - 1 stays bare because its operand is a number, while -
  // x is wrapped. An expression that is already parenthesized gets no second pair, so 1 + 2 gives
  // the same text with or without the Parenthesized node.
  const std::pair<Expr, std::string_view> cases[] = {
      {str("'x'"), "DEFAULT 'x'"},
      {num("1"), "DEFAULT 1"},
      {un(UnaryOperator::Negative, num("1")), "DEFAULT - 1"},
      {id("abc"), "DEFAULT abc"},
      {Expr(Literal{Literal::CurrentTimestamp{}}), "DEFAULT CURRENT_TIMESTAMP"},
      {Expr(Literal{Literal::True{}}), "DEFAULT TRUE"},
      {paren({bin(num("1"), Operator::Add, num("2"))}), "DEFAULT (1 + 2)"},
      // Shapes the reader would cut short or refuse.
      {bin(num("1"), Operator::Add, num("2")), "DEFAULT (1 + 2)"},
      {call("random", {}), "DEFAULT (random ())"},
      {un(UnaryOperator::Negative, id("x")), "DEFAULT (- x)"},
      {Expr(Variable{1, std::nullopt, std::nullopt}), "DEFAULT (?1)"},
  };
  for (const auto& [e, want] : cases) {
    // to_sql also accepts a single column definition, so the wanted text is the column name c and
    // its clause, without a CREATE TABLE around it.
    auto text = to_sql(column("c", std::nullopt, {default_of(e)}));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "c " + std::string(want));
  }
}

TEST(SqlWriterStmtTest, WithoutRowidOfAnotherShapeStillMeansWithoutRowid) {
  CreateTableBody::ColumnsAndConstraints body;
  body.columns.push_back(column("a", std::nullopt));
  // The stored text lacks its second word. The writer must still give the full option, since
  // WITHOUT on its own would not be valid SQL.
  body.options.without_rowid_text = "WITHOUT";
  EXPECT_EQ(sql(create_table("t", body)), "CREATE TABLE t (a) WITHOUT ROWID");
}

// BEGIN is followed by a line break and each command ends with a semicolon and another break, so
// END stands on its own line. The line breaks are part of the text compared.
TEST(SqlWriterStmtTest, TriggerBodyHasLineBreaks) {
  Stmt::CreateTrigger tr;
  tr.trigger_name = qn("tr");
  tr.time = TriggerTime::After;
  tr.event = TriggerEvent{TriggerEvent::Insert{}};
  tr.tbl_name = qn("t");
  tr.commands.push_back(TriggerCmd{TriggerCmd::Delete{nm("u"), std::nullopt}});
  EXPECT_EQ(sql(tr), "CREATE TRIGGER tr AFTER INSERT ON t BEGIN\nDELETE FROM u;\nEND");

  // The same tree is reused, so fields that aren't set again, such as the trigger's name and
  // table, carry over from the first check.
  tr.time = TriggerTime::InsteadOf;
  tr.event = TriggerEvent{TriggerEvent::UpdateOf{{nm("a"), nm("b")}}};
  tr.for_each_row = true;
  // Here new.a is one name with a dot in it, hence the quoted "new.a" in the wanted text. A real
  // column reference would be built with Expr::Qualified.
  tr.when_clause = Box<Expr>(bin(id("new.a"), Operator::Greater, num("0")));
  TriggerCmd::Update upd{ResolveType::Fail, nm("u"), {}, std::nullopt, Box<Expr>(id("x"))};
  upd.sets.push_back(Set{{nm("a")}, num("1")});
  // For an insert, the Replace action turns into the verb REPLACE INTO, whereas the update above
  // writes its action as OR FAIL.
  TriggerCmd::Insert ins{ResolveType::Replace, nm("log"), {nm("v")}, select_exprs({num("1")}), std::nullopt, {}};
  // Assigning the list drops the DELETE command from the first check, leaving three commands.
  tr.commands = {TriggerCmd{upd}, TriggerCmd{ins}, TriggerCmd{TriggerCmd::Select{select_exprs({num("2")})}}};
  EXPECT_EQ(sql(tr),
            "CREATE TRIGGER tr INSTEAD OF UPDATE OF a, b ON t FOR EACH ROW WHEN \"new.a\" > 0 BEGIN\n"
            "UPDATE OR FAIL u SET a = 1 WHERE x;\nREPLACE INTO log (v) SELECT 1;\nSELECT 2;\nEND");
}

// Covers INSERT, UPDATE and DELETE with their optional clauses, where the main risk is a clause
// written in the wrong place.
TEST(SqlWriterStmtTest, DataChangeStatements) {
  // REPLACE INTO is wanted for ResolveType::Replace; the next insert has another action and
  // becomes INSERT OR IGNORE INTO.
  Stmt::Insert replace_into{std::nullopt, ResolveType::Replace, qn("t"), {},
                            InsertBody{InsertBody::Select{query(values({{num("1")}})), std::nullopt}}, {}};
  Stmt::Insert ignore_default{std::nullopt, ResolveType::Ignore, qn("t"), {}, InsertBody{InsertBody::DefaultValues{}},
                              {}};

  // The chain of ON CONFLICT clauses is built from its tail, because first takes second as its
  // continuation. With no index given, the clause has no target: ON CONFLICT DO NOTHING.
  Upsert second{std::nullopt, UpsertDo{UpsertDo::Nothing{}}, std::nullopt};
  UpsertDo::Set do_set;
  do_set.sets.push_back(Set{{nm("b")}, num("2")});
  // This WHERE belongs to DO UPDATE and not to the conflict target, so it is written after SET b =
  // 2.
  do_set.where_clause = Box<Expr>(bin(id("b"), Operator::Less, num("2")));
  Upsert first{UpsertIndex{{sorted(id("a"))}, std::nullopt}, UpsertDo{std::move(do_set)}, Box<Upsert>(second)};
  Stmt::Insert upsert{std::nullopt, std::nullopt, qn("t"), {nm("a")},
                      InsertBody{InsertBody::Select{query(values({{num("1")}})), Box<Upsert>(first)}},
                      {ResultColumn{ResultColumn::Star{}}}};

  Update row_set;
  row_set.tbl_name = qn("t");
  // Two target columns are put in parentheses, (a, b) = (1, 2), while the single target in the
  // next update is written without them.
  row_set.sets.push_back(Set{{nm("a"), nm("b")}, paren({num("1"), num("2")})});
  Update plain;
  // The third part of a QualifiedName is the alias, written as t AS x. NOT INDEXED comes after it.
  plain.tbl_name = QualifiedName{std::nullopt, nm("t"), nm("x")};
  plain.or_conflict = ResolveType::Rollback;
  plain.indexed = Indexed{Indexed::NotIndexed{}};
  plain.sets.push_back(Set{{nm("a")}, num("1")});
  plain.from = from(table("u"));
  plain.where_clause = Box<Expr>(id("c"));
  // RETURNING is wanted before ORDER BY and LIMIT, although it is set first here only by chance:
  // the writer's clause order, not the order of these assignments, decides the text.
  plain.returning.push_back(rcol(id("a")));
  plain.order_by.push_back(sorted(id("a")));
  plain.limit = Limit{num("1"), std::nullopt};

  Stmt::Delete del;
  // Materialized::No is an explicit hint and gives NOT MATERIALIZED. It differs from
  // Materialized::Any, which stands for no hint.
  del.with = With{false, {CommonTableExpr{nm("c"), {}, Materialized::No, select_exprs({num("1")})}}};
  del.tbl_name = QualifiedName{nm("main"), nm("t"), nm("x")};
  del.indexed = Indexed{Indexed::IndexedBy{nm("i")}};
  del.where_clause = Box<Expr>(id("y"));
  del.limit = Limit{num("5"), std::nullopt};

  const std::pair<Stmt, std::string_view> cases[] = {
      {replace_into, "REPLACE INTO t VALUES (1)"},
      {ignore_default, "INSERT OR IGNORE INTO t DEFAULT VALUES"},
      {upsert,
       "INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET b = 2 WHERE b < 2 ON CONFLICT DO NOTHING "
       "RETURNING *"},
      {row_set, "UPDATE t SET (a, b) = (1, 2)"},
      {plain, "UPDATE OR ROLLBACK t AS x NOT INDEXED SET a = 1 FROM u WHERE c RETURNING a ORDER BY a LIMIT 1"},
      {del, "WITH c AS NOT MATERIALIZED (SELECT 1) DELETE FROM main.t AS x INDEXED BY i WHERE y LIMIT 5"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(sql(s), want);
}

// Goes over the remaining statements. The wanted texts show which optional words are left out, for
// instance COMMIT without TRANSACTION and DROP COLUMN with the keyword COLUMN.
TEST(SqlWriterStmtTest, OtherStatementsDropKeywordsTheTreeDoesNotKeep) {
  Stmt::CreateIndex idx;
  idx.idx_name = qn("i");
  idx.tbl_name = nm("t");
  idx.using_ = nm("m");
  idx.columns.push_back(sorted(id("a")));
  // The WITH entries are name and value pairs, giving WITH (k = 1).
  idx.with_clause.emplace_back(nm("k"), num("1"));
  Stmt::CreateIndex partial;
  partial.unique = true;
  partial.if_not_exists = true;
  partial.idx_name = QualifiedName::fullname(nm("main"), nm("i"));
  partial.tbl_name = nm("t");
  partial.columns.push_back(sorted(id("a"), SortOrder::Desc));
  // NotNull is written as the single word NOTNULL, also when it is the condition of a partial
  // index.
  partial.where_clause = Box<Expr>(Expr::NotNull{id("a")});

  Stmt::CreateView view{true, false, qn("v"), {IndexedColumn{nm("x"), std::nullopt, std::nullopt}},
                        select_exprs({num("1")})};
  Stmt::CreateMaterializedView mview{true, qn("mv"), {}, select_exprs({id("a")}, from(table("t")))};
  // Even without module arguments the parentheses are written: USING m ().
  CreateVirtualTable vtab{false, qn("v"), nm("m"), {}};
  // Module arguments are raw strings joined with a comma and a space. The commas inside f(b, c)
  // and 'x,y' belong to their argument and must not split or quote it.
  CreateVirtualTable vtab_args{true, qn("v"), nm("fts"), {"a", "f(b, c)", "'x,y'"}};

  // A struct type and a custom type share CREATE TYPE but differ after the name: a struct
  // continues with AS STRUCT and its fields, a custom type with its parameters and BASE.
  Stmt::CreateType point{false, "point", CreateTypeBody{CreateTypeBody::Struct{
                                              {TypeField{nm("x"), type("REAL")}, TypeField{nm("y"), type("REAL")}}}}};
  CreateTypeBody::CustomType uuid;
  uuid.params.push_back(TypeParam{"value", std::string("text")});
  uuid.base = "blob";
  uuid.encode = Box<Expr>(call("uuid_blob", {id("value")}));
  uuid.decode = Box<Expr>(call("uuid_str", {id("value")}));
  uuid.default_ = Box<Expr>(call("uuid4_str", {}));
  // An operator without a function is written as its quoted symbol alone, and the next one adds
  // the function name: OPERATOR '<' OPERATOR '+' uuid_add.
  uuid.operators.push_back(TypeOperator{"<", std::nullopt});
  uuid.operators.push_back(TypeOperator{"+", std::string("uuid_add")});
  Stmt::CreateType uuid_type{true, "uuid", CreateTypeBody{uuid}};
  // The flag after the default asks for NOT NULL, which is written between the default and the
  // checks.
  Stmt::CreateDomain domain{false, "posint", "integer", Box<Expr>(num("1")), true, {}};
  domain.constraints.push_back(DomainConstraint{std::string("pos"), bin(id("value"), Operator::Greater, num("0"))});
  // A constraint without a name becomes a bare CHECK, while the one above gets CONSTRAINT pos in
  // front.
  domain.constraints.push_back(DomainConstraint{std::nullopt, bin(id("value"), Operator::Less, num("9"))});

  // The values are start, increment, minimum, maximum and the cycle flag. A missing value drops
  // its clause, so this one gives START WITH -5 INCREMENT BY 2 CYCLE, and the next gives only
  // MINVALUE 1 MAXVALUE 100.
  Stmt::CreateSequence seq{false, qn("s"), -5, 2, std::nullopt, std::nullopt, true};
  Stmt::CreateSequence seq_all{true, qn("s"), std::nullopt, std::nullopt, 1, 100, false};

  // Several rows pin down what happens when a part is absent. BEGIN adds the word TRANSACTION only
  // when a name follows, and OPTIMIZE keeps INDEX even without a name. In Rollback the first slot
  // is the transaction and the second the savepoint, so only the second gives TO s. The new column
  // name order is a keyword and comes out quoted.
  const std::pair<Stmt, std::string_view> cases[] = {
      {idx, "CREATE INDEX i ON t USING m (a) WITH (k = 1)"},
      {partial, "CREATE UNIQUE INDEX IF NOT EXISTS main.i ON t (a DESC) WHERE a NOTNULL"},
      {view, "CREATE TEMP VIEW v (x) AS SELECT 1"},
      {mview, "CREATE MATERIALIZED VIEW IF NOT EXISTS mv AS SELECT a FROM t"},
      {vtab, "CREATE VIRTUAL TABLE v USING m ()"},
      {vtab_args, "CREATE VIRTUAL TABLE IF NOT EXISTS v USING fts (a, f(b, c), 'x,y')"},
      {point, "CREATE TYPE point AS STRUCT (x REAL, y REAL)"},
      {Stmt::CreateType{false, "e", CreateTypeBody{CreateTypeBody::Union{}}}, "CREATE TYPE e AS UNION ()"},
      {uuid_type,
       "CREATE TYPE IF NOT EXISTS uuid (value text) BASE blob ENCODE uuid_blob (value) DECODE uuid_str (value) "
       "DEFAULT uuid4_str () OPERATOR '<' OPERATOR '+' uuid_add"},
      {domain, "CREATE DOMAIN posint AS integer DEFAULT 1 NOT NULL CONSTRAINT pos CHECK (value > 0) CHECK (value < 9)"},
      {Stmt::DropType{true, "point"}, "DROP TYPE IF EXISTS point"},
      {Stmt::DropDomain{false, "posint"}, "DROP DOMAIN posint"},
      {seq, "CREATE SEQUENCE s START WITH -5 INCREMENT BY 2 CYCLE"},
      {seq_all, "CREATE SEQUENCE IF NOT EXISTS s MINVALUE 1 MAXVALUE 100"},
      {Stmt::DropSequence{true, qn("s")}, "DROP SEQUENCE IF EXISTS s"},
      {Stmt::Begin{TransactionType::Immediate, std::nullopt}, "BEGIN IMMEDIATE"},
      {Stmt::Begin{std::nullopt, nm("tx")}, "BEGIN TRANSACTION tx"},
      {Stmt::Commit{std::nullopt}, "COMMIT"},
      {Stmt::Rollback{std::nullopt, nm("s")}, "ROLLBACK TO s"},
      {Stmt::Rollback{nm("tx"), std::nullopt}, "ROLLBACK TRANSACTION tx"},
      {Stmt::Savepoint{nm("s")}, "SAVEPOINT s"},
      {Stmt::Release{nm("s")}, "RELEASE s"},
      {Stmt::Attach{str("'f'"), id("d"), std::nullopt}, "ATTACH 'f' AS d"},
      {Stmt::Attach{str("'f'"), id("d"), Box<Expr>(str("'k'"))}, "ATTACH 'f' AS d KEY 'k'"},
      {Stmt::Detach{id("d")}, "DETACH d"},
      {Stmt::Optimize{std::nullopt}, "OPTIMIZE INDEX"},
      {Stmt::Optimize{qn("i")}, "OPTIMIZE INDEX i"},
      {Stmt::Pragma{qn("cache_size"), PragmaBody{PragmaBody::Kind::Equals, num("10")}}, "PRAGMA cache_size = 10"},
      {Stmt::Pragma{qn("table_info"), PragmaBody{PragmaBody::Kind::Call, Expr(Expr::Name{nm("t")})}},
       "PRAGMA table_info (t)"},
      {Stmt::Pragma{QualifiedName::fullname(nm("main"), nm("journal_mode")), std::nullopt},
       "PRAGMA main.journal_mode"},
      {Stmt::Vacuum{nm("main"), Box<Expr>(str("'b.db'"))}, "VACUUM main INTO 'b.db'"},
      {Stmt::Analyze{std::nullopt}, "ANALYZE"},
      {Stmt::Reindex{qn("t")}, "REINDEX t"},
      {Stmt::DropTable{true, QualifiedName::fullname(nm("main"), nm("t"))}, "DROP TABLE IF EXISTS main.t"},
      {Stmt::DropIndex{false, qn("i")}, "DROP INDEX i"},
      {Stmt::DropView{false, qn("v")}, "DROP VIEW v"},
      {Stmt::DropTrigger{false, qn("tr")}, "DROP TRIGGER tr"},
      {AlterTable{qn("t"), AlterTableBody{AlterTableBody::RenameTo{nm("u")}}}, "ALTER TABLE t RENAME TO u"},
      {AlterTable{qn("t"), AlterTableBody{AlterTableBody::AddColumn{column("c", type("TEXT"))}}},
       "ALTER TABLE t ADD COLUMN c TEXT"},
      {AlterTable{qn("t"), AlterTableBody{AlterTableBody::AlterColumn{nm("c"), column("d", type("INT"))}}},
       "ALTER TABLE t ALTER COLUMN c TO d INT"},
      {AlterTable{qn("t"), AlterTableBody{AlterTableBody::RenameColumn{nm("c"), nm("order")}}},
       R"(ALTER TABLE t RENAME COLUMN c TO "order")"},
      {AlterTable{qn("t"), AlterTableBody{AlterTableBody::DropColumn{nm("c")}}}, "ALTER TABLE t DROP COLUMN c"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(sql(s), want);
}

// Guards the value semantics of the tree: a copied statement must own its nested nodes, including
// those held in a Box.
TEST(SqlWriterStmtTest, DeepCopyIsIndependentAndWritesTheSameText) {
  Stmt::CreateTrigger tr;
  tr.trigger_name = qn("tr");
  // No time is set on this trigger, so the text has neither BEFORE nor AFTER: tr DELETE ON t.
  tr.event = TriggerEvent{TriggerEvent::Delete{}};
  tr.tbl_name = qn("t");
  tr.commands.push_back(TriggerCmd{TriggerCmd::Delete{nm("u"), Box<Expr>(bin(id("a"), Operator::Equals, num("1")))}});
  Stmt original = tr;
  Stmt copy = original;
  EXPECT_EQ(to_sql(copy).value(), to_sql(original).value());
  // Walks from the copied statement to its first command by reference. Taking the command by value
  // would change a temporary copy and leave the written text as it was.
  auto& del = std::get<TriggerCmd::Delete>(copy.as<Stmt::CreateTrigger>()->commands[0].v);
  // The operator sits behind the Box of the WHERE clause. If copying shared that node, the
  // original would also read a != 1, and the next check would fail.
  std::get<Expr::Binary>(del.where_clause->get()->v).op = Operator::NotEquals;
  EXPECT_EQ(to_sql(original).value(), "CREATE TRIGGER tr DELETE ON t BEGIN\nDELETE FROM u WHERE a = 1;\nEND");
  EXPECT_EQ(to_sql(copy).value(), "CREATE TRIGGER tr DELETE ON t BEGIN\nDELETE FROM u WHERE a != 1;\nEND");
}

}  // namespace
}  // namespace quarn_parser::ast
