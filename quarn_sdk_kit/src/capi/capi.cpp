// The exported C functions: each checks its arguments, calls one operation
// of the handle layer and turns the result into a status code, an
// out-parameter or a plain value. Every body that can raise runs inside
// guarded_status or guarded_value, so that no C++ exception (an allocation
// failure, a fault in a library) unwinds into the host; the rest only read
// atomics and sizes.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "quarn_sdk_kit/src/capi/quarn.h"
#include "quarn_sdk_kit/src/handle_api/connection.h"
#include "quarn_sdk_kit/src/handle_api/database.h"
#include "quarn_sdk_kit/src/handle_api/setup.h"
#include "quarn_sdk_kit/src/handle_api/statement.h"

using namespace quarn_sdk_kit::handle_api;

// The opaque handles: a database and a connection hold one shared
// reference each; a statement handle is owned by the caller alone.
struct quarn_database_t {
  std::shared_ptr<QuarnDatabase> db;
};
struct quarn_connection_t {
  std::shared_ptr<QuarnConnection> conn;
};
struct quarn_statement_t {
  std::unique_ptr<QuarnStatement> stmt;
};

namespace {

// A string with static storage: quarn_version hands it out directly, so the host must not pass it
// to quarn_str_deinit.
constexpr const char* kVersion = "0.7.1";

// Turns an error into its status code and, through to_capi, its text for out_error. The cast is
// needed because the C signatures declare the text const while to_capi takes a plain char pointer.
int32_t report(const QuarnError& e, const char** out_error) {
  return e.to_capi(const_cast<char**>(out_error));
}

// The common answer to a null handle. It catches its own exceptions, since building the message
// may allocate, and so can be called outside guarded_status; if that fails, the host still gets
// QUARN_MISUSE, without a text.
int32_t null_handle(const char** out_error) noexcept {
  try {
    return report(QuarnError::misuse("got null pointer"), out_error);
  } catch (...) {
    return QUARN_MISUSE;
  }
}

// Runs `body`; an exception becomes its error (Error "Out of memory" when
// memory ran out), reported as any other failure.
template <class F>
int32_t guarded_status(const char** out_error, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    // Has to run inside the handler, while the exception is still the current one. The error is
    // kept outside the inner try so that its code is at hand if report throws.
    const QuarnError e = current_exception_error();
    try {
      return report(e, out_error);
    } catch (...) {
      // The text could not be copied out: the code alone.
      return e.status_code();
    }
  }
}

// Runs `body` for a function without an error channel: an exception gives
// the function's neutral value.
template <class T, class F>
T guarded_value(T neutral, F&& body) noexcept {
  // T is the C function's return type. Callers name it explicitly where the neutral value alone
  // would deduce another type, as with nullptr for a char pointer or -1 for an int64_t.
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return neutral;
  }
}

// Copies an optional string into malloc memory, which quarn_str_deinit later releases with free;
// new would not match it. Null means no value, a failed allocation, or a text with an embedded
// NUL, which a C reader would see cut short. For "abc" it allocates 4 bytes and copies the
// terminator along. An empty string gives a one-byte allocation, so it stays distinct from null.
char* owned_c_string(const std::optional<std::string>& s) {
  if (!s || s->find('\0') != std::string::npos) return nullptr;
  char* out = static_cast<char*>(std::malloc(s->size() + 1));
  if (out) std::memcpy(out, s->c_str(), s->size() + 1);
  return out;
}

// Shifts the enum by one: a status with value 0 becomes code 1, one with value 2 becomes code 3.
// The order of QuarnStepStatus is thus part of the C interface, and reordering it would change
// what hosts see.
int32_t step_code(QuarnStepStatus s) { return static_cast<int32_t>(s) + 1; }

// Shared end of the bind functions. These have no out_error parameter, so the error's text is
// dropped and its code alone is returned. The statement must already be checked for null.
int32_t bind(quarn_statement_t* statement, size_t position, quarn_core::Value v) {
  auto r = statement->stmt->bind_positional(position, std::move(v));
  return r ? QUARN_OK : r.error().status_code();
}

// The C value record and the engine's mirror each other field for field, so
// a callback returning one is called as returning the other; the cast goes
// through a plain function pointer because the two types differ in name only.
static_assert(sizeof(quarn_ext_value) == sizeof(quarn_ext::types::Value) &&
              alignof(quarn_ext_value) == alignof(quarn_ext::types::Value));
// Going through void (*)() leaves the pointer's value as it is. The call through the result relies
// on both records having the same layout, of which the assertion above checks size and alignment
// but not the order of the fields, so a change to one record has to be made in the other.
template <class To, class From>
To same_abi_fn(From f) {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

extern "C" {

// ---- process and strings

quarn_status_code_t quarn_setup(const quarn_config_t* config, const char** out_error) {
  return guarded_status(out_error, [&]() -> int32_t {
    auto c = QuarnSetupConfig::from_capi(config);
    if (!c) return report(c.error(), out_error);
    // The qualified name picks the handle layer's function rather than the C function of the same
    // name being defined here.
    auto r = quarn_sdk_kit::handle_api::quarn_setup(std::move(*c));
    return r ? QUARN_OK : report(r.error(), out_error);
  });
}

const char* quarn_version(void) { return kVersion; }

// For strings made by owned_c_string, such as column names. A null pointer is fine, since free
// ignores it. The pointer from quarn_statement_row_value_bytes_ptr must not come here, because it
// points into a value and was not allocated for the host.
void quarn_str_deinit(const char* s) { std::free(const_cast<char*>(s)); }

// ---- database

quarn_status_code_t quarn_database_new(const quarn_database_config_t* config, const quarn_database_t** database_out,
                                       const char** out_error) {
  return guarded_status(out_error, [&]() -> int32_t {
    auto c = QuarnDatabaseConfig::from_capi(config);
    if (!c) return report(c.error(), out_error);
    auto* handle = new quarn_database_t{QuarnDatabase::create(std::move(*c))};
    // Without an out pointer nobody could release the new handle, so it is deleted at once. The
    // call still returns QUARN_OK, as in the connect and prepare functions below.
    if (database_out) *database_out = handle;
    else delete handle;
    return QUARN_OK;
  });
}

// Starts or continues an open. QUARN_IO means that it is not finished and that the host has to
// call again with the same handle, until another code comes back.
quarn_status_code_t quarn_database_open(const quarn_database_t* database, const char** out_error) {
  if (!database) return null_handle(out_error);
  return guarded_status(out_error, [&]() -> int32_t {
    // The handle is const, but a shared_ptr does not pass that on to its target, so the open can
    // change the database behind it.
    QuarnDatabase& db = *database->db;
    // A C host has no other way to run the back end of an open that waits:
    // each call after QUARN_IO runs it once before the open goes on.
    if (db.config().async_io && db.phase() == QuarnDatabaseOpenPhase::Opening) {
      if (auto io = db.io()) {
        // A failed step ends the call here, before open() is tried again.
        if (auto stepped = (*io)->step(); !stepped) return report(QuarnError::from(std::move(stepped).error()), out_error);
      }
    }
    auto r = db.open();
    if (!r) return report(r.error(), out_error);
    // Both outcomes are successes of open(), so neither writes to out_error; the code alone tells
    // the host whether to call again.
    return r->is_done() ? QUARN_OK : QUARN_IO;
  });
}

quarn_status_code_t quarn_database_connect(const quarn_database_t* database, quarn_connection_t** connection_out,
                                           const char** out_error) {
  if (!database) return null_handle(out_error);
  return guarded_status(out_error, [&]() -> int32_t {
    auto c = database->db->connect();
    if (!c) return report(c.error(), out_error);
    // The connection handle takes over the shared reference that connect() returned. If the
    // allocation throws, that reference is released during unwinding and guarded_status reports
    // the failure.
    auto* handle = new quarn_connection_t{std::move(*c)};
    if (connection_out) *connection_out = handle;
    else delete handle;
    return QUARN_OK;
  });
}

// Drops this handle's reference; the database object itself goes when its last holder lets go.
// Deleting null does nothing, so the handle needs no check.
void quarn_database_deinit(const quarn_database_t* database) {
  // guarded_value has to return something, so a void function hands it a dummy 0 and ignores the
  // result. The other deinit functions and the busy timeout setter do the same.
  guarded_value(0, [&] {
    delete database;
    return 0;
  });
}

// ---- connection

quarn_status_code_t quarn_connection_prepare_single(quarn_connection_t* connection, const char* sql,
                                                    quarn_statement_t** statement_out, const char** out_error) {
  return guarded_status(out_error, [&]() -> int32_t {
    // The text is checked before the connection, so when both are bad the host hears about the
    // text. The other connection functions that take a name or path keep this order.
    auto text = str_from_c_str(sql);
    if (!text) return report(text.error(), out_error);
    if (!connection) return null_handle(out_error);
    auto s = connection->conn->prepare_single(*text);
    if (!s) return report(s.error(), out_error);
    // The handle becomes the statement's sole owner, and quarn_statement_deinit is what releases
    // it.
    auto* handle = new quarn_statement_t{std::move(*s)};
    if (statement_out) *statement_out = handle;
    else delete handle;
    return QUARN_OK;
  });
}

quarn_status_code_t quarn_connection_prepare_first(quarn_connection_t* connection, const char* sql,
                                                   quarn_statement_t** statement_out, size_t* tail_out,
                                                   const char** out_error) {
  return guarded_status(out_error, [&]() -> int32_t {
    auto text = str_from_c_str(sql);
    if (!text) return report(text.error(), out_error);
    if (!connection) return null_handle(out_error);
    auto s = connection->conn->prepare_first(*text);
    if (!s) return report(s.error(), out_error);
    // Success without a statement is a case of its own: the host gets QUARN_OK with a null handle,
    // and must test the handle before stepping it.
    if (!*s) {
      if (statement_out) *statement_out = nullptr;
      return QUARN_OK;
    }
    auto* handle = new quarn_statement_t{std::move((*s)->first)};
    if (statement_out) *statement_out = handle;
    else delete handle;
    // The second member of the result is handed over as the tail. It is still readable here
    // because the line that built the handle moved just the first member out.
    if (tail_out) *tail_out = (*s)->second;
    return QUARN_OK;
  });
}

// Closes the connection but keeps the handle allocated, whether or not closing succeeds.
// quarn_connection_deinit is still needed afterwards to free it.
quarn_status_code_t quarn_connection_close(quarn_connection_t* connection, const char** out_error) {
  if (!connection) return null_handle(out_error);
  return guarded_status(out_error, [&]() -> int32_t {
    auto r = connection->conn->close();
    return r ? QUARN_OK : report(r.error(), out_error);
  });
}

// Frees the handle and drops its shared reference without calling close() here, so a host that
// wants to learn of a close error has to call quarn_connection_close first.
void quarn_connection_deinit(quarn_connection_t* connection) {
  guarded_value(0, [&] {
    delete connection;
    return 0;
  });
}

// A null handle reads as false, the same answer as for a connection that is not in autocommit
// mode.
bool quarn_connection_get_autocommit(const quarn_connection_t* connection) {
  if (!connection) return false;
  return connection->conn->get_autocommit();
}

// A null handle gives 0, as there is no status code to carry the misuse.
int64_t quarn_connection_last_insert_rowid(const quarn_connection_t* connection) {
  if (!connection) return 0;
  return connection->conn->last_insert_rowid();
}

void quarn_connection_set_busy_timeout_ms(quarn_connection_t* connection, int64_t milliseconds) {
  if (!connection) return;
  guarded_value(0, [&] {
    connection->conn->set_busy_timeout_ms(milliseconds);
    return 0;
  });
}

quarn_status_code_t quarn_connection_enable_load_extension(quarn_connection_t* connection, bool enabled,
                                                           const char** out_error) {
  if (!connection) return null_handle(out_error);
  connection->conn->enable_load_extension(enabled);
  return QUARN_OK;
}

// Both outcomes of loading go through the guard, so an exception raised while the library is being
// loaded also ends as a status code.
quarn_status_code_t quarn_connection_load_extension(quarn_connection_t* connection, const char* path,
                                                    const char** out_error) {
  return guarded_status(out_error, [&]() -> int32_t {
    auto p = str_from_c_str(path);
    if (!p) return report(p.error(), out_error);
    if (!connection) return null_handle(out_error);
    auto r = connection->conn->load_extension(*p);
    return r ? QUARN_OK : report(r.error(), out_error);
  });
}

quarn_status_code_t quarn_connection_register_scalar_function(
    quarn_connection_t* connection, const char* name, int32_t argc, bool deterministic, void* context,
    quarn_ext_scalar_fn callback, quarn_ext_context_destructor context_destructor,
    quarn_ext_value_destructor value_destructor, const char** out_error) {
  return guarded_status(out_error, [&]() -> int32_t {
    // These three checks return before the context and its destructor are passed on. On such a
    // failure nothing here has called the destructor, so the context is still the host's to
    // release.
    if (!callback) return report(QuarnError::misuse("expected scalar callback, got null pointer"), out_error);
    auto n = str_from_c_str(name);
    if (!n) return report(n.error(), out_error);
    if (!connection) return null_handle(out_error);
    // The name is passed as a string of its own, so the registration does not lean on the host's
    // buffer. Just the callback needs same_abi_fn, since it returns the value record; the
    // destructors are cast directly and may be null as far as this function checks.
    auto r = connection->conn->register_external_scalar_function(
        std::string(*n), argc, deterministic, context, same_abi_fn<quarn_ext::types::ScalarFunction>(callback),
        reinterpret_cast<quarn_ext::types::ContextDestructor>(context_destructor),
        reinterpret_cast<quarn_ext::types::ValueDestructor>(value_destructor));
    return r ? QUARN_OK : report(r.error(), out_error);
  });
}

quarn_status_code_t quarn_connection_register_aggregate_function(
    quarn_connection_t* connection, const char* name, int32_t argc, void* context, quarn_ext_agg_init_fn init,
    quarn_ext_agg_step_fn step, quarn_ext_agg_finalize_fn finalize, quarn_ext_context_destructor context_destructor,
    quarn_ext_agg_destructor aggregate_destructor, quarn_ext_value_destructor value_destructor,
    const char** out_error) {
  return guarded_status(out_error, [&]() -> int32_t {
    // The three callbacks are required together, because an aggregate cannot run with one of them
    // absent. The destructors are not checked here.
    if (!init || !step || !finalize)
      return report(QuarnError::misuse("expected aggregate callbacks, got null pointer"), out_error);
    auto n = str_from_c_str(name);
    if (!n) return report(n.error(), out_error);
    if (!connection) return null_handle(out_error);
    // Of the callbacks, finalize is the one that returns the value record, so it goes through
    // same_abi_fn while init and step are cast directly.
    auto r = connection->conn->register_external_aggregate_function(
        std::string(*n), argc, context, reinterpret_cast<quarn_ext::types::AggInitFunction>(init),
        reinterpret_cast<quarn_ext::types::AggStepFunction>(step),
        same_abi_fn<quarn_ext::types::AggFinalizeFunction>(finalize),
        reinterpret_cast<quarn_ext::types::ContextDestructor>(context_destructor),
        reinterpret_cast<quarn_ext::types::AggDestructor>(aggregate_destructor),
        reinterpret_cast<quarn_ext::types::ValueDestructor>(value_destructor));
    return r ? QUARN_OK : report(r.error(), out_error);
  });
}

quarn_status_code_t quarn_connection_unregister_function(quarn_connection_t* connection, const char* name,
                                                         const char** out_error) {
  return guarded_status(out_error, [&]() -> int32_t {
    auto n = str_from_c_str(name);
    if (!n) return report(n.error(), out_error);
    if (!connection) return null_handle(out_error);
    // Takes a name without an argument count, unlike the register functions, so the host cannot
    // pick out one arity through this call.
    auto r = connection->conn->unregister_external_function(*n);
    return r ? QUARN_OK : report(r.error(), out_error);
  });
}

quarn_status_code_t quarn_connection_register_collation(quarn_connection_t* connection, const char* name,
                                                        void* context, quarn_collation_fn compare,
                                                        quarn_collation_destructor destructor,
                                                        const char** out_error) {
  return guarded_status(out_error, [&]() -> int32_t {
    if (!compare) return report(QuarnError::misuse("expected collation callback, got null pointer"), out_error);
    auto n = str_from_c_str(name);
    if (!n) return report(n.error(), out_error);
    if (!connection) return null_handle(out_error);
    // Registration gives no result to check, so once the arguments pass, an exception is the one
    // way left to fail. Unlike the function callbacks, compare and destructor are handed on
    // without a cast.
    connection->conn->register_external_collation(std::string(*n), context, compare, destructor);
    return QUARN_OK;
  });
}

quarn_status_code_t quarn_connection_unregister_collation(quarn_connection_t* connection, const char* name,
                                                          const char** out_error) {
  return guarded_status(out_error, [&]() -> int32_t {
    auto n = str_from_c_str(name);
    if (!n) return report(n.error(), out_error);
    if (!connection) return null_handle(out_error);
    // No result comes back, so a name that was not registered is not reported from here.
    connection->conn->unregister_external_collation(*n);
    return QUARN_OK;
  });
}

// ---- statement execution

quarn_status_code_t quarn_statement_step(quarn_statement_t* statement, const char** out_error) {
  if (!statement) return null_handle(out_error);
  return guarded_status(out_error, [&]() -> int32_t {
    auto r = statement->stmt->step();
    // Success is not QUARN_OK here but one of the codes from step_code, which tells the host what
    // the step came to. The host has to look at the code itself, not merely compare it with
    // QUARN_OK.
    return r ? step_code(*r) : report(r.error(), out_error);
  });
}

// Lets the host drive the statement's pending I/O. It does not step the statement, so QUARN_OK
// says nothing about a row being ready.
quarn_status_code_t quarn_statement_run_io(quarn_statement_t* statement, const char** out_error) {
  if (!statement) return null_handle(out_error);
  return guarded_status(out_error, [&]() -> int32_t {
    auto r = statement->stmt->run_io();
    return r ? QUARN_OK : report(r.error(), out_error);
  });
}

quarn_status_code_t quarn_statement_execute(quarn_statement_t* statement, uint64_t* rows_changed_out,
                                            const char** out_error) {
  if (!statement) return null_handle(out_error);
  return guarded_status(out_error, [&]() -> int32_t {
    auto r = statement->stmt->execute();
    if (!r) return report(r.error(), out_error);
    // Written for each outcome that is not an error, before the status is looked at, so the count
    // should be read together with the returned code. On an error the host's variable keeps its
    // old value.
    if (rows_changed_out) *rows_changed_out = r->rows_changed;
    return step_code(r->status);
  });
}

quarn_status_code_t quarn_statement_reset(quarn_statement_t* statement, const char** out_error) {
  if (!statement) return null_handle(out_error);
  return guarded_status(out_error, [&]() -> int32_t {
    auto r = statement->stmt->reset();
    return r ? QUARN_OK : report(r.error(), out_error);
  });
}

// Ends the statement but does not free the handle; quarn_statement_deinit has to follow. On
// success the code comes from step_code, as for a step, and not QUARN_OK.
quarn_status_code_t quarn_statement_finalize(quarn_statement_t* statement, const char** out_error) {
  if (!statement) return null_handle(out_error);
  return guarded_status(out_error, [&]() -> int32_t {
    auto r = statement->stmt->finalize();
    return r ? step_code(*r) : report(r.error(), out_error);
  });
}

// The handle owns the statement alone, so this destroys it at once. Pointers taken from its
// current row must not be used afterwards.
void quarn_statement_deinit(quarn_statement_t* statement) {
  guarded_value(0, [&] {
    delete statement;
    return 0;
  });
}

int64_t quarn_statement_n_change(const quarn_statement_t* statement) {
  if (!statement) return 0;
  return statement->stmt->n_change();
}

// ---- statement metadata

int64_t quarn_statement_column_count(const quarn_statement_t* statement) {
  // -1 marks a null handle and keeps it apart from 0, a statement without columns.
  if (!statement) return -1;
  return static_cast<int64_t>(statement->stmt->column_count());
}

// The result is a fresh copy that the host releases with quarn_str_deinit. The same holds for the
// other functions here that return a plain char pointer.
char* quarn_statement_column_name(const quarn_statement_t* statement, size_t index) {
  if (!statement) return nullptr;
  return guarded_value<char*>(nullptr, [&]() -> char* {
    auto n = statement->stmt->column_name(index);
    return n ? owned_c_string(*n) : nullptr;
  });
}

char* quarn_statement_column_decltype(const quarn_statement_t* statement, size_t index) {
  if (!statement) return nullptr;
  return guarded_value<char*>(nullptr, [&] { return owned_c_string(statement->stmt->column_decltype(index)); });
}

char* quarn_statement_column_declared_name(const quarn_statement_t* statement, size_t index) {
  if (!statement) return nullptr;
  return guarded_value<char*>(nullptr, [&]() -> char* {
    // The declared name, base type, kind and array dimensions each look the type information up
    // anew, and each answers with its neutral value when there is none for the index.
    auto info = statement->stmt->column_type_info(index);
    return info ? owned_c_string(info->declared_type) : nullptr;
  });
}

char* quarn_statement_column_base_type(const quarn_statement_t* statement, size_t index) {
  if (!statement) return nullptr;
  return guarded_value<char*>(nullptr, [&]() -> char* {
    auto info = statement->stmt->column_type_info(index);
    return info ? owned_c_string(info->base_type) : nullptr;
  });
}

int32_t quarn_statement_column_kind(const quarn_statement_t* statement, size_t index) {
  if (!statement) return -1;
  return guarded_value<int32_t>(-1, [&]() -> int32_t {
    auto info = statement->stmt->column_type_info(index);
    // -1 stands for a null handle, absent type information and an exception alike.
    return info ? info->kind : -1;
  });
}

int32_t quarn_statement_column_array_dimensions(const quarn_statement_t* statement, size_t index) {
  if (!statement) return 0;
  return guarded_value<int32_t>(0, [&]() -> int32_t {
    auto info = statement->stmt->column_type_info(index);
    // 0 is also the neutral value, so it does not tell a column without dimensions from one whose
    // type information is absent.
    return info ? static_cast<int32_t>(info->array_dimensions) : 0;
  });
}

int64_t quarn_statement_parameters_count(const quarn_statement_t* statement) {
  if (!statement) return -1;
  return static_cast<int64_t>(statement->stmt->parameters_count());
}

char* quarn_statement_parameter_name(const quarn_statement_t* statement, int64_t index) {
  // Parameters are numbered from 1. The test comes before the cast to size_t, where a negative
  // index would wrap round: -1 would become the largest size_t.
  if (!statement || index < 1) return nullptr;
  return guarded_value<char*>(
      nullptr, [&] { return owned_c_string(statement->stmt->parameter_name(static_cast<size_t>(index))); });
}

int64_t quarn_statement_named_position(const quarn_statement_t* statement, const char* name) {
  if (!statement) return -1;
  // A name that fails its check and a name the statement does not have both give -1, so the host
  // cannot tell them apart.
  return guarded_value<int64_t>(-1, [&]() -> int64_t {
    auto n = str_from_c_str(name);
    if (!n) return -1;
    auto p = statement->stmt->named_position(*n);
    return p ? static_cast<int64_t>(*p) : -1;
  });
}

// ---- binding

quarn_status_code_t quarn_statement_bind_positional_null(quarn_statement_t* statement, size_t position) {
  if (!statement) return QUARN_MISUSE;
  // A null out_error goes to the guard, as the bind functions return a code without a text.
  return guarded_status(nullptr, [&] { return bind(statement, position, quarn_core::Value::null()); });
}

quarn_status_code_t quarn_statement_bind_positional_int(quarn_statement_t* statement, size_t position,
                                                        int64_t value) {
  if (!statement) return QUARN_MISUSE;
  return guarded_status(nullptr, [&] { return bind(statement, position, quarn_core::Value::integer(value)); });
}

quarn_status_code_t quarn_statement_bind_positional_double(quarn_statement_t* statement, size_t position,
                                                           double value) {
  if (!statement) return QUARN_MISUSE;
  // A NaN is no SQL value: it binds NULL.
  return guarded_status(nullptr, [&] {
    return bind(statement, position, std::isnan(value) ? quarn_core::Value::null() : quarn_core::Value::real(value));
  });
}

quarn_status_code_t quarn_statement_bind_positional_text(quarn_statement_t* statement, size_t position,
                                                         const char* text, size_t length) {
  if (!statement) return QUARN_MISUSE;
  // Length 0 binds an empty text, not NULL, and comes before the pointer check so that a null
  // pointer with length 0 is accepted.
  if (length == 0) return guarded_status(nullptr, [&] { return bind(statement, position, quarn_core::Value::text("")); });
  if (!text) return QUARN_MISUSE;
  return guarded_status(nullptr, [&]() -> int32_t {
    // The bytes are copied first, so the ones checked as UTF-8 are the ones bound, and the host
    // may reuse its buffer after the call. The length is explicit, so the text needs no terminator
    // and a NUL inside it does not cut it short.
    std::string bytes(text, length);
    if (!utf8_from_bytes(bytes)) return QUARN_MISUSE;
    return bind(statement, position, quarn_core::Value::text(std::move(bytes)));
  });
}

quarn_status_code_t quarn_statement_bind_positional_blob(quarn_statement_t* statement, size_t position,
                                                         const char* bytes, size_t length) {
  if (!statement) return QUARN_MISUSE;
  // A null pointer is accepted with length 0, which binds an empty blob rather than NULL. The span
  // is then built without the pointer.
  if (length > 0 && !bytes) return QUARN_MISUSE;
  return guarded_status(nullptr, [&] {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes);
    return bind(statement, position,
                quarn_core::Value::blob(length == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(p, length)));
  });
}

// ---- the current row

quarn_type_t quarn_statement_row_value_kind(const quarn_statement_t* statement, size_t index) {
  if (!statement) return QUARN_TYPE_NONE;
  return guarded_value<int32_t>(QUARN_TYPE_NONE, [&]() -> int32_t {
    auto v = statement->stmt->row_value_ref(index);
    // NONE means that there is no value to read, as with a null handle; a stored SQL NULL answers
    // with QUARN_TYPE_NULL instead.
    if (!v) return QUARN_TYPE_NONE;
    if (v->is_null()) return QUARN_TYPE_NULL;
    if (v->is_integer()) return QUARN_TYPE_INTEGER;
    if (v->is_float()) return QUARN_TYPE_REAL;
    if (v->is_text()) return QUARN_TYPE_TEXT;
    // The tests above have ruled out the other kinds, so what remains is a blob. A new value kind
    // would need its own test before this line.
    return QUARN_TYPE_BLOB;
  });
}

int64_t quarn_statement_row_value_int(const quarn_statement_t* statement, size_t index) {
  if (!statement) return 0;
  return guarded_value<int64_t>(0, [&]() -> int64_t {
    auto v = statement->stmt->row_value_ref(index);
    // No conversion takes place: a real 2.5 or a text "7" reads as 0. The host has to ask for the
    // kind first to tell that from a stored 0.
    return v && v->is_integer() ? v->as_integer() : 0;
  });
}

double quarn_statement_row_value_double(const quarn_statement_t* statement, size_t index) {
  if (!statement) return 0.0;
  return guarded_value<double>(0.0, [&]() -> double {
    auto v = statement->stmt->row_value_ref(index);
    // Integers are not widened: a stored 3 reads as 0.0 here and has to be fetched with
    // quarn_statement_row_value_int.
    return v && v->is_float() ? v->as_float() : 0.0;
  });
}

int64_t quarn_statement_row_value_bytes_count(const quarn_statement_t* statement, size_t index) {
  if (!statement) return -1;
  return guarded_value<int64_t>(-1, [&]() -> int64_t {
    auto v = statement->stmt->row_value_ref(index);
    if (!v) return -1;
    // The size is in bytes, not characters: "é" in UTF-8 counts 2. An empty text or blob gives 0,
    // while values of other kinds give -1.
    if (v->is_text()) return static_cast<int64_t>(v->as_text().size());
    if (v->is_blob()) return static_cast<int64_t>(v->as_blob().size());
    return -1;
  });
}

// Points straight at the bytes of the text or blob, without a copy, so the pointer holds just as
// long as that value stays in place. Nothing here adds a terminator, so the length has to come
// from quarn_statement_row_value_bytes_count. That count also settles what a null pointer means,
// as an empty blob may have one too.
const char* quarn_statement_row_value_bytes_ptr(const quarn_statement_t* statement, size_t index) {
  if (!statement) return nullptr;
  return guarded_value<const char*>(nullptr, [&]() -> const char* {
    auto v = statement->stmt->row_value_ref(index);
    if (!v) return nullptr;
    if (v->is_text()) return v->as_text().data();
    if (v->is_blob()) return reinterpret_cast<const char*>(v->as_blob().data());
    return nullptr;
  });
}

}  // extern "C"
