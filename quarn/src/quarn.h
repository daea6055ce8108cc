#pragma once
// The asynchronous embedding interface, whole: what an embedder includes.
#include "quarn/src/block_on.h"
#include "quarn/src/builder.h"
#include "quarn/src/connection.h"
#include "quarn/src/database.h"
#include "quarn/src/error.h"
#include "quarn/src/future.h"
#include "quarn/src/params.h"
#include "quarn/src/rows.h"
#include "quarn/src/statement.h"
#include "quarn/src/transaction.h"
#include "quarn/src/value.h"
