/*
 * Turns SQL text and syntax tree nodes into names, values and argument lists. Number literals pass
 * through parse_numeric_literal, which drops digit separators and then tries hexadecimal, a 64-bit
 * integer and a double in that order; parse_signed_number feeds it the text with its sign
 * attached. NumericString reads numbers by a grammar of its own, used for comparing literals.
 * Virtual table arguments go through one splitter, module_args_from_sql, whether they come from
 * stored text or from the parser. Functions that return a string_view point into their argument,
 * which must outlive the result.
 */
#include "quarn_core/util.h"

#include <charconv>
#include <cstdlib>

#include "quarn_core/affinity.h"
#include "quarn_core/numeric/text_to_number.h"
#include "quarn_core/numeric/text_to_numeric.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/ast_debug.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::schema {

const char* debug(Type t) {
  static constexpr const char* kNames[] = {"Null", "Text", "Numeric", "Integer", "Real", "Blob"};
  auto i = static_cast<size_t>(t);
  // The class is kept in three bits, which can also hold 6 and 7; those print as Null rather than
  // read past the array.
  return i < 6 ? kNames[i] : "Null";
}

}  // namespace quarn_core::schema

namespace quarn_core::util {

namespace ast = quarn_parser::ast;

std::string normalize_ident(std::string_view ident) {
  std::string out(ident);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string quote_identifier(std::string_view name) { return ast::Name::bare(std::string(name)).as_ident(); }

Result<std::string> parse_string(const ast::Expr& e) {
  if (const auto* n = e.as<ast::Expr::Name>(); n && n->name.quote == '\'') return n->name.value;
  return Err(TolveError::invalid_argument("string parameter expected, got " + ast::debug(e) + " instead"));
}

Result<Value> parse_signed_number(const ast::Expr& e) {
  auto numeric_text = [](const ast::Expr& x) -> const std::string* {
    const auto* lit = x.as<ast::Literal>();
    if (!lit) return nullptr;
    const auto* num = std::get_if<ast::Literal::Numeric>(&lit->v);
    return num ? &num->text : nullptr;
  };
  if (const std::string* t = numeric_text(e)) return parse_numeric_literal(*t);
  if (const auto* u = e.as<ast::Expr::Unary>()) {
    // The operand must itself be a literal, so one sign is taken: -5 passes, while a sign before
    // another signed number is refused.
    if (const std::string* t = numeric_text(*u->expr)) {
      // The sign is joined to the text before parsing so that -9223372036854775808 stays an
      // INTEGER; its digits alone exceed the largest int64 and would become a REAL.
      if (u->op == ast::UnaryOperator::Negative) return parse_numeric_literal("-" + *t);
      if (u->op == ast::UnaryOperator::Positive) return parse_numeric_literal(*t);
    }
  }
  return Err(TolveError::invalid_argument("signed-number must follow the format: ([+|-] numeric-literal)"));
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned 64-bit hexadecimal number with one optional leading "+", with
// the standard integer-parse failures.
Result<uint64_t> parse_hex_u64(std::string_view s) {
  if (s.empty()) return Err(TolveError::parse_int(IntErrorKind::Empty));
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty()) return Err(TolveError::parse_int(IntErrorKind::InvalidDigit));
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return Err(TolveError::parse_int(IntErrorKind::InvalidDigit));
    // A set bit among the top four would be shifted out by this digit. Sixteen significant digits
    // fit, and leading zeros cost nothing. The overflow is only noted, so a bad digit further on
    // is still reported as InvalidDigit.
    if (v >> 60) overflow = true;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  if (overflow) return Err(TolveError::parse_int(IntErrorKind::PosOverflow));
  return v;
}

bool has_hex_prefix(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// A signed 64-bit decimal: one optional sign, then digits only.
std::optional<int64_t> parse_i64_exact(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars reads a minus itself but no plus, so the plus is removed above; without this test
    // +-5 would be read as -5.
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A hexadecimal text either fits 64 bits or fails; it has no fallback to REAL, as decimals have.
// 0xFFFFFFFFFFFFFFFF keeps its bits and is -1, while the decimal 9223372036854775808 is too large
// for int64 and becomes a REAL.
Result<Value> parse_numeric_literal_impl(std::string_view s) {
  if (has_hex_prefix(s)) {
    uint64_t bits = QTRY(parse_hex_u64(s.substr(2)));
    return Value::integer(static_cast<int64_t>(bits));
  }
  if (s.size() >= 3 && s[0] == '-' && has_hex_prefix(s.substr(1))) {
    uint64_t bits = QTRY(parse_hex_u64(s.substr(3)));
    // The pattern 2^63 already stands for the smallest int64, and its negation does not fit.
    if (bits == (uint64_t{1} << 63)) return Err(TolveError(TolveError::Kind::IntegerOverflow));
    // Subtracting as unsigned wraps without undefined behaviour: -0xFF gives -255, and
    // -0xFFFFFFFFFFFFFFFF gives 1.
    return Value::integer(static_cast<int64_t>(uint64_t{0} - bits));
  }
  if (auto i = parse_i64_exact(s)) return Value::integer(*i);
  auto f = numeric::str_to_f64(s);
  if (!f) {
    return Err(TolveError::parse_float(s.empty() ? FloatErrorKind::Empty : FloatErrorKind::Invalid));
  }
  return Value::real(f->value);
}

}  // namespace

Result<Value> parse_numeric_literal(std::string_view text) {
  if (text.find('_') == std::string_view::npos) return parse_numeric_literal_impl(text);
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (c != '_') plain.push_back(c);
  }
  return parse_numeric_literal_impl(plain);
}

TypeFromName type_from_name(std::string_view name) {
  // Tested before the affinity, because other names can also have integer affinity and must come
  // back with the flag off.
  if (quarn_common::eq_ignore_ascii_case(name, "INTEGER")) return {schema::Type::Integer, true};
  switch (affinity(name)) {
    case Affinity::Integer: return {schema::Type::Integer, false};
    case Affinity::Text: return {schema::Type::Text, false};
    case Affinity::Blob: return {schema::Type::Blob, false};
    case Affinity::Real: return {schema::Type::Real, false};
    case Affinity::Numeric: break;
  }
  return {schema::Type::Numeric, false};
}

std::string decode_percent(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '%') {
      bytes.push_back(c);
      ++i;
      continue;
    }
    // Fewer than two characters follow the percent sign, so the rest is copied as it is: 5%2 stays
    // 5%2.
    if (text.size() - i - 1 < 2) {
      bytes.append(text.substr(i));
      break;
    }
    int hi = hex_digit(text[i + 1]);
    if (hi < 0) {
      bytes.push_back('%');
      // Steps over the percent sign alone, since the next character may begin an escape of its
      // own: %%41 gives %A.
      i += 1;
      continue;
    }
    int lo = hex_digit(text[i + 2]);
    if (lo < 0) {
      bytes.push_back('%');
      bytes.push_back(text[i + 1]);
      i += 2;
      continue;
    }
    bytes.push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
  // UTF-8 is checked after the whole text is decoded, because one character can span several
  // escapes, as %C3%A9 does.
  return types::utf8_lossy(bytes);
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  size_t b = 0, e = text.size();
  while (b < e && ws(text[b])) ++b;
  while (e > b && ws(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::optional<Value> checked_cast_text_to_numeric(std::string_view text, bool strict) {
  auto n = numeric::checked_cast_text_to_numeric(text, strict);
  if (!n) return std::nullopt;
  return Value::numeric(*n);
}

namespace {

bool ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The standard double grammar: [sign] (digits [. digits] | . digits)
// [e [sign] digits], or inf, infinity and nan in any case.
bool is_float_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (quarn_common::eq_ignore_ascii_case(s, "inf") || quarn_common::eq_ignore_ascii_case(s, "infinity") ||
      quarn_common::eq_ignore_ascii_case(s, "nan")) {
    return true;
  }
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: 5. and .5 pass, a lone point does not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::string_view exp = s.substr(i);
    if (!ascii_digits(exp)) return false;
    i = s.size();
  }
  return i == s.size();
}

}  // namespace

NumericString NumericString::parse(std::string_view text) {
  // Integers are tried first, so 10 is held as int64 and 10.0 as double; digits beyond the int64
  // range fall to double.
  if (auto i = parse_i64_exact(text)) return {*i};
  if (!is_float_text(text)) return {};
  // is_float_text has refused the empty text, so text[0] exists; from_chars takes no leading plus.
  std::string_view t = text[0] == '+' ? text.substr(1) : text;
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Overflow to infinity or underflow to zero, as strtod rounds them.
    std::string buf(t);
    // from_chars leaves d at 0 when out of range, so 1e999 needs strtod to become infinity. The
    // copy supplies the terminating zero that strtod needs.
    d = std::strtod(buf.c_str(), nullptr);
  }
  (void)p;
  return {d};
}

bool cmp_numeric_strings(std::string_view a, std::string_view b) {
  NumericString x = NumericString::parse(a), y = NumericString::parse(b);
  if (!x.is_valid() || !y.is_valid()) return a == b;
  if (x.v.index() != y.v.index()) return false;
  if (x.v.index() == 1) return std::get<1>(x.v) == std::get<1>(y.v);
  return std::get<2>(x.v) == std::get<2>(y.v);
}

namespace {

using numeric::unicode_space_len;

std::string_view trim_unicode(std::string_view s) { return numeric::trim_unicode_space(s); }

}  // namespace

Result<std::string_view> module_name_from_sql(std::string_view sql) {
  size_t at = sql.find("USING");
  if (at == std::string_view::npos) return Err(TolveError::invalid_argument("Expected 'USING' in module name"));
  // USING and the one character after it; a text that ends there has an
  // empty module name, which no module is registered under.
  size_t start = std::min(at + 6, sql.size());
  size_t end = start;
  while (end < sql.size()) {
    char c = sql[end];
    if (c == '(' || c == ';' || unicode_space_len(sql, end) > 0) break;
    ++end;
  }
  return trim_unicode(sql.substr(start, end - start));
}

// Walks the text between the first opening and the last closing parenthesis with two flags,
// in_quotes and after_quote. Text standing before a quote stays in the buffer and joins the quoted
// part, so tokenize='porter' arrives as the single argument tokenize=porter.
Result<std::vector<std::string>> module_args_from_sql(std::string_view sql) {
  std::vector<std::string> args;
  size_t open = sql.find('(');
  if (open == std::string_view::npos) return args;
  size_t close = sql.rfind(')');
  if (close == std::string_view::npos) {
    return Err(TolveError::invalid_argument("Expected ')' in module argument list"));
  }
  // A last ")" before the first "(" leaves no argument text.
  std::string_view text = close > open ? sql.substr(open + 1, close - open - 1) : std::string_view();
  std::string buf;
  bool in_quotes = false;
  bool after_quote = false;  // a quoted argument closed; only blanks may follow
  // Blanks at both ends are cut for quoted arguments too. keep_empty is set for them so that ''
  // counts as an empty argument, while nothing between two commas adds none.
  auto flush = [&](bool keep_empty) {
    std::string_view t = trim_unicode(buf);
    if (keep_empty || !t.empty()) args.emplace_back(t);
    buf.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_quotes) {
      if (c != '\'') {
        buf.push_back(c);
      } else if (i + 1 < text.size() && text[i + 1] == '\'') {
        buf.push_back('\'');
        ++i;
      } else {
        in_quotes = false;
        after_quote = true;
        flush(true);
      }
      continue;
    }
    if (after_quote) {
      if (c == ',') {
        after_quote = false;
        continue;
      }
      if (size_t n = unicode_space_len(text, i); n > 0) {
        // A Unicode blank can be several bytes long; the loop itself adds the last step.
        i += n - 1;
        continue;
      }
      return Err(TolveError::invalid_argument("Unexpected characters after quoted argument"));
    }
    if (c == ',') {
      flush(false);
    } else if (c == '\'') {
      in_quotes = true;
    } else {
      buf.push_back(c);
    }
  }
  if (in_quotes) return Err(TolveError::invalid_argument("Unterminated string literal in module arguments"));
  // The last unquoted argument has no comma after it. After a quoted one the buffer is empty and
  // this adds nothing.
  flush(false);
  return args;
}

Result<std::vector<std::string>> module_args(const std::vector<std::string>& arg_texts) {
  if (arg_texts.empty()) return std::vector<std::string>{};
  // The texts are put back into one list so that module_args_from_sql applies the same rules to
  // them. A closing parenthesis inside an argument is kept, as the last one is the one appended
  // here.
  std::string list = "(";
  for (size_t i = 0; i < arg_texts.size(); ++i) list += (i ? ", " : "") + arg_texts[i];
  return module_args_from_sql(list + ")");
}

bool sql_is_create_virtual_table(std::string_view sql) {
  quarn_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  return cmd && *cmd && (*cmd)->kind == ast::Cmd::Kind::Stmt && (*cmd)->stmt.is<ast::CreateVirtualTable>();
}

size_t count_fts_column_args(const ast::Expr& e) {
  const auto* f = e.as<ast::Expr::FunctionCall>();
  if (!f) return 0;
  const size_t n = f->args.size();
  const std::string& name = f->name.value;
  // The last three arguments are not columns, so fts_highlight with five arguments counts 2. The
  // test on n keeps the unsigned subtraction from wrapping.
  if (quarn_common::eq_ignore_ascii_case(name, "fts_highlight")) return n >= 3 ? n - 3 : 0;
  if (quarn_common::eq_ignore_ascii_case(name, "fts_match") || quarn_common::eq_ignore_ascii_case(name, "fts_score")) {
    return n >= 1 ? n - 1 : 0;
  }
  return 0;
}

}  // namespace quarn_core::util
