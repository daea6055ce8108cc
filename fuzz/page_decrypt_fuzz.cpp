// Hostile stored pages under every cipher mode with a fixed key. Byte 0
// steers the harness:
//   bits 0-3  cipher mode (1..8; others wrap into that range)
//   bits 4-5  page size 512, 1024, 4096 or 65536
//   bit 6     the AES round in software (AEGIS modes)
//   bit 7     read through a database file whose pages are half as large
// The rest is the stored page (padded or cut to the page size). Decryption
// as page 1 and as another page, through the database file's page read, and
// raw decryption with the input split into nonce, associated data and
// ciphertext must end in a value; a plain page must survive a round trip,
// and a stored page that decrypts must encrypt back to an equal page. The
// input also goes through the key and cipher-name parsers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "quarn_core/io/memory_io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/aegis.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/page.h"

using namespace quarn_core;
using namespace quarn_core::storage;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const uint8_t kKey[32] = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                          16,   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

constexpr size_t kPageSizes[4] = {512, 1024, 4096, 65536};

// Reads page `n` of a file holding `stored` through the database file with
// the given context and a pool of `pool_page_size`.
void read_through_file(const std::vector<uint8_t>& stored, size_t n, size_t pool_page_size, const IOContext& ctx) {
  auto io = std::make_shared<io::MemoryIO>();
  auto file = io->open_file("fuzz.db", io::OpenFlags::Create(), false);
  check(file.has_value());
  auto buf = io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(stored)));
  const uint64_t at = (n - 1) * stored.size();
  check(io->wait_for_completion(*(*file)->pwrite(at, buf, io::Completion::new_write([](io::WriteOutcome) {})))
            .has_value());
  // One pool per page size for the whole run: making arenas is costly.
  static std::map<size_t, std::shared_ptr<BufferPool>> pools;
  auto& pool = pools[pool_page_size];
  if (!pool) {
    pool = BufferPool::begin_init(std::make_shared<io::MemoryIO>(), kTestingArenaSize);
    check(pool->finalize_with_page_size(pool_page_size).has_value());
  }
  auto storage = DatabaseFile::new_(*file);
  PageRef page = Page::new_(static_cast<int64_t>(n));
  page->set_locked();
  auto c = begin_read_page(*storage, *pool, page, n, false, ctx);
  if (!c) {
    page->clear_locked();
    return;
  }
  (void)io->wait_for_completion(*c);
  check(!page->is_locked());
  if (page->is_loaded()) check(page->read_bytes().size() == pool_page_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (log::set_level(log::Level::Off), true);
  (void)quiet;
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);

  std::string_view text(reinterpret_cast<const char*>(in.data()), std::min<size_t>(in.size(), 256));
  (void)EncryptionKey::from_hex_string(text);
  (void)cipher_mode_from_str(text);

  const auto mode = static_cast<CipherMode>(1 + (ctl & 0x0f) % 8);
  const size_t P = kPageSizes[(ctl >> 4) & 3];
  aegis::force_software_aes((ctl & 0x40) != 0);
  auto key = *EncryptionKey::from_bytes(std::span(kKey, cipher_key_bytes(mode)));
  auto made = EncryptionContext::create(mode, key, P);
  check(made.has_value());
  const EncryptionContext& ctx = *made;
  const size_t R = ctx.reserved_bytes();

  std::vector<uint8_t> page(P, 0);
  std::copy_n(in.begin(), std::min(in.size(), P), page.begin());

  for (uint64_t n : {uint64_t{1}, uint64_t{2}}) {
    auto plain = ctx.decrypt_page(page, n);
    if (!plain) continue;
    check(plain->size() == P);
    for (size_t i = P - R; i < P; ++i) check((*plain)[i] == 0);
    // What decrypts is a page this cipher wrote: writing it again gives a
    // page that reads back the same.
    auto again = ctx.encrypt_page(*plain, n);
    check(again.has_value());
    auto back = ctx.decrypt_page(*again, n);
    check(back.has_value() && *back == *plain);
  }

  // Round trip of the input taken as a plain page.
  std::vector<uint8_t> plain_in = page;
  std::memcpy(plain_in.data(), "SQLite format 3", 16);
  std::fill(plain_in.end() - static_cast<ptrdiff_t>(R), plain_in.end(), 0);
  for (uint64_t n : {uint64_t{1}, uint64_t{7}}) {
    auto enc = ctx.encrypt_page(plain_in, n);
    check(enc.has_value() && enc->size() == P);
    auto dec = ctx.decrypt_page(*enc, n);
    check(dec.has_value() && *dec == plain_in);
  }

  // Raw AEAD: the input split into nonce, associated data and ciphertext.
  const size_t N = cipher_nonce_bytes(mode);
  if (in.size() >= 2) {
    const size_t nonce_len = in[0] % 2 ? N : std::min<size_t>(in[0] % 40, in.size() - 2);
    std::span<const uint8_t> rest = in.subspan(1);
    std::span<const uint8_t> nonce = rest.first(std::min(nonce_len, rest.size()));
    rest = rest.subspan(nonce.size());
    const size_t ad_len = rest.empty() ? 0 : rest[0] % (rest.size() + 1);
    std::span<const uint8_t> ad = rest.first(ad_len);
    std::span<const uint8_t> ct = rest.subspan(ad_len);
    (void)ctx.decrypt_raw_with_ad(ct, nonce, ad);
    auto sealed = ctx.encrypt_raw_with_ad(ct, ad);
    check(sealed.has_value());
    auto opened = ctx.decrypt_raw_with_ad(sealed->first, sealed->second, ad);
    check(opened.has_value() && std::equal(opened->begin(), opened->end(), ct.begin(), ct.end()));
  }

  // The page read of the database file, under this cipher and with a pool
  // whose pages do not match the cipher's.
  if (P <= 4096) {
    const IOContext io_ctx = IOContext::encryption(ctx);
    read_through_file(page, (ctl & 0x80) ? 1 : 3, P, io_ctx);
    if (ctl & 0x80) read_through_file(page, 2, std::max<size_t>(P / 2, 512), io_ctx);
  }
  aegis::force_software_aes(false);
  return 0;
}
