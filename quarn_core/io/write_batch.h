#pragma once
// WriteBatch: one vectored write per run of buffers that lie back to back in
// the file (a commit builds one run per stretch of consecutive pages).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quarn_core/io/completion.h"
#include "quarn_core/result.h"

namespace quarn_core::io {

class File;

class WriteBatch {
 public:
  explicit WriteBatch(std::shared_ptr<File> file) : file_(std::move(file)) {}

  // Adds a run: `buffers` (owned by the caller, who keeps them until
  // submit) written back to back from file offset `offset`.
  void add_run(uint64_t offset, std::span<const BufferRef> buffers) { runs_.push_back({buffers, offset}); }
  size_t run_count() const { return runs_.size(); }
  bool is_empty() const { return runs_.empty(); }

  // Issues one pwritev per run, in order; returns their completions, or the
  // first refusal (later runs are not issued). A run whose write reports
  // fewer bytes than the run holds stops the process.
  Result<std::vector<Completion>> submit() &&;

 private:
  struct Run {
    std::span<const BufferRef> buffers;
    uint64_t offset;
  };
  std::vector<Run> runs_;
  std::shared_ptr<File> file_;
};

}  // namespace quarn_core::io
