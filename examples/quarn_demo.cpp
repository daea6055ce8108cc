// A short tour of the engine layers built so far.
#include <cstdio>

#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"

using namespace quarn_core;

int main() {
  std::printf("Quarn engine demo\n");
  // Errors are values with the engine's exact messages.
  TolveError e = TolveError::completion(CompletionError::short_read(3, 4096, 100));
  std::printf("an I/O error reads: %s\n", e.to_string().c_str());
  // A resumable step reports pending I/O with the completion to wait for.
  io::Completion c = io::Completion::new_write(nullptr);
  std::printf("pending write finished? %s\n", c.finished() ? "yes" : "no");
  c.complete(4096);
  std::printf("after the back end reports: finished=%s succeeded=%s\n",
              c.finished() ? "yes" : "no", c.succeeded() ? "yes" : "no");
  return 0;
}
