// Encrypted memories end to end: a passphrase encrypts both the memory file
// and its telemetry file, the sqlite3 command reads neither, a reopen with
// the passphrase finds everything again, wrong or missing keys fail the
// open, and neither the key nor the passphrase reaches a log line or an
// error text.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "orrindb-store/src/key_derivation.h"
#include "orrindb-store/src/telemetry.h"
#include "quarn_core/log.h"
#include "tests/orrindb-store/src/read_test_util.h"

namespace {

using namespace store_test;
using orrindb_core::Hash;
namespace fs = std::filesystem;

// The wrong passphrases below mostly differ from this one by a single character, so even a near
// miss has to fail.
constexpr const char* kPass = "tr0ub4dor & 3";
// Compared as the whole warning list of an encrypted open, so a second warning would fail the
// tests as well.
constexpr const char* kEncryptionWarning =
    "encryption-at-rest ON (AES-256-GCM): the memory database is encrypted; the .blobs CAS sidecar is NOT yet "
    "encrypted — keep sensitive media out of this file (or avoid put_blob) until blob encryption lands";
constexpr const char* kSto = "STO-E001: storage error: ";

// On failure this records the error and returns null, so a caller checks the pointer before using
// it. The default mode is Full, under which the first test reads a query's text back from the
// telemetry file.
std::unique_ptr<OrrinDB> open_pw(const std::string& path, const std::string& pass,
                                 TelemetryMode mode = TelemetryMode::Full) {
  auto s = OrrinDB::open_with_passphrase_telemetry(path, pass, mode);
  EXPECT_TRUE(s) << s.error().to_string();
  return s ? std::move(*s) : nullptr;
}

// Writes into namespace "ns", the one recall() searches. A failed add marks the test failed and
// yields a default Hash, so the caller runs on.
Hash add_fact(OrrinDB& s, const std::string& subject, const std::string& object) {
  orrindb_core::Fact f(subject, "knows", object);
  f.common.namespace_ = "ns";
  auto h = s.add(f);
  EXPECT_TRUE(h) << h.error().to_string();
  return h ? *h : Hash{};
}

Hash add_event(OrrinDB& s, const std::string& content) {
  orrindb_core::Event e(content);
  e.common.namespace_ = "ns";
  auto h = s.add(e);
  EXPECT_TRUE(h) << h.error().to_string();
  return h ? *h : Hash{};
}

// The limit of 10 lies above the three grains a test adds, so no match is cut off. An error gives
// an empty list after the failure is recorded.
std::vector<std::string> recall(OrrinDB& s, std::optional<std::string_view> subject, std::string_view query) {
  auto r = s.recall_hybrid_tuned("ns", subject, std::nullopt, query, 10, {});
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? read_test::hashes_of(*r) : std::vector<std::string>{};
}

// An open that wrongly succeeds becomes "<opened>", so the comparison with the expected error text
// fails with a readable message and never asks a success for its error.
std::string open_error(const orrindb_store::Result<std::unique_ptr<OrrinDB>>& r) {
  return r ? "<opened>" : r.error().to_string();
}

TEST(EncryptedMemory, BothFilesAreEncryptedAndAReopenFindsEverything) {
  TempDir dir;
  const std::string path = dir / "m.db";
  std::vector<std::string> hashes, found;
  {
    // The store lives in this inner scope because both files must be closed, and the telemetry
    // flushed, before sqlite3 and the second open look at them.
    auto s = open_pw(path, kPass);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->open_warnings(), std::vector<std::string>{kEncryptionWarning});
    hashes.push_back(add_fact(*s, "alice", "bob").to_string());
    hashes.push_back(add_fact(*s, "alice", "carol").to_string());
    hashes.push_back(add_event(*s, "carol went to the market").to_string());
    found = recall(*s, "alice", "market");
    // All three grains must come back: the facts share the subject alice but do not mention the
    // market, while the event mentions the market but not alice.
    EXPECT_EQ(found.size(), 3u);
  }  // the drop flushes the recall into the telemetry file

  for (const std::string& file : {path, path + ".telemetry.db"}) {
    // Existence is checked apart because sqlite3 treats a missing path as a new, empty database.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_NE(db_test::sqlite(file, "SELECT count(*) FROM sqlite_schema;").find("file is not a database"),
              std::string::npos)
        << file;
  }

  auto s = open_pw(path, kPass);
  ASSERT_TRUE(s);
  // The warning belongs to each encrypted open, not just to the one that creates the file.
  EXPECT_EQ(s->open_warnings(), std::vector<std::string>{kEncryptionWarning});
  EXPECT_EQ(*s->count(), 3u);
  for (const auto& h : hashes) {
    auto g = s->get(*orrindb_core::Hash::from_hex(h));
    EXPECT_TRUE(g) << h;
  }
  // Vector equality also compares order, so the reopened memory must rank the grains as the first
  // session did.
  EXPECT_EQ(recall(*s, "alice", "market"), found);
  // The recall above repeated that of the first session, so the expected sizes, three and one, are
  // numbers of distinct grains and queries, not of recalls.
  auto access = s->telemetry()->access_stats(s->runtime(), "ns");
  ASSERT_TRUE(access) << access.error().to_string();
  EXPECT_EQ(access->size(), 3u);
  auto queries = s->telemetry()->query_stats(s->runtime(), "ns");
  ASSERT_TRUE(queries) << queries.error().to_string();
  ASSERT_EQ(queries->size(), 1u);
  EXPECT_EQ((*queries)[0].sample, "market");
}

TEST(EncryptedMemory, WrongOrMissingKeyFailsTheOpen) {
  TempDir dir;
  const std::string path = dir / "m.db";
  // Creates the encrypted file and drops the store at once, so the next two opens meet a closed
  // memory and fail on the file itself.
  open_pw(path, kPass).reset();

  EXPECT_EQ(open_error(OrrinDB::open_with_passphrase_telemetry(path, "tr0ub4dor & 4", TelemetryMode::Off)),
            std::string(kSto) + "Decryption failed for page=1");
  // With no key the encrypted bytes are taken for a plain file, which gives the same message as
  // sqlite3 gives in the test above.
  const std::string plain = open_error(OrrinDB::open_internal(path, std::nullopt, TelemetryMode::Off));
  EXPECT_EQ(plain, std::string(kSto) + "file is not a database") << plain;

  // While the memory is open in this process, the registry refuses other keys.
  auto live = open_pw(path, kPass);
  // This handle must stay alive to the end of the test: the refusals below depend on the memory
  // being open, and give other texts than the same mistakes did on the closed file.
  ASSERT_TRUE(live);
  EXPECT_EQ(open_error(OrrinDB::open_with_passphrase_telemetry(path, "other", TelemetryMode::Off)),
            std::string(kSto) + "Invalid argument supplied: Database is already open with other encryption options");
  EXPECT_EQ(open_error(OrrinDB::open_internal(path, std::nullopt, TelemetryMode::Off)),
            std::string(kSto) + "Invalid argument supplied: Database is encrypted but no encryption options provided");
  // The right passphrase shares the live memory.
  auto again = open_pw(path, kPass, TelemetryMode::Off);
  ASSERT_TRUE(again);
  // Written through one handle and counted through the other. The memory was empty until now, so a
  // count of 1 shows that both see the same data.
  add_fact(*live, "dave", "erin");
  EXPECT_EQ(*again->count(), 1u);
}

TEST(EncryptedMemory, PlainMemoryStaysPlainAndRefusesAKey) {
  TempDir dir;
  const std::string path = dir / "m.db";
  {
    auto s = OrrinDB::open_internal(path, std::nullopt, TelemetryMode::Aggregate);
    ASSERT_TRUE(s);
    EXPECT_TRUE((*s)->open_warnings().empty());
  }
  EXPECT_EQ(db_test::sqlite(path, "SELECT count(*) FROM grains;"), "0");
  // A plain open makes no key sidecar, so the one found at the end of this test must come from the
  // passphrase attempt.
  EXPECT_FALSE(fs::exists(path + ".kdf"));
  const std::string e = open_error(OrrinDB::open_with_passphrase_telemetry(path, kPass, TelemetryMode::Off));
  EXPECT_TRUE(e.starts_with(kSto)) << e;
  // The sidecar of the failed attempt stays: its salt is the memory's from now on.
  EXPECT_TRUE(fs::exists(path + ".kdf"));
}

// Everything the engine logs at trace level and the store logs through
// spdlog, while installed.
class LogCapture {
 public:
  // Saves the level, subscriber and default logger it replaces. The subscriber holds a pointer to
  // this object, so the object must stay in place until the destructor takes it out.
  LogCapture() {
    previous_level_ = quarn_core::log::level();
    quarn_core::log::set_level(quarn_core::log::Level::Trace);
    previous_ = quarn_core::log::set_subscriber([this](quarn_core::log::Level, std::string_view m) {
      std::lock_guard g(mu_);
      // Stores a copy, since the message arrives only as a view.
      lines_.emplace_back(m);
    });
    previous_logger_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(
        "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(spdlog_out_));
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // The subscriber and the logger write into members of this object, so both are replaced here,
  // before those members are destroyed.
  ~LogCapture() {
    quarn_core::log::set_subscriber(std::move(previous_));
    quarn_core::log::set_level(previous_level_);
    spdlog::set_default_logger(previous_logger_);
  }
  std::string text() {
    std::lock_guard g(mu_);
    std::string all = spdlog_out_.str();
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  // Lets a test show that the capture received something, without which a search for secrets would
  // pass on empty text.
  size_t engine_lines() {
    std::lock_guard g(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::ostringstream spdlog_out_;
  quarn_core::log::Level previous_level_;
  quarn_core::log::Subscriber previous_;
  std::shared_ptr<spdlog::logger> previous_logger_;
};

std::string upper(std::string s) {
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(EncryptedMemory, NeitherKeyNorPassphraseReachesALogLineOrAnError) {
  TempDir dir;
  const std::string path = dir / "m.db";
  // Declared outside the capture's scope because it collects error texts and log lines and is
  // searched after the capture has ended.
  std::string seen;
  {
    LogCapture capture;
    {
      auto s = open_pw(path, kPass);
      ASSERT_TRUE(s);
      add_fact(*s, "alice", "bob");
      add_event(*s, "a secret meeting");
      recall(*s, "alice", "meeting");
    }
    // A wrong key with the memory closed and with it open, and no key.
    seen += open_error(OrrinDB::open_with_passphrase_telemetry(path, std::string(kPass) + "!", TelemetryMode::Full));
    auto live = open_pw(path, kPass);
    ASSERT_TRUE(live);
    seen += open_error(OrrinDB::open_with_passphrase_telemetry(path, std::string(kPass) + "!", TelemetryMode::Full));
    seen += open_error(OrrinDB::open_internal(path, std::nullopt, TelemetryMode::Full));
    live.reset();
    // Guards against an empty pass: the absence of secrets means something only if the engine did
    // log.
    EXPECT_GT(capture.engine_lines(), 0u);
    seen += capture.text();
  }
  // Derived for the same path, so that it uses the memory's own salt and yields the key the opens
  // above worked with.
  auto key = OrrinDB::derive_key_for(path, kPass);
  ASSERT_TRUE(key);
  std::string hex = orrindb_store::hex32(*key);
  // Looks for the key in both letter cases, and for its first and last 16 hex digits, so that a
  // shortened key is found too: of 64 digits, substr(48) leaves the last 16.
  for (const std::string& secret : {hex, upper(hex), std::string(kPass), hex.substr(0, 16), hex.substr(48)})
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  key->fill(0);
  std::fill(hex.begin(), hex.end(), '0');
}

}  // namespace
