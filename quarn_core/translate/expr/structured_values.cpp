/*
 * Binds dotted access to members of STRUCT and UNION columns, and compiles that access together
 * with the union_* and struct_extract functions. Binding builds FieldAccess nodes over a Column,
 * with the member's index filled in where the type is at hand; translate_field_access emits code
 * from that index or, lacking it, derives the type again from the base. Types are found by
 * declared name in the resolver's schema, and a member's own type name leads to the next nesting
 * level. union_value works the other way round: it takes its type from the assignment's target,
 * held in the resolver's union_target, which it swaps while translating its operand.
 */
#include "quarn_core/translate/expr/structured_values.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/schema.h"
#include "quarn_core/type_def.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/table_references.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
namespace insn = vdbe::insn;
using X = ast::Expr;
using quarn_common::eq_ignore_ascii_case;

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

bool is_struct(const schema::TypeDef& t) { return std::holds_alternative<schema::TypeDef::Struct>(t.kind); }
bool is_union(const schema::TypeDef& t) { return std::holds_alternative<schema::TypeDef::Union>(t.kind); }
bool is_structured(const schema::TypeDef& t) { return is_struct(t) || is_union(t); }

// The first named column of `table` called `name`.
std::optional<size_t> column_match(const schema::Table& table, std::string_view name) {
  const auto& cols = table.columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    // Names match without regard to ASCII case, and a column without a name cannot match.
    if (cols[i].name && eq_ignore_ascii_case(*cols[i].name, name)) return i;
  }
  return std::nullopt;
}

std::shared_ptr<const schema::TypeDef> column_type(const schema::Column& c, const Resolver& r) {
  // A column without a declared type has no type definition to look up. Callers treat null as "not
  // structured".
  if (c.ty_str().empty()) return nullptr;
  return r.schema().get_type_def_unchecked(c.ty_str());
}

// The table of internal id `id`, joined tables first.
const schema::Table* table_of(const TableReferences& refs, ast::TableInternalId id) {
  // The pointer leads into `refs` and is valid only as long as that entry is.
  if (const auto* jt = refs.find_joined_table_by_internal_id(id)) return &jt->table;
  if (const auto* oq = refs.find_outer_query_ref_by_internal_id(id)) return &oq->table;
  return nullptr;
}

// The declared type of a member of a STRUCT or UNION type.
const std::string* member_type_name(const schema::TypeDef& t, std::string_view member) {
  // The returned pointer leads into the type definition, so the caller must keep its shared_ptr
  // while using the name.
  if (is_union(t)) {
    if (auto v = t.find_union_variant(member)) return &v->second->type_name;
    return nullptr;
  }
  if (auto f = t.find_struct_field(member)) return &f->second->type_name;
  return nullptr;
}

// A function available only with custom types enabled, and the feature named in the error when
// they are not.
struct GatedFunction {
  const char* name;
  const char* feature;
};
// Names are in lower case: check_structured_function_call matches them without regard to case,
// then compares the spelling found here exactly.
constexpr GatedFunction kGated[] = {
    {"array", "Array features"},           {"array_cat", "Array features"},
    {"array_slice", "Array features"},     {"array_length", "Array features"},
    {"array_append", "Array features"},    {"array_remove", "Array features"},
    {"array_element", "Array features"},   {"array_prepend", "Array features"},
    {"array_overlap", "Array features"},   {"array_contains", "Array features"},
    {"array_position", "Array features"},  {"string_to_array", "Array features"},
    {"array_to_string", "Array features"}, {"array_set_element", "Array features"},
    {"array_contains_all", "Array features"}, {"union_tag", "Union features"},
    {"union_value", "Union features"},     {"union_extract", "Union features"},
    {"struct_pack", "Struct features"},    {"struct_extract", "Struct features"},
};

bool is_string_literal(const X& e) {
  const auto* lit = e.as<ast::Literal>();
  return lit && std::holds_alternative<ast::Literal::String>(lit->v);
}

}  // namespace

X make_field_access_expr(ast::TableInternalId id, size_t column, bool is_rowid_alias, std::string_view field,
                         const schema::TypeDef& type) {
  // Stays empty when the type has no such member. That is no error at this point:
  // translate_field_access looks again and reports the missing field or variant.
  std::optional<ast::FieldAccessResolution> resolved;
  if (is_struct(type)) {
    if (auto f = type.find_struct_field(field)) resolved = ast::FieldAccessResolution{ast::FieldAccessResolution::StructField{f->first}};
  } else if (is_union(type)) {
    if (auto v = type.find_union_variant(field)) resolved = ast::FieldAccessResolution{ast::FieldAccessResolution::UnionVariant{v->first}};
  }
  X base = X::Column{std::nullopt, id, column, is_rowid_alias};
  return X::FieldAccess{std::move(base), ast::Name::from_bytes(field), std::move(resolved)};
}

Result<std::optional<CustomTypeColumn>> find_custom_type_column(const TableReferences& refs, std::string_view name,
                                                                const Resolver& r) {
  std::optional<CustomTypeColumn> found;
  size_t count = 0;
  for (const auto& jt : refs.joined_tables) {
    auto pos = column_match(jt.table, name);
    if (!pos) continue;
    const auto& col = jt.table.columns()[*pos];
    auto type = column_type(col, r);
    // A plain column of the same name is ignored, so it neither hides the structured one nor makes
    // the name ambiguous.
    if (!type || !is_structured(*type)) continue;
    // The second structured match is already an error, so the scan has to go on after the first
    // one. With t1.addr and t2.addr both structs, a bare addr is refused; if t2.addr were TEXT,
    // t1.addr would be chosen.
    if (++count > 1) {
      return Err(parse_error(fmt::format(
          "ambiguous column reference: '{}' \xE2\x80\x94 multiple tables have a struct/union column with this name",
          name)));
    }
    found = CustomTypeColumn{std::move(type), jt.internal_id, *pos, col.is_rowid_alias()};
  }
  return found;
}

Result<std::optional<X>> bind_struct_member(const TableReferences& refs, std::string_view column,
                                            std::string_view member, const Resolver& r) {
  // An empty optional means "not a member access", so the caller can tell it from an ambiguous
  // name, which is an error. Since `refs` is const here, the column is not marked as used, unlike
  // in bind_struct_member_path.
  if (!r.custom_types_enabled()) return std::optional<X>();
  auto found = QTRY(find_custom_type_column(refs, column, r));
  if (!found) return std::optional<X>();
  return std::optional<X>(make_field_access_expr(found->id, found->column, found->is_rowid_alias, member, *found->type));
}

// Tries a.b.c first as table a, structured column b, member c, and then as structured column a,
// member b, field c. The first reading wins when both would fit.
Result<X> bind_struct_member_path(TableReferences& refs, const X::DoublyQualified& dq, const Resolver& r) {
  const std::string d = util::normalize_ident(dq.schema.value);
  const std::string t = util::normalize_ident(dq.table.value);
  const std::string c = util::normalize_ident(dq.column.value);
  // Quotes the names as the query wrote them; the lookups use the normalized ones.
  auto unresolved = [&] {
    return parse_error(
        fmt::format("no such column or database: {}.{}.{}", dq.schema.value, dq.table.value, dq.column.value));
  };
  if (!r.custom_types_enabled()) return Err(unresolved());
  // Table d, structured column t, member c.
  const schema::Table* table = nullptr;
  // Meaningful only once `table` is set; both are assigned together.
  ast::TableInternalId id;
  for (const auto& jt : refs.joined_tables) {
    if (jt.identifier == d) {
      table = &jt.table;
      id = jt.internal_id;
      break;
    }
  }
  // Tables of the enclosing queries are searched only when no joined table matches, so an inner
  // table hides an outer one of the same name.
  if (!table) {
    for (const auto& oq : refs.outer_query_refs) {
      // An entry kept only for its CTE definition is not a table whose columns can be read here.
      if (!oq.cte_definition_only && oq.identifier == d) {
        table = &oq.table;
        id = oq.internal_id;
        break;
      }
    }
  }
  if (table) {
    // If the table lacks such a column, control falls through to the second reading.
    if (auto pos = column_match(*table, t)) {
      const auto& col = table->columns()[*pos];
      auto type = column_type(col, r);
      // Once table and column both match, the first reading is final: a column of another type is
      // an error, and the second reading is not tried.
      if (!type || !is_structured(*type)) {
        return Err(parse_error(
            fmt::format("column '{}' is not a STRUCT or UNION type; cannot access field '{}'", t, c)));
      }
      // Recorded by table id and position, as the access node built next reads this column.
      QTRY_VOID(refs.mark_column_used(id, *pos));
      return make_field_access_expr(id, *pos, col.is_rowid_alias(), c, *type);
    }
  }
  // Structured column d, member t, its STRUCT field c.
  auto found = QTRY(find_custom_type_column(refs, d, r));
  if (!found) return Err(unresolved());
  const std::string* member_type = member_type_name(*found->type, t);
  if (!member_type) return Err(unresolved());
  auto inner = r.schema().get_type_def_unchecked(*member_type);
  // The first member may belong to a STRUCT or a UNION, but the type it leads to must be a STRUCT
  // that has the last name as a field. So a path ending in a union variant is not resolved by this
  // reading.
  if (!inner || !is_struct(*inner) || !inner->find_struct_field(c)) return Err(unresolved());
  QTRY_VOID(refs.mark_column_used(found->id, found->column));
  X base = X::Column{std::nullopt, found->id, found->column, found->is_rowid_alias};
  // Both accesses are left unresolved, so translate_field_access derives their types through
  // resolve_expr_output_type.
  X first = X::FieldAccess{std::move(base), ast::Name::from_bytes(t), std::nullopt};
  return X(X::FieldAccess{std::move(first), ast::Name::from_bytes(c), std::nullopt});
}

// Checks the flag and the form of a call without looking at any type. Names outside the table
// pass, and for the array functions only the flag is checked.
Result<void> check_structured_function_call(const X::FunctionCall& call, const Resolver& r) {
  const GatedFunction* gate = nullptr;
  for (const auto& g : kGated) {
    if (eq_ignore_ascii_case(call.name.value, g.name)) {
      gate = &g;
      break;
    }
  }
  if (!gate) return {};
  if (!r.custom_types_enabled()) {
    return Err(parse_error(fmt::format("{} require --experimental-custom-types flag", gate->feature)));
  }
  // Takes the table's lower-case spelling, so that the exact comparisons below also work for a
  // call written UNION_TAG(x).
  const std::string_view name = gate->name;
  const auto& args = call.args;
  if (name == "union_tag" && args.size() != 1) return Err(parse_error("union_tag() requires exactly 1 argument"));
  if (name == "union_value") {
    if (args.size() != 2) return Err(parse_error("union_value() requires exactly 2 arguments"));
    // The name must be a literal because the variant is chosen while compiling, not per row. It
    // comes first in union_value('v', x) but second in union_extract(u, 'v') and struct_extract(s,
    // 'f').
    if (!is_string_literal(*args[0])) return Err(parse_error("union_value() first argument must be a string literal"));
  }
  if (name == "union_extract" || name == "struct_extract") {
    if (args.size() != 2) return Err(parse_error(fmt::format("{}() requires exactly 2 arguments", name)));
    if (!is_string_literal(*args[1])) {
      return Err(parse_error(fmt::format("{}() second argument must be a string literal", name)));
    }
  }
  return {};
}

Result<std::string> extract_string_literal(const X& e) {
  const auto* lit = e.as<ast::Literal>();
  const auto* s = lit ? std::get_if<ast::Literal::String>(&lit->v) : nullptr;
  if (!s) return Err(parse_error("expected a string literal argument"));
  // The literal's text still carries its quotes: 'abc' yields abc, and '' yields an empty string.
  std::string_view text = s->text;
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  return std::string(text);
}

namespace {

// Column `c` of the row an expression over its own table reads (table id 0).
const schema::Column* self_table_column(const X::Column& c, const Resolver& r) {
  if (c.table.id != 0) return nullptr;
  const auto& scope = r.self_table_scope();
  if (!scope) return nullptr;
  // The row is read either through a cursor, where the table is found by id among the context's
  // references, or from registers, where the context names the table itself. A missing table or a
  // column out of range gives null in both.
  if (const auto* cur = std::get_if<SelfTableContext::Cursor>(&scope->context.v)) {
    const schema::Table* own = table_of(cur->refs, cur->id);
    if (!own || c.column >= own->columns().size()) return nullptr;
    return &own->columns()[c.column];
  }
  const auto& regs = std::get<SelfTableContext::Registers>(scope->context.v);
  if (!regs.table || c.column >= regs.table->columns.size()) return nullptr;
  return &regs.table->columns[c.column];
}

}  // namespace

std::shared_ptr<const schema::TypeDef> resolve_typedef_from_column(const X& e, const TableReferences* refs,
                                                                   const Resolver& r) {
  // A variable can carry a declared type of its own, which then takes the place of a column's.
  if (const auto* v = e.as<ast::Variable>()) {
    if (!v->col_type) return nullptr;
    return r.schema().get_type_def_unchecked(*v->col_type);
  }
  const auto* c = e.as<X::Column>();
  if (!c) return nullptr;
  const schema::Column* col = nullptr;
  const schema::Table* table = refs ? table_of(*refs, c->table) : nullptr;
  if (table) {
    if (c->column >= table->columns().size()) return nullptr;
    col = &table->columns()[c->column];
  } else {
    // Reached without references, or when they do not know the table id; the expression may then
    // be reading its own table's row.
    col = self_table_column(*c, r);
    if (!col) return nullptr;
  }
  return column_type(*col, r);
}

std::shared_ptr<const schema::TypeDef> resolve_union_from_column(const X& e, const TableReferences* refs,
                                                                 const Resolver& r) {
  auto t = resolve_typedef_from_column(e, refs, r);
  // Null also for a STRUCT, so callers need only one test.
  return t && is_union(*t) ? t : nullptr;
}

// Finds the STRUCT type of a column or of nested extraction calls. For
// struct_extract(struct_extract(c, 'a'), 'b') the outer call asks for the type of the inner one,
// which takes column c's STRUCT and follows the type name of field a. Whatever cannot be followed
// gives null, not an error.
std::shared_ptr<const schema::TypeDef> resolve_struct_from_expr(const X& e, const TableReferences* refs,
                                                                const Resolver& r) {
  if (e.is<X::Column>()) {
    auto t = resolve_typedef_from_column(e, refs, r);
    return t && is_struct(*t) ? t : nullptr;
  }
  const auto* call = e.as<X::FunctionCall>();
  if (!call || call->args.size() != 2) return nullptr;
  auto name = extract_string_literal(*call->args[1]);
  if (!name) return nullptr;
  std::shared_ptr<const schema::TypeDef> inner;
  if (eq_ignore_ascii_case(call->name.value, "union_extract")) {
    // The operand must itself resolve as a union column or typed variable; a nested call in this
    // place is not followed.
    auto u = resolve_union_from_column(*call->args[0], refs, r);
    auto v = u ? u->find_union_variant(*name) : std::nullopt;
    if (!v) return nullptr;
    inner = r.schema().get_type_def_unchecked(v->second->type_name);
  } else if (eq_ignore_ascii_case(call->name.value, "struct_extract")) {
    // Recurses on the first argument, one level for each nested call.
    auto parent = resolve_struct_from_expr(*call->args[0], refs, r);
    auto f = parent ? parent->find_struct_field(*name) : std::nullopt;
    if (!f) return nullptr;
    inner = r.schema().get_type_def_unchecked(f->second->type_name);
  }
  // A member of another type, a union or a plain value, ends the chain with null.
  return inner && is_struct(*inner) ? inner : nullptr;
}

// Unlike the resolvers above, which answer null, explains each failure with an error. On success
// the type is not null, so callers use it without a test.
Result<std::shared_ptr<const schema::TypeDef>> resolve_expr_output_type(const X& e, const TableReferences* refs,
                                                                        const Resolver& r) {
  if (const auto* c = e.as<X::Column>()) {
    // RETURNING and index expressions read their own row's columns.
    const schema::Column* own = refs ? nullptr : self_table_column(*c, r);
    if (!refs && !own) return Err(parse_error("cannot resolve type: no table context"));
    const schema::Table* table = refs ? table_of(*refs, c->table) : nullptr;
    // With references given, the table must be among them; the self-table scope is consulted only
    // when there are none.
    if (refs && !table) return Err(parse_error("cannot resolve type: table not found"));
    if (table && c->column >= table->columns().size()) return Err(TolveError::internal("column index out of bounds"));
    const auto& col = table ? table->columns()[c->column] : *own;
    auto type = column_type(col, r);
    if (!type) {
      return Err(parse_error(fmt::format("column '{}' has type '{}' which is not a known struct or union type",
                                         col.name.value_or("?"), col.ty_str())));
    }
    return type;
  }
  if (const auto* fa = e.as<X::FieldAccess>()) {
    // For a.b.c this first resolves a.b, which in turn resolves column a, and then looks up c in
    // the result. `parent` must stay alive while `member` is used, since the name lies inside it.
    auto parent = QTRY(resolve_expr_output_type(*fa->base, refs, r));
    const std::string f = util::normalize_ident(fa->field.value);
    const std::string* member = member_type_name(*parent, f);
    if (!member) return Err(parse_error(fmt::format("no such {} '{}' in type", is_union(*parent) ? "variant" : "field", f)));
    auto type = r.schema().get_type_def_unchecked(*member);
    if (!type) return Err(parse_error(fmt::format("'{}' resolves to type '{}' which is not a known type", f, *member)));
    return type;
  }
  return Err(parse_error("expression does not produce a known custom type"));
}

std::shared_ptr<const schema::TypeDef> union_type_of_assigned(const schema::BTreeTable& t, size_t column,
                                                              const Resolver& r) {
  // A position beyond the table's columns gives null, like a column that is not a union.
  return column < t.columns.size() ? union_type_of(t.columns[column], r) : nullptr;
}

std::shared_ptr<const schema::TypeDef> union_type_of(const schema::Column& column, const Resolver& r) {
  // With custom types off no column counts as a union, so union_value then finds no target taken
  // from here.
  if (!r.custom_types_enabled()) return nullptr;
  auto t = column_type(column, r);
  return t && is_union(*t) ? t : nullptr;
}

Result<void> translate_field_access(vdbe::ProgramBuilder& p, const TableReferences* refs, const X::FieldAccess& fa,
                                    size_t t, const Resolver& r) {
  // The whole structured value goes into a register of its own; only the extracted member reaches
  // `t`.
  const size_t src = p.alloc_register();
  QTRY(translate_expr(p, refs, *fa.base, src, r));
  std::optional<ast::FieldAccessResolution> how = fa.resolved;
  // Happens when binding left the member open, because the path was nested or the name was
  // unknown. Only in the unknown case does this end in an error.
  if (!how) {
    auto type = QTRY(resolve_expr_output_type(*fa.base, refs, r));
    const std::string f = util::normalize_ident(fa.field.value);
    // Field and variant are both tried without asking for the type's kind first; the kind matters
    // only for the wording of the error.
    if (auto field = type->find_struct_field(f)) {
      how = ast::FieldAccessResolution{ast::FieldAccessResolution::StructField{field->first}};
    } else if (auto variant = type->find_union_variant(f)) {
      how = ast::FieldAccessResolution{ast::FieldAccessResolution::UnionVariant{variant->first}};
    } else if (is_union(*type)) {
      return Err(parse_error(fmt::format("no such variant '{}' in union type '{}'", f, type->name)));
    } else if (is_struct(*type)) {
      return Err(parse_error(fmt::format("no such field '{}' in struct type '{}'", f, type->name)));
    } else {
      return Err(parse_error(fmt::format("type '{}' is not a struct or union type", type->name)));
    }
  }
  if (const auto* sf = std::get_if<ast::FieldAccessResolution::StructField>(&how->v)) {
    p.emit_insn(insn::StructField{.src_reg = src, .field_index = sf->field_index, .dest = t});
  } else {
    const auto& uv = std::get<ast::FieldAccessResolution::UnionVariant>(how->v);
    p.emit_insn(insn::UnionExtract{.src_reg = src, .expected_tag = uv.tag_index, .dest = t});
  }
  return {};
}

// Compiles one of four functions, with the result in `t`. `name` is compared exactly, so it must
// be in lower case, and any name other than the first three is handled as struct_extract; callers
// must pass no others.
Result<void> translate_structured_call(vdbe::ProgramBuilder& p, const TableReferences* refs,
                                       const X::FunctionCall& call, std::string_view name, size_t t,
                                       const Resolver& r) {
  const auto& args = call.args;
  const size_t n = args.size();
  // Repeats the count check ahead of every args[i] below, with a message of its own for an empty
  // list.
  auto arity = [&](size_t want) -> Result<void> {
    if (n == 0) return Err(parse_error(fmt::format("{} function with no arguments", name)));
    if (n != want) return Err(parse_error(fmt::format("{} function called with not exactly {} arguments", name, want)));
    return {};
  };
  if (name == "union_value") {
    QTRY_VOID(arity(2));
    const std::string variant = QTRY(extract_string_literal(*args[0]));
    // A copy, not a reference: it keeps the type alive and holds the value to put back after the
    // resolver's field has been overwritten.
    const auto target = r.union_target;
    if (!target) return Err(parse_error("union_value() can only be used in INSERT/UPDATE targeting a union-typed column"));
    auto v = target->find_union_variant(variant);
    if (!v) return Err(parse_error(fmt::format("unknown variant '{}' in union type '{}'", variant, target->name)));
    auto inner = r.schema().get_type_def_unchecked(v->second->type_name);
    // The operand gets the variant's own type as its target. In union_value('a', union_value('b',
    // 1)) the inner call looks for b in the type of variant a. If that type is not a union, the
    // target is null and the inner call fails instead of matching against the outer union.
    r.union_target = inner && is_union(*inner) ? inner : nullptr;
    const size_t reg = p.alloc_register();
    // The result is held unopened so that the target is restored on failure too; with QTRY here an
    // error would leave the resolver with the inner target.
    auto res = translate_expr(p, refs, *args[1], reg, r);
    r.union_target = target;
    QTRY(std::move(res));
    p.emit_insn(insn::UnionPack{.tag_index = v->first, .value_reg = reg, .dest = t});
    return {};
  }
  if (name == "union_tag") {
    QTRY_VOID(arity(1));
    vdbe::insn::UnionTag op{.src_reg = 0, .dest = t, .tag_names = nullptr};
    if (auto u = resolve_union_from_column(*args[0], refs, r)) {
      op.tag_names = std::get<schema::TypeDef::Union>(u->kind).variant_names;
    }
    // When the operand's type cannot be determined, the instruction gets an empty list, so
    // tag_names is not null in either case.
    if (!op.tag_names) op.tag_names = std::make_shared<const std::vector<std::string>>();
    op.src_reg = p.alloc_register();
    QTRY(translate_expr(p, refs, *args[0], op.src_reg, r));
    p.emit_insn(std::move(op));
    return {};
  }
  if (name == "union_extract") {
    QTRY_VOID(arity(2));
    const std::string variant = QTRY(extract_string_literal(*args[1]));
    // The type is settled before a register is taken or code is emitted, so a call that cannot be
    // resolved leaves no instructions behind.
    auto u = resolve_union_from_column(*args[0], refs, r);
    auto v = u ? u->find_union_variant(variant) : std::nullopt;
    if (!v) return Err(parse_error(fmt::format("cannot resolve union variant '{}' for union_extract", variant)));
    const size_t reg = p.alloc_register();
    QTRY(translate_expr(p, refs, *args[0], reg, r));
    p.emit_insn(insn::UnionExtract{.src_reg = reg, .expected_tag = v->first, .dest = t});
    return {};
  }
  // struct_extract
  QTRY_VOID(arity(2));
  const std::string field = QTRY(extract_string_literal(*args[1]));
  // Unlike union_extract, whose operand has to be a column or typed variable, this accepts a
  // column or nested extraction calls.
  auto s = resolve_struct_from_expr(*args[0], refs, r);
  auto f = s ? s->find_struct_field(field) : std::nullopt;
  if (!f) return Err(parse_error(fmt::format("cannot resolve struct field '{}' for struct_extract", field)));
  const size_t reg = p.alloc_register();
  QTRY(translate_expr(p, refs, *args[0], reg, r));
  // The field's name is gone by now: the instruction knows only its position in the type.
  p.emit_insn(insn::StructField{.src_reg = reg, .field_index = f->first, .dest = t});
  return {};
}

}  // namespace quarn_core::translate
