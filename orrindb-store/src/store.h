#pragma once
// OrrinDB: one open memory. It holds the memory file's database and its one
// connection, the runtime every method blocks on, the in-memory state that
// spares the write and read roads their lookups (term and vocabulary
// caches, sequence counters, the hybrid logical clock, the BM25 corpus
// counters, four cached statements) and the options the file was opened
// under.
//
// Thread rule: the store has no lock of its own and starts no thread. Every
// method blocks the calling thread until its database work is done; callers
// serialise all calls on one store (the CAL bridge holds it behind a mutex)
// and never call it from inside an asynchronous operation.
//
// Counters: next_seq, next_op_seq and last_hlc only grow; a value handed out
// is never handed out again, also when the transaction that used it rolls
// back. fts_doc_count and fts_total_len move only after a commit.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/grain.h"
#include "orrindb-core/hash.h"
#include "orrindb-store/src/bundle_format.h"
#include "orrindb-store/src/embed_backend.h"
#include "orrindb-store/src/gathered_rows.h"
#include "orrindb-store/src/grain_prep.h"
#include "orrindb-store/src/open_stamps.h"
#include "orrindb-store/src/read_types.h"
#include "orrindb-store/src/recall_event.h"
#include "orrindb-store/src/remember.h"
#include "orrindb-store/src/runtime.h"
#include "orrindb-store/src/store_clock.h"
#include "orrindb-store/src/store_error.h"
#include "orrindb-store/src/store_options.h"
#include "orrindb-store/src/telemetry_mode.h"
#include "orrindb-store/src/text_id_map.h"
#include "orrindb-store/src/tokenizer.h"
#include "quarn/src/connection.h"
#include "quarn/src/database.h"
#include "quarn/src/rows.h"
#include "quarn/src/statement.h"
#include "quarn/src/value.h"

namespace quarn_core::io {
class IO;
}

namespace orrindb_store {

namespace telemetry {
class Telemetry;
}

using orrindb_core::Hash;
using orrindb_core::TextHash;

// What a test may put under a store in place of the real thing.
struct OpenOverrides {
  std::shared_ptr<quarn_core::io::IO> io;  // the engine's back end; default: the engine's own
  WallClock clock;                         // default: the system clock
};

// The four statements the hot read roads prepare once per store.
enum class CachedStmt : uint8_t { RecallSpo, RecallSp, BlobBySeq, Latest };
std::string_view cached_stmt_sql(CachedStmt which);

// The statement in `slot`, prepared from `sql` on `conn` when the slot is
// empty. A preparation error leaves the slot empty, so the next call
// prepares again.
Result<quarn::Statement*> ensure_stmt(const Runtime& rt, std::optional<quarn::Statement>& slot,
                                      const quarn::Connection& conn, std::string_view sql);

// The write road's statements (write_statements.h).
enum class WriteStmt : uint8_t;

struct PostingCache;
struct TermPostings;

// Operation codes of the operation log.
enum class OpCode : int64_t { Add = 1, Supersede = 2, Forget = 3 };

// A hash as the memory file holds it: a 32-byte blob.
quarn::Value hash_value(const Hash& h);
// The same lent to a statement's run: `h` outlives the run.
inline quarn::Lent hash_lent(const Hash& h) { return quarn::lend(std::span<const uint8_t>(h.bytes())); }

// The bytes of a blob value (present, possibly empty); nothing for any other kind.
std::optional<std::vector<uint8_t>> v_blob(const quarn::Value& v);
// An integer value as it is; any other kind counts as 0.
int64_t v_int_or_zero(const quarn::Value& v);
// Column i of a row when it holds an integer; nothing for any other kind or
// a column the row does not have.
std::optional<int64_t> row_int(const quarn::rows::Row& row, size_t i);
// The same for a row lent during a statement's run.
std::optional<int64_t> row_int(quarn::rows::RowView row, size_t i);

// a + b, held at the ends of the 64-bit range: counters loaded from a file
// may sit anywhere in it.
inline int64_t add_saturating(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Text -> id, flat (text_id_map.h).
using TermCache = TextIdMap;
// Tokens of the current generation of the vocabulary cache before it
// becomes the older one: a token met again within about this many new ones
// stays cached (one met once is forgotten when its generation ages, unless
// the cache is forgetting tokens that come back; see age() in terms.cpp),
// and the two generations hold at most twice as many (and the tokens of
// the batch that fills the current one). A token the
// cache lacks costs nothing when it is new (its INSERT OR IGNORE is written
// in the batch's runs either way) and one look-up when it comes back.
//
// A generation starts at kCacheGeneration and doubles, up to the budget
// kMaxCacheGeneration, whenever a sixteenth of the entries it took were
// ones the cache had forgotten and the file was asked for: most tokens and
// terms of a memory are met once (numbers, names, values), and a fixed
// 2^13 held 0.5 MiB of them in a memory of 20,000 grains whose recurring
// ones fit in a tenth of it. A Zipf vocabulary of 5,000 words, whose rare
// words come back after thousands of new ones, loses them between uses at
// 2^12 (its batches 2% slower) and so grows to the budget.
inline constexpr size_t kCacheGeneration = size_t{1} << 10;
inline constexpr size_t kMaxCacheGeneration = size_t{1} << 13;
// The same for the term cache: a term met again within about this many
// new ones stays cached; any other is read from the file when next met.
// In a store opened on a file with terms every new term costs a look-up in
// the file, whatever the size; otherwise only those the filter of
// forgotten terms may hold.
struct CacheGeneration {
  size_t limit = kCacheGeneration;
  // Entries of the current generation the file gave back after the cache
  // had forgotten them.
  size_t refetched = 0;
};

class OrrinDB {
 public:
  // Opens or creates the memory at `path`. Without options the file's own
  // stamps decide the indexing; with them the options do, and a change is
  // reported in open_warnings().
  static Result<std::unique_ptr<OrrinDB>> open_internal(const std::string& path,
                                                        std::optional<OrrinDbOptions> options,
                                                        telemetry::TelemetryMode telemetry,
                                                        const OpenOverrides& overrides = {});
  // Opens the memory encrypted with the key derived from `passphrase`, under
  // the default options (key_derivation.h).
  static Result<std::unique_ptr<OrrinDB>> open_with_passphrase_telemetry(const std::string& path,
                                                                         std::string_view passphrase,
                                                                         telemetry::TelemetryMode telemetry);
  // The page-encryption key of the memory at `path` for `passphrase`; the
  // first call for a path writes its KDF sidecar. The caller wipes the key.
  static Result<EncryptionKey> derive_key_for(const std::string& path, std::string_view passphrase);

  OrrinDB(const OrrinDB&) = delete;
  OrrinDB& operator=(const OrrinDB&) = delete;
  // Closing: a last telemetry flush (its error is lost), then the
  // statements, the telemetry database, the connection and the memory
  // database; the engine's close checkpoints the write-ahead log.
  ~OrrinDB();

  // ---- Clock
  // The wall clock in epoch milliseconds, 0 before 1970.
  int64_t now_ms() const { return orrindb_store::now_ms(clock_); }
  // The next hybrid-logical-clock value: the wall clock shifted left by 16
  // bits, or last_hlc + 1 when that is not larger.
  int64_t next_hlc();
  // Reserves n consecutive clock values; the first of them.
  int64_t reserve_hlc(int64_t n);
  void set_clock(WallClock clock) { clock_ = std::move(clock); }

  // ---- Meta table
  Result<void> meta_put(std::string_view key, std::string_view value);
  // Every text row whose key begins with `prefix` (bytewise), as (key after
  // the prefix, value), in no promised order.
  Result<std::vector<std::pair<std::string, std::string>>> meta_scan(std::string_view prefix);
  Result<void> meta_delete(std::string_view key);

  // ---- Terms (namespaces, subjects, relations, objects, session ids) and
  // the BM25 vocabulary. New entries stay when the caller's write
  // transaction rolls back: outside the write road they commit on their
  // own; the write road lets them share its commit and writes them again
  // after a rollback.
  Result<int64_t> term_id(std::string_view text);
  // The id of a term the file holds, nothing for one it lacks; the cache
  // answers, or the file when the cache may not hold it (the term then
  // cached).
  Result<std::optional<int64_t>> term_lookup(std::string_view text);
  Result<int64_t> fts_term_id(std::string_view token);

  // ---- Preparation. The hash is kept as given, not recomputed.
  Result<GrainPrep> prep_from_blob(std::vector<uint8_t> blob, const Hash& hash);
  // Prepares every item, then reserves their seq, op_seq and clock ranges;
  // a failure reserves nothing.
  Result<ReservedBatch> prep_and_reserve(std::span<const orrindb_core::AddableDyn* const> items);

  // ---- The write road
  // All items or none, in one transaction; their hashes in item order.
  Result<std::vector<Hash>> add_batch_inner(std::span<const orrindb_core::AddableDyn* const> items);
  Result<Hash> add(const orrindb_core::AddableDyn& grain);
  // The rows every stored grain has, whatever road brought it: the grain,
  // its text-index postings, triples, embedding and session thread (not its
  // head, current value or log row, which differ by road).
  // With `gather`, the rows no later statement of the batch reads are
  // gathered there instead (flush_gathered writes them).
  Result<void> write_grain_rows(const GrainPrep& p, int64_t seq, GatheredRows* gather = nullptr);
  // One row of table t into `g`, written once a run's worth is gathered.
  template <class... V>
  Result<void> gather_row(GatheredRows& g, Gathered t, V&&... row) {
    auto& values = g.values[static_cast<size_t>(t)];
    // Room grows by whole rows up to a run's and no further: doubling from
    // one value left a table of five columns room for 256 to write runs of
    // 160.
    if (const size_t width = kGatheredSql[static_cast<size_t>(t)].width; values.size() + width > values.capacity())
      values.reserve(std::min(kGatheredRowsPerRun * width, std::max(2 * values.capacity(), kShortRun * width)));
    (values.emplace_back(std::forward<V>(row)), ...);
    if (g.rows(t) < kGatheredRowsPerRun) return {};
    g.full_run[static_cast<size_t>(t)] = true;
    return flush_gathered(g, t);
  }
  // Writes the rows gathered for table t (all tables without one).
  Result<void> flush_gathered(GatheredRows& g, Gathered t);
  Result<void> flush_gathered(GatheredRows& g);
  // The text-index postings of one grain, (term, tf) in order, as fts_post
  // rows in that order, many to a statement run.
  Result<void> insert_postings(int64_t seq, int64_t ns, std::span<const std::pair<int64_t, int64_t>> postings);
  // Every row of the preps but their log rows, from seq first_seq on, the
  // gathered ones into `gather`; the caller holds a transaction open.
  Result<void> write_added(std::span<const GrainPrep> preps, int64_t first_seq, GatheredRows& gather);
  // The log rows of n added grains, from first_op_seq and first_hlc on,
  // hash_at(i) the i-th grain's hash.
  template <class HashAt>
  Result<void> gather_add_log(GatheredRows& g, size_t n, int64_t first_op_seq, int64_t first_hlc, HashAt hash_at) {
    for (size_t i = 0; i < n; ++i) {
      const auto k = static_cast<int64_t>(i);
      STORE_TRY_VOID(gather_row(g, Gathered::Oplog, add_saturating(first_op_seq, k), add_saturating(first_hlc, k),
                                static_cast<int64_t>(OpCode::Add), hash_value(hash_at(i))));
    }
    return {};
  }
  // Writes every row of the preps; the caller holds a transaction open.
  Result<void> insert_prepped(std::span<const GrainPrep> preps, int64_t first_seq, int64_t first_op_seq,
                              int64_t first_hlc);
  // One operation-log row, in whatever transaction is open.
  Result<void> log_op(OpCode op, const Hash& hash, int64_t hlc);
  // Adds the grain unless it would change nothing the memory currently
  // says: when its (namespace, subject, relation) already holds its object
  // as the current value, nothing is written and the holder's hash comes
  // back with false. Grains without a whole triple are always added.
  Result<std::pair<Hash, bool>> add_dyn_if_novel(const orrindb_core::AddableDyn& grain);
  // Keeps `content` as an observation (observer type "llm", the content in
  // its context) and each fact `extractor` proposes as a fact derived from
  // it, all in one transaction: a fact that fails stores nothing, so a
  // retry cannot store the observation twice. Without an extractor only
  // the observation is stored.
  Result<Remembered> remember(std::string_view ns, std::string_view content, std::string_view observer,
                              const FactSource& extractor = {});

  // ---- Supersession and forgetting
  // Stores `grain` as the new version of the live grain `old_hash`, in one
  // transaction: the add's rows, both links, the old grain's triples no
  // longer current, its head handed on, and an op 2 after the add's op 1.
  // The grain's derived_from becomes the old hash in lower-case hex
  // (replacing the caller's), so the hash returned is that of the grain as
  // stored. MEM-E001 for an unknown old hash, MEM-E002 for one already
  // superseded; either leaves every row and counter as it was.
  Result<Hash> supersede(const Hash& old_hash, orrindb_core::GrainRecord&& grain);
  // Removes the grain and every row derived from it in one transaction,
  // hands its head on, logs an op 3, then lowers the BM25 counters and
  // scrubs the grain from telemetry. MEM-E001 for an unknown hash, with no
  // counter moved.
  Result<void> forget(const Hash& hash);

  // BEGIN, the body, COMMIT. After a failure of the body or of the COMMIT
  // the transaction is rolled back, so the connection is never left inside
  // it (a failed COMMIT can leave it open, and the next BEGIN would fail).
  template <class F>
  Result<void> write_transaction(F&& body) {
    STORE_TRY(execute("BEGIN"));
    if (Result<void> r = body(); !r) {
      (void)execute("ROLLBACK");
      return r;
    }
    if (auto c = execute("COMMIT"); !c) {
      (void)execute("ROLLBACK");
      return Err(std::move(c).error());
    }
    return {};
  }

  // ---- Bundles and forks (bundle_format.h)
  // The operation log after `since`, ascending, at most `limit` rows. A hash
  // cell that is not a blob of at least 32 bytes fails the whole read.
  Result<std::vector<OpRecord>> changes_since(int64_t since, int64_t limit);
  // Writes the log after `since` to a bundle at `path`, each record with its
  // grain's blob while the grain is stored (never for a forget). The file is
  // written only once the whole bundle is built.
  Result<BundleExport> bundle_since(int64_t since, const std::string& path);
  // Replays the bundle at `path`: adds the grains this memory lacks, applies
  // the supersessions and forgets; records whose clock lies beyond `until`
  // are skipped. Every blob used must hash to its record's hash. Not one
  // transaction: what was applied before an error stays, and a second run
  // skips it.
  Result<BundleImport> import_bundle_until(const std::string& path, std::optional<int64_t> until);
  // Stores an encoded grain under `hash` (taken as given) as one more head
  // of its (ns, s, p), the current value only when newer than the present
  // one, with its postings and an operation-log row of `op` at `hlc`; the
  // store's clock moves up to `hlc`. One transaction.
  Result<void> insert_blob(std::vector<uint8_t> blob, const Hash& hash, OpCode op, int64_t hlc);
  // insert_blob for several grains, in order, in one transaction: all or
  // none. The caller has made sure that none is stored and none repeats.
  struct ImportedBlob {
    std::vector<uint8_t> blob;
    Hash hash;
    OpCode op = OpCode::Add;
    int64_t hlc = 0;
  };
  Result<void> insert_blobs(std::span<const ImportedBlob> items);
  // Applies "new_hash supersedes old_hash" from a bundle, in one
  // transaction. Whether it changed anything.
  Result<bool> apply_supersede_flip(const Hash& old_hash, const Hash& new_hash);
  // Every (ns, s, p) with more than one head, in every namespace.
  Result<std::vector<ForkGroup>> open_forks();

  // ---- Reads. Texts become term ids through the term cache only; a text
  // without an id names no row, so such a read is empty and runs no SQL.
  // MEM-E001 for a hash that is not stored; never an empty result.
  Result<orrindb_core::DeserializedGrain> get(const Hash& hash);
  Result<bool> has_grain(const Hash& hash);
  Result<uint64_t> count();
  Result<StoreStats> stats();
  // The current grain of (ns, subject, relation), decoded.
  Result<std::optional<orrindb_core::DeserializedGrain>> latest(std::string_view ns, std::string_view subject,
                                                                std::string_view relation);
  // (hash, created_at) of every head, newest first (created_at, then hash
  // bytes, descending); rows with a short hash are passed over.
  Result<std::vector<std::pair<Hash, int64_t>>> heads(std::string_view ns, std::string_view subject,
                                                      std::string_view relation);
  // The hash bytes of the current value when its object is `o`.
  Result<std::optional<std::vector<uint8_t>>> head_hash_for_object(int64_t ns, int64_t s, int64_t p, int64_t o);
  // Newest (highest seq) first.
  Result<std::vector<orrindb_core::DeserializedGrain>> recent_inner(std::string_view ns,
                                                                    std::optional<orrindb_core::GrainType> type,
                                                                    int64_t limit, bool live_only);
  // The subjects that currently have `relation`, in byte order.
  Result<std::vector<std::string>> subjects_with_relation(std::string_view ns, std::string_view relation);
  Result<std::optional<std::vector<uint8_t>>> blob_by_seq(int64_t seq);
  // The grain at seq decoded; nothing when no row has that seq or its blob
  // column holds another kind of value (as blob_by_seq).
  Result<std::optional<orrindb_core::DeserializedGrain>> grain_by_seq(int64_t seq);
  Result<std::optional<std::vector<uint8_t>>> blob_by_hash(const Hash& hash);

  // ---- Structural recall, history, provenance, verification
  // The grains of the subject's current triples (and of that relation), newest
  // first, at most k; records a recall event unless a text is unknown.
  Result<std::vector<orrindb_core::DeserializedGrain>> recall(std::string_view ns, std::string_view subject,
                                                              std::optional<std::string_view> relation, uint64_t k);
  // The chain from the current head back through each version's
  // `supersedes` link, newest first; a missing or short link ends it, and
  // at most kHistoryCap + 1 versions are read, which also ends a cycle.
  static constexpr size_t kHistoryCap = 512;
  Result<std::vector<HistoryEntry>> history(std::string_view ns, std::string_view subject, std::string_view relation);
  // Every grain, of any namespace, whose "derived_from" text is `source` in
  // lower-case hex, newest first. Decodes the whole file.
  Result<std::vector<orrindb_core::DeserializedGrain>> grains_derived_from(const Hash& source);
  // The engine's integrity check, then every grain blob decoded and its
  // content hash compared with the stored one. Changes nothing.
  Result<VerifyReport> verify();
  // ---- Embedding backend and vector search
  // Installs `backend` (replacing any other; null uninstalls). The first
  // backend a file sees stamps its model and dimension into the meta table;
  // a later one of another dimension or model adds a warning to
  // open_warnings(). Stored vectors are never touched. Cannot fail: a stamp
  // that cannot be written is lost and the backend installed all the same.
  void set_embedder(std::unique_ptr<EmbedBackend> backend);
  bool has_embedder() const { return embedder_ != nullptr; }
  EmbedBackend* embedder() const { return embedder_.get(); }
  // The vector leg: seqs of the live grains of `ns` nearest to the
  // embedding of `query`, at most `limit`. Empty without a backend or for
  // an unknown namespace; the backend's error unchanged; a storage error
  // when stored vectors have another dimension. The query's vector goes to
  // `query_vec` once embedded, so that recall need not embed it twice.
  Result<std::vector<int64_t>> search_vector(std::string_view ns, std::string_view query, uint64_t limit,
                                             std::vector<float>* query_vec = nullptr);
  // seq -> 1 - cosine distance for the rows `sql` yields as (seq, distance),
  // with ?1 bound to `query_vec` (a vector text).
  Result<std::unordered_map<int64_t, float>> vec_rel_map(std::string_view sql, std::string_view query_vec);
  // (a, b) -> 1 - cosine distance for the rows `sql` yields as (a, b,
  // distance).
  Result<std::map<std::pair<int64_t, int64_t>, float>> vec_pairwise_map(std::string_view sql);
  // The live grains nearest to `text` by embedding, most similar first: a
  // validation error without an embedder.
  Result<std::vector<std::pair<Hash, float>>> nearest_semantic(std::string_view ns,
                                                               std::optional<std::string_view> subject,
                                                               std::optional<std::string_view> relation,
                                                               std::string_view text, uint64_t k);

  // ---- Text search and hybrid recall
  // Fills the text of grains stored without one, then rebuilds fts_post,
  // fts_doc and the corpus counters from every grain with text, and ends a
  // deferred import. The number of texts filled in; VAL-E001 with text
  // indexing off, touching nothing.
  Result<uint64_t> rebuild_text_index();
  // The seqs of the best k live grains of `ns` for `query` by BM25.
  Result<std::vector<int64_t>> search_text(std::string_view ns, std::string_view query, uint64_t k);
  // Whether the grain `seq` is live (not superseded).
  Result<bool> live_seq(int64_t seq);
  // The structural leg: seqs of the subject's current triples, newest first.
  Result<std::vector<int64_t>> recall_seqs(int64_t ns, int64_t subject, std::optional<int64_t> relation,
                                           int64_t limit);
  Result<std::vector<orrindb_core::DeserializedGrain>> recall_hybrid_tuned(
      std::string_view ns, std::optional<std::string_view> subject, std::optional<std::string_view> relation,
      std::optional<std::string_view> query, uint64_t k, const RecallTuning& tuning);
  // Hands one recall to the telemetry buffer; nothing with telemetry off.
  void record_recall_event(std::string_view ns, std::optional<std::string_view> subject,
                           std::optional<std::string_view> relation, std::optional<std::string_view> query,
                           std::span<const orrindb_core::DeserializedGrain> grains,
                           std::chrono::steady_clock::time_point started);

  // ---- Telemetry: the usage-statistics database beside the memory file
  // (telemetry.h); null with telemetry off. Its methods take runtime().
  telemetry::Telemetry* telemetry() { return telemetry_.get(); }
  const telemetry::Telemetry* telemetry() const { return telemetry_.get(); }

  // ---- SQL on the store's connection, blocking, errors as storage errors.
  // Statements that write go through execute or run: both move the write
  // generation on, which is how the kept postings learn the file changed.
  template <quarn::IntoParams P = std::tuple<>>
  Result<uint64_t> execute(std::string_view sql, P params = {}) {
    ++write_gen_;
    return from_engine(runtime_.block_on(conn_.execute(sql, std::move(params))));
  }
  template <quarn::IntoParams P = std::tuple<>>
  Result<std::vector<quarn::rows::Row>> query_all(std::string_view sql, P params = {}) {
    auto rows = runtime_.block_on(conn_.query(sql, std::move(params)));
    if (!rows) return Err(db_err(rows.error()));
    return collect_rows(*rows);
  }
  // Column 0 of the first row when it is an integer; any other value, or no
  // row, counts as 0.
  template <quarn::IntoParams P = std::tuple<>>
  Result<int64_t> query_i64(std::string_view sql, P params = {}) {
    auto rows = runtime_.block_on(conn_.query(sql, std::move(params)));
    if (!rows) return Err(db_err(rows.error()));
    return first_int(*rows);
  }
  // A prepared statement run with `params`, every row collected.
  template <quarn::IntoParams P>
  Result<std::vector<quarn::rows::Row>> query_prepared(quarn::Statement& st, P params) {
    auto rows = runtime_.block_on(st.query(std::move(params)));
    if (!rows) return Err(db_err(rows.error()));
    return collect_rows(*rows);
  }
  // A prepared statement run with `params`, each row lent to `visit` where
  // the engine holds it: nothing is copied but what `visit` keeps.
  template <quarn::IntoParams P, class F>
  Result<void> each_prepared(quarn::Statement& st, P params, F& visit) {
    auto rows = runtime_.block_on(st.query(std::move(params)));
    if (!rows) return Err(db_err(rows.error()));
    return from_engine(runtime_.block_on(rows->each(visit)));
  }
  Result<std::vector<quarn::rows::Row>> collect_rows(quarn::rows::Rows& rows) const;
  Result<int64_t> first_int(quarn::rows::Rows& rows) const;
  // Runs a prepared statement to its end.
  template <quarn::IntoParams P>
  Result<void> run(quarn::Statement& st, P params) {
    ++write_gen_;
    STORE_TRY(from_engine(runtime_.block_on(st.execute(std::move(params)))));
    return {};
  }
  // The same for a tuple, whose elements may be lent (quarn::lend): what
  // they show is read only until the run ends, which it does here.
  template <class... Ts>
    requires(sizeof...(Ts) > 0 && (std::is_constructible_v<quarn::Arg, Ts> && ...))
  Result<void> run(quarn::Statement& st, std::tuple<Ts...> params) {
    ++write_gen_;
    STORE_TRY(from_engine(runtime_.block_on(st.execute(std::move(params)))));
    return {};
  }
  // One of the four cached statements, prepared on first use.
  Result<quarn::Statement*> cached(CachedStmt which);
  // A statement of the write road (write_statements.h), prepared once per
  // store.
  Result<quarn::Statement*> write_stmt(WriteStmt which);

  const Runtime& runtime() const { return runtime_; }
  // For preparing statements; writes go through execute or run.
  const quarn::Connection& conn() const { return conn_; }

  // ---- Record
  // The terms met lately (see age_term_cache), with their ids.
  const TermCache& term_cache() const { return term_cache_; }
  // The vocabulary tokens met lately (see age_vocab_cache), with their ids.
  const TermCache& fts_vocab_cache() const { return fts_vocab_cache_; }
  // Whether either generation of the cache holds the text, neither moved.
  bool term_cached(std::string_view text) const { return term_cache_.contains(text) || term_cache_old_.contains(text); }
  bool token_cached(std::string_view token) const {
    return fts_vocab_cache_.contains(token) || fts_vocab_old_.contains(token);
  }
  // How many entries a generation of each cache takes now.
  size_t term_generation() const { return term_generation_.limit; }
  size_t vocab_generation() const { return vocab_generation_.limit; }
  // Rows the vocabulary's inserts have made since open, those a rollback
  // took back too.
  uint64_t fts_vocab_rows_added() const { return fts_vocab_rows_added_; }
  const std::set<std::string>& entity_relations() const { return entity_relations_; }
  const std::optional<DeclaredEmbedding>& declared_embedding() const { return declared_embedding_; }
  const std::vector<std::string>& open_warnings() const { return open_warnings_; }
  const std::string& blob_dir() const { return blob_dir_; }
  int64_t next_term_id() const { return next_term_id_; }
  int64_t next_seq() const { return next_seq_; }
  int64_t next_op_seq() const { return next_op_seq_; }
  int64_t last_hlc() const { return last_hlc_; }
  int64_t fts_doc_count() const { return fts_doc_count_; }
  int64_t fts_total_len() const { return fts_total_len_; }
  bool text_index() const { return text_index_; }
  bool defer_text_index() const { return defer_text_index_; }
  void set_defer_text_index(bool on) { defer_text_index_ = on; }

 private:
  OrrinDB(Runtime runtime, quarn::Database db, quarn::Connection conn, WallClock clock);

  Result<void> load_counters();
  // The row of seq in grains (its blob), the statement already finished.
  Result<std::optional<quarn::rows::Row>> row_by_seq(int64_t seq);
  // Drops every trace of a forgotten grain from telemetry, best effort.
  void scrub_telemetry(const Hash& hash);
  // The write road's transaction: BEGIN, the body, COMMIT, with the terms
  // and tokens the body interns written inside it, sharing its one commit.
  // After a failure it rolls back and writes those terms and tokens again
  // on their own (keep_fresh_rows), so they stay as if committed before.
  Result<void> interning_transaction(const std::function<Result<void>()>& body);
  // Runs `body` with the terms and tokens it interns committed together in
  // a transaction of their own, not one statement each; those interned
  // before a failure of the body stay all the same. Inside the write road's
  // transaction, or where none can be begun (a caller's is open), the body
  // runs as it is.
  Result<void> interning_outside_write(const std::function<Result<void>()>& body);
  // Preparation of every item, without the reservation.
  Result<std::vector<GrainPrep>> prep_items(std::span<const orrindb_core::AddableDyn* const> items);
  // After a chunk is prepared: lets go of the preparation's scratch where
  // a large grain grew it past what a batch of ordinary ones needs.
  void release_prep_scratch();
  // Reserves the numbers and clock values of n grains (no preps).
  ReservedBatch reserve(int64_t n);
  // After the transaction that interned fresh_ rolled back: writes its terms
  // and tokens again in a transaction of their own, so they stay as if they
  // had committed on their own; when that fails too, drops them from the
  // caches so the caches hold committed rows only.
  void keep_fresh_rows();
  // Writes fresh_.terms from `first` on, the terms interned while
  // defer_terms was set; those it could not write leave the cache, and
  // their ids are lost.
  Result<void> write_fresh_terms(size_t first);
  // A token's vocabulary id; while a batch is prepared, a token new to the
  // cache is not written but given its place in fresh_.tokens (`pending`).
  struct VocabRef {
    int64_t id = 0;
    bool pending = false;
  };
  Result<VocabRef> vocab_ref(std::string_view token);
  // The cached id of a token, taken into the current generation when the
  // older one holds it.
  std::optional<int64_t> cached_vocab_id(std::string_view token);
  // The id the older generation holds for a token, the token taken into
  // the current one.
  std::optional<int64_t> old_vocab_id(std::string_view token);
  // Starts a new generation of the vocabulary cache once the current one
  // is full; only between writes, when no token is pending.
  void age_vocab_cache();
  // The cached id of a term, taken into the current generation when the
  // older one holds it.
  std::optional<int64_t> cached_term_id(std::string_view text);
  // The id the file holds for a term the cache lacks, cached; nothing when
  // the file lacks it too (read only when the file may hold terms the
  // cache does not).
  Result<std::optional<int64_t>> file_term_id(std::string_view text);
  // The text of term `id`, from the file; nothing for an id it lacks.
  Result<std::optional<std::string>> term_text(int64_t id);
  // Starts a new generation of the term cache once the current one is
  // full; only between writes, when no term is pending.
  void age_term_cache();
  // Writes fresh_.tokens from `first` on, the tokens vocab_ref left
  // pending, many to a statement run, and caches their ids (also in `ids`,
  // from `first` on); those it could not write leave the cache.
  Result<void> write_fresh_tokens(size_t first, std::vector<int64_t>& ids);
  // One run of write_fresh_tokens: tokens [at, at + n) of fresh_.tokens.
  Result<void> write_token_run(size_t at, size_t n, int64_t* ids);
  // The postings of `token` in namespace `ns`, kept or read; null when the
  // token is not in the vocabulary.
  Result<const TermPostings*> term_postings(int64_t ns, std::string_view token);
  // After the COMMIT of a batch whose transaction began at write generation
  // `gen_before`: its postings join the kept lists when those were current.
  void keep_added_postings(std::span<const GrainPrep> preps, int64_t first_seq, uint64_t gen_before);
  // The postings of preps from seq first_seq on, added to the kept lists
  // whatever their generation.
  void append_kept_postings(std::span<const GrainPrep> preps, int64_t first_seq);

  // Released in reverse order: the statements (which hold copies of the
  // connection) first, the database last.
  Runtime runtime_;
  quarn::Database db_;
  quarn::Connection conn_;
  WallClock clock_;
  // The term cache in two generations, as the vocabulary's below: a term
  // met again moves to the current one, and the older one is dropped once
  // the current one holds term_generation_ terms. The store gives the ids,
  // so a term the cache lacks is looked up in the file before it is given
  // one, whenever the file may hold it: always in a file opened with terms
  // (terms_uncached_), else when forgotten_terms_ may hold it; a cache
  // that never forgot answers alone. Loading every term at open cost a
  // large memory a map of all its terms.
  TermCache term_cache_;
  TermCache term_cache_old_;
  CacheGeneration term_generation_;
  TextFilter forgotten_terms_;
  bool terms_uncached_ = false;
  std::set<std::string> entity_relations_;
  // The vocabulary cache in two generations: a token met again moves to
  // the current one, and the older one is dropped once the current one
  // holds vocab_generation_ tokens. Unlike the terms, whose ids the store
  // gives and must know for every text of the file, a token the cache
  // lacks is only written again by INSERT OR IGNORE and its id looked up:
  // the cache can forget, and a large memory's tokens met once (numbers,
  // names) were most of it.
  TermCache fts_vocab_cache_;
  TermCache fts_vocab_old_;
  CacheGeneration vocab_generation_;
  uint64_t fts_vocab_rows_added_ = 0;
  std::optional<DeclaredEmbedding> declared_embedding_;
  std::vector<std::string> open_warnings_;
  std::unique_ptr<EmbedBackend> embedder_;
  std::string blob_dir_;
  int64_t next_term_id_ = 1;
  int64_t next_seq_ = 1;
  int64_t next_op_seq_ = 1;
  int64_t last_hlc_ = 0;
  int64_t fts_doc_count_ = 0;
  int64_t fts_total_len_ = 0;
  // Found at open: a file whose texts have none of the store's index rows
  // (written when the BM25 leg used the engine's own full-text index).
  bool text_rebuild_due_ = false;
  bool text_index_ = true;
  bool defer_text_index_ = false;
  // Flushed a last time when the store goes; absent with telemetry off.
  std::unique_ptr<telemetry::Telemetry> telemetry_;
  std::optional<quarn::Statement> stmt_recall_spo_;
  std::optional<quarn::Statement> stmt_recall_sp_;
  std::optional<quarn::Statement> stmt_blob_by_seq_;
  std::optional<quarn::Statement> stmt_latest_;
  // The write road's statements (see write_stmt).
  std::vector<std::optional<quarn::Statement>> write_stmts_;
  // The gathered inserts of n rows into table t at [t][n - 1], each
  // prepared on first use.
  std::array<std::array<std::optional<quarn::Statement>, kGatheredRowsPerRun>, kGatheredTables> gathered_stmts_;
  // The grain prep_from_blob decodes into, its buffers kept between grains.
  orrindb_core::ViewedGrain prep_grain_;
  // The counts of its projected text, their buffers kept the same way.
  TokenFreqs prep_freqs_;
  // Terms and tokens interned while a transaction of the write road is open:
  // they share its commit instead of committing one by one.
  struct FreshRows {
    bool active = false;
    // New terms are only cached, and written together by write_fresh_terms.
    bool defer_terms = false;
    // As places in the caches (term_cache_, fts_vocab_cache_), a term's id
    // read beside its text there: the texts stay put while the transaction
    // is open (the caches age only between writes). A batch of a thousand
    // grains held a string of each beside it, and then a view (and an id)
    // of 24 bytes a term and 16 a token, 40 KiB at its peak.
    std::vector<TermCache::Place> terms;
    std::vector<TermCache::Place> tokens;
    // The texts a full cache could not take (their place kNoPlace), kept
    // here instead, by their position in `terms` or `tokens`, ascending. A
    // view of one (spilled_term, spilled_token) lasts only to the next
    // spill, which may move a short text with its vector.
    struct Spilled {
      size_t at = 0;
      int64_t id = 0;
      std::string text;
    };
    std::vector<Spilled> spilled_terms;
    std::vector<Spilled> spilled_tokens;
    void add_term(const TermCache& cache, TermCache::Place at, int64_t id, std::string_view text) {
      // A text held before keeps its own id: this one is kept aside.
      if (at != TermCache::kNoPlace && cache.id_at_place(at) == id) {
        terms.push_back(at);
      } else {
        spill_term(id, text);
      }
    }
    void add_token(TermCache::Place at, std::string_view text) {
      if (at == TermCache::kNoPlace) spill_token(text);
      tokens.push_back(at);
    }
    void spill_term(int64_t id, std::string_view text);
    void spill_token(std::string_view text);
    std::pair<int64_t, std::string_view> term(const TermCache& cache, size_t i) const {
      if (terms[i] == TermCache::kNoPlace) return spilled_term(i);
      const auto [text, id] = cache.entry_at(terms[i]);
      return {id, text};
    }
    std::string_view token(const TermCache& cache, size_t i) const {
      return tokens[i] != TermCache::kNoPlace ? cache.text_at(tokens[i]) : spilled_token(i);
    }
    std::pair<int64_t, std::string_view> spilled_term(size_t i) const;
    std::string_view spilled_token(size_t i) const;
    // Drops the terms or tokens from position n on.
    void keep_terms(size_t n);
    void keep_tokens(size_t n);
    // While defer_terms is set: where the batch's pending tokens begin in
    // `tokens`, and the postings that name one, as (prep, posting); such a
    // posting's id is the token's place in `tokens` until it is written.
    size_t first_pending_token = 0;
    std::vector<std::pair<uint32_t, uint32_t>> token_uses;
  };
  FreshRows fresh_;
  // Moved on by every statement run for writing (execute, run).
  uint64_t write_gen_ = 0;
  std::unique_ptr<PostingCache> postings_;
  std::optional<quarn::Statement> stmt_term_postings_;
  std::optional<quarn::Statement> stmt_live_seq_;
};

}  // namespace orrindb_store
