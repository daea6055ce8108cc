#pragma once
// Field lists of syntax-tree records. The debug printer walks a record's
// fields through each_field; listing them once next to the members keeps the
// debug text in step with the declaration order.
//
//   QAST_RECORD(Name, f1, f2)  a named record: prints Name { f1: .., f2: .. }
//   QAST_FIELDS(f1, f2)        a variant with named fields: Variant { f1: .. }
//   QAST_TUPLE(f1, f2)         a variant with positional fields: Variant(.., ..)
//   QAST_UNIT()                a variant without fields: Variant
#include <string_view>

#define QAST_PARENS ()
#define QAST_EXPAND(...) QAST_EXPAND3(QAST_EXPAND3(QAST_EXPAND3(QAST_EXPAND3(__VA_ARGS__))))
#define QAST_EXPAND3(...) QAST_EXPAND2(QAST_EXPAND2(QAST_EXPAND2(QAST_EXPAND2(__VA_ARGS__))))
#define QAST_EXPAND2(...) QAST_EXPAND1(QAST_EXPAND1(QAST_EXPAND1(QAST_EXPAND1(__VA_ARGS__))))
#define QAST_EXPAND1(...) __VA_ARGS__
#define QAST_FOR_EACH(macro, ...) __VA_OPT__(QAST_EXPAND(QAST_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define QAST_FOR_EACH_HELPER(macro, a1, ...) \
  macro(a1) __VA_OPT__(QAST_FOR_EACH_AGAIN QAST_PARENS(macro, __VA_ARGS__))
#define QAST_FOR_EACH_AGAIN() QAST_FOR_EACH_HELPER
#define QAST_VISIT_FIELD_(m) f(#m, m);

#define QAST_EACH_FIELD_(...)                           \
  template <class F>                                    \
  void each_field(F&& f) const {                        \
    (void)f;                                            \
    QAST_FOR_EACH(QAST_VISIT_FIELD_, __VA_ARGS__)       \
  }

// 0: unit, 1: named fields, 2: positional fields.
#define QAST_RECORD(Type, ...)                                  \
  static constexpr std::string_view kRecordName = #Type;        \
  static constexpr int kFieldStyle = 1;                         \
  QAST_EACH_FIELD_(__VA_ARGS__)
#define QAST_FIELDS(...)                  \
  static constexpr int kFieldStyle = 1;   \
  QAST_EACH_FIELD_(__VA_ARGS__)
#define QAST_TUPLE(...)                   \
  static constexpr int kFieldStyle = 2;   \
  QAST_EACH_FIELD_(__VA_ARGS__)
#define QAST_UNIT()                       \
  static constexpr int kFieldStyle = 0;   \
  QAST_EACH_FIELD_()
