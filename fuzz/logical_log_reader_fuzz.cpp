// The streaming reader of the logical log over whole files, plaintext and
// sealed, in the input format of logical_log_frames_fuzz.cpp (raw files or
// correctly chained frames around hostile payloads). Reads finish late and
// short as the input's length decides. The reader must end the log exactly
// where the in-memory decoder does, with the same frames and chain value,
// and its buffer never holds more than the file.
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

// The frames target's builder and contexts, its entry point renamed (and
// an outer renaming, as the in-suite run makes, kept).
#pragma push_macro("LLVMFuzzerTestOneInput")
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput logical_log_frames_fuzz_for_reader
#include "fuzz/logical_log_frames_fuzz.cpp"
#pragma pop_macro("LLVMFuzzerTestOneInput")

#include "quarn_core/io/buffer.h"
#include "quarn_core/io/file.h"
#include "quarn_core/mvcc/persistent_storage/streaming_reader.h"

namespace {

class FuzzFile final : public io::File {
 public:
  FuzzFile(std::vector<uint8_t> b, uint64_t seed) : bytes_(std::move(b)), seed_(seed | 1) {}
  Result<void> lock_file(bool) override { return {}; }
  Result<void> unlock_file() override { return {}; }
  Result<io::Completion> pread(uint64_t pos, io::Completion c) override {
    auto serve = [this, pos, c] {
      io::Buffer& buf = *c.read_buffer();
      size_t n = pos < bytes_.size() ? std::min<size_t>(buf.len(), bytes_.size() - pos) : 0;
      // Short reads past the header (whose read must be whole).
      if (pos > 0 && n > 1 && next() % 4 == 0) n = 1 + next() % n;
      if (n) std::memcpy(buf.as_mut_ptr(), bytes_.data() + pos, n);
      c.complete(static_cast<int32_t>(n));
    };
    if (next() % 2) held_.push_back(serve);
    else serve();
    return c;
  }
  Result<io::Completion> pwrite(uint64_t, io::BufferRef, io::Completion c) override { return c; }
  Result<io::Completion> sync(io::Completion c, io::FileSyncType) override { return c; }
  Result<io::Completion> pwritev(uint64_t, std::vector<io::BufferRef>, io::Completion c) override { return c; }
  Result<uint64_t> size() const override { return bytes_.size(); }
  Result<io::Completion> truncate(uint64_t, io::Completion c) override { return c; }
  void run() {
    while (!held_.empty()) {
      auto f = std::move(held_.front());
      held_.pop_front();
      f();
    }
  }

 private:
  uint64_t next() {
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 7;
    seed_ ^= seed_ << 17;
    return seed_;
  }
  std::vector<uint8_t> bytes_;
  uint64_t seed_;
  std::deque<std::function<void()>> held_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  const unsigned which = (ctl >> 1) & 3;
  const auto* enc = frames_context(which);
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const std::vector<uint8_t> file = file_from_input(ctl, rest, enc);
  const LogImage img = read_log_image(file, enc);

  auto f = std::make_shared<FuzzFile>(file, size * 0x9e3779b97f4a7c15ull);
  std::shared_ptr<const storage::EncryptionContext> ctx;
  if (enc) ctx = std::make_shared<const storage::EncryptionContext>(*enc);
  auto reader = StreamingLogicalLogReader::create(f, ctx);
  frames_check(reader.has_value());
  auto& r = **reader;
  HeaderReadResult h{};
  for (;;) {
    auto got = r.try_read_header_nonblock();
    frames_check(got.has_value());
    if (got->is_io()) {
      f->run();
      continue;
    }
    h = got->value();
    break;
  }
  const auto want = img.header_state == LogImage::HeaderState::Valid     ? HeaderReadResult::Valid
                    : img.header_state == LogImage::HeaderState::Invalid ? HeaderReadResult::Invalid
                                                                          : HeaderReadResult::NoHeader;
  frames_check(h == want);
  if (h != HeaderReadResult::Valid) return 0;
  size_t i = 0;
  for (;;) {
    auto got = r.next_frame();
    frames_check(got.has_value());
    if (got->is_io()) {
      f->run();
      continue;
    }
    if (!got->value()) break;
    while (i < img.frames.size() && img.frames[i].ops.empty()) ++i;
    frames_check(i < img.frames.size() && *got->value() == img.frames[i].ops);
    ++i;
  }
  while (i < img.frames.size() && img.frames[i].ops.empty()) ++i;
  frames_check(i == img.frames.size());
  frames_check(r.last_valid_offset() == img.last_valid_offset);
  frames_check(r.running_crc() == img.running_crc);
  return 0;
}
