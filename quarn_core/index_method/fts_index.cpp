#include "quarn_core/index_method/fts_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "quarn_common/ascii_case.h"
#include "quarn_common/debug_quote.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/key_info.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_core/storage/pager.h"
#include "quarn_parser/src/ast/name.h"
#include "quarn_parser/src/ast/select.h"

namespace quarn_core::index_method {

namespace {

namespace ast = quarn_parser::ast;
using storage::BTreeCursor;
using storage::BTreeKey;

constexpr std::string_view kTokenizerNames[] = {"default", "raw", "simple", "whitespace", "ngram"};
constexpr FtsTokenizer kTokenizers[] = {FtsTokenizer::Default, FtsTokenizer::Raw, FtsTokenizer::Simple,
                                         FtsTokenizer::Whitespace, FtsTokenizer::Ngram};
constexpr int64_t kUnboundedLimit = 1'000'000;
constexpr int64_t kDefaultLimit = 10;
// BM25's usual constants.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// Under the empty term: the index's totals.
constexpr int64_t kStatTotalWords = 0;
constexpr int64_t kStatRows = 1;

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

class FtsCursor final : public IndexMethodCursor {
 public:
  explicit FtsCursor(std::shared_ptr<const FtsIndexAttachment> a) : a_(std::move(a)) {
    for (const auto& c : a_->cfg.columns) {
      auto it = a_->field_weights.find(c.name);
      weights_.push_back(it == a_->field_weights.end() ? 1.0 : it->second);
    }
  }

  io::IOStep<io::Unit> create(IndexMethodConnection& conn, size_t db) override {
    const std::string schema = quoted(QTRY(conn.database_name(db)));
    QTRY_VOID(conn.execute_internal(
        fmt::format("CREATE TABLE {}.{}(term TEXT, doc INTEGER, tf REAL, PRIMARY KEY (term, doc)) WITHOUT ROWID",
                    schema, quoted(fts_terms_table_name(a_->cfg.index_name)))));
    QTRY_VOID(conn.execute_internal(
        fmt::format("CREATE TABLE {}.{}(len INTEGER)", schema, quoted(fts_docs_table_name(a_->cfg.index_name)))));
    return io::io_done();
  }

  io::IOStep<io::Unit> destroy(IndexMethodConnection& conn, size_t db) override {
    terms_.reset();
    docs_.reset();
    const std::string schema = quoted(QTRY(conn.database_name(db)));
    for (const std::string& name : {fts_terms_table_name(a_->cfg.index_name), fts_docs_table_name(a_->cfg.index_name)}) {
      QTRY_VOID(conn.execute_internal(fmt::format("DROP TABLE IF EXISTS {}.{}", schema, quoted(name))));
    }
    return io::io_done();
  }

  io::IOStep<io::Unit> open_read(IndexMethodConnection& conn, size_t db) override { return open(conn, db); }
  io::IOStep<io::Unit> open_write(IndexMethodConnection& conn, size_t db) override { return open(conn, db); }

  io::IOStep<io::Unit> insert(std::span<const Value> values) override {
    const auto [rowid, words, len] = QTRY(analyze(values));
    for (const auto& [term, tf] : words) {
      QTRY_VOID(put_entry(term, rowid, tf));
    }
    QTRY_VOID(put_doc(rowid, len));
    QTRY_VOID(add_stat(kStatTotalWords, static_cast<double>(len)));
    QTRY_VOID(add_stat(kStatRows, 1));
    return io::io_done();
  }

  io::IOStep<io::Unit> delete_(std::span<const Value> values) override {
    const auto [rowid, words, len] = QTRY(analyze(values));
    for (const auto& [term, tf] : words) {
      const std::array<ValueRef, 2> key{ValueRef::text(term), ValueRef::integer(rowid)};
      if (QTRY(seek_exact(*terms_, key))) QTRY_VOID(block([&] { return terms_->delete_entry(); }));
    }
    // The stored length counts, not the one of the values given: they are
    // the same unless the caller is wrong, and the totals must stay sound.
    const std::optional<int64_t> stored = QTRY(doc_len(rowid));
    if (stored) {
      QTRY_VOID(block([&] { return docs_->delete_entry(); }));
      QTRY_VOID(add_stat(kStatTotalWords, -static_cast<double>(*stored)));
      QTRY_VOID(add_stat(kStatRows, -1));
    }
    return io::io_done();
  }

  io::IOStep<bool> query_start(std::span<const Value> args) override {
    if (!terms_) return Err(TolveError::internal("FTS searcher not initialized - call open_read first"));
    if (args.empty()) return Err(TolveError::internal("FTS query_start: missing pattern id"));
    pattern_id_ = args[0].is_integer() ? static_cast<uint64_t>(args[0].as_integer()) : 0;
    if (args.size() < 2) return Err(TolveError::internal("FTS query must be text"));
    // The query compares as fts_match compares it row by row: NULL matches
    // nothing, any other value by its text. A query read from another
    // table's column may hold either.
    results_.clear();
    position_ = 0;
    if (args[1].is_null()) return io::IOResult<bool>(false);
    const std::string query = args[1].is_text() ? args[1].as_text().to_string() : args[1].to_string();
    int64_t limit = kUnboundedLimit;
    if (pattern_id_ > 6) {
      QDEBUG("FTS query_start: unknown pattern {}, using default limit 10", static_cast<int64_t>(pattern_id_));
      limit = kDefaultLimit;
    } else if (pattern_id_ == 0 || pattern_id_ == 1 || pattern_id_ == 3 || pattern_id_ == 5) {
      if (args.size() < 3) {
        QDEBUG("FTS query_start: LIMIT pattern but no limit value provided, using default 10");
        limit = kDefaultLimit;
      } else if (args[2].is_integer()) {
        limit = args[2].as_integer();
      } else {
        QDEBUG("FTS query_start: LIMIT value is not an integer, using default 10");
        limit = kDefaultLimit;
      }
    }
    results_.clear();
    position_ = 0;
    if (limit == 0) return io::IOResult<bool>(false);
    if (limit < 0) limit = kUnboundedLimit;
    QTRY_VOID(search(query, static_cast<size_t>(limit)));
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
  struct Analyzed {
    int64_t rowid;
    std::vector<std::pair<std::string, double>> words;  // distinct, with their weighted counts
    int64_t len;
  };

  // Blocks: the storage steps wait for their I/O here, so that a row's
  // entries are written whole or not at all between two calls.
  template <class F>
  auto block(F&& f) -> decltype(io::block_on(std::declval<io::IO&>(), std::forward<F>(f))) {
    return io::block_on(*pager_->io(), std::forward<F>(f));
  }

  io::IOStep<io::Unit> open(IndexMethodConnection& conn, size_t db) {
    if (terms_) return io::io_done();
    pager_ = QTRY(conn.pager(db));
    const std::string terms_name = fts_terms_table_name(a_->cfg.index_name);
    const std::string docs_name = fts_docs_table_name(a_->cfg.index_name);
    const auto terms_root = conn.table_root_page(db, terms_name);
    const auto docs_root = conn.table_root_page(db, docs_name);
    if (!terms_root || !docs_root) {
      return Err(TolveError::corrupt(fmt::format("storage of full-text index {} is missing: {}",
                                                 a_->cfg.index_name, !terms_root ? terms_name : docs_name)));
    }
    static const auto kTermsInfo = std::make_shared<const IndexInfo>(
        IndexInfo::from_columns(std::array<IndexColumnKey, 2>{}, /*has_rowid=*/false, /*unique=*/true));
    terms_ = QTRY(BTreeCursor::new_index(pager_, *terms_root, kTermsInfo));
    docs_ = QTRY(BTreeCursor::new_(pager_, *docs_root));
    terms_->register_with_pager();
    docs_->register_with_pager();
    return io::io_done();
  }

  Result<Analyzed> analyze(std::span<const Value> values) {
    if (!terms_) return Err(TolveError::internal("FTS index not initialized"));
    if (values.size() != a_->cfg.columns.size() + 1 || !values.back().is_integer()) {
      return Err(TolveError::internal("FTS: expected the indexed columns and the rowid"));
    }
    Analyzed out{values.back().as_integer(), {}, 0};
    std::unordered_map<std::string, double> counts;
    for (size_t i = 0; i + 1 < values.size(); ++i) {
      const Value& v = values[i];
      if (v.is_null()) continue;
      const std::string text = v.to_string();
      for_each_token(a_->tokenizer, text, [&](const FtsToken& t) {
        counts[std::string(t.text)] += weights_[i];
        ++out.len;
      });
    }
    out.words.assign(counts.begin(), counts.end());
    return out;
  }

  // Whether the cursor now stands on the entry whose key is `key`. An
  // entry that sits in an interior page is reached by one step from the
  // leaf the seek ends on: the seek only says to advance.
  Result<bool> seek_exact(BTreeCursor& c, std::span<const ValueRef> key) {
    const SeekResult r = QTRY(block([&] { return c.seek_values(key, SeekOp::ge(true)); }));
    if (r == SeekResult::Found) return true;
    if (r != SeekResult::TryAdvance) return false;
    QTRY_VOID(block([&] { return c.next(); }));
    if (!c.has_record()) return false;
    const ImmutableRecord* rec = QTRY(block([&] { return c.record(); }));
    if (!rec) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      if (QTRY(rec->get_value(i)) != key[i]) return false;
    }
    return true;
  }

  // Moves to the first entry at or after `key`; false past the end.
  Result<bool> seek_ge(BTreeCursor& c, std::span<const ValueRef> key) {
    const SeekResult r = QTRY(block([&] { return c.seek_values(key, SeekOp::ge(false)); }));
    if (r == SeekResult::TryAdvance) QTRY_VOID(block([&] { return c.next(); }));
    return c.has_record();
  }

  // Writes the entry of (term, doc), replacing the one there. The old
  // entry goes first: a new one is always written where a seek for its key
  // ends, on a leaf, so that no key is ever held twice.
  Result<void> put_entry(std::string_view term, int64_t doc, double tf) {
    const std::array<ValueRef, 2> key{ValueRef::text(term), ValueRef::integer(doc)};
    if (QTRY(seek_exact(*terms_, key))) QTRY_VOID(block([&] { return terms_->delete_entry(); }));
    QTRY_VOID(block([&] { return terms_->seek_values(key, SeekOp::ge(true)); }));
    const double whole = std::nearbyint(tf);
    const std::array<ValueRef, 3> entry{key[0], key[1],
                                        whole == tf && std::abs(tf) < 9e15 ? ValueRef::integer(static_cast<int64_t>(whole))
                                                                           : ValueRef::real(tf)};
    const ImmutableRecord rec = QTRY(ImmutableRecord::from_value_refs(entry));
    QTRY_VOID(block([&] { return terms_->insert(BTreeKey::index(rec)); }));
    return {};
  }

  Result<void> put_doc(int64_t rowid, int64_t len) {
    QTRY_VOID(block([&] { return docs_->seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)); }));
    const std::array<ValueRef, 1> v{ValueRef::integer(len)};
    const ImmutableRecord rec = QTRY(ImmutableRecord::from_value_refs(v));
    QTRY_VOID(block([&] { return docs_->insert(BTreeKey::table(rowid, rec)); }));
    return {};
  }

  // The stored word count of row `rowid`, the docs cursor left on it.
  Result<std::optional<int64_t>> doc_len(int64_t rowid) {
    const SeekResult r = QTRY(block([&] { return docs_->seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)); }));
    if (r != SeekResult::Found) return std::optional<int64_t>();
    const ImmutableRecord* rec = QTRY(block([&] { return docs_->record(); }));
    if (!rec) return std::optional<int64_t>();
    const ValueRef v = QTRY(rec->get_value(0));
    return std::optional<int64_t>(v.is_integer() ? v.as_integer() : 0);
  }

  Result<double> number_at(const ImmutableRecord& rec, size_t i) {
    const auto v = QTRY(rec.get_value_opt(i));
    if (!v || v->kind() != ValueRef::Kind::Numeric) return 0.0;
    return v->is_integer() ? static_cast<double>(v->as_integer()) : v->as_float();
  }

  Result<double> stat(int64_t which) {
    const std::array<ValueRef, 2> key{ValueRef::text(""), ValueRef::integer(which)};
    if (!QTRY(seek_exact(*terms_, key))) return 0.0;
    const ImmutableRecord* rec = QTRY(block([&] { return terms_->record(); }));
    return rec ? number_at(*rec, 2) : Result<double>(0.0);
  }

  Result<void> add_stat(int64_t which, double delta) {
    const double v = QTRY(stat(which)) + delta;
    return put_entry("", which, v < 0 ? 0 : v);
  }

  Result<void> search(const std::string& query, size_t limit) {
    std::vector<std::string> words;
    for_each_token(a_->tokenizer, query, [&](const FtsToken& t) {
      if (std::find(words.begin(), words.end(), t.text) == words.end()) words.emplace_back(t.text);
    });
    if (words.empty()) return {};
    const double rows = QTRY(stat(kStatRows));
    const double total = QTRY(stat(kStatTotalWords));
    const double avg_len = rows > 0 ? std::max(total / rows, 1e-9) : 1.0;
    std::unordered_map<int64_t, double> scores;
    std::unordered_map<int64_t, int64_t> lens;
    std::vector<std::pair<int64_t, double>> postings;
    for (const std::string& word : words) {
      postings.clear();
      const std::array<ValueRef, 1> key{ValueRef::text(word)};
      bool on = QTRY(seek_ge(*terms_, key));
      while (on) {
        const ImmutableRecord* rec = QTRY(block([&] { return terms_->record(); }));
        if (!rec) break;
        const ValueRef term = QTRY(rec->get_value(0));
        if (term.kind() != ValueRef::Kind::Text || term.as_text() != word) break;
        const ValueRef doc = QTRY(rec->get_value(1));
        if (!doc.is_integer()) return Err(TolveError::corrupt("full-text index entry without a row number"));
        postings.emplace_back(doc.as_integer(), QTRY(number_at(*rec, 2)));
        QTRY_VOID(block([&] { return terms_->next(); }));
        on = terms_->has_record();
      }
      const auto df = static_cast<double>(postings.size());
      const double idf = std::log(1 + (std::max(rows, df) - df + 0.5) / (df + 0.5));
      for (const auto& [doc, tf] : postings) {
        auto [it, fresh] = lens.try_emplace(doc, 0);
        if (fresh) it->second = QTRY(doc_len(doc)).value_or(0);
        const double len = static_cast<double>(it->second);
        scores[doc] += idf * tf * (kK1 + 1) / (tf + kK1 * (1 - kB + kB * len / avg_len));
      }
    }
    results_.reserve(scores.size());
    for (const auto& [doc, score] : scores) results_.push_back(Hit{score, doc});
    // Equal scores in rowid order, so that a query gives the same rows each time.
    std::sort(results_.begin(), results_.end(), [](const Hit& x, const Hit& y) {
      return x.score != y.score ? x.score > y.score : x.rowid < y.rowid;
    });
    if (results_.size() > limit) results_.resize(limit);
    return {};
  }

  std::shared_ptr<const FtsIndexAttachment> a_;
  std::vector<double> weights_;
  std::shared_ptr<storage::Pager> pager_;
  std::unique_ptr<BTreeCursor> terms_;
  std::unique_ptr<BTreeCursor> docs_;
  std::vector<Hit> results_;
  size_t position_ = 0;
  uint64_t pattern_id_ = 0;
};

}  // namespace

std::string fts_terms_table_name(std::string_view index_name) {
  return "__quarn_internal_fts_terms_" + std::string(index_name);
}
std::string fts_docs_table_name(std::string_view index_name) {
  return "__quarn_internal_fts_docs_" + std::string(index_name);
}

bool is_fts_storage_table(std::string_view table) {
  return table.starts_with("__quarn_internal_fts_terms_") || table.starts_with("__quarn_internal_fts_docs_");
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
  return IndexMethodDefinition{.method_name = "fts",
                               .index_name = cfg.index_name,
                               .patterns = patterns,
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
