/*
 * Declares analyzer parameters and checks the values given for them. Each ParamSpec factory sets
 * the kind and the fields that kind uses, and default_value and validate switch on the kind to
 * read the same fields back. AnalyzerManifest::resolve_params joins the two into a full map,
 * taking a given value once it validates and the default otherwise. Rejected input comes back as a
 * ParamInvalid error whose message names the parameter.
 */
#include "tessor/src/manifest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "tessor/src/json_write.h"
#include "tessor/src/unicode_text.h"

namespace tessor {

namespace {

ParamSpec declared(ParamSpec::Kind kind, std::string name, std::string description) {
  ParamSpec p;
  p.kind = kind;
  p.name = std::move(name);
  p.description = std::move(description);
  return p;
}

}  // namespace

ParamSpec ParamSpec::boolean(std::string name, std::string description, bool def) {
  ParamSpec p = declared(Kind::Bool, std::move(name), std::move(description));
  p.bool_default = def;
  return p;
}

// The default comes before the bounds, and all three share a type, so swapped arguments would
// compile. The default is stored as given, which leaves it to the declaration to keep it within
// min and max.
ParamSpec ParamSpec::integer(std::string name, std::string description, int64_t def, int64_t min, int64_t max) {
  ParamSpec p = declared(Kind::Int, std::move(name), std::move(description));
  std::tie(p.int_default, p.int_min, p.int_max) = std::tuple(def, min, max);
  return p;
}

ParamSpec ParamSpec::floating(std::string name, std::string description, double def, double min, double max) {
  ParamSpec p = declared(Kind::Float, std::move(name), std::move(description));
  std::tie(p.float_default, p.float_min, p.float_max) = std::tuple(def, min, max);
  return p;
}

ParamSpec ParamSpec::text(std::string name, std::string description, std::string def, uint64_t max_len) {
  ParamSpec p = declared(Kind::Str, std::move(name), std::move(description));
  p.str_default = std::move(def);
  p.max_len = max_len;
  return p;
}

ParamSpec ParamSpec::choice(std::string name, std::string description, std::string def,
                            std::vector<std::string> choices) {
  ParamSpec p = declared(Kind::Choice, std::move(name), std::move(description));
  p.str_default = std::move(def);
  p.choices = std::move(choices);
  return p;
}

// Shares int_default with the integer kind but sets no bounds, as validate tests a duration only
// for its sign.
ParamSpec ParamSpec::duration(std::string name, std::string description, int64_t def_seconds) {
  ParamSpec p = declared(Kind::Duration, std::move(name), std::move(description));
  p.int_default = def_seconds;
  return p;
}

Json ParamSpec::default_value() const {
  switch (kind) {
    case Kind::Bool: return bool_default;
    case Kind::Int:
    case Kind::Duration: return int_default;
    // JSON has no form for infinity or NaN, so such a default is given as null.
    case Kind::Float: return std::isfinite(float_default) ? Json(float_default) : Json(nullptr);
    case Kind::Str:
    case Kind::Choice: return str_default;
  }
  return nullptr;
}

namespace {

// A JSON integer that fits a signed 64-bit value (not a float, whatever its value).
std::optional<int64_t> exact_i64(const Json& v) {
  // Tested first because is_number_integer is true for unsigned values too. 9223372036854775808,
  // one above the largest int64_t, is refused here and does not wrap to a negative number.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Floats end here, so 5.0 is not accepted as the integer 5.
  return std::nullopt;
}

}  // namespace

Result<void> ParamSpec::validate(const Json& value) const {
  auto fail = [&](std::string detail) { return Err(ErrorKind::ParamInvalid, std::move(detail)); };
  // Puts the parameter name in front; callers of fail below format it in themselves, so both give
  // messages of the same form.
  auto wrapped = [&](std::string detail) { return fail(fmt::format("{}: {}", name, detail)); };
  std::string shown = write_json(value);
  switch (kind) {
    case Kind::Bool:
      if (!value.is_boolean()) return wrapped(fmt::format("expected bool, got {}", shown));
      return {};
    case Kind::Int: {
      auto i = exact_i64(value);
      if (!i) return fail(fmt::format("{}: expected integer, got {}", name, shown));
      // Both bounds are themselves allowed.
      if (*i < int_min || *i > int_max) return wrapped(fmt::format("{} out of range [{}, {}]", *i, int_min, int_max));
      return {};
    }
    case Kind::Float: {
      // Integers pass as well: 3 is valid for a float parameter, and resolve_params then stores it
      // as the integer it was.
      if (!value.is_number()) return fail(fmt::format("{}: expected number, got {}", name, shown));
      double d = value.get<double>();
      if (d < float_min || d > float_max)
        return wrapped(fmt::format("{} out of range [{}, {}]", format_plain_float(d), format_plain_float(float_min),
                                   format_plain_float(float_max)));
      return {};
    }
    case Kind::Str: {
      if (!value.is_string()) return fail(fmt::format("{}: expected string, got {}", name, shown));
      // The limit applies to scalar_count and not to the byte size, which is larger for non-ASCII
      // UTF-8 text.
      size_t count = scalar_count(value.get_ref<const std::string&>());
      if (count > max_len) return wrapped(fmt::format("length {} exceeds max {}", count, max_len));
      return {};
    }
    case Kind::Choice: {
      if (!value.is_string()) return fail(fmt::format("{}: expected string, got {}", name, shown));
      const std::string& s = value.get_ref<const std::string&>();
      // The comparison is exact, so a difference in case is enough to fail.
      if (std::find(choices.begin(), choices.end(), s) == choices.end())
        return wrapped(fmt::format("{} not in {}", quoted_form(s), quoted_form_list(choices)));
      return {};
    }
    case Kind::Duration: {
      auto i = exact_i64(value);
      // Checked before the type failure so that -5 is reported as negative, while 1.5 is reported
      // as not an integer.
      if (i && *i < 0) return wrapped(fmt::format("duration {} must be non-negative", *i));
      if (!i) return fail(fmt::format("{}: expected integer seconds, got {}", name, shown));
      return {};
    }
  }
  return {};
}

// "tessor.llm/1" gives "tessor.llm". Without a slash find returns npos and the whole id is the
// family. The result is a view into the caller's characters and must not outlive them.
std::string_view analyzer_family(std::string_view id) { return id.substr(0, id.find('/')); }

std::string_view AnalyzerManifest::family() const { return analyzer_family(id); }

Result<JsonMap> AnalyzerManifest::resolve_params(const JsonMap& given) const {
  // Unknown names are looked for before any value is validated, so a misspelt key is reported
  // ahead of a bad value.
  for (const auto& [key, value] : given) {  // byte order
    bool declared = std::any_of(params.begin(), params.end(), [&](const ParamSpec& p) { return p.name == key; });
    if (!declared) return Err(ErrorKind::ParamInvalid, fmt::format("unknown parameter {}", quoted_form(key)));
  }
  JsonMap out;
  for (const ParamSpec& p : params) {
    auto it = given.find(p.name);
    if (it == given.end()) {
      // Defaults go in without passing through validate.
      out.emplace(p.name, p.default_value());
      continue;
    }
    TTRY(p.validate(it->second));
    out.emplace(p.name, it->second);
  }
  return out;
}

}  // namespace tessor
