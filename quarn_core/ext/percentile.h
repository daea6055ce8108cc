#pragma once
// The statistics aggregates every database installs: median, percentile
// (0 to 100, interpolated), percentile_cont (0 to 1, interpolated),
// percentile_disc (0 to 1, a value of the input) and stddev (sample
// standard deviation). They read numbers, integers, floats and numeric text,
// and pass over every other row. Each is a triple of exported C entry points
// (init, step, finalize) with the aggregate calling convention of the
// extension interface, beside a register_ entry point.
#include "quarn_ext/types.h"

// X(type name) for every aggregate, in the order the database open
// registers them.
#define QUARN_STATISTICS_AGGREGATES(X) X(Median) X(Percentile) X(PercentileCont) X(PercentileDisc) X(StandardDeviation)

extern "C" {
#define QUARN_DECLARE_AGGREGATE(T)                                                                               \
  void* T##_init(void* ctx);                                                                                      \
  void T##_step(void* ctx, void* state, int32_t argc, const quarn_ext::types::Value* argv);                      \
  quarn_ext::types::Value T##_finalize(void* ctx, void* state);                                                   \
  quarn_ext::types::ResultCode register_##T(const quarn_ext::types::ExtensionApi* api);
QUARN_STATISTICS_AGGREGATES(QUARN_DECLARE_AGGREGATE)
#undef QUARN_DECLARE_AGGREGATE
}
