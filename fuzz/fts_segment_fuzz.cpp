// Hostile bytes in place of one stored file of a small full-text index
// (meta.json, a dictionary, the postings, the rowid column, the field
// lengths or a deletion bitmap): opening, searching and merging must give
// results or errors, never a crash or an allocation sized by a damaged field.
//
// The first byte picks the file (its low six bits) and whether a merge
// follows (bit 6). With its top bit set the rest of the input
// is the file's new contents; otherwise the rest is a list of edits of the
// intact file: (offset: 2 bytes, new byte) triples, and a trailing pair of
// bytes, when there is one, truncates the file to that length.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarn_fts/index.h"
#include "quarn_fts/ram_directory.h"

using namespace quarn_fts;

namespace {

struct Sample {
  std::shared_ptr<RamDirectory> dir = std::make_shared<RamDirectory>();
  std::vector<std::string> names;
  FieldId title = 0, body = 0;

  Sample() {
    Schema schema;
    title = *schema.add_text_field("title", "default");
    body = *schema.add_text_field("body", "ngram");
    auto index = *Index::create(dir, schema);
    auto w = *index.writer();
    // Every tenth title repeats one word thousands of times, so that its
    // postings in the first segment run across compressed blocks.
    std::string many;
    for (int k = 0; k < 3000; ++k) many += " title";
    for (int i = 0; i < 60; ++i) {
      Document d;
      d.rowid = i * 3 - 20;
      d.add_text(title, "title w" + std::to_string(i % 7) + " café 日本" + (i % 10 == 0 ? many : ""));
      d.add_text(body, "body " + std::to_string(i));
      (void)w.add_document(d);
      if (i == 50) (void)w.commit();
    }
    w.delete_by_rowid(-20);
    w.delete_by_rowid(70);
    (void)w.commit();
    names = dir->list();
  }
};

const Sample& sample() {
  static const Sample s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Sample& s = sample();
  auto dir = std::make_shared<RamDirectory>();
  for (const auto& n : s.names) dir->put(n, s.dir->atomic_read(n)->to_vector());
  const std::string& target = s.names[(data[0] & 0x3f) % s.names.size()];
  std::vector<uint8_t> bytes;
  if (data[0] & 0x80) {
    bytes.assign(data + 1, data + size);
  } else {
    bytes = s.dir->atomic_read(target)->to_vector();
    size_t i = 1;
    for (; i + 3 <= size; i += 3) {
      const size_t at = (size_t{data[i]} << 8 | data[i + 1]);
      if (!bytes.empty()) bytes[at % bytes.size()] = data[i + 2];
    }
    if (i + 2 == size) bytes.resize(std::min(bytes.size(), size_t{data[i]} << 8 | data[i + 1]));
  }
  dir->put(target, std::move(bytes));

  auto index = Index::open(dir);
  if (!index) return 0;
  if (auto searcher = index->searcher()) {
    const FieldId fields[] = {s.title, s.body};
    (void)searcher->search(searcher->words_query("title w3 café bo 12", fields), 5);
  }
  if (!(data[0] & 0x40)) return 0;
  if (auto w = index->writer()) {
    w->delete_by_rowid(1);
    (void)w->merge_all();
  }
  return 0;
}
