/*
 * Gets a vector for a text by running a program and reading its output, and writes vectors as JSON
 * text. Both create and embed go through run, which hands the collected output to
 * parse_embed_output; there a SAX reader gathers the floats directly, without building a JSON
 * tree. A run that fails or exits badly gives a db_err, an unusable answer a validation error. The
 * length create takes from its probe is what embed holds later answers to.
 */
#include "orrindb-store/src/command_embed.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <nlohmann/json.hpp>

#include "orrindb-core/unicode_text.h"
#include "orrindb-process/child_process.h"
#include "orrindb-text/number_text.h"

namespace orrindb_store {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kProbeText = "dimension probe";

// The nearest float to a JSON number's text. from_chars reports values past
// either end of the float range as out of range and leaves the result
// alone; strtof then gives the rounded value (0 or a subnormal below,
// an infinity above).
float nearest_float(const std::string& text) {
  float v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc()) return v;
  // strtof follows the process locale, and under one with a decimal comma it would stop at the
  // point; hence the "C" locale, made once and kept for the life of the process. "1e-50" comes out
  // as 0 here, "1e39" as infinity, which number() then refuses.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale ? strtof_l(text.c_str(), nullptr, c_locale) : std::strtof(text.c_str(), nullptr);
}

// Reads one array of numbers; the first fault stops the reader with its text.
class VectorReader final : public nlohmann::json_sax<Json> {
 public:
  std::vector<float> out;
  std::string error;

  bool null() override { return wrong("null"); }
  bool boolean(bool) override { return wrong("boolean"); }
  // The cast rounds to what a float can hold, so 16777217 is stored as 16777216; no 64-bit integer
  // is beyond the float range.
  bool number_integer(number_integer_t v) override { return number(static_cast<float>(v), v); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<float>(v), v); }
  // Works from the text and ignores the parsed double: going from decimal to double to float would
  // round twice and could miss the nearest float.
  bool number_float(number_float_t, const string_t& text) override { return number(nearest_float(text), text); }
  bool string(string_t&) override { return wrong("string"); }
  bool binary(binary_t&) override { return wrong("binary"); }
  bool start_object(std::size_t) override { return wrong("object"); }
  // Not reached, like key(): start_object has already stopped the parse.
  bool end_object() override { return false; }
  // The flag is never cleared, so a second array start can only be a nested one; a second array
  // after the first is refused by the strict parse.
  bool start_array(std::size_t) override {
    if (in_array_) return wrong("array");
    in_array_ = true;
    return true;
  }
  bool end_array() override { return true; }
  bool key(string_t&) override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool in_array_ = false;

  // The reader's own wording for a value of the wrong type.
  bool wrong(std::string_view kind) {
    // The flag tells which type was due: a bare null gives "must be array, but is null", [1,"a"]
    // gives "must be number, but is string".
    error = fmt::format("[json.exception.type_error.302] type must be {}, but is {}", in_array_ ? "number" : "array",
                        kind);
    return false;
  }
  template <class Shown>
  bool number(float v, const Shown& shown) {
    if (!in_array_) {
      error = "[json.exception.type_error.302] type must be array, but is number";
      return false;
    }
    if (!std::isfinite(v)) {
      error = fmt::format("number {} is out of the 32-bit float range", shown);
      return false;
    }
    out.push_back(v);
    return true;
  }
};

}  // namespace

std::string vec_to_json(std::span<const float> v) {
  std::string out;
  // Twelve characters per component is only an estimate; longer numbers make the string grow.
  out.reserve(2 + v.size() * 12);
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    orrindb_text::append_plain_decimal_f32(out, v[i]);
  }
  out.push_back(']');
  return out;
}

Result<std::vector<float>> parse_embed_output(std::string_view out) {
  VectorReader reader;
  // strict: nothing but white space may follow the array.
  if (!Json::sax_parse(out, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true)) {
    if (reader.error.empty()) reader.error = "invalid JSON";
    return Err(OrrinDbError::validation(
        fmt::format("embed command output must be a JSON array of numbers: {}", reader.error)));
  }
  return std::move(reader.out);
}

Result<std::vector<float>> CommandEmbed::run(std::span<const std::string> argv, std::string_view text) {
  if (argv.empty()) return Err(OrrinDbError::validation("embed command is empty"));
  auto done = orrindb_process::run(argv, text);
  if (!done) return Err(db_err(fmt::format("embed command '{}': {}", argv[0], done.error().message())));
  // The output was collected before the status is judged: the child has
  // ended either way.
  if (!done->status.success())
    return Err(db_err(fmt::format("embed command '{}' exited with {}", argv[0], done->status.to_string())));
  return parse_embed_output(done->out);
}

Result<std::unique_ptr<CommandEmbed>> CommandEmbed::create(std::string_view command_line,
                                                           std::optional<std::string_view> model) {
  std::vector<std::string> argv = orrindb_core::split_command_line(command_line);
  if (argv.empty()) return Err(OrrinDbError::validation("embed command is empty"));
  std::vector<float> probe = STORE_TRY(run(argv, kProbeText));
  if (probe.empty()) return Err(OrrinDbError::validation("embed command returned an empty vector"));
  // Plain new, because the constructor is private and make_unique could not call it. argv is moved
  // only now, after the probe has used it.
  return std::unique_ptr<CommandEmbed>(
      new CommandEmbed(std::move(argv), std::string(model.value_or("command")), probe.size()));
}

Result<std::vector<float>> CommandEmbed::embed(std::string_view text) {
  std::vector<float> v = STORE_TRY(run(argv_, text));
  // With a probe of three numbers, a later [1,2] is refused here, and so is [], since create never
  // accepts a length of 0.
  if (v.size() != dim_)
    return Err(OrrinDbError::validation(fmt::format("embed command returned {} dims, expected {}", v.size(), dim_)));
  return v;
}

}  // namespace orrindb_store
