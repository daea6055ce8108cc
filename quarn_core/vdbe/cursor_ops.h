#pragma once
// What the cursor and row instructions share: the key of a seek, the seek
// engine (its progress lives in the program state's seek slot, so that the
// instruction that started a seek continues it after I/O), and register
// runs viewed as key values without copying them.
#include <array>
#include <atomic>
#include <cstddef>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/seek.h"
#include "quarn_core/value.h"
#include "quarn_core/value_ref.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::vdbe {

// On, a Column that finishes a deferred seek keeps its progress on the
// stack unless it waits for I/O; off, it always goes through the progress
// slot as a resumed one does (the tests compare the two roads).
inline std::atomic<bool> column_deferred_fast_enabled{true};

// A key as a run of registers, or as the packed record in one register.
struct OpSeekKey {
  bool record = false;
  size_t reg = 0;
  size_t count = 0;  // unpacked only
};

// Key values viewed in place; short keys need no allocation. The inline
// slots are left unwritten until used: a key is built per row, usually of
// one or two values.
class KeyRefs {
 public:
  KeyRefs() = default;
  KeyRefs(const KeyRefs&) = delete;
  KeyRefs& operator=(const KeyRefs&) = delete;
  void clear() {
    n_ = 0;
    heap_.clear();
  }
  // In line while the inline slots last: a key is built per seek.
  [[gnu::always_inline]] void push_back(ValueRef v) {
    if (n_ < kInline) [[likely]] {
      ::new (static_cast<void*>(raw_ + n_ * sizeof(ValueRef))) ValueRef(v);
      ++n_;
      return;
    }
    push_back_heap(v);
  }
  // Room for `count` values, written by the caller in place of what the
  // list held: a key filled so keeps its count out of memory while it is
  // built.
  [[gnu::always_inline]] ValueRef* fill(size_t count) {
    n_ = count;
    if (count <= kInline) [[likely]] return std::launder(reinterpret_cast<ValueRef*>(raw_));
    return fill_heap(count);
  }
  operator std::span<const ValueRef>() const {  // NOLINT: a view
    return n_ <= kInline ? std::span<const ValueRef>(inline_data(), n_) : std::span<const ValueRef>(heap_);
  }
  size_t size() const { return n_; }

 private:
  [[gnu::noinline]] ValueRef* fill_heap(size_t count) {
    heap_.assign(count, ValueRef());
    return heap_.data();
  }
  [[gnu::noinline]] void push_back_heap(ValueRef v) {
    if (heap_.empty()) heap_.assign(inline_data(), inline_data() + kInline);
    heap_.push_back(v);
    ++n_;
  }
  static constexpr size_t kInline = 8;
  const ValueRef* inline_data() const { return std::launder(reinterpret_cast<const ValueRef*>(raw_)); }
  static_assert(std::is_trivially_copyable_v<ValueRef> && std::is_trivially_destructible_v<ValueRef>);
  alignas(ValueRef) unsigned char raw_[kInline * sizeof(ValueRef)];
  std::vector<ValueRef> heap_;
  size_t n_ = 0;
};

// Registers [start, start + count) as values (a record register as its
// payload blob; an aggregate state is an internal error). In line: an
// index seek by registers reads its key so once per row, where a call and
// its answer cost as much as the reads.
[[gnu::always_inline]] inline Result<void> register_refs(ProgramState& s, size_t start, size_t count, KeyRefs& out) {
  const Register* regs = QTRY(s.reg_range(start, count));
  out.clear();
  ValueRef* to = out.fill(count);
  for (size_t i = 0; i < count; ++i) {
    // Numbers and texts, the usual keys, are read in place.
    if (const Value* v = regs[i].value_if(); v && v->is_numeric()) {
      to[i] = ValueRef::numeric(v->as_numeric());
    } else if (v && v->is_text()) {
      const Text& t = v->as_text();
      to[i] = ValueRef::text(t.as_str(), t.subtype);
    } else {
      auto r = regs[i].get_value();
      if (!r) [[unlikely]] {
        out.clear();
        return std::unexpected(std::move(r).error());
      }
      to[i] = *r;
    }
  }
  return {};
}

// Positions a B-tree cursor by key: found (the cursor stands on a match),
// not found, or I/O pending (the progress stays in the seek slot). A table
// cursor takes one register, converted to an integer rowid with the
// operator adjusted for reals and texts.
io::IOStep<bool> seek_internal(ProgramState& s, OpSeekKey key, size_t cursor_id, bool is_index, SeekOp op);

// Column `column` of a record; none when the header ends before it (a row
// written before the column was added). Damaged records are errors.
Result<std::optional<ValueRef>> record_column(const ImmutableRecord& rec, size_t column);

// The integer a value stands for in a rowid seek: reals truncate toward
// zero and saturate at the 64-bit ends; NULL and non-numbers give 0.
int64_t extract_int_value(const Value& v);

}  // namespace quarn_core::vdbe
