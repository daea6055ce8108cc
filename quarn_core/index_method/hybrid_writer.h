#pragma once
// HybridWriter: the end of a file the library writes through the full-text
// directory. It keeps the whole file in memory; terminate hands it to the
// directory (catalog, hot cache unless segment data, pending writes), and so
// does a writer dropped holding bytes it never terminated. A writer dropped
// empty, or after terminate, leaves no trace: the library's lock protocol
// opens lock files and never writes them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarn_fts/directory.h"

namespace quarn_core::index_method {

class HybridBTreeDirectory;

class HybridWriter final : public quarn_fts::TerminatingWrite {
 public:
  HybridWriter(std::string path, std::shared_ptr<HybridBTreeDirectory> directory)
      : path_(std::move(path)), directory_(std::move(directory)) {}
  ~HybridWriter() override;
  HybridWriter(const HybridWriter&) = delete;
  HybridWriter& operator=(const HybridWriter&) = delete;

  // Appends everything; never fails.
  quarn_fts::Status write(std::span<const uint8_t> bytes) override;
  // Appends only the first non-empty slice; its length (0 when all are
  // empty).
  size_t write_vectored(std::span<const std::span<const uint8_t>> slices);
  // Appends every slice.
  void write_all_vectored(std::span<const std::span<const uint8_t>> slices);
  quarn_fts::Status flush() override { return {}; }
  quarn_fts::Status terminate() override;

 private:
  void hand_over();

  std::string path_;
  std::vector<uint8_t> buffer_;
  std::shared_ptr<HybridBTreeDirectory> directory_;
};

}  // namespace quarn_core::index_method
