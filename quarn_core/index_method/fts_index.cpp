#include "quarn_core/index_method/fts_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "quarn_common/ascii_case.h"
#include "quarn_common/debug_quote.h"
#include "quarn_core/index_method/fts_storage.h"
#include "quarn_core/index_method/fts_write_buffer.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/index_method/hybrid_btree_directory.h"
#include "quarn_core/index_method/open_index_cursor.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_fts/index.h"
#include "quarn_fts/query_parser.h"
#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/select.h"

namespace quarn_core::index_method {

namespace {

namespace ast = quarn_parser::ast;

constexpr std::string_view kTokenizerNames[] = {"default", "raw", "simple", "whitespace", "ngram"};
constexpr FtsTokenizer kTokenizers[] = {FtsTokenizer::Default, FtsTokenizer::Raw, FtsTokenizer::Simple,
                                         FtsTokenizer::Whitespace, FtsTokenizer::Ngram};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The names as the weights messages list them: as written.
std::string joined_names(const std::vector<IndexMethodColumn>& cols) {
  std::string out;
  for (const auto& c : cols) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

// A name as it goes into a pattern's SQL: quoted when SQL needs it, so that
// a keyword or a name with blanks still parses.
std::string sql_name(std::string_view name) { return ast::Name::bare(std::string(name)).as_ident(); }

std::string joined_sql_names(const std::vector<IndexMethodColumn>& cols) {
  std::string out;
  for (const auto& c : cols) {
    if (!out.empty()) out += ", ";
    out += sql_name(c.name);
  }
  return out;
}

// "rowid", then a text field per index column with the index's analyzer.
Result<void> build_schema(FtsIndexAttachment& a, std::string_view analyzer) {
  auto schema = std::make_shared<quarn_fts::Schema>();
  a.rowid_field = quarn_fts::Schema::kRowid;
  for (const auto& c : a.cfg.columns) {
    if (quarn_common::eq_ignore_ascii_case(c.name, quarn_fts::Schema::kRowidField)) {
      return Err(TolveError::parse(fmt::format(
          "fts index column '{}' is not allowed: the index keeps the row's rowid in a field of that name", c.name)));
    }
    if (c.name.empty() || c.name.front() == '-') {
      return Err(TolveError::parse(
          fmt::format("fts index column '{}' is not allowed: full-text field names must be non-empty and must not "
                      "begin with '-'",
                      c.name)));
    }
    auto id = schema->add_text_field(c.name, analyzer);
    if (!id) return Err(TolveError::parse("fts index: " + id.error().message));
    a.text_fields.emplace_back(c, *id);
  }
  a.schema = std::move(schema);
  return {};
}

Result<FtsTokenizer> read_tokenizer(const IndexMethodConfiguration& cfg) {
  auto it = cfg.parameters.find("tokenizer");
  if (it == cfg.parameters.end() || !it->second.is_text()) return FtsTokenizer::Default;
  const std::string name = strip_quotes(it->second.as_text().as_str());
  for (size_t i = 0; i < std::size(kTokenizerNames); ++i) {
    if (name == kTokenizerNames[i]) return kTokenizers[i];
  }
  return Err(TolveError::parse(fmt::format("unsupported FTS tokenizer '{}'. Supported tokenizers: {}", name,
                                           "default, raw, simple, whitespace, ngram")));
}

Result<std::map<std::string, float>> read_weights(const IndexMethodConfiguration& cfg) {
  std::map<std::string, float> weights;
  auto it = cfg.parameters.find("weights");
  if (it == cfg.parameters.end() || !it->second.is_text()) return weights;
  const std::string text = strip_quotes(it->second.as_text().as_str());
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        return Err(TolveError::parse(
            fmt::format("invalid weight format '{}'. Expected 'column=weight' (e.g., 'title=2.0')", piece)));
      }
      const std::string name(trim(piece.substr(0, eq)));
      const std::string value(trim(piece.substr(eq + 1)));
      if (std::none_of(cfg.columns.begin(), cfg.columns.end(), [&](const auto& c) { return c.name == name; })) {
        return Err(TolveError::parse(
            fmt::format("unknown column '{}' in weights. Valid columns: {}", name, joined_names(cfg.columns))));
      }
      float w = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), w);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return Err(TolveError::parse(
            fmt::format("invalid weight value '{}' for column '{}'. Expected a number (e.g., 2.0)", value, name)));
      }
      if (!(w > 0)) {
        return Err(TolveError::parse(fmt::format("weight for column '{}' must be positive, got {}", name, w)));
      }
      weights[name] = w;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return weights;
}

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// One query's hit.
struct Hit {
  double score;
  int64_t rowid;
};

// The substitute that came before the library kept these two tables; an
// index that still has them holds nothing the library can read.
std::string old_terms_table(std::string_view index) { return "__quarn_internal_fts_terms_" + std::string(index); }
std::string old_docs_table(std::string_view index) { return "__quarn_internal_fts_docs_" + std::string(index); }

TolveError library_error(std::string_view what, const quarn_fts::FtsError& e) {
  return TolveError::internal(fmt::format("{}{}", what, e.message));
}

bool same_bytes(const quarn_fts::Bytes& a, const quarn_fts::Bytes& b) {
  return a.size() == b.size() && std::equal(a.span().begin(), a.span().end(), b.span().begin());
}

const std::string kMeta(quarn_fts::kMetaFile);

// A cursor of one statement. It reads through a directory over the
// index's storage table; the rows it is given go to the transaction's
// buffer of the index (fts_write_buffer.h), shared by every cursor that
// writes the index, which hands them to the library in batches.
class FtsCursor final : public IndexMethodCursor {
 public:
  explicit FtsCursor(std::shared_ptr<const FtsIndexAttachment> a)
      : a_(std::move(a)),
        table_(fts_dir_table_name(a_->cfg.index_name)),
        buffer_key_(FtsWriteBuffer::key(a_->cfg.index_name)) {
    for (const auto& [col, field] : a_->text_fields) {
      default_fields_.push_back(field);
      if (auto it = a_->field_weights.find(col.name); it != a_->field_weights.end()) {
        // The library wants a finite boost: an infinite weight is one that
        // outweighs any score of the other columns.
        const float w = std::isfinite(it->second) ? it->second : 1e9f;
        boosts_.emplace_back(field, w);
      }
    }
  }

  io::IOStep<io::Unit> create(IndexMethodConnection& conn, size_t db) override {
    QTRY_VOID(initialize_btree_storage_table(conn, db, table_));
    return io::io_done();
  }

  io::IOStep<io::Unit> destroy(IndexMethodConnection& conn, size_t db) override {
    QDEBUG("FTS destroy: dropping internal storage {}", table_);
    // Buffered changes of the index go with it.
    if (auto pager = conn.pager(db)) (*pager)->drop_transaction_follower(buffer_key_);
    buffer_.reset();
    reentry_ = false;
    release();
    forget_cached_directory();
    std::string schema;
    if (auto name = conn.database_name(db); name && *name != "main") schema = quoted(*name) + ".";
    for (const std::string& t : {table_, old_terms_table(a_->cfg.index_name), old_docs_table(a_->cfg.index_name)}) {
      QTRY_VOID(conn.execute_internal(fmt::format("DROP TABLE IF EXISTS {}{}", schema, quoted(t))));
    }
    return io::io_done();
  }

  io::IOStep<io::Unit> open_read(IndexMethodConnection& conn, size_t db) override {
    if (searcher_) return io::io_done();
    if (!pager_) QTRY_VOID(open(conn, db));
    QTRY_VOID(open_searcher());
    return io::io_done();
  }

  // A writer opens no searcher: one per statement would cost more than a
  // single-row statement's own work. A query through it makes one.
  io::IOStep<io::Unit> open_write(IndexMethodConnection& conn, size_t db) override {
    if (!pager_) QTRY_VOID(open(conn, db));
    if (!buffer_) QTRY_VOID(join_buffer());
    return io::io_done();
  }

  io::IOStep<io::Unit> insert(std::span<const Value> values) override {
    if (reentry_) return carry_on();
    const int64_t rowid = QTRY(rowid_of(values, "FTS insert requires at least rowid"));
    FtsWriteBuffer::Change change;
    change.doc.rowid = rowid;
    // A column's text only: NULL, a number or a blob adds nothing.
    for (size_t i = 0; i + 1 < values.size() && i < a_->text_fields.size(); ++i) {
      if (values[i].is_text()) change.doc.add_text(a_->text_fields[i].second, values[i].as_text().to_string());
    }
    return buffered(std::move(change));
  }

  io::IOStep<io::Unit> delete_(std::span<const Value> values) override {
    if (reentry_) return carry_on();
    FtsWriteBuffer::Change change;
    change.remove = true;
    change.doc.rowid = QTRY(rowid_of(values, "FTS delete requires at least rowid"));
    return buffered(std::move(change));
  }

  // The statement's end: a batch flush it started is finished; what is
  // buffered stays for the transaction's later statements, and its commit
  // flushes it.
  io::IOStep<io::Unit> pre_commit() override {
    if (!reentry_) return io::io_done();
    return carry_on();
  }

  io::IOStep<io::Unit> optimize(IndexMethodConnection& conn, size_t db) override {
    QTRY_IO(open_write(conn, db));
    return buffer_->optimize();
  }

  io::IOStep<bool> query_start(std::span<const Value> args) override {
    if (!pager_) return Err(TolveError::internal("FTS searcher not initialized - call open_read first"));
    if (!searcher_) QTRY_VOID(open_searcher());
    if (args.empty()) return Err(TolveError::internal("FTS query_start: missing pattern id"));
    // The transaction's own changes are in the index before it is read;
    // a flush that waits for I/O brings the engine back here.
    QTRY_IO(catch_up());
    pattern_id_ = args[0].is_integer() ? static_cast<uint64_t>(args[0].as_integer()) : 0;
    if (args.size() < 2) return Err(TolveError::internal("FTS query must be text"));
    results_.clear();
    position_ = 0;
    // The query compares as fts_match compares it row by row: NULL matches
    // nothing, any other value by its text. A query read from another
    // table's column may hold either.
    if (args[1].is_null()) return io::IOResult<bool>(false);
    const std::string text = args[1].is_text() ? args[1].as_text().to_string() : args[1].to_string();
    // Without a LIMIT, or with a negative one, every match: a cap would
    // drop rows that the same query finds row by row.
    size_t limit = SIZE_MAX;
    if (pattern_id_ > 6) {
      QDEBUG("FTS query_start: unknown pattern {}, using default limit 10", static_cast<int64_t>(pattern_id_));
      limit = 10;
    } else if (pattern_id_ == 0 || pattern_id_ == 1 || pattern_id_ == 3 || pattern_id_ == 5) {
      if (args.size() < 3) {
        QDEBUG("FTS query_start: LIMIT pattern but no limit value provided, using default 10");
        limit = 10;
      } else if (args[2].is_integer()) {
        const int64_t l = args[2].as_integer();
        limit = l < 0 ? SIZE_MAX : static_cast<size_t>(l);
      } else {
        QDEBUG("FTS query_start: LIMIT value is not an integer, using default 10");
        limit = 10;
      }
    }
    if (!parser_) {
      if (!index_) return Err(TolveError::internal("FTS index not initialized"));
      parser_.emplace(index_->schema(), default_fields_);
      parser_->set_conjunction_by_default(false);
      for (const auto& [field, w] : boosts_) parser_->set_field_boost(field, w);
    }
    auto query = parser_->parse(text);
    if (!query) return Err(library_error("FTS parse error: ", query.error()));
    if (limit == 0) return io::IOResult<bool>(false);
    auto hits = searcher_->search(*query, limit);
    if (!hits) return Err(library_error("FTS search error: ", hits.error()));
    results_.reserve(hits->size());
    // Best first, equal scores by rowid: the searcher's order.
    for (const auto& h : *hits) results_.push_back(Hit{h.score, h.rowid});
    return io::IOResult<bool>(!results_.empty());
  }

  io::IOStep<bool> query_next() override {
    if (position_ < results_.size()) {
      ++position_;
      return io::IOResult<bool>(position_ < results_.size());
    }
    return io::IOResult<bool>(false);
  }

  Result<Value> query_column(size_t column) override {
    if (column != 0) return Err(TolveError::internal("FTS: only column 0 supported"));
    if (position_ >= results_.size()) return Err(TolveError::internal("FTS: query_column out of bounds"));
    if (pattern_id_ == 5 || pattern_id_ == 6) return Value::integer(1);
    if (std::isnan(results_[position_].score)) return Value::null();
    return Value::real(results_[position_].score);
  }

  Result<std::optional<int64_t>> query_rowid() override {
    if (position_ < results_.size()) return std::optional<int64_t>(results_[position_].rowid);
    return std::optional<int64_t>();
  }

  std::optional<CostEstimate> estimate_cost(size_t pattern, double rows) override {
    static constexpr double kFactors[] = {0.5, 0.5, 1.0, 0.5, 1.0, 0.5};
    const double factor = pattern < std::size(kFactors) ? kFactors[pattern] : 1.0;
    double r = rows * 0.01;
    if (!(r >= 1.0)) r = 1.0;
    const auto out_rows = r >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(r);
    double m = rows;
    if (!(m >= 1.0)) m = 1.0;
    return CostEstimate{(10 * std::log(m) + 0.1 * static_cast<double>(out_rows)) * factor, out_rows};
  }

 private:
  Result<int64_t> rowid_of(std::span<const Value> values, std::string_view none) {
    if (!buffer_) return Err(TolveError::internal("FTS writer not initialized - call open_write first"));
    if (values.empty()) return Err(TolveError::internal(std::string(none)));
    if (!values.back().is_integer()) return Err(TolveError::internal("FTS rowid must be integer"));
    return values.back().as_integer();
  }

  // When the change fills a batch and its flush waits for I/O, the engine
  // calls the same operation again with the same row: that call only
  // carries the flush on.
  io::IOStep<io::Unit> buffered(FtsWriteBuffer::Change change) {
    QTRY_VOID(join_buffer());
    auto r = buffer_->add(std::move(change));
    if (r && r->is_io()) reentry_ = true;
    return r;
  }

  io::IOStep<io::Unit> carry_on() {
    auto r = buffer_->flush();
    if (!r || r->is_done()) reentry_ = false;
    return r;
  }

  // The transaction's buffer of this index on the pager, made when this is
  // its first writer. Looked up again for every change: a buffer the pager
  // let go (its transaction ended) takes nothing more, and one left by an
  // index of the same name at another root (dropped in a rolled-back
  // savepoint) is not this index's.
  Result<void> join_buffer() {
    auto found = std::dynamic_pointer_cast<FtsWriteBuffer>(pager_->transaction_follower(buffer_key_));
    if (found && found->root() == root_) {
      buffer_ = std::move(found);
      return {};
    }
    buffer_ = std::make_shared<FtsWriteBuffer>(a_, pager_, root_);
    pager_->add_transaction_follower(buffer_key_, buffer_);
    return {};
  }

  // A reader sees the changes its transaction buffered: they are flushed,
  // and the searcher is made again when a flush or a rollback changed the
  // index since it was.
  io::IOStep<io::Unit> catch_up() {
    if (!pager_) return io::io_done();
    auto buffer = std::dynamic_pointer_cast<FtsWriteBuffer>(pager_->transaction_follower(buffer_key_));
    if (!buffer || buffer->root() != root_) return io::io_done();
    if (!buffer->idle()) QTRY_IO(buffer->flush());
    if (buffer->generation() != seen_generation_) {
      searcher_.emplace(QTRY(buffer->searcher()));
      seen_generation_ = buffer->generation();
    }
    return io::io_done();
  }

  // Storage, directory, library index and searcher.
  Result<void> open(IndexMethodConnection& conn, size_t db) {
    db_ = db;
    if (conn.table_root_page(db, old_terms_table(a_->cfg.index_name))) {
      return Err(TolveError::internal(fmt::format(
          "full-text index {} keeps its entries in the storage of an earlier version, which this version does not "
          "read: drop the index and create it again",
          a_->cfg.index_name)));
    }
    pager_ = QTRY(conn.pager(db));
    if (!conn.table_root_page(db, table_)) QTRY_VOID(initialize_btree_storage_table(conn, db, table_));
    const std::string key_index = fts_dir_key_index_name(table_);
    auto* source = dynamic_cast<IndexRootSource*>(&conn);
    const auto root = source ? source->index_root(db, table_, key_index) : std::nullopt;
    if (!root) return Err(TolveError::internal(fmt::format("index {} for table {} not found", key_index, table_)));
    root_ = root->root_page;
    return {};
  }

  // The directory, the library's index and a searcher: what a query needs,
  // and a writer does not (its changes go to the buffer).
  Result<void> open_searcher() {
    QTRY_VOID(attach_directory());
    return open_index();
  }

  // The attachment's directory when it still shows what the storage holds
  // (its "meta.json" is the stored one), else one read from the storage,
  // which then becomes the attachment's.
  Result<void> attach_directory() {
    FtsDirectoryCache& cache = *a_->cached_directory_state;
    std::shared_ptr<HybridBTreeDirectory> cached;
    {
      std::shared_lock g(cache.mu);
      cached = cache.directory;
      if (cached && QTRY(is_current(*cached))) {
        QDEBUG("FTS open_read: using cached directory (skipping catalog load)");
        dir_ = cached->share_cached();
        return {};
      }
    }
    if (cached) {
      QDEBUG("FTS open_read: cached directory is stale (BTree diverged), reloading");
      std::unique_lock g(cache.mu);
      if (cache.directory == cached) cache.directory.reset();
    }
    auto fresh = QTRY(HybridBTreeDirectory::load_blocking(pager_, root_));
    dir_ = fresh->share_cached();
    std::unique_lock g(cache.mu);
    cache.directory = std::move(fresh);
    QDEBUG("FTS CreatingIndex: cached directory for future queries");
    return {};
  }

  // Whether `d` serves this cursor's storage as it is now: the same pager
  // and tree, and the same "meta.json".
  Result<bool> is_current(HybridBTreeDirectory& d) {
    if (d.pager() != pager_ || d.btree_root_page() != root_) return false;
    const auto held = d.hot_cache_get(kMeta);
    if (!held) return false;
    auto stored = read_stored_file(pager_, root_, path_text(kMeta));
    if (!stored) {
      const auto& e = stored.error();
      return Err(TolveError::internal("FTS cache validation failed: " +
                                      (e.text().empty() ? e.to_string() : std::string(e.text()))));
    }
    return *stored && same_bytes(**stored, *held);
  }

  Result<void> open_index() {
    QDEBUG("FTS CreatingIndex: {}", dir_->debug());
    auto index = quarn_fts::Index::open_or_create(dir_, *a_->schema);
    if (!index) return Err(TolveError::internal(index.error().message));
    auto searcher = index->searcher();
    if (!searcher) return Err(TolveError::internal(searcher.error().message));
    index_.emplace(std::move(*index));
    searcher_.emplace(std::move(*searcher));
    parser_.reset();
    return {};
  }

  void forget_cached_directory() {
    std::unique_lock g(a_->cached_directory_state->mu);
    a_->cached_directory_state->directory.reset();
  }

  void release() {
    searcher_.reset();
    parser_.reset();
    index_.reset();
    dir_.reset();
  }

  std::shared_ptr<const FtsIndexAttachment> a_;
  std::string table_;
  std::string buffer_key_;
  std::vector<quarn_fts::FieldId> default_fields_;
  std::vector<std::pair<quarn_fts::FieldId, float>> boosts_;
  std::optional<size_t> db_;
  std::shared_ptr<storage::Pager> pager_;
  int64_t root_ = 0;
  std::shared_ptr<HybridBTreeDirectory> dir_;
  std::optional<quarn_fts::Index> index_;
  std::optional<quarn_fts::Searcher> searcher_;
  std::optional<quarn_fts::QueryParser> parser_;
  std::shared_ptr<FtsWriteBuffer> buffer_;
  uint64_t seen_generation_ = 0;
  // The last write operation returned the I/O of its batch's flush: its
  // repeated call carries the flush on and adds nothing.
  bool reentry_ = false;
  std::vector<Hit> results_;
  size_t position_ = 0;
  uint64_t pattern_id_ = 0;
};

}  // namespace

bool is_fts_storage_table(std::string_view table) {
  return table.starts_with("__quarn_internal_fts_dir_") || table.starts_with("__quarn_internal_fts_terms_") ||
         table.starts_with("__quarn_internal_fts_docs_");
}

Result<std::shared_ptr<IndexMethodAttachment>> FtsIndexMethod::attach(const IndexMethodConfiguration& cfg) const {
  auto a = std::make_shared<FtsIndexAttachment>();
  a->cfg = cfg;
  a->tokenizer = QTRY(read_tokenizer(cfg));
  a->field_weights = QTRY(read_weights(cfg));
  for (const auto& c : cfg.columns) {
    if (!c.pos_in_table) return Err(TolveError::parse("fts index columns must be columns of the table"));
  }
  QTRY_VOID(build_schema(*a, kTokenizerNames[static_cast<size_t>(a->tokenizer)]));
  const std::string cols = joined_sql_names(cfg.columns);
  const std::string table = sql_name(cfg.table_name);
  const std::string texts[] = {
      fmt::format("SELECT fts_score({}, ?) as score FROM {} ORDER BY score DESC LIMIT ?", cols, table),
      fmt::format("SELECT fts_score({}, ?1) as score FROM {} WHERE fts_match({}, ?1) ORDER BY score DESC LIMIT ?", cols,
                  table, cols),
      fmt::format("SELECT fts_score({}, ?1) as score FROM {} WHERE fts_match({}, ?1) ORDER BY score DESC", cols, table,
                  cols),
      fmt::format("SELECT fts_score({}, ?1) as score FROM {} WHERE fts_match({}, ?1) LIMIT ?", cols, table, cols),
      fmt::format("SELECT fts_score({}, ?1) as score FROM {} WHERE fts_match({}, ?1)", cols, table, cols),
      fmt::format("SELECT * FROM {} WHERE fts_match({}, ?) LIMIT ?", table, cols),
      fmt::format("SELECT * FROM {} WHERE fts_match({}, ?)", table, cols),
  };
  a->patterns = QTRY(parse_patterns(texts));
  return a;
}

IndexMethodDefinition FtsIndexAttachment::definition() const {
  const bool answers = tokenizer == FtsTokenizer::Default;
  return IndexMethodDefinition{.method_name = "fts",
                               .index_name = cfg.index_name,
                               .patterns = answers ? std::span(patterns) : std::span<const std::shared_ptr<const ast::Select>>(),
                               .is_backing_btree = false,
                               .results_materialized = true};
}

Result<std::unique_ptr<IndexMethodCursor>> FtsIndexAttachment::init() const {
  return std::unique_ptr<IndexMethodCursor>(
      std::make_unique<FtsCursor>(shared_from_this()));
}

std::string FtsIndexAttachment::debug() const {
  std::string weights;
  for (const auto& [k, v] : field_weights) {
    if (!weights.empty()) weights += ", ";
    weights += fmt::format("{}: {}", quarn_common::debug_quote(k), v);
  }
  return fmt::format("FtsIndexAttachment {{ cfg: {}, field_weights: {{{}}} }}", cfg.debug(), weights);
}

}  // namespace quarn_core::index_method
