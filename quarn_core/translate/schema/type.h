#pragma once
// CREATE TYPE, CREATE DOMAIN, DROP TYPE and DROP DOMAIN. Each definition is
// kept as regenerated SQL text in the main database's
// __quarn_internal_types(name, sql) table, created on first use, and enters
// the connection's catalog through AddType when the program runs.
#include "quarn_core/result.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

Result<void> translate_create_type(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                   const quarn_parser::ast::Stmt::CreateType& stmt);
Result<void> translate_create_domain(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                     const quarn_parser::ast::Stmt::CreateDomain& stmt);
// DROP TYPE (`is_domain` false) and DROP DOMAIN.
Result<void> translate_drop_type(vdbe::ProgramBuilder& program, const Resolver& resolver, const std::string& name,
                                 bool if_exists, bool is_domain);

// What an ENCODE, DECODE, domain CHECK or domain DEFAULT expression may
// contain: no subquery, aggregate, window or nondeterministic built-in.
// `label` names the expression in the messages.
Result<void> validate_type_expr(const quarn_parser::ast::Expr& e, std::string_view label, const Resolver& resolver);

}  // namespace quarn_core::translate
