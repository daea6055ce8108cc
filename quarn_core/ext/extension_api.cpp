/*
 * Turns registration requests from extensions into entries of a database's symbol table, its
 * schema or the process-wide list of file systems. A request is validated first, then its
 * callbacks are gathered into a shared record, the record is inserted under its name, and the
 * prepare generation is raised. The context record carries the table, schema and generation that
 * the calls work on; file systems need none of these. Nothing here takes a lock.
 */
#include "quarn_core/ext/extension_api.h"

#include <cstdlib>
#include <new>

#include "quarn_core/ext/vfs_list.h"
#include "quarn_core/value.h"

namespace quarn_core::ext {

namespace {

using ffi::ResultCode;
using functions::ExternalFunc;

// Frees a name whose ownership passed to the engine, whatever path returns.
struct OwnedName {
  // Has to be a block from malloc, since free releases it.
  char* p;
  ~OwnedName() { std::free(p); }
};

// Called only after the table has changed, so a refused request recompiles nothing. The built-ins
// run with no generation, which makes this a no-op for them.
void raise_generation(const ffi::ExtensionCtx& ctx) {
  if (ctx.prepare_generation) ctx.prepare_generation->fetch_add(1);
}

// A callbacks record with its shared count in one heap block (every
// function holds one, the engine's built-ins some sixty for the process);
// null when it cannot be allocated.
std::shared_ptr<ffi::ExtFunc> new_callbacks() {
  try {
    return std::make_shared<ffi::ExtFunc>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Inserts a function made of `callbacks` under the lower-cased name. The
// callbacks record is built by the caller so that, if anything below cannot
// be allocated, its destructor still hands the context back.
ResultCode insert_function(ffi::ExtensionCtx& ctx, std::string_view name, int32_t argc, ExternalFunc::Kind kind,
                           bool deterministic, std::shared_ptr<const ffi::ExtFunc> callbacks) {
  try {
    auto f = std::make_shared<ExternalFunc>(
        ExternalFunc{SymbolTable::function_key(name), argc, kind, deterministic, std::move(callbacks)});
    // Copied rather than moved out, so the function record keeps its own name.
    std::string key = f->name;
    // The key holds only the name, so one name has one function: registering f with 1 argument and
    // then f with 2 leaves just the second, and an aggregate likewise replaces a scalar.
    ctx.syms->functions.insert_or_assign(std::move(key), std::move(f));
  } catch (const std::bad_alloc&) {
    return ResultCode::OutOfMemory;
  }
  raise_generation(ctx);
  return ResultCode::OK;
}

}  // namespace

ResultCode register_scalar_function_with_options(ffi::ExtensionCtx* ctx, const char* name, int32_t argc,
                                                 bool deterministic, void* context, ffi::ScalarFunction callback,
                                                 ffi::ContextDestructor context_destructor,
                                                 ffi::ValueDestructor value_destructor) {
  // A request refused here or by the UTF-8 check leaves the context with the caller, and its
  // destructor is not run. Past those checks the engine owns the context, even when registration
  // then fails. An argc of -1 passes, as it stands for any count.
  if (!ctx || !ctx->syms || !name || !callback || argc < -1) return ResultCode::InvalidArgument;
  std::string_view n(name);
  if (!ffi::is_valid_utf8(n)) return ResultCode::InvalidArgument;
  std::shared_ptr<ffi::ExtFunc> cb = new_callbacks();
  // With no record there is no destructor to hand the context back, so it is done by hand.
  if (!cb) {
    if (context_destructor) context_destructor(context);
    return ResultCode::OutOfMemory;
  }
  cb->context = context;
  cb->scalar = callback;
  cb->context_destructor = context_destructor;
  cb->value_destructor = value_destructor;
  return insert_function(*ctx, n, argc, ExternalFunc::Kind::Scalar, deterministic, std::move(cb));
}

ResultCode register_aggregate_function(ffi::ExtensionCtx* ctx, const char* name, int32_t argc, void* context,
                                       ffi::AggInitFunction init, ffi::AggStepFunction step,
                                       ffi::AggFinalizeFunction finalize, ffi::ContextDestructor context_destructor,
                                       ffi::AggDestructor aggregate_destructor,
                                       ffi::ValueDestructor value_destructor) {
  // The three callbacks are all required, while the destructors may be null. Ownership of the
  // context follows the same rule as for scalars.
  if (!ctx || !ctx->syms || !name || !init || !step || !finalize || argc < -1) return ResultCode::InvalidArgument;
  std::string_view n(name);
  if (!ffi::is_valid_utf8(n)) return ResultCode::InvalidArgument;
  std::shared_ptr<ffi::ExtFunc> cb = new_callbacks();
  if (!cb) {
    if (context_destructor) context_destructor(context);
    return ResultCode::OutOfMemory;
  }
  cb->context = context;
  cb->init = init;
  cb->step = step;
  cb->finalize = finalize;
  cb->context_destructor = context_destructor;
  cb->aggregate_destructor = aggregate_destructor;
  cb->value_destructor = value_destructor;
  // Aggregates have no deterministic flag in this interface and are always recorded as not
  // deterministic.
  return insert_function(*ctx, n, argc, ExternalFunc::Kind::Aggregate, false, std::move(cb));
}

ResultCode unregister_function(ffi::ExtensionCtx* ctx, const char* name) {
  if (!ctx || !ctx->syms || !name) return ResultCode::InvalidArgument;
  std::string_view n(name);
  if (!ffi::is_valid_utf8(n)) return ResultCode::InvalidArgument;
  // Statements still holding the function keep it, and its context, alive.
  if (ctx->syms->functions.erase(SymbolTable::function_key(n)) == 0) return ResultCode::NotFound;
  raise_generation(*ctx);
  return ResultCode::OK;
}

ResultCode register_vtab_module(ffi::ExtensionCtx* ctx, char* name, const ffi::VTabModuleImpl* module,
                                ffi::VTabKind kind) {
  if (!ctx || !ctx->syms || !name) return ResultCode::Error;
  OwnedName owned{name};
  std::string module_name(name);
  if (!module || !ffi::is_valid_utf8(module_name)) return ResultCode::Error;
  // The kind comes from the extension and may hold a value outside the enum, so it is checked
  // before anything is inserted.
  if (kind != ffi::VTabKind::VirtualTable && kind != ffi::VTabKind::TableValuedFunction) return ResultCode::Error;
  std::shared_ptr<VTabImpl> impl;
  try {
    // The module record is copied, so the caller's struct need not outlive the call, though the
    // functions it points to must.
    impl = std::make_shared<VTabImpl>(VTabImpl{kind, std::make_shared<const ffi::VTabModuleImpl>(*module)});
    ctx->syms->vtab_modules.insert_or_assign(module_name, impl);
  } catch (const std::bad_alloc&) {
    return ResultCode::OutOfMemory;
  }
  // Raised before the table is attempted, because the module's registration stands even if that
  // step fails.
  raise_generation(*ctx);
  if (kind == ffi::VTabKind::VirtualTable) return ResultCode::OK;
  // A table-valued function is a table of the schema at once. Whatever fails
  // here, the module stays registered.
  return add_table_valued_function_table(ctx->schema, module_name, impl);
}

ResultCode add_table_valued_function_table(TableValuedFunctionTarget* schema, std::string_view name,
                                           const std::shared_ptr<VTabImpl>& module) {
  const ffi::VTabModuleImpl& m = *module->implementation;
  if (!m.create || !schema) return ResultCode::Error;
  ffi::VTabCreateResult made = m.create(nullptr, 0);
  if (made.code != ResultCode::OK || !made.schema) return ResultCode::Error;
  // The declaration text passes to the engine with the result; the guard frees it on return, after
  // the copy below is made.
  OwnedName declaration_text{made.schema};
  std::string declaration = types::utf8_lossy(std::string_view(made.schema));
  auto added = schema->add_table_valued_function(name, module, made.table, std::move(declaration));
  // Only a code can cross this interface, so the reason for a schema's refusal is dropped here.
  return added ? ResultCode::OK : ResultCode::Error;
}

// Takes no context and raises no generation, since the list it adds to belongs to no single
// database.
ResultCode register_vfs(char* name, const ffi::VfsImpl* vfs) {
  if (!name || !vfs) return ResultCode::Error;
  OwnedName owned{name};
  std::string vfs_name(name);
  if (!ffi::is_valid_utf8(vfs_name)) return ResultCode::Error;
  try {
    add_vfs_module(std::move(vfs_name), std::make_shared<VfsMod>(vfs));
  } catch (const std::bad_alloc&) {
    return ResultCode::OutOfMemory;
  }
  return ResultCode::OK;
}

// The record stores ctx as a plain pointer, so the context must outlive every call made through
// the record.
ffi::ExtensionApi make_extension_api(ffi::ExtensionCtx* ctx) {
  return ffi::ExtensionApi{ctx,
                           register_scalar_function_with_options,
                           register_aggregate_function,
                           unregister_function,
                           register_vtab_module,
                           register_vfs,
                           nullptr,
                           0};
}

}  // namespace quarn_core::ext
