// Hostile -wal images: the scan at open, then every read of the frames it
// indexed, in the clear and under each cipher. Byte 0 steers the harness:
//   bits 0-3  cipher mode of the reading connection (0 and 9..15: none)
//   bit 4     database page size 1024 instead of 4096
//   bit 5     checkpoint in Truncate mode instead of Passive
//   bit 6     encrypt every frame image with the fixed key before sealing
//   bit 7     seal: rewrite salts and checksums so every frame is valid
// Any outcome is fine as long as it is a value; the published state must
// stay inside the file, and a frame read must give a whole page or an error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "quarn_core/io/memory_io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/checkpoint.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/page.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/storage/wal_format.h"
#include "quarn_core/storage/wal_scan.h"

using namespace quarn_core;
using namespace quarn_core::storage;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::optional<EncryptionContext> context_for(CipherMode m, size_t page_size) {
  if (m == CipherMode::None) return std::nullopt;
  auto key = *EncryptionKey::from_bytes(std::span(kKey, cipher_key_bytes(m)));
  auto ctx = EncryptionContext::create(m, key, page_size);
  check(ctx.has_value());
  return std::move(*ctx);
}

// Makes every whole frame valid: the header's checksum, the frames' salts and
// the checksum chain, optionally over encrypted images.
void seal(std::vector<uint8_t>& w, const EncryptionContext* enc) {
  if (w.size() < WAL_HEADER_SIZE) return;
  WalHeader h = decode_wal_header(w);
  h.magic = (h.magic & 1) ? WAL_MAGIC_BE : WAL_MAGIC_LE;
  if (!wal_valid_page_size(h.page_size)) h.page_size = 512u << (h.page_size % 8);
  auto c = compute_wal_header_checksum(h);
  h.checksum_1 = c.first;
  h.checksum_2 = c.second;
  auto hb = encode_wal_header(h);
  std::memcpy(w.data(), hb.data(), hb.size());
  const size_t fsz = h.page_size + WAL_FRAME_HEADER_SIZE;
  WalChecksum prev = h.checksum();
  for (size_t off = WAL_HEADER_SIZE; off + fsz <= w.size(); off += fsz) {
    uint8_t* f = w.data() + off;
    uint32_t page_no = quarn_core::read_be32(f), db_size = quarn_core::read_be32(f + 4);
    std::vector<uint8_t> image(f + WAL_FRAME_HEADER_SIZE, f + fsz);
    if (enc && enc->page_size() == h.page_size && page_no != 0) {
      if (page_no == 1) std::memcpy(image.data(), "SQLite format 3", 16);
      auto e = enc->encrypt_page(image, page_no);
      if (e) image = std::move(*e);
    }
    prev = encode_wal_frame(std::span(f, fsz), h, prev, page_no, db_size, image);
  }
}

void wait(io::IO& io, const io::Completion& c) { (void)io.wait_for_completion(c); }

// Takes what a checkpoint copies; every page it is handed must be a whole
// page of the database with a real page number.
class RecordingPager final : public CheckpointPager {
 public:
  explicit RecordingPager(size_t page_size) : page_size_(page_size) {}
  Result<std::optional<io::BufferRef>> cache_get_for_checkpoint(uint64_t, uint64_t, uint32_t) override {
    return std::optional<io::BufferRef>{};
  }
  Result<std::vector<io::Completion>> write_pages_vectored(
      const BackfillBatch& batch, std::shared_ptr<InflightBackfill::State> st) override {
    for (const auto& [page, buf] : batch.pages()) {
      check(page != 0 && buf && buf->len() == page_size_);
      written.push_back(page);
    }
    st->done.store(true);
    return std::vector<io::Completion>{};
  }
  std::vector<uint64_t> written;

 private:
  size_t page_size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (log::set_level(log::Level::Off), true);
  (void)quiet;
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  std::vector<uint8_t> wal(data + 1, data + size);
  const size_t db_page_size = (ctl & 0x10) ? 1024 : 4096;
  const auto mode_no = ctl & 0x0f;
  const CipherMode mode = mode_no < kCipherModeCount ? static_cast<CipherMode>(mode_no) : CipherMode::None;
  auto enc = context_for(mode, db_page_size);
  if (ctl & 0x80) seal(wal, (ctl & 0x40) && enc ? &*enc : nullptr);

  auto io = std::make_shared<io::MemoryIO>();
  auto file = io->open_file("fuzz.db-wal", io::OpenFlags::Create(), false);
  check(file.has_value());
  // The same bytes delivered a few frames at a time scan as when delivered at once.
  auto chunked = WalFileShared::new_for_file(nullptr);
  {
    StreamingWalReader r(chunked, wal.size());
    r.read_header(std::span<const uint8_t>(wal).first(std::min<size_t>(WAL_HEADER_SIZE, wal.size())));
    const uint64_t frames_per_chunk = wal.size() % 3 + 1;
    for (int guard = 0; !r.done(); ++guard) {
      check(guard < 100000);
      const uint64_t off = r.read_offset();
      if (off >= wal.size()) {
        r.finalize_loading();
        break;
      }
      const uint64_t len = std::min<uint64_t>(frames_per_chunk * (r.frame_page_size() + WAL_FRAME_HEADER_SIZE),
                                              wal.size() - off);
      r.process_chunk(std::span<const uint8_t>(wal).subspan(off, len));
      if (r.read_offset() == off) r.finalize_loading();
    }
  }
  if (!wal.empty()) {
    auto buf = io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(wal)));
    wait(*io, *(*file)->pwrite(0, buf, io::Completion::new_write([](io::WriteOutcome) {})));
  }
  auto shared = build_shared_wal(*file, *io);
  if (!shared) return 0;
  WalFileSharedRef s = *shared;

  // What the scan published must describe whole frames inside the file.
  const WalHeader h = s->header_copy();
  const uint64_t max_frame = s->max_frame.load();
  check(chunked->max_frame.load() == max_frame);
  check(chunked->last_checksum_copy() == s->last_checksum_copy());
  check(chunked->initialized.load() == s->initialized.load());
  {
    std::lock_guard g1(s->frame_cache_lock);
    std::lock_guard g2(chunked->frame_cache_lock);
    check(chunked->frame_cache == s->frame_cache);
  }
  if (max_frame > 0) {
    check(wal_header_is_valid(h));
    check(wal_frame_offset(max_frame + 1, h.page_size) <= wal.size());
  }
  std::vector<std::pair<uint64_t, uint64_t>> indexed;  // page, newest frame
  {
    std::lock_guard g(s->frame_cache_lock);
    std::vector<uint64_t> pages;
    s->frame_cache.for_each_page(UINT64_MAX, [&](uint64_t page, uint64_t) { pages.push_back(page); });
    for (const uint64_t page : pages) {
      const std::vector<uint64_t> frames = s->frame_cache.at(page);
      check(!frames.empty() && page != 0);
      for (size_t i = 0; i < frames.size(); ++i) {
        check(frames[i] >= 1 && frames[i] <= max_frame);
        if (i) check(frames[i - 1] < frames[i]);
      }
      indexed.emplace_back(page, frames.back());
    }
  }
  const auto all_indexed = indexed;
  if (indexed.size() > 8) indexed.resize(8);

  auto pool = BufferPool::begin_init(io, kTestingArenaSize);
  check(pool->finalize_with_page_size(db_page_size).has_value());
  auto wf = WalFile::new_(io, s, pool);
  if (enc) wf->set_io_context(IOContext::encryption(*enc));
  if (!wf->begin_read_tx()) return 0;

  for (const auto& [page_no, frame] : indexed) {
    auto found = wf->find_frame(page_no);
    check(found.has_value() && *found && **found == frame);
    PageRef page = Page::new_(static_cast<int64_t>(page_no));
    auto c = wf->read_frame(frame, page, *pool);
    if (c) wait(*io, *c);
    check(!page->is_locked());
    if (page->is_loaded()) check(page->has_buffer() && page->read_bytes().size() == db_page_size);
    // Frames the harness sealed for this database must read back.
    if ((ctl & 0xc0) == 0xc0 && enc && h.page_size == db_page_size) check(page->is_loaded());
    if ((ctl & 0x80) && !enc && h.page_size == db_page_size) check(page->is_loaded());

    auto raw = io::make_buffer(io::Buffer::new_temporary(h.page_size + WAL_FRAME_HEADER_SIZE));
    if (auto rc = wf->read_frame_raw(frame, raw)) wait(*io, *rc);
  }
  if (!indexed.empty()) {
    // A run of frames read as one batch, named by the pages the frames hold.
    std::vector<PageRef> pages;
    const uint64_t first = 1;
    for (uint64_t f = first; f <= max_frame && pages.size() < 4; ++f) {
      uint32_t no = 1;
      const uint64_t at = wal_frame_offset(f, h.page_size);
      if (at + 4 <= wal.size()) no = quarn_core::read_be32(wal.data() + at);
      pages.push_back(Page::new_(no));
    }
    if (!pages.empty()) {
      auto c = wf->read_frames_batch(first, pages, *pool);
      if (c) wait(*io, *c);
      bool any = false, all = true;
      for (const auto& p : pages) {
        check(!p->is_locked());
        any |= p->is_loaded();
        all &= p->is_loaded();
        if (p->is_loaded()) check(p->read_bytes().size() == db_page_size);
      }
      check(any == all);
    }
  }
  if (max_frame < 64) (void)wf->changed_pages_after(0);
  wf->end_read_tx();

  // A checkpoint copies the newest committed image of each indexed page.
  RecordingPager target(db_page_size);
  const auto ck_mode = (ctl & 0x20) ? CheckpointMode::truncate() : CheckpointMode::passive();
  for (int step = 0; step < 10000; ++step) {
    auto r = wf->checkpoint(target, ck_mode);
    if (!r) break;
    if (r->is_done()) {
      auto res = std::move(*r).value();
      check(res.wal_checkpoint_backfilled <= max_frame);
      res.maybe_guard.reset();
      break;
    }
    wait(*io, r->completions().single);
  }
  for (uint64_t p : target.written) {
    bool known = false;
    for (const auto& [page_no, frame] : all_indexed) known |= page_no == p;
    check(known);
  }
  return 0;
}
