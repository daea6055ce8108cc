#pragma once
// The conflict clauses a data-change statement can carry, as written before
// the table name, and whether a failure under each ends the transaction.

namespace quarn_test {

struct ConflictClause {
  const char* sql;
  bool ends_tx;
};

inline constexpr ConflictClause kConflictClauses[] = {{"", false},          {"OR ABORT ", false},
                                                      {"OR FAIL ", false},   {"OR IGNORE ", false},
                                                      {"OR REPLACE ", false}, {"OR ROLLBACK ", true}};

}  // namespace quarn_test
