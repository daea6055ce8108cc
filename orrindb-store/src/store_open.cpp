// Opening a memory: the file, its tables, the stamps reconciled with the
// caller's options, the dictionary and counters, the media directory; with
// a key, both the memory file and its telemetry file are encrypted.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>

#include "orrindb-core/unicode_text.h"
#include "orrindb-store/src/engine_builder.h"
#include "orrindb-store/src/key_derivation.h"
#include "orrindb-store/src/schema.h"
#include "orrindb-store/src/telemetry.h"
#include "orrindb-store/src/store.h"

namespace orrindb_store {
namespace {

// The open warning of every memory opened with a key: the pages are
// encrypted, the media directory beside them is not.
constexpr const char* kEncryptionWarning =
    "encryption-at-rest ON (AES-256-GCM): the memory database is encrypted; the .blobs CAS sidecar is NOT yet "
    "encrypted — keep sensitive media out of this file (or avoid put_blob) until blob encryption lands";

}  // namespace

Result<std::unique_ptr<OrrinDB>> OrrinDB::open_internal(const std::string& path,
                                                        std::optional<OrrinDbOptions> options,
                                                        telemetry::TelemetryMode telemetry,
                                                        const OpenOverrides& overrides) {
  // The one copy of the key this open uses, for the memory file and the
  // telemetry file alike; the options' own copy goes once they are read.
  KeyCopy key;
  if (options) key.take_from(*options);
  quarn::Builder builder = engine_builder(path, key.get(), overrides.io);
  auto db = STORE_TRY(from_engine(Runtime(overrides.io).block_on(builder.build())));
  auto conn = STORE_TRY(from_engine(db.connect()));
  Runtime runtime(db.io());
  std::unique_ptr<OrrinDB> store(
      new OrrinDB(std::move(runtime), std::move(db), std::move(conn),
                  overrides.clock ? overrides.clock : system_wall_clock()));

  for (std::string_view sql : kSchemaStatements) STORE_TRY(store->execute(sql));

  MetaMap meta;
  for (const auto& row : STORE_TRY(store->query_all("SELECT k, v FROM meta"))) {
    auto k = STORE_TRY(from_engine(row.get_value(0)));
    auto v = STORE_TRY(from_engine(row.get_value(1)));
    if (k.as_text() && v.as_text()) meta.insert_or_assign(*k.as_text(), *v.as_text());
  }
  const DeclaredOptions declared = read_declared(meta);
  EffectiveOptions effective = reconcile(declared, options);
  store->declared_embedding_ = declared.embedding;
  if (key.get()) store->open_warnings_.emplace_back(kEncryptionWarning);
  for (auto& w : effective.warnings) store->open_warnings_.push_back(std::move(w));
  store->text_index_ = effective.text_index;
  store->entity_relations_ = std::move(effective.entity_relations);

  STORE_TRY(store->execute("INSERT OR REPLACE INTO meta(k, v) VALUES ('text_index', ?1)",
                           std::tuple(store->text_index_ ? "1" : "0")));
  STORE_TRY(store->execute("INSERT OR REPLACE INTO meta(k, v) VALUES ('entity_relations', ?1)",
                           std::tuple(relation_stamp(store->entity_relations_))));
  (void)store->execute(kLegacyIndexDrop);

  STORE_TRY_VOID(store->load_counters());

  std::string blob_dir = path + ".blobs";
  std::error_code ec;
  std::filesystem::create_directories(blob_dir, ec);
  if (ec) return Err(db_err(ec));
  store->blob_dir_ = std::move(blob_dir);

  // With telemetry off nothing beside the memory file is created or touched.
  // The telemetry file shares the memory's back end, so the store's runtime
  // drives both.
  if (telemetry != telemetry::TelemetryMode::Off)
    store->telemetry_ =
        STORE_TRY(telemetry::Telemetry::open(store->runtime_, path, key.get(), telemetry, store->db_.io()));

  // Files written while the BM25 leg used the engine's own full-text index
  // have texts but none of the store's index rows: rebuilt once, here.
  if (store->text_rebuild_due_) {
    STORE_TRY(store->rebuild_text_index());
    // Texts without a single word leave no index rows, so such a memory meets
    // this condition at every open: the rebuild finds nothing to do and must
    // not claim it happened.
    if (store->fts_doc_count_ > 0)
      store->open_warnings_.push_back(
        fmt::format("text index rebuilt on open ({} grains): this file was written when the BM25 leg used "
                    "Quarn's experimental FTS index, which is no longer used. One-time; later opens skip it",
                    store->fts_doc_count_));
  }
  return store;
}

Result<EncryptionKey> OrrinDB::derive_key_for(const std::string& path, std::string_view passphrase) {
  if (orrindb_core::trim_white_space(passphrase).empty())
    return Err(kdf_err("passphrase must not be empty or whitespace-only"));
  const KdfParams params = STORE_TRY(kdf_params_for(path));
  return argon2id_key(passphrase, params);
}

Result<std::unique_ptr<OrrinDB>> OrrinDB::open_with_passphrase_telemetry(const std::string& path,
                                                                         std::string_view passphrase,
                                                                         telemetry::TelemetryMode telemetry) {
  auto key = derive_key_for(path, passphrase);
  if (!key) return Err(std::move(key.error()));
  OrrinDbOptions options = OrrinDbOptions::defaults();
  options.encryption_key = *key;
  OPENSSL_cleanse(key->data(), key->size());
  options.telemetry = telemetry;
  return open_internal(path, std::move(options), telemetry);
}

Result<void> OrrinDB::load_counters() {
  // The terms stay in the file, read when first met (the term cache):
  // only the next id is found here, past the largest one (a seek, as id is
  // the rowid).
  terms_uncached_ = STORE_TRY(query_i64("SELECT EXISTS (SELECT 1 FROM terms)")) != 0;
  next_term_id_ = std::max(next_term_id_, add_saturating(STORE_TRY(query_i64("SELECT COALESCE(MAX(id),0) FROM terms")), 1));
  // The largest keys are one seek each; the clock has no index and is read
  // from every log row.
  next_seq_ = add_saturating(STORE_TRY(query_i64("SELECT COALESCE(MAX(seq),0) FROM grains")), 1);
  next_op_seq_ = add_saturating(STORE_TRY(query_i64("SELECT COALESCE(MAX(op_seq),0) FROM oplog")), 1);
  last_hlc_ = STORE_TRY(query_i64("SELECT COALESCE(MAX(hlc),0) FROM oplog"));
  fts_doc_count_ = STORE_TRY(query_i64("SELECT COUNT(*) FROM fts_doc"));
  fts_total_len_ = STORE_TRY(query_i64("SELECT COALESCE(SUM(len),0) FROM fts_doc"));
  // Only a file whose text index is empty can be a legacy one: whether any
  // grain has a text, rather than a count over every grain at each open.
  text_rebuild_due_ = text_index_ && fts_doc_count_ == 0 &&
                      STORE_TRY(query_i64("SELECT 1 FROM grains WHERE text IS NOT NULL LIMIT 1")) == 1;
  return {};
}

}  // namespace orrindb_store
