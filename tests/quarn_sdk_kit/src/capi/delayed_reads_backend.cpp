// Registers "delayed_reads" in the C interface's test build: a back end over
// the file system whose reads finish only when the host runs the I/O, so
// that the asynchronous mode really hands pending reads back to the caller.
#include "quarn_core/io/io.h"
#include "quarn_core/io/unix_io.h"
#include "tests/quarn_core/storage/btree_test_harness.h"

namespace {

const bool registered = [] {
  quarn_core::io::register_io("delayed_reads",
                              std::make_shared<quarn_test::DelayedReadIO>(quarn_core::io::UnixIO::new_()));
  return true;
}();

}  // namespace
