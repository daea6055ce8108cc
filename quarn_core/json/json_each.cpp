/*
 * Walks a JSONB document and hands out one row per element, either the direct children of the
 * start element or, in tree mode, the element with its whole subtree. The cursor's filter() finds
 * the start element, resets the row id, path and stack, and leaves the first row ready. After
 * that, each next() pops one state, stores the advanced state back, fills columns_, and column()
 * reads from there. The stack and the in-place path move in step: a container's path segment stays
 * until its iterator runs out. The table class supplies the schema and tells the planner which
 * constraints become arguments 1 and 2.
 */
#include "quarn_core/json/json_each.h"

#include <fmt/core.h>

#include <cmath>
#include <cstdlib>

#include "quarn_core/json/json_value.h"

namespace quarn_core::json {

namespace {

// Byte length of each element of a valid path text, as written.
std::vector<size_t> element_lengths_of(std::string_view t) {
  // The leading "$" counts as an element of length 1. For "$.a[0]" the result is {1, 2, 3}, so the
  // lengths add up to the text size and pop() can cut the path back one element at a time.
  std::vector<size_t> out{1};
  size_t i = 1;
  auto skip_quoted = [&](size_t j, char q) {
    while (j < t.size()) {
      // A backslash hides the character after it, so an escaped quote does not end the label.
      if (t[j] == '\\') {
        j += 2;
        continue;
      }
      if (t[j] == q) return j + 1;
      ++j;
    }
    return t.size();
  };
  while (i < t.size()) {
    size_t start = i;
    if (t[i] == '.') {
      ++i;
      if (i < t.size() && t[i] == '"') {
        i = skip_quoted(i + 1, '"');
      } else {
        while (i < t.size() && t[i] != '.' && t[i] != '[') i = t[i] == '"' ? skip_quoted(i + 1, '"') : i + 1;
      }
    } else {
      ++i;
      // A quoted subscript is skipped as a unit first, because it may itself contain "]".
      if (i < t.size() && (t[i] == '"' || t[i] == '\'')) i = skip_quoted(i + 1, t[i]);
      while (i < t.size() && t[i] != ']') ++i;
      if (i < t.size()) ++i;
    }
    // Skipping an escape moves two bytes and can step past the end, hence the min.
    out.push_back(std::min(i, t.size()) - start);
  }
  return out;
}

// Containers and JSON null both give SQL NULL, and booleans give 1 or 0. Numbers and strings are
// first rendered to JSON text and read back from it.
Result<Value> atom_from_value(const Jsonb& v) {
  auto t = v.element_type();
  if (!t) return Err(TolveError::internal("invalid value"));
  switch (*t) {
    case ElementType::Null:
    case ElementType::Array:
    case ElementType::Object:
      return Value::null();
    case ElementType::True:
      return Value::integer(1);
    case ElementType::False:
      return Value::integer(0);
    default:
      break;
  }
  std::string text = QTRY(v.to_string());
  if (*t == ElementType::Int || *t == ElementType::Int5) {
    // read_i64 gives nothing on overflow, so 9223372036854775808 falls through to the real
    // 9.223372036854775808e18.
    if (auto i = read_i64(text)) return Value::integer(*i);
    // An integer beyond 64 bits reads as a real, as the extract functions
    // read it.
    if (auto d = read_double(text)) return Value::real(*d);
    return Err(TolveError::parse_int(IntErrorKind::InvalidDigit));
  }
  if (*t == ElementType::Float || *t == ElementType::Float5) {
    auto d = read_double(text);
    if (!d) return Err(TolveError::parse_float(FloatErrorKind::Invalid));
    return Value::real(*d);
  }
  // The rendered string must still carry both quotes, since the next step strips one character
  // from each end before resolving escapes.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return Err(TolveError::parse("malformed JSON"));
  return Value::text(unescape_string(std::string_view(text).substr(1, text.size() - 2)));
}

}  // namespace

// Undoes the latest push() by cutting as many bytes as that segment added. Popping the root leaves
// an empty path, which happens when the outermost container runs out.
void InPlaceJsonPath::pop() {
  if (element_lengths.empty()) return;
  size_t l = element_lengths.back();
  element_lengths.pop_back();
  if (l <= path.size()) path.resize(path.size() - l);
}

// Gives the length of the container's path: for "$.a[0]" it is 6 - 3 = 3, which reads as "$.a". A
// lone root has no container, so the full length is returned and "$" serves as its own path.
size_t InPlaceJsonPath::cursor_before_last_element() const {
  if (element_lengths.empty()) return path.size();  // never: element_lengths_of starts with the root
  if (element_lengths.size() == 1) return path.size();
  return path.size() - element_lengths.back();
}

// The column order is a contract: column() switches on these positions, and best_index() knows
// json as 8 and root as 9.
std::string_view JsonVirtualTable::sql() {
  return "CREATE TABLE x(\n"
         "            key ANY,             -- key for current element relative to its parent\n"
         "            value ANY,           -- value for the current element\n"
         "            type TEXT,           -- 'object','array','string','integer', etc.\n"
         "            atom ANY,            -- value for primitive types, null for array & object\n"
         "            id INTEGER,          -- integer ID for this element\n"
         "            parent INTEGER,      -- integer ID for the parent of this element\n"
         "            fullkey TEXT,        -- full path describing the current element\n"
         "            path TEXT,           -- path to the container of the current row\n"
         "            json JSON HIDDEN,    -- 1st input parameter: the raw JSON\n"
         "            root TEXT HIDDEN     -- 2nd input parameter: the PATH at which to start\n"
         "        );";
}

std::expected<VirtualIndexInfo, quarn_ext::types::ResultCode> JsonVirtualTable::best_index(
    std::span<const VirtualConstraint> constraints) {
  bool json_any = false, root_any = false;
  std::optional<size_t> json_usable, root_usable;
  for (size_t i = 0; i < constraints.size(); ++i) {
    const auto& c = constraints[i];
    if (c.op != VirtualConstraintOp::Eq || (c.column_index != 8 && c.column_index != 9)) continue;
    const bool is_json = c.column_index == 8;
    (is_json ? json_any : root_any) = true;
    // With several usable equalities on the same column, the last one wins. An unusable one does
    // no harm as long as another on that column is usable.
    if (c.usable) (is_json ? json_usable : root_usable) = i;
  }
  if ((json_any && !json_usable) || (root_any && !root_usable)) {
    return std::unexpected(quarn_ext::types::ResultCode::ConstraintViolation);
  }
  VirtualIndexInfo info;
  info.idx_num = -1;
  info.estimated_rows = 25;
  info.usages.resize(constraints.size());
  if (json_usable) {
    info.usages[*json_usable] = VirtualConstraintUsage{1, true};
    info.estimated_cost = 1.0;
    // The root is passed on just when json is too, because filter() reads the document from
    // args[0] and the root from args[1].
    if (root_usable) info.usages[*root_usable] = VirtualConstraintUsage{2, true};
  } else {
    info.estimated_cost = 1.7976931348623157e308;
  }
  return info;
}

std::optional<int64_t> JsonEachCursor::top_id() const {
  if (stack_.empty()) return std::nullopt;
  return stack_.back().id;
}

// A container state takes the current row id as its id, so rows produced from it can name that row
// as their parent. A primitive has no children and reuses the parent's id. On an empty stack the
// parent is 0, the id of the start row in a tree walk.
void JsonEachCursor::push_state(std::variant<ArrayIteratorState, ObjectIteratorState, Jsonb> it,
                                size_t path_len) {
  int64_t parent = top_id().value_or(0);
  bool primitive = std::holds_alternative<Jsonb>(it);
  stack_.push_back(TraversalState{parent, primitive ? parent : rowid_, std::move(it), path_len});
}

// Restarts the cursor. False means there are no rows: no arguments were given, the root path leads
// nowhere, or the container to list is empty. Later next() calls then find an empty stack and
// return false too.
Result<bool> JsonEachCursor::filter(std::span<const ValueRef> args) {
  stack_.clear();
  rowid_ = 0;
  if (args.empty()) return false;
  // This tests the raw path text before the document is converted, so the refusal does not depend
  // on what the document holds.
  if (is_tree_ && args.size() == 2 && args[1].is_text() &&
      args[1].as_text().find("[#-") != std::string_view::npos)
    return Err(TolveError::invalid_argument("Json paths with negative indices in json_tree are not supported yet"));
  Jsonb doc = QTRY(convert_ref_dbtype_to_jsonb(args[0], JsonConvMode::Strict));
  std::string root = "$";
  root_key_ = std::monostate{};
  if (args.size() >= 2) {
    if (!args[1].is_text()) return Err(TolveError::invalid_argument("root path should be text"));
    auto path = QTRY(json_path_from_db_value(args[1], true));
    if (!path)
      return Err(TolveError::invalid_argument(fmt::format("path '{}' is not a valid json path", args[1].display_text())));
    SearchOperation op;
    if (!QTRY(doc.try_operate_on_path(*path, op))) return false;
    doc = Jsonb(std::move(op.result));
    // The root is kept as the caller wrote it, so each fullkey starts with that same text.
    root = std::string(args[1].as_text());
    // The start element's own key comes from the last path step: "$.a" gives the text a, "$[2]"
    // gives the integer 2. A bare "$" or an index counted from the end leaves the key NULL.
    const PathElement& last = path->elements.back();
    if (last.kind == PathElement::Kind::Key || last.kind == PathElement::Kind::BracketKey)
      root_key_ = std::string(last.label());
    else if (last.kind == PathElement::Kind::ArrayIndex && last.index && *last.index >= 0)
      root_key_ = static_cast<int64_t>(*last.index);
  }
  json_ = std::move(doc);
  path_.path = root;
  path_.element_lengths = element_lengths_of(root);
  current_key_ = root_key_;
  ElementType t = QTRY(json_.element_type());
  if (t == ElementType::Array) {
    push_state(QTRY(json_.array_iterator()), path_.path.size());
  } else if (t == ElementType::Object) {
    push_state(QTRY(json_.object_iterator()), path_.path.size());
  } else {
    // A primitive start element is its own single row. In tree mode its path column names the
    // container, while in the other mode it repeats the full path.
    push_state(json_, is_tree_ ? path_.cursor_before_last_element() : path_.path.size());
  }
  if (!is_tree_) return next();
  if (t == ElementType::Array || t == ElementType::Object) {
    // A tree walk reports the start container itself first, as row id 0. Its iterator state is
    // already on the stack, so the following next() goes straight to its first child.
    columns_ = Columns{std::nullopt, json_, path_.path, std::string(path_.read(path_.cursor_before_last_element())),
                       root_key_};
    return true;
  }
  if (stack_.empty()) return Err(TolveError::internal("state stack should not be empty"));
  return next();
}

// Pops the top state, takes one item from it, and pushes the advanced state back. In tree mode a
// container item then gets its own state on top, so its subtree is finished before its siblings go
// on.
Result<bool> JsonEachCursor::next() {
  for (;;) {
    // This also runs for each exhausted container passed on the way, so ids rise but can skip. For
    // {"a":[1],"b":2} a tree walk gives a=1, its element=2, and b=4.
    ++rowid_;
    if (stack_.empty()) return false;
    TraversalState st = std::move(stack_.back());
    stack_.pop_back();
    if (auto* prim = std::get_if<Jsonb>(&st.iterator)) {
      columns_ = Columns{std::nullopt, std::move(*prim), path_.path, std::string(path_.read(st.path_len)),
                         is_tree_ ? root_key_ : Key{}};
      return true;
    }
    Jsonb value;
    bool is_array = std::holds_alternative<ArrayIteratorState>(st.iterator);
    IteratorState child_pos;
    if (is_array) {
      auto& s = std::get<ArrayIteratorState>(st.iterator);
      auto item = json_.array_iterator_next(s);
      if (!item) {
        // The container is finished, so the segment that led into it leaves the path before its
        // parent continues.
        path_.pop();
        continue;
      }
      // The position of the item just read, not the advanced one, is what the child lookup below
      // needs.
      child_pos = s;
      auto [el, advanced] = std::move(*item);
      // The state goes back before the path grows, so path_len records the container's path. Its
      // id becomes this row's id, which a child state pushed above it then picks up as parent.
      stack_.push_back(TraversalState{top_id().value_or(0), rowid_, advanced, path_.path.size()});
      current_key_ = static_cast<int64_t>(el.first);
      path_.push(fmt::format("[{}]", el.first));
      value = std::move(el.second);
    } else {
      auto& s = std::get<ObjectIteratorState>(st.iterator);
      auto item = json_.object_iterator_next(s);
      if (!item) {
        path_.pop();
        continue;
      }
      child_pos = s;
      auto [member, advanced] = std::move(*item);
      stack_.push_back(TraversalState{std::nullopt, rowid_, advanced, path_.path.size()});
      // The re-pushed state's parent is the id of the state below it.
      stack_.back().parent = stack_.size() >= 2 ? stack_[stack_.size() - 2].id.value_or(0) : 0;
      std::string kt = QTRY(member.key.to_string());
      if (kt.size() < 2 || kt.front() != '"' || kt.back() != '"') return Err(TolveError::parse("malformed JSON"));
      // The label keeps its escapes for the path, while the key column gets the unescaped form. A
      // label such as a.b is written as ."a.b" so that its dot does not read as a path step.
      std::string label = kt.substr(1, kt.size() - 2);
      // An empty label is quoted too: "$." would name no member.
      bool plain = !label.empty() && label.find_first_of(" \"._") == std::string::npos;
      path_.push(plain ? "." + label : "." + kt);
      current_key_ = unescape_string(label);
      value = std::move(member.value);
    }
    if (is_array) stack_.back().parent = stack_.size() >= 2 ? stack_[stack_.size() - 2].id.value_or(0) : 0;
    bool pushed = false;
    if (is_tree_) {
      if (auto child = json_.container_property_iterator(child_pos)) {
        // Rows deeper than any document the writer renders are refused; this
        // also bounds the copying of ever longer paths and subtrees.
        if (stack_.size() >= Jsonb::kMaxDepth) return Err(TolveError::parse("Too deep"));
        if (std::holds_alternative<ArrayIteratorState>(*child))
          push_state(std::get<ArrayIteratorState>(*child), path_.path.size());
        else
          push_state(std::get<ObjectIteratorState>(*child), path_.path.size());
        pushed = true;
      }
    }
    // The path strings are copied here, before the pop below shortens the shared buffer.
    columns_ = Columns{is_tree_ ? st.parent : std::nullopt, std::move(value), path_.path,
                       std::string(path_.read(st.path_len)), current_key_};
    // With a child state pushed, the segment has to stay, since the paths of the child rows build
    // on it. It is popped once that state runs out.
    if (!pushed) path_.pop();
    return true;
  }
}

// Reads the row stored by filter() or next() and does not move the cursor. For containers, value
// is JSON text while atom is NULL; for primitives the two are the same.
Result<Value> JsonEachCursor::column(size_t n) const {
  switch (n) {
    case 0:
      if (auto* s = std::get_if<std::string>(&columns_.key)) return Value::text(*s);
      if (auto* i = std::get_if<int64_t>(&columns_.key)) return Value::integer(*i);
      return Value::null();
    case 1: {
      auto t = columns_.value.element_type();
      if (!t) return Err(TolveError::internal("invalid value"));
      if (*t == ElementType::Array || *t == ElementType::Object)
        return Value::text(QTRY(columns_.value.to_string()), TextSubtype::Json);
      return atom_from_value(columns_.value);
    }
    case 2: {
      auto t = columns_.value.element_type();
      if (!t) return Err(TolveError::internal("invalid value"));
      return Value::static_text(element_type_name(*t));
    }
    case 3:
      return atom_from_value(columns_.value);
    case 4:
      return Value::integer(rowid_);
    case 5:
      return columns_.parent ? Value::integer(*columns_.parent) : Value::null();
    case 6:
      return Value::text(columns_.fullkey);
    case 7:
      return Value::text(columns_.path);
    default:
      return Value::null();
  }
}

}  // namespace quarn_core::json
