#include "quarn_core/json/path.h"

#include <fmt/core.h>

namespace quarn_core::json {

PathElement PathElement::key(std::string_view text, bool quoted) {
  PathElement e;
  e.kind = Kind::Key;
  e.borrowed = text;
  e.quoted = quoted;
  return e;
}

PathElement PathElement::owned_key(std::string text) {
  PathElement e;
  e.kind = Kind::Key;
  e.is_owned = true;
  e.owned = std::move(text);
  return e;
}

PathElement PathElement::array_index(std::optional<int32_t> i) {
  PathElement e;
  e.kind = Kind::ArrayIndex;
  e.index = i;
  return e;
}

JsonPath JsonPath::root_only() {
  JsonPath p;
  p.elements.push_back(PathElement::root());
  return p;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits from i, saturating; returns the position after them.
size_t read_digits(std::string_view t, size_t i, uint64_t& value, bool& any) {
  value = 0;
  any = false;
  while (i < t.size() && is_digit(t[i])) {
    any = true;
    uint64_t d = static_cast<uint64_t>(t[i] - '0');
    if (value > (UINT64_MAX - d) / 10) {
      value = UINT64_MAX;
    } else {
      value = value * 10 + d;
    }
    ++i;
  }
  return i;
}

// Scans a quoted run starting after the opening quote `q`; a backslash makes
// the next character part of the run. Returns the position of the closing
// quote, or npos.
size_t scan_quoted(std::string_view t, size_t i, char q) {
  while (i < t.size()) {
    if (t[i] == '\\') {
      i += 2;
      continue;
    }
    if (t[i] == q) return i;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

Result<JsonPath> json_path(std::string_view t) {
  auto bad = [&]() { return Err(TolveError::parse(fmt::format("Bad json path: {}", t))); };
  if (t.empty() || t[0] != '$') return bad();
  JsonPath path;
  path.elements.push_back(PathElement::root());
  size_t i = 1;
  const size_t n = t.size();
  while (i < n) {
    char c = t[i];
    if (c == '.') {
      ++i;
      if (i < n && t[i] == '"') {
        size_t close = scan_quoted(t, i + 1, '"');
        if (close == std::string_view::npos) return bad();
        path.elements.push_back(PathElement::key(t.substr(i + 1, close - i - 1), true));
        i = close + 1;
        if (i < n && t[i] != '.' && t[i] != '[') return bad();
        continue;
      }
      // A plain label runs to the next '.' or '['. A double quote inside it
      // opens a quoted run that is kept verbatim as part of the label.
      size_t j = i;
      while (j < n && t[j] != '.' && t[j] != '[') {
        if (t[j] == '"') {
          size_t close = scan_quoted(t, j + 1, '"');
          if (close == std::string_view::npos) return bad();
          j = close + 1;
          continue;
        }
        ++j;
      }
      if (j == i) return bad();
      path.elements.push_back(PathElement::key(t.substr(i, j - i), false));
      i = j;
    } else if (c == '[') {
      ++i;
      if (i >= n) return bad();
      c = t[i];
      if (is_digit(c)) {
        uint64_t v;
        bool any;
        i = read_digits(t, i, v, any);
        if (i >= n || t[i] != ']') return bad();
        ++i;
        int32_t idx = v > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(v);
        path.elements.push_back(PathElement::array_index(idx));
      } else if (c == '#') {
        ++i;
        if (i < n && t[i] == ']') {
          ++i;
          path.elements.push_back(PathElement::array_index(std::nullopt));
        } else if (i < n && t[i] == '-') {
          uint64_t v;
          bool any;
          i = read_digits(t, i + 1, v, any);
          if (!any || i >= n || t[i] != ']') return bad();
          ++i;
          int64_t neg = v > static_cast<uint64_t>(INT32_MAX) + 1 ? INT32_MIN : -static_cast<int64_t>(v);
          // '#-0' is the end of the array, as '#' is, not its first element.
          path.elements.push_back(neg == 0 ? PathElement::array_index(std::nullopt)
                                           : PathElement::array_index(static_cast<int32_t>(neg)));
        } else {
          return bad();
        }
      } else if (c == '"' || c == '\'') {
        size_t close = scan_quoted(t, i + 1, c);
        if (close == std::string_view::npos || close + 1 >= n || t[close + 1] != ']') return bad();
        PathElement e = PathElement::key(t.substr(i + 1, close - i - 1), true);
        e.kind = PathElement::Kind::BracketKey;
        path.elements.push_back(std::move(e));
        i = close + 2;
      } else {
        return bad();
      }
    } else {
      return bad();
    }
  }
  return path;
}

}  // namespace quarn_core::json
