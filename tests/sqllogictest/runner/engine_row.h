/*
 * Adapts a vector of engine values to the row interface the runner reads, casting or formatting a
 * value when a column is asked for in another form.
 */
#pragma once
// A result row of the engine, read through the engine's own conversions.
#include <string>
#include <vector>

#include "quarn_core/value.h"
#include "tests/sqllogictest/runner/backend.h"

namespace slt {

// Refers to the caller's vector, which must outlive the row and stay unchanged while it is read.
// Indexes are not checked.
class EngineRow final : public Row {
 public:
  explicit EngineRow(const std::vector<quarn_core::Value>& values) : values_(values) {}
  size_t size() const override { return values_.size(); }
  ValueKind kind(size_t i) const override {
    using K = quarn_core::Value::Kind;
    const quarn_core::Value& v = values_[i];
    switch (v.kind()) {
      case K::Null: return ValueKind::Null;
      // The engine has one numeric kind, so integer and real are told apart here.
      case K::Numeric: return v.is_integer() ? ValueKind::Integer : ValueKind::Real;
      case K::Text: return ValueKind::Text;
      case K::Blob: return ValueKind::Blob;
    }
    return ValueKind::Null;
  }
  int64_t as_int(size_t i) const override {
    const quarn_core::Value v = values_[i].exec_cast("INTEGER");
    // A cast that gives no integer reads as 0.
    return v.is_integer() ? v.as_integer() : 0;
  }
  double as_real(size_t i) const override {
    const quarn_core::Value v = values_[i].exec_cast("REAL");
    return v.kind() == quarn_core::Value::Kind::Numeric ? v.as_float() : 0.0;
  }
  std::string_view as_text(size_t i) const override {
    const quarn_core::Value& v = values_[i];
    if (v.kind() == quarn_core::Value::Kind::Null) return {};
    if (v.kind() == quarn_core::Value::Kind::Blob) {
      const auto& b = v.as_blob();
      return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    }
    // Text and numbers share this buffer, so a view ends when another such column is read as text;
    // blob views are unaffected.
    text_ = v.to_string();
    return text_;
  }

 private:
  const std::vector<quarn_core::Value>& values_;
  mutable std::string text_;
};

}  // namespace slt
