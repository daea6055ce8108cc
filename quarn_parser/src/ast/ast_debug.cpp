/*
 * Renders syntax tree nodes as one line of debug text. Each debug() overload for a node goes
 * through render(), which starts a Printer; its print() picks a form by the static type of the
 * value and calls itself for whatever the value contains, with fields() laying out the members a
 * node reports through each_field. All output is appended to one string, so nested nodes build no
 * strings of their own to be joined. Enums are turned into words by the enum_name overloads, which
 * the operator overloads of debug() return directly.
 */
#include "quarn_parser/src/ast/ast_debug.h"

#include <fmt/format.h>

#include <type_traits>

#include "quarn_common/debug_quote.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_parser::ast {

namespace {

const char* enum_name(SortOrder e) { return e == SortOrder::Asc ? "Asc" : "Desc"; }
const char* enum_name(NullsOrder e) { return e == NullsOrder::First ? "First" : "Last"; }
const char* enum_name(Distinctness e) { return e == Distinctness::Distinct ? "Distinct" : "All"; }
// The enumerator's value is the index here and in the tables below, so the strings must stand in
// the order of the enumerators, counted from 0 without gaps. A new enumerator needs its string at
// the same place, or the lookup gives a wrong name or reads past the end.
const char* enum_name(FrameMode e) {
  static constexpr const char* k[] = {"Groups", "Range", "Rows"};
  return k[static_cast<int>(e)];
}
const char* enum_name(FrameExclude e) {
  static constexpr const char* k[] = {"NoOthers", "CurrentRow", "Group", "Ties"};
  return k[static_cast<int>(e)];
}
const char* enum_name(Materialized e) {
  static constexpr const char* k[] = {"Any", "Yes", "No"};
  return k[static_cast<int>(e)];
}
const char* enum_name(CompoundOperator e) {
  static constexpr const char* k[] = {"Union", "UnionAll", "Except", "Intersect"};
  return k[static_cast<int>(e)];
}
const char* enum_name(Operator e) {
  // Not quite alphabetical: Equals (8) stands before Divide (9), and the array operators come
  // last. Sorting the list would mislabel operators.
  static constexpr const char* k[] = {"Add",       "And",         "ArrowRight", "ArrowRightShift", "BitwiseAnd",
                                      "BitwiseOr", "BitwiseNot",  "Concat",     "Equals",          "Divide",
                                      "Greater",   "GreaterEquals", "Is",       "IsNot",           "LeftShift",
                                      "Less",      "LessEquals",  "Modulus",    "Multiply",        "NotEquals",
                                      "Or",        "RightShift",  "Subtract",   "ArrayContains",   "ArrayOverlap"};
  return k[static_cast<int>(e)];
}
const char* enum_name(UnaryOperator e) {
  static constexpr const char* k[] = {"BitwiseNot", "Negative", "Not", "Positive"};
  return k[static_cast<int>(e)];
}
const char* enum_name(LikeOperator e) {
  static constexpr const char* k[] = {"Glob", "Like", "Match", "Regexp"};
  return k[static_cast<int>(e)];
}
const char* enum_name(ResolveType e) { return resolve_type_name(e); }
const char* enum_name(GeneratedColumnType e) { return e == GeneratedColumnType::Stored ? "Stored" : "Virtual"; }
const char* enum_name(RefAct e) {
  static constexpr const char* k[] = {"SetNull", "SetDefault", "Cascade", "Restrict", "NoAction"};
  return k[static_cast<int>(e)];
}
const char* enum_name(InitDeferredPred e) {
  return e == InitDeferredPred::InitiallyDeferred ? "InitiallyDeferred" : "InitiallyImmediate";
}
const char* enum_name(TriggerTime e) {
  static constexpr const char* k[] = {"Before", "After", "InsteadOf"};
  return k[static_cast<int>(e)];
}
const char* enum_name(TransactionType e) {
  static constexpr const char* k[] = {"Deferred", "Immediate", "Exclusive", "Concurrent"};
  return k[static_cast<int>(e)];
}
const char* enum_name(As::Kind e) {
  static constexpr const char* k[] = {"As", "Elided", "ImplicitColumnName"};
  return k[static_cast<int>(e)];
}
const char* enum_name(PragmaBody::Kind e) { return e == PragmaBody::Kind::Equals ? "Equals" : "Call"; }
const char* enum_name(Cmd::Kind e) {
  static constexpr const char* k[] = {"Explain", "ExplainQueryPlan", "Stmt"};
  return k[static_cast<int>(e)];
}

// These traits match the exact type only; a const or reference type would come out false, which is
// why print() strips both before asking.
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_box : std::false_type {};
template <class T> struct is_box<Box<T>> : std::true_type {};
template <class T> struct is_pair : std::false_type {};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};

// Removes a single trailing underscore, so "not_" gives "not" and a label without one is
// unchanged. The result is a view into the caller's label, not a copy.
std::string_view field_label(std::string_view member) {
  // Members renamed around C++ keywords (not_, default_, new_, using_) print
  // under the node's own field name.
  if (!member.empty() && member.back() == '_') member.remove_suffix(1);
  return member;
}

struct Printer {
  std::string out;

  template <class T>
  void fields(const T& x, int style) {
    if (style == 0) return;
    bool first = true;
    if (style == 1) {
      x.each_field([&](const char* label, const auto& v) {
        out += first ? " { " : ", ";
        first = false;
        std::string_view shown = field_label(label);
        // The join and compound operator fields are called operator.
        if constexpr (std::is_same_v<T, JoinedSelectTable> || std::is_same_v<T, CompoundSelect>) {
          if (shown == "op") shown = "operator";
        }
        out += shown;
        out += ": ";
        print(v);
      });
      if (!first) out += " }";
    } else {
      out += "(";
      x.each_field([&](const char*, const auto& v) {
        if (!first) out += ", ";
        first = false;
        print(v);
      });
      out += ")";
    }
  }

  template <class T>
  void print(const T& x) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      out += x ? "true" : "false";
    } else if constexpr (std::is_same_v<U, char>) {
      out += '\'';
      // A quote or backslash gets a backslash in front, so that the closing quote stays
      // unambiguous.
      if (x == '\'' || x == '\\') out += '\\';
      out += x;
      out += '\'';
    } else if constexpr (std::is_integral_v<U>) {
      out += fmt::format("{}", x);
    } else if constexpr (std::is_enum_v<U>) {
      // An enum type without an enum_name overload does not compile here.
      out += enum_name(x);
    } else if constexpr (std::is_same_v<U, std::string>) {
      quarn_common::append_debug_quote(out, x);
    } else if constexpr (std::is_same_v<U, SharedText>) {
      quarn_common::append_debug_quote(out, x.str());
    } else if constexpr (is_box<U>::value) {
      // A box leaves no trace of its own: the text is that of the value inside. An empty one gets
      // a marker instead of being dereferenced.
      if (x) {
        print(*x);
      } else {
        out += "<empty>";
      }
    } else if constexpr (is_optional<U>::value) {
      // Unlike a box, an optional stays visible: a boxed 5 inside an optional prints as "Some(5)".
      if (x) {
        out += "Some(";
        print(*x);
        out += ")";
      } else {
        out += "None";
      }
    } else if constexpr (is_vector<U>::value) {
      out += "[";
      for (size_t i = 0; i < x.size(); ++i) {
        if (i) out += ", ";
        print(x[i]);
      }
      out += "]";
    } else if constexpr (is_pair<U>::value) {
      out += "(";
      print(x.first);
      out += ", ";
      print(x.second);
      out += ")";
    } else if constexpr (std::is_same_v<U, TableInternalId>) {
      out += fmt::format("TableInternalId({})", x.id);
    } else if constexpr (std::is_same_v<U, JoinType>) {
      out += x.debug();
    } else if constexpr (std::is_same_v<U, As> || std::is_same_v<U, PragmaBody>) {
      // These types carry a kind beside a single payload, and print as the kind's name around that
      // payload.
      out += enum_name(x.kind);
      out += "(";
      if constexpr (std::is_same_v<U, As>) {
        print(x.name);
      } else {
        print(x.expr);
      }
      out += ")";
    } else if constexpr (std::is_same_v<U, Cmd>) {
      out += enum_name(x.kind);
      out += "(";
      print(x.stmt);
      out += ")";
    } else if constexpr (requires { U::kNames; x.v; }) {
      // kNames runs parallel to the alternatives of v: the alternative at index 2 prints under
      // kNames[2], so both lists must change together.
      out += U::kNames[x.v.index()];
      std::visit(
          [&](const auto& alt) {
            using A = std::remove_cvref_t<decltype(alt)>;
            // An alternative with a field style but no record name has no name to show, so its
            // fields follow the variant's name directly, as in "Name { a: 1 }". Any other
            // alternative is printed whole inside parentheses, as in "Name(Record { a: 1 })" or
            // "Name(5)".
            if constexpr (requires { A::kFieldStyle; } && !requires { A::kRecordName; }) {
              fields(alt, A::kFieldStyle);
            } else {
              out += "(";
              print(alt);
              out += ")";
            }
          },
          x.v);
    } else if constexpr (requires { U::kRecordName; }) {
      // Tested after the variant form, so a type offering both kNames with v and a record name
      // prints as a variant.
      out += U::kRecordName;
      fields(x, 1);
    } else {
      // The condition depends on U, so it fails only when print() is instantiated for a type that
      // no branch above handles. A new node type is thus caught while compiling.
      static_assert(sizeof(U) == 0, "no debug form for this node");
    }
  }
};

template <class T>
std::string render(const T& x) {
  Printer p;
  p.print(x);
  // A member of a local object is not moved implicitly on return; without the move the whole text
  // would be copied.
  return std::move(p.out);
}

}  // namespace

// The templates are local to this source file, so each node type that callers print directly needs
// an overload here. Types that occur only inside other nodes are reached through print() and need
// none.
std::string debug(const Name& n) { return render(n); }
std::string debug(const QualifiedName& n) { return render(n); }
std::string debug(const TableInternalId& id) { return render(id); }
std::string debug(const Expr& e) { return render(e); }
std::string debug(const Literal& l) { return render(l); }
std::string debug(const Type& t) { return render(t); }
std::string debug(const Select& s) { return render(s); }
std::string debug(const OneSelect& s) { return render(s); }
std::string debug(const SelectTable& t) { return render(t); }
std::string debug(const FromClause& f) { return render(f); }
std::string debug(const SortedColumn& c) { return render(c); }
std::string debug(const Window& w) { return render(w); }
std::string debug(const Stmt& s) { return render(s); }
std::string debug(const Cmd& c) { return render(c); }
std::string debug(const CreateTableBody& b) { return render(b); }
std::string debug(const ColumnDefinition& c) { return render(c); }
std::string debug(const TriggerCmd& c) { return render(c); }
std::string debug(const Upsert& u) { return render(u); }
// The operators return string literals, which stay valid for the whole run and need no freeing.
const char* debug(Operator op) { return enum_name(op); }
const char* debug(UnaryOperator op) { return enum_name(op); }
const char* debug(LikeOperator op) { return enum_name(op); }

}  // namespace quarn_parser::ast
