/*
 * Implements the SQL array functions. Most of them decode their input into a vector of values with
 * read_array, work on that, and encode an array result again with values_to_record_blob; an input
 * read_array cannot decode gives NULL. Searches for a single element walk a stored blob in place
 * instead of decoding all of it. Positions are 1-based throughout.
 */
#include "quarn_core/functions/array_functions.h"

#include <algorithm>
#include <set>

#include "quarn_core/functions/array_value.h"
#include "quarn_core/functions/text_functions.h"
#include "quarn_core/json/utf8.h"
#include "quarn_core/numeric/non_nan.h"

namespace quarn_core::functions {

namespace {

// Lets std::set hold values. Membership then means that neither value orders before the other
// under <=>.
struct ValueLess {
  bool operator()(const Value& a, const Value& b) const { return (a <=> b) < 0; }
};

// The text of an element for array_to_string.
void append_element_text(std::string& out, const ValueRef& v, bool stored) {
  // Reals from a stored blob array are written in their shortest round-trip form; elements of
  // arrays given in another form use the general text conversion.
  if (v.is_float() && stored) {
    out += numeric::format_shortest(v.as_float());
    return;
  }
  append_text_form(out, v);
}

}  // namespace

// A NULL array counts as empty, so appending to it gives a one-element array. An argument that is
// present but not readable as an array gives NULL.
Result<Value> exec_array_append(const ValueRef& array, const ValueRef& v) {
  std::vector<Value> elems;
  if (!array.is_null()) {
    auto a = read_array(array);
    if (!a) return Value();
    elems = std::move(*a);
  }
  elems.push_back(v.to_owned());
  return values_to_record_blob(elems);
}

Result<Value> exec_array_prepend(const ValueRef& array, const ValueRef& v) {
  std::vector<Value> elems{v.to_owned()};
  if (!array.is_null()) {
    auto a = read_array(array);
    if (!a) return Value();
    elems.insert(elems.end(), std::make_move_iterator(a->begin()), std::make_move_iterator(a->end()));
  }
  return values_to_record_blob(elems);
}

Result<Value> exec_array_cat(const ValueRef& a, const ValueRef& b) {
  auto x = read_array(a);
  if (!x) return Value();
  auto y = read_array(b);
  if (!y) return Value();
  x->insert(x->end(), std::make_move_iterator(y->begin()), std::make_move_iterator(y->end()));
  return values_to_record_blob(*x);
}

Result<Value> exec_array_remove(const ValueRef& array, const ValueRef& v) {
  auto a = read_array(array);
  if (!a) return Value();
  std::erase_if(*a, [&](const Value& e) { return e.as_ref() == v; });
  return values_to_record_blob(*a);
}

Value exec_array_contains(const ValueRef& array, const ValueRef& v) {
  if (array.is_blob()) {
    bool found = false;
    // The callback returns true at a match, and the result depends on the walk ending there,
    // because a later element would overwrite found.
    visit_stored_elements(array.as_blob(), [&](const ValueRef& e) { return found = (e == v); });
    return Value::integer(found);
  }
  auto a = read_array(array);
  if (!a) return Value();
  return Value::integer(std::any_of(a->begin(), a->end(), [&](const Value& e) { return e.as_ref() == v; }));
}

Value exec_array_position(const ValueRef& array, const ValueRef& v) {
  if (array.is_blob()) {
    int64_t pos = 0;
    bool found = false;
    bool ok = visit_stored_elements(array.as_blob(), [&](const ValueRef& e) {
      // Counted before the comparison, so the first element has position 1.
      ++pos;
      return found = (e == v);
    });
    if (!found && !ok) return Value();
    return found ? Value::integer(pos) : Value();
  }
  auto a = read_array(array);
  if (!a) return Value();
  for (size_t i = 0; i < a->size(); ++i)
    if ((*a)[i].as_ref() == v) return Value::integer(static_cast<int64_t>(i) + 1);
  return Value();
}

// Both bounds are inclusive. The start is raised to at least 1 and the end held within 0..n, so 2
// to 9 on five elements returns elements 2 to 5. A non-integer start means 1, a non-integer end
// means 0, and a start past the end gives an empty array, not NULL.
Result<Value> exec_array_slice(const ValueRef& array, const ValueRef& start, const ValueRef& end) {
  auto a = read_array(array);
  if (!a) return Value();
  const int64_t n = static_cast<int64_t>(a->size());
  int64_t from = start.is_integer() ? std::max<int64_t>(start.as_integer(), 1) : 1;
  int64_t to = end.is_integer() ? std::min(std::max<int64_t>(end.as_integer(), 0), n) : 0;
  std::vector<Value> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(std::move((*a)[static_cast<size_t>(i - 1)]));
  return values_to_record_blob(out);
}

Result<Value> exec_string_to_array(const ValueRef& text, const ValueRef& delimiter, const ValueRef* null_marker) {
  if (text.is_null()) return Value();
  TextForm t(text);
  std::optional<TextForm> marker;
  if (null_marker && !null_marker->is_null()) marker.emplace(*null_marker);
  // The fields are views into the text held by t, which must outlive them until the copies are
  // made below.
  std::vector<std::string_view> fields;
  std::string_view s = t.view();
  // A NULL delimiter splits into single UTF-8 characters. A byte that begins no valid sequence
  // becomes a field of its own, which also keeps the loop advancing.
  if (delimiter.is_null()) {
    for (size_t i = 0; i < s.size();) {
      size_t n = json::utf8_sequence_length(s, i);
      if (n == 0) n = 1;
      fields.push_back(s.substr(i, n));
      i += n;
    }
  } else {
    TextForm d(delimiter);
    std::string_view del = d.view();
    // An empty delimiter leaves the text whole. Searching for it would match at pos each time
    // without moving on, and the loop would not end.
    if (del.empty()) {
      fields.push_back(s);
    } else {
      size_t pos = 0;
      for (size_t hit; (hit = s.find(del, pos)) != std::string_view::npos; pos = hit + del.size())
        fields.push_back(s.substr(pos, hit - pos));
      // The rest after the last delimiter is a field even when empty: 'a,b,' split at ',' gives
      // 'a', 'b' and ''.
      fields.push_back(s.substr(pos));
    }
  }
  std::vector<Value> out;
  out.reserve(fields.size());
  for (std::string_view p : fields) {
    if (marker && p == marker->view()) out.emplace_back();
    else out.push_back(Value::text(std::string(p)));
  }
  return values_to_record_blob(out);
}

Value exec_array_to_string(const ValueRef& array, const ValueRef& delimiter, const ValueRef* null_marker) {
  if (array.is_null() || delimiter.is_null()) return Value();
  TextForm del(delimiter);
  std::optional<TextForm> marker;
  if (null_marker && !null_marker->is_null()) marker.emplace(*null_marker);
  auto a = read_array(array);
  if (!a) return Value();
  const bool stored = array.is_blob();
  std::string out;
  bool first = true;
  for (const Value& e : *a) {
    // Without a marker a NULL element disappears together with its delimiter: 1, NULL, 3 gives
    // '1,3', while marker 'x' gives '1,x,3'. This is why first is a flag and not a test of the
    // index.
    if (e.is_null() && !marker) continue;
    if (!first) out.append(del.view());
    first = false;
    if (e.is_null()) out.append(marker->view());
    else append_element_text(out, e.as_ref(), stored);
  }
  return Value::text(std::move(out));
}

Value exec_array_overlap(const ValueRef& a, const ValueRef& b) {
  auto x = read_array(a);
  if (!x) return Value();
  auto y = read_array(b);
  if (!y) return Value();
  std::set<Value, ValueLess> set(std::make_move_iterator(x->begin()), std::make_move_iterator(x->end()));
  return Value::integer(std::any_of(y->begin(), y->end(), [&](const Value& e) { return set.count(e) > 0; }));
}

// Asks whether each element of b occurs in a. Repeats in b need no matching repeats in a, and an
// empty b gives 1.
Value exec_array_contains_all(const ValueRef& a, const ValueRef& b) {
  auto x = read_array(a);
  if (!x) return Value();
  auto y = read_array(b);
  if (!y) return Value();
  std::set<Value, ValueLess> set(std::make_move_iterator(x->begin()), std::make_move_iterator(x->end()));
  return Value::integer(std::all_of(y->begin(), y->end(), [&](const Value& e) { return set.count(e) > 0; }));
}

Value exec_array_length(const ValueRef& array, const ValueRef* dimension) {
  // Without a dimension argument the outermost length is meant; a dimension that is not an integer
  // is passed on as 0.
  int64_t dim = !dimension ? 1 : (dimension->is_integer() ? dimension->as_integer() : 0);
  auto n = compute_array_length_at_dim(array, dim);
  return n ? Value::integer(*n) : Value();
}

}  // namespace quarn_core::functions
