// The hybrid directory: where each read is answered from, what writes and
// deletions do before and after a flush, the file handles and the writer,
// and the full-text library's index kept through it inside transactions.
#include "quarn_core/index_method/hybrid_btree_directory.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "fts_dir_fixture.h"
#include "quarn_core/index_method/fts_file_handle.h"
#include "quarn_core/index_method/fts_index.h"
#include "quarn_core/index_method/hybrid_writer.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_fts/index.h"
#include "quarn_fts/segment.h"

namespace quarn_test {
namespace {

using namespace quarn_core::index_method;
using quarn_fts::Bytes;
using quarn_fts::FtsErrorKind;

// The i / 4096 term makes neighbouring chunks differ: without it the bytes would repeat every 256,
// a divisor of the chunk size, and a read from the wrong chunk could pass.
std::vector<uint8_t> pattern(size_t n, uint8_t salt = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + i / 4096 + salt) & 0xff);
  return v;
}

// Borrows the characters without copying them, so the string has to outlive the span.
std::span<const uint8_t> span_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A directory over fresh storage, inside an open write transaction.
struct DirFixture {
  FtsDirDb f;
  int64_t root = 0;
  std::shared_ptr<HybridBTreeDirectory> dir;

  // Leaves the write transaction open: creating the storage and every later flush write to the
  // B-tree inside it. The test, or flush_commit_reload(), ends it.
  DirFixture() {
    f.begin_write();
    root = f.create_storage();
    dir = std::make_shared<HybridBTreeDirectory>(f.pager(), root);
  }
  // Lets go of the directory before the database whose pager it was given. Handles a test opened
  // are locals declared after the fixture, so they are gone by then.
  ~DirFixture() { dir.reset(); }
  // The file is held in memory as a pending write; it reaches the B-tree with flush_into_btree().
  void write(const std::string& path, const std::vector<uint8_t>& bytes) { ASSERT_TRUE(dir->atomic_write(path, bytes)); }
  // Stores what is pending, commits, and loads a new directory from storage
  // in a new write transaction.
  void flush_commit_reload() {
    // The flush has to come before the COMMIT, since it writes the B-tree through the open
    // transaction.
    ASSERT_TRUE(dir->flush_into_btree());
    f.exec("COMMIT");
    f.begin_write();
    auto d = HybridBTreeDirectory::load_blocking(f.pager(), root);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    // The new directory starts without the old one's pending writes and cached chunks, so later
    // reads show what was really stored. If loading fails, the old directory stays in place.
    dir = *d;
  }
};

// Follows a file through the places a read can be answered from: the pending writes, then the
// writes being flushed, and at last the B-tree, with the hot cache beside them for files such as
// "meta.json". The flush is driven by hand, and its storing step is left out on purpose to show
// which place answers.
TEST(HybridBTreeDirectory, UncommittedFilesStayReadableUntilTheFlushCompletes) {
  DirFixture t;
  t.write("meta.json", pattern(10));
  t.write("1.idx", pattern(100));
  for (const char* p : {"meta.json", "1.idx"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(t.dir->exists(p));
    auto h = t.dir->open_read(p);
    ASSERT_TRUE(h);
    EXPECT_NE(dynamic_cast<InMemoryFileHandle*>(h->get()), nullptr);
    EXPECT_TRUE(t.dir->atomic_read(p));
  }
  EXPECT_TRUE(t.dir->hot_cache().contains("meta.json"));
  EXPECT_FALSE(t.dir->hot_cache().contains("1.idx"));  // segment data is never kept whole
  // Taking the writes empties the pending set but keeps them readable until complete_flush().
  const auto taken = t.dir->take_pending_writes();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_FALSE(t.dir->take_pending_writes().size());
  // Taken but not yet stored: served from the flushing writes.
  auto during = t.dir->atomic_read("1.idx");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->to_vector(), pattern(100));
  // Drops the flushing writes, so it may be called only once they are in the B-tree. Here they are
  // not, which is what makes the next read fail.
  t.dir->complete_flush();
  // Nothing was stored: the catalog now sends the read to the B-tree.
  auto after = t.dir->atomic_read("1.idx");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, FtsErrorKind::Io);
  EXPECT_NE(after.error().message.find("chunk 1.idx:0 not found"), std::string::npos) << after.error().message;
  EXPECT_TRUE(t.dir->atomic_read("meta.json"));  // hot
}

TEST(HybridBTreeDirectory, DeleteExistsAndOpenWrite) {
  DirFixture t;
  t.write("2.idx", pattern(7));
  ASSERT_TRUE(t.dir->delete_file("2.idx"));
  // exists() goes by the catalog and the hot cache, not by the pending writes, so the file is gone
  // here although the reads below still find its bytes.
  EXPECT_FALSE(t.dir->exists("2.idx"));
  // The pending write is still what a read finds.
  auto h = t.dir->open_read("2.idx");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->len(), 7u);
  EXPECT_TRUE(t.dir->atomic_read("2.idx"));
  // Deleting an unknown file succeeds; opening one for reading fails with NotFound.
  ASSERT_TRUE(t.dir->delete_file("never-there"));
  auto missing = t.dir->open_read("never-there");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FtsErrorKind::NotFound);

  // Only in the hot cache still counts as existing.
  t.dir->add_to_hot_cache("hot-only.term", Bytes::copy_of(span_of("x")));
  EXPECT_TRUE(t.dir->exists("hot-only.term"));

  // Opening an existing file for writing deletes it first, except the meta
  // lock, which the library's lock protocol opens and never writes.
  t.write("3.term", pattern(3));
  t.write(std::string(quarn_fts::kMetaLockFile), pattern(2));
  {
    auto w = t.dir->open_write("3.term");
    ASSERT_TRUE(w);
    // The deletion happens on opening, before a byte is written.
    EXPECT_FALSE(t.dir->exists("3.term"));
    auto l = t.dir->open_write(std::string(quarn_fts::kMetaLockFile));
    ASSERT_TRUE(l);
    EXPECT_TRUE(t.dir->exists(std::string(quarn_fts::kMetaLockFile)));
  }
  // Dropped empty: no trace.
  EXPECT_FALSE(t.dir->exists("3.term"));
  // A lock is granted at once, and released by deleting the lock file.
  auto lock = t.dir->acquire_lock(std::string(quarn_fts::kWriterLockFile));
  ASSERT_TRUE(lock);
  // The first lock is still held here, so a second request neither waits nor fails, and no lock
  // file appears in the directory.
  auto again = t.dir->acquire_lock(std::string(quarn_fts::kWriterLockFile));
  ASSERT_TRUE(again);
  EXPECT_FALSE(t.dir->exists(std::string(quarn_fts::kWriterLockFile)));
}

TEST(HybridBTreeDirectory, WriterHandsOverOnceOnTerminateOrDrop) {
  DirFixture t;
  {  // terminated empty: a file of size 0, 0 chunks
    // box_clone() gives the writer a directory that shares state with t.dir, so what it hands over
    // shows up in t.dir's catalog and pending writes.
    HybridWriter w("empty.idx", t.dir->box_clone());
    ASSERT_TRUE(w.terminate());
  }
  EXPECT_EQ(t.dir->catalog_entry("empty.idx"), (FileMetadata{0, 0, FileCategory::SegmentData}));
  {  // dropped holding 10 bytes
    HybridWriter w("ten.idx", t.dir->box_clone());
    // No terminate(): the destructor hands over the bytes when the block ends.
    ASSERT_TRUE(w.write(pattern(10)));
  }
  EXPECT_EQ(t.dir->catalog_entry("ten.idx"), (FileMetadata{10, 1, FileCategory::SegmentData}));
  {  // terminated, then dropped: recorded once
    HybridWriter w("meta.json", t.dir->box_clone());
    ASSERT_TRUE(w.write(pattern(4)));
    ASSERT_TRUE(w.terminate());
  }
  EXPECT_EQ(t.dir->catalog_entry("meta.json"), (FileMetadata{4, 1, FileCategory::Metadata}));
  EXPECT_TRUE(t.dir->hot_cache().contains("meta.json"));
  EXPECT_FALSE(t.dir->hot_cache().contains("ten.idx"));
  {  // a vectored write takes the first non-empty slice only
    HybridWriter w("v.fast", t.dir->box_clone());
    const std::vector<uint8_t> a, b = {1, 2, 3}, c = {4, 5};
    const std::span<const uint8_t> slices[] = {a, b, c};
    // `a` is empty and is skipped, so the 3 bytes of `b` are taken and `c` is left to the caller.
    // With `a` alone the result is 0.
    EXPECT_EQ(w.write_vectored(slices), 3u);
    EXPECT_EQ(w.write_vectored(std::span<const std::span<const uint8_t>>(slices, 1)), 0u);
    // Goes on until all slices are written, which adds 5 bytes to the 3 before: 8 in the file.
    w.write_all_vectored(slices);
    ASSERT_TRUE(w.terminate());
  }
  auto v = t.dir->atomic_read("v.fast");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_vector(), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3, 4, 5}));
  const auto taken = t.dir->take_pending_writes();
  std::map<std::string, size_t> sizes;
  for (const auto& [p, b] : taken) sizes[p] = b.size();
  // The empty file is handed over too, with 0 bytes; otherwise a flush would have nothing to store
  // for it.
  EXPECT_EQ(sizes, (std::map<std::string, size_t>{{"empty.idx", 0}, {"meta.json", 4}, {"ten.idx", 10}, {"v.fast", 8}}));
}

TEST(HybridBTreeDirectory, LazyHandlesReadOnlyTheChunksOfTheirRange) {
  DirFixture t;
  // Four chunks, the last one 100 bytes short: 2,097,052 bytes in all, so that the end of the file
  // falls inside a chunk.
  const std::vector<uint8_t> big = pattern(4 * kChunkSize - 100, 3);
  t.write("5.idx", big);
  t.write(std::string(quarn_fts::kMetaLockFile), pattern(kChunkSize + 1));
  t.flush_commit_reload();
  EXPECT_FALSE(t.dir->hot_cache().contains("5.idx"));
  auto h = t.dir->open_read("5.idx");
  ASSERT_TRUE(h);
  const auto* lazy = dynamic_cast<LazyFileHandle*>(h->get());
  ASSERT_NE(lazy, nullptr);
  EXPECT_EQ((*h)->len(), big.size());
  // The end is exclusive. The range crosses the boundary at 524,288, so the result has to be
  // joined from two chunks.
  auto r = (*h)->read_bytes(524'000, 525'000);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1000u);
  EXPECT_TRUE(std::equal(r->span().begin(), r->span().end(), big.begin() + 524'000));
  EXPECT_EQ(t.dir->chunk_cache().size(), 2u);  // chunks 0 and 1, 288 + 712 bytes of them
  // Chunks 0..3 with 0 and 1 cached: 2 and 3 come from the B-tree and stay.
  auto all = t.dir->get_chunks_range_blocking("5.idx", 0, 3);
  // Chunk numbers are inclusive at both ends, unlike the byte ranges of the handles.
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(t.dir->chunk_cache().size(), 4u);
  auto whole = t.dir->atomic_read("5.idx");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->to_vector(), big);

  // An empty range at the very end is valid; one byte beyond the end is an error, not a shortened
  // read.
  auto empty = (*h)->read_bytes(big.size(), big.size());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto past = (*h)->read_bytes(10, big.size() + 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, FtsErrorKind::UnexpectedEof);
  EXPECT_EQ(past.error().message, fmt::format("range 10..{} exceeds file size {} for 5.idx", big.size() + 1, big.size()));
  auto async = lazy->read_bytes_async(0, 1);
  ASSERT_FALSE(async);
  EXPECT_EQ(async.error().kind, FtsErrorKind::Unsupported);
  EXPECT_EQ(async.error().message, "Async read is not supported.");

  // The meta lock's chunks are read but never cached.
  const size_t before = t.dir->chunk_cache().size();
  // Two chunks long, so caching them would raise the count by 2.
  auto lock = t.dir->atomic_read(std::string(quarn_fts::kMetaLockFile));
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->size(), kChunkSize + 1);
  EXPECT_EQ(t.dir->chunk_cache().size(), before);

  // In-memory handles: bounds and async as well.
  InMemoryFileHandle mem(Bytes(pattern(5)));
  // The end 6 is past the 5 bytes held. The in-memory handle has the error kind of the lazy one
  // but its own message, without path or sizes.
  EXPECT_EQ(mem.read_bytes(2, 6).error().message, "range exceeds file length");
  EXPECT_EQ(mem.read_bytes(2, 6).error().kind, FtsErrorKind::UnexpectedEof);
  EXPECT_EQ(mem.read_bytes(1, 3)->to_vector(), (std::vector<uint8_t>{pattern(5)[1], pattern(5)[2]}));
  EXPECT_EQ(mem.read_bytes_async(0, 1).error().message, "Async read is not supported.");
}

// Entries that no flush writes (damage, or another writer's bug) load and
// read as errors, never as a crash or a huge allocation.
TEST(HybridBTreeDirectory, DamagedEntriesReadAsErrors) {
  DirFixture t;
  auto c = quarn_core::storage::BTreeCursor::new_index(t.f.pager(), t.root, storage_key_info());
  ASSERT_TRUE(c);
  (*c)->register_with_pager();
  // Writes one raw entry past replace_file_entries(), which would number the chunks itself. `path`
  // and `bytes` live until the insert is done, as the values are made from them.
  auto put = [&](std::string path, quarn_core::ValueRef chunk, size_t len) {
    const std::vector<uint8_t> bytes = pattern(len);
    const std::array<quarn_core::ValueRef, 3> v{quarn_core::ValueRef::text(path), chunk,
                                                quarn_core::ValueRef::blob(bytes)};
    auto rec = quarn_core::ImmutableRecord::from_value_refs(v);
    ASSERT_TRUE(rec);
    auto io = t.f.pager()->io();
    // The insert relies on the seek having put the cursor at the key's place.
    ASSERT_TRUE(quarn_core::io::block_on(*io, [&] { return (*c)->seek_values(v, quarn_core::SeekOp::ge(true)); }));
    ASSERT_TRUE(quarn_core::io::block_on(*io, [&] { return (*c)->insert(quarn_core::storage::BTreeKey::index(*rec)); }));
  };
  // The chunk count is the highest chunk number plus one, here 2^63. That fits an unsigned 64-bit
  // number but not a signed one, and reserving memory by it would be hopeless.
  put("huge.idx", quarn_core::ValueRef::integer(INT64_MAX), 3);
  put("gap.term", quarn_core::ValueRef::integer(0), 5);
  put("gap.term", quarn_core::ValueRef::integer(2), 5);
  put("meta.json", quarn_core::ValueRef::integer(1), 2);  // chunk 0 missing
  put("named.fast", quarn_core::ValueRef::text("zero"), 4);
  // Destroys the cursor held inside the result before the directory reads the same tree.
  c->reset();
  auto d = HybridBTreeDirectory::load_blocking(t.f.pager(), t.root);
  ASSERT_TRUE(d) << d.error().to_string();
  auto dir = *d;
  EXPECT_EQ(dir->catalog_entry("huge.idx")->num_chunks, static_cast<uint64_t>(INT64_MAX) + 1);
  // Size and count come from different facts: 5 + 5 bytes are present, but the highest chunk
  // number is 2, which makes 3 chunks.
  EXPECT_EQ(dir->catalog_entry("gap.term"), (FileMetadata{10, 3, FileCategory::TermDictionary}));
  // An entry whose chunk number is text is passed over by the load, so the file gets no place in
  // the catalog.
  EXPECT_FALSE(dir->exists("named.fast"));
  for (const char* p : {"huge.idx", "gap.term", "meta.json"}) {
    SCOPED_TRACE(p);
    auto r = dir->atomic_read(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FtsErrorKind::Io);
    auto h = dir->open_read(p);
    // Opening needs just the catalog entry; the damage comes to light when the bytes are read.
    ASSERT_TRUE(h);
    EXPECT_FALSE((*h)->read_bytes(0, (*h)->len()));
  }
  // The index cannot be opened without a readable "meta.json", and that file has no chunk 0 here.
  EXPECT_FALSE(quarn_fts::Index::open(dir));
  dir.reset();
  t.dir.reset();
  t.f.exec("ROLLBACK");
}

// A directory made from a cached one shares its catalog and caches but
// keeps its own pending writes.
TEST(HybridBTreeDirectory, SharingACachedDirectory) {
  DirFixture t;
  auto other = t.dir->share_cached();
  ASSERT_TRUE(other->atomic_write("meta.json", pattern(3)));
  ASSERT_TRUE(other->atomic_write("9.idx", pattern(4)));
  EXPECT_TRUE(t.dir->exists("9.idx"));  // the shared catalog
  EXPECT_TRUE(t.dir->atomic_read("meta.json"));  // the shared hot cache
  EXPECT_FALSE(t.dir->find_in_pending_writes("9.idx"));
  EXPECT_TRUE(other->find_in_pending_writes("9.idx"));
  // `other` wrote both files, so its own flush has to store them; t.dir knows their names but has
  // nothing to flush.
  EXPECT_TRUE(t.dir->take_pending_writes().empty());
  EXPECT_EQ(other->take_pending_writes().size(), 2u);
  // Two files in the catalog, "meta.json" with its 3 bytes in the hot cache, and no cached chunk,
  // as nothing was read from the B-tree.
  EXPECT_EQ(t.dir->debug(), fmt::format("HybridBTreeDirectory {{ catalog_size: 2, hot_cache_size: 1, hot_cache_bytes: 3, "
                                        "chunk_cache_size: 0, btree_root_page: {} }}",
                                        t.root));
}

TEST(HybridBTreeDirectory, ReadsNeedNoBTreeWhenMemoryHasTheFile) {
  FtsDirDb f;
  // Root page 0 is no B-tree: any read that reached storage would fail.
  auto dir = std::make_shared<HybridBTreeDirectory>(f.pager(), 0);
  dir->update_catalog("x.idx", FileMetadata{3, 1, FileCategory::SegmentData});
  dir->add_to_hot_cache("x.idx", Bytes(pattern(3)));
  // The handle is told its length by the caller and asks the directory for bytes when it is read;
  // the hot cache answers here.
  LazyFileHandle h("x.idx", 3, dir);
  auto r = h.read_bytes(1, 3);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 2u);
  // With 0 chunks in the catalog the result is known to be empty, and storage is not asked.
  dir->update_catalog("none.idx", FileMetadata{0, 0, FileCategory::SegmentData});
  auto empty = dir->load_file_blocking("none.idx");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(dir->load_file_blocking("unknown").error().message, "file not in catalog: unknown");
  EXPECT_EQ(dir->load_file_blocking("unknown").error().kind, FtsErrorKind::NotFound);
}

TEST(HybridBTreeDirectory, TheBTreeIsReadOnlyOnTheConnectionsThread) {
  DirFixture t;
  t.write("6.idx", pattern(100));
  t.flush_commit_reload();
  // Both results are written by the other thread and read after join(), which orders the accesses,
  // so they need no lock.
  quarn_fts::Result<Bytes> off_thread;
  quarn_core::Result<void> flush_off_thread;
  std::thread other([&] {
    off_thread = t.dir->atomic_read("6.idx");
    flush_off_thread = t.dir->flush_into_btree();
  });
  other.join();
  ASSERT_FALSE(off_thread);
  EXPECT_EQ(off_thread.error().kind, FtsErrorKind::Io);
  EXPECT_NE(off_thread.error().message.find("connection's thread"), std::string::npos);
  EXPECT_FALSE(flush_off_thread);
  // A refused read leaves nothing in the chunk cache that a later read could mistake for data.
  EXPECT_EQ(t.dir->chunk_cache().size(), 0u);
  // What memory holds is served on any thread.
  t.write("7.term", pattern(5));
  // "7.term" is still a pending write, so this read does not touch the B-tree.
  std::thread reader([&] { off_thread = t.dir->atomic_read("7.term"); });
  reader.join();
  EXPECT_TRUE(off_thread);
  // The owner reads the stored file.
  EXPECT_TRUE(t.dir->atomic_read("6.idx"));
}

TEST(HybridBTreeDirectory, EmptyAndOddlyNamedFilesSurviveReopening) {
  DirFixture t;
  // Two ways to make an empty file: an atomic write of no bytes, and a writer terminated without a
  // write.
  t.write("empty.info", {});
  {
    HybridWriter w("empty.idx", t.dir->box_clone());
    ASSERT_TRUE(w.terminate());
  }
  // The byte 0xff is not valid UTF-8, while paths are stored as text. It is stored as U+FFFD, the
  // bytes EF BF BD, and a lookup by the raw name still has to find the file after reloading.
  const std::string odd = std::string("bad\xff") + ".idx";
  t.write(odd, pattern(3));
  t.flush_commit_reload();
  for (const std::string p : {"empty.info", "empty.idx"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(t.dir->exists(p));
    auto b = t.dir->atomic_read(p);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_TRUE(b->empty());
    // The file exists after reloading although it counts 0 chunks; existence must not be judged by
    // the chunk count.
    EXPECT_EQ(t.dir->catalog_entry(p)->num_chunks, 0u);
  }
  auto b = t.dir->atomic_read(odd);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->to_vector(), pattern(3));
  EXPECT_TRUE(t.dir->exists("bad\xEF\xBF\xBD.idx"));  // under its converted text
  t.f.exec("COMMIT");
}

// ---- the library's index kept through the directory

struct Corpus {
  std::shared_ptr<const quarn_fts::Schema> schema;
  quarn_fts::FieldId title = 0, body = 0;

  // Takes the schema from a real attachment over two columns, so the index is built with the
  // fields the index method itself would use. `schema` shares ownership and outlives the
  // attachment; text_fields follows the order of cfg.columns.
  Corpus() {
    quarn_core::index_method::IndexMethodConfiguration cfg;
    cfg.table_name = "docs";
    cfg.index_name = "fx";
    cfg.columns = {{"title", 1}, {"body", 2}};
    auto a = FtsIndexMethod().attach(cfg);
    EXPECT_TRUE(a.has_value());
    const auto& fa = dynamic_cast<const FtsIndexAttachment&>(**a);
    schema = fa.schema;
    title = fa.text_fields[0].second;
    body = fa.text_fields[1].second;
  }
  // The text depends on `i` alone, so two runs build the same index. Row 1 gets the title "stone"
  // and 5 + 1 words of body, picked at (7 + 3k) mod 8: "lantern cloud meadow river ember harbor".
  quarn_fts::Document doc(int64_t i) const {
    static const char* words[] = {"river", "stone", "cloud", "ember", "frost", "meadow", "harbor", "lantern"};
    quarn_fts::Document d;
    d.rowid = i;
    std::string t = words[i % 8], b;
    for (int64_t k = 0; k < 5 + i % 7; ++k) b += std::string(b.empty() ? "" : " ") + words[(i * 7 + k * 3) % 8];
    d.add_text(title, t).add_text(body, b);
    return d;
  }
};

using Ranked = std::vector<std::pair<int64_t, float>>;

Ranked search(quarn_fts::Index& index, const Corpus& c, const std::string& words) {
  auto s = index.searcher();
  EXPECT_TRUE(s) << s.error().message;
  if (!s) return {};
  const quarn_fts::FieldId fields[] = {c.title, c.body};
  // The limit of 1000 is above the number of rows any test here adds, so no hit is cut off and
  // whole result lists can be compared.
  auto hits = s->search(s->words_query(words, fields), 1000);
  EXPECT_TRUE(hits) << hits.error().message;
  Ranked out;
  if (hits)
    for (const auto& h : *hits) out.emplace_back(h.rowid, h.score);
  return out;
}

std::set<std::string> stored_paths(const FtsDirDb& f, int64_t root) {
  auto s = scan_storage(f.pager(), root, [](const std::string&) { return false; });
  EXPECT_TRUE(s);
  std::set<std::string> out;
  if (s)
    for (const auto& [p, _] : *s) out.insert(p);
  return out;
}

// The last query is a word the corpus does not contain, so an empty result is compared as well.
const std::string kQueries[] = {"river", "stone cloud", "lantern", "meadow frost ember", "nothing"};

TEST(HybridBTreeDirectory, LibraryIndexSurvivesCommitAndReopenAndRollsBack) {
  Corpus c;
  FtsDirDb f;
  f.begin_write();
  const int64_t root = f.create_storage();
  std::map<std::string, Ranked> before;
  {
    auto dir = std::make_shared<HybridBTreeDirectory>(f.pager(), root);
    auto index = quarn_fts::Index::create(dir, *c.schema);
    ASSERT_TRUE(index) << index.error().message;
    {
      // A small budget writes several segments.
      auto w = index->writer(quarn_fts::WriterOptions{.memory_budget = 4096});
      ASSERT_TRUE(w);
      for (int64_t i = 1; i <= 400; ++i) ASSERT_TRUE(w->add_document(c.doc(i)));
      // Rows 1, 10, 19 up to 397: 45 of the 400 are deleted, so the stored index carries deletions
      // as well as segments.
      for (int64_t i = 1; i <= 400; i += 9) w->delete_by_rowid(i);
      ASSERT_TRUE(w->commit());
    }
    // Searched before the flush, while the index files are still in the directory's memory. The
    // same hits, in the same order and with equal scores, are expected from storage later.
    for (const auto& q : kQueries) before[q] = search(*index, c, q);
    ASSERT_FALSE(before["river"].empty());
    ASSERT_TRUE(dir->flush_into_btree());
  }
  f.exec("COMMIT");
  f.reopen();
  f.begin();
  const std::set<std::string> committed_files = stored_paths(f, root);
  {
    auto dir = HybridBTreeDirectory::load_blocking(f.pager(), root);
    ASSERT_TRUE(dir) << dir.error().to_string();
    EXPECT_TRUE((*dir)->hot_cache().contains("meta.json"));
    auto index = quarn_fts::Index::open(*dir);
    ASSERT_TRUE(index) << index.error().message;
    // Proves that the small budget did split the index; with one segment the comparison would say
    // less.
    EXPECT_GT(index->load_meta()->segments.size(), 1u);
    for (const auto& q : kQueries) {
      SCOPED_TRACE(q);
      EXPECT_EQ(search(*index, c, q), before[q]);
    }
  }
  f.exec("COMMIT");

  // Changes flushed and then rolled back leave the stored files as they were.
  f.begin_write();
  {
    auto dir = HybridBTreeDirectory::load_blocking(f.pager(), root);
    ASSERT_TRUE(dir);
    auto index = quarn_fts::Index::open(*dir);
    ASSERT_TRUE(index);
    {
      auto w = index->writer();
      ASSERT_TRUE(w);
      for (int64_t i = 1000; i < 1100; ++i) ASSERT_TRUE(w->add_document(c.doc(i)));
      // Row 2 was not among the deleted ones, so this changes the committed index. merge_all()
      // then replaces the old segments by new files, which gives the rollback both added and
      // removed files to undo.
      w->delete_by_rowid(2);
      ASSERT_TRUE(w->merge_all());
    }
    EXPECT_NE(search(*index, c, "river"), before["river"]);
    ASSERT_TRUE((*dir)->flush_into_btree());
    // Inside the transaction the storage already shows the new set of files; without this check
    // the rollback could pass with nothing to undo.
    EXPECT_NE(stored_paths(f, root), committed_files);
  }
  f.exec("ROLLBACK");
  f.reopen();
  f.begin();
  EXPECT_EQ(stored_paths(f, root), committed_files);
  {
    auto dir = HybridBTreeDirectory::load_blocking(f.pager(), root);
    ASSERT_TRUE(dir);
    auto index = quarn_fts::Index::open(*dir);
    ASSERT_TRUE(index);
    for (const auto& q : kQueries) EXPECT_EQ(search(*index, c, q), before[q]);
  }
  f.exec("COMMIT");
}

// Every commit deletes files the index no longer names; each flush removes
// them from storage, so after many small commits and a merge the storage
// holds exactly the live index.
TEST(HybridBTreeDirectory, DeletedFilesLeaveTheDatabase) {
  Corpus c;
  FtsDirDb f;
  f.begin_write();
  const int64_t root = f.create_storage();
  {
    auto dir = std::make_shared<HybridBTreeDirectory>(f.pager(), root);
    ASSERT_TRUE(quarn_fts::Index::create(dir, *c.schema));
    ASSERT_TRUE(dir->flush_into_btree());
  }
  f.exec("COMMIT");
  int64_t next = 1;
  for (int round = 0; round < 25; ++round) {
    f.begin_write();
    // Each round loads its directory anew, so the files to delete are known from storage and not
    // from an earlier round's memory.
    auto dir = HybridBTreeDirectory::load_blocking(f.pager(), root);
    ASSERT_TRUE(dir);
    auto index = quarn_fts::Index::open(*dir);
    ASSERT_TRUE(index);
    {
      auto w = index->writer();
      ASSERT_TRUE(w);
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(w->add_document(c.doc(next++)));
      // `next` has already moved past this round's 20 rows. In round 1 it is 41, so row 11 of
      // round 0 is deleted; in round 0 the result is -9, which matches no row. From round 1 on,
      // the deletion hits a row that an earlier round committed.
      w->delete_by_rowid(next - 30);  // deletions give segments new generations of .del files
      ASSERT_TRUE(w->commit());
      if (round == 24) {
        // One segment is left after the merge, so the files of the others have to leave the
        // storage with the last flush.
        ASSERT_TRUE(w->merge_all());
      }
    }
    ASSERT_TRUE((*dir)->flush_into_btree());
    f.exec("COMMIT");
  }
  f.begin();
  auto dir = HybridBTreeDirectory::load_blocking(f.pager(), root);
  ASSERT_TRUE(dir);
  auto index = quarn_fts::Index::open(*dir);
  ASSERT_TRUE(index);
  const auto meta = index->load_meta();
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->segments.size(), 1u);
  std::set<std::string> live = {std::string(quarn_fts::kMetaFile)};
  for (const auto& s : meta->segments)
    for (auto& p : quarn_fts::segment_files(s)) live.insert(p);
  // Equality checks both directions: no dead file left behind, and no live one lost.
  EXPECT_EQ(stored_paths(f, root), live);
  EXPECT_EQ((*dir)->catalog_size(), live.size());
  // The pages in use hold little beyond the live files: what was deleted
  // went back to the free list.
  uint64_t live_bytes = 0;
  for (const auto& p : live) live_bytes += (*dir)->catalog_entry(p)->size;
  const uint64_t page_size = std::stoull(f.rows("PRAGMA page_size"));
  // Pages on the free list still count in page_count, as deleting does not shrink the file, so
  // they are subtracted.
  const uint64_t in_use = std::stoull(f.rows("PRAGMA page_count")) - std::stoull(f.rows("PRAGMA freelist_count"));
  // The 16 pages are room for the schema, the tree's inner pages and partly filled ones. Files
  // kept from 25 rounds would need more than that.
  EXPECT_LT(in_use * page_size, live_bytes + 16 * page_size) << live_bytes;
  f.exec("COMMIT");
}

}  // namespace
}  // namespace quarn_test
