// Path navigation over a JSONB value and the search, replace and delete
// operations at the end of a walk. Edits splice bytes into the one array and
// then rewrite the header of every container on the path, innermost first.
#include <fmt/core.h>

#include "quarn_core/json/jsonb.h"

namespace quarn_core::json {

namespace {

TolveError perr(std::string m) { return TolveError::parse(std::move(m)); }

// One element's extent, checked against a limit.
struct Extent {
  JsonbHeader h;
  size_t start;
  size_t payload;
  size_t end;
};

// Decodes the element at pos and requires it to end by the limit, itself cut to the data size. A
// failure here means damage and does not set the walker's missed flag.
Result<Extent> extent(const std::vector<uint8_t>& d, size_t pos, size_t limit) {
  auto [h, hl] = QTRY(JsonbHeader::from_slice(d, pos));
  uint64_t ps = static_cast<uint64_t>(pos) + hl;
  if (limit > d.size()) limit = d.size();
  if (ps > limit || h.payload_size > limit - ps) return Err(perr("malformed JSON"));
  return Extent{h, pos, static_cast<size_t>(ps), static_cast<size_t>(ps + h.payload_size)};
}

std::string_view content(const std::vector<uint8_t>& d, const Extent& e) {
  return std::string_view(reinterpret_cast<const char*>(d.data() + e.payload), e.end - e.payload);
}

// TEXT and TEXTRAW hold their characters as they are; the other two text
// types hold escapes.
bool compare(const std::vector<uint8_t>& d, const Extent& key, const PathElement& label) {
  std::string_view k = content(d, key);
  bool raw = key.h.element_type == ElementType::Text || key.h.element_type == ElementType::TextRaw;
  if (label.quoted) {
    std::string l = unescape_string(label.label());
    return raw ? k == l : unescape_string(k) == l;
  }
  return raw ? k == label.label() : unescape_string(k) == label.label();
}

// Walks one path over j and edits it as it goes. cur is the element reached so far, and w collects
// the target and the enclosing containers. Container headers are not resized during the walk; the
// inserted counts record what they still lack.
struct Walker {
  Jsonb& j;
  PathWalk w;
  size_t cur = 0;
  // True while cur is the 0x0C byte this walk created. It separates that byte from an empty object
  // that was already stored, which index_step must not turn into an array.
  bool cur_is_placeholder = false;
  // Undo log: insertions (pos, len) and placeholder conversions (pos, len 0).
  std::vector<std::pair<size_t, size_t>> undo;

  // Set when the walk stopped because the path leads nowhere in its mode,
  // as opposed to a damaged value.
  bool missed = false;

  std::vector<uint8_t>& d() { return j.data_mut(); }
  TolveError miss(std::string m) {
    missed = true;
    return perr(std::move(m));
  }

  void insert(size_t pos, std::span<const uint8_t> bytes) {
    d().insert(d().begin() + pos, bytes.begin(), bytes.end());
    undo.emplace_back(pos, bytes.size());
    // The bytes count for every container entered so far, so a container must be entered before
    // something is put into it. Earlier header positions stay valid because insertions happen
    // after them.
    for (auto& n : w.inserted) n += static_cast<int64_t>(bytes.size());
  }

  void enter(size_t container) {
    w.containers.push_back(container);
    w.inserted.push_back(0);
  }

  void rollback() {
    // Newest first, because each position was recorded with the earlier insertions already in
    // place. Length 0 marks a byte that index_step changed from 0x0C to 0x0B, and changing it back
    // moves nothing.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      if (it->second == 0) {
        d()[it->first] = 0x0C;
      } else {
        d().erase(d().begin() + it->first, d().begin() + it->first + it->second);
      }
    }
    undo.clear();
  }

  std::vector<uint8_t> key_element(const PathElement& label) {
    // A quoted label is stored decoded as TEXTRAW, an unquoted one as it stands as TEXT, which
    // matches how compare reads them back.
    std::string text = label.quoted ? unescape_string(label.label()) : std::string(label.label());
    Jsonb k;
    auto hl = k.write_element_header(0, label.quoted ? ElementType::TextRaw : ElementType::Text,
                                     text.size(), false);
    (void)hl;
    auto bytes = std::move(k).into_bytes();
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
  }

  // Finds the member labelled `label` in the object `obj`; yields the key's
  // extent, or nothing.
  Result<std::optional<std::pair<Extent, Extent>>> find_member(const Extent& obj, const PathElement& label) {
    // Scans in stored order and yields key and value extents of the first match, so a later
    // duplicate key is not reached. Damage returns a plain error, not a miss.
    size_t p = obj.payload;
    while (p < obj.end) {
      Extent k = QTRY(extent(d(), p, obj.end));
      if (!is_text_type(k.h.element_type)) return Err(perr("Key should be string"));
      if (k.end >= obj.end) return Err(perr("malformed JSON"));
      Extent v = QTRY(extent(d(), k.end, obj.end));
      if (compare(d(), k, label)) return std::optional{std::pair{k, v}};
      p = v.end;
    }
    return std::optional<std::pair<Extent, Extent>>{};
  }

  // Selects or creates element `idx` of the array at `cur`.
  Result<void> array_step(const std::optional<int32_t>& idx, PathMode mode, bool member_negative_msg) {
    // The callers have made sure that cur is an array. All element starts are gathered first,
    // since a negative index and an append both need the element count.
    Extent a = QTRY(extent(d(), cur, d().size()));
    std::vector<size_t> starts;
    for (size_t p = a.payload; p < a.end;) {
      Extent e = QTRY(extent(d(), p, a.end));
      starts.push_back(p);
      p = e.end;
    }
    size_t n = starts.size();
    auto append_placeholder = [&]() {
      enter(cur);
      // The placeholder is an empty object of one byte. A following key step can fill it, a
      // following index step can make it an array, and a replace at the end of the walk overwrites
      // it.
      static constexpr uint8_t kPh[] = {0x0C};
      insert(a.end, kPh);
      w.target = a.end;
      w.in_array = true;
      w.key_pos.reset();
      cur = a.end;
      cur_is_placeholder = true;
    };
    auto select = [&](size_t k) {
      enter(cur);
      w.target = starts[k];
      w.in_array = true;
      w.key_pos.reset();
      cur = starts[k];
      cur_is_placeholder = false;
    };
    // No number means the place after the last element, where a lookup can find nothing.
    if (!idx) {
      if (mode == PathMode::Lookup) return Err(miss("Cant insert"));
      append_placeholder();
      return {};
    }
    int64_t i = *idx;
    // Insert never writes over an existing element, and a negative index
    // only ever names an existing one.
    if (i < 0 && mode == PathMode::Insert) return Err(miss("Not found!"));
    if (i < 0) {
      // Negative indexes count from the end: with 3 elements, -1 selects element 2, while -4 gives
      // -1 and is a miss.
      int64_t k = static_cast<int64_t>(n) + i;
      if (k < 0) {
        if (member_negative_msg)
          return Err(miss(fmt::format("ERROR: Element at negative index {} not found", i)));
        return Err(miss("Element with negative index not found"));
      }
      select(static_cast<size_t>(k));
      return {};
    }
    if (static_cast<size_t>(i) < n && mode != PathMode::Insert) {
      select(static_cast<size_t>(i));
      return {};
    }
    // Appending works at exactly the element count, so no gap arises: with 3 elements, index 3
    // appends and 4 is a miss. Insert on an existing index also falls through to the miss.
    if (static_cast<size_t>(i) == n && mode != PathMode::Lookup) {
      append_placeholder();
      return {};
    }
    return Err(miss("Not found!"));
  }

  // Takes a key together with an index right after it, if there is one. Seeing both at once lets a
  // missing member be created directly as an array.
  Result<void> key_step(const PathElement& label, const PathElement* idx, PathMode mode) {
    Extent obj = QTRY(extent(d(), cur, d().size()));
    if (obj.h.element_type != ElementType::Object)
      return Err(miss(idx ? "Not an object" : "Looks like this is noop"));
    auto found = QTRY(find_member(obj, label));
    if (!idx) {
      if (found) {
        if (mode == PathMode::Insert) return Err(miss("Cant replace"));
        enter(cur);
        w.key_pos = found->first.start;
        w.target = found->second.start;
        w.in_array = false;
        cur = found->second.start;
        cur_is_placeholder = false;
        return {};
      }
      if (mode == PathMode::Lookup) return Err(miss("Mode does not allow insert cannot create new key!"));
      auto bytes = key_element(label);
      // The key's length is kept before the placeholder is added, as it gives the target's offset
      // from the old end of the object. For key a in an empty object, 0x17 0x61 0x0C goes in at 1
      // and the target is 3.
      size_t klen = bytes.size();
      bytes.push_back(0x0C);
      enter(cur);
      insert(obj.end, bytes);
      w.key_pos = obj.end;
      w.target = obj.end + klen;
      w.in_array = false;
      cur = w.target;
      cur_is_placeholder = true;
      return {};
    }
    if (found) {
      Extent v = found->second;
      if (v.h.element_type != ElementType::Array) return Err(miss("Should be array"));
      // The object is entered here and the array inside array_step, which keeps the containers
      // ordered from the outside in.
      enter(cur);
      cur = v.start;
      return array_step(idx->index, mode, true);
    }
    if (mode == PathMode::Lookup) return Err(miss("Not found"));
    // A new array can start only at index 0 or with an append.
    if (idx->index && *idx->index != 0) return Err(miss("cant create new arr with idx"));
    auto bytes = key_element(label);
    size_t klen = bytes.size();
    // 0x1B is an array whose size already counts the placeholder byte. That is why the array is
    // entered after the insertion: its inserted count must stay 0, or the byte would be counted
    // twice.
    bytes.push_back(0x1B);
    bytes.push_back(0x0C);
    enter(cur);
    insert(obj.end, bytes);
    enter(obj.end + klen);  // the new one-element array
    w.key_pos.reset();
    w.target = obj.end + klen + 1;
    w.in_array = true;
    cur = w.target;
    cur_is_placeholder = true;
    return {};
  }

  // Handles an index that follows another index, such as the second one in $[0][1]; an index after
  // the root or a key is consumed with that step.
  Result<void> index_step(const std::optional<int32_t>& idx, PathMode mode) {
    Extent e = QTRY(extent(d(), cur, d().size()));
    if (e.h.element_type == ElementType::Array) return array_step(idx, mode, false);
    // A placeholder made by an earlier step of this walk becomes an array
    // holding one new placeholder.
    if (cur_is_placeholder && e.h.element_type == ElementType::Object && e.h.payload_size == 0 &&
        (!idx || *idx == 0) && mode != PathMode::Lookup) {
      // Changes the type in place, leaving size 0. Unlike the array made in key_step, this one is
      // entered before its placeholder goes in, so the inserted count supplies the missing byte.
      d()[cur] = 0x0B;
      undo.emplace_back(cur, 0);
      enter(cur);
      static constexpr uint8_t kPh[] = {0x0C};
      insert(cur + 1, kPh);
      w.key_pos.reset();
      w.target = cur + 1;
      w.in_array = true;
      cur = cur + 1;
      return {};
    }
    return Err(miss("Root is not an array"));
  }

  Result<void> walk(const JsonPath& path, PathMode mode) {
    const auto& el = path.elements;
    size_t i = 0;
    while (i < el.size()) {
      const PathElement& e = el[i];
      const PathElement* idx = nullptr;
      size_t next = i + 1;
      if (e.kind != PathElement::Kind::ArrayIndex && next < el.size() &&
          el[next].kind == PathElement::Kind::ArrayIndex) {
        idx = &el[next];
        ++next;
      }
      bool last = next >= el.size();
      // The requested mode applies to the last step. Earlier steps of a writing walk use Upsert,
      // since Insert would refuse a parent that exists: inserting $.a.b into an object that has a
      // must pass through a and create b.
      PathMode m = last ? mode : (mode == PathMode::Lookup ? PathMode::Lookup : PathMode::Upsert);
      switch (e.kind) {
        case PathElement::Kind::Root:
          if (i != 0) return Err(miss("Not found"));
          // The root always exists: Insert cannot write there.
          if (!idx && m == PathMode::Insert) return Err(miss("Cant replace"));
          if (idx) {
            Extent r = QTRY(extent(d(), cur, d().size()));
            if (r.h.element_type != ElementType::Array) return Err(miss("Root is not an array"));
            QTRY_VOID(array_step(idx->index, m, false));
          }
          break;
        case PathElement::Kind::Key:
          QTRY_VOID(key_step(e, idx, m));
          break;
        case PathElement::Kind::ArrayIndex:
          QTRY_VOID(index_step(e.index, m));
          break;
        case PathElement::Kind::BracketKey:
          return Err(miss("Not found"));
      }
      i = next;
    }
    return {};
  }
};

}  // namespace

Result<PathWalk> Jsonb::navigate(const JsonPath& path, PathMode mode, bool& missed) {
  Walker wk{*this, PathWalk{}, 0, false, {}};
  auto r = wk.walk(path, mode);
  missed = wk.missed;
  if (!r) {
    // Covers misses and damage alike, so parents created by earlier steps vanish when a later step
    // fails.
    wk.rollback();
    return Err(std::move(r).error());
  }
  // After a walk that created elements, the container headers still hold their old sizes. The
  // replace operation settles them through update_parent_references.
  return std::move(wk.w);
}

Result<PathWalk> Jsonb::navigate_path(const JsonPath& path, PathMode mode) {
  bool missed = false;
  return navigate(path, mode, missed);
}

Result<std::optional<PathWalk>> Jsonb::find_path(const JsonPath& path, PathMode mode) {
  bool missed = false;
  auto r = navigate(path, mode, missed);
  if (r) return std::optional<PathWalk>(std::move(*r));
  if (missed) return std::optional<PathWalk>();
  return Err(std::move(r).error());
}

Result<void> Jsonb::update_parent_references(const PathWalk& walk, int64_t change) {
  int64_t growth = 0;
  // Innermost first, because a header that widens adds bytes to the containers around it, and
  // those lie earlier so their positions hold. If an array goes from 11 to 12 payload bytes, its
  // header grows by one and its parent gains two bytes in all.
  for (size_t k = walk.containers.size(); k-- > 0;) {
    size_t pos = walk.containers[k];
    auto [h, hl] = QTRY(read_header(pos));
    int64_t size = static_cast<int64_t>(h.payload_size) + walk.inserted[k] + change + growth;
    if (size < 0) return Err(TolveError::internal("negative container size"));
    size_t nl = QTRY(write_element_header(pos, h.element_type, static_cast<uint64_t>(size), true));
    growth += static_cast<int64_t>(nl) - static_cast<int64_t>(hl);
  }
  return {};
}

Result<void> check_edit_depth(const JsonPath& path, std::span<const uint8_t> value) {
  const auto too_deep = [] { return Err(TolveError::constraint("JSON nested too deep")); };
  // Each step below the root descends one level; the value lands at `depth`.
  const size_t depth = path.elements.empty() ? 0 : path.elements.size() - 1;
  if (depth > Jsonb::kMaxDepth) return too_deep();
  // Containers of the value: one enclosing end per open container.
  std::vector<size_t> open;
  // Visits the value's elements in stored order without recursion. The stack of open ends tells
  // how many containers surround the current position.
  for (size_t pos = 0; pos < value.size();) {
    while (!open.empty() && pos >= open.back()) open.pop_back();
    if (open.empty() && pos != 0) break;  // past the value's one element
    auto [h, hl] = QTRY(JsonbHeader::from_slice(value, pos));
    if (hl > value.size() - pos || h.payload_size > value.size() - pos - hl) return Err(perr("malformed JSON"));
    size_t end = pos + hl + static_cast<size_t>(h.payload_size);
    if (h.element_type == ElementType::Array || h.element_type == ElementType::Object) {
      // A container's children sit one level below it, so a container at the limit itself is
      // refused. With path $.a and the value [[1]], the outer array is at depth 1 and the inner
      // one at depth 2.
      if (depth + open.size() >= Jsonb::kMaxDepth) return too_deep();
      open.push_back(end);
      pos += hl;
    } else {
      pos = end;
    }
  }
  return {};
}

Result<void> Jsonb::execute(PathWalk walk, SearchOperation& op) const {
  Extent e = QTRY(extent(data_, walk.target, data_.size()));
  // Appends the whole element, header included, after whatever the result already holds.
  op.result.insert(op.result.end(), data_.begin() + e.start, data_.begin() + e.end);
  return {};
}

Result<void> Jsonb::execute(PathWalk walk, const ReplaceOperation& op) {
  Extent e = QTRY(extent(data_, walk.target, data_.size()));
  size_t old_len = e.end - e.start;
  std::vector<uint8_t> value(op.value.begin(), op.value.end());  // op.value may alias data_
  // The shared length is overwritten in place and only the difference is inserted or erased. The
  // container headers lie before the target, so their recorded positions survive the splice.
  if (value.size() >= old_len) {
    std::copy(value.begin(), value.begin() + old_len, data_.begin() + e.start);
    data_.insert(data_.begin() + e.end, value.begin() + old_len, value.end());
  } else {
    std::copy(value.begin(), value.end(), data_.begin() + e.start);
    data_.erase(data_.begin() + e.start + value.size(), data_.begin() + e.end);
  }
  return update_parent_references(walk, static_cast<int64_t>(value.size()) - static_cast<int64_t>(old_len));
}

Result<void> Jsonb::execute(PathWalk walk, DeleteOperation&) {
  // The root has no container to be removed from, so the whole value becomes a JSON null.
  if (walk.containers.empty()) {
    data_.assign(1, 0x00);
    return {};
  }
  Extent e = QTRY(extent(data_, walk.target, data_.size()));
  // Deleting a member removes its key too, while an array element goes alone. In 4C 17 61 13 31,
  // which is {"a":1}, bytes 1 to 4 go, the change is -4 and the header becomes 0C.
  size_t from = walk.in_array || !walk.key_pos ? e.start : *walk.key_pos;
  data_.erase(data_.begin() + from, data_.begin() + e.end);
  return update_parent_references(walk, -static_cast<int64_t>(e.end - from));
}

Result<void> Jsonb::operate_on_path(const JsonPath& path, SearchOperation& op) {
  auto w = QTRY(navigate_path(path, op.mode));
  return execute(std::move(w), op);
}

Result<void> Jsonb::operate_on_path(const JsonPath& path, ReplaceOperation& op) {
  // Must come before the walk: a walk that succeeds may already have created parents, and rollback
  // runs only for a walk that fails.
  QTRY_VOID(check_edit_depth(path, op.value));
  auto w = QTRY(navigate_path(path, op.mode));
  return execute(std::move(w), op);
}

Result<void> Jsonb::operate_on_path(const JsonPath& path, DeleteOperation& op) {
  // Deleting looks the path up and creates nothing, so a missing target is an error here and false
  // in the try form.
  auto w = QTRY(navigate_path(path, PathMode::Lookup));
  return execute(std::move(w), op);
}

Result<bool> Jsonb::try_operate_on_path(const JsonPath& path, SearchOperation& op) {
  auto w = QTRY(find_path(path, op.mode));
  if (!w) return false;
  QTRY_VOID(execute(std::move(*w), op));
  return true;
}

Result<bool> Jsonb::try_operate_on_path(const JsonPath& path, ReplaceOperation& op) {
  // The depth is judged before the path is looked up, so an edit that is too deep is an error even
  // where the path would have led nowhere.
  QTRY_VOID(check_edit_depth(path, op.value));
  auto w = QTRY(find_path(path, op.mode));
  if (!w) return false;
  QTRY_VOID(execute(std::move(*w), op));
  return true;
}

Result<bool> Jsonb::try_operate_on_path(const JsonPath& path, DeleteOperation& op) {
  auto w = QTRY(find_path(path, PathMode::Lookup));
  if (!w) return false;
  QTRY_VOID(execute(std::move(*w), op));
  return true;
}

}  // namespace quarn_core::json
