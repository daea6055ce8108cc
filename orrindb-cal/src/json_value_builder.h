#pragma once
// Builds a JSON value through the same calls JsonTextWriter takes, so one
// record writer serves both the text and the value form. Open containers sit
// on an explicit stack: nesting depth costs heap, never call stack.
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orrindb_cal {

class JsonValueBuilder {
 public:
  using json = nlohmann::json;

  void begin_object() { stack_.push_back(Frame{json::object(), {}}); }
  void end_object() { pop(); }
  void begin_array() { stack_.push_back(Frame{json::array(), {}}); }
  void end_array() { pop(); }
  void key(std::string_view k) { stack_.back().key.assign(k); }
  void string(std::string_view v) { place(json(std::string(v))); }
  // As in the text form, a NaN or an infinity becomes null.
  void number(double v) { place(std::isfinite(v) ? json(v) : json(nullptr)); }
  void unsigned_integer(uint64_t v) { place(json(v)); }
  void signed_integer(int64_t v) { place(json(v)); }
  void boolean(bool v) { place(json(v)); }
  void null() { place(json(nullptr)); }
  void value(const json& v) { place(v); }
  void value(json&& v) { place(std::move(v)); }
  json take() { return std::move(root_); }

 private:
  struct Frame {
    json value;
    std::string key;
  };
  void pop() {
    json v = std::move(stack_.back().value);
    stack_.pop_back();
    place(std::move(v));
  }
  void place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().value.is_object()) {
      stack_.back().value[stack_.back().key] = std::move(v);
    } else {
      stack_.back().value.push_back(std::move(v));
    }
  }
  std::vector<Frame> stack_;
  json root_;
};

}  // namespace orrindb_cal
