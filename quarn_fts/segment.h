#pragma once
// A segment: an immutable set of documents numbered 0 .. max_doc-1, written
// once as four files named after the segment's identifier, plus a deletion
// file per generation of deletes:
//
//   <id>.term       the term dictionary: every (field, term) in byte order
//                   with its document frequency and the length of its
//                   postings; a term's postings start where the previous
//                   term's end
//   <id>.idx        the postings of all terms as one stream cut into zstd
//                   blocks of at most kBlockSize raw bytes, followed by the
//                   block index (compressed and raw length of each block),
//                   the block count and a magic
//   <id>.fast       the rowid column: one rowid per document
//   <id>.fieldnorm  per text field, the number of tokens of every document
//   <id>.<gen>.del  the deleted documents (DeleteSet), once there are any
//
// A term's postings are, per document in ascending order: the document
// number's distance from the previous one, the term frequency, then the
// positions as distances from the previous position (all varints).
//
// Segment files come back from storage and are read as hostile input: a
// damaged file gives a Corrupt error, never a crash, and nothing is
// allocated beyond a small multiple of the bytes actually read.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarn_fts/bytes.h"
#include "quarn_fts/coding.h"
#include "quarn_fts/delete_set.h"
#include "quarn_fts/directory.h"
#include "quarn_fts/schema.h"

namespace quarn_fts {

inline constexpr std::string_view kMetaFile = "meta.json";
// Guards meta.json while a commit replaces it.
inline constexpr std::string_view kMetaLockFile = ".meta.lock";
// Held by the one writer of an index.
inline constexpr std::string_view kWriterLockFile = ".writer.lock";

using SegmentId = uint64_t;

struct SegmentMeta {
  SegmentId id = 0;
  uint32_t max_doc = 0;
  uint64_t del_gen = 0;  // 0: no deletion file
  uint64_t num_deleted = 0;

  uint32_t live_docs() const { return static_cast<uint32_t>(max_doc - num_deleted); }
  bool operator==(const SegmentMeta&) const = default;
};

std::string segment_stem(SegmentId id);
std::string segment_file(SegmentId id, std::string_view extension);
std::string delete_file(SegmentId id, uint64_t gen);
// Every file of the segment as `meta` describes it.
std::vector<std::string> segment_files(const SegmentMeta& meta);

// The dictionary key of a term: the field as two big-endian bytes, then the
// term's bytes, so that byte order sorts by field, then term.
std::string term_key(FieldId field, std::string_view term);

// One term's postings as they are built.
struct PostingList {
  std::vector<uint8_t> bytes;
  uint32_t doc_freq = 0;
  uint32_t last_doc = 0;

  void add(uint32_t doc, std::span<const uint32_t> positions);
};

// Everything a segment holds, ready to be written.
struct SegmentContent {
  std::vector<int64_t> rowids;                // by document
  std::vector<std::vector<uint32_t>> norms;   // by text field, then document
  std::vector<std::pair<std::string, PostingList>> terms;  // ascending keys
  DeleteSet deleted;
};

// Writes the segment's files; the result carries a deletion generation of 1
// when `content.deleted` is not empty. Each term's postings are released as
// soon as they are in the file, so that a large buffer is not held twice.
Result<SegmentMeta> write_segment(Directory& dir, SegmentId id, SegmentContent&& content);

struct TermInfo {
  std::string_view key;  // into the reader's copy of the .term file
  uint32_t doc_freq = 0;
  uint64_t offset = 0;   // in the raw postings stream
  uint64_t length = 0;
};

// Walks one term's postings; every value is checked against the segment.
class PostingDecoder {
 public:
  PostingDecoder(std::span<const uint8_t> bytes, uint32_t doc_freq, uint32_t max_doc)
      : reader_(bytes), left_(doc_freq), max_doc_(max_doc) {}
  // Moves to the next document; false at the end or on damage (see failed()).
  // `positions`, when given, receives the document's positions.
  bool next(std::vector<uint32_t>* positions = nullptr);
  uint32_t doc() const { return doc_; }
  uint32_t term_freq() const { return tf_; }
  // Whether the postings were damaged, or did not end where the dictionary
  // says they do.
  bool failed() const { return failed_; }

 private:
  ByteReader reader_;
  uint32_t left_;
  uint32_t max_doc_;
  uint32_t doc_ = 0;
  uint32_t tf_ = 0;
  bool first_ = true;
  bool failed_ = false;
};

class SegmentReader;
// The segment's reader from the directory's cache, or a new one, which the
// directory may then keep.
Result<std::shared_ptr<SegmentReader>> open_segment(Directory& dir, const Schema& schema, const SegmentMeta& meta);

// An open segment. Not safe for use from two threads at once (it keeps a
// small cache of decompressed blocks).
class SegmentReader {
 public:
  static constexpr size_t kBlockSize = 16 * 1024;
  static constexpr size_t kMaxBlockRaw = 1024 * 1024;

  static Result<std::shared_ptr<SegmentReader>> open(Directory& dir, const Schema& schema, const SegmentMeta& meta);

  const SegmentMeta& meta() const { return meta_; }
  uint32_t max_doc() const { return meta_.max_doc; }
  int64_t rowid(uint32_t doc) const { return rowids_[doc]; }
  uint32_t field_length(FieldId field, uint32_t doc) const { return norms_[field - 1][doc]; }
  // The tokens of the field over the live documents.
  uint64_t live_field_length(FieldId field) const { return live_lengths_[field - 1]; }
  bool is_deleted(uint32_t doc) const { return deleted_.contains(doc); }
  const DeleteSet& deletes() const { return deleted_; }

  const std::vector<TermInfo>& terms() const { return terms_; }
  const TermInfo* find_term(std::string_view key) const;
  // The raw postings of a term (see PostingDecoder).
  Result<std::vector<uint8_t>> read_postings(const TermInfo& term);
  // The documents holding `rowid`, deleted ones included.
  std::vector<uint32_t> docs_with_rowid(int64_t rowid);

 private:
  struct Block {
    uint64_t file_offset;
    uint32_t compressed;
    uint32_t raw;
    uint64_t raw_offset;
  };
  Result<std::shared_ptr<const std::vector<uint8_t>>> block(size_t index);

  SegmentMeta meta_;
  Bytes term_file_;
  std::vector<TermInfo> terms_;
  std::vector<int64_t> rowids_;
  std::vector<std::vector<uint32_t>> norms_;
  std::vector<uint64_t> live_lengths_;
  DeleteSet deleted_;
  std::shared_ptr<FileHandle> idx_;
  std::vector<Block> blocks_;
  std::vector<std::pair<size_t, std::shared_ptr<const std::vector<uint8_t>>>> block_cache_;
  std::vector<std::pair<int64_t, uint32_t>> by_rowid_;  // built on first use
};

}  // namespace quarn_fts
