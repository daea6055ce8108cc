// The log record of a commit: the transaction's write set turned into the
// operations of one frame. Schema-table rows go first (a replay must know a
// table before its rows), then every other row, then the header; what the
// transaction both made and unmade leaves nothing behind.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "quarn_core/log.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/mvcc/database/commit.h"
#include "quarn_core/mvcc/persistent_storage/log_operation.h"
#include "quarn_core/mvcc/portable_logical.h"

namespace quarn_core::mvcc::database {

namespace {

constexpr int64_t kSchemaTable = -1;

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The root page of a schema row that describes a B-tree: type exactly
// "table" or "index" and a non-zero integer root page.
Result<std::optional<int64_t>> schema_btree_root(const RowVersion& v) {
  if (!v.row.data_view()) return std::nullopt;
  const auto rec = std::span<const uint8_t>(*v.row.data_view());
  auto type = QTRY(record::value_opt(rec, 0));
  auto root = QTRY(record::value_opt(rec, 3));
  if (!type || !root || !type->is_text() || !root->is_integer()) return std::nullopt;
  if (type->as_text() != "table" && type->as_text() != "index") return std::nullopt;
  if (root->as_integer() == 0) return std::nullopt;
  return root->as_integer();
}

Result<MVTableId> table_id_of_root(const MvStore& store, int64_t root) {
  if (root < 0) return MVTableId{root};
  return store.get_table_id_from_root_page(root);
}

// The root page a table id's name is looked up by: its B-tree's, else the
// id itself.
int64_t lookup_root(const MvStore& store, int64_t id) {
  if (auto r = store.current_root_page(MVTableId{id})) return static_cast<int64_t>(*r);
  return id;
}

std::optional<std::string> name_for_root(const MvStore& store, const CommitHost& host, int64_t root) {
  if (auto n = host.table_name_for_rootpage(root)) return n;
  return store.table_name_for_rootpage_in_mvcc_schema(root);
}

// The portable form of a deleted row: the schema row whole, a user table's
// row by its primary key and rowid.
Result<std::vector<uint8_t>> delete_extension(const MvStore& store, const CommitHost& host, const RowID& id,
                                              const RowVersion& copy, MVTableId original) {
  if (id.row_id.index() != 0 || copy.end.is_none()) return std::vector<uint8_t>{};
  const int64_t rowid = std::get<0>(id.row_id);
  if (original.value == kSchemaTable) {
    if (!copy.row.data_view()) return Err(TolveError::internal("a deleted schema row carries its record"));
    return encode_delete_portable_extension(std::span<const uint8_t>(*copy.row.data_view()), std::nullopt, rowid);
  }
  const auto name = name_for_root(store, host, lookup_root(store, original.value));
  if (!name || !is_portable_logical_name(*name)) return std::vector<uint8_t>{};
  const auto shape = host.ordinary_table(*name);
  if (!shape) return std::vector<uint8_t>{};
  std::vector<ValueRef> stored;
  if (copy.row.data_view()) QTRY_VOID(record::values_into(std::span<const uint8_t>(*copy.row.data_view()), stored));
  std::vector<Value> key;
  for (const std::string& pk : shape->primary_key) {
    auto col = std::ranges::find_if(shape->columns, [&](const std::string& c) { return ascii_iequals(c, pk); });
    if (col == shape->columns.end())
      return Err(TolveError::internal("primary key column " + pk + " not found for table " + *name));
    const size_t pos = static_cast<size_t>(col - shape->columns.begin());
    if (shape->rowid_alias == pos) {
      key.push_back(Value::integer(rowid));
    } else if (pos < stored.size()) {
      key.push_back(stored[pos].to_owned());
    } else {
      return Err(TolveError::corrupt("DELETE_TABLE record for " + *name + " missing primary key column " + pk));
    }
  }
  std::optional<std::vector<uint8_t>> pk_record;
  if (!key.empty()) pk_record = QTRY(record::serialize(std::span<const Value>(key)));
  return encode_delete_portable_extension(
      std::nullopt, pk_record ? std::optional<std::span<const uint8_t>>(*pk_record) : std::nullopt, rowid);
}

struct SchemaEffects {
  std::set<MVTableId> dropped;    // tables whose rows the log leaves out
  std::set<MVTableId> transient;  // created and dropped by the transaction
};

// Reads the schema-table rows of the write set: which B-trees existed
// before, which the transaction ended, made and unmade, or kept.
Result<SchemaEffects> schema_effects(const MvStore& store, const std::vector<std::pair<RowID, SharedVersionChain>>& chains,
                                     PackedTs mine) {
  std::set<int64_t> pre_existing, deleted, transient_roots, kept;
  for (const auto& [id, chain] : chains) {
    if (id.table_id.value != kSchemaTable) continue;
    std::shared_lock lock(chain->lock);
    for (const RowVersion& v : chain->versions) {
      auto root = QTRY(schema_btree_root(v));
      if (!root) continue;
      const bool created = v.begin == mine;
      const bool ended = v.end == mine;
      if (!created) pre_existing.insert(*root);
      if (ended) {
        deleted.insert(*root);
        if (created && !v.btree_resident()) transient_roots.insert(*root);
      } else {
        kept.insert(*root);
      }
    }
  }
  SchemaEffects e;
  for (int64_t r : deleted)
    if (!kept.contains(r)) e.dropped.insert(QTRY(table_id_of_root(store, r)));
  for (int64_t r : transient_roots)
    if (!pre_existing.contains(r) && !kept.contains(r)) e.transient.insert(QTRY(table_id_of_root(store, r)));
  return e;
}

// Names for the table ids of a record, and the connection's metadata, so
// that the frame can be read outside this database.
Result<void> populate_portable_changes(const MvStore& store, const CommitHost& host, LogRecord& record) {
  record.portable_changes_enabled = true;
  PortableLogicalBuilder builder;
  auto meta = host.log_meta_snapshot();
  std::ranges::sort(meta, [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : meta) builder.add_metadata(k, v);

  const auto body = std::span<const uint8_t>(record.buf).subspan(persistent_storage::kLogRecordPrefix);
  const auto ops =
      QTRY(persistent_storage::parse_ops_from_plaintext(body, body.size(), record.op_count, record.tx_timestamp));
  struct Touched {
    std::optional<PortableSchemaRow> old_row;
    std::optional<PortableSchemaRow> new_row;
  };
  std::map<int64_t, Touched> touched;
  std::vector<int64_t> data_tables;
  for (const auto& op : ops) {
    if (const auto* up = std::get_if<persistent_storage::ParsedOp::UpsertTableRow>(&op.op)) {
      if (up->table_id != kSchemaTable) {
        data_tables.push_back(up->table_id);
        continue;
      }
      auto row = QTRY(portable_schema_row_from_record(up->record));
      if (is_portable_schema_row(row)) record.portable_changes_required = true;
      touched[up->rowid].new_row = std::move(row);
    } else if (const auto* del = std::get_if<persistent_storage::ParsedOp::DeleteTableRow>(&op.op)) {
      if (del->table_id != kSchemaTable) {
        data_tables.push_back(del->table_id);
        continue;
      }
      if (del->record.empty()) return Err(TolveError::corrupt("sqlite_schema DELETE_TABLE missing old record"));
      auto row = QTRY(portable_schema_row_from_record(del->record));
      if (is_portable_schema_row(row)) record.portable_changes_required = true;
      touched[del->rowid].old_row = std::move(row);
    }
  }
  std::map<int64_t, std::string> mapped;
  for (const auto& [rowid, t] : touched) {
    for (const auto* row : {&t.old_row, &t.new_row}) {
      if (!*row) continue;
      const PortableSchemaRow& r = **row;
      if (ascii_iequals(r.type, "table") && r.rootpage != 0 && is_portable_schema_row(r))
        mapped[-std::abs(r.rootpage)] = r.name;
    }
  }
  for (const int64_t t : data_tables) {
    if (mapped.contains(t)) continue;
    const int64_t root = lookup_root(store, t);
    if (root != 0) {
      if (auto m = mapped.find(-std::abs(root)); m != mapped.end()) {
        mapped[t] = m->second;
        continue;
      }
    }
    auto name = name_for_root(store, host, root);
    if (!name) return Err(TolveError::internal("portable changes cannot resolve user data table id " + std::to_string(t)));
    mapped[-std::abs(root)] = *name;
    mapped[t] = *name;
  }
  for (const auto& [id, name] : mapped) {
    if (is_portable_logical_name(name)) (void)builder.add_object_map(name, id);
  }
  record.portable_changes = builder.finish();
  return {};
}

}  // namespace

CommitStateMachine::Step CommitStateMachine::step_build_log_record() {
  auto& ctx = std::get<BuildLogRecordCtx>(state_);
  if (!record_) return Err(TolveError::internal("BuildLogRecord without a log record"));
  const auto entry = QTRY(lookup(false));
  const Transaction& tx = entry->value();
  // Read on the connection's thread, the write set's only writer: no lock.
  const auto& chains = tx.write_set.chains;
  const PackedTs mine = QTRY(PackedTs::pack(TxTimestampOrID::tx_id(tx_id_)));
  const PackedTs stamp = QTRY(PackedTs::pack(TxTimestampOrID::timestamp(ctx.end_ts)));

  // Which tables this transaction dropped, and which it both created and
  // dropped. Only schema rows tell: a commit of plain rows (nearly all of
  // them) builds no sets.
  const bool schema_rows =
      std::ranges::any_of(chains, [](const auto& c) { return c.first.table_id.value == kSchemaTable; });
  std::optional<SchemaEffects> effects;
  if (schema_rows) effects = QTRY(schema_effects(*store_, chains, mine));

  // Without schema rows the first pass has nothing to do: the rows' pass
  // starts in this step.
  if (ctx.schema_process && !schema_rows) {
    ctx.schema_process = false;
    ctx.cursor = 0;
  }
  const bool portable = host_->portable_changes_enabled();
  const size_t stop = std::min(chains.size(), ctx.cursor + kLogRecordBatch);
  // A chain gives one or two operations (an update: the old row's end, the
  // new one), each a version of the chain with the begin the log gives it
  // and whether it ends there. The slots are reused from chain to chain,
  // and from commit to commit of the thread.
  struct Planned {
    const RowVersion* version;
    PackedTs begin;
    bool ended;
  };
  thread_local std::vector<Planned> t_planned;
  auto& planned = t_planned;
  // Portable changes describe a deleted row from a copy of its version,
  // made after the chain's lock is given back (naming its table reads the
  // catalog); emptied on the way out, as they hold rows.
  thread_local std::vector<RowVersion> t_copies;
  auto& copies = t_copies;
  struct Emptied {
    std::vector<RowVersion>& v;
    ~Emptied() { v.clear(); }
  } emptied{copies};
  // Most commits write one table: its root page is looked up once.
  std::optional<MVTableId> root_of;
  std::optional<uint64_t> root;
  for (; ctx.cursor < stop; ++ctx.cursor) {
    const auto& [id, chain] = chains[ctx.cursor];
    if ((id.table_id.value == kSchemaTable) != ctx.schema_process) continue;
    const MVTableId tid = id.table_id;
    if (effects && effects->transient.contains(tid)) continue;
    const bool dropped = effects && effects->dropped.contains(tid);
    // The log names a table by its B-tree root page once it has one.
    if (root_of != tid) {
      root = store_->current_root_page(tid);
      root_of = tid;
    }
    RowID logged = id;
    if (root) logged.table_id = MVTableId{-static_cast<int64_t>(*root)};
    planned.clear();
    copies.clear();
    std::shared_lock lock(chain->lock);
    const auto& versions = chain->versions;
    // A row of the B-tree this transaction ended: a version it made and
    // unmade over it still has to reach the log.
    const bool resident_ended_here = std::ranges::any_of(
        versions, [&](const RowVersion& w) { return w.begin != mine && w.end == mine && w.btree_resident(); });
    for (const RowVersion& v : versions) {
      const bool created = v.begin == mine;
      const bool ended = v.end == mine;
      if (!created && !ended) continue;
      if (created && !ended && dropped) continue;
      if (created && ended && !(v.btree_resident() && !resident_ended_here)) continue;
      const Planned p{&v, created ? stamp : v.begin, ended};
      if (!planned.empty()) {
        const Planned& prev = planned.back();
        const bool prev_resident_delete = prev.version->btree_resident() && prev.ended;
        if (prev.begin == p.begin && p.begin == stamp && !prev_resident_delete) {
          planned.back() = p;
          continue;
        }
      }
      planned.push_back(p);
    }
    if (!portable) {
      // The versions are read in place, under the chain's lock: nothing
      // but the record's buffer is touched meanwhile.
      for (const Planned& p : planned)
        QTRY_VOID(store_->storage->serialize_row_version(*record_, logged, *p.version, p.ended, {}));
      continue;
    }
    for (const Planned& p : planned) {
      RowVersion copy = *p.version;
      copy.begin = p.begin;
      copy.end = p.ended ? stamp : PackedTs::none();
      copies.push_back(std::move(copy));
    }
    lock.unlock();
    for (const RowVersion& copy : copies) {
      const std::vector<uint8_t> ext = QTRY(delete_extension(*store_, *host_, logged, copy, tid));
      QTRY_VOID(store_->storage->serialize_row_version(*record_, logged, copy, !copy.end.is_none(), ext));
    }
  }
  if (ctx.cursor < chains.size()) return cont_step();
  if (ctx.schema_process) {
    ctx.schema_process = false;
    ctx.cursor = 0;
    return cont_step();
  }
  if (ctx.pending_header) {
    ctx.pending_header = false;
    QTRY_VOID(store_->storage->serialize_database_header(*record_, std::span<const uint8_t, 100>(header_)));
  }
  const uint64_t end_ts = ctx.end_ts;
  LogRecord& record = *record_;
  if (portable) QTRY_VOID(populate_portable_changes(*store_, *host_, record));
  QTRACE("prepared_log_record(tx_id={})", tx_id_);
  if (record.op_count == 0) {
    if (record.has_header) return Err(TolveError::internal("header shouldn't have been written"));
    if (store_->exclusive_tx.load(std::memory_order_acquire) == tx_id_)
      QTRY_VOID(store_->unlock_commit_lock_if_held(tx));
    record_.reset();
    state_ = commit_state::CommitEnd{end_ts};
    return go_on();
  }
  state_ = commit_state::BeginCommitLogicalLog{end_ts};
  return go_on();
}

}  // namespace quarn_core::mvcc::database
