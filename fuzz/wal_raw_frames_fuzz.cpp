// Frames handed to the log from outside (copied from another log): hostile
// frame numbers, page numbers, database sizes and page images, written with
// and without a cipher into a log of 512-byte pages. Whatever is refused,
// every commit the log acknowledged must survive a fresh scan of the file,
// and the frames it reads back must be the images it accepted.
//   byte 0: bit 0 encrypt (AEGIS-128L), bit 1 the database has 1024-byte pages
//   then records: frame (1 byte, relative), page (4), db size (4), length
//   selector (1), fill bytes up to the length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "quarn_core/io/memory_io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/storage/wal_format.h"
#include "quarn_core/storage/wal_scan.h"

using namespace quarn_core;
using namespace quarn_core::storage;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uint32_t be32(const uint8_t* p) { return wal_get_u32(p); }

const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (log::set_level(log::Level::Off), true);
  (void)quiet;
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  const size_t db_ps = (ctl & 2) ? 1024 : 512;
  auto io = std::make_shared<io::MemoryIO>();
  auto pool = BufferPool::begin_init(io, kTestingArenaSize);
  check(pool->finalize_with_page_size(db_ps).has_value());
  auto s = build_shared_wal(*io->open_file("f.db-wal", io::OpenFlags::Create(), false), *io);
  check(s.has_value());
  auto w = WalFile::new_(io, *s, pool);
  std::optional<EncryptionContext> enc;
  if (ctl & 1) {
    enc.emplace(*EncryptionContext::create(CipherMode::Aegis128L, *EncryptionKey::from_bytes(kKey), db_ps));
    w->set_io_context(IOContext::encryption(*enc));
  }

  std::map<uint64_t, std::vector<uint8_t>> accepted;  // frame -> image
  uint64_t acknowledged = 0;                           // last commit frame
  size_t pos = 1;
  for (int ops = 0; ops < 12 && pos + 10 <= size; ++ops) {
    const uint8_t* r = data + pos;
    pos += 10;
    const uint64_t frame = w->get_max_frame() + (r[0] % 4) - 1 + (r[0] >= 0xf0 ? (uint64_t{1} << 40) : 0);
    uint64_t page = be32(r + 1);
    if (r[0] & 0x40) page |= uint64_t{1} << 32;
    uint64_t db_size = be32(r + 5);
    if (r[0] & 0x80) db_size |= uint64_t{1} << 32;
    const size_t lens[8] = {512, 1024, 4096, 1000, 0, 512, 512, 65536};
    const size_t len = lens[r[9] % 8];
    std::vector<uint8_t> img(len, 0);
    const size_t take = std::min(len, size - pos);
    if (take) std::memcpy(img.data(), data + pos, take);
    pos += std::min<size_t>(take, 64);
    if (enc && len == db_ps)  // the cipher owns the reserved tail
      std::memset(img.data() + len - enc->reserved_bytes(), 0, enc->reserved_bytes());
    if (!w->begin_read_tx()) continue;
    if (!w->begin_write_tx()) {
      w->end_read_tx();
      continue;
    }
    const uint64_t before = w->get_max_frame();
    auto res = w->write_frame_raw(*pool, frame, page, db_size, img, io::FileSyncType::Fsync);
    if (res && frame == before + 1) {
      accepted.erase(accepted.lower_bound(frame), accepted.end());
      accepted[frame] = img;
      if (db_size != 0) acknowledged = frame;
    }
    (void)w->end_write_tx();
    w->end_read_tx();
  }

  // A fresh scan of the file keeps every acknowledged commit.
  auto again = build_shared_wal(*io->open_file("f.db-wal", io::OpenFlags::Create(), false), *io);
  check(again.has_value());
  check((*again)->max_frame.load() >= acknowledged);
  // And the frames read back are the images that were accepted.
  if (acknowledged == 0 || !w->begin_read_tx()) return 0;
  for (const auto& [frame, img] : accepted) {
    if (frame > acknowledged) break;
    auto raw = make_buffer(Buffer::new_temporary(img.size() + WAL_FRAME_HEADER_SIZE));
    auto c = w->read_frame_raw(frame, raw);
    check(c.has_value() && io->wait_for_completion(*c).has_value());
    check(std::memcmp(raw->data() + WAL_FRAME_HEADER_SIZE, img.data(), img.size()) == 0);
  }
  w->end_read_tx();
  return 0;
}
