#include "quarn_core/vdbe/register.h"

#include <algorithm>
#include <cstring>

namespace quarn_core::vdbe {

namespace {

// Grows an owned buffer to hold `n` bytes: twice its capacity, the new
// length or 8 bytes, whichever is largest.
template <class Buf>
void reserve_for(Buf& b, size_t n) {
  if (b.capacity() < n) b.reserve(std::max({b.capacity() * 2, n, size_t{8}}));
}

}  // namespace

Result<ValueRef> Register::get_value_other() const {
  switch (v_.index()) {
    case 2: {
      const auto& r = *std::get<2>(v_);
      if (r.is_invalidated()) return Err(TolveError::internal("record register holds an invalidated record"));
      return r.as_blob_ref();
    }
    default: break;
  }
  return Err(TolveError::internal("register holds unexpected value: " + debug()));
}

void Register::set_value(Value v) {
  if (auto* cur = std::get_if<0>(&v_)) {
    *cur = std::move(v);
  } else {
    v_.emplace<0>(std::move(v));
  }
}

// NULL and a number own nothing, and neither does the Value holding one
// of them: such a Value is made over by a new one in its place, without
// the variant's visit to destroy what it held (nothing) that an assignment
// or an emplace makes. A reset leaves every register NULL or a number, and
// a statement run once per row stores a number or NULL into most of them.
namespace {
[[gnu::always_inline]] inline void remake(Value* cur, Value v) { ::new (static_cast<void*>(cur)) Value(std::move(v)); }
}  // namespace

void Register::set_null() {
  if (auto* cur = std::get_if<0>(&v_)) {
    if (cur->is_null()) return;
    if (cur->is_numeric()) return remake(cur, Value());
    *cur = Value();
  } else {
    v_.emplace<0>();
  }
}

void Register::set_numeric_other(numeric::Numeric n) {
  if (auto* cur = std::get_if<0>(&v_)) {
    if (cur->is_null()) return remake(cur, Value::numeric(n));
    cur->set_numeric(n);
  } else {
    v_.emplace<0>(Value::numeric(n));
  }
}

void Register::set_ref_other(const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return set_null();
    case ValueRef::Kind::Numeric: return set_value(Value::numeric(v.as_numeric()));
    case ValueRef::Kind::Text: return set_text(v.as_text(), v.subtype());
    case ValueRef::Kind::Blob: return set_blob(v.as_blob());
  }
}
void Register::set_real(double d) { set_value(Value::real(d)); }

namespace {

// Moves `n` bytes that may overlap: up to 16 by two loads of either end
// before any store, longer ones by memmove. A scan's texts are mostly this
// short, and the library call costs more than the move.
[[gnu::always_inline]] inline void move_bytes(char* d, const char* from, size_t n) {
  if (n > 16) {
    std::memmove(d, from, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    const char a = from[0], b = from[n / 2], c = from[n - 1];
    d[0] = a;
    d[n / 2] = b;
    d[n - 1] = c;
  }
}

// set_text for a register that does not hold an owned text with room for
// the bytes: out of line, so that the common store keeps a small frame.
[[gnu::noinline]] void set_text_slow(Register& r, std::string_view bytes, TextSubtype subtype) {
  if (Value* cur = r.value_if_mut()) {
    if (cur->is_text()) {
      auto& t = cur->as_text_mut();
      if (auto* s = std::get_if<std::string>(&t.value)) {
        // Longer than the buffer: the bytes cannot be inside it.
        reserve_for(*s, bytes.size());
        s->assign(bytes);
        t.subtype = subtype;
        return;
      }
    } else if (cur->is_null()) {
      // Made in the NULL's place (NULL owns nothing): a statement run again
      // copies its texts into the registers its reset left NULL.
      ::new (static_cast<void*>(cur)) Value(Value::text(std::string(bytes), subtype));
      return;
    }
  }
  r.set_value(Value::text(std::string(bytes), subtype));
}

}  // namespace

void Register::set_text(std::string_view bytes, TextSubtype subtype) {
  if (auto* cur = std::get_if<0>(&v_); cur && cur->is_text()) [[likely]] {
    auto& t = cur->as_text_mut();
    if (auto* s = std::get_if<std::string>(&t.value); s && bytes.size() <= s->capacity()) [[likely]] {
      // Into the buffer it has, without the general assign's checks: a
      // scan stores a text of about the same size row after row. The
      // bytes may be this text's own, hence the move.
      const size_t n = bytes.size();
      s->resize_and_overwrite(n, [&](char* d, size_t) {
        move_bytes(d, bytes.data(), n);
        return n;
      });
      t.subtype = subtype;
      return;
    }
  }
  set_text_slow(*this, bytes, subtype);
}

void Register::set_blob(std::span<const uint8_t> bytes) {
  if (auto* cur = std::get_if<0>(&v_); cur && cur->is_blob()) {
    auto& b = cur->as_blob_mut();
    const size_t n = bytes.size();
    if (n <= b.capacity()) {
      // As a text: in place, in one move (the general assign moves the
      // bytes in two parts when the blob grows). Growing within the
      // buffer, the bytes cannot lie past the old end.
      b.resize(n);
      if (n) std::memmove(b.data(), bytes.data(), n);
      return;
    }
    reserve_for(b, n);
    b.assign(bytes.begin(), bytes.end());
    return;
  }
  if (Value* cur = std::get_if<0>(&v_); cur && cur->is_null()) {
    ::new (static_cast<void*>(cur)) Value(Value::blob(bytes));
    return;
  }
  set_value(Value::blob(bytes));
}

Result<Register> Register::clone() const {
  switch (v_.index()) {
    case 0: return Register(std::get<0>(v_));
    case 1: return Register(QTRY(std::get<1>(v_).try_clone()));
    default: break;
  }
  return Register(*std::get<2>(v_));
}

Result<void> Register::copy_from(const Register& src) {
  if (this == &src) return {};
  if (const Value* v = src.value_if()) {
    // Numbers, the commonest copies, go in place without building a Value.
    if (v->is_numeric()) {
      set_numeric(v->as_numeric());
    } else if (v->is_null()) {
      set_null();
    } else if (v->is_text()) {
      set_text(v->as_text().as_str(), v->as_text().subtype);
    } else if (v->is_blob()) {
      set_blob(v->as_blob());
    } else {
      set_value(*v);
    }
    return {};
  }
  if (src.is_record() && is_record()) {
    // Into this register's box (the copy of the bytes is made first).
    record_mut() = src.record();
    return {};
  }
  *this = QTRY(src.clone());
  return {};
}

bool Register::same_as(const Register& o) const {
  if (v_.index() != o.v_.index()) return false;
  switch (v_.index()) {
    case 0: {
      const Value& a = std::get<0>(v_);
      const Value& b = std::get<0>(o.v_);
      // Kinds differ for 1 and 1.0, which the value order calls equal.
      return a.kind() == b.kind() && a.is_integer() == b.is_integer() && a == b;
    }
    case 2: return *std::get<2>(v_) == *std::get<2>(o.v_);
    default: break;
  }
  // Aggregate states are not compared: a step always changes them.
  return false;
}

std::string Register::debug() const {
  switch (v_.index()) {
    case 0: return "Value(" + std::get<0>(v_).debug() + ")";
    case 1: return "Aggregate(" + std::get<1>(v_).debug() + ")";
    default: break;
  }
  return "Record(" + std::get<2>(v_)->debug() + ")";
}

Result<Value> register_to_value(const Register& r) {
  if (const Value* v = r.value_if()) {
    // A value handed out outlives the run: a text the run only borrowed (a
    // bound parameter lent to its registers, a program's constant) becomes
    // the caller's own. Copying an owned text costs the same.
    if (v->is_text()) return Value::text(std::string(v->as_text().as_str()), v->as_text().subtype);
    return *v;
  }
  return QTRY(r.get_value()).to_owned();
}

}  // namespace quarn_core::vdbe
