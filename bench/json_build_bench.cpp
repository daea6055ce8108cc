// Grain building from JSON, the road of every JSON write: builds and encodes
// 100,000 facts and 10,000 events from JSON objects, and in the same run
// builds the same records through the grain constructors and encodes them,
// the baseline that shows the builder's own share. Prints grains per second
// for both roads and their time ratio (best of several rounds).
//   bench_json_build [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orrindb-cal/src/json_build.h"

namespace {

using namespace orrindb_core;
using orrindb_cal::Json;

constexpr int kFacts = 100'000;
constexpr int kEvents = 10'000;
// Both roads stamp this one time on their grains, so the clock cannot make their bytes differ.
constexpr int64_t kCreatedAt = 1'700'000'000'000;

// The strings are made once, before any timing, and both roads take their values from the same
// rows.
struct Row {
  std::string subject, relation, object, user, tag;
  double confidence;
};

// The moduli repeat subjects, users and tags, while the object text is unique to each row. Row 12
// is user:12, lives_in, "object number 12", user12, tag5, confidence 0.2.
std::vector<Row> fact_rows() {
  static const char* kRelations[] = {"prefers", "works_at", "lives_in", "knows", "owns"};
  std::vector<Row> rows;
  rows.reserve(kFacts);
  for (int i = 0; i < kFacts; ++i)
    rows.push_back({"user:" + std::to_string(i % 997), kRelations[i % 5], "object number " + std::to_string(i),
                    "user" + std::to_string(i % 13), "tag" + std::to_string(i % 7), (i % 10) / 10.0});
  return rows;
}

// The phrase has 44 characters and is added whole until the text holds at least 240: "message 0: "
// is 11 long and takes six phrases, ending at 275.
std::vector<std::string> event_texts() {
  std::vector<std::string> out;
  out.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    std::string s = "message " + std::to_string(i) + ": ";
    while (s.size() < 240) s += "the quick brown fox jumps over the lazy dog ";
    out.push_back(std::move(s));
  }
  return out;
}

// Must carry the same values as fact_direct, tag order included; a field changed in one only can
// make main's byte comparison fail.
Json fact_json(const Row& r) {
  Json j = Json::object();
  j["subject"] = r.subject;
  j["relation"] = r.relation;
  j["object"] = r.object;
  j["namespace"] = "shared";
  j["user_id"] = r.user;
  j["confidence"] = r.confidence;
  j["source_type"] = "user";
  j["tags"] = Json::array({r.tag, "bench"});
  j["created_at"] = kCreatedAt;
  return j;
}

// Counterpart of event_direct; change the two together.
Json event_json(const std::string& content) {
  Json j = Json::object();
  j["content"] = content;
  j["subject"] = "session";
  j["namespace"] = "shared";
  j["created_at"] = kCreatedAt;
  return j;
}

Fact fact_direct(const Row& r) {
  Fact f = Fact(r.subject, r.relation, r.object)
               .namespace_("shared")
               .user_id(r.user)
               .source_type("user")
               .tags({std::string_view(r.tag), std::string_view("bench")});
  f.common.confidence = r.confidence;
  f.common.created_at = kCreatedAt;
  return f;
}

Event event_direct(const std::string& content) {
  Event e = Event(content).with_subject("session").namespace_("shared");
  e.common.created_at = kCreatedAt;
  return e;
}

// Passed to build_grain_from_json, which hands it the finished grain. Since it ends in the same
// serialize_grain call as the direct road, the time difference comes from building the grain, not
// from encoding it.
struct EncodeSink {
  using Output = SerializedGrain;
  template <class G>
  Result<SerializedGrain> consume(const G& grain) && {
    return serialize_grain(grain);
  }
};

size_t g_bytes = 0;

// Ends the process with status 1 on the first failed grain, so no rate is printed for partial
// work. The byte sum uses each result and decides main's exit status.
void must(const Result<SerializedGrain>& s) {
  if (!s) {
    std::fprintf(stderr, "failed: %s\n", s.error().to_string().c_str());
    std::exit(1);
  }
  g_bytes += s->blob.size();
}

double seconds_of(auto&& f) {
  const auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto rows = fact_rows();
  const auto texts = event_texts();
  // The Json objects are built before the clock starts, so the JSON road is timed from a ready
  // object and not from text.
  std::vector<Json> facts, events;
  for (const Row& r : rows) facts.push_back(fact_json(r));
  for (const auto& t : texts) events.push_back(event_json(t));

  // Both roads must give the same bytes, or the comparison is meaningless.
  for (size_t i = 0; i < 100; ++i) {
    auto a = orrindb_cal::build_grain_from_json("fact", facts[i], EncodeSink{});
    auto b = serialize_grain(fact_direct(rows[i]));
    if (!a || !b || a->blob != b->blob) return std::fprintf(stderr, "fact %zu differs\n", i), 1;
    auto c = orrindb_cal::build_grain_from_json("event", events[i], EncodeSink{});
    auto d = serialize_grain(event_direct(texts[i]));
    if (!c || !d || c->blob != d->blob) return std::fprintf(stderr, "event %zu differs\n", i), 1;
  }

  double json_facts = 1e9, direct_facts = 1e9, json_events = 1e9, direct_events = 1e9;
  for (int r = 0; r < rounds; ++r) {
    json_facts = std::min(json_facts, seconds_of([&] {
      for (const Json& f : facts) must(orrindb_cal::build_grain_from_json("fact", f, EncodeSink{}));
    }));
    // The timed part includes constructing each Fact from its row, the counterpart of what the
    // builder does from Json.
    direct_facts = std::min(direct_facts, seconds_of([&] {
      for (const Row& row : rows) must(serialize_grain(fact_direct(row)));
    }));
    json_events = std::min(json_events, seconds_of([&] {
      for (const Json& e : events) must(orrindb_cal::build_grain_from_json("event", e, EncodeSink{}));
    }));
    direct_events = std::min(direct_events, seconds_of([&] {
      for (const auto& t : texts) must(serialize_grain(event_direct(t)));
    }));
  }
  // Takes seconds and prints rates: 100,000 facts in 0.2 s against 0.1 s give 500,000 and
  // 1,000,000 grains/s, ratio 2.00x. Above 1 the JSON road is slower.
  auto line = [](const char* what, int n, double json, double direct) {
    std::printf("%-8s %7d  from JSON %10.0f grains/s  direct %10.0f grains/s  ratio %.2fx\n", what, n, n / json,
                n / direct, json / direct);
  };
  line("facts", kFacts, json_facts, direct_facts);
  line("events", kEvents, json_events, direct_events);
  line("total", kFacts + kEvents, json_facts + json_events, direct_facts + direct_events);
  // Status 1 if nothing was encoded in the timed rounds. The comparison loop does not go through
  // must, so 0 rounds end here with a sum of 0.
  return g_bytes == 0;
}
