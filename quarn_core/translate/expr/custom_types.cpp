#include "quarn_core/translate/expr/custom_types.h"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "quarn_common/ascii_case.h"
#include "quarn_core/bit_set.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/custom_type_columns.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/schema.h"
#include "quarn_core/type_def.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/table_references.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_parser/src/ast/schema_def.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
namespace insn = vdbe::insn;
using X = ast::Expr;

bool is_value_param(std::string_view name) { return quarn_common::eq_ignore_ascii_case(name, "value"); }

// The parameter bindings live only while one type expression compiles; an
// expression that casts to another type compiles that type's inside it,
// and the outer bindings are back afterwards.
struct ParamScope {
  const Resolver& r;
  decltype(Resolver::type_param_regs) outer;
  explicit ParamScope(const Resolver& res) : r(res), outer(std::exchange(res.type_param_regs, {})) {}
  ~ParamScope() { r.type_param_regs = std::move(outer); }
};

const char* symbol_of(ast::Operator op) {
  switch (op) {
    case ast::Operator::Add: return "+";
    case ast::Operator::Subtract: return "-";
    case ast::Operator::Multiply: return "*";
    case ast::Operator::Divide: return "/";
    case ast::Operator::Modulus: return "%";
    case ast::Operator::Equals: return "=";
    case ast::Operator::NotEquals: return "!=";
    case ast::Operator::Less: return "<";
    case ast::Operator::LessEquals: return "<=";
    case ast::Operator::Greater: return ">";
    case ast::Operator::GreaterEquals: return ">=";
    default: return nullptr;
  }
}

// The function a type binds `op` to, directly or derived from its "<" or
// "=" (a > b is b < a; a >= b is NOT a < b; a <= b is NOT b < a; a != b is
// NOT a = b).
std::optional<ResolvedOperator> search_operators(const schema::TypeDef& type, ast::Operator op) {
  const auto* custom = type.as_custom();
  const char* symbol = symbol_of(op);
  if (!custom || !symbol) return std::nullopt;
  auto find = [&](std::string_view s) -> const ast::TypeOperator* {
    for (const auto& o : custom->operators) {
      if (o.op == s) return &o;
    }
    return nullptr;
  };
  if (const auto* direct = find(symbol)) {
    if (!direct->func_name) return std::nullopt;
    return ResolvedOperator{.function = *direct->func_name, .custom = std::nullopt};
  }
  const char* base = nullptr;
  bool swap = false, negate = false;
  switch (op) {
    case ast::Operator::Greater: base = "<", swap = true; break;
    case ast::Operator::GreaterEquals: base = "<", negate = true; break;
    case ast::Operator::LessEquals: base = "<", swap = true, negate = true; break;
    case ast::Operator::NotEquals: base = "=", negate = true; break;
    default: return std::nullopt;
  }
  const auto* derived = find(base);
  if (!derived || !derived->func_name) return std::nullopt;
  return ResolvedOperator{.function = *derived->func_name, .custom = std::nullopt, .swap = swap, .negate = negate};
}

bool usable(const schema::TypeDef& t, bool encode) {
  const auto* c = t.as_custom();
  return c && (encode ? c->encode.has_value() : c->decode.has_value());
}

// The most elements of an array a custom type's ENCODE or DECODE converts
// one by one.
constexpr size_t kArrayTransformLimit = 1024;

}  // namespace

Result<size_t> emit_type_expr(vdbe::ProgramBuilder& p, const ast::Expr& expr, size_t value_reg, size_t dest,
                              const schema::Column* column, const schema::TypeDef& type, const Resolver& r) {
  ParamScope scope(r);
  r.type_param_regs["value"] = value_reg;
  if (const auto* custom = type.as_custom(); custom && column) {
    size_t j = 0;
    for (const auto& param : custom->params) {
      if (is_value_param(param.name)) continue;
      if (j >= column->ty_params.size()) break;
      const size_t reg = p.alloc_register();
      QTRY(translate_expr_no_constant_opt(p, nullptr, *column->ty_params[j], reg, r,
                                          NoConstantOptReason::RegisterReuse));
      r.type_param_regs[util::normalize_ident(param.name)] = reg;
      ++j;
    }
  }
  return translate_expr_no_constant_opt(p, nullptr, expr, dest, r, NoConstantOptReason::RegisterReuse);
}

std::optional<std::string> literal_type_name(const ast::Expr& e) {
  const auto* lit = e.as<ast::Literal>();
  if (!lit) return std::nullopt;
  if (const auto* n = std::get_if<ast::Literal::Numeric>(&lit->v)) {
    return std::string(n->text.find_first_of(".eE") == std::string::npos ? "integer" : "real");
  }
  if (std::holds_alternative<ast::Literal::String>(lit->v)) return std::string("text");
  if (std::holds_alternative<ast::Literal::Blob>(lit->v)) return std::string("blob");
  if (std::holds_alternative<ast::Literal::True>(lit->v) || std::holds_alternative<ast::Literal::False>(lit->v)) {
    return std::string("integer");
  }
  return std::nullopt;
}

std::optional<CustomTypeInfo> expr_custom_type_info(const ast::Expr& e, const TableReferences* refs,
                                                    const Resolver& r) {
  const auto* c = e.as<X::Column>();
  if (!c || !refs) return std::nullopt;
  const schema::Table* table = refs->find_table_by_internal_id(c->table);
  const auto* bt = table ? table->btree() : nullptr;
  if (!bt || !(*bt)->is_strict || c->column >= (*bt)->columns.size()) return std::nullopt;
  const schema::Column& col = (*bt)->columns[c->column];
  const std::string name = util::normalize_ident(col.ty_str());
  auto type = r.schema().get_type_def_unchecked(name);
  if (!type) return std::nullopt;
  return CustomTypeInfo{name, col, std::move(type)};
}

std::optional<ResolvedOperator> find_custom_type_operator(const ast::Expr& lhs, const ast::Expr& rhs,
                                                          ast::Operator op, const TableReferences* refs,
                                                          const Resolver& r) {
  if (!symbol_of(op) || !r.custom_types_enabled()) return std::nullopt;
  auto left = expr_custom_type_info(lhs, refs, r);
  auto right = expr_custom_type_info(rhs, refs, r);
  if (left && right) {
    if (left->name != right->name) return std::nullopt;
    return search_operators(*left->type, op);
  }
  // One column and a literal of the type's input type.
  auto one_side = [&](std::optional<CustomTypeInfo>& info, const ast::Expr& other,
                      bool is_left) -> std::optional<ResolvedOperator> {
    if (!info) return std::nullopt;
    const std::string input = info->type->value_input_type();
    if (!quarn_common::eq_ignore_ascii_case(input, "any")) {
      auto lit = literal_type_name(other);
      if (!lit || !quarn_common::eq_ignore_ascii_case(*lit, input)) return std::nullopt;
    }
    auto found = search_operators(*info->type, op);
    if (!found) return std::nullopt;
    found->custom = std::move(*info);
    found->custom_is_left = is_left;
    return found;
  };
  if (left) return one_side(left, rhs, true);
  if (right) return one_side(right, lhs, false);
  return std::nullopt;
}

Result<size_t> emit_custom_type_operator(vdbe::ProgramBuilder& p, const TableReferences* refs, const ast::Expr& lhs,
                                         const ast::Expr& rhs, const ResolvedOperator& op, const Resolver& r) {
  auto f = QTRY(functions::Func::resolve_function(op.function, 2));
  if (!f && r.symbol_table()) {
    if (auto ext = r.symbol_table()->resolve_function(op.function, 2)) f = functions::Func(ext);
  }
  if (!f) return Err(TolveError::internal(fmt::format("function not found: {}", op.function)));
  const ast::Expr& first = op.swap ? rhs : lhs;
  const ast::Expr& second = op.swap ? lhs : rhs;
  // The column operands are read as stored: the function works on stored
  // forms.
  auto stored = [&](const ast::Expr& e, size_t reg) -> Result<void> {
    const bool keep = r.keep_encoded;
    r.keep_encoded = true;
    auto res = translate_expr(p, refs, e, reg, r);
    r.keep_encoded = keep;
    if (!res) return Err(std::move(res).error());
    return {};
  };
  const auto* custom = op.custom ? op.custom->type->as_custom() : nullptr;
  size_t args = p.alloc_registers(2);
  if (!custom || !custom->encode) {
    QTRY_VOID(stored(first, args));
    QTRY_VOID(stored(second, args + 1));
  } else {
    // The literal goes through ENCODE first.
    const bool first_is_column = op.custom_is_left != op.swap;
    const size_t raw = p.alloc_registers(2);
    QTRY_VOID(stored(first, raw));
    QTRY_VOID(stored(second, raw + 1));
    const size_t column = first_is_column ? 0 : 1;
    p.emit_insn(insn::Copy{.src_reg = raw + column, .dst_reg = args + column, .extra_amount = 0});
    QTRY(emit_type_expr(p, **custom->encode, raw + (1 - column), args + (1 - column), &op.custom->column,
                        *op.custom->type, r));
  }
  const size_t z = p.alloc_register();
  p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = args, .dest = z,
                             .func = functions::FuncCtx{std::move(*f), 2}});
  if (op.negate) p.emit_insn(insn::Not{.reg = z, .dest = z});
  p.collation_context.reset();
  return z;
}

namespace {

// What an element loop does to each element of the innermost level.
struct ElementConversion {
  const ast::Expr& expr;  // the type's ENCODE or DECODE
  const schema::Column& column;
  const schema::TypeDef& type;
  // Encoding: each inner array is first checked and coerced as an array of
  // the type's input type, as a one-dimensional column's value is.
  const insn::ArrayEncode* inner_check = nullptr;
};

Result<void> emit_element_loop(vdbe::ProgramBuilder& p, size_t array, size_t depth, const ElementConversion& conv,
                               const Resolver& r) {
  // n, i, x, then one slot per element: the converted elements are built
  // into the new array at once.
  const size_t n = p.alloc_registers(3 + kArrayTransformLimit);
  const size_t i = n + 1, x = n + 2, slots = n + 3;
  const size_t limit = p.alloc_register();
  const vdbe::BranchOffset loop = p.allocate_label(), end = p.allocate_label(), not_array = p.allocate_label();
  p.emit_insn(insn::ArrayLength{.reg = array, .dest = n});
  // A value that reads as no array has no elements to convert (the loop
  // below would never end on a NULL length).
  p.emit_insn(insn::IsNull{.reg = n, .target_pc = not_array});
  p.emit_insn(insn::Integer{.value = static_cast<int64_t>(kArrayTransformLimit), .dest = limit});
  const vdbe::BranchOffset fits = p.allocate_label();
  p.emit_insn(insn::Le{.lhs = n, .rhs = limit, .target_pc = fits, .flags = {}, .collation = std::nullopt});
  p.emit_insn(insn::Halt{.err_code = 19,
                         .description = fmt::format("array exceeds maximum element count for custom type transform ({})",
                                                    kArrayTransformLimit),
                         .on_error = std::nullopt, .description_reg = std::nullopt});
  QTRY_VOID(p.preassign_label_to_next_insn(fits));
  p.emit_insn(insn::Integer{.value = 1, .dest = i});
  const size_t offset = p.alloc_register();
  p.emit_insn(insn::Integer{.value = 0, .dest = offset});
  QTRY_VOID(p.preassign_label_to_next_insn(loop));
  p.emit_insn(insn::Gt{.lhs = i, .rhs = n, .target_pc = end, .flags = {}, .collation = std::nullopt});
  p.emit_insn(insn::ArrayElement{.array_reg = array, .index_reg = i, .dest = x});
  if (depth > 1) {
    // An element of an outer level is an array of the next level down; a
    // NULL one stays NULL.
    const vdbe::BranchOffset null_element = p.allocate_label();
    p.emit_insn(insn::IsNull{.reg = x, .target_pc = null_element});
    if (conv.inner_check) {
      // Encoding: the element becomes an array (a brace list is read) and,
      // at the innermost level, its elements are checked as those of a
      // one-dimensional column.
      insn::ArrayEncode check = *conv.inner_check;
      check.reg = x;
      if (depth > 2) {
        check.element_affinity = Affinity::Blob;
        check.element_type = std::make_shared<const std::string>("ANY");
      }
      p.emit_insn(std::move(check));
    }
    QTRY_VOID(emit_element_loop(p, x, depth - 1, conv, r));
    QTRY_VOID(p.preassign_label_to_next_insn(null_element));
  } else {
    QTRY(emit_type_expr(p, conv.expr, x, x, &conv.column, conv.type, r));
  }
  p.emit_insn(insn::RegCopyOffset{.src = x, .base = slots, .offset_reg = offset});
  p.emit_insn(insn::AddImm{.register_ = i, .value = 1});
  p.emit_insn(insn::AddImm{.register_ = offset, .value = 1});
  p.emit_insn(insn::Goto{.target_pc = loop});
  QTRY_VOID(p.preassign_label_to_next_insn(end));
  p.emit_insn(insn::MakeArrayDynamic{.start_reg = slots, .count_reg = n, .dest = array});
  return p.preassign_label_to_next_insn(not_array);
}

}  // namespace

Result<void> emit_array_element_loop(vdbe::ProgramBuilder& p, size_t array, const ast::Expr& expr,
                                     const schema::Column& column, const schema::TypeDef& type, const Resolver& r) {
  return emit_element_loop(p, array, 1, ElementConversion{expr, column, type}, r);
}

Result<void> emit_array_elements_decode(vdbe::ProgramBuilder& p, size_t array, const schema::Column& column,
                                        const Resolver& r) {
  if (!r.custom_types_enabled() || column.array_dimensions() == 0) return {};
  auto type = r.schema().get_type_def_unchecked(column.ty_str());
  if (!type || !usable(*type, false)) return {};
  const vdbe::BranchOffset skip = p.allocate_label();
  p.emit_insn(insn::IsNull{.reg = array, .target_pc = skip});
  QTRY_VOID(emit_element_loop(p, array, column.array_dimensions(),
                              ElementConversion{**type->as_custom()->decode, column, *type}, r));
  return p.preassign_label_to_next_insn(skip);
}

Result<void> emit_array_encode(vdbe::ProgramBuilder& p, size_t reg, const schema::Column& column,
                               std::string_view table_name, const Resolver& r) {
  auto text = [](std::string_view s) { return std::make_shared<const std::string>(s); };
  const vdbe::BranchOffset skip = p.allocate_label();
  p.emit_insn(insn::IsNull{.reg = reg, .target_pc = skip});
  const std::string col_name = column.name.value_or("");
  const size_t dims = column.array_dimensions();
  if (r.custom_types_enabled() && dims > 0) {
    auto type = r.schema().get_type_def_unchecked(column.ty_str());
    if (type && usable(*type, true)) {
      // Each element is checked against the type users write, as a value
      // of a column of the type is, then goes through the type's ENCODE;
      // in more dimensions each innermost array is, level by level.
      std::string input = type->value_input_type();
      const bool input_any = quarn_common::eq_ignore_ascii_case(input, "any");
      for (char& c : input) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
      const insn::ArrayEncode check{.reg = reg, .element_affinity = input_any ? Affinity::Blob : affinity(input),
                                    .element_type = text(input_any ? "ANY" : input),
                                    .table_name = text(table_name), .col_name = text(col_name)};
      const auto& encode = **type->as_custom()->encode;
      if (dims == 1) {
        p.emit_insn(check);
        QTRY_VOID(emit_element_loop(p, reg, 1, ElementConversion{encode, column, *type}, r));
      } else {
        p.emit_insn(insn::ArrayEncode{.reg = reg, .element_affinity = Affinity::Blob, .element_type = text("ANY"),
                                      .table_name = text(table_name), .col_name = text(col_name)});
        QTRY_VOID(emit_element_loop(p, reg, dims, ElementConversion{encode, column, *type, &check}, r));
      }
    }
  }
  const bool any = column.array_dimensions() >= 2 || quarn_common::eq_ignore_ascii_case(column.ty_str(), "any");
  std::string element = any ? std::string("ANY") : column.ty_str();
  for (char& c : element) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  Affinity aff = Affinity::Blob;
  if (!any) {
    // The element type of a custom-typed array is the type's storage type.
    if (auto resolved = r.schema().resolve_type_unchecked(column.ty_str()); resolved && *resolved) {
      aff = affinity((*resolved)->primitive);
      element = (*resolved)->primitive;
      for (char& c : element) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
    } else {
      aff = affinity(column.ty_str());
    }
  }
  p.emit_insn(insn::ArrayEncode{.reg = reg, .element_affinity = aff, .element_type = text(element),
                                .table_name = text(table_name), .col_name = text(col_name)});
  return p.preassign_label_to_next_insn(skip);
}

Result<void> emit_array_decode_for_results(vdbe::ProgramBuilder& p, const std::vector<ResultSetColumn>& results,
                                           size_t start, const TableReferences* refs) {
  for (size_t i = 0; i < results.size(); ++i) {
    if (!expr_is_array(results[i].expr, refs)) continue;
    const vdbe::BranchOffset skip = p.allocate_label();
    p.emit_insn(insn::IsNull{.reg = start + i, .target_pc = skip});
    p.emit_insn(insn::ArrayDecode{.reg = start + i});
    QTRY_VOID(p.preassign_label_to_next_insn(skip));
  }
  return {};
}

Result<void> emit_user_facing_column_value(vdbe::ProgramBuilder& p, size_t src, size_t dst,
                                           const schema::Column& column, bool decode, const Resolver& r) {
  if (src != dst) p.emit_insn(insn::Copy{.src_reg = src, .dst_reg = dst, .extra_amount = 0});
  if (!decode || column.ty_str().empty()) return {};
  // An array of a custom type is read with each element decoded; it stays
  // an array value for the array functions and is shown as text only when
  // it leaves in a result row.
  if (column.array_dimensions() > 0) return emit_array_elements_decode(p, dst, column, r);
  auto chain = QTRY(r.schema().resolve_type_unchecked(column.ty_str()));
  if (!chain) return {};
  bool any = false;
  for (const auto& t : chain->chain) any = any || usable(*t, false);
  if (!any) return {};
  const vdbe::BranchOffset skip = p.allocate_label();
  p.emit_insn(insn::IsNull{.reg = dst, .target_pc = skip});
  for (auto it = chain->chain.rbegin(); it != chain->chain.rend(); ++it) {
    if (usable(**it, false)) QTRY(emit_type_expr(p, **(*it)->as_custom()->decode, dst, dst, &column, **it, r));
  }
  return p.preassign_label_to_next_insn(skip);
}

Result<void> emit_custom_type_encode_columns(vdbe::ProgramBuilder& p, const Resolver& r,
                                             const std::vector<schema::Column>& columns, size_t base,
                                             const std::vector<bool>* which, std::string_view table_name,
                                             const std::vector<size_t>* layout) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (which && (i >= which->size() || !(*which)[i])) continue;
    const schema::Column& column = columns[i];
    if (column.array_dimensions() > 0) {
      QTRY_VOID(emit_array_encode(p, base + (layout ? (*layout)[i] : i), column, table_name, r));
      continue;
    }
    if (column.ty_str().empty()) continue;
    auto chain = QTRY(r.schema().resolve_type_unchecked(column.ty_str()));
    if (!chain) continue;
    bool any = false, not_null = false;
    for (const auto& t : chain->chain) {
      any = any || usable(*t, true);
      not_null = not_null || t->domain_not_null;
    }
    if (!any) continue;
    const size_t reg = base + (layout ? (*layout)[i] : i);
    std::optional<vdbe::BranchOffset> skip;
    if (!not_null) {
      skip = p.allocate_label();
      p.emit_insn(insn::IsNull{.reg = reg, .target_pc = *skip});
    }
    for (const auto& t : chain->chain) {
      if (usable(*t, true)) QTRY(emit_type_expr(p, **t->as_custom()->encode, reg, reg, &column, *t, r));
    }
    if (skip) QTRY_VOID(p.preassign_label_to_next_insn(*skip));
  }
  return {};
}

Result<void> emit_strict_row_checks(vdbe::ProgramBuilder& p, const Resolver& r,
                                    const std::shared_ptr<schema::BTreeTable>& table, size_t first_reg, size_t count,
                                    const std::vector<std::pair<size_t, size_t>>& column_regs,
                                    const std::vector<bool>* assigned) {
  bool custom = false;
  for (const auto& c : table->columns) {
    custom = custom || c.array_dimensions() > 0 ||
             (r.custom_types_enabled() && !c.ty_str().empty() && r.schema().get_type_def_unchecked(c.ty_str()) != nullptr);
  }
  if (!custom) {
    p.emit_insn(insn::TypeCheck{.start_reg = first_reg, .count = count, .check_generated = true,
                                .table_reference = table});
    return {};
  }
  std::optional<ColumnMask> mask;
  if (assigned) {
    mask.emplace();
    for (size_t i = 0; i < assigned->size(); ++i) {
      if ((*assigned)[i] && !mask->set(i)) return Err(TolveError(TolveError::Kind::OutOfMemory));
    }
  }
  auto input = QTRY(schema::input_type_check_table_ref(table, r.schema(), mask ? &*mask : nullptr));
  p.emit_insn(insn::TypeCheck{.start_reg = first_reg, .count = count, .check_generated = true,
                              .table_reference = input});
  std::vector<schema::Column> columns;
  std::vector<size_t> layout;
  std::vector<bool> which;
  for (const auto& [pos, reg] : column_regs) {
    if (pos >= table->columns.size()) continue;
    const schema::Column* column = &table->columns[pos];
    if (column->is_generated() || column->is_rowid_alias()) continue;
    columns.push_back(*column);
    layout.push_back(reg);
    which.push_back(!assigned || (pos < assigned->size() && (*assigned)[pos]));
  }
  QTRY_VOID(emit_custom_type_encode_columns(p, r, columns, 0, &which, table->name, &layout));
  p.emit_insn(insn::TypeCheck{.start_reg = first_reg, .count = count, .check_generated = true,
                              .table_reference = schema::type_check_table_ref(table, r.schema())});
  return {};
}

namespace {

// A domain's NOT NULL ("domain {} does not allow null values", code 1299,
// naming the domain cast to) and its CHECKs and those of its base domains
// in order (code 275; an unnamed one is called after its type and its
// place, price_1). A check that is NULL passes.
Result<void> emit_domain_cast_constraints(vdbe::ProgramBuilder& p,
                                          const std::vector<std::shared_ptr<const schema::TypeDef>>& chain,
                                          size_t reg, const Resolver& r) {
  bool not_null = false;
  for (const auto& t : chain) not_null = not_null || t->domain_not_null;
  if (not_null) {
    p.emit_insn(insn::HaltIfNull{.target_reg = reg,
                                 .description = fmt::format("domain {} does not allow null values", chain.front()->name),
                                 .err_code = 1299});
  }
  for (const auto& t : chain) {
    for (size_t k = 0; k < t->domain_constraints.size(); ++k) {
      const auto& c = t->domain_constraints[k];
      const std::string name = c.name ? *c.name : fmt::format("{}_{}", t->name, k);
      const size_t check = p.alloc_register();
      {
        ParamScope scope(r);
        r.type_param_regs["value"] = reg;
        QTRY(translate_expr_no_constant_opt(p, nullptr, *c.check, check, r, NoConstantOptReason::RegisterReuse));
      }
      const vdbe::BranchOffset ok = p.allocate_label();
      p.emit_insn(insn::IsNull{.reg = check, .target_pc = ok});
      p.emit_insn(insn::If{.reg = check, .target_pc = ok, .jump_if_null = false});
      p.emit_insn(insn::Halt{.err_code = 275,
                             .description = fmt::format("value for domain {} violates check constraint \"{}\"",
                                                        t->name, name),
                             .on_error = std::nullopt, .description_reg = std::nullopt});
      QTRY_VOID(p.preassign_label_to_next_insn(ok));
    }
  }
  return {};
}

}  // namespace

Result<void> emit_custom_type_cast(vdbe::ProgramBuilder& p, const ast::Type& type_name,
                                   const std::vector<std::shared_ptr<const schema::TypeDef>>& chain, size_t reg,
                                   const Resolver& r) {
  const schema::TypeDef& first = *chain.front();
  schema::Column column;
  column.set_ty_str(type_name.name);
  if (first.is_domain) {
    for (const auto& t : chain) {
      if (usable(*t, true)) QTRY(emit_type_expr(p, **t->as_custom()->encode, reg, reg, &column, *t, r));
    }
    return emit_domain_cast_constraints(p, chain, reg, r);
  }
  if (type_name.size) {
    if (const auto* one = std::get_if<ast::TypeSize::MaxSize>(&type_name.size->v)) {
      column.ty_params.push_back(one->size);
    } else if (const auto* two = std::get_if<ast::TypeSize::Pair>(&type_name.size->v)) {
      column.ty_params.push_back(two->first);
      column.ty_params.push_back(two->second);
    }
  }
  if (first.as_custom() && first.user_params() != 0 && first.user_params() != column.ty_params.size()) {
    p.emit_insn(insn::Cast{.reg = reg, .affinity = affinity(type_name.name)});
    return {};
  }
  if (usable(first, true)) QTRY(emit_type_expr(p, **first.as_custom()->encode, reg, reg, &column, first, r));
  return {};
}

namespace {

// The function the "<" of an expression's custom type names; none when the
// expression is not of a custom type or its "<" names no function.
std::optional<std::string> less_than_function_name(const ast::Expr& e, const TableReferences* refs,
                                                   const Resolver& r) {
  auto info = expr_custom_type_info(e, refs, r);
  const auto* custom = info ? info->type->as_custom() : nullptr;
  if (!custom) return std::nullopt;
  for (const auto& o : custom->operators) {
    if (o.op == "<") return o.func_name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<vdbe::SortComparatorType> custom_type_comparator(const ast::Expr& e, const TableReferences* refs,
                                                               const Resolver& r) {
  if (expr_is_array(e, refs)) return vdbe::SortComparatorType::ArrayLt;
  const auto name = less_than_function_name(e, refs, r);
  if (!name) return std::nullopt;
  if (*name == "numeric_lt") return vdbe::SortComparatorType::NumericLt;
  if (*name == "string_reverse") return vdbe::SortComparatorType::StringReverse;
  if (*name == "test_uint_lt") return vdbe::SortComparatorType::TestUintLt;
  if (*name == "array_lt") return vdbe::SortComparatorType::ArrayLt;
  return std::nullopt;
}

Result<std::optional<functions::FuncCtx>> custom_type_less_function(const ast::Expr& e, const TableReferences* refs,
                                                                    const Resolver& r) {
  if (!r.custom_types_enabled() || custom_type_comparator(e, refs, r)) return std::nullopt;
  const auto name = less_than_function_name(e, refs, r);
  if (!name) return std::nullopt;
  auto f = QTRY(functions::Func::resolve_function(*name, 2));
  if (!f && r.symbol_table()) {
    if (auto ext = r.symbol_table()->resolve_function(*name, 2)) f = functions::Func(ext);
  }
  if (!f) return Err(TolveError::parse(fmt::format("no such function: {}", *name)));
  return std::optional<functions::FuncCtx>(functions::FuncCtx{std::move(*f), 2});
}

Result<void> check_custom_type_order_by(const ast::Expr& e, const TableReferences* refs, const Resolver& r) {
  if (!r.custom_types_enabled()) return {};
  auto info = expr_custom_type_info(e, refs, r);
  if (!info) return {};
  const auto* custom = info->type->as_custom();
  if (!custom || !custom->decode) return {};
  for (const auto& o : custom->operators) {
    if (o.op == "<") return {};
  }
  return Err(TolveError::parse(fmt::format("cannot ORDER BY column '{}' of type '{}': type does not declare OPERATOR '<'",
                                           info->column.name.value_or(""), info->type->name)));
}

}  // namespace quarn_core::translate
