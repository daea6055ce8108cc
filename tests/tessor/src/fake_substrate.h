/*
 * Answers substrate reads from public containers that a test fills and may change between calls.
 * Apart from grain(), each override first appends to the shared log, so a read that fails is
 * logged too. The typed, heads and telemetry reads then look for their name in one map of failures
 * and return its message before touching any data. Results are copies, so callers cannot alter the
 * stored grains or forks. There is no locking, so an instance must not be read from several
 * threads at once.
 */
#pragma once
// An in-memory SubstrateRead for analyzer tests: grains by type, forks,
// telemetry, capabilities, injected failures, and a log of the calls made.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tessor/src/substrate.h"

namespace tessor::fake {

class FakeSubstrate : public SubstrateRead {
 public:
  struct Fork {
    // heads() filters on this member and does not look into the group.
    std::string namespace_;
    HeadGroup group;
  };

  SubstrateCapabilities caps{true, true, false};
  std::map<std::string, std::vector<GrainRecord>> grains;  // by type, in read order
  // Having an entry is what makes a read fail, even if its message is empty; erase the entry to
  // let the read succeed again.
  std::map<std::string, std::string> failing;             // type (or "heads", "telemetry") -> message
  std::vector<Fork> forks;
  std::optional<TelemetryView> view;
  // Mutable because the overrides that log are const.
  mutable std::vector<std::string> calls;  // "grains fact ns", "heads *", "telemetry ns", ...

  // The reference points into the vector for this type, so a later add of the same type can
  // reallocate it and leave the reference dangling.
  GrainRecord& add(std::string type, std::string hash, std::string ns, int64_t created_at_ms, JsonMap fields = {}) {
    grains[type].push_back(make_record(hash, type, ns, created_at_ms, fields));
    return grains[type].back();
  }

  SubstrateCapabilities capabilities() const override {
    calls.push_back("capabilities");
    return caps;
  }

  Result<std::vector<GrainRecord>> grains_of_type(std::string_view type, std::optional<std::string_view> ns,
                                                  const GrainSelection& sel) const override {
    calls.push_back("grains " + std::string(type) + " " + (ns ? std::string(*ns) : "*"));
    if (auto f = failing.find(std::string(type)); f != failing.end()) return Err(ErrorKind::Substrate, f->second);
    auto it = grains.find(std::string(type));
    // A type that was never added reads as an empty list and not as an error.
    if (it == grains.end()) return std::vector<GrainRecord>{};
    // Derived grains as the adapter sees them: named by another fetched
    // grain's "derived_from".
    std::set<std::string> derived;
    // Runs over all grains of this type before the filters below, so a grain outside the namespace
    // or older than since_ms still marks its sources as derived. Grains of other types are not
    // consulted.
    for (const GrainRecord& r : it->second) {
      auto d = r.fields().find("derived_from");
      if (d == r.fields().end()) continue;
      if (d->second.is_string()) derived.insert(d->second.get<std::string>());
      if (d->second.is_array())
        for (const Json& e : *d->second.composite_json())
          if (e.is_string()) derived.insert(e.get<std::string>());
    }
    std::vector<GrainRecord> out;
    for (const GrainRecord& r : it->second) {
      if (ns && r.namespace_() != *ns) continue;
      // The bound is inclusive: a grain created exactly at since_ms is kept.
      if (sel.since_ms && r.created_at_ms() < *sel.since_ms) continue;
      if (sel.exclude_derived && derived.count(std::string(r.hash()))) continue;
      out.push_back(r);
    }
    return out;
  }

  Result<std::optional<GrainRecord>> grain(std::string_view hash) const override {
    // Searches every type for the hash and returns the first match. An unknown hash is a success
    // holding an empty optional, and this lookup is neither logged nor affected by injected
    // failures.
    for (const auto& [type, list] : grains)
      for (const GrainRecord& r : list)
        if (r.hash() == hash) return std::optional<GrainRecord>(r);
    return std::optional<GrainRecord>();
  }

  Result<std::vector<HeadGroup>> heads(std::optional<std::string_view> ns) const override {
    calls.push_back("heads " + (ns ? std::string(*ns) : "*"));
    if (auto f = failing.find("heads"); f != failing.end()) return Err(ErrorKind::Substrate, f->second);
    std::vector<HeadGroup> out;
    for (const Fork& f : forks)
      if (!ns || f.namespace_ == *ns) out.push_back(f.group);
    return out;
  }

  Result<std::optional<TelemetryView>> telemetry(std::optional<std::string_view> ns) const override {
    calls.push_back("telemetry " + (ns ? std::string(*ns) : "*"));
    if (auto f = failing.find("telemetry"); f != failing.end()) return Err(ErrorKind::Substrate, f->second);
    // The namespace shows up in the log alone; the same view is returned whichever one is asked
    // for.
    return view;
  }
};

}  // namespace tessor::fake
