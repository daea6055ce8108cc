// Imports: the dispatch with its deferred text index, the report, the shared
// rules (timestamps, clipping, the import fact, adding without duplicates)
// and the JSON Lines importer, checked from the grains it stores.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "orrindb-store/src/migrate.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace {

using namespace store_test;
using namespace orrindb_store::migrate;
using orrindb_core::DeserializedGrain;
using orrindb_core::GrainType;

// The {} is filled at run time with the name as the caller wrote it, so the expected text has to
// match the dispatcher's message byte for byte, long dash included.
constexpr std::string_view kUnknown =
    "VAL-E001: validation error: unknown migrate source '{}' — mem0, mem0-history, langgraph, letta, letta-archival, "
    "zep, jsonl (basic-memory is CLI-only: orrin migrate)";

// Every grain of `ns`, oldest first.
std::vector<DeserializedGrain> grains(OrrinDB& s, std::string_view ns = "imp") {
  // The limit of 1000 bounds what a test can see here. The result comes newest first, which is why
  // it is reversed below.
  auto r = s.recent_inner(ns, std::nullopt, 1000, false);
  // The text after << is evaluated only when the expectation fails, so error() is not called on a
  // successful result. A failed read then yields an empty list, and the caller's size check fails
  // as well.
  EXPECT_TRUE(r) << r.error().to_string();
  std::vector<DeserializedGrain> out = r.value_or(std::vector<DeserializedGrain>{});
  std::reverse(out.begin(), out.end());
  return out;
}

// Returns the JSON text of the value, so a string comes back with its quotes. "<absent>" keeps a
// missing field apart from one that holds null, which would dump as null.
std::string field(const DeserializedGrain& g, std::string_view name) {
  const Json* v = g.get(name);
  return v ? v->dump() : "<absent>";
}

// Counts hits in the "imp" namespace, at most 100. An error is reported and then counted as 0, so
// a caller expecting 0 still fails through the expectation here.
size_t search_count(OrrinDB& s, std::string_view word) {
  auto hits = s.search_text("imp", word, 100);
  EXPECT_TRUE(hits) << hits.error().to_string();
  return hits ? hits->size() : 0;
}

// Runs the whole dispatch rather than the importer alone, so the text index is deferred and
// rebuilt around each call. No history is passed, and a failure leaves an empty report.
MigrateReport import_jsonl(OrrinDB& s, std::string_view payload) {
  auto r = migrate_payload(s, "imp", "jsonl", payload, std::nullopt);
  EXPECT_TRUE(r) << r.error().to_string();
  return r.value_or(MigrateReport{});
}

TEST(MigrateTime, Iso8601Cases) {
  // An offset is subtracted to reach UTC: 03:04:05+01:00 becomes 02:04:05, and 03:04:05-0530
  // becomes 08:34:05. Out-of-range hours and days of a month roll over, so 25:00:00 is 01:00 the
  // next day and 2023-02-31 is March 3, while month 13 or day 32 is rejected. Digits past the
  // milliseconds are cut, not rounded. Text straight after a date is ignored, but a time without
  // seconds or with an unknown suffix gives no value.
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"2024-01-02", 1'704'153'600'000},
      {"  2024-01-02T03:04:05Z ", 1'704'164'645'000},
      {"2024-01-02T03:04:05z", 1'704'164'645'000},
      {"2024-01-02T03:04:05", 1'704'164'645'000},
      {"2024-01-02T03:04:05.5+01:00", 1'704'161'045'500},
      {"2024-01-02T03:04:05.123456Z", 1'704'164'645'123},
      {"2024-01-02T03:04:05.", 1'704'164'645'000},
      {"2024-01-02T03:04:05.25", 1'704'164'645'250},
      {"2024-01-02 03:04:05-0530", 1'704'184'445'000},
      {"2024-01-02T03:04:05+01", 1'704'161'045'000},
      {"2024-01-02T03:04:05+01:xx", 1'704'161'045'000},
      {"2024-01-02T25:00:00Z", 1'704'243'600'000},
      {"1969-12-31", -86'400'000},
      {"2023-02-31", 1'677'801'600'000},
      {"2024-01-02abc", 1'704'153'600'000},
      {"2024-01-02T03:04", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024-01-02T03:04:05+", std::nullopt},
      {"2024-01-02T03:04:05+1", std::nullopt},
      {"2024-01-02T03:04:05 UTC", std::nullopt},
      {"2024/01/02", std::nullopt},
      {"24-01-02", std::nullopt},
      {"", std::nullopt},
      {"abcd-ef-gh", std::nullopt},
      {"2024-01-02T0é:04:05", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(iso8601_to_ms(text), want) << text;
  // Day 0 is 1970-01-01 and earlier dates count down from it. The other cases cover the day after
  // a leap day, a leap day in a century year divisible by 400, and a year below zero.
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(days_from_civil(1600, 2, 29), -135'081);
  EXPECT_EQ(days_from_civil(-1, 12, 31), -719'529);
}

TEST(MigrateTime, TimestampRuleAndClipping) {
  // Size decides the unit: 1'700'000'000 is taken as seconds and multiplied by 1000, while
  // 1'700'000'000'000 is already milliseconds. The value just under 100'000'000'000 still counts
  // as seconds and keeps its fraction.
  EXPECT_EQ(import_timestamp(Json(1'700'000'000)), 1'700'000'000'000);
  EXPECT_EQ(import_timestamp(Json(1'700'000'000'000)), 1'700'000'000'000);
  EXPECT_EQ(import_timestamp(Json(99'999'999'999.9)), 99'999'999'999'900);
  EXPECT_EQ(import_timestamp(Json(-1.5)), -1'500);
  // Numbers too large for int64_t settle at its limits, since converting such a double directly
  // would be undefined behaviour.
  EXPECT_EQ(import_timestamp(Json(1e300)), INT64_MAX);
  EXPECT_EQ(import_timestamp(Json(-1e300)), INT64_MIN);
  EXPECT_EQ(import_timestamp(Json("2024-01-02")), 1'704'153'600'000);
  EXPECT_EQ(import_timestamp(Json("yesterday")), std::nullopt);
  EXPECT_EQ(import_timestamp(Json(true)), std::nullopt);
  EXPECT_EQ(import_timestamp(Json()), std::nullopt);

  // The limit is 8192 bytes, not characters, and a character is not split. "é" takes two bytes, so
  // 8191 + 2 = 8193 is over and the whole character goes. "€" takes three, so after 8189 bytes it
  // ends exactly at 8192 and stays, and only the "x" is dropped.
  EXPECT_EQ(clip_et(std::string(8192, 'a')).size(), 8192u);
  EXPECT_EQ(clip_et(std::string(8191, 'a') + "é").size(), 8191u);
  EXPECT_EQ(clip_et(std::string(8190, 'a') + "€").size(), 8190u);
  EXPECT_EQ(clip_et(std::string(8189, 'a') + "€x"), std::string(8189, 'a') + "€");
}

TEST(MigrateReport, NotesAreCappedCountersAreNot) {
  MigrateReport empty;
  EXPECT_EQ(empty.to_json().dump(), R"({"added":0,"forgotten":0,"notes":[],"skipped":0,"superseded":0})");
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  std::string payload;
  for (int i = 0; i < 60; ++i) payload += "{not json\n";
  const MigrateReport r = import_jsonl(*s, payload);
  // All 60 bad lines are counted, but the notes stop after 50 and one closing entry says that more
  // were left out, which makes 51.
  EXPECT_EQ(r.skipped, 60u);
  ASSERT_EQ(r.notes.size(), 51u);
  EXPECT_EQ(r.notes[49], "line 50: not valid JSON");
  EXPECT_EQ(r.notes[50], "… further notes suppressed");
}

TEST(MigrateDispatch, SourceNamesAndBadPayloads) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  // Names are matched exactly: another case, a trailing space or an empty string makes them
  // unknown.
  for (std::string_view name : {"Mem0", "ZEP", "json", "jsonl ", "basic-memory", ""}) {
    auto r = migrate_payload(*s, "imp", name, "", std::nullopt);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(), fmt::format(fmt::runtime(kUnknown), name));
  }
  // The payload is cut off in the middle of an object. An error about JSON instead of the source
  // shows that each of these names was recognised first.
  for (std::string_view name : {"mem0", "mem0-history", "zep", "graphiti", "letta"}) {
    auto r = migrate_payload(*s, "imp", name, "{\"a\": ", std::nullopt);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().to_string().starts_with("VAL-E001: validation error: bad JSON payload: "))
        << r.error().to_string();
  }
  // The history is read for mem0 only.
  auto r = migrate_payload(*s, "imp", "mem0", "[]", "not json");
  // The payload "[]" is valid JSON, so this error can only come from the history text.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("VAL-E001: validation error: bad JSON payload: "));
  r = migrate_payload(*s, "imp", "zep", "not json", "[]");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("VAL-E001: validation error: bad JSON payload: "));
  // Failed calls must not leave deferral switched on, or later writes to this store would go
  // without their index entries.
  EXPECT_FALSE(s->defer_text_index());
}

TEST(MigrateDispatch, TheIndexIsRebuiltOnEveryWayOutOfTheCallThatDeferredIt) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  import_jsonl(*s, R"({"content": "first words"})");
  // Emptying both index tables makes a rebuild visible: afterwards fts_doc holds one row per grain
  // if the index was rebuilt, and 0 if it was left alone.
  auto wipe = [&] {
    ASSERT_TRUE(s->execute("DELETE FROM fts_doc"));
    ASSERT_TRUE(s->execute("DELETE FROM fts_post"));
  };
  auto docs = [&] { return column0(*s, "SELECT count(*) FROM fts_doc"); };
  wipe();
  // Even an unknown source name leads to a rebuild, so the deferral must already be in place when
  // the name is rejected.
  ASSERT_FALSE(migrate_payload(*s, "imp", "Mem0", "", std::nullopt));
  EXPECT_EQ(docs(), std::vector<std::string>{"1"});
  wipe();
  ASSERT_FALSE(migrate_payload(*s, "imp", "zep", "{", std::nullopt));
  EXPECT_EQ(docs(), std::vector<std::string>{"1"});
  EXPECT_FALSE(s->defer_text_index());

  // Inside an import that already defers: the switch and the index are left alone.
  wipe();
  // Plays the part of an outer import that owns the switch. The nested call must not end a
  // deferral it did not start, or the index would be rebuilt for each inner import.
  s->set_defer_text_index(true);
  import_jsonl(*s, R"({"content": "second words"})");
  EXPECT_TRUE(s->defer_text_index());
  EXPECT_EQ(docs(), std::vector<std::string>{"0"});
  // Picks up both grains from the table, the first included, whose entries were wiped. It also
  // ends the deferral set above: nothing else here clears it, and the next migrate call has to
  // start its own to reach a rebuild.
  ASSERT_TRUE(s->rebuild_text_index());
  EXPECT_EQ(docs(), std::vector<std::string>{"2"});

  // A failing rebuild replaces the report and still ends the deferral.
  ASSERT_TRUE(s->execute("UPDATE grains SET text = NULL, blob = X'00' WHERE seq = 1"));
  auto r = migrate_payload(*s, "imp", "jsonl", R"({"content": "third words"})", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("FMT-E001: ")) << r.error().to_string();
  EXPECT_FALSE(s->defer_text_index());
}

TEST(MigrateDispatch, WithIndexingOffNothingIsDeferredOrRebuilt) {
  TempDir dir;
  auto options = OrrinDbOptions::defaults();
  options.text_index = false;
  auto s = open_store(dir / "m.db", options);
  ASSERT_TRUE(s);
  const MigrateReport r = import_jsonl(*s, R"({"content": "words"})");
  EXPECT_EQ(r.added, 1u);
  EXPECT_FALSE(s->defer_text_index());
  // The grain itself is stored, but its text column stays NULL when indexing is off.
  EXPECT_EQ(column0(*s, "SELECT count(*) FROM grains WHERE text IS NULL"), std::vector<std::string>{"1"});
}

TEST(MigrateShared, ImportFactCarriesTheTextAndItsProvenance) {
  // The text is 20 + 9000 = 9020 bytes, long enough to be clipped for embedding while the context
  // must keep it whole.
  const std::string text = "The user likes tea. " + std::string(9000, 'x');
  auto f = import_fact("ns", "user", "likes", text, "mem0", Json{{"source", "elsewhere"}, {"id", 7}}, 1234,
                       "u1", {"a", "b"});
  auto digest = orrindb_core::Hash::of(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // The object is "v:" and the first 12 characters of the hash of the full text. Equal texts
  // therefore give equal objects, which lets a repeated import recognise a fact it already stored.
  EXPECT_EQ(f.object, "v:" + digest.to_string().substr(0, 12));
  EXPECT_EQ(f.subject, "user");
  EXPECT_EQ(f.common.namespace_, "ns");
  EXPECT_EQ(f.common.source_type, "import");
  EXPECT_EQ(f.common.embedding_text, text.substr(0, 8192));
  EXPECT_EQ(f.common.user_id, "u1");
  EXPECT_EQ(f.common.created_at, 1234);
  EXPECT_EQ(f.common.structural_tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.common.confidence, 1.0);
  // The importer's own source name replaces the "source" given in the metadata, and other keys
  // such as "id" are kept.
  EXPECT_EQ(*f.common.context, (Json{{"content", text}, {"import", {{"id", 7}, {"source", "mem0"}}}}));
  // Null metadata still yields an import record with the source, and a missing time is left unset
  // instead of being filled in here.
  auto bare = import_fact("ns", "s", "r", "t", "zep", Json(), std::nullopt, std::nullopt, {});
  EXPECT_EQ(bare.common.created_at, std::nullopt);
  EXPECT_EQ(*bare.common.context, (Json{{"content", "t"}, {"import", {{"source", "zep"}}}}));
}

TEST(MigrateShared, AddDedupSkipsWhatIsStored) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  MigrateReport r;
  orrindb_core::Fact timed("ada", "likes", "tea");
  timed.common.namespace_ = "imp";
  timed.common.created_at = 1000;
  ASSERT_TRUE(add_dedup(*s, timed, r));
  // Same content and same created_at make the same grain, so this second call counts as skipped.
  ASSERT_TRUE(add_dedup(*s, timed, r));
  // Without a source time: the same current object is a re-run, another
  // object a new value, an event always new.
  orrindb_core::Fact untimed("bob", "likes", "tea");
  untimed.common.namespace_ = "imp";
  ASSERT_TRUE(add_dedup(*s, untimed, r));
  ASSERT_TRUE(add_dedup(*s, untimed, r));
  untimed.object = "coffee";
  ASSERT_TRUE(add_dedup(*s, untimed, r));
  orrindb_core::Event event("hello");
  event.common.namespace_ = "imp";
  ASSERT_TRUE(add_dedup(*s, event, r));
  // Stamped with the time of encoding: another millisecond, another grain.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(add_dedup(*s, event, r));
  // Added are ada's tea, bob's tea, bob's coffee and the event twice. Skipped are the repeats of
  // ada's and bob's tea.
  EXPECT_EQ(r.added, 5u);
  EXPECT_EQ(r.skipped, 2u);
  EXPECT_EQ(s->count().value_or(0), 5u);
}

TEST(MigrateShared, ImportBatchSeesPendingGrainsAndKeepsThoseBeforeAFailure) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  MigrateReport r;
  // The batch updates the report as grains are queued, before anything is written, so both the
  // store and the report have to outlive it.
  ImportBatch batch(*s, r);
  auto event = [](std::string text, int64_t at) {
    orrindb_core::Event e(std::move(text));
    e.common.namespace_ = "imp";
    e.common.created_at = at;
    return e;
  };
  orrindb_core::Fact tea("ada", "likes", "tea");
  tea.common.namespace_ = "imp";
  orrindb_core::Fact coffee = tea;
  coffee.object = "coffee";
  // Pending grains count as stored, and the last pending fact of a key as
  // its current value.
  for (const auto* f : {&tea, &tea, &coffee, &coffee}) ASSERT_TRUE(batch.add_dedup(*f));
  ASSERT_TRUE(batch.add_dedup(event("one", 1)));
  ASSERT_TRUE(batch.add_dedup(event("one", 1)));
  ASSERT_TRUE(batch.add_dedup(event("two", 2)));
  ASSERT_TRUE(batch.add_dedup(event("three", 3)));
  EXPECT_EQ(r.added, 5u);
  EXPECT_EQ(r.skipped, 3u);
  // Nothing has reached the store yet. The fallback of 99 keeps a failed count from passing as
  // zero.
  EXPECT_EQ(s->count().value_or(99), 0u);
  // "two" arrives by another road before the chunk is written: the chunk
  // fails, and the grains before it are still stored one by one.
  ASSERT_TRUE(s->add(event("two", 2)));
  auto failed = batch.flush();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("STO-E001: ")) << failed.error().to_string();
  // The four are the "two" added directly, then tea, coffee and "one" from the batch. Writing
  // stops at the batch's own "two", so "three" behind it is not stored.
  EXPECT_EQ(column0(*s, "SELECT count(*) FROM grains"), std::vector<std::string>{"4"});
  EXPECT_EQ(search_count(*s, "three"), 0u);
  // A second flush succeeds, so the grain that failed is no longer pending and is not tried again.
  ASSERT_TRUE(batch.flush());
}

TEST(MigrateJsonl, LinesBecomeFactsAndEvents) {
  TempDir dir;
  auto s = open_store(dir / "m.db");
  ASSERT_TRUE(s);
  const std::string payload =
      R"({"subject": "ada", "relation": "likes", "object": "tea", "content": "Ada likes tea a lot", )"
      R"("confidence": 0.5, "session_id": "s1", "tags": ["x", 3, "y"], "user_id": "u1", "created_at": 1700000000})"
      "\n"
      R"({"subject": "ada", "relation": "owns", "object": "cat", "embedding_text": "explicit"})"
      "\n\n"
      R"({"subject": "ada", "relation": "age", "object": 36, "text": "Ada is 36", "confidence": 0.2, )"
      R"("session_id": "s2", "created_at": "2024-01-02T03:04:05Z"})"
      "\n"
      R"({"memory": "   "})"
      "\n"
      R"([1, 2])"
      "\n"
      R"({"subject": "", "relation": "", "object": ""})"
      "\n"
      R"({"subject": "ada", "relation": "owns", "object": "cat", "embedding_text": "explicit"})"
      "\n";
  const MigrateReport r = import_jsonl(*s, payload);
  // The repeated line is skipped: its fact is the current value already.
  EXPECT_EQ(r.added, 4u);
  EXPECT_EQ(r.skipped, 3u);
  EXPECT_EQ(r.notes, (std::vector<std::string>{"line 5: needs subject+relation+object or content",
                                               "line 6: needs subject+relation+object or content"}));
  const auto g = grains(*s);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0].grain_type, GrainType::Fact);
  EXPECT_EQ(field(g[0], "context"), R"({"content":"Ada likes tea a lot"})");
  // Without an explicit embedding_text, the triple and the content are joined with spaces.
  EXPECT_EQ(g[0].get_str("embedding_text"), "ada likes tea Ada likes tea a lot");
  EXPECT_EQ(g[0].get_f64("confidence"), 0.5);
  // A session id is carried over to events but not to facts. For confidence it is the other way
  // round, as the event's check below shows.
  EXPECT_EQ(field(g[0], "session_id"), "<absent>");
  // The tag 3 is not a string and is dropped without rejecting the line.
  EXPECT_EQ(field(g[0], "structural_tags"), R"(["x","y"])");
  EXPECT_EQ(g[0].get_str("user_id"), "u1");
  EXPECT_EQ(g[0].get_str("source_type"), "import");
  EXPECT_EQ(g[0].get_i64("created_at"), 1'700'000'000'000);
  EXPECT_EQ(g[1].get_str("embedding_text"), "explicit");
  EXPECT_EQ(field(g[1], "context"), "<absent>");
  EXPECT_EQ(g[2].grain_type, GrainType::Event);
  EXPECT_EQ(g[2].get_str("content"), "Ada is 36");
  EXPECT_EQ(g[2].get_str("session_id"), "s2");
  EXPECT_EQ(g[2].get_i64("created_at"), 1'704'164'645'000);
  EXPECT_NE(g[2].get_f64("confidence"), 0.2);
  EXPECT_EQ(g[3].get_str("subject"), "");

  // CRLF reads like LF, blank lines keep the numbering; lines with a source
  // time are skipped on a re-run, and so are facts whose object is current.
  std::string crlf;
  for (char c : payload) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const MigrateReport again = import_jsonl(*s, crlf + "\r\n{oops\r\n");
  EXPECT_EQ(again.added, 0u);
  // Seven non-blank lines of the first payload plus the broken one make 8. The extra blank line is
  // number 9, which puts the broken one at 10.
  EXPECT_EQ(again.skipped, 8u);
  EXPECT_EQ(again.notes.back(), "line 10: not valid JSON");
  EXPECT_EQ(import_jsonl(*s, R"({"content": "untimed"})").added, 1u);
  // An event without a source time is stamped when it is encoded. The pause makes sure the second
  // stamp differs, so the same text is added again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(import_jsonl(*s, R"({"content": "untimed"})").added, 1u);
}

TEST(MigrateJsonl, Sqlite3SeesTheImportAndSearchFindsIt) {
  TempDir dir;
  const std::string path = dir / "m.db";
  {
    // The inner scope closes the store before the sqlite3 tool opens the same file.
    auto s = open_store(path);
    ASSERT_TRUE(s);
    std::string payload;
    // More lines than one chunk of the import holds.
    for (int i = 0; i < 1100; ++i) {
      // Doubled braces are literal braces to fmt, and the single pairs take the values. Odd
      // numbers give 550 events that mention zanzibar, even ones 550 facts that do not.
      payload += i % 2 ? fmt::format(R"({{"content": "note {} about zanzibar", "created_at": {}}})", i, 1000 + i)
                       : fmt::format(R"({{"subject": "s{}", "relation": "r", "object": "o{}"}})", i, i);
      payload += "\n";
    }
    const MigrateReport r = import_jsonl(*s, payload);
    EXPECT_EQ(r.added, 1100u);
    EXPECT_FALSE(s->defer_text_index());
    auto hits = s->search_text("imp", "zanzibar 1099", 100);
    ASSERT_TRUE(hits);
    // A hit need not contain both words: 550 notes mention zanzibar and the limit cuts them to
    // 100. The note that also has 1099 must rank first.
    EXPECT_EQ(hits->size(), 100u);
    EXPECT_EQ(column0(*s, fmt::format("SELECT text FROM grains WHERE seq = {}", hits->front())),
              std::vector<std::string>{"note 1099 about zanzibar"});
    EXPECT_EQ(s->fts_doc_count(), 1100);
  }
  // Without the command-line tool the test ends here as passed, with the checks above already
  // done.
  if (!quarn_test::have_sqlite3()) return;
  EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check;"), "ok");
  // count(text) leaves out NULLs, so equal numbers mean that each grain was stored with its text.
  EXPECT_EQ(db_test::sqlite(path, "SELECT count(*), count(text) FROM grains;"), "1100|1100");
}

}  // namespace
