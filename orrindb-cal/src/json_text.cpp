/*
 * Writes JSON tokens straight onto the caller's string, with separators worked out from a small
 * state: one flag per open container and one for a key awaiting its value. Each token goes through
 * before_value(), which places the comma and line break, so callers never write separators. The
 * writer does not check the order of calls: begins and ends must match, and in an object each
 * value must follow its key.
 */
#include "orrindb-cal/src/json_text.h"

#include <charconv>

#include "orrindb-text/json_string.h"
#include "orrindb-text/number_text.h"

namespace orrindb_cal {

using Json = nlohmann::json;

void JsonTextWriter::newline_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

// Places the separator (and in the pretty layout the line break) that goes
// before a member or an element, unless a key has just been written.
void JsonTextWriter::before_value() {
  // The key has already placed the comma and indentation, so its value follows directly and the
  // container's flag stays untouched.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Outside any container there is no separator, so two top-level values written in a row would
  // run together.
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (layout_ == Layout::Pretty) newline_indent(empty_.size());
}

void JsonTextWriter::open(char c) {
  // Must come before the push: the separator belongs to the enclosing container, not to the one
  // being opened.
  before_value();
  out_.push_back(c);
  empty_.push_back(true);
}

void JsonTextWriter::close(char c) {
  // Needs an open container, as back() on an empty vector is undefined. Popping before the
  // indentation puts the closing bracket at the level of the line that opened it, and an empty
  // container closes at once as "[]".
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (layout_ == Layout::Pretty && !was_empty) newline_indent(empty_.size());
  out_.push_back(c);
}

void JsonTextWriter::key(std::string_view k) {
  before_value();
  orrindb_text::append_json_string(out_, k);
  if (layout_ == Layout::Pretty) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void JsonTextWriter::string(std::string_view v) {
  before_value();
  orrindb_text::append_json_string(out_, v);
}

void JsonTextWriter::number(double v) {
  before_value();
  orrindb_text::append_json_number(out_, v);
}

void JsonTextWriter::unsigned_integer(uint64_t v) {
  before_value();
  // Enough for any 64-bit value: the longest texts, signed or unsigned, take 20 characters, so
  // to_chars cannot run out of room and its error code is not looked at.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out_.append(tmp, r.ptr);
}

void JsonTextWriter::signed_integer(int64_t v) {
  before_value();
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out_.append(tmp, r.ptr);
}

void JsonTextWriter::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void JsonTextWriter::null() {
  before_value();
  out_.append("null");
}

void JsonTextWriter::scalar(const Json& v) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::boolean: boolean(v.get<bool>()); return;
    case T::number_integer: signed_integer(v.get<int64_t>()); return;
    case T::number_unsigned: unsigned_integer(v.get<uint64_t>()); return;
    case T::number_float: number(v.get<double>()); return;
    case T::string: string(v.get_ref<const std::string&>()); return;
    case T::binary:
      // Not produced by any decoder here; written as its bytes.
      begin_array();
      for (uint8_t b : v.get_binary()) unsigned_integer(b);
      end_array();
      return;
    default: null(); return;
  }
}

// Walks the tree depth first, each frame remembering the next child to write. The frames hold
// pointers and iterators into `root`, so it must stay unchanged during the call. Only the iterator
// that fits the node's kind is used; the other stays default-made and is never read.
void JsonTextWriter::value(const Json& root) {
  struct Frame {
    const Json* node;
    Json::object_t::const_iterator member;
    Json::array_t::const_iterator element;
  };
  std::vector<Frame> stack;
  auto enter = [&](const Json& n) {
    if (n.is_object()) {
      begin_object();
      stack.push_back({&n, n.get_ref<const Json::object_t&>().begin(), {}});
    } else if (n.is_array()) {
      begin_array();
      stack.push_back({&n, {}, n.get_ref<const Json::array_t&>().begin()});
    } else {
      scalar(n);
    }
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.node->is_object()) {
      if (f.member == f.node->get_ref<const Json::object_t&>().end()) {
        stack.pop_back();
        end_object();
        continue;
      }
      // The iterator moves on before the child is entered, so the parent resumes at the next
      // member once the child's frame is popped. The names k and child refer to the tree, not the
      // frame, and so survive growth of the stack.
      const auto& [k, child] = *f.member++;
      key(k);
      enter(child);  // may grow the stack: f is not used after this
    } else {
      if (f.element == f.node->get_ref<const Json::array_t&>().end()) {
        stack.pop_back();
        end_array();
        continue;
      }
      const Json& child = *f.element++;
      enter(child);
    }
  }
}

// Each call starts a new writer with no memory of what `out` holds, so a caller appending several
// values puts its own separators between them.
void append_json_value(std::string& out, const Json& v) {
  JsonTextWriter w(out);
  w.value(v);
}

void append_json_value_pretty(std::string& out, const Json& v) {
  JsonTextWriter w(out, JsonTextWriter::Layout::Pretty);
  w.value(v);
}

std::string compact_json_text(const Json& v) {
  std::string out;
  append_json_value(out, v);
  return out;
}

}  // namespace orrindb_cal
