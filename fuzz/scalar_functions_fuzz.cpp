// Hostile arguments into every scalar function that depends only on its
// arguments, through the Function instruction's dispatch: the first byte
// picks the function, the second the argument count and kinds, the rest is
// split at zero bytes into the arguments. Any value or error is fine; a
// crash, overread or hang is not. Functions whose output size the arguments
// choose (zeroblob, randomblob, repeat, lpad, rpad, printf) are left to
// their own targets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/functions/scalar_dispatch.h"
#include "quarn_core/json/cache.h"

namespace {

using namespace quarn_core;
using namespace quarn_core::functions;

std::vector<Func> candidates() {
  std::vector<Func> out;
  for (int i = 0; i <= static_cast<int>(ScalarFunc::SetVal); ++i) {
    auto f = static_cast<ScalarFunc>(i);
    switch (f) {
      case ScalarFunc::ZeroBlob:
      case ScalarFunc::RandomBlob:
      case ScalarFunc::Random:
      case ScalarFunc::Repeat:
      case ScalarFunc::Lpad:
      case ScalarFunc::Rpad:
      case ScalarFunc::Printf: continue;
      default: break;
    }
    if (is_argument_only(Func(f))) out.emplace_back(f);
  }
  for (int i = 0; i <= static_cast<int>(MathFunc::Trunc); ++i) out.emplace_back(static_cast<MathFunc>(i));
  for (int i = 0; i <= static_cast<int>(JsonFunc::JsonQuote); ++i) out.emplace_back(static_cast<JsonFunc>(i));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Func> funcs = candidates();
  if (size < 2 || size > 4096) return 0;
  const Func& f = funcs[data[0] % funcs.size()];
  const uint8_t shape = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<Value> owned;
  size_t start = 0;
  const size_t argc = shape % 5;
  for (size_t k = 0; k < argc; ++k) {
    size_t z = rest.find('\0', start);
    if (z == std::string_view::npos) z = rest.size();
    std::string_view part = start <= rest.size() ? rest.substr(start, z - start) : std::string_view();
    start = z + 1;
    switch ((shape >> (3 + k % 3)) & 3) {
      case 0: owned.push_back(Value::text(std::string(part))); break;
      case 1: owned.push_back(Value::blob(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()), part.size()))); break;
      case 2: {
        uint64_t u = 0;
        for (char c : part) u = u * 131 + static_cast<unsigned char>(c);
        const auto v = static_cast<int64_t>(u);
        owned.push_back(k % 2 ? Value::integer(v) : Value::real(static_cast<double>(v) / 7.0));
        break;
      }
      default: owned.emplace_back(); break;
    }
  }
  // Exact decimals are as long as their exponents say (1e900000 has 900001
  // digits): their time is the size asked for, not a fault to find here.
  if (const auto* sf = f.get_if<ScalarFunc>(); sf && *sf >= ScalarFunc::NumericEncode && *sf <= ScalarFunc::NumericEq) {
    for (const Value& v : owned)
      if (v.is_text() && v.as_text().as_str().find_first_of("eE") != std::string_view::npos) return 0;
  }
  std::vector<ValueRef> args;
  for (const Value& v : owned) args.push_back(v.as_ref());
  json::JsonCacheCell cache;
  ScalarEnv env{&cache, nullptr, nullptr};
  (void)call_scalar(FuncCtx{f, args.size()}, args, env);
  return 0;
}
