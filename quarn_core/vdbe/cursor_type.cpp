/*
 * Answers questions about a program's cursor descriptors: it derives an index's comparison key,
 * tests cursor keys for equality and renders names and key layouts for EXPLAIN. CursorType's
 * methods choose by the variant's active alternative; as_table and as_index give null for other
 * kinds, and get_explain_description picks its branch by that.
 */
#include "quarn_core/vdbe/cursor_type.h"

#include <fmt/format.h>

#include "quarn_core/debug_text.h"

namespace quarn_core::vdbe {

std::string collation_name(CollationSeq c) {
  switch (c.kind) {
    case CollationSeq::Kind::Unset:
    case CollationSeq::Kind::Binary: return "BINARY";
    case CollationSeq::Kind::NoCase: return "NOCASE";
    case CollationSeq::Kind::Rtrim: return "RTRIM";
    case CollationSeq::Kind::Locale: return fmt::format("LOCALE({})", c.id);
    case CollationSeq::Kind::Custom: break;
  }
  return fmt::format("CUSTOM({})", c.id);
}

std::shared_ptr<const IndexInfo> IndexDesc::key_info() const {
  std::vector<IndexColumnKey> keys;
  keys.reserve(columns.size());
  for (const auto& c : columns) keys.push_back(IndexColumnKey{c.order, c.collation});
  return std::make_shared<const IndexInfo>(IndexInfo::from_columns(keys, has_rowid, unique));
}

bool IndexDesc::describes(const IndexInfo& info) const {
  const size_t n = columns.size() + (has_rowid ? 1 : 0);
  // Two columns plus the rowid make n 3. The size test also keeps the indexing below within
  // key_info and, when there is a rowid, guarantees that back() has an entry to read.
  if (info.has_rowid != has_rowid || info.is_unique != unique || info.num_cols != n || info.key_info.size() != n) {
    return false;
  }
  for (size_t k = 0; k < columns.size(); ++k) {
    // A column that names no collation is matched as BINARY.
    const KeyInfo want{columns[k].order, columns[k].collation.value_or(CollationSeq::binary()), std::nullopt};
    if (!(info.key_info[k] == want)) return false;
  }
  return !has_rowid || info.key_info.back() == KeyInfo{SortOrder::Asc, CollationSeq::binary(), std::nullopt};
}

bool operator==(const CursorKey& a, const CursorKey& b) {
  if (a.table_reference_id != b.table_reference_id || a.is_build != b.is_build) return false;
  // With at least one index absent, the keys are equal only if both are; past this line both names
  // can be read.
  if (!a.index || !b.index) return !a.index && !b.index;
  return a.index->name == b.index->name;
}

std::string CursorKey::debug() const {
  return fmt::format("CursorKey {{ table_reference_id: {}, index: {}, is_build: {} }}", table_reference_id,
                     index ? "Some(" + debug_quote(index->name) + ")" : std::string("None"), is_build);
}

const TableDesc* CursorType::as_table() const {
  if (auto* t = std::get_if<BTreeTable>(&v)) return t->table.get();
  return nullptr;
}

const IndexDesc* CursorType::as_index() const {
  if (auto* i = std::get_if<BTreeIndex>(&v)) return i->index.get();
  return nullptr;
}

std::string CursorType::name() const {
  switch (v.index()) {
    // A descriptor without its table yields an empty name rather than a null dereference.
    case 0: return std::get<0>(v).table ? std::get<0>(v).table->name : "";
    case 1: return std::get<1>(v).index ? std::get<1>(v).index->name : "";
    case 2: return std::get<2>(v).body->index_name;
    case 3: return "pseudo";
    case 4: return "sorter";
    case 5: return std::get<5>(v).body->name;
    default: break;
  }
  const auto& mv = std::get<6>(v);
  return mv.table ? mv.table->name : "";
}

std::string CursorType::get_explain_description() const {
  std::vector<std::string> parts;
  size_t count = 0;
  if (const IndexDesc* ix = as_index()) {
    for (const auto& c : ix->columns) {
      std::string p = c.order == SortOrder::Desc ? "-" : "";
      // A column without a collation shows as B, while one that names BINARY shows the full word;
      // a descending NOCASE column gives -NOCASE.
      p += c.collation ? collation_name(*c.collation) : "B";
      parts.push_back(std::move(p));
    }
    count = ix->columns.size() + (ix->has_rowid ? 1 : 0);
  } else if (const TableDesc* t = as_table()) {
    bool has_alias = false;
    for (const auto& c : t->columns) {
      parts.push_back(c.collation ? collation_name(*c.collation) : "B");
      has_alias = has_alias || c.is_rowid_alias;
    }
    // A rowid alias is already counted among the columns; without one the rowid adds one, so two
    // plain columns give k(3,B,B).
    count = t->columns.size() + (has_alias ? 0 : 1);
  } else {
    return "";
  }
  return fmt::format("k({},{})", count, fmt::join(parts, ","));
}

}  // namespace quarn_core::vdbe
