// EXISTS, HISTORY, DIFF, LET and BATCH through the executor over a
// recording facade: the store operations each road asks, the payloads and
// errors they make of the answers, and a session's confinement.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/field_diff.h"
#include "orrindb-cal/src/let_scope.h"
#include "tests/orrindb-cal/src/recording_facade.h"

namespace orrindb_cal {
namespace {

using executor_test::RecordingFacade;
using nlohmann::json;
using orrindb_core::DeserializedGrain;
using orrindb_core::GrainType;
using orrindb_core::OrrinDbError;

// Drives EXISTS, HISTORY, DIFF, LET and BATCH over a RecordingFacade that answers from what the
// test puts in it: grains by hash, version chains by "namespace|subject|relation", and a fixed
// list of recall hits. The facade also records the calls and the last recall parameters, so tests
// can check both what was asked and what was made of the answer. The helpers build hashes, grains
// and hits from small numbers. error_text and payload_text turn either outcome into one string, so
// an unexpected success or failure shows in the comparison.
std::string error_text(const CalResult<CalExecResult>& r) { return r ? "(ok)" : r.error().to_string(); }

// The first byte is always 0xab and the last is n, so hex(1) is "ab", sixty zeros and "01". Only
// the low byte of n counts: numbers must stay within 0 to 255 to give distinct hashes.
Hash hash_of(int n) {
  std::array<uint8_t, Hash::kSize> b{};
  b[0] = 0xab;
  b[31] = static_cast<uint8_t>(n);
  return Hash(b);
}
std::string hex(int n) { return hash_of(n).to_string(); }

// Sets no namespace, user or other field by itself; a test that depends on one must pass it in
// fields.
DeserializedGrain grain(int n, orrindb_core::GrainFields fields, GrainType type = GrainType::Fact) {
  DeserializedGrain g;
  g.hash = hash_of(n);
  g.grain_type = type;
  g.fields = std::move(fields);
  return g;
}

SearchHit hit(const DeserializedGrain& g) {
  SearchHit h;
  h.grain = g;
  h.score = 1.0;
  return h;
}

// On failure gives the error text, so a comparison with expected JSON shows what went wrong.
std::string payload_text(const CalResult<CalExecResult>& r) { return r ? to_json_text(r->payload) : error_text(r); }

// ---- EXISTS

TEST(CalExists, HashRoadAsksTheStoreWhateverTheType) {
  RecordingFacade f;
  // An event, while the query below asks for facts: the type named in the query does not narrow a
  // lookup by hash.
  f.grains[hex(1)] = grain(1, {{"content", "hello"}}, GrainType::Event);
  CalExecutor ex;
  ex.namespace_override = "elsewhere";  // plays no part on this road
  auto r = ex.execute(fmt::format("EXISTS facts WHERE hash = sha256:{}", hex(1)), f);
  EXPECT_EQ(payload_text(r), fmt::format(R"({{"type":"exists","exists":true,"hash":"{}"}})", hex(1)));
  // Exactly one store operation: no recall and no reading of the grain itself.
  EXPECT_EQ(f.store_calls(), std::vector<std::string>{"exists"});

  // Upper-case digits come back as the front end lowered them, also when false.
  const std::string upper = "AB" + hex(9).substr(2);
  auto missing = ex.execute("EXISTS facts WHERE hash = sha256:" + upper, f);
  EXPECT_EQ(payload_text(missing), fmt::format(R"({{"type":"exists","exists":false,"hash":"{}"}})", hex(9)));

  // Without its first digit the hash has 63 of the 64 it needs. That is an error of the statement,
  // not an answer of false.
  auto short_hash = ex.execute("EXISTS facts WHERE hash = sha256:" + hex(1).substr(1), f);
  EXPECT_EQ(error_text(short_hash), fmt::format("CAL-E015: Invalid hash \"{}\"", hex(1).substr(1)));

  // A store that cannot answer must not be taken for a grain that does not exist, so the failure
  // comes out as an error carrying the store's text.
  f.exists_error = OrrinDbError::storage("disk gone");
  auto failed = ex.execute(fmt::format("EXISTS all WHERE hash = sha256:{}", hex(1)), f);
  EXPECT_TRUE(error_text(failed).starts_with("CAL-E030: Budget exceeded: STO-E001")) << error_text(failed);
}

// Only a lone hash = sha256 condition takes the direct lookup. A further condition, a negation, a
// quoted hash or another field goes through recall, where the namespace and user overrides do
// apply.
TEST(CalExists, OtherFormsRecallOneHit) {
  const std::string h = hex(1);
  for (const std::string& where :
       {fmt::format("hash = sha256:{} AND subject = \"ann\"", h), fmt::format("hash != sha256:{}", h),
        fmt::format("hash = \"{}\"", h), std::string("subject = \"ann\"")}) {
    // A new facade for each form, so the recorded recall and calls belong to that form alone. It
    // has no hits, hence false with an empty hash.
    RecordingFacade f;
    CalExecutor ex;
    ex.namespace_override = "ns";
    ex.user_override = "u";
    auto r = ex.execute("EXISTS facts WHERE " + where, f);
    EXPECT_EQ(payload_text(r), R"({"type":"exists","exists":false,"hash":""})") << where;
    ASSERT_TRUE(f.last_recall) << where;
    // One hit is enough to answer when the store applies the conditions itself.
    EXPECT_EQ(f.last_recall->limit, 1u) << where;
    EXPECT_EQ(f.last_recall->grain_type, GrainType::Fact) << where;
    EXPECT_EQ(f.last_recall->namespace_, "ns") << where;
    EXPECT_EQ(f.last_recall->user_id, "u") << where;
    EXPECT_EQ(f.store_calls(), std::vector<std::string>{"recall"}) << where;
  }

  for (const char* all : {"all", "*"}) {
    RecordingFacade f;
    // Two hits, of which the first supplies the hash in the answer.
    f.hits = {hit(grain(7, {{"subject", "ann"}})), hit(grain(8, {{"subject", "bob"}}))};
    auto r = CalExecutor{}.execute(fmt::format("EXISTS {} ABOUT \"tea\"", all), f);
    EXPECT_EQ(payload_text(r), fmt::format(R"({{"type":"exists","exists":true,"hash":"{}"}})", hex(7))) << all;
    // Compares the complete parameters: both spellings of "all" must leave the grain type,
    // namespace and user unset.
    RecallParams want;
    want.query_text = "tea";
    want.limit = 1;
    EXPECT_EQ(f.last_recall, want) << all;
  }
}

// The store applies only part of a WHERE (no IN lists, no type-specific
// fields); its first hit alone would answer for conditions it never saw.
TEST(CalExists, ConditionsTheStoreDoesNotApplyAreTestedOnEachHit) {
  RecordingFacade f;
  // The same two hits answer each query below, so any difference comes from the executor's own
  // test of the conditions. Both are facts even for the events rows, so the type is not tested
  // again.
  f.hits = {hit(grain(1, {{"subject", "ann"}, {"role", "user"}})),
            hit(grain(2, {{"subject", "bob"}, {"role", "bot"}}))};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"EXISTS facts WHERE subject IN (\"bob\", \"zed\")", hex(2)},
      {"EXISTS facts WHERE subject IN (\"zed\")", ""},
      {"EXISTS events WHERE role = \"bot\"", hex(2)},
      {"EXISTS events WHERE NOT (role = \"user\")", hex(2)},
      {"EXISTS facts WHERE subject = \"ann\" AND object IN (\"x\")", ""},
  };
  // For NOT (role = "user") the first hit fails and the second passes, which gives hex(2). In the
  // last row ann matches the subject but has no object, so the IN fails and the answer is false.
  for (const auto& [query, want] : cases) {
    auto r = CalExecutor{}.execute(query, f);
    EXPECT_EQ(payload_text(r), fmt::format(R"({{"type":"exists","exists":{},"hash":"{}"}})",
                                           want.empty() ? "false" : "true", want))
        << query;
    // With a limit of one, only ann would be fetched and bob could never be found, so many hits
    // are asked for and then filtered.
    EXPECT_EQ(f.last_recall->limit, 1000u) << query;
  }
}

// ---- HISTORY

VersionEntry version(int n, int64_t at, std::optional<int> by) {
  // by is the number of the version that replaced this one; the newest version of a chain passes
  // nullopt. The object is made from n, so version 1 holds "v1".
  VersionEntry v;
  v.hash = hash_of(n);
  v.object = fmt::format("v{}", n);
  v.created_at = at;
  v.confidence = 0.5;
  if (by) v.superseded_by = hash_of(*by);
  return v;
}

TEST(CalHistory, GrainRoadListsTheChainNewestFirst) {
  RecordingFacade f;
  f.grains[hex(1)] = grain(1, {{"namespace", "n"}, {"subject", "ann"}, {"relation", "likes"}});
  // The chain's key is built from the fields of the grain that the hash names. Asking with version
  // 1 therefore finds versions 2 and 3 as well.
  f.chains["n|ann|likes"] = {version(3, 30, std::nullopt), version(2, 20, 3), version(1, 10, 2)};
  auto r = CalExecutor{}.execute("HISTORY sha256:" + hex(1), f);
  ASSERT_TRUE(r) << error_text(r);
  const auto* h = std::get_if<payload::History>(&r->payload.node);
  // get_if rather than get, so another kind of payload is printed instead of ending the test with
  // an exception.
  ASSERT_NE(h, nullptr) << payload_text(r);
  ASSERT_EQ(h->versions.size(), 3u);
  EXPECT_EQ(h->versions[0].hash, hex(3));
  EXPECT_FALSE(h->versions[0].superseded_by);
  EXPECT_EQ(h->versions[1].superseded_by, hex(3));
  EXPECT_EQ(h->versions[2].object, "v1");
  EXPECT_EQ(h->versions[2].created_at, 10);
  // Counts versions, not chains.
  EXPECT_EQ(r->result_count, 3u);

  // An event's chain: empty subject and relation in its namespace.
  f.grains[hex(4)] = grain(4, {{"namespace", "n"}, {"content", "hi"}}, GrainType::Event);
  // Forgets the lookup made for ann, leaving only the event's key.
  f.history_keys.clear();
  ASSERT_TRUE(CalExecutor{}.execute("HISTORY sha256:" + hex(4), f));
  EXPECT_EQ(f.history_keys, std::vector<std::string>{"n||"});
}

// An unknown but well-formed hash gives a payload that says so, while a malformed one or a decrypt
// failure is an error. Callers have to handle both.
TEST(CalHistory, UnknownMalformedAndMissingHashes) {
  RecordingFacade f;
  auto unknown = CalExecutor{}.execute("HISTORY sha256:" + hex(5), f);
  EXPECT_EQ(payload_text(unknown),
            fmt::format(R"({{"type":"unsupported","statement":"history","message":"grain not found: {}"}})", hex(5)));
  auto short_hash = CalExecutor{}.execute("HISTORY sha256:" + hex(5).substr(1), f);
  EXPECT_EQ(error_text(short_hash), fmt::format("CAL-E015: Invalid hash \"{}\"", hex(5).substr(1)));

  // A statement with neither a hash nor a condition, built by hand. It is answered like a
  // malformed hash.
  HistoryStmt nothing;
  Warnings w;
  auto r = CalExecutor{}.execute_statement(CalStatement{nothing}, f, CalQuery{}, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "CAL-E015: Invalid hash \"\"");

  f.get_errors.insert_or_assign(hex(6), OrrinDbError::crypto("bad key"));
  auto crypto = CalExecutor{}.execute("HISTORY sha256:" + hex(6), f);
  EXPECT_TRUE(error_text(crypto).starts_with("CAL-E090: Crypto error during query execution: ")) << error_text(crypto);
}

TEST(CalHistory, FilterRoadListsEachChainOnceAndWarnsOfUnreadableOnes) {
  RecordingFacade f;
  // a1 and a2 share namespace, subject and relation and so lead to one chain; b1 sits between them
  // in the hits.
  const auto a1 = grain(1, {{"namespace", "n"}, {"subject", "ann"}, {"relation", "likes"}});
  const auto b1 = grain(4, {{"namespace", "n"}, {"subject", "bob"}, {"relation", "likes"}});
  const auto a2 = grain(2, {{"namespace", "n"}, {"subject", "ann"}, {"relation", "likes"}});
  f.hits = {hit(a1), hit(b1), hit(a2)};
  f.chains["n|ann|likes"] = {version(2, 20, std::nullopt), version(1, 10, 2)};
  f.chains["n|bob|likes"] = {version(4, 40, std::nullopt)};
  auto r = CalExecutor{}.execute("HISTORY WHERE relation = \"likes\"", f);
  ASSERT_TRUE(r) << error_text(r);
  const auto* h = std::get_if<payload::History>(&r->payload.node);
  ASSERT_NE(h, nullptr);
  std::vector<std::string> got;
  for (const auto& v : h->versions) got.push_back(v.hash);
  // Ann's chain comes first because hit 1 does, giving 2 and 1; bob's adds 4; hit 2 leads back to
  // ann's chain and adds nothing.
  EXPECT_EQ(got, (std::vector<std::string>{hex(2), hex(1), hex(4)}));
  // The limit applies to the recalled hits, not to the versions listed.
  EXPECT_EQ(f.last_recall->limit, 10u);
  EXPECT_EQ(f.last_recall->relation, "likes");

  // Hits that fail an IN list the store did not apply show no chain.
  auto only_bob = CalExecutor{}.execute("HISTORY WHERE subject IN (\"bob\")", f);
  ASSERT_TRUE(only_bob) << error_text(only_bob);
  ASSERT_EQ(std::get<payload::History>(only_bob->payload.node).versions.size(), 1u);
  EXPECT_EQ(std::get<payload::History>(only_bob->payload.node).versions[0].hash, hex(4));

  // A chain that cannot be read leaves a trace instead of vanishing.
  f.history_error = OrrinDbError::storage("page torn");
  auto broken = CalExecutor{}.execute("HISTORY WHERE relation = \"likes\"", f);
  ASSERT_TRUE(broken) << error_text(broken);
  EXPECT_EQ(broken->result_count, 0u);
  // One warning for each of the three hits, though two share a chain: a chain that failed to read
  // is not counted as listed, so the next hit tries again.
  ASSERT_EQ(broken->warnings.size(), 3u);
  EXPECT_NE(broken->warnings[0].find(hex(1)), std::string::npos) << broken->warnings[0];
  EXPECT_NE(broken->warnings[0].find("page torn"), std::string::npos) << broken->warnings[0];

  CalExecutor confined;
  // The query names namespace "n", and the override must replace it, not merely fill a gap.
  confined.namespace_override = "s";
  confined.user_override = "u";
  f.history_error.reset();
  // The history error is cleared first, so this run looks only at the confinement of the recall.
  ASSERT_TRUE(confined.execute("HISTORY WHERE namespace = \"n\" AND relation = \"likes\"", f));
  EXPECT_EQ(f.last_recall->namespace_, "s");
  EXPECT_EQ(f.last_recall->user_id, "u");
}

// ---- DIFF

TEST(CalDiff, ChangeListOrderAndValueEquality) {
  RecordingFacade f;
  // Each field tries one rule. meta has the same content with its keys in another order and must
  // count as equal; zeta is the integer 1 here and 1.0 in the other grain, which must count as a
  // change.
  f.grains[hex(1)] = grain(1, {{"subject", "ann"},
                               {"relation", "likes"},
                               {"object", "tea"},
                               {"zeta", 1},
                               {"meta", json{{"a", 1}, {"b", {1, 2}}}},
                               {"gone", true},
                               {"alpha_gone", "x"}});
  f.grains[hex(2)] = grain(2, {{"subject", "ann"},
                               {"relation", "likes"},
                               {"object", "coffee"},
                               {"zeta", 1.0},
                               {"meta", json::parse(R"({"b":[1,2],"a":1})")},
                               {"tags", {"t"}},
                               {"added", 3}});
  auto r = CalExecutor{}.execute(fmt::format("HISTORY sha256:{} DIFF sha256:{}", hex(1), hex(2)), f);
  ASSERT_TRUE(r) << error_text(r);
  // Subject and relation agree on both sides, so the warning about unrelated grains stays away.
  EXPECT_TRUE(r->warnings.empty());
  const auto* d = std::get_if<payload::Diff>(&r->payload.node);
  ASSERT_NE(d, nullptr) << payload_text(r);
  EXPECT_EQ(d->source_hash, hex(1));
  EXPECT_EQ(d->target_hash, hex(2));
  using FK = FieldDiff::Kind;
  // Added, then removed, then changed, with names sorted inside each pass. An added or removed
  // entry has one value; a changed one has the source's and then the target's.
  const std::vector<FieldDiff> want = {
      {FK::Added, "added", 3, {}},           {FK::Added, "tags", {"t"}, {}},
      {FK::Removed, "alpha_gone", "x", {}},  {FK::Removed, "gone", true, {}},
      {FK::Changed, "object", "tea", "coffee"}, {FK::Changed, "zeta", 1, 1.0},
  };
  EXPECT_EQ(d->changes, want);
  EXPECT_EQ(r->result_count, 6u);

  // A grain compared with itself is a valid request with an empty answer.
  auto same = CalExecutor{}.execute(fmt::format("HISTORY sha256:{} DIFF sha256:{}", hex(1), hex(1)), f);
  ASSERT_TRUE(same) << error_text(same);
  EXPECT_TRUE(std::get<payload::Diff>(same->payload.node).changes.empty());
  EXPECT_TRUE(same->warnings.empty());

  // Signed and unsigned integers of one value are equal; nesting is compared.
  EXPECT_TRUE(json_values_equal(json(uint64_t{5}), json(int64_t{5})));
  // The two values have the same 64 bits, so casting one to the other's type would make them
  // equal. The sign has to be looked at first.
  EXPECT_FALSE(json_values_equal(json(int64_t{-1}), json(uint64_t{18446744073709551615u})));
  // The number's kind also counts deep inside: 2 and 2.0 differ.
  EXPECT_FALSE(json_values_equal(json::parse(R"({"a":[1,{"b":2}]})"), json::parse(R"({"a":[1,{"b":2.0}]})")));
  // Unlike the keys of an object, the order of an array matters.
  EXPECT_FALSE(json_values_equal(json::parse("[1,2]"), json::parse("[2,1]")));
}

TEST(CalDiff, WarningsAndFailures) {
  RecordingFacade f;
  f.grains[hex(1)] = grain(1, {{"subject", "ann"}, {"relation", "likes"}, {"object", "tea"}});
  f.grains[hex(2)] = grain(2, {{"subject", "bob"}, {"relation", "likes"}, {"object", "tea"}});
  auto r = CalExecutor{}.execute(fmt::format("HISTORY sha256:{} DIFF sha256:{}", hex(1), hex(2)), f);
  ASSERT_TRUE(r) << error_text(r);
  // Different subjects only raise a warning; the diff is still made and lists the subject as
  // changed.
  EXPECT_EQ(r->warnings,
            std::vector<std::string>{
                "CAL-W005: DIFF targets have different subject/relation \u2014 diff may not be meaningful"});
  EXPECT_EQ(std::get<payload::Diff>(r->payload.node).changes,
            (std::vector<FieldDiff>{{FieldDiff::Kind::Changed, "subject", "ann", "bob"}}));

  // Takes hash texts as they are, for the malformed cases; the helper below takes numbers.
  auto diff_text = [&](const std::string& a, const std::string& b) {
    return error_text(CalExecutor{}.execute(fmt::format("HISTORY sha256:{} DIFF sha256:{}", a, b), f));
  };
  auto diff = [&](int a, int b) {
    // Cleared on each call, so store_calls shows the reads of that diff alone.
    f.calls.clear();
    return error_text(CalExecutor{}.execute(fmt::format("HISTORY sha256:{} DIFF sha256:{}", hex(a), hex(b)), f));
  };
  // An unknown source is reported without reading the target.
  EXPECT_EQ(diff(9, 1), fmt::format("CAL-E091: Grain not found for hash \"{}\"", hex(9)));
  EXPECT_EQ(f.store_calls(), std::vector<std::string>{"get"});
  EXPECT_EQ(diff(1, 9), fmt::format("CAL-E091: Grain not found for hash \"{}\"", hex(9)));

  // Errors are set by hash, so swapping the arguments moves the same failure from source to
  // target.
  f.get_errors.insert_or_assign(hex(3), OrrinDbError::crypto("wrong key"));
  f.get_errors.insert_or_assign(hex(4), OrrinDbError::storage("torn page"));
  const std::string crypto = OrrinDbError::crypto("wrong key").to_string();
  const std::string storage = OrrinDbError::storage("torn page").to_string();
  EXPECT_EQ(diff(3, 1), "CAL-E090: Crypto error during query execution: DIFF source grain decrypt failed: " + crypto);
  EXPECT_EQ(diff(1, 3), "CAL-E090: Crypto error during query execution: DIFF target grain decrypt failed: " + crypto);
  // A storage failure gets another code than a decrypt failure, but both messages name the side
  // that failed and end with the store's own text.
  EXPECT_EQ(diff(4, 1), "CAL-E030: Budget exceeded: DIFF source grain error: " + storage);
  EXPECT_EQ(diff(1, 4), "CAL-E030: Budget exceeded: DIFF target grain error: " + storage);

  // Both malformed: the source's text is the one reported.
  const std::string bad_a = hex(1).substr(1), bad_b = hex(2).substr(2);
  // The first text has 63 digits and the second 62, so the message shows which was reported.
  EXPECT_EQ(diff_text(bad_a, bad_b), fmt::format("CAL-E015: Invalid hash \"{}\"", bad_a));
  EXPECT_EQ(diff_text(hex(1), bad_b), fmt::format("CAL-E015: Invalid hash \"{}\"", bad_b));
}

// A session confined to a namespace or user reads no other grain by hash:
// it is answered as an unknown hash.
TEST(CalHistory, ConfinedSessionSeesOnlyItsOwnGrainsByHash) {
  RecordingFacade f;
  // Grain 1 belongs to the session in both respects, grain 2 is in another namespace, and grain 3
  // belongs to another user.
  f.grains[hex(1)] = grain(1, {{"namespace", "mine"}, {"user_id", "me"}, {"subject", "a"}, {"relation", "r"}});
  f.grains[hex(2)] = grain(2, {{"namespace", "theirs"}, {"user_id", "me"}, {"subject", "a"}, {"relation", "r"}});
  f.grains[hex(3)] = grain(3, {{"namespace", "mine"}, {"user_id", "you"}, {"subject", "a"}, {"relation", "r"}});
  f.chains["mine|a|r"] = {version(1, 1, std::nullopt)};
  f.chains["theirs|a|r"] = {version(2, 1, std::nullopt)};

  // Each executor is confined in one respect only, so the namespace check and the user check are
  // tested apart.
  CalExecutor by_ns;
  by_ns.namespace_override = "mine";
  CalExecutor by_user;
  by_user.user_override = "me";
  auto history = [&](const CalExecutor& ex, int n) {
    return payload_text(ex.execute("HISTORY sha256:" + hex(n), f));
  };
  // The same text as for a hash the store has never seen, so the answer does not reveal that the
  // grain exists.
  const auto not_found = [](int n) {
    return fmt::format(R"({{"type":"unsupported","statement":"history","message":"grain not found: {}"}})", hex(n));
  };
  EXPECT_EQ(history(by_ns, 2), not_found(2));
  EXPECT_EQ(history(by_user, 3), not_found(3));
  EXPECT_NE(history(by_ns, 1), not_found(1));
  // Grain 2 lies in another namespace but has the user "me", and this session is confined by user
  // only.
  EXPECT_NE(history(by_user, 2), not_found(2));
  EXPECT_NE(history(CalExecutor{}, 2), not_found(2));

  auto diff = [&](const CalExecutor& ex, int a, int b) {
    return error_text(ex.execute(fmt::format("HISTORY sha256:{} DIFF sha256:{}", hex(a), hex(b)), f));
  };
  // The check applies to both sides: grain 2 is refused as target here and as source in the next
  // line.
  EXPECT_EQ(diff(by_ns, 1, 2), fmt::format("CAL-E091: Grain not found for hash \"{}\"", hex(2)));
  EXPECT_EQ(diff(by_ns, 2, 1), fmt::format("CAL-E091: Grain not found for hash \"{}\"", hex(2)));
  EXPECT_EQ(diff(by_user, 1, 3), fmt::format("CAL-E091: Grain not found for hash \"{}\"", hex(3)));
  // Grain 3 has another user but the right namespace, which is all this session is held to.
  EXPECT_EQ(diff(by_ns, 1, 3), "(ok)");
}

// ---- LET

TEST(CalLet, LimitsAndDuplicates) {
  RecordingFacade f;
  std::string six;
  for (int i = 0; i < 6; ++i) six += fmt::format("LET $x{} = RECALL facts; ", i);
  // The bindings are counted before any of them runs, hence no store call below.
  auto r = CalExecutor{}.execute(six + "RECALL facts", f);
  EXPECT_EQ(error_text(r), "CAL-E036: Too many LET bindings (6, max 5)");
  EXPECT_TRUE(f.store_calls().empty());

  std::string five;
  for (int i = 0; i < 5; ++i) five += fmt::format("LET $x{} = RECALL facts; ", i);
  ASSERT_TRUE(CalExecutor{}.execute(five + "EXISTS facts", f));
  // Five bindings are allowed: five recalls and one more for the EXISTS.
  EXPECT_EQ(f.store_calls().size(), 6u);

  f.calls.clear();
  auto dup = CalExecutor{}.execute("LET $x = RECALL facts; LET $x = RECALL goals; RECALL facts", f);
  EXPECT_EQ(error_text(dup), "CAL-E009: Duplicate parameter \"$x\"");
  // A repeated name is noticed only when its turn comes: the first binding has already recalled,
  // the second does not.
  EXPECT_EQ(f.store_calls(), std::vector<std::string>{"recall"});

  // A binding's error is the query's.
  f.recall_error = OrrinDbError::storage("gone");
  EXPECT_TRUE(error_text(CalExecutor{}.execute("LET $x = RECALL facts; EXISTS all", f)).starts_with("CAL-E030"));
}

TEST(CalLet, ExtractionCapAndSubstitution) {
  RecordingFacade f;
  // Each third hit has a text subject, "s0" or "s1", the next an integer and the last none. Hash
  // numbers wrap at 200 to stay within the one byte hash_of uses.
  for (int i = 0; i < 1500; ++i) {
    orrindb_core::GrainFields fields{{"object", "o"}};
    if (i % 3 == 0) fields["subject"] = fmt::format("s{}", i % 2);  // repeats kept
    else if (i % 3 == 1) fields["subject"] = i;                     // not a text: nothing
    f.hits.push_back(hit(grain(i % 200, std::move(fields))));
  }
  // The bound subjects, seen through an IN list that the post-filter applies.
  auto r = CalExecutor{}.execute("LET $x = SUBJECTS OF (RECALL facts); RECALL facts WHERE subject IN $x", f);
  ASSERT_TRUE(r) << error_text(r);
  // The warning gives the count before the cut.
  EXPECT_EQ(r->warnings, std::vector<std::string>{"LET $x produced 1500 grains (capped to 1000)"});
  // An assertion because the optional list is dereferenced below. It shows that the bound texts
  // also reach the store as recall parameters.
  ASSERT_TRUE(f.last_recall->subjects);
  std::vector<std::string> want;
  // The cap counts grains, not texts: of the first 1000 grains, i = 0, 3, ... 999 have a text, so
  // 334 subjects are bound with repeats kept.
  for (int i = 0; i < 1000; i += 3) want.push_back(fmt::format("s{}", i % 2));
  EXPECT_EQ(*f.last_recall->subjects, want);

  // Hashes and objects, and a comparison with the one bound text.
  f.hits = {hit(grain(1, {{"subject", "ann"}, {"object", "tea"}})), hit(grain(2, {{"object", 4}}))};
  ASSERT_TRUE(CalExecutor{}.execute("LET $h = HASHES OF (RECALL facts); RECALL facts WHERE object IN $h", f));
  EXPECT_EQ(f.last_recall->objects, (std::vector<std::string>{hex(1), hex(2)}));
  ASSERT_TRUE(CalExecutor{}.execute("LET $o = OBJECTS OF (RECALL facts); RECALL facts WHERE object IN $o", f));
  // The second grain's object is the number 4, so it yields no text and only "tea" is bound.
  EXPECT_EQ(f.last_recall->objects, std::vector<std::string>{"tea"});
  ASSERT_TRUE(CalExecutor{}.execute("LET $s = SUBJECTS OF (RECALL facts); RECALL facts WHERE subject = $s", f));
  // Only one of the two grains has a subject, and a single bound text may stand where one value is
  // expected.
  EXPECT_EQ(f.last_recall->subject, "ann");

  // Several texts where one is needed; a name nothing binds.
  auto many = CalExecutor{}.execute("LET $h = HASHES OF (RECALL facts); RECALL facts WHERE subject = $h", f);
  // Two hashes are bound, and "=" can take only one, so the parameter stays unresolved and is
  // reported as a type error.
  EXPECT_TRUE(error_text(many).starts_with("CAL-E020: Incompatible types: string vs Parameter { name: \"h\" }"))
      << error_text(many);
  EXPECT_EQ(error_text(CalExecutor{}.execute("LET $h = RECALL facts; RECALL facts WHERE subject IN $y", f)),
            "CAL-E008: Unbound parameter \"$y\"");
  EXPECT_EQ(error_text(CalExecutor{}.execute("RECALL facts WHERE subject IN $y", f)),
            "CAL-E008: Unbound parameter \"$y\"");
  // A later binding sees an earlier one.
  ASSERT_TRUE(CalExecutor{}.execute(
      "LET $s = SUBJECTS OF (RECALL facts); LET $o = OBJECTS OF (RECALL facts WHERE subject IN $s); "
      "RECALL facts WHERE object IN $o",
      f));
  // The second binding filters on the first, and the main statement receives the second's objects.
  // Evaluation therefore has to follow the written order.
  EXPECT_EQ(f.last_recall->objects, std::vector<std::string>{"tea"});
}

TEST(CalLet, GrainsOfEachPayloadKind) {
  CalGrainResult a;
  a.hash = hex(1);
  a.fields = {{"subject", "ann"}};
  payload::Assembled assembled;
  // The same grain twice: its hash comes out twice, so nothing removes duplicates.
  assembled.grains = {a, a};
  EXPECT_EQ(extract_texts(let_grains(CalResultPayload{assembled}), Extractor::Hashes),
            (std::vector<std::string>{hex(1), hex(1)}));
  EXPECT_TRUE(let_grains(CalResultPayload{payload::Count{7}}).empty());
  // An Exists payload names a hash but has no grain to extract from, so it binds nothing.
  EXPECT_TRUE(let_grains(CalResultPayload{payload::Exists{true, hex(1)}}).empty());
}

TEST(CalLet, ScopeGateAppliesToBindings) {
  RecordingFacade f;
  CalExecutor ex;
  ex.scopes = {"read"};
  // The parser reads only RECALL in a binding; a write is built by hand.
  LetBinding b;
  b.name = "x";
  AddStmt add;
  add.grain_type = GrainTypeSingular::Fact;
  b.statement = CalStatement{add};
  Warnings w;
  std::vector<LetBinding> bindings{b};
  // Calls the evaluation directly, since no query text leads to a write in a binding.
  auto r = LetScope::evaluate(bindings, ex, f, CalQuery{}, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "CAL-E114: insufficient scope: 'add' requires 'write' scope");
  // The scope is checked before the write runs, so the store is not reached.
  EXPECT_TRUE(f.store_calls().empty());
}

// ---- BATCH

TEST(CalBatch, EntriesByPositionWithFailuresInPlace) {
  RecordingFacade f;
  // The facade returns both hits to each recall; COUNT gives 2 and LIMIT 1 cuts them to one.
  f.hits = {hit(grain(1, {{"subject", "ann"}})), hit(grain(2, {{"subject", "bob"}}))};
  const std::string bad = hex(1).substr(1);
  auto r = CalExecutor{}.execute(
      "BATCH { ADD fact SET subject = \"a\" SET relation = \"likes\" SET object = \"b\" REASON \"r\"; "
      "EXISTS facts WHERE hash = sha256:" + bad + "; first: RECALL facts | COUNT; "
      "BATCH { RECALL facts | LIMIT 1 } }",
      f);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->statement_type, "batch");
  // Counts entries, the failed one included.
  EXPECT_EQ(r->result_count, 4u);
  const json out = json::parse(to_json_text(r->payload));
  const json& results = out["results"];
  EXPECT_EQ(results["0"]["type"], "added");
  // A failed entry turns into an unsupported payload with the error's text, and the entries after
  // it still run.
  EXPECT_EQ(results["1"]["type"], "unsupported");
  EXPECT_EQ(results["1"]["statement"], "exists");
  EXPECT_EQ(results["1"]["message"], "CAL-E015: Invalid hash \"" + bad + "\"");
  // The third entry was labelled "first" in the text, yet its key is its position.
  EXPECT_EQ(results["2"], json::parse(R"({"type":"count","count":2})"));
  EXPECT_EQ(results["3"]["type"], "batch");
  // A nested batch numbers its own entries from "0" again.
  EXPECT_EQ(results["3"]["results"]["0"]["grains"].size(), 1u);
  EXPECT_EQ(f.last_type, "fact");  // the write stayed made

  // Ten entries, keys "0" to "9" in order.
  std::string ten = "BATCH {";
  for (int i = 0; i < 10; ++i) ten += " EXISTS facts;";
  auto all = CalExecutor{}.execute(ten + " }", f);
  ASSERT_TRUE(all) << error_text(all);
  const auto& b = std::get<payload::Batch>(all->payload.node);
  ASSERT_EQ(b.results.size(), 10u);
  // The results are a sequence of pairs, so their order can be checked here, apart from how JSON
  // orders keys.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(b.results[i].first, std::to_string(i));
}

TEST(CalBatch, ScopeGatesAndFormatFailures) {
  RecordingFacade f;
  CalExecutor ex;
  ex.scopes = {"read"};
  auto r = ex.execute(
      "BATCH { RECALL facts; ADD fact SET subject = \"a\" SET relation = \"r\" SET object = \"b\" REASON \"r\" }", f);
  ASSERT_TRUE(r) << error_text(r);
  const auto& b = std::get<payload::Batch>(r->payload.node);
  // The read scope lets the batch and its RECALL through; the ADD is refused in its own slot, just
  // as any failing entry is.
  EXPECT_EQ(b.results[1].second,
            unsupported("add", "CAL-E114: insufficient scope: 'add' requires 'write' scope"));
  EXPECT_TRUE(std::ranges::find(f.calls, "cal_add") == f.calls.end());

  // A FORMAT that fails fails the whole batch.
  f.hits = {hit(grain(1, {{"subject", "ann"}}))};
  // The EXISTS before it succeeds, yet no partial result comes back: a failure to format is not
  // put into the entry's slot as a failure to execute is.
  auto bad = CalExecutor{}.execute("BATCH { EXISTS facts; RECALL facts FORMAT preset(\"gone\") }", f);
  EXPECT_EQ(error_text(bad), "CAL-E045: Template \"gone\" not found");
  auto fine = CalExecutor{}.execute("BATCH { RECALL facts | LIMIT 1 FORMAT yaml }", f);
  ASSERT_TRUE(fine) << error_text(fine);
  EXPECT_EQ(std::get<payload::Batch>(fine->payload.node).results[0].second.type_name(), "formatted");
}

TEST(CalBatch, LabeledEntriesOnABuiltTree) {
  RecordingFacade f;
  auto entry = [](CalStatement s) {
    BatchEntry e;
    e.statement = std::move(s);
    return e;
  };
  ExistsStmt exists;
  BatchStmt batch;
  // Creates the optional list of labelled entries, built by hand here. Its labels replace the
  // positions as result keys.
  batch.labeled.emplace();
  batch.labeled->emplace_back("alpha", entry(CalStatement{exists}));
  batch.labeled->emplace_back("beta", entry(CalStatement{exists}));
  Warnings w;
  auto r = CalExecutor{}.execute_statement(CalStatement{batch}, f, CalQuery{}, w);
  ASSERT_TRUE(r);
  const auto& b = std::get<payload::Batch>(r->node);
  ASSERT_EQ(b.results.size(), 2u);
  EXPECT_EQ(b.results[0].first, "alpha");
  EXPECT_EQ(b.results[1].first, "beta");

  // The third entry repeats the first one's label. This is found on reaching it and fails the
  // whole batch.
  batch.labeled->emplace_back("alpha", entry(CalStatement{exists}));
  // Drops the calls of the first run, so the count below covers the second run only.
  f.calls.clear();
  auto dup = CalExecutor{}.execute_statement(CalStatement{batch}, f, CalQuery{}, w);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "CAL-E034: Duplicate ASSEMBLE source label \"alpha\"");
  EXPECT_EQ(f.store_calls().size(), 2u);  // the entries before it ran
}

}  // namespace
}  // namespace orrindb_cal
