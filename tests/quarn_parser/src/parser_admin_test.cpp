#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace {

using namespace parser_test;

// Prefixes the database name and a dot when there is one, so main.t and t stay distinct in the
// expected text.
std::string qname(const ast::QualifiedName& q) {
  return (q.db_name ? name_text(*q.db_name) + "." : "") + name_text(q.name);
}

// Marks a plain name with name: so that it cannot be mistaken for a keyword or literal with the
// same spelling. In the table, yes comes out as name:yes but on as kw:on.
std::string pragma_value(const ast::Expr& e) {
  if (auto* n = e.as<ast::Expr::Name>()) return "name:" + name_text(n->name);
  return sx(e);
}

// A compact description of the statements of this file.
std::string describe(const ast::Stmt& st) {
  // Writes a dash for a missing name, so ANALYZE alone gives "Analyze -" rather than an empty
  // tail.
  auto opt_q = [](const std::optional<ast::QualifiedName>& q) { return q ? qname(*q) : std::string("-"); };
  // The key is an optional box, hence the two dereferences: the first opens the optional, the
  // second reaches the expression.
  if (auto* a = st.as<ast::Stmt::Attach>())
    return "Attach " + sx(*a->expr) + " " + sx(*a->db_name) + (a->key ? " key " + sx(**a->key) : "");
  if (auto* d = st.as<ast::Stmt::Detach>()) return "Detach " + sx(*d->name);
  if (auto* p = st.as<ast::Stmt::Pragma>()) {
    std::string s = "Pragma " + qname(p->name);
    if (p->body)
      s += (p->body->kind == ast::PragmaBody::Kind::Equals ? " = " : " call ") + pragma_value(*p->body->expr);
    return s;
  }
  if (auto* v = st.as<ast::Stmt::Vacuum>())
    return "Vacuum " + (v->name ? name_text(*v->name) : "-") + (v->into ? " into " + sx(**v->into) : "");
  if (auto* a = st.as<ast::Stmt::Analyze>()) return "Analyze " + opt_q(a->name);
  if (auto* r = st.as<ast::Stmt::Reindex>()) return "Reindex " + opt_q(r->name);
  if (auto* o = st.as<ast::Stmt::Optimize>()) return "Optimize " + opt_q(o->idx_name);
  // Supplies the separating space in both cases, so the callers below add none of their own.
  auto ie = [](bool b) { return std::string(b ? " if-exists " : " "); };
  if (auto* d = st.as<ast::Stmt::DropTable>()) return "DropTable" + ie(d->if_exists) + qname(d->tbl_name);
  if (auto* d = st.as<ast::Stmt::DropIndex>()) return "DropIndex" + ie(d->if_exists) + qname(d->idx_name);
  if (auto* d = st.as<ast::Stmt::DropTrigger>()) return "DropTrigger" + ie(d->if_exists) + qname(d->trigger_name);
  if (auto* d = st.as<ast::Stmt::DropView>()) return "DropView" + ie(d->if_exists) + qname(d->view_name);
  // Type and domain names are plain strings, not qualified names, so they are appended directly
  // without qname. A quoted type name keeps its quotes, as the "Money" row shows.
  if (auto* d = st.as<ast::Stmt::DropType>()) return "DropType" + ie(d->if_exists) + d->type_name;
  if (auto* d = st.as<ast::Stmt::DropDomain>()) return "DropDomain" + ie(d->if_exists) + d->domain_name;
  if (auto* d = st.as<ast::Stmt::DropSequence>()) return "DropSequence" + ie(d->if_exists) + qname(d->seq_name);
  // Reached for a statement kind with no branch above. It matches no expected text in the table,
  // so a new row for an unsupported kind fails until describe learns it.
  return "?";
}

// Some rows come in pairs that must give the same line, such as DETACH with and without DATABASE.
// The DOMAIN and SEQUENCE rows matter because those words are not keywords to the lexer; "drop
// Domain d" checks that they are matched without regard to case.
TEST(AdminStatements, Trees) {
  struct Case {
    std::string sql;
    std::string want;
  } cases[] = {
      {"ATTACH 'x.db' AS aux", "Attach 'x.db' aux"},
      {"ATTACH DATABASE 'x.db' AS aux KEY 'k'", "Attach 'x.db' aux key 'k'"},
      {"ATTACH ?1 AS 'a' || 'b'", "Attach ?1 (|| 'a' 'b')"},
      {"DETACH aux", "Detach aux"},
      {"DETACH DATABASE aux", "Detach aux"},
      {"PRAGMA cache_size", "Pragma cache_size"},
      {"PRAGMA main.cache_size = -2000", "Pragma main.cache_size = (neg 2000)"},
      {"PRAGMA table_info(t)", "Pragma table_info call name:t"},
      {"PRAGMA foreign_keys = on", "Pragma foreign_keys = kw:on"},
      {"PRAGMA x = NULL", "Pragma x = kw:NULL"},
      {"PRAGMA x = select", "Pragma x = kw:SELECT"},
      {"PRAGMA journal_mode = 'wal'", "Pragma journal_mode = name:'wal"},
      {"PRAGMA x = yes", "Pragma x = name:yes"},
      {"PRAGMA x = true", "Pragma x = name:true"},
      {"PRAGMA x = full", "Pragma x = name:full"},
      {"PRAGMA x = default", "Pragma x = kw:default"},
      {"PRAGMA x = +1.5", "Pragma x = (pos 1.5)"},
      {"VACUUM", "Vacuum -"},
      {"VACUUM main", "Vacuum main"},
      {"VACUUM INTO 'backup.db'", "Vacuum - into 'backup.db'"},
      {"VACUUM main INTO ?1", "Vacuum main into ?1"},
      {"ANALYZE", "Analyze -"},
      {"ANALYZE main.t1", "Analyze main.t1"},
      {"REINDEX", "Reindex -"},
      {"REINDEX main.idx1", "Reindex main.idx1"},
      {"REINDEX \"union\"", "Reindex \"union"},
      {"OPTIMIZE INDEX", "Optimize -"},
      {"OPTIMIZE INDEX main.idx", "Optimize main.idx"},
      {"DROP TABLE t", "DropTable t"},
      {"DROP TABLE IF EXISTS main.t", "DropTable if-exists main.t"},
      {"DROP INDEX IF EXISTS i1", "DropIndex if-exists i1"},
      {"DROP TRIGGER tr", "DropTrigger tr"},
      {"DROP VIEW v", "DropView v"},
      {"DROP TYPE IF EXISTS money", "DropType if-exists money"},
      {"DROP TYPE \"Money\"", "DropType \"Money\""},
      {"DROP DOMAIN d", "DropDomain d"},
      {"drop Domain d", "DropDomain d"},
      {"DROP SEQUENCE IF EXISTS main.s", "DropSequence if-exists main.s"},
  };
  for (const auto& c : cases) {
    auto cmd = parse_one(c.sql);
    // A parse failure ends the whole test here, since the next line reads the statement out of
    // cmd.
    ASSERT_TRUE(cmd) << c.sql << ": " << cmd.error().to_string();
    EXPECT_EQ(describe(cmd->stmt), c.want) << c.sql;
  }
}

// Each row holds the input, the message and the expected-token text. Input that stops too early
// usually reports incomplete input, but DROP TYPE asks for its name itself and says so. DROP
// followed by an unknown word names that word, whereas DROP followed by a parenthesis lists what
// could come next; that list ends in identifier, which is how DOMAIN and SEQUENCE get in.
TEST(AdminStatements, Errors) {
  const Rejected cases[] = {
      {"ATTACH 'x.db' aux", "near \"aux\": syntax error", "AS"},
      {"ATTACH", "incomplete input", ""},
      {"DETACH", "incomplete input", ""},
      {"PRAGMA table_info(t", "incomplete input", ""},
      {"PRAGMA table_info(t x)", "near \"x\": syntax error", ")"},
      {"PRAGMA x = ;", "near \";\": syntax error", "float, integer, +, or -"},
      {"PRAGMA x = - y", "Expected a numeric literal after unary operator", ""},
      {"REINDEX union", "near \"union\": syntax error", "identifier, string, INDEXED, JOIN, or ["},
      {"REINDEX main.union", "near \"union\": syntax error", "identifier, string, INDEXED, JOIN, or ["},
      {"OPTIMIZE", "incomplete input", ""},
      {"OPTIMIZE TABLE", "near \"TABLE\": syntax error", "INDEX"},
      {"OPTIMIZE INDEX [idx]", "near \"[\": syntax error", ";"},
      {"DROP TABLE IF t", "near \"t\": syntax error", "EXISTS"},
      {"DROP TYPE 'money'", "Parse error: expected type name", ""},
      {"DROP TYPE", "Parse error: expected type name", ""},
      {"DROP DOMAIN 1", "Parse error: expected domain name", ""},
      {"DROP MATERIALIZED VIEW v", "Parse error: unexpected token: MATERIALIZED", ""},
      {"DROP TABEL t", "Parse error: unexpected token: TABEL", ""},
      {"DROP (", "near \"(\": syntax error", "TABLE, INDEX, TRIGGER, VIEW, TYPE, or identifier"},
      {"DROP", "incomplete input", ""},
  };
  expect_rejected(cases);
}

}  // namespace
