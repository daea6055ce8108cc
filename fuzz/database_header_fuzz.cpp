// Hostile database files of 100..65536 bytes: the header view and its
// printers, then a pager opened over the image as the engine opens one,
// reading the header, the schema cookie, the usable space, the free-list
// count and every page the file holds, in the clear or under a cipher. Errors are fine; a crash, an abort or
// an overread is not, and a page read must give a whole page or an error.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "quarn_core/io/memory_io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/page.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"

using namespace quarn_core;
using namespace quarn_core::storage;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class F>
auto run(io::IO& io, F&& step) -> decltype(step()) {
  for (int i = 0; i < 64; ++i) {
    auto r = step();
    if (!r || r->is_done()) return r;
    if (!io.wait_for_completion(r->completions().single)) return std::unexpected(TolveError::internal("wait"));
  }
  std::abort();  // a step that never finishes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (log::set_level(log::Level::Off), true);
  (void)quiet;
  if (size < kDatabaseHeaderSize || size > 65536) return 0;
  std::span<const uint8_t> bytes(data, size);

  const DatabaseHeader h = DatabaseHeader::view(bytes);
  (void)h.debug();
  (void)h.text_encoding().display();
  (void)h.write_version().to_version();
  (void)h.has_sqlite_magic();
  const uint32_t ps = h.page_size().get();

  auto io = std::make_shared<io::MemoryIO>();
  auto file = io->open_file("fuzz.db", io::OpenFlags::Create(), false);
  check(file.has_value());
  auto buf = io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  check(io->wait_for_completion(*(*file)->pwrite(0, buf, io::Completion::new_write([](io::WriteOutcome) {}))).has_value());

  auto pool = BufferPool::begin_init(io, kTestingArenaSize);
  if (PageSize::is_valid(ps)) check(pool->finalize_with_page_size(ps).has_value());
  // The geometry check answers for every header; the pager is built without
  // it so that its own read of page 1 meets the same bytes.
  if (auto g = PageGeometry::from_header(bytes); g) check(g->page_size == ps);
  PagerSetup setup;
  setup.io = io;
  setup.file = *file;
  setup.pool = pool;
  setup.cache_pages = 64;
  auto made = build_pager(std::move(setup), std::nullopt);
  check(made.has_value());
  auto pager = *made;

  // A byte of the header's reserved area picks a cipher for the reader, so
  // that the same images also reach the decrypting page read.
  const int cipher_no = bytes[72] & 0x0f;
  if (cipher_no >= 1 && cipher_no <= 8 && PageSize::is_valid(ps)) {
    static const uint8_t kKey[32] = {7};
    const auto m = static_cast<CipherMode>(cipher_no);
    auto ctx = EncryptionContext::create(m, *EncryptionKey::from_bytes(std::span(kKey, cipher_key_bytes(m))), ps);
    check(ctx.has_value());
    pager->set_io_context(IOContext::encryption(std::move(*ctx)));
  }
  auto p1 = run(*io, [&] { return pager->read_header_page(); });
  auto usable = pager->usable_space();
  if (!PageSize::is_valid(ps)) {
    // The file lies about its geometry: nothing may be derived from it.
    check(!usable.has_value());
    return 0;
  }
  if (usable) check(*usable <= ps);
  (void)run(*io, [&] { return pager->get_schema_cookie(); });
  (void)pager->freepage_list();
  (void)pager->get_auto_vacuum_mode();

  const size_t pages = std::min<size_t>(size / ps + 1, 16);
  for (size_t n = 1; n <= pages; ++n) {
    auto r = run(*io, [&] { return pager->read_page(static_cast<int64_t>(n)); });
    if (!r) continue;
    auto [page, c] = std::move(*r).value();
    if (c) (void)io->wait_for_completion(*c);
    check(!page->is_locked());
    if (page->is_loaded()) {
      const size_t len = page->read_bytes().size();
      check(len == ps || len == 0);  // a page past the end reads as empty
    }
  }
  return 0;
}
