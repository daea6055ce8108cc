/*
 * Encodes a segment as files and checks them as it reads them back. write_segment lays the posting
 * lists end to end in one raw stream, compresses that in blocks, and stores lengths but no
 * offsets; SegmentReader::open recovers the offsets by running sums over terms and blocks in the
 * same order. For a lookup, find_term gives a TermInfo, read_postings gathers its bytes through
 * block, and PostingDecoder turns them into documents and positions. A change to the layout must
 * be made in the writer and in open together.
 */
#include "quarn_fts/segment.h"

#include <zstd.h>

#include <algorithm>
#include <cstdio>

namespace quarn_fts {

namespace {

constexpr std::string_view kTermMagic = "QFT1";
constexpr std::string_view kIdxMagic = "QFI1";
constexpr std::string_view kFastMagic = "QFF1";
constexpr std::string_view kNormMagic = "QFN1";
constexpr int kZstdLevel = 3;
constexpr size_t kBlockCacheSize = 8;

Status write_file(Directory& dir, const std::string& path, const std::vector<uint8_t>& bytes) {
  auto w = dir.open_write(path);
  if (!w) return fail(w.error());
  if (auto s = w->write(bytes); !s) return s;
  return w->terminate();
}

Result<Bytes> read_whole(Directory& dir, const std::string& path) {
  auto h = dir.open_read(path);
  if (!h) return fail(h.error());
  return (*h)->read_bytes(0, (*h)->len());
}

FtsError damaged(const std::string& path, std::string_view what) {
  return FtsError::corrupt(std::string(what) + " in " + path);
}

}  // namespace

std::string segment_stem(SegmentId id) {
  // Sixteen hexadecimal digits and the closing zero byte. Identifier 255 gives 00000000000000ff;
  // the fixed width makes names sort like identifiers.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return buf;
}

std::string segment_file(SegmentId id, std::string_view extension) {
  return segment_stem(id) + "." + std::string(extension);
}

std::string delete_file(SegmentId id, uint64_t gen) { return segment_stem(id) + "." + std::to_string(gen) + ".del"; }

std::vector<std::string> segment_files(const SegmentMeta& meta) {
  std::vector<std::string> out;
  for (const char* ext : {"term", "idx", "fast", "fieldnorm"}) out.push_back(segment_file(meta.id, ext));
  // Generation 0 means that there is no deletion file; otherwise the current generation's file is
  // listed and older ones are not.
  if (meta.del_gen > 0) out.push_back(delete_file(meta.id, meta.del_gen));
  return out;
}

std::string term_key(FieldId field, std::string_view term) {
  std::string key;
  key.reserve(term.size() + 2);
  // High byte first, so that keys sort by field and then by word: field 258 gives the bytes 1 and
  // 2. Two bytes are enough for the schema's limit of 1024 text fields.
  key.push_back(static_cast<char>(field >> 8));
  key.push_back(static_cast<char>(field & 0xff));
  key.append(term);
  return key;
}

void PostingList::add(uint32_t doc, std::span<const uint32_t> positions) {
  // The writer holds every list of its buffer: grow by a quarter rather than
  // double, which would leave a third of the buffer unused on average.
  const size_t most = bytes.size() + 10 * (positions.size() + 2);
  if (most > bytes.capacity()) bytes.reserve(std::max(most, bytes.capacity() + bytes.capacity() / 4));
  // Documents 3 and 7 are stored as 3 and 4. Documents must come in strictly ascending order with
  // at least one position each: the decoder takes a zero gap or a zero count for damage.
  put_leb128(bytes, doc_freq == 0 ? doc : doc - last_doc);
  put_leb128(bytes, positions.size());
  uint32_t prev = 0;
  for (uint32_t p : positions) {
    // Positions 2, 5, 9 are stored as 2, 3, 4, so they must not descend or the unsigned difference
    // wraps.
    put_leb128(bytes, p - prev);
    prev = p;
  }
  last_doc = doc;
  ++doc_freq;
}

Result<SegmentMeta> write_segment(Directory& dir, SegmentId id, SegmentContent&& content) {
  const auto max_doc = static_cast<uint32_t>(content.rowids.size());

  // Postings: one raw stream, cut into blocks as it fills.
  std::vector<uint8_t> term_file, idx_file, block_index, raw;
  put_bytes(term_file, kTermMagic);
  put_leb128(term_file, content.terms.size());
  uint32_t block_count = 0;
  auto flush_block = [&]() -> Status {
    // The last call may find nothing left over. An empty block must not be written, since open
    // refuses a raw size of 0.
    if (raw.empty()) return {};
    const size_t bound = ZSTD_compressBound(raw.size());
    const size_t at = idx_file.size();
    // Makes room for the worst case so that zstd can write straight into the file buffer; the
    // resize after it cuts off what was not used.
    idx_file.resize(at + bound);
    const size_t n = ZSTD_compress(idx_file.data() + at, bound, raw.data(), raw.size(), kZstdLevel);
    if (ZSTD_isError(n)) return fail({FtsErrorKind::Io, std::string("zstd: ") + ZSTD_getErrorName(n)});
    idx_file.resize(at + n);
    // Each index entry is the compressed size and then the raw size. Offsets are left out, as the
    // reader gets them by adding up.
    put_u32(block_index, static_cast<uint32_t>(n));
    put_u32(block_index, static_cast<uint32_t>(raw.size()));
    ++block_count;
    raw.clear();
    return {};
  };
  // The terms must come in strictly ascending key order, which open checks and find_term's binary
  // search needs.
  for (auto& [key, list] : content.terms) {
    put_leb128(term_file, key.size());
    put_bytes(term_file, key);
    put_leb128(term_file, list.doc_freq);
    put_leb128(term_file, list.bytes.size());
    // A long list spans blocks: cut it at the block size.
    size_t done = 0;
    while (done < list.bytes.size()) {
      // raw is always below the block size here because a full block is flushed at once, so take
      // is never 0. With a block size of 100, 70 bytes waiting and a list of 50, 30 bytes fill the
      // block and 20 start the next.
      const size_t take = std::min(list.bytes.size() - done, SegmentReader::kBlockSize - raw.size());
      raw.insert(raw.end(), list.bytes.begin() + done, list.bytes.begin() + done + take);
      done += take;
      if (raw.size() >= SegmentReader::kBlockSize)
        if (auto s = flush_block(); !s) return fail(s.error());
    }
    // The swap frees the list's memory right away, where clear would keep its capacity, so the
    // input shrinks while the output grows.
    std::vector<uint8_t>().swap(list.bytes);
  }
  if (auto s = flush_block(); !s) return fail(s.error());
  // The index follows the blocks, and the count and magic close the file: the reader starts from
  // the last eight bytes and works back.
  idx_file.insert(idx_file.end(), block_index.begin(), block_index.end());
  put_u32(idx_file, block_count);
  put_bytes(idx_file, kIdxMagic);

  std::vector<uint8_t> fast;
  put_bytes(fast, kFastMagic);
  put_leb128(fast, max_doc);
  int64_t prev = 0;
  for (int64_t r : content.rowids) {
    // The difference is taken unsigned because distant rowids could overflow a signed one. Rowids
    // 5 and 3 give 5 and -2, stored in zigzag form as 10 and 3.
    put_leb128(fast, zigzag_encode(static_cast<int64_t>(static_cast<uint64_t>(r) - static_cast<uint64_t>(prev))));
    prev = r;
  }

  std::vector<uint8_t> norms;
  put_bytes(norms, kNormMagic);
  put_leb128(norms, max_doc);
  put_leb128(norms, content.norms.size());
  // One column per text field, each with a length for every document; open expects exactly that
  // many numbers.
  for (const auto& column : content.norms)
    for (uint32_t n : column) put_leb128(norms, n);

  SegmentMeta meta{id, max_doc, 0, 0};
  if (auto s = write_file(dir, segment_file(id, "term"), term_file); !s) return fail(s.error());
  if (auto s = write_file(dir, segment_file(id, "idx"), idx_file); !s) return fail(s.error());
  if (auto s = write_file(dir, segment_file(id, "fast"), fast); !s) return fail(s.error());
  if (auto s = write_file(dir, segment_file(id, "fieldnorm"), norms); !s) return fail(s.error());
  // Without deletions del_gen stays 0, which tells open not to look for a deletion file.
  if (content.deleted.count() > 0) {
    meta.del_gen = 1;
    meta.num_deleted = content.deleted.count();
    if (auto s = write_file(dir, delete_file(id, 1), content.deleted.serialize()); !s) return fail(s.error());
  }
  return meta;
}

// Decodes the next document, and its positions if asked for. False means the end or damage, so
// callers must check failed afterwards.
bool PostingDecoder::next(std::vector<uint32_t>* positions) {
  if (failed_) return false;
  if (left_ == 0) {
    // Bytes left after the last document mean that the list and its document count disagree.
    if (!reader_.at_end()) failed_ = true;
    return false;
  }
  const uint64_t delta = reader_.varint();
  const uint64_t doc = first_ ? delta : uint64_t{doc_} + delta;
  const uint64_t tf = reader_.varint();
  // Each position takes at least one byte: a frequency beyond the bytes left
  // is damage, and bounds what `positions` grows to.
  if (!reader_.ok() || doc >= max_doc_ || (!first_ && delta == 0) || tf == 0 || tf > reader_.remaining()) {
    failed_ = true;
    return false;
  }
  if (positions) positions->clear();
  uint64_t pos = 0;
  for (uint64_t i = 0; i < tf; ++i) {
    // Positions are read even when the caller does not want them, because the next document starts
    // behind them.
    pos += reader_.varint();
    if (positions) positions->push_back(static_cast<uint32_t>(pos));
  }
  if (!reader_.ok() || pos > UINT32_MAX) {
    failed_ = true;
    return false;
  }
  // The decoder's document and frequency change only once the whole entry has passed its checks.
  first_ = false;
  doc_ = static_cast<uint32_t>(doc);
  tf_ = static_cast<uint32_t>(tf);
  --left_;
  return true;
}

Result<std::shared_ptr<SegmentReader>> open_segment(Directory& dir, const Schema& schema, const SegmentMeta& meta) {
  // The whole meta must agree, not just the identifier: after further deletions del_gen differs,
  // and the kept reader would show deleted documents as live.
  if (auto kept = dir.cached_segment(meta); kept && kept->meta() == meta) return kept;
  auto r = SegmentReader::open(dir, schema, meta);
  if (r) dir.cache_segment(meta, *r);
  return r;
}

Result<std::shared_ptr<SegmentReader>> SegmentReader::open(Directory& dir, const Schema& schema,
                                                           const SegmentMeta& meta) {
  auto seg = std::shared_ptr<SegmentReader>(new SegmentReader());
  seg->meta_ = meta;
  const uint32_t max_doc = meta.max_doc;

  {  // rowids
    const std::string path = segment_file(meta.id, "fast");
    auto bytes = read_whole(dir, path);
    if (!bytes) return fail(bytes.error());
    ByteReader r(bytes->span());
    r.expect(kFastMagic);
    // A rowid takes at least one byte, so a count above the bytes left is refused before memory is
    // set aside for it.
    if (r.varint() != max_doc || !r.ok() || max_doc > r.remaining()) return fail(damaged(path, "wrong document count"));
    seg->rowids_.resize(max_doc);
    uint64_t prev = 0;
    for (uint32_t d = 0; d < max_doc; ++d) {
      // Added up modulo 2^64, which reverses the writer's unsigned difference even where it
      // wrapped.
      prev += static_cast<uint64_t>(zigzag_decode(r.varint()));
      seg->rowids_[d] = static_cast<int64_t>(prev);
    }
    if (!r.at_end()) return fail(damaged(path, "malformed rowid column"));
  }
  {  // field lengths
    const std::string path = segment_file(meta.id, "fieldnorm");
    auto bytes = read_whole(dir, path);
    if (!bytes) return fail(bytes.error());
    ByteReader r(bytes->span());
    r.expect(kNormMagic);
    const uint64_t docs = r.varint();
    const uint64_t fields = r.varint();
    if (!r.ok() || docs != max_doc || fields != schema.text_field_count())
      return fail(damaged(path, "field lengths do not match the segment"));
    // Divides instead of multiplying docs by fields, whose product could overflow.
    if (fields > 0 && docs > r.remaining() / fields) return fail(damaged(path, "truncated field lengths"));
    seg->norms_.assign(fields, std::vector<uint32_t>(docs));
    for (auto& column : seg->norms_)
      for (auto& n : column) n = static_cast<uint32_t>(r.varint_at_most(UINT32_MAX));
    if (!r.at_end()) return fail(damaged(path, "malformed field lengths"));
  }
  if (meta.del_gen > 0) {
    const std::string path = delete_file(meta.id, meta.del_gen);
    auto bytes = read_whole(dir, path);
    if (!bytes) return fail(bytes.error());
    auto d = DeleteSet::deserialize(bytes->span(), max_doc, meta.num_deleted);
    if (!d) return fail(damaged(path, d.error().message));
    seg->deleted_ = std::move(*d);
  } else if (meta.num_deleted != 0) {
    return fail(FtsError::corrupt("deleted documents without a deletion file"));
  }
  // Sums the lengths of live documents per field. Searcher adds these up for the average field
  // length, so deleted documents must not count.
  seg->live_lengths_.assign(seg->norms_.size(), 0);
  for (size_t f = 0; f < seg->norms_.size(); ++f) {
    uint64_t total = 0;
    for (uint32_t d = 0; d < max_doc; ++d)
      if (!seg->deleted_.contains(d)) total += seg->norms_[f][d];
    seg->live_lengths_[f] = total;
  }

  uint64_t raw_total = 0;
  {  // block index of the postings
    const std::string path = segment_file(meta.id, "idx");
    auto h = dir.open_read(path);
    if (!h) return fail(h.error());
    seg->idx_ = *h;
    const uint64_t len = seg->idx_->len();
    if (len < 8) return fail(damaged(path, "file too short"));
    auto tail = seg->idx_->read_bytes(len - 8, len);
    if (!tail) return fail(tail.error());
    ByteReader tr(tail->span());
    const uint32_t count = tr.u32();
    if (!tr.expect(kIdxMagic) || count > (len - 8) / 8) return fail(damaged(path, "malformed block index"));
    // In a file of 100 bytes with 2 blocks the index starts at 100 - 8 - 16 = 76, and the
    // compressed blocks must fill the bytes before it.
    const uint64_t index_at = len - 8 - uint64_t{count} * 8;
    auto index = seg->idx_->read_bytes(index_at, len - 8);
    if (!index) return fail(index.error());
    ByteReader ir(index->span());
    uint64_t file_offset = 0;
    seg->blocks_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t c = ir.u32(), raw = ir.u32();
      // The limit on raw bounds the buffer that block allocates. The limit on c keeps file_offset
      // from passing index_at, so the subtraction cannot wrap.
      if (raw == 0 || raw > kMaxBlockRaw || c == 0 || c > index_at - file_offset)
        return fail(damaged(path, "malformed block index"));
      // The last value is where the block starts in the raw stream: raw sizes 100 and 60 give 0
      // and 100.
      seg->blocks_.push_back({file_offset, c, raw, raw_total});
      file_offset += c;
      raw_total += raw;
    }
    if (file_offset != index_at) return fail(damaged(path, "blocks do not fill the file"));
  }
  {  // term dictionary
    const std::string path = segment_file(meta.id, "term");
    auto bytes = read_whole(dir, path);
    if (!bytes) return fail(bytes.error());
    // The keys in terms_ are views into these bytes, so the reader keeps them as long as it lives
    // and parses from its own member.
    seg->term_file_ = *bytes;
    ByteReader r(seg->term_file_.span());
    r.expect(kTermMagic);
    const uint64_t n = r.varint();
    // An entry takes at least five bytes.
    if (!r.ok() || n > r.remaining() / 5) return fail(damaged(path, "wrong term count"));
    seg->terms_.reserve(n);
    uint64_t offset = 0;
    std::string_view prev;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t key_len = r.varint();
      const std::string_view key = r.bytes(key_len);
      const uint64_t df = r.varint();
      const uint64_t length = r.varint();
      // Keys must strictly ascend for the binary search, and a list needs at least a gap and a
      // count per document. Checking length against what is left keeps offset within raw_total.
      if (!r.ok() || key.size() < 2 || (i > 0 && key <= prev) || df == 0 || df > max_doc ||
          length > raw_total - offset || length < 2 * df)
        return fail(damaged(path, "malformed term entry"));
      const FieldId field = (FieldId{static_cast<uint8_t>(key[0])} << 8) | static_cast<uint8_t>(key[1]);
      if (!schema.is_text_field(field)) return fail(damaged(path, "term of an unknown field"));
      seg->terms_.push_back({key, static_cast<uint32_t>(df), offset, length});
      offset += length;
      prev = key;
    }
    // The lists must use up the raw stream exactly, or the offsets derived from their lengths
    // could not be right.
    if (!r.at_end() || offset != raw_total) return fail(damaged(path, "dictionary does not match the postings"));
  }
  return seg;
}

// Returns a pointer into terms_, good as long as the reader lives, or null when no entry has
// exactly this key.
const TermInfo* SegmentReader::find_term(std::string_view key) const {
  auto it = std::lower_bound(terms_.begin(), terms_.end(), key,
                             [](const TermInfo& t, std::string_view k) { return t.key < k; });
  return it != terms_.end() && it->key == key ? &*it : nullptr;
}

// Gives a decompressed block, from the cache if it is there. The shared pointer keeps a block
// alive for its user even after the cache drops it.
Result<std::shared_ptr<const std::vector<uint8_t>>> SegmentReader::block(size_t index) {
  for (auto& [i, b] : block_cache_)
    if (i == index) return b;
  const Block& blk = blocks_[index];
  auto compressed = idx_->read_bytes(blk.file_offset, blk.file_offset + blk.compressed);
  if (!compressed) return fail(compressed.error());
  auto raw = std::make_shared<std::vector<uint8_t>>(blk.raw);
  const size_t n = ZSTD_decompress(raw->data(), raw->size(), compressed->data(), compressed->size());
  if (ZSTD_isError(n) || n != blk.raw)
    return fail(FtsError::corrupt("damaged postings block in " + segment_file(meta_.id, "idx")));
  // The front entry is the one loaded longest ago; a cache hit does not move an entry back.
  if (block_cache_.size() >= kBlockCacheSize) block_cache_.erase(block_cache_.begin());
  block_cache_.emplace_back(index, raw);
  return std::shared_ptr<const std::vector<uint8_t>>(raw);
}

Result<std::vector<uint8_t>> SegmentReader::read_postings(const TermInfo& term) {
  std::vector<uint8_t> out;
  out.reserve(term.length);
  // The first block holding the term's first byte.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), term.offset,
                             [](uint64_t off, const Block& b) { return off < b.raw_offset; });
  size_t bi = static_cast<size_t>(it - blocks_.begin()) - 1;
  uint64_t at = term.offset;
  const uint64_t end = term.offset + term.length;
  while (at < end && bi < blocks_.size()) {
    auto b = block(bi);
    if (!b) return fail(b.error());
    const uint64_t from = at - blocks_[bi].raw_offset;
    // In that example a list of 80 bytes ends at 230: the second block gives its bytes 50 to 100
    // and the third its bytes 0 to 30.
    const uint64_t to = std::min<uint64_t>(blocks_[bi].raw, end - blocks_[bi].raw_offset);
    out.insert(out.end(), (*b)->begin() + from, (*b)->begin() + to);
    at = blocks_[bi].raw_offset + to;
    ++bi;
  }
  return out;
}

std::vector<uint32_t> SegmentReader::docs_with_rowid(int64_t rowid) {
  // The sorted index is built on the first call and kept; differing sizes show that it has not
  // been built yet.
  if (by_rowid_.size() != rowids_.size()) {
    by_rowid_.clear();
    by_rowid_.reserve(rowids_.size());
    for (uint32_t d = 0; d < rowids_.size(); ++d) by_rowid_.emplace_back(rowids_[d], d);
    std::sort(by_rowid_.begin(), by_rowid_.end());
  }
  std::vector<uint32_t> out;
  // Document 0 makes this the lowest possible pair for the rowid, so the search lands on its first
  // document. Results ascend by document and include deleted ones.
  auto it = std::lower_bound(by_rowid_.begin(), by_rowid_.end(), std::pair<int64_t, uint32_t>(rowid, 0));
  for (; it != by_rowid_.end() && it->first == rowid; ++it) out.push_back(it->second);
  return out;
}

}  // namespace quarn_fts
