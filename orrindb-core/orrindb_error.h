#pragma once
// The one error type of the grain model and the memory layers above it:
// twelve variants, each displayed behind a fixed code so that every failure a
// user sees names its area and number.
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "orrindb-core/hash.h"

namespace orrindb_core {

class OrrinDbError {
 public:
  // Declaration order is the variant number.
  enum class Kind : uint8_t {
    GrainNotFound,
    Format,
    Validation,
    Serialization,
    ToolRenderUnsupported,
    Storage,
    AlreadySuperseded,
    Crypto,
    AccumulateRetryExhausted,
    AccumulateInternal,
    AccumulateBackpressure,
    Internal,
  };
  static constexpr int kVariantCount = 12;

  static OrrinDbError grain_not_found(const Hash& h) { return OrrinDbError(Kind::GrainNotFound, h); }
  static OrrinDbError format(std::string t) { return OrrinDbError(Kind::Format, std::move(t)); }
  static OrrinDbError validation(std::string t) { return OrrinDbError(Kind::Validation, std::move(t)); }
  static OrrinDbError serialization(std::string t) { return OrrinDbError(Kind::Serialization, std::move(t)); }
  static OrrinDbError tool_render_unsupported(std::string t) {
    return OrrinDbError(Kind::ToolRenderUnsupported, std::move(t));
  }
  static OrrinDbError storage(std::string t) { return OrrinDbError(Kind::Storage, std::move(t)); }
  static OrrinDbError already_superseded(const Hash& h) { return OrrinDbError(Kind::AlreadySuperseded, h); }
  static OrrinDbError crypto(std::string t) { return OrrinDbError(Kind::Crypto, std::move(t)); }
  static OrrinDbError accumulate_retry_exhausted() { return OrrinDbError(Kind::AccumulateRetryExhausted); }
  static OrrinDbError accumulate_internal(std::string t) {
    return OrrinDbError(Kind::AccumulateInternal, std::move(t));
  }
  static OrrinDbError accumulate_backpressure() { return OrrinDbError(Kind::AccumulateBackpressure); }
  static OrrinDbError internal(std::string t) { return OrrinDbError(Kind::Internal, std::move(t)); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The carried text; "" for the variants that carry a hash or nothing.
  std::string_view text() const { return text_; }
  // The carried hash (GrainNotFound, AlreadySuperseded); all zero otherwise.
  const Hash& hash() const { return hash_; }

  // Display: code, message and payload, for example "FMT-E001: format error: ...".
  std::string to_string() const;

  friend bool operator==(const OrrinDbError&, const OrrinDbError&) = default;

 private:
  explicit OrrinDbError(Kind k) : kind_(k) {}
  OrrinDbError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  OrrinDbError(Kind k, const Hash& h) : kind_(k), hash_(h) {}

  Kind kind_;
  std::string text_;
  Hash hash_;
};

std::ostream& operator<<(std::ostream& os, const OrrinDbError& e);

template <class T>
using Result = std::expected<T, OrrinDbError>;

inline std::unexpected<OrrinDbError> Err(OrrinDbError e) { return std::unexpected<OrrinDbError>(std::move(e)); }
inline std::unexpected<OrrinDbError> format_error(std::string text) {
  return Err(OrrinDbError::format(std::move(text)));
}

}  // namespace orrindb_core
