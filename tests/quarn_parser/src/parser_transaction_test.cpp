/*
 * Checks the parser on BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT and RELEASE. Accepted inputs go
 * through parse_one, and describe flattens the statement into one line that is compared with the
 * table; rejected inputs go through error_of, which yields the message to compare.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace {

using namespace parser_test;

// An absent optional part prints as "-", so every field keeps its place: ROLLBACK TO sp1 gives
// "Rollback - sp1", and ROLLBACK TRANSACTION t TO sp1 gives "Rollback t sp1".
std::string describe(const ast::Stmt& st) {
  auto opt = [](const std::optional<ast::Name>& n) { return n ? name_text(*n) : std::string("-"); };
  if (auto* b = st.as<ast::Stmt::Begin>()) {
    // Indexed by the enumerator's value, so the order here must follow the enum's declaration.
    static const char* types[] = {"Deferred", "Immediate", "Exclusive", "Concurrent"};
    return std::string("Begin ") + (b->typ ? types[static_cast<int>(*b->typ)] : "-") + " " + opt(b->name);
  }
  if (auto* c = st.as<ast::Stmt::Commit>()) return "Commit " + opt(c->name);
  if (auto* r = st.as<ast::Stmt::Rollback>()) return "Rollback " + opt(r->tx_name) + " " + opt(r->savepoint_name);
  if (auto* s = st.as<ast::Stmt::Savepoint>()) return "Savepoint " + name_text(s->name);
  if (auto* r = st.as<ast::Stmt::Release>()) return "Release " + name_text(r->name);
  return "?";
}

TEST(TransactionStatements, Trees) {
  struct Case {
    std::string sql;
    std::string want;
  } cases[] = {
      {"BEGIN", "Begin - -"},
      {"BEGIN IMMEDIATE TRANSACTION t1", "Begin Immediate t1"},
      {"begin concurrent", "Begin Concurrent -"},
      {"BEGIN DEFERRED", "Begin Deferred -"},
      {"BEGIN EXCLUSIVE", "Begin Exclusive -"},
      {"BEGIN TRANSACTION", "Begin - -"},
      {"BEGIN TRANSACTION [my tx]", "Begin - my tx"},
      {"COMMIT", "Commit -"},
      {"COMMIT TRANSACTION", "Commit -"},
      {"END", "Commit -"},
      {"END TRANSACTION x", "Commit x"},
      {"ROLLBACK", "Rollback - -"},
      {"ROLLBACK TO sp1", "Rollback - sp1"},
      {"ROLLBACK TRANSACTION TO SAVEPOINT sp1", "Rollback - sp1"},
      {"ROLLBACK TRANSACTION t TO sp1", "Rollback t sp1"},
      {"RELEASE sp1", "Release sp1"},
      {"RELEASE SAVEPOINT sp1", "Release sp1"},
      {"SAVEPOINT 'x'", "Savepoint 'x"},
  };
  for (const auto& c : cases) {
    auto cmd = parse_one(c.sql);
    // An ASSERT, since the next line reads cmd->stmt, which exists only after a successful parse.
    ASSERT_TRUE(cmd) << c.sql << ": " << cmd.error().to_string();
    EXPECT_EQ(describe(cmd->stmt), c.want) << c.sql;
  }
}

TEST(TransactionStatements, Errors) {
  struct Case {
    std::string sql;
    std::string message;
  } cases[] = {
      {"BEGIN EXCLUSIVE DEFERRED", "near \"DEFERRED\": syntax error"},
      {"ROLLBACK TO", "incomplete input"},
      {"RELEASE", "incomplete input"},
      {"SAVEPOINT", "incomplete input"},
      {"SAVEPOINT (", "near \"(\": syntax error"},
      {"COMMIT TRANSACTION begin", "near \"begin\": syntax error"},
  };
  // An input that parses yields "OK" and so fails the comparison.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.message) << c.sql;
}

}  // namespace
