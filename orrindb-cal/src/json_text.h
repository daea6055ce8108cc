#pragma once
// JSON text as CAL results write it, in two layouts over one writer:
//  - compact: no blank between tokens, no line break at the end;
//  - pretty: a line break before every member and element, two blanks of
//    indentation per level, ": " after a key, and "[]" / "{}" for empty
//    containers.
// Strings escape only what JSON needs (orrindb_text::append_json_string) and
// keep every other byte; doubles take the shortest form that reads back,
// with the exponent sign always written (1e+20, 1e-6), and a NaN or an
// infinity becomes null. A JSON value is walked with an explicit stack, so
// nesting depth costs heap, never call stack.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace orrindb_cal {

class JsonTextWriter {
 public:
  enum class Layout : uint8_t { Compact, Pretty };

  explicit JsonTextWriter(std::string& out, Layout layout = Layout::Compact) : out_(out), layout_(layout) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  void string(std::string_view v);
  void number(double v);
  void unsigned_integer(uint64_t v);
  void signed_integer(int64_t v);
  void boolean(bool v);
  void null();
  // A whole JSON value: objects in their map's (ascending key) order.
  void value(const nlohmann::json& v);
  // Text that is already compact JSON for one value, such as a syntax-tree
  // record; written where the next value goes.
  template <class F>
  void embed(F&& write) {
    before_value();
    write(out_);
  }

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent(size_t depth);
  void scalar(const nlohmann::json& v);

  std::string& out_;
  Layout layout_;
  std::vector<bool> empty_;  // one per open container: nothing written in it yet
  bool after_key_ = false;
};

// The compact text of a JSON value, appended.
void append_json_value(std::string& out, const nlohmann::json& v);
// The pretty text of a JSON value, appended.
void append_json_value_pretty(std::string& out, const nlohmann::json& v);
std::string compact_json_text(const nlohmann::json& v);

}  // namespace orrindb_cal
