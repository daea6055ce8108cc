/*
 * Keeps two backing B-trees in step with a table of sparse vectors: an inverted index with one
 * entry per stored component of a row, and a statistics index with one row per component. SQL run
 * on the connection creates and drops them, and the open calls must set the cursors before insert
 * or delete_ will run. Both writes share one state machine whose place is kept in write_, so a
 * call that stops for I/O can be repeated and goes on from there.
 */
#include "quarn_core/index_method/vector_sparse_ivf_cursor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "quarn_core/index_method/open_index_cursor.h"
#include "quarn_core/key_info.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_core/storage/pager.h"
#include "quarn_parser/src/ast/name.h"

namespace quarn_core::index_method {

namespace {

using storage::BTreeKey;

std::string sql_name(std::string_view name) { return quarn_parser::ast::Name::bare(std::string(name)).as_ident(); }

// A real that is not a number is stored as NULL.
ValueRef real_or_null(double d) { return std::isnan(d) ? ValueRef() : ValueRef::real(d); }

// The record builder passes the values back as an untyped pointer, so N must be the exact size of
// the array handed over: 3 for an inverted key, 4 for a statistics row.
template <size_t N>
ValueRef value_at(const void* values, size_t i) {
  return (*static_cast<const std::array<ValueRef, N>*>(values))[i];
}

}  // namespace

// The sum is part of the inverted key, so a delete has to arrive at the same number as the insert
// did. Both add in stored order and in float precision: 16777216, 1 and 1 give 16777216 here,
// where doubles would give 16777218. With the start at -0.0, a vector without components sums to
// -0.0.
double sparse_vector_sum(const vector::Vector& v) {
  const vector::VectorSparse sp = v.as_f32_sparse();
  float sum = -0.0f;
  for (size_t i = 0; i < sp.values.size(); ++i) sum += sp.values[i];
  return static_cast<double>(sum);
}

VectorSparseInvertedIndexMethodCursor::VectorSparseInvertedIndexMethodCursor(IndexMethodConfiguration configuration)
    : cfg_(std::move(configuration)),
      inverted_name_(sparse_ivf_inverted_index_name(cfg_.index_name)),
      stats_name_(sparse_ivf_stats_index_name(cfg_.index_name)),
      params_(read_sparse_ivf_parameters(cfg_)) {}

Result<std::string> VectorSparseInvertedIndexMethodCursor::schema_prefix(IndexMethodConnection& connection,
                                                                         size_t db) const {
  // A database without a name is treated like main and gets no prefix; one called aux gives "aux."
  // in front of the index name.
  auto name = connection.database_name(db);
  if (!name || *name == "main") return std::string();
  return sql_name(*name) + ".";
}

io::IOStep<io::Unit> VectorSparseInvertedIndexMethodCursor::create(IndexMethodConnection& connection, size_t db) {
  const std::string prefix = QTRY(schema_prefix(connection, db));
  std::string columns;
  for (const auto& c : cfg_.columns) {
    if (!columns.empty()) columns += ", ";
    columns += sql_name(c.name);
  }
  const std::string table = sql_name(cfg_.table_name);
  // Both indexes are declared over the same table columns, though the entries written later have
  // their own layout: three values in one, four in the other.
  const std::array<std::string, 2> statements = {
      fmt::format("CREATE INDEX {}{} ON {} USING backing_btree ({})", prefix, sql_name(inverted_name_), table, columns),
      fmt::format("CREATE INDEX {}{} ON {} USING backing_btree ({})", prefix, sql_name(stats_name_), table, columns),
  };
  for (const auto& sql : statements) QTRY_VOID(connection.execute_internal(sql));
  return io::io_done();
}

io::IOStep<io::Unit> VectorSparseInvertedIndexMethodCursor::destroy(IndexMethodConnection& connection, size_t db) {
  // The cursors go first, so that this object holds none on a B-tree that the statements below
  // drop.
  inverted_.reset();
  stats_.reset();
  table_.reset();
  const std::string prefix = QTRY(schema_prefix(connection, db));
  // DROP TABLE takes the backing indexes with the table before it asks the
  // method: then there is nothing left to drop here.
  const std::array<std::string, 2> statements = {
      fmt::format("DROP INDEX IF EXISTS {}{}", prefix, sql_name(inverted_name_)),
      fmt::format("DROP INDEX IF EXISTS {}{}", prefix, sql_name(stats_name_)),
  };
  for (const auto& sql : statements) QTRY_VOID(connection.execute_internal(sql));
  return io::io_done();
}

Result<void> VectorSparseInvertedIndexMethodCursor::open_storage(IndexMethodConnection& connection, size_t db) {
  // The inverted index compares all three columns, the statistics index only the first. That way a
  // statistics row is matched by its component whatever its count and bounds are, and an update
  // can find the row it changes.
  static const std::array<KeyInfo, 3> kKey{};
  auto inverted = QTRY(open_index_cursor(connection, db, cfg_.table_name, inverted_name_, kKey));
  inverted->register_with_pager();
  inverted_ = std::move(inverted);
  auto stats = QTRY(open_index_cursor(connection, db, cfg_.table_name, stats_name_, std::span(kKey).first(1)));
  stats->register_with_pager();
  stats_ = std::move(stats);
  return {};
}

io::IOStep<io::Unit> VectorSparseInvertedIndexMethodCursor::open_write(IndexMethodConnection& connection, size_t db) {
  QTRY_VOID(open_storage(connection, db));
  return io::io_done();
}

io::IOStep<io::Unit> VectorSparseInvertedIndexMethodCursor::open_read(IndexMethodConnection& connection, size_t db) {
  QTRY_VOID(open_storage(connection, db));
  auto pager = QTRY(connection.pager(db));
  const auto root = connection.table_root_page(db, cfg_.table_name);
  if (!root) return Err(TolveError::internal(fmt::format("table {} not found", cfg_.table_name)));
  auto table = QTRY(storage::BTreeCursor::new_(std::move(pager), *root));
  table->register_with_pager();
  table_ = std::move(table);
  return io::io_done();
}

io::IOStep<io::Unit> VectorSparseInvertedIndexMethodCursor::insert(std::span<const Value> values) {
  if (!inverted_) return Err(TolveError::internal("inverted cursor must be opened"));
  if (!stats_) return Err(TolveError::internal("stats cursor must be opened"));
  return write(values, true);
}

io::IOStep<io::Unit> VectorSparseInvertedIndexMethodCursor::delete_(std::span<const Value> values) {
  if (!inverted_) return Err(TolveError::internal("cursor must be opened"));
  if (!stats_) return Err(TolveError::internal("stats cursor must be opened"));
  return write(values, false);
}

// Changes write_ only after the vector and the rowid have both passed their checks. The sum is
// computed once here, because every component's entry carries the sum of the whole vector.
Result<void> VectorSparseInvertedIndexMethodCursor::begin_row(std::span<const Value> values) {
  if (values.empty() || !values[0].is_blob()) return Err(TolveError::internal("first value must be sparse vector"));
  auto v = QTRY(vector::Vector::from_vec(values[0].as_blob()));
  if (v.vector_type != vector::VectorType::Float32Sparse) {
    return Err(TolveError::internal("first value must be sparse vector"));
  }
  if (values.size() < 2 || !values[1].is_integer()) return Err(TolveError::internal("second value must be i64 rowid"));
  write_.sum = sparse_vector_sum(v);
  write_.vector = std::move(v);
  write_.rowid = values[1].as_integer();
  write_.idx = 0;
  write_.key_len = 0;
  return {};
}

void VectorSparseInvertedIndexMethodCursor::reset_write() {
  WriteState& w = write_;
  w.step = WriteState::Step::Init;
  w.vector.reset();
  w.idx = 0;
  w.key_len = 0;
  w.record.invalidate();
}

Result<void> VectorSparseInvertedIndexMethodCursor::stats_row(const ComponentStat* old, uint32_t component,
                                                              float value, bool inserting) {
  const double v = static_cast<double>(value);
  std::array<ValueRef, 4> row;
  row[0] = ValueRef::integer(component);
  if (!old) {
    row[1] = ValueRef::integer(1);
    row[2] = row[3] = real_or_null(v);
  } else if (inserting) {
    row[1] = ValueRef::integer(old->cnt + 1);
    row[2] = real_or_null(std::fmin(v, old->min));
    row[3] = real_or_null(std::fmax(v, old->max));
  } else {
    row[1] = ValueRef::integer(old->cnt - 1);
    row[2] = real_or_null(old->min);
    row[3] = real_or_null(old->max);
  }
  return write_.record.assign_from_registers(row.size(), &value_at<4>, &row);
}

// The B-tree keeps an entry that sits in an interior page out of a leaf's
// reach: a seek for equality then answers TryAdvance, and the one step
// forward lands on it. Either way the entry is checked before it is taken,
// so that an index missing the entry never loses another one.
io::IOStep<io::Unit> VectorSparseInvertedIndexMethodCursor::write(std::span<const Value> values, bool inserting) {
  // Waiting for I/O does not count as a failure, so the state then stays as it is for the next
  // call.
  auto r = write_step(values, inserting);
  // A row that failed is abandoned: the next call starts a row afresh.
  if (!r) reset_write();
  return r;
}

// Finishes one component in both indexes before it starts the next. Components 3 and 7 with sum
// 3.75 and rowid 9 become the entries (3, 3.75, 9) and (7, 3.75, 9). The values are read only in
// Init; a repeated call works from what write_ holds.
io::IOStep<io::Unit> VectorSparseInvertedIndexMethodCursor::write_step(std::span<const Value> values, bool inserting) {
  using Step = WriteState::Step;
  WriteState& w = write_;
  for (;;) {
    switch (w.step) {
      case Step::Init:
        QTRY_VOID(begin_row(values));
        w.step = Step::Prepare;
        break;
      case Step::Prepare: {
        const vector::VectorSparse sp = w.vector->as_f32_sparse();
        // Reached when all components are done, or at once for a vector that stores none, which
        // leaves both indexes untouched.
        if (w.idx >= sp.idx.size()) {
          reset_write();
          return io::io_done();
        }
        w.key = {ValueRef::integer(sp.idx[w.idx]), real_or_null(w.sum), ValueRef::integer(w.rowid)};
        w.key_len = 3;
        QTRY_VOID(w.record.assign_from_registers(3, &value_at<3>, &w.key));
        w.step = Step::SeekInverted;
        break;
      }
      case Step::SeekInverted: {
        const SeekResult r = QTRY_IO(inverted_->seek_values(std::span(w.key).first(w.key_len), SeekOp::ge(true)));
        if (r == SeekResult::TryAdvance) {
          w.step = Step::NextInverted;
        } else if (r == SeekResult::Found || inserting) {
          // An insert goes on whether or not the seek found the entry, since a new one is normally
          // absent. A delete needs a match, because the insert wrote one entry for each component.
          w.step = Step::WriteInverted;
        } else {
          return Err(TolveError::corrupt("inverted index corrupted"));
        }
        break;
      }
      case Step::NextInverted: {
        (void)QTRY_IO(inverted_->next());
        const ImmutableRecord* rec = inverted_->has_record() ? QTRY_IO(inverted_->record()) : nullptr;
        // Comparing the serialized bytes with the record from Prepare makes component, sum and
        // rowid all count, and a NULL sum matches like any other value. The size check keeps
        // std::equal within both payloads.
        if (!rec || rec->get_payload().size() != w.record.get_payload().size() ||
            !std::equal(rec->get_payload().begin(), rec->get_payload().end(), w.record.get_payload().begin())) {
          return Err(TolveError::corrupt("inverted index corrupted"));
        }
        w.step = Step::WriteInverted;
        break;
      }
      case Step::WriteInverted: {
        if (inserting) {
          (void)QTRY_IO(inverted_->insert(BTreeKey::index(w.record)));
        } else {
          (void)QTRY_IO(inverted_->delete_entry());
        }
        // Statistics are searched by component alone, so the key shrinks to one value. The
        // inverted write is finished by now, which frees w.record for the statistics row.
        w.key[0] = ValueRef::integer(w.vector->as_f32_sparse().idx[w.idx]);
        w.key_len = 1;
        w.step = Step::SeekStats;
        break;
      }
      case Step::SeekStats: {
        const SeekResult r = QTRY_IO(stats_->seek_values(std::span(w.key).first(w.key_len), SeekOp::ge(true)));
        if (r == SeekResult::Found) {
          w.step = Step::ReadStats;
        } else if (r == SeekResult::TryAdvance) {
          w.step = Step::NextStats;
        } else if (inserting) {
          const vector::VectorSparse sp = w.vector->as_f32_sparse();
          // No row yet means this is the component's first vector: the count starts at 1 and both
          // bounds take its value.
          QTRY_VOID(stats_row(nullptr, sp.idx[w.idx], sp.values[w.idx], true));
          w.step = Step::UpdateStats;
        } else {
          return Err(TolveError::corrupt("stats index corrupted: can't find component row"));
        }
        break;
      }
      case Step::NextStats: {
        (void)QTRY_IO(stats_->next());
        const ImmutableRecord* rec = stats_->has_record() ? QTRY_IO(stats_->record()) : nullptr;
        const auto first = rec ? QTRY(rec->get_value_opt(0)) : std::nullopt;
        // Only the component can be compared, as the stored count and bounds are not known before
        // the row is read.
        if (!first || !first->is_integer() ||
            first->as_integer() != static_cast<int64_t>(w.vector->as_f32_sparse().idx[w.idx])) {
          return Err(TolveError::corrupt("stats index corrupted: can't find component row"));
        }
        w.step = Step::ReadStats;
        break;
      }
      case Step::ReadStats: {
        const ImmutableRecord* rec = QTRY_IO(stats_->record());
        const ComponentStat old = QTRY(parse_stat_row(rec, w.scratch));
        const vector::VectorSparse sp = w.vector->as_f32_sparse();
        QTRY_VOID(stats_row(&old, sp.idx[w.idx], sp.values[w.idx], inserting));
        w.step = Step::UpdateStats;
        break;
      }
      case Step::UpdateStats:
        (void)QTRY_IO(stats_->insert(BTreeKey::index(w.record)));
        // The index moves on only once the statistics write is complete, so a repeated call stays
        // on the same component and none is skipped.
        ++w.idx;
        w.key_len = 0;
        w.step = Step::Prepare;
        break;
    }
  }
}

}  // namespace quarn_core::index_method
