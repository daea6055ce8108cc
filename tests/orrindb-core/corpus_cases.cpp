/*
 * Pairs grains with the entries they should read back as, so that an encoder can be checked
 * against values written out by hand. Each case holds a callable, not a finished blob, so
 * serialization runs only when the caller invokes it. Two facts built around the common fields
 * come first, followed by the cases for each record type. In the latter, one helper stamps the
 * grain and another completes the expected entries, and both rely on the same timestamp constant.
 * The expected side spells out the rules for defaults, omitted values, key names and text
 * composition, so a change to a grain needs a matching change there.
 */
#include "tests/orrindb-core/corpus_cases.h"

#include "orrindb-core/grains.h"

namespace grain_corpus {

namespace {
using namespace orrindb_core;

// Keeps the subject, relation and object fixed, so two facts made here differ only through the
// common fields passed in.
Result<SerializedGrain> fact(const GrainCommon& c) {
  Fact f("subject", "relation", "object");
  f.common = c;
  return serialize_grain(f);
}

// The input half of the "every common field" case; its expected half is written out in make(). The
// two must be edited together, since several values deliberately read back in another form than
// they have here.
GrainCommon every_common_field() {
  GrainCommon c;
  // The accent is a separate combining character after the e (U+0301). The expected text has the
  // single composed character U+00E9 instead, so the bytes change from 65 cc 81 to c3 a9.
  c.namespace_ = "cafe\xcc\x81";
  c.user_id = "user-1";
  c.author_did = "did:example:author";
  c.origin_did = "did:example:origin";
  c.origin_namespace = "elsewhere";
  c.source_type = "inferred";
  c.derived_from = std::string(64, 'a');
  c.superseded_by = std::string(64, 'b');
  c.verification_status = "verified";
  c.embedding_text = "what the grain is about";
  c.confidence = 0.75;
  c.importance = 0.5;
  c.consolidation_level = 3;
  c.created_at = 1'700'000'000'123;
  c.temporal_type = TemporalType::Event;
  // A negative value, which must come back with its sign and not as a large unsigned number.
  c.valid_from = -86'400'000;
  c.valid_to = 4'102'444'800'000;
  c.system_valid_from = 1;
  c.system_valid_to = 2;
  // The third tag mixes both forms: its first accented letter is decomposed and its last is
  // already composed. The expected tag has both composed, so composing must leave the second one
  // as it is.
  c.structural_tags = {"pii:email", "reg:gdpr", "e\xcc\x81t\xc3\xa9"};
  // The first reference fills its members by position, so their declared order matters; they read
  // back under u, m, mt, sz, ck and md. The second sets only the uri and is expected to hold u
  // alone, without null entries for the rest. The size 1 << 20 is 1048576.
  c.content_refs = {{"file:///a.png", "image", "image/png", 1 << 20, "sha256:00", Json({{"w", 640}, {"h", 480}})},
                    {.uri = "https://example.com/b"}};
  // Positional again: vec-1, mini, 384, text and cosine read back as vi, mo, dm, ms and di. The
  // second entry yields just vi.
  c.embedding_refs = {{"vec-1", "mini", 384, "text", "cosine"}, {.vector_id = "vec-2"}};
  // The second relation has no weight, and its expected object has no w entry, rather than a zero
  // or null one.
  c.related_to = {{std::string(64, 'c'), "supports", 0.9}, {std::string(64, 'd'), "refutes"}};
  // Also filled by position, with several neighbouring strings that the compiler could not tell
  // apart if swapped. From "soft" on, the values land in fallback_mode, protection_reason, scope
  // and threshold.
  c.invalidation_policy = InvalidationPolicy{"locked", 1'800'000'000'000, std::vector<std::string>{"did:a", "did:b"},
                                             "soft", "legal hold", "namespace", 2};
  // Shows how far key shortening reaches. The top-level subject key reads back as "s", while the
  // same key inside nested stays "subject", and keys starting with int: are unchanged at both
  // levels. The last key is decomposed here and composed in the expected entries, so composing
  // applies to keys as well as values.
  c.context = Json({{"int:base_url", "https://api.example.com"},
                    {"subject", "ctx subject"},
                    {"nested", {{"subject", 1}, {"int:timezone", "UTC"}}},
                    {"e\xcc\x81", "decomposed"}});
  // The extra subject clashes with the fact's own field, and the fact's value wins: the expected
  // entry is "subject", not "never stored". The other two extras appear at the top level beside
  // the regular fields, with the sensor text composed.
  c.extra_fields = {{"priority", "high"}, {"sensor", "thermo\xcc\x81"}, {"subject", "never stored"}};
  return c;
}

// Used by both grain() and base(), so the stored and expected created_at agree. Setting it on only
// one side would make the record cases mismatch.
constexpr int64_t kAt = 1'700'000'000'000;

// The entries every grain holds besides its own.
Json base(std::string_view type, Json own, double confidence = 1.0) {
  // Works on its own copy of the entries and overwrites type, confidence and created_at if they
  // are already there. Confidence is expected as 1.0 even for grains that never set it, so a case
  // with another value must pass it as the third argument.
  own["type"] = type;
  own["confidence"] = confidence;
  own["created_at"] = kAt;
  return own;
}

template <class G>
std::function<Result<SerializedGrain>()> grain(G g) {
  // The grain arrives by value and is then moved into the closure, so the case owns it. Callers
  // may go on changing their object afterwards, as the state cases do, without affecting a case
  // already added. Any created_at set by the caller is replaced. Because std::function copies its
  // target, G must be copyable.
  g.common.created_at = kAt;
  return [g = std::move(g)] { return g.serialize_dyn(); };
}

std::array<uint8_t, 32> counting_bytes() {
  std::array<uint8_t, 32> b;
  // Gives the bytes 0 to 31, each different, so that a reversed or shortened array would show up
  // in the expected hex text.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Each record type, minimal and with every field set, and the special cases
// of their "written when" rules.
void add_records(std::vector<Case>& v) {
  v.push_back({"fact minimal", grain(Fact("a", "b", "c")),
               base("fact", {{"subject", "a"}, {"relation", "b"}, {"object", "c"}})});
  // Empty strings are real values for a fact's three own fields: they are expected as "" and not
  // left out.
  v.push_back({"fact empty texts", grain(Fact("", "", "")),
               base("fact", {{"subject", ""}, {"relation", ""}, {"object", ""}})});
  {
    Fact f = Fact("Ada", "wrote", "the first program")
                 .tags({"pii:name", "reg:x"})
                 .source_type("inferred")
                 .user_id("u")
                 .namespace_("shared");
    // Has to match the 0.5 passed to base() below, which would otherwise expect 1.0.
    f.common.confidence = 0.5;
    v.push_back({"fact full", grain(f),
                 base("fact",
                      {{"subject", "Ada"},
                       {"relation", "wrote"},
                       {"object", "the first program"},
                       {"structural_tags", {"pii:name", "reg:x"}},
                       {"source_type", "inferred"},
                       {"user_id", "u"},
                       {"namespace", "shared"}},
                      0.5)});
  }

  v.push_back({"event minimal", grain(Event("hello")), base("event", {{"content", "hello"}})});
  {
    Event e("hello");
    // Sets the optional to an empty list. That is not the same as leaving it unset: here an empty
    // array is expected, whereas the minimal event has no content_blocks entry at all.
    e.content_blocks.emplace();
    v.push_back({"event empty blocks", grain(e), base("event", {{"content", "hello"}, {"content_blocks", Json::array()}})});
  }
  {
    Event e = Event("the answer").with_subject("s1").with_object("o1");
    e.role = Role::Assistant;
    e.session_id = "sess";
    e.parent_message_id = "pm";
    // One block of each kind, plus a second tool result with its error flag set. Only that last
    // one is expected to carry is_error; the result for tu1 leaves the flag at its default and the
    // entry is absent. The type entry in each expected block comes from which alternative is held.
    e.content_blocks = {{ContentBlock::Text{"hi"}},
                        {ContentBlock::ToolUse{"tu1", "search", {{"q", "x"}, {"n", 2}}}},
                        {ContentBlock::ToolResult{"tu1", "found"}},
                        {ContentBlock::ToolResult{"tu2", "failed", true}}};
    e.model_id = "m";
    e.stop_reason = "end_turn";
    // The third number reads back as cache_read_tokens. The fourth is unset, and the expected
    // object has no entry for it.
    e.token_usage = TokenUsage{10, 20, 5, std::nullopt};
    e.run_id = "run";
    v.push_back({"event full", grain(e),
                 base("event", {{"content", "the answer"},
                                {"subject", "s1"},
                                {"object", "o1"},
                                {"role", "assistant"},
                                {"session_id", "sess"},
                                {"parent_message_id", "pm"},
                                {"content_blocks",
                                 {{{"text", "hi"}, {"type", "text"}},
                                  {{"id", "tu1"}, {"input", {{"n", 2}, {"q", "x"}}}, {"name", "search"}, {"type", "tool_use"}},
                                  {{"content", "found"}, {"tool_use_id", "tu1"}, {"type", "tool_result"}},
                                  {{"content", "failed"}, {"is_error", true}, {"tool_use_id", "tu2"}, {"type", "tool_result"}}}},
                                {"model_id", "m"},
                                {"stop_reason", "end_turn"},
                                {"token_usage", {{"cache_read_tokens", 5}, {"input_tokens", 10}, {"output_tokens", 20}}},
                                {"run_id", "run"}})});
  }

  // Unlike the other optional-looking entries, a state's context is expected even when nothing was
  // set, as null.
  v.push_back({"state minimal", grain(State()), base("state", {{"context", nullptr}})});
  {
    State s;
    // A state's own context keeps its keys as given, so subject stays "subject" here. The common
    // context shortens it.
    s.context = {{"subject", 1}, {"int:base_url", "u"}};
    v.push_back({"state own context", grain(s), base("state", {{"context", {{"subject", 1}, {"int:base_url", "u"}}}})});
    // Now both contexts are set, and the common one replaces the state's own instead of merging
    // with it: the expected value is 2, not 1, under the shortened key "s". The previous case
    // holds its own copy of the state and is not changed by this.
    s.common.context = Json({{"subject", 2}, {"int:base_url", "v"}});
    v.push_back({"state common context", grain(s), base("state", {{"context", {{"s", 2}, {"int:base_url", "v"}}}})});
  }

  v.push_back({"observation minimal", grain(Observation("cam-1", "sensor")),
               base("observation", {{"observer_id", "cam-1"}, {"observer_type", "sensor"}})});
  {
    Observation o = Observation("cam-1", "sensor").with_subject("room").with_object("door");
    o.observer_model = "v2";
    o.observation_mode = ObservationMode::Streaming;
    o.observation_scope = ObservationScope::Shared;
    // Extra fields read back at the top level, next to the observation's own, with their number
    // and string types kept.
    o.common.extra_fields = {{"sensor", "thermo"}, {"value", 21.5}, {"unit", "C"}};
    v.push_back({"observation full", grain(o),
                 base("observation", {{"observer_id", "cam-1"},
                                      {"observer_type", "sensor"},
                                      {"subject", "room"},
                                      {"object", "door"},
                                      {"observer_model", "v2"},
                                      {"observation_mode", "streaming"},
                                      {"observation_scope", "shared"},
                                      {"sensor", "thermo"},
                                      {"value", 21.5},
                                      {"unit", "C"}})});
  }

  // The caller sets no goal_state, yet "active" is expected, so this default is written out rather
  // than implied.
  v.push_back({"goal minimal", grain(Goal("ship it")),
               base("goal", {{"description", "ship it"}, {"goal_state", "active"}})});
  {
    Goal g = Goal("ship it").with_subject("release").with_object("v1");
    g.goal_state = GoalState::Suspended;
    g.priority = Priority::High;
    g.criteria = "tests pass";
    // An empty but present list, expected as an empty array; the minimal goal has no parent_goals
    // entry.
    g.parent_goals.emplace();
    g.state_reason = "blocked";
    g.satisfaction_evidence = Json({{"ci", "green"}});
    g.progress = 0.25;
    g.delegate_to = "agent-b";
    g.delegate_from = "agent-a";
    g.common.extra_fields = {{"title", "T"}};
    v.push_back({"goal full", grain(g),
                 base("goal", {{"description", "ship it"},
                               {"goal_state", "suspended"},
                               {"subject", "release"},
                               {"object", "v1"},
                               {"priority", "high"},
                               {"criteria", "tests pass"},
                               {"parent_goals", Json::array()},
                               {"state_reason", "blocked"},
                               {"satisfaction_evidence", {{"ci", "green"}}},
                               {"progress", 0.25},
                               {"delegate_to", "agent-b"},
                               {"delegate_from", "agent-a"},
                               {"title", "T"}})});
  }

  // With no fields of its own set, a reasoning grain reads back as just the three entries that
  // base() adds.
  v.push_back({"reasoning minimal", grain(Reasoning()), base("reasoning", Json::object())});
  {
    Reasoning r;
    r.premises = {"p1", "p2"};
    r.conclusion = "c";
    r.inference_method = "deduction";
    r.alternatives_considered = {"alt"};
    r.thinking_content = "hmm";
    // An explicit false is kept. Treating false like unset would drop this entry and make the case
    // fail.
    r.thinking_redacted = false;
    v.push_back({"reasoning full", grain(r),
                 base("reasoning", {{"premises", {"p1", "p2"}},
                                    {"conclusion", "c"},
                                    {"inference_method", "deduction"},
                                    {"alternatives_considered", {"alt"}},
                                    {"thinking_content", "hmm"},
                                    {"thinking_redacted", false}})});
  }

  v.push_back({"tool minimal", grain(Tool("search")), base("tool", {{"tool_name", "search"}})});
  {
    // The two setters end up under different kinds of name: the input reads back as "input", but
    // the content as "tool_content".
    Tool t = Tool("search").with_input({{"q", "x"}}).with_content("result");
    t.kind = ToolKind::Definition;
    t.is_error = false;
    t.error = "none";
    t.duration_ms = 1234;
    t.parent_task_id = "pt";
    t.tool_call_id = "tc";
    t.call_batch_id = "cb";
    t.tool_description = "finds things";
    t.input_schema = Json({{"type", "object"}});
    t.output_schema = Json({{"type", "string"}});
    t.strict = true;
    t.async_mode = false;
    t.executor_uri = "https://x";
    t.locked_params = Json({{"k", 1}});
    // Present but empty, so an empty array is expected here too.
    t.examples.emplace();
    // Filled by position: the false in the middle is destructive, and it is expected in the output
    // along with the two true flags.
    t.annotations = ToolAnnotations{true, false, true};
    t.spec_hash = "sh";
    t.executor_kind = ExecutorKind::Client;
    t.status = ToolStatus::Completed;
    t.correlation_id = "corr";
    // Another negative number that has to survive as signed.
    t.expires_at_sec = -1;
    // The 32 raw bytes are expected as a string of 64 lowercase hex digits, two per byte, starting
    // 000102 and ending 1e1f.
    t.transient_definition_hash = counting_bytes();
    t.failure_cause = FailureCause::SchemaValidationFailed;
    t.failure_detail = "fd";
    t.actor_execution_environment = ExecutionEnvironment::ClientSideAttested;
    v.push_back({"tool full", grain(t),
                 base("tool", {{"tool_name", "search"},
                               {"kind", "definition"},
                               {"input", {{"q", "x"}}},
                               {"tool_content", "result"},
                               {"is_error", false},
                               {"error", "none"},
                               {"duration_ms", 1234},
                               {"parent_task_id", "pt"},
                               {"tool_call_id", "tc"},
                               {"call_batch_id", "cb"},
                               {"tool_description", "finds things"},
                               {"input_schema", {{"type", "object"}}},
                               {"output_schema", {{"type", "string"}}},
                               {"strict", true},
                               {"async_mode", false},
                               {"executor_uri", "https://x"},
                               {"locked_params", {{"k", 1}}},
                               {"examples", Json::array()},
                               {"annotations", {{"destructive", false}, {"idempotent", true}, {"read_only", true}}},
                               {"spec_hash", "sh"},
                               {"executor_kind", "client"},
                               {"status", "completed"},
                               {"correlation_id", "corr"},
                               {"expires_at_sec", -1},
                               {"transient_definition_hash", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
                               {"failure_cause", "schema_validation_failed"},
                               {"failure_detail", "fd"},
                               {"actor_execution_environment", "client_side_attested"}})});
  }

  v.push_back({"skill minimal", grain(Skill("rust", "systems")),
               base("skill", {{"name", "rust"}, {"description", "systems"}})});
  {
    Skill s("rust", "systems");
    s.instructions = "read the book";
    s.when_to_use = "always";
    s.version = "1.2";
    s.allowed_tools = {"grep"};
    s.resources = {"r"};
    s.dependencies = {"d"};
    s.input_modalities = {"text"};
    s.output_modalities = {"text", "image"};
    s.domain = "eng";
    s.holder_did = "did:h";
    s.practice_count = 3;
    s.last_practiced_at = 1'699'999'999'000;
    // The members are condition, workflow and description, in that order, although the expected
    // objects list them differently. The second strategy has no description, so only two entries
    // are expected for it.
    s.strategies = {{"stuck", "ask", "when blocked"}, {"done", "ship"}};
    s.transferable = true;
    // This one value is expected twice: as confidence, through the last argument to base(), and as
    // proficiency among the skill's own entries.
    s.common.confidence = 0.8;
    v.push_back({"skill full", grain(s),
                 base("skill",
                      {{"name", "rust"},
                       {"description", "systems"},
                       {"instructions", "read the book"},
                       {"when_to_use", "always"},
                       {"version", "1.2"},
                       {"allowed_tools", {"grep"}},
                       {"resources", {"r"}},
                       {"dependencies", {"d"}},
                       {"input_modalities", {"text"}},
                       {"output_modalities", {"text", "image"}},
                       {"domain", "eng"},
                       {"holder_did", "did:h"},
                       {"proficiency", 0.8},
                       {"practice_count", 3},
                       {"last_practiced_at", 1'699'999'999'000},
                       {"strategies",
                        {{{"condition", "stuck"}, {"description", "when blocked"}, {"workflow", "ask"}},
                         {{"condition", "done"}, {"workflow", "ship"}}}},
                       {"transferable", true}},
                      0.8)});
    Skill practiced("rust", "systems");
    // Zero counts as set. With practice_count at 0, the expected entries include both the count
    // and a proficiency of 1.0, the default confidence. The minimal skill leaves the count unset
    // and has neither entry.
    practiced.practice_count = 0;
    v.push_back({"skill practiced", grain(practiced),
                 base("skill", {{"name", "rust"}, {"description", "systems"}, {"practice_count", 0}, {"proficiency", 1.0}})});
  }

  // The node list is expected even when empty, while edges, trigger, bindings and retries are
  // absent when not set.
  v.push_back({"workflow minimal", grain(Workflow({})), base("workflow", {{"nodes", Json::array()}})});
  {
    Workflow w({"a", "b", "c"});
    // Members run source, destination, condition, limit, and read back as src, dst, cond and mxc.
    // The first edge gives only two of them, so its expected object holds just src and dst.
    w.edges = {{"a", "b"}, {"b", "c", "ok", 3}};
    w.trigger = "cron";
    // Both this and retries are given with a later key first, and read back as objects from key to
    // value, not as lists of pairs.
    w.bindings = {{"z", "1"}, {"a", "2"}};
    w.retries = {{"b", 2}, {"a", 1}};
    v.push_back({"workflow full", grain(w),
                 base("workflow", {{"nodes", {"a", "b", "c"}},
                                   {"edges", {{{"dst", "b"}, {"src", "a"}}, {{"cond", "ok"}, {"dst", "c"}, {"mxc", 3}, {"src", "b"}}}},
                                   {"trigger", "cron"},
                                   {"bindings", {{"a", "2"}, {"z", "1"}}},
                                   {"retries", {{"a", 1}, {"b", 2}}}})});
  }

  v.push_back({"consent minimal", grain(Consent("did:s")), base("consent", {{"subject_did", "did:s"}})});
  {
    Consent c("did:s");
    c.grantee_did = "did:g";
    c.scope = "analytics";
    // A false that was set on purpose, so it appears in the expected entries; the minimal consent
    // has no is_withdrawal.
    c.is_withdrawal = false;
    c.basis = "contract";
    c.jurisdiction = "EU";
    c.prior_consent = "h";
    c.witness_dids = {"w1"};
    v.push_back({"consent full", grain(c),
                 base("consent", {{"subject_did", "did:s"},
                                  {"grantee_did", "did:g"},
                                  {"scope", "analytics"},
                                  {"is_withdrawal", false},
                                  {"basis", "contract"},
                                  {"jurisdiction", "EU"},
                                  {"prior_consent", "h"},
                                  {"witness_dids", {"w1"}}})});
  }

  v.push_back({"consensus minimal", grain(Consensus()), base("consensus", Json::object())});
  {
    Consensus c;
    c.participating_observers = {"o1", "o2"};
    c.threshold = 0.66;
    c.agreement_count = 2;
    // A zero count is written too, which sets it apart from the minimal consensus, where the count
    // was never given.
    c.dissent_count = 0;
    c.dissent_grains = {"g"};
    c.agreed_content = "yes";
    v.push_back({"consensus full", grain(c),
                 base("consensus", {{"participating_observers", {"o1", "o2"}},
                                    {"threshold", 0.66},
                                    {"agreement_count", 2},
                                    {"dissent_count", 0},
                                    {"dissent_grains", {"g"}},
                                    {"agreed_content", "yes"}})});
  }
}

std::vector<Case> make() {
  std::vector<Case> v;
  // Spelled out in full instead of using base(), because created_at is 0 here and not kAt. It
  // shows that a zero timestamp is stored, and that confidence reads back as 1.0 without being
  // set.
  v.push_back({"minimal fact",
               [] {
                 GrainCommon c;
                 c.created_at = 0;
                 return fact(c);
               },
               {{"type", "fact"},
                {"subject", "subject"},
                {"relation", "relation"},
                {"object", "object"},
                {"confidence", 1.0},
                {"created_at", 0}}});
  // The keys inside content_refs, embedding_refs and related_to stay short in the expected
  // entries, such as u and vi, while those of invalidation_policy are full names. Only the outer
  // field names are turned back into full ones for the reference lists.
  v.push_back({"every common field", [] { return fact(every_common_field()); },
               {{"type", "fact"},
                {"subject", "subject"},
                {"relation", "relation"},
                {"object", "object"},
                {"namespace", "caf\xc3\xa9"},
                {"user_id", "user-1"},
                {"author_did", "did:example:author"},
                {"origin_did", "did:example:origin"},
                {"origin_namespace", "elsewhere"},
                {"source_type", "inferred"},
                {"derived_from", std::string(64, 'a')},
                {"superseded_by", std::string(64, 'b')},
                {"verification_status", "verified"},
                {"embedding_text", "what the grain is about"},
                {"confidence", 0.75},
                {"importance", 0.5},
                {"consolidation_level", 3},
                {"created_at", 1'700'000'000'123},
                {"temporal_type", "event"},
                {"valid_from", -86'400'000},
                {"valid_to", 4'102'444'800'000},
                {"system_valid_from", 1},
                {"system_valid_to", 2},
                {"structural_tags", {"pii:email", "reg:gdpr", "\xc3\xa9t\xc3\xa9"}},
                {"content_refs",
                 {{{"ck", "sha256:00"},
                   {"m", "image"},
                   {"md", {{"h", 480}, {"w", 640}}},
                   {"mt", "image/png"},
                   {"sz", 1 << 20},
                   {"u", "file:///a.png"}},
                  {{"u", "https://example.com/b"}}}},
                {"embedding_refs",
                 {{{"di", "cosine"}, {"dm", 384}, {"mo", "mini"}, {"ms", "text"}, {"vi", "vec-1"}}, {{"vi", "vec-2"}}}},
                {"related_to",
                 {{{"h", std::string(64, 'c')}, {"rl", "supports"}, {"w", 0.9}},
                  {{"h", std::string(64, 'd')}, {"rl", "refutes"}}}},
                {"invalidation_policy",
                 {{"authorized", {"did:a", "did:b"}},
                  {"fallback_mode", "soft"},
                  {"locked_until", 1'800'000'000'000},
                  {"mode", "locked"},
                  {"protection_reason", "legal hold"},
                  {"scope", "namespace"},
                  {"threshold", 2}}},
                {"context",
                 {{"int:base_url", "https://api.example.com"},
                  {"s", "ctx subject"},
                  {"nested", {{"subject", 1}, {"int:timezone", "UTC"}}},
                  {"\xc3\xa9", "decomposed"}}},
                {"priority", "high"},
                {"sensor", "therm\xc3\xb3"}}});
  add_records(v);
  return v;
}

}  // namespace

const std::vector<Case>& cases() {
  // Built on the first call and kept until the program ends, so callers may hold the reference,
  // and later calls return the same cases in the same order.
  static const std::vector<Case> all = make();
  return all;
}

}  // namespace grain_corpus
