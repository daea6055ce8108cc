#pragma once
// What the compiled instruction lists of some statements are made of: per
// instruction kind, how many the programs hold, its struct's size, whether
// the struct sits out of line (a heap block per instruction) and how many
// heap blocks its operands own (texts past the short-string room, lists,
// boxed values); shared operands (catalog objects, hash-join data) are
// counted apart, as they are not the program's own. Then the bytes of the
// lists themselves, per program.
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quarn_core/vdbe/program.h"

namespace bench {

namespace insn_stats_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<quarn_core::vdbe::OptionalBox<T>> : std::true_type {};

struct BlockCount {
  size_t own = 0, shared = 0;
  template <class T>
  void operator()(const char*, const T& v) {
    add(v);
  }
  template <class T>
  void add(const T& v) {
    using namespace quarn_core::vdbe;
    if constexpr (std::is_same_v<T, std::string>) {
      own += v.capacity() > 15;
    } else if constexpr (IsVector<T>::value) {
      own += v.capacity() > 0;
    } else if constexpr (IsShared<T>::value) {
      shared += v != nullptr;
    } else if constexpr (IsOptional<T>::value) {
      if (v) add(*v);
    } else if constexpr (IsBox<T>::value || std::is_base_of_v<OptionalBox<std::string>, T>) {
      own += v.has_value();
    } else if constexpr (std::is_same_v<T, HaltText>) {
      own += !v.empty();
    }
  }
};

}  // namespace insn_stats_detail

struct InsnKindStats {
  size_t count = 0, struct_bytes = 0, operand_blocks = 0, shared_operands = 0;
  bool boxed = false;
};

struct InsnListStats {
  size_t programs = 0, insns = 0, capacity = 0, boxed_blocks = 0, operand_blocks = 0, shared_operands = 0;
  std::map<std::string, InsnKindStats> kinds;

  void add(const quarn_core::vdbe::PreparedProgram& p) {
    ++programs;
    insns += p.insns.size();
    capacity += p.insns.capacity();
    for (const quarn_core::vdbe::Insn& i : p.insns) {
      i.visit([&](const auto& s) {
        using S = std::remove_cvref_t<decltype(s)>;
        InsnKindStats& k = kinds[S::kName];
        ++k.count;
        k.struct_bytes = sizeof(S);
        k.boxed = quarn_core::vdbe::detail::kInsnBoxed<S>;
        insn_stats_detail::BlockCount blocks;
        s.visit_fields(blocks);
        k.operand_blocks += blocks.own;
        k.shared_operands += blocks.shared;
        operand_blocks += blocks.own;
        shared_operands += blocks.shared;
        boxed_blocks += k.boxed;
      });
    }
  }

  void print(const char* title, std::FILE* out = stdout) const {
    std::fprintf(out, "%s: %zu programs, %zu instructions of %zu B (%zu B, %.0f B a program; room %zu B)\n", title,
                 programs, insns, sizeof(quarn_core::vdbe::Insn), insns * sizeof(quarn_core::vdbe::Insn),
                 programs ? double(insns * sizeof(quarn_core::vdbe::Insn)) / double(programs) : 0.0,
                 capacity * sizeof(quarn_core::vdbe::Insn));
    std::fprintf(out, "  heap blocks: %zu out-of-line structs, %zu operand blocks (%.2f a program); %zu shared operands\n",
                 boxed_blocks, operand_blocks, programs ? double(boxed_blocks + operand_blocks) / double(programs) : 0.0,
                 shared_operands);
    std::fprintf(out, "  %-22s %6s %7s %6s %7s %7s\n", "kind", "count", "struct", "boxed", "blocks", "shared");
    std::vector<std::pair<std::string, InsnKindStats>> sorted(kinds.begin(), kinds.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
    for (const auto& [name, k] : sorted) {
      std::fprintf(out, "  %-22s %6zu %5zu B %6s %7zu %7zu\n", name.c_str(), k.count, k.struct_bytes,
                   k.boxed ? "yes" : "", k.operand_blocks, k.shared_operands);
    }
  }
};

}  // namespace bench
