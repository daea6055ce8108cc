/*
 * Registers text fields and resolves names to identifiers. An identifier is the field's index in
 * text_ plus one, so fields are appended and never reordered here; a refused name leaves the
 * schema unchanged.
 */
#include "quarn_fts/schema.h"

namespace quarn_fts {

Result<FieldId> Schema::add_text_field(std::string name, AnalyzerKind analyzer) {
  if (name.empty() || name.front() == '-')
    return fail(FtsError::invalid("invalid field name '" + name + "': it must be non-empty and not begin with '-'"));
  if (name == kRowidField) return fail(FtsError::invalid("field name 'rowid' is reserved for the row identifier"));
  for (const auto& f : text_)
    if (f.name == name) return fail(FtsError::invalid("duplicate field name '" + name + "'"));
  if (text_.size() >= kMaxTextFields) return fail(FtsError::invalid("too many text fields"));
  text_.push_back({std::move(name), analyzer});
  // Read after the push, the size is the new field's identifier: 1 for the first field, 2 for the
  // second.
  return static_cast<FieldId>(text_.size());
}

Result<FieldId> Schema::add_text_field(std::string name, std::string_view analyzer) {
  auto kind = analyzer_by_name(analyzer);
  if (!kind) return fail(FtsError::invalid("unknown analyzer '" + std::string(analyzer) + "'"));
  return add_text_field(std::move(name), *kind);
}

Result<FieldId> Schema::field(std::string_view name) const {
  // The rowid is not in text_, so it is matched apart; callers that need a text field must still
  // check the identifier.
  if (name == kRowidField) return kRowid;
  for (size_t i = 0; i < text_.size(); ++i)
    if (text_[i].name == name) return static_cast<FieldId>(i + 1);
  return fail(FtsError::invalid("unknown field '" + std::string(name) + "'"));
}

}  // namespace quarn_fts
