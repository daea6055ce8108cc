// RFC 7396 merge patch, applied in place through path operations. Nested
// patch objects are handled level by level from a queue, so the depth of the
// patch costs no stack.
#include <deque>

#include "quarn_core/json/jsonb.h"

namespace quarn_core::json {

namespace {

struct Member {
  std::string key;
  size_t value_pos;
  size_t value_end;
  ElementType value_type;
};

// Walks the payload of the object at pos and checks the extents of keys and values against its
// end, so patch() can form spans from the returned offsets without testing them again. An empty
// object gives an empty list.
Result<std::vector<Member>> members_of(const Jsonb& p, size_t pos) {
  const auto& d = p.data();
  auto [h, hl] = QTRY(p.read_header(pos));
  uint64_t end64 = static_cast<uint64_t>(pos) + hl + h.payload_size;
  // The payload size is also tested by itself, because a huge one could wrap the 64-bit sum round
  // to a small end.
  if (h.payload_size > d.size() || end64 > d.size()) return Err(TolveError::parse("malformed JSON"));
  size_t end = static_cast<size_t>(end64);
  std::vector<Member> out;
  size_t q = pos + hl;
  while (q < end) {
    auto [kh, khl] = QTRY(p.read_header(q));
    if (!is_text_type(kh.element_type)) return Err(TolveError::parse("Invalid key type"));
    // Subtracting from end, rather than adding to q, keeps a huge size from wrapping; khl is
    // tested first so that the second subtraction cannot go below zero.
    if (khl > end - q || kh.payload_size > end - q - khl) return Err(TolveError::parse("malformed JSON"));
    std::string_view k(reinterpret_cast<const char*>(d.data() + q + khl), kh.payload_size);
    size_t vpos = q + khl + kh.payload_size;
    if (vpos >= end) return Err(TolveError::parse("malformed JSON"));
    auto [vh, vhl] = QTRY(p.read_header(vpos));
    if (vhl > end - vpos || vh.payload_size > end - vpos - vhl) return Err(TolveError::parse("malformed JSON"));
    size_t vend = vpos + vhl + vh.payload_size;
    // TEXT and TEXTRAW keys hold their characters as they are; the others hold escapes.
    bool raw = kh.element_type == ElementType::Text || kh.element_type == ElementType::TextRaw;
    out.push_back(Member{raw ? std::string(k) : unescape_string(k), vpos, vend, vh.element_type});
    q = vend;
  }
  return out;
}

}  // namespace

// When the root of p is an object, p must not be *this: vbytes and the queued offsets refer to p's
// bytes while data_ is being edited. A patch with any other root becomes the whole document.
Result<void> Jsonb::patch(const Jsonb& p) {
  auto [root, rl] = QTRY(p.read_header(0));
  if (root.element_type != ElementType::Object) {
    data_ = p.data_;
    return {};
  }
  std::deque<std::pair<JsonPath, size_t>> queue;
  queue.emplace_back(JsonPath::root_only(), 0);
  while (!queue.empty()) {
    auto [path, w] = std::move(queue.front());
    queue.pop_front();
    auto wt = p.element_type_at(w);
    if (!wt || *wt != ElementType::Object) continue;
    auto members = QTRY(members_of(p, w));
    for (auto& m : members) {
      JsonPath c = path;
      c.elements.push_back(PathElement::owned_key(m.key));
      std::span<const uint8_t> vbytes(p.data_.data() + m.value_pos, m.value_end - m.value_pos);
      if (m.value_type == ElementType::Null) {
        DeleteOperation del;
        QTRY(try_operate_on_path(c, del));
      } else if (m.value_type == ElementType::Object) {
        auto walk = QTRY(find_path(c, PathMode::Lookup));
        if (!walk) {
          // Starts from an empty object and leaves the members to the queue, so a null inside the
          // patch is handled as a deletion instead of being stored.
          ReplaceOperation rep{std::span<const uint8_t>(), PathMode::Upsert};
          static constexpr uint8_t kEmpty[] = {0x0C};
          rep.value = kEmpty;
          QTRY(try_operate_on_path(c, rep));
        } else {
          auto t = QTRY(element_type_at(walk->target));
          if (t != ElementType::Object) {
            // A scalar or array gives way to the patch object as it stands, nulls included. With
            // {"a":1} and {"a":{"b":null}}, a becomes {"b":null}, and the queued visit then
            // deletes b.
            ReplaceOperation rep{vbytes, PathMode::Lookup};
            QTRY_VOID(execute(std::move(*walk), rep));
          }
        }
        queue.emplace_back(std::move(c), m.value_pos);
      } else {
        ReplaceOperation rep{vbytes, PathMode::Upsert};
        QTRY(try_operate_on_path(c, rep));
      }
    }
  }
  return {};
}

}  // namespace quarn_core::json
