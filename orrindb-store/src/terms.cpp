// The term dictionary (table terms, ids given by the store) and the BM25
// vocabulary (table fts_vocab, ids given by the engine), each behind an
// in-memory cache of two generations that forgets what it has not met
// lately.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "orrindb-store/src/store.h"
#include "orrindb-store/src/write_statements.h"
#include "quarn_sdk_kit/src/handle_api/connection.h"

namespace orrindb_store {

namespace {

// The two generations of the term and the vocabulary caches: the id the
// older one holds for `text`, taken into the current one.
std::optional<int64_t> promote(TermCache& current, const TermCache& old, std::string_view text) {
  auto id = old.find(text);
  if (id) {
    // Met in two generations: one that comes back.
    if (const auto at = current.emplace_place(text, *id); at != TermCache::kNoPlace) current.mark(at);
  }
  return id;
}

// Starts a new generation once the current one holds `gen.limit` entries,
// forgetting those of the older generation not met again and those of the
// current one met only once (into `forgotten`, when there is one). The
// next generation is twice as large when the file had to give back a
// sixteenth of the entries this one took: the cache forgets entries that
// come back; it then keeps every entry of the current one too, met once or
// not. Otherwise the older generation holds only the entries that were met
// again: a memory's numbers, names and values are mostly met once, and a
// batch of a thousand grains left about a thousand such tokens and terms in
// the older generations (40 KiB) of the 1,300 each it kept, to be dropped
// unmet at the next aging. The new one's probe table is
// made for the limit at once: grown by need from empty, rehashing on the
// way cost about two hundred instructions an entry, a third of a percent
// of an add, for 6 KiB a generation of a thousand entries (its texts take
// their blocks by need). The one that becomes the older keeps a table no
// longer than it needs, which a batch past the limit may have outgrown.
// A generation ages only between writes, so one batch's new entries all
// land in it: a batch of a thousand grains took 1,300 tokens into a table
// made for 1,024, which then grew by half (rehashed mid-batch, 2,304 slots
// for 1,300). The next one is made for what this one reached, when more,
// up to twice the limit: one large import sizes no later table.
void age(TermCache& current, TermCache& old, CacheGeneration& gen, TextFilter* forgotten = nullptr) {
  if (current.size() < gen.limit) return;
  const size_t reached = current.size();
  const bool refetching = gen.refetched * 16 >= gen.limit;
  if (refetching && gen.limit < kMaxCacheGeneration) gen.limit *= 2;
  gen.refetched = 0;
  if (forgotten) {
    old.for_each([&](std::string_view text, int64_t) {
      if (!current.contains(text)) forgotten->add(text);
    });
  }
  if (refetching) {
    old = std::move(current);
    old.shrink_to_fit();
  } else {
    TermCache kept;
    kept.reserve(current.marked());
    current.for_each_marked([&](std::string_view text, int64_t id, bool marked) {
      if (marked) {
        kept.emplace(text, id);
      } else if (forgotten) {
        forgotten->add(text);
      }
    });
    old = std::move(kept);
  }
  current = TermCache();
  current.reserve(std::max(gen.limit, std::min(reached, 2 * gen.limit)));
}

// A spilled text at position i of its list, which holds one there (a
// template only to reach the store's own record of one).
template <class Spilled>
const Spilled& spilled_at(const std::vector<Spilled>& spilled, size_t i) {
  return *std::lower_bound(spilled.begin(), spilled.end(), i, [](const Spilled& s, size_t at) { return s.at < at; });
}

template <class Spilled>
void drop_spilled_from(std::vector<Spilled>& spilled, size_t n) {
  while (!spilled.empty() && spilled.back().at >= n) spilled.pop_back();
}

}  // namespace

void OrrinDB::FreshRows::spill_term(int64_t id, std::string_view text) {
  spilled_terms.push_back(Spilled{.at = terms.size(), .id = id, .text = std::string(text)});
  terms.push_back(TermCache::kNoPlace);
}

void OrrinDB::FreshRows::spill_token(std::string_view text) {
  spilled_tokens.push_back(Spilled{.at = tokens.size(), .text = std::string(text)});
}

std::pair<int64_t, std::string_view> OrrinDB::FreshRows::spilled_term(size_t i) const {
  const Spilled& s = spilled_at(spilled_terms, i);
  return {s.id, s.text};
}

std::string_view OrrinDB::FreshRows::spilled_token(size_t i) const { return spilled_at(spilled_tokens, i).text; }

void OrrinDB::FreshRows::keep_terms(size_t n) {
  terms.resize(n);
  drop_spilled_from(spilled_terms, n);
}

void OrrinDB::FreshRows::keep_tokens(size_t n) {
  tokens.resize(n);
  drop_spilled_from(spilled_tokens, n);
}

Result<quarn::Statement*> OrrinDB::write_stmt(WriteStmt which) {
  if (write_stmts_.empty()) write_stmts_.resize(kWriteStmtCount);
  const auto i = static_cast<size_t>(which);
  return ensure_stmt(runtime_, write_stmts_[i], conn_, kWriteStmtSql[i]);
}

Result<int64_t> OrrinDB::term_id(std::string_view text) {
  if (auto id = cached_term_id(text)) return *id;
  if (auto id = STORE_TRY(file_term_id(text))) return *id;
  // Taken before the insert: a failed insert loses the id, never reuses it.
  const int64_t id = next_term_id_;
  next_term_id_ = add_saturating(next_term_id_, 1);
  if (fresh_.active && fresh_.defer_terms) {
    fresh_.add_term(term_cache_, term_cache_.emplace_place(text, id), id, text);
    return id;
  }
  auto* st = STORE_TRY(write_stmt(WriteStmt::TermInsert));
  STORE_TRY_VOID(run(*st, std::tuple(id, text)));
  const auto at = term_cache_.emplace_place(text, id);
  if (fresh_.active) fresh_.add_term(term_cache_, at, id, text);
  return id;
}

Result<void> OrrinDB::write_fresh_terms(size_t first) {
  // A batch makes hundreds of new terms; one statement run each cost the
  // engine several times the row.
  for (size_t at = first; at < fresh_.terms.size();) {
    const size_t n = std::min(kGatheredRowsPerRun, fresh_.terms.size() - at);
    GatheredRows rows;
    auto& values = rows.values[static_cast<size_t>(Gathered::Terms)];
    values.reserve(2 * n);
    for (size_t i = at; i < at + n; ++i) {
      const auto [id, text] = fresh_.term(term_cache_, i);
      values.emplace_back(id);
      values.emplace_back(text);
    }
    if (auto done = flush_gathered(rows, Gathered::Terms); !done) {
      // As a failed insert of one term: the texts not written are not
      // cached, and nothing keeps them after a rollback.
      for (size_t i = at; i < fresh_.terms.size(); ++i) term_cache_.erase(fresh_.term(term_cache_, i).second);
      fresh_.keep_terms(at);
      return done;
    }
    at += n;
  }
  return {};
}

Result<std::optional<int64_t>> OrrinDB::term_lookup(std::string_view text) {
  // Reads cache what they look up too.
  age_term_cache();
  if (auto id = cached_term_id(text)) return id;
  return file_term_id(text);
}

std::optional<int64_t> OrrinDB::cached_term_id(std::string_view text) {
  if (auto id = term_cache_.find_marking(text)) return id;
  return promote(term_cache_, term_cache_old_, text);
}

Result<std::optional<int64_t>> OrrinDB::file_term_id(std::string_view text) {
  // A term the cache never let go of is in the file only when the cache
  // holds it.
  if (!terms_uncached_ && !forgotten_terms_.may_hold(text)) return std::optional<int64_t>();
  std::optional<int64_t> id;
  auto take = [&](quarn::rows::RowView row) {
    if (!id) id = row_int(row, 0);
  };
  STORE_TRY_VOID(each_prepared(*STORE_TRY(write_stmt(WriteStmt::TermSelect)), std::tuple(text), take));
  if (id) {
    term_cache_.emplace(text, *id);
    ++term_generation_.refetched;
  }
  return id;
}

Result<std::optional<std::string>> OrrinDB::term_text(int64_t id) {
  std::optional<std::string> text;
  auto take = [&](quarn::rows::RowView row) {
    if (!text && row.size() > 0 && row[0].is_text()) text = std::string(row[0].as_text());
  };
  STORE_TRY_VOID(each_prepared(*STORE_TRY(write_stmt(WriteStmt::TermText)), std::tuple(id), take));
  return text;
}

void OrrinDB::age_term_cache() {
  if (fresh_.active) return;
  // Once terms are forgotten, a term the cache lacks may be in the file:
  // the filter keeps which, unless the file held terms the cache never saw.
  age(term_cache_, term_cache_old_, term_generation_, terms_uncached_ ? nullptr : &forgotten_terms_);
}

std::optional<int64_t> OrrinDB::cached_vocab_id(std::string_view token) {
  if (auto id = fts_vocab_cache_.find_marking(token)) return id;
  return old_vocab_id(token);
}

std::optional<int64_t> OrrinDB::old_vocab_id(std::string_view token) {
  return promote(fts_vocab_cache_, fts_vocab_old_, token);
}

void OrrinDB::age_vocab_cache() {
  if (!fresh_.active) age(fts_vocab_cache_, fts_vocab_old_, vocab_generation_);
}

Result<int64_t> OrrinDB::fts_term_id(std::string_view token) {
  if (auto id = cached_vocab_id(token)) return *id;
  auto* ins = STORE_TRY(write_stmt(WriteStmt::VocabInsert));
  ++write_gen_;
  const uint64_t added = STORE_TRY(from_engine(runtime_.block_on(ins->execute(std::tuple(token)))));
  int64_t id = 0;
  if (added == 1) {
    // The row just made: its id is the rowid the insert gave it, and the
    // lookup would only read it back.
    id = conn_.inner()->last_insert_rowid();
    ++fts_vocab_rows_added_;
  } else {
    // Already in the file (a store opened on it starts with an empty cache).
    auto* sel = STORE_TRY(write_stmt(WriteStmt::VocabSelect));
    auto rows = STORE_TRY(from_engine(runtime_.block_on(sel->query(std::tuple(token)))));
    auto row = STORE_TRY(from_engine(runtime_.block_on(rows.next())));
    if (!row) return Err(db_err("fts_vocab insert vanished"));
    id = v_int_or_zero(STORE_TRY(from_engine(row->get_value(0))));
    // Finish the lookup so the statement holds no read open between adds.
    (void)sel->reset();
    ++vocab_generation_.refetched;
  }
  const auto at = fts_vocab_cache_.emplace_place(token, id);
  if (fresh_.active) fresh_.add_token(at, token);
  return id;
}

Result<OrrinDB::VocabRef> OrrinDB::vocab_ref(std::string_view token) {
  if (!(fresh_.active && fresh_.defer_terms)) return VocabRef{.id = STORE_TRY(fts_term_id(token))};
  auto& tokens = fresh_.tokens;
  if (auto id = fts_vocab_cache_.find_marking(token)) {
    // A text has one entry: an id that is a pending place holding this
    // very token is that place, whatever real id has the same number.
    const auto k = static_cast<uint64_t>(*id);
    const bool pending =
        *id >= 0 && k >= fresh_.first_pending_token && k < tokens.size() && fresh_.token(fts_vocab_cache_, k) == token;
    return VocabRef{.id = *id, .pending = pending};
  }
  // The older generation holds written tokens only.
  if (auto id = old_vocab_id(token)) return VocabRef{.id = *id};
  const auto k = static_cast<int64_t>(tokens.size());
  fresh_.add_token(fts_vocab_cache_.emplace_place(token, k), token);
  return VocabRef{.id = k, .pending = true};
}

Result<void> OrrinDB::write_fresh_tokens(size_t first, std::vector<int64_t>& ids) {
  // A batch of a thousand grains makes about as many new tokens; a
  // statement run each cost more than the rest of their grain's
  // preparation.
  auto& tokens = fresh_.tokens;
  ids.assign(tokens.size() - first, 0);
  for (size_t at = first; at < tokens.size();) {
    const size_t n = gathered_run_rows(Gathered::Vocab, std::min(kGatheredRowsPerRun, tokens.size() - at));
    if (auto done = write_token_run(at, n, ids.data() + (at - first)); !done) {
      for (size_t i = at; i < tokens.size(); ++i) fts_vocab_cache_.erase(fresh_.token(fts_vocab_cache_, i));
      fresh_.keep_tokens(at);
      return done;
    }
    for (size_t i = at; i < at + n; ++i) {
      if (tokens[i] != TermCache::kNoPlace) fts_vocab_cache_.assign_at(tokens[i], ids[i - first]);
    }
    at += n;
  }
  return {};
}

Result<void> OrrinDB::write_token_run(size_t at, size_t n, int64_t* ids) {
  const auto ti = static_cast<size_t>(Gathered::Vocab);
  auto& slot = gathered_stmts_[ti][n - 1];
  if (!slot) STORE_TRY(ensure_stmt(runtime_, slot, conn_, gathered_insert_sql(Gathered::Vocab, n)));
  // Read where they are held: a list of views filled for every run cost a
  // single add more than the reads.
  const auto run_token = [&](size_t j) { return fresh_.token(fts_vocab_cache_, at + j); };
  quarn::Params::Positional values;
  values.reserve(n);
  for (size_t j = 0; j < n; ++j) values.emplace_back(run_token(j));
  ++write_gen_;
  const uint64_t added =
      STORE_TRY(from_engine(runtime_.block_on(slot->execute(quarn::Params::positional(std::move(values))))));
  fts_vocab_rows_added_ += added;
  STORE_TRY_VOID(from_engine(slot->reset()));
  std::array<bool, kGatheredRowsPerRun> found{};
  const int64_t last = conn_.inner()->last_insert_rowid();
  if (added == 1 && n == 1) {
    // The row just made: its id is the rowid the insert gave it.
    ids[0] = last;
    return {};
  }
  if (added > 0 && added <= n && last >= INT64_MIN + static_cast<int64_t>(added)) {
    // The rows made take the ids up to the last one, in the order of the
    // run when the engine counts up from the largest; each row read back is
    // matched by its text, which is unique, so another order only leaves
    // tokens to the look-up below.
    size_t j = 0;
    auto take = [&](quarn::rows::RowView row) {
      if (row.size() < 2 || !row[0].is_integer() || !row[1].is_text()) return;
      const std::string_view text = row[1].as_text();
      while (j < n && run_token(j) != text) ++j;
      if (j == n) return;
      ids[j] = row[0].as_integer();
      found[j++] = true;
    };
    STORE_TRY_VOID(each_prepared(*STORE_TRY(write_stmt(WriteStmt::VocabRange)),
                                 std::tuple(last - static_cast<int64_t>(added - 1), last), take));
  }
  // Already in the file (a store opened on it starts with an empty cache).
  for (size_t j = 0; j < n; ++j) {
    if (found[j]) continue;
    auto* sel = STORE_TRY(write_stmt(WriteStmt::VocabSelect));
    auto rows = STORE_TRY(from_engine(runtime_.block_on(sel->query(std::tuple(run_token(j))))));
    auto row = STORE_TRY(from_engine(runtime_.block_on(rows.next())));
    if (!row) return Err(db_err("fts_vocab insert vanished"));
    ids[j] = v_int_or_zero(STORE_TRY(from_engine(row->get_value(0))));
    (void)sel->reset();
    ++vocab_generation_.refetched;
  }
  return {};
}

Result<void> OrrinDB::interning_outside_write(const std::function<Result<void>()>& body) {
  if (fresh_.active || !execute("BEGIN")) return body();
  fresh_.active = true;
  Result<void> done = body();
  if (auto c = execute("COMMIT"); !c) {
    (void)execute("ROLLBACK");
    keep_fresh_rows();
    if (done) return Err(std::move(c).error());
    return done;
  }
  fresh_ = {};
  return done;
}

void OrrinDB::keep_fresh_rows() {
  FreshRows fresh = std::move(fresh_);
  fresh_ = {};
  if (fresh.terms.empty() && fresh.tokens.empty()) return;
  // Read out of the caches before anything below can age them: the views
  // stay valid as long as the texts' blocks (or `fresh`'s spilled texts).
  std::vector<std::pair<int64_t, std::string_view>> terms;
  terms.reserve(fresh.terms.size());
  for (size_t i = 0; i < fresh.terms.size(); ++i) terms.push_back(fresh.term(term_cache_, i));
  std::vector<std::string_view> tokens;
  tokens.reserve(fresh.tokens.size());
  for (size_t i = 0; i < fresh.tokens.size(); ++i) tokens.push_back(fresh.token(fts_vocab_cache_, i));
  // The engine gives vocabulary ids: let it give them again.
  for (const auto& token : tokens) fts_vocab_cache_.erase(token);
  auto again = write_transaction([&]() -> Result<void> {
    auto* st = STORE_TRY(write_stmt(WriteStmt::TermInsert));
    for (const auto& [id, text] : terms) STORE_TRY_VOID(run(*st, std::tuple(id, text)));
    for (const auto& token : tokens) (void)STORE_TRY(fts_term_id(token));
    return {};
  });
  if (again) return;
  spdlog::warn("new terms of a rolled-back write are not kept: {}", again.error().to_string());
  // Their term ids are lost, never handed out again.
  for (const auto& entry : terms) term_cache_.erase(entry.second);
  for (const auto& token : tokens) fts_vocab_cache_.erase(token);
}

}  // namespace orrindb_store
