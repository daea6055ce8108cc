#pragma once
// Argument lists for function tests: values owned by the list, viewed as
// the ValueRefs a function receives.
#include <initializer_list>
#include <span>
#include <vector>

#include "quarn_core/value.h"

namespace quarn_test {

struct Args {
  std::vector<quarn_core::Value> owned;
  std::vector<quarn_core::ValueRef> refs;
  Args(std::initializer_list<quarn_core::Value> vs) : owned(vs) {
    for (const auto& v : owned) refs.push_back(v.as_ref());
  }
  std::span<const quarn_core::ValueRef> span() const { return refs; }
};

inline quarn_core::Value I(int64_t i) { return quarn_core::Value::integer(i); }
inline quarn_core::Value R(double d) { return quarn_core::Value::real(d); }
inline quarn_core::Value T(std::string s) { return quarn_core::Value::text(std::move(s)); }
inline quarn_core::Value N() { return quarn_core::Value::null(); }
inline quarn_core::Value B(std::vector<uint8_t> b) { return quarn_core::Value::blob(std::move(b)); }

}  // namespace quarn_test
