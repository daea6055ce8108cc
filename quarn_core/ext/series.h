#pragma once
// generate_series(start [, stop [, step]]): the 64-bit integers from start
// towards stop by step, computed one at a time, as a read-only table-valued
// function every database installs. The arguments reach the module as
// equality constraints on the hidden columns start, stop and step; a stop
// left out is 4294967295, a step left out, 0 or 1 is 1, and a series that
// ends at either end of the 64-bit range stops there without overflowing.
// Its callbacks are exported C entry points (the module contract of the
// extension interface), beside register_GenerateSeriesVTabModule.
#include "quarn_ext/types.h"

// X(callback) for every callback of the module record, in its order.
#define QUARN_SERIES_CALLBACKS(X) \
  X(create) X(open) X(close) X(filter) X(column) X(next) X(eof) X(update) X(rowid) X(destroy) X(best_idx) X(begin) \
  X(commit) X(rollback) X(rename)

extern "C" {
quarn_ext::types::VTabCreateResult create_GenerateSeriesVTabModule(const quarn_ext::types::Value* argv, int32_t argc);
void* open_GenerateSeriesVTabModule(void* table, quarn_ext::types::Conn* conn);
quarn_ext::types::ResultCode close_GenerateSeriesVTabModule(void* cursor);
quarn_ext::types::ResultCode filter_GenerateSeriesVTabModule(void* cursor, int32_t argc,
                                                             const quarn_ext::types::Value* argv, const char* idx_str,
                                                             int32_t idx_num);
quarn_ext::types::Value column_GenerateSeriesVTabModule(void* cursor, uint32_t index);
quarn_ext::types::ResultCode next_GenerateSeriesVTabModule(void* cursor);
bool eof_GenerateSeriesVTabModule(void* cursor);
quarn_ext::types::ResultCode update_GenerateSeriesVTabModule(void* table, int32_t argc,
                                                             const quarn_ext::types::Value* argv, int64_t* rowid);
int64_t rowid_GenerateSeriesVTabModule(void* cursor);
quarn_ext::types::ResultCode destroy_GenerateSeriesVTabModule(void* table);
quarn_ext::types::IndexInfo best_idx_GenerateSeriesVTabModule(const quarn_ext::types::ConstraintInfo* constraints,
                                                              int32_t n_constraints, const void* order_by,
                                                              int32_t n_order_by);
quarn_ext::types::ResultCode begin_GenerateSeriesVTabModule(void* table);
quarn_ext::types::ResultCode commit_GenerateSeriesVTabModule(void* table);
quarn_ext::types::ResultCode rollback_GenerateSeriesVTabModule(void* table);
quarn_ext::types::ResultCode rename_GenerateSeriesVTabModule(void* table, const char* new_name);
quarn_ext::types::ResultCode register_GenerateSeriesVTabModule(const quarn_ext::types::ExtensionApi* api);
}
