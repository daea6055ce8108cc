/*
 * Applies a batch of weighted row changes to in-memory group states and works out which view rows
 * to retract and insert. Each input row is mapped to its group's key text, then moves the row
 * count, the sums and, through before/after transitions, the DISTINCT entries of that group's
 * state. A second pass over the groups builds the output delta and the states to be written. There
 * is no I/O here: stored weights, old rows and previous states must be loaded beforehand, since a
 * value missing from them counts as absent.
 */
#include "quarn_core/incremental/aggregate_merge.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "quarn_core/incremental/hash128.h"

namespace quarn_core::incremental {

namespace {

using Kind = AggregateFunction::Kind;
using DistinctKey = std::pair<uint32_t, HashableRow>;
using Weights = std::map<DistinctKey, int64_t, DistinctKeyLess>;

// A DISTINCT value of one row whose group changed: the value SQL's
// DISTINCT shows for it before and after the row (absent when none of its
// forms has a weight of 1 or more). 1 and 1.0 are one value; while an
// integer copy is present the integer stands for it.
struct Transition {
  uint32_t column;
  std::optional<Value> before;
  std::optional<Value> after;
};

const Transition* transition_of(std::span<const Transition> ts, uint32_t column) {
  for (const Transition& t : ts) {
    if (t.column == column) return &t;
  }
  return nullptr;
}

// The first of `rows` with a weight of 1 or more, stored and batched.
std::optional<Value> present(const std::vector<HashableRow>& rows, const Weights& stored, const Weights& batch) {
  for (const HashableRow& r : rows) {
    // The rowid of these rows carries the column number, which is the first half of the weight
    // key.
    DistinctKey k{static_cast<uint32_t>(r.rowid()), r};
    auto s = stored.find(k);
    auto b = batch.find(k);
    // A form can be in either map, both or neither; a missing entry adds 0. Stored 1 with batch -1
    // gives 0, so that form is not present.
    int64_t w = s == stored.end() ? 0 : s->second;
    add_wrapping(w, b == batch.end() ? 0 : b->second);
    if (w >= 1) return r.values().front();
  }
  return std::nullopt;
}

// The entries one row already changed: (kind, column). A view has few
// aggregates: a list searched through, cleared per row, allocated once.
class Touched {
 public:
  void clear() { seen_.clear(); }
  // True the first time.
  bool first(Kind k, uint32_t column) {
    const std::pair<Kind, uint32_t> e{k, column};
    if (std::find(seen_.begin(), seen_.end(), e) != seen_.end()) return false;
    seen_.push_back(e);
    return true;
  }

 private:
  std::vector<std::pair<Kind, uint32_t>> seen_;
};

}  // namespace

std::vector<uint32_t> AggregateShape::distinct_columns() const {
  std::vector<uint32_t> out;
  for (const AggregateFunction& a : aggregates) {
    if (a.is_distinct()) out.push_back(a.column);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Value> AggregateShape::group_key(std::span<const Value> row) const {
  std::vector<Value> key;
  key.reserve(group_by.size());
  // Padding with NULL keeps the key as long as group_by, so its positions still match
  // group_collations.
  for (size_t i : group_by) key.push_back(i < row.size() ? row[i] : Value());
  return key;
}

std::string AggregateShape::key_text(std::span<const Value> key) const {
  return group_key_text(key, group_collations);
}

namespace {

std::string collated(CollationSeq c, std::string_view s) {
  switch (c.kind) {
    case CollationSeq::Kind::NoCase: {
      std::string out(s);
      for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return out;
    }
    case CollationSeq::Kind::Rtrim: {
      size_t n = s.size();
      while (n > 0 && s[n - 1] == ' ') --n;
      return std::string(s.substr(0, n));
    }
    case CollationSeq::Kind::Locale: {
      static constexpr char kHex[] = "0123456789abcdef";
      const std::string k = LocaleCollationRegistry::global().hash_key(c.id, s);
      std::string out;
      out.reserve(k.size() * 2);
      for (unsigned char b : k) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      return out;
    }
    default: return std::string(s);
  }
}

// The rendering of `v` that every value SQL calls equal to it shares.
std::string key_rendering(const Value& v, CollationSeq c) {
  if (v.is_float()) {
    // NaN fails the trunc test and infinities fail the range test, so both keep their float
    // rendering. 2.0 renders as integer 2, while 2.5 stays a float.
    const double d = v.as_float();
    // [-2^63, 2^63): every integral double there converts exactly.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return Value::integer(static_cast<int64_t>(d)).debug();
    }
  }
  if (v.is_text()) return Value::text(collated(c, v.as_text().as_str())).debug();
  return v.debug();
}

}  // namespace

std::string group_key_text(std::span<const Value> key, std::span<const CollationSeq> collations) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) out += ',';
    out += key_rendering(key[i], i < collations.size() ? collations[i] : CollationSeq::binary());
  }
  return out;
}

int64_t group_rowid(bool grouped, const std::string& key_text) {
  return grouped ? uuid_v5_dns(key_text).low_i64() : 0;
}

Result<AggregateMergeResult> merge_delta_with_existing(const AggregateShape& shape, const Delta& delta,
                                                       std::map<std::string, AggregateState>& groups,
                                                       const std::map<std::string, std::vector<Value>>& old_values,
                                                       const std::set<std::string>& pre_existing) {
  const std::vector<uint32_t> distinct = shape.distinct_columns();
  // The weights of DISTINCT values the rows before this one added, by group.
  std::map<std::string, Weights> batch;
  std::map<std::string, std::vector<Value>> keys;
  std::vector<Transition> transitions;
  Touched touched;

  for (const auto& [row, w] : delta.changes) {
    if (shape.tracker) shape.tracker->add(ComputationTracker::Counter::AggregationUpdates);
    const std::span<const Value> values = row.values();
    std::vector<Value> key = shape.group_key(values);
    std::string text = shape.key_text(key);
    AggregateState& s = groups[text];

    transitions.clear();
    if (!shape.is_distinct_only() && !distinct.empty()) {
      // The stored weights in the state are left alone; this batch's changes gather here, and
      // present() adds the two.
      Weights& seen = batch[text];
      for (uint32_t c : distinct) {
        if (c >= values.size() || values[c].is_null()) continue;
        const std::vector<HashableRow> forms = distinct_value_rows(c, values[c]);
        // The before value has to be read ahead of the weight change on the next line. With stored
        // weight 1 and a row of weight -1, before holds the value and after is absent.
        Transition t{c, present(forms, s.distinct_value_weights, seen), std::nullopt};
        add_wrapping(seen[DistinctKey{c, distinct_value_row(c, values[c])}], w);
        t.after = present(forms, s.distinct_value_weights, seen);
        // Comparing renderings also catches a change of form: if 1.0 is stored and the row adds 1,
        // before is 1.0 and after is 1, so the sum is switched over while the distinct count
        // stays.
        const bool same = t.before.has_value() == t.after.has_value() &&
                          (!t.before || t.before->debug() == t.after->debug());
        if (!same) transitions.push_back(std::move(t));
      }
    }
    // When rows spell a key in several equal ways, the last one in the batch supplies the values.
    keys.insert_or_assign(text, std::move(key));
    add_wrapping(s.count, w);

    touched.clear();
    for (const AggregateFunction& a : shape.aggregates) {
      const uint32_t c = a.column;
      const Value* v = c < values.size() ? &values[c] : nullptr;
      switch (a.kind) {
        // COUNT(*) was handled by the row count above, and MIN and MAX are not computed in this
        // loop.
        case Kind::Count:
        case Kind::Min:
        case Kind::Max: break;
        case Kind::CountColumn:
          if (touched.first(a.kind, c)) {
            // The entry is created even for a NULL, so the column has a count of 0 rather than
            // none.
            int64_t& n = s.counts[c];
            if (v && !v->is_null()) add_wrapping(n, w);
          }
          break;
        case Kind::Sum:
        case Kind::Avg:
          if (touched.first(a.kind, c)) {
            SumState& sum = (a.kind == Kind::Sum ? s.sums : s.avgs)[c];
            if (v) sum.add(*v, w);
          }
          break;
        case Kind::CountDistinct:
        case Kind::SumDistinct:
        case Kind::AvgDistinct: {
          const Transition* t = transition_of(transitions, c);
          if (!t) break;
          // The three DISTINCT kinds all mark this entry as CountDistinct, so COUNT, SUM and
          // AVG(DISTINCT c) in one view move the shared count once per row. The count changes when
          // the value appears or vanishes, not when its form does.
          if (touched.first(Kind::CountDistinct, c) && t->before.has_value() != t->after.has_value()) {
            add_wrapping(s.distinct_counts[c], t->after ? 1 : -1);
          }
          if (a.kind != Kind::CountDistinct && touched.first(Kind::SumDistinct, c)) {
            SumState& sum = s.distinct_sums[c];
            // Swapping the old form for the new keeps one copy of the value in the sum: 1.0
            // turning into 1 takes off 1.0 and adds 1.
            if (t->before) sum.add(*t->before, -1);
            if (t->after) sum.add(*t->after, 1);
          }
          break;
        }
      }
    }
  }

  AggregateMergeResult out;
  const bool grouped = !shape.group_by.empty();
  for (const auto& [text, s] : groups) {
    std::vector<Value> key;
    // The key comes from the batch if one of its rows touched the group, else from the front of
    // the old view row, where the group values stand ahead of the aggregates.
    if (auto k = keys.find(text); k != keys.end()) {
      key = k->second;
    } else if (auto o = old_values.find(text); o != old_values.end()) {
      const size_t n = std::min(shape.group_by.size(), o->second.size());
      key.assign(o->second.begin(), o->second.begin() + static_cast<ptrdiff_t>(n));
    }
    const int64_t rowid = group_rowid(grouped, text);
    const auto old = old_values.find(text);
    if (!shape.is_distinct_only()) {
      if (old != old_values.end()) out.output.insert(HashableRow(rowid, old->second), -1);
      // An emptied group gets just the retraction above, while an ungrouped view gets a new row
      // even at count 0.
      if (s.count > 0 || !grouped) {
        std::vector<Value> row = key;
        for (Value& v : s.to_values(shape.aggregates)) row.push_back(std::move(v));
        out.output.insert(HashableRow(rowid, std::move(row)), 1);
      }
    } else {
      // Plain DISTINCT emits a row only when the group appears or disappears: going from weight 2
      // to 1 outputs nothing.
      const bool existed = pre_existing.contains(text);
      if (!existed && s.count > 0) out.output.insert(HashableRow(rowid, key), 1);
      if (existed && s.count <= 0) out.output.insert(HashableRow(rowid, old != old_values.end() ? old->second : key), -1);
    }
    // Emptied groups are passed on too, so that the commit can remove their stored rows.
    out.computed.insert_or_assign(text, std::pair{std::move(key), s});
  }
  return out;
}

}  // namespace quarn_core::incremental
