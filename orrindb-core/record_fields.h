#pragma once
// The "written when" rules shared by the grain records: an optional value is
// written when present, a list of texts when present or when not empty.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-core/grain_map.h"

namespace orrindb_core {

inline void put_text(GrainMap& m, std::string_view k, const std::optional<std::string>& v) {
  if (v) m.put(k).text(*v);
}
inline void put_texts(GrainMap& m, std::string_view k, const std::optional<std::vector<std::string>>& v) {
  if (v) m.put(k).text_list(*v);
}
inline void put_texts_unless_empty(GrainMap& m, std::string_view k, const std::vector<std::string>& v) {
  if (!v.empty()) m.put(k).text_list(v);
}
inline void put_bool(GrainMap& m, std::string_view k, const std::optional<bool>& v) {
  if (v) m.put(k).boolean(*v);
}
inline void put_int(GrainMap& m, std::string_view k, const std::optional<int64_t>& v) {
  if (v) m.put(k).sint(*v);
}
template <class U>
inline void put_uint(GrainMap& m, std::string_view k, const std::optional<U>& v) {
  if (v) m.put(k).uint(*v);
}
inline void put_f64(GrainMap& m, std::string_view k, const std::optional<double>& v) {
  if (v) m.put(k).f64(*v);
}
inline void put_json(GrainMap& m, std::string_view k, const std::optional<Json>& v) {
  if (v) m.put(k).json(*v);
}
// An enumeration, as the text of its variant.
template <class E>
inline void put_enum(GrainMap& m, std::string_view k, const std::optional<E>& v) {
  if (v) m.put(k).ascii(as_str(*v));
}

}  // namespace orrindb_core
