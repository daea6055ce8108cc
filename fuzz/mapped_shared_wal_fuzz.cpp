// Hostile "-qshm" coordination files: a valid file of 1..4 frame-index
// blocks is damaged by the input's patches, opened as the engine opens it,
// and driven through look-ups, index appends and rollbacks, slot claims and
// releases, locks, publications and the backfill proof, while further
// patches land in the live file as a foreign process would write them.
// Any outcome is fine as long as it is a value: no crash, no access outside
// the mapping, and answers within the bounds that were asked for.
//
// Input: byte 0 steers the harness
//   bits 0-1  frame-index blocks beyond the first
//   bit 2     open_existing instead of create_or_open
//   bit 3     another holder of byte 0 (the MultiProcess open)
//   bit 4     locks of the open file description instead of the process
// then a patch count (at most 31) and the patches, then operations to the
// end. A patch is a width code (1, 2, 4 or 8 bytes; bit 7: within the
// header and registry only), a 24-bit offset and the value.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/mapped_shared_wal_coordination.h"

using namespace quarn_core;
using namespace quarn_core::storage;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool done() const { return at_ >= n_; }
  uint64_t take(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= uint64_t{at_ < n_ ? d_[at_++] : uint8_t{0}} << (8 * i);
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(take(1)); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

template <class T>
void put(std::vector<uint8_t>& img, size_t at, T v) {
  std::memcpy(img.data() + at, &v, sizeof v);
}

// A file as a fresh open writes it.
std::vector<uint8_t> fresh_image(uint32_t blocks) {
  std::vector<uint8_t> img(4096 + size_t{blocks} * 81920, 0);
  put<uint64_t>(img, 0, 0x004c41574d485351ull);
  const uint32_t words[] = {1, 64, 1, 4096, 8192, 64, blocks, 262144};
  for (size_t i = 0; i < 8; ++i) put<uint32_t>(img, 8 + 4 * i, words[i]);
  put<uint64_t>(img, 192, ~uint64_t{0});
  for (size_t i = 0; i < 64; ++i) put<uint64_t>(img, 200 + 8 * i, ~uint64_t{0});
  return img;
}

// One patch: where and what, with the length of the file it falls into.
// The sequence word is kept even: a publication left odd is waited out for
// a while (a case of its own in the tests) and would only slow the search.
void patch(Input& in, uint64_t file_len, const std::function<void(uint64_t, const void*, size_t)>& write) {
  const uint8_t code = in.u8();
  const size_t width = size_t{1} << (code & 3);
  const uint64_t span = (code & 0x80) ? 1224 : file_len;
  uint64_t off = in.take(3) % span;
  if (off + width > file_len) off = file_len - width;
  uint64_t v = in.take(width);
  if (off <= 48 && off + width > 48) v &= ~(uint64_t{1} << (8 * (48 - off)));
  write(off, &v, width);
}

void run(Input& in, const std::string& path) {
  const uint8_t steer = in.u8();
  const uint32_t blocks = 1 + (steer & 3);
  std::vector<uint8_t> img = fresh_image(blocks);
  const size_t patches = in.u8() % 32;
  for (size_t i = 0; i < patches; ++i)
    patch(in, img.size(), [&](uint64_t off, const void* v, size_t w) { std::memcpy(img.data() + off, v, w); });

  // Opened before the mapping and closed after it, so its close drops no
  // lock the mapping still needs.
  const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  check(raw >= 0);
  check(::pwrite(raw, img.data(), img.size(), 0) == static_cast<ssize_t>(img.size()));
  if (steer & 8) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    check(::fcntl(raw, F_OFD_SETLK, &fl) == 0);
  }
  const auto mode = (steer & 16) ? SharedWalOwnershipMode::LinuxOfd : SharedWalOwnershipMode::ProcessScopedFcntl;
  io::UnixIO io;
  std::shared_ptr<MappedSharedWalCoordination> m;
  if (steer & 4) {
    auto r = MappedSharedWalCoordination::open_existing(io, path, mode);
    if (r && *r) m = **r;
  } else {
    auto r = MappedSharedWalCoordination::create_or_open(io, path, mode);
    if (r) m = *r;
  }
  if (m) {
    const SharedOwnerRecord me = m->owner_record();
    std::vector<SharedReaderSlot> slots, snapshots;
    bool writer = false, checkpoint = false;
    uint64_t last = 0;
    while (!in.done()) {
      const uint8_t op = in.u8();
      const uint64_t a = in.take(2), b = in.take(2);
      switch (op % 16) {
        case 0:  // append: usually the next frame, sometimes a new generation or a repeat
          last = (a % 16 == 0) ? 1 : (a % 16 == 1) ? last : last + 1;
          (void)m->record_frame(b, last);
          break;
        case 1: (void)m->rollback_frames(a); break;
        case 2: {
          const uint64_t lo = std::min(a, b), hi = std::max(a, b);
          auto r = m->find_latest_frame(in.take(2), lo, hi);
          if (r && *r) check(**r >= lo && **r <= hi);
          break;
        }
        case 3: {
          const uint64_t lo = std::min(a, b), hi = std::max(a, b);
          auto r = m->iter_latest_frames(lo, hi);
          if (r) {
            for (size_t i = 0; i < r->size(); ++i) {
              check((*r)[i].second >= lo && (*r)[i].second <= hi);
              if (i > 0) check((*r)[i - 1].first < (*r)[i].first);
            }
          }
          break;
        }
        case 4:
          if (auto s = m->claim_reader_slot(me, a)) {
            check(s->slot_index < 64);
            slots.push_back(*s);
          }
          break;
        case 5:
          if (!slots.empty()) {
            (void)m->unregister_reader(slots[a % slots.size()]);
            slots.erase(slots.begin() + static_cast<long>(a % slots.size()));
          }
          break;
        case 6:
          if (a % 2 == 0 || snapshots.empty()) {
            if (auto s = m->register_reader_for_snapshot(me, b % 4)) snapshots.push_back(*s);
          } else {
            (void)m->unregister_reader_for_snapshot(snapshots.back());
            snapshots.pop_back();
          }
          break;
        case 7: (void)m->min_active_reader_frame(); break;
        case 8: {
          const uint32_t i = static_cast<uint32_t>(a % 70);
          (void)m->try_reclaim_dead_reader_owner(i, {m->reader_owner(i)});
          break;
        }
        case 9:
          if (writer) {
            (void)m->release_writer(me);
            writer = false;
          } else {
            writer = m->try_acquire_writer(me);
          }
          break;
        case 10:
          if (checkpoint) {
            (void)m->release_checkpoint(me);
            checkpoint = false;
          } else {
            checkpoint = m->try_acquire_checkpoint(me);
          }
          break;
        case 11: {
          SharedWalCoordinationHeader h = m->read_header_snapshot();
          h.max_frame = a;
          h.nbackfills = std::min(a, b);
          h.page_size = static_cast<uint32_t>(b);
          m->publish_header(h);
          break;
        }
        case 12: {
          const DatabaseIdentity id{static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
          switch (a % 4) {
            case 0: (void)m->install_backfill_proof(b, id); break;
            case 1: (void)m->validate_backfill_proof(m->read_header_snapshot(), id); break;
            case 2: (void)m->sanitize_backfill_proof_for_exclusive_open(); break;
            default: m->clear_backfill_proof();
          }
          break;
        }
        case 13: {  // a foreign process writes into the live file
          struct stat st {};
          check(::fstat(raw, &st) == 0);
          patch(in, static_cast<uint64_t>(st.st_size),
                [&](uint64_t off, const void* v, size_t w) { (void)!::pwrite(raw, v, w, static_cast<off_t>(off)); });
          break;
        }
        case 14: (void)m->ensure_mapped_frame_index_blocks(static_cast<uint32_t>(a % 70)); break;
        default:
          (void)m->writer_or_checkpoint_lock_active();
          if (a % 8 == 0) m->discard_durable_frame_index_for_exclusive_rebuild();
          (void)m->debug();
      }
    }
    m.reset();
  }
  ::close(raw);
  ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/quarn_qshm_fuzz_" + std::to_string(::getpid());
  }();
  Input in(data, size);
  run(in, path);
  return 0;
}
