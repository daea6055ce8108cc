#pragma once
// Result values as the reference runner prints them, their ordering under
// rowsort and valuesort, and the MD5 of a hashed result.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/sqllogictest/runner/backend.h"
#include "tests/sqllogictest/runner/script.h"

namespace slt {

// Column `i` of `row` printed for the type letter `type`: NULL as "NULL";
// I as the integer conversion ("%lld"); R as the real conversion printed
// "%.3f" by SQL's printf (16 significant digits at most);
// T as the text conversion, empty text as "(empty)" and every byte outside
// printable ASCII as '@'.
std::string format_value(const Row& row, size_t i, char type);

// Column `i` printed so that each kind reads apart: NULL, 5, 5.0 (reals as
// the shortest "%.17g" that reads back, with ".0" when integral), 'text'
// (quotes doubled) and x'hex'. Used when two databases are compared.
std::string format_exact(const Row& row, size_t i);

// Orders `values` (rows of `columns` values each) as the sort mode asks:
// rows by their values left to right, or every value on its own, each
// value compared bytewise.
void sort_values(std::vector<std::string>& values, size_t columns, SortMode mode);

// MD5 of the values, each followed by a newline, as 32 lower-case hex digits.
std::string md5_of_values(const std::vector<std::string>& values);

}  // namespace slt
