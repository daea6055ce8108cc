// Open contradiction forks: the (ns, s, p) keys with more than one head.
// Only bundle imports make them; the next ordinary add into the key closes
// one.
#include "orrindb-store/src/store.h"

namespace orrindb_store {

Result<std::vector<ForkGroup>> OrrinDB::open_forks() {
  auto groups = STORE_TRY(query_all("SELECT ns, s, p FROM heads GROUP BY ns, s, p HAVING COUNT(*) > 1"));
  std::vector<ForkGroup> out;
  if (groups.empty()) return out;
  // The texts of the ids, from the file: forks are few.
  auto text_of = [&](std::optional<int64_t> id) -> Result<std::optional<std::string>> {
    if (!id) return std::optional<std::string>();
    return term_text(*id);
  };
  for (const auto& row : groups) {
    const auto ns = STORE_TRY(text_of(row_int(row, 0)));
    const auto s = STORE_TRY(text_of(row_int(row, 1)));
    const auto p = STORE_TRY(text_of(row_int(row, 2)));
    // A key whose ids have no text cannot be named: passed over.
    if (!ns || !s || !p) continue;
    ForkGroup g{.ns = std::string(*ns), .subject = std::string(*s), .relation = std::string(*p), .heads = {}};
    for (auto& [hash, created_at] : STORE_TRY(heads(*ns, *s, *p))) g.heads.push_back(hash);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace orrindb_store
