#include "quarn_core/io/write_batch.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "quarn_core/io/file.h"
#include "quarn_core/storage/buffer.h"

namespace quarn_core::io {

Result<std::vector<Completion>> WriteBatch::submit() && {
  std::vector<Completion> issued;
  issued.reserve(runs_.size());
  std::shared_ptr<File> file = std::move(file_);
  for (const Run& run : runs_) {
    uint64_t sum = 0;
    for (const auto& b : run.buffers) sum += b ? b->len() : 0;
    const int32_t total_len = static_cast<int32_t>(static_cast<uint32_t>(sum));
    auto c = Completion::new_write([total_len](WriteOutcome o) {
      if (!o) return;
      // The back ends finish a write whole or fail it.
      if (*o != total_len) {
        std::fprintf(stderr, "%s\n",
                     fmt::format("pwritev wrote {} bytes, expected {}", *o, total_len).c_str());
        std::abort();
      }
    });
    std::vector<BufferRef> bufs(run.buffers.begin(), run.buffers.end());
    auto r = file->pwritev(run.offset, std::move(bufs), std::move(c));
    if (!r) return Err(std::move(r).error());
    issued.push_back(std::move(*r));
  }
  return issued;
}

}  // namespace quarn_core::io
