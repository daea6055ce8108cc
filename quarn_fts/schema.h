#pragma once
// A document schema: one signed 64-bit "rowid" field, by which documents are
// deleted and from whose per-segment column a hit reads its rowid, and text
// fields, each analyzed by a named analyzer and indexed with term
// frequencies, positions and field lengths. The rowid field has identifier
// 0 and the text fields follow in the order they were added.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_fts/analyzer.h"
#include "quarn_fts/error.h"

namespace quarn_fts {

using FieldId = uint32_t;

struct TextField {
  std::string name;
  AnalyzerKind analyzer = AnalyzerKind::Default;
  bool operator==(const TextField&) const = default;
};

class Schema {
 public:
  static constexpr std::string_view kRowidField = "rowid";
  static constexpr FieldId kRowid = 0;
  static constexpr size_t kMaxTextFields = 1024;

  // Adds a text field; names must be non-empty, must not begin with "-",
  // must differ from "rowid" and from each other.
  Result<FieldId> add_text_field(std::string name, AnalyzerKind analyzer);
  Result<FieldId> add_text_field(std::string name, std::string_view analyzer);

  size_t text_field_count() const { return text_.size(); }
  // The text field with identifier `id` (1 and up).
  const TextField& text_field(FieldId id) const { return text_[id - 1]; }
  bool is_text_field(FieldId id) const { return id >= 1 && id <= text_.size(); }
  Result<FieldId> field(std::string_view name) const;
  const std::vector<TextField>& text_fields() const { return text_; }

  bool operator==(const Schema&) const = default;

 private:
  std::vector<TextField> text_;
};

// What the writer indexes: a rowid and text values of text fields. Several
// values of one field are indexed as one text, positions running on.
struct Document {
  int64_t rowid = 0;
  std::vector<std::pair<FieldId, std::string>> texts;

  Document& add_text(FieldId field, std::string text) {
    texts.emplace_back(field, std::move(text));
    return *this;
  }
};

}  // namespace quarn_fts
