/*
 * Gathers a file's bytes in one buffer and passes them on in a single finish_file call.
 */
#include "quarn_core/index_method/hybrid_writer.h"

#include "quarn_core/index_method/hybrid_btree_directory.h"

namespace quarn_core::index_method {

HybridWriter::~HybridWriter() {
  if (!buffer_.empty()) hand_over();
}

quarn_fts::Status HybridWriter::write(std::span<const uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

// Slices of 0, 3 and 5 bytes append 3 and return 3; the caller must offer the rest again.
size_t HybridWriter::write_vectored(std::span<const std::span<const uint8_t>> slices) {
  for (const auto& s : slices) {
    if (s.empty()) continue;
    buffer_.insert(buffer_.end(), s.begin(), s.end());
    return s.size();
  }
  return 0;
}

void HybridWriter::write_all_vectored(std::span<const std::span<const uint8_t>> slices) {
  for (const auto& s : slices) buffer_.insert(buffer_.end(), s.begin(), s.end());
}

quarn_fts::Status HybridWriter::terminate() {
  hand_over();
  return {};
}

void HybridWriter::hand_over() {
  // The exchange empties the buffer, so the destructor does not hand the file over again after
  // terminate.
  directory_->finish_file(path_, quarn_fts::Bytes(std::exchange(buffer_, {})));
}

}  // namespace quarn_core::index_method
