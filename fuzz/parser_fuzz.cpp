// Feeds arbitrary bytes to the lexer and the parser: every input must end
// in tokens, commands or an error value, never a crash. With
// QUARN_FUZZ_ROUND_TRIP set, each accepted statement is also written back as
// SQL and must parse again.
//
// Build: CC=clang-16 CXX=clang++-16 cmake -DQUARN_FUZZ=ON -DQUARN_BUILD_TESTS=OFF
//   -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -D__cpp_concepts=202002L
//   -Wno-builtin-macro-redefined"   (libstdc++ 12 offers std::expected to clang only so)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarn_parser/src/ast/sql_writer.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/lexer.h"
#include "quarn_parser/src/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  // Bracketed words of a type name keep no brackets in the tree, so their
  // text is not reproducible; such inputs take no part in the round trip.
  static const bool round_trip_mode = std::getenv("QUARN_FUZZ_ROUND_TRIP") != nullptr;
  const bool round_trip = round_trip_mode && sql.find('[') == std::string_view::npos;

  quarn_parser::lexer::Lexer lx(sql);
  for (int i = 0; i < 100000; ++i) {
    const size_t start = lx.offset();
    auto t = lx.next();
    if (!t) break;
    if (!*t) {
      (void)t->error().to_string();
      if (lx.offset() != start) continue;  // an unrecognised run is skipped
      // Any other failed token stays where it was and fails again.
      auto again = lx.next();
      if (!again || *again || again->error().offset() != t->error().offset()) __builtin_trap();
      break;
    }
    if (lx.offset() <= start) __builtin_trap();  // every token makes progress
  }

  quarn_parser::parser::Parser p(sql);
  for (int i = 0; i < 10000; ++i) {
    auto cmd = p.next_cmd();
    if (!cmd) {
      (void)cmd.error().to_string();
      (void)cmd.error().debug();
      break;
    }
    if (!*cmd) break;
    if (round_trip) {
      auto text = quarn_parser::ast::to_sql((*cmd)->stmt);
      if (!text) continue;
      quarn_parser::parser::Parser again(*text);
      auto back = again.next_cmd();
      // The writer's parentheses cost nesting depth of their own, so a tree
      // close to the limit may be written as text just beyond it.
      if (!back && back.error().kind() == quarn_parser::error::Error::Kind::ParseError &&
          back.error().message().rfind("Expression tree is too large", 0) == 0)
        continue;
      if (!back || !*back) __builtin_trap();
    }
  }
  return 0;
}
