#include "quarn_core/statement/nested_statement.h"

#include "quarn_core/connection.h"
#include "quarn_core/internal_statement.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::statement {

namespace {

// A statement prepared with the internal origin: it counts in the
// connection's nesting depth while it lives, so its Transaction instruction
// joins the running transaction and its halt ends nothing.
class NestedStatement final : public schema::InternalStatement {
 public:
  explicit NestedStatement(StatementPtr s) : stmt_(std::move(s)) {}

  Result<schema::InternalStep> step() override {
    const StepResult r = QTRY(stmt_->step());
    schema::InternalStep out;
    switch (r) {
      case StepResult::Row:
        row_ = stmt_->row();
        out.kind = schema::InternalStep::Kind::Row;
        break;
      case StepResult::Done: out.kind = schema::InternalStep::Kind::Done; break;
      case StepResult::IO:
      case StepResult::IoYield:
        out.kind = schema::InternalStep::Kind::Io;
        if (stmt_->state().io_completions) out.completion = std::move(*stmt_->state().io_completions);
        stmt_->state().io_completions.reset();
        break;
      case StepResult::Interrupt: out.kind = schema::InternalStep::Kind::Interrupt; break;
      case StepResult::Busy: out.kind = schema::InternalStep::Kind::Busy; break;
    }
    return out;
  }
  std::span<const Value> row() const override { return row_; }

 private:
  StatementPtr stmt_;
  std::vector<Value> row_;
};

Result<std::unique_ptr<schema::InternalStatement>> prepare_nested(const std::shared_ptr<Connection>& conn,
                                                                  std::string_view sql) {
  auto stmt = QTRY(prepare_with_origin(conn, sql, PrepareOrigin::Internal));
  // It runs inside the outer statement's undo scope: no scope of its own.
  stmt->program().prepared->needs_stmt_subtransactions.store(false, std::memory_order_relaxed);
  return std::unique_ptr<schema::InternalStatement>(std::make_unique<NestedStatement>(std::move(stmt)));
}

}  // namespace

void install_nested_statements() { install_nested_statement_preparer(&prepare_nested); }

}  // namespace quarn_core::statement
