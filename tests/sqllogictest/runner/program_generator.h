#pragma once
// Random SQL programs for differential runs: a schema of a few tables,
// indexes, views and triggers, rows written by INSERT, upserts, UPDATE and
// DELETE, and queries with joins, subqueries, aggregates, windows and
// compound SELECTs, each statement a query record whose rows are compared
// as a set unless its ORDER BY makes their order total.
//
// The programs keep to SQL whose answer both engines must agree on: no
// function with a random or time-dependent result, no first-row scalar
// subquery, no row limit over an order with ties, and none of the places
// where the engine defines SQL differently on purpose (a collated column
// only as a bare operand, no BLOB in LIKE, GLOB or ||, no scalar min/max,
// printf, recursive CTE or window function but row_number(), compound
// ORDER BY by number, no parenthesised join).
#include <cstdint>
#include <string>

#include "tests/sqllogictest/runner/script.h"

namespace slt {

// The program of `seed`: the same seed gives the same program.
Script random_program(uint64_t seed);

// A script's statements as a plain SQL file, one statement a line group.
std::string script_text(const Script& script);

}  // namespace slt
