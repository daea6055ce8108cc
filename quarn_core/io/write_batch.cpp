#include "quarn_core/io/write_batch.h"

#include <fmt/core.h>

#include "quarn_core/invariant.h"
#include "quarn_core/io/file.h"
#include "quarn_core/io/buffer.h"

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
      // The back ends finish a write whole or fail it (the file back end
      // loops over short writes and reports a full disk as an error).
      if (*o != total_len) invariant_broken(fmt::format("pwritev wrote {} bytes, expected {}", *o, total_len));
    });
    std::vector<BufferRef> bufs(run.buffers.begin(), run.buffers.end());
    auto r = file->pwritev(run.offset, std::move(bufs), std::move(c));
    if (!r) return Err(std::move(r).error());
    issued.push_back(std::move(*r));
  }
  return issued;
}

}  // namespace quarn_core::io
