#pragma once
// The registration callbacks of the extension API record and the record
// itself. Each callback follows the C calling convention, never throws and
// answers with a result code:
//   functions: 2 (Invalid Argument) for a null context, name or callback, an
//     argument count below -1 or a name that is not UTF-8; unregistering an
//     unknown name gives 6 (Not Found);
//   modules: 1 (Error) for a null context, name or module record, a name that
//     is not UTF-8 or an unknown kind, and for a table-valued function that
//     cannot become a table (the module stays registered).
// Every change raises the context's prepare generation when it has one, so
// that statements prepared before it are compiled again at their next step.
#include "quarn_core/ext/symbol_table.h"

namespace quarn_core::ext {

namespace ffi = quarn_ext::types;

ffi::ResultCode register_scalar_function_with_options(ffi::ExtensionCtx* ctx, const char* name, int32_t argc,
                                                      bool deterministic, void* context,
                                                      ffi::ScalarFunction callback,
                                                      ffi::ContextDestructor context_destructor,
                                                      ffi::ValueDestructor value_destructor);
ffi::ResultCode register_aggregate_function(ffi::ExtensionCtx* ctx, const char* name, int32_t argc, void* context,
                                            ffi::AggInitFunction init, ffi::AggStepFunction step,
                                            ffi::AggFinalizeFunction finalize,
                                            ffi::ContextDestructor context_destructor,
                                            ffi::AggDestructor aggregate_destructor,
                                            ffi::ValueDestructor value_destructor);
ffi::ResultCode unregister_function(ffi::ExtensionCtx* ctx, const char* name);
// Takes the name (released with free) unless ctx or name is null.
ffi::ResultCode register_vtab_module(ffi::ExtensionCtx* ctx, char* name, const ffi::VTabModuleImpl* module,
                                     ffi::VTabKind kind);
// Makes `module`, registered as a table-valued function under `name`, a
// table of `schema`, created with no arguments: 1 (Error) when there is no
// schema or the module makes no table.
ffi::ResultCode add_table_valued_function_table(TableValuedFunctionTarget* schema, std::string_view name,
                                                const std::shared_ptr<VTabImpl>& module);
// Takes the name unless it is null; a null record or a name that is not
// UTF-8 gives 1 (Error). The record joins the process-wide list under the
// name (add_vfs_module: the first of a name is kept) and the answer is 0.
ffi::ResultCode register_vfs(char* name, const ffi::VfsImpl* vfs);

// The record handed to an extension: these callbacks over `ctx`, no built-in
// file systems.
ffi::ExtensionApi make_extension_api(ffi::ExtensionCtx* ctx);

}  // namespace quarn_core::ext
