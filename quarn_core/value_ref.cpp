/*
 * Implements what a borrowed value does beyond reading its fields: copying itself into an owned
 * Value, ordering, and rendering as text. Each operation switches on the kind, which also says
 * whether the union holds a number or a byte view. Value's comparison operators go through the
 * ordering here, so a change to it reaches owned values too. The two display forms differ only for
 * NULL and reals.
 */
#include "quarn_core/value_ref.h"

#include <cstring>

#include "quarn_core/debug_text.h"
#include "quarn_core/numeric/format_float.h"
#include "quarn_core/numeric/non_nan.h"
#include "quarn_core/value.h"

namespace quarn_core::types {

ValueRef ValueRef::real(double d) {
  auto f = numeric::NonNan::make(d);
  if (!f) return ValueRef();
  return from_float(*f);
}

Value ValueRef::to_owned() const {
  switch (kind_) {
    case Kind::Null: return Value();
    case Kind::Numeric: return Value::numeric(num_);
    case Kind::Text: return Value::text(std::string(as_text()), sub_);
    case Kind::Blob: return Value::blob(as_blob());
  }
  return Value();
}

// The common prefix decides first, by unsigned bytes, then the length. For "ab" against "abc", two
// bytes compare equal and 2 < 3 makes the first one less. An empty side skips memcmp, since an
// empty view may hold a null pointer.
std::weak_ordering compare_bytes(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c < 0) return std::weak_ordering::less;
  if (c > 0) return std::weak_ordering::greater;
  if (a.size() < b.size()) return std::weak_ordering::less;
  if (a.size() > b.size()) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Different kinds are ranked by their position in the Kind enum, so reordering that enum would
// change how values sort. The integer 5 against the text "1" compares 1 with 2 and is less,
// whatever the contents. Subtypes play no part: JSON and plain text with the same bytes are equal.
std::weak_ordering operator<=>(const ValueRef& a, const ValueRef& b) {
  if (a.kind_ != b.kind_) {
    return static_cast<uint8_t>(a.kind_) < static_cast<uint8_t>(b.kind_) ? std::weak_ordering::less
                                                                         : std::weak_ordering::greater;
  }
  switch (a.kind_) {
    case ValueRef::Kind::Null: return std::weak_ordering::equivalent;
    case ValueRef::Kind::Numeric: return a.num_ <=> b.num_;
    // as_text serves blobs as well, because both kinds keep their bytes in the same union member.
    case ValueRef::Kind::Text:
    case ValueRef::Kind::Blob: return compare_bytes(a.as_text(), b.as_text());
  }
  return std::weak_ordering::equivalent;
}

std::string ValueRef::to_string() const {
  switch (kind_) {
    case Kind::Null: return {};
    case Kind::Numeric:
      if (num_.is_integer()) return std::to_string(num_.as_integer());
      return numeric::format_float(num_.as_float().get());
    case Kind::Text: return std::string(as_text());
    case Kind::Blob: return utf8_lossy(as_text());
  }
  return {};
}

std::string ValueRef::display_text() const {
  switch (kind_) {
    case Kind::Null: return "NULL";
    case Kind::Numeric:
      if (num_.is_integer()) return std::to_string(num_.as_integer());
      return numeric::format_shortest(num_.as_float().get());
    case Kind::Text: return std::string(as_text());
    case Kind::Blob: return utf8_lossy(as_text());
  }
  return {};
}

namespace {
std::string debug_byte_list(std::span<const uint8_t> b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  out += "]";
  return out;
}
}  // namespace

std::string ValueRef::debug() const {
  switch (kind_) {
    case Kind::Null: return "Null";
    case Kind::Numeric:
      if (num_.is_integer()) return "Integer(" + std::to_string(num_.as_integer()) + ")";
      return "Float(" + numeric::format_shortest(num_.as_float().get()) + ")";
    case Kind::Text: {
      std::string_view t = as_text();
      bool truncated = false;
      // The strict test guarantees that t[256], the first byte to be dropped, exists. If a
      // three-byte character fills bytes 255 to 257, t[256] is a continuation byte, so the cut
      // steps back to 255 and the whole character is left out.
      if (t.size() > 256) {
        size_t cut = 256;
        // back to a character boundary: never end inside a UTF-8 sequence
        while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
        t = t.substr(0, cut);
        truncated = true;
      }
      return "Text { data: " + debug_quote(t) + ", truncated: " + (truncated ? "true" : "false") + " }";
    }
    case Kind::Blob: {
      auto b = as_blob();
      // Decided before the view is shortened, both because the size afterwards no longer tells and
      // because first(32) requires at least 32 bytes.
      bool truncated = b.size() > 32;
      if (truncated) b = b.first(32);
      return "Blob { data: " + debug_byte_list(b) + ", truncated: " + (truncated ? "true" : "false") + " }";
    }
  }
  return {};
}

}  // namespace quarn_core::types
