/*
 * Collects row changes for materialized views in two steps. view_feed finds out once per
 * instruction which views read the table and keeps the answer in the program state;
 * record_view_change completes a stored row from that feed and hands it to each view's state in
 * the connection's view_tx_states. A null feed means there is nothing to record.
 */
#include "quarn_core/vdbe/view_recording.h"

#include <algorithm>

#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/schema.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/program.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::vdbe {

Result<const ViewFeed*> view_feed(const Program& p, ProgramState& s, const void* insn, const std::string& table,
                                  size_t cursor_id) {
  if (table.empty()) return nullptr;
  std::vector<ViewFeed>& feeds = s.extras().view_feeds;
  // Feeds are found by instruction address. One without views is kept too, so the schema is not
  // searched again for each row.
  auto known = std::ranges::find(feeds, insn, &ViewFeed::insn);
  if (known == feeds.end()) {
    ViewFeed feed;
    feed.insn = insn;
    feed.table = util::normalize_ident(table);
    if (auto schema = p.connection->schema()) {
      // A view reading the table twice is listed twice; its changes go in once.
      for (auto& v : schema->get_dependent_materialized_views(feed.table)) {
        if (std::ranges::find(feed.views, v) == feed.views.end()) feed.views.push_back(std::move(v));
      }
      if (!feed.views.empty()) {
        auto found = schema->get_table(feed.table);
        const auto* bt = found ? found->btree() : nullptr;
        if (!bt) return Err(TolveError::internal("no table " + feed.table + " for its materialized views"));
        if (!(*bt)->has_rowid) {
          return Err(TolveError::parse("WITHOUT ROWID tables with dependent materialized views are not supported"));
        }
        feed.columns = (*bt)->columns.size();
        for (size_t i = 0; i < feed.columns; ++i) {
          if ((*bt)->columns[i].is_rowid_alias()) feed.rowid_alias = i;
        }
        const auto& cursors = p.prepared->cursor_ref;
        const auto* desc = cursor_id < cursors.size() ? std::get_if<CursorType::BTreeTable>(&cursors[cursor_id].type.v)
                                                      : nullptr;
        // Defaults are matched by position, so they are taken only if the cursor's table has as
        // many columns as the schema's; otherwise missing columns stay NULL.
        if (desc && desc->table && desc->table->columns.size() == feed.columns) {
          for (const auto& c : desc->table->columns) feed.defaults.push_back(c.default_value);
        }
      }
    }
    feeds.push_back(std::move(feed));
    known = feeds.end() - 1;
  }
  // The pointer leads into the feeds vector and holds until another instruction adds its feed.
  return known->views.empty() ? nullptr : &*known;
}

Result<void> record_view_change(const Program& p, const ViewFeed& feed, int64_t rowid, const ImmutableRecord& row,
                                bool inserted) {
  std::vector<Value> values = QTRY(record::values_owned(row.get_payload()));
  const size_t stored = values.size();
  // A record holding 2 of 4 columns gets NULL at positions 2 and 3, then their defaults; stored
  // values are left alone.
  values.resize(std::max(values.size(), feed.columns), Value::null());
  for (size_t i = stored; i < values.size() && i < feed.defaults.size(); ++i) {
    if (feed.defaults[i]) values[i] = *feed.defaults[i];
  }
  if (feed.rowid_alias && *feed.rowid_alias < values.size()) values[*feed.rowid_alias] = Value::integer(rowid);
  auto& states = p.connection->view_tx_states;
  for (size_t i = 0; i < feed.views.size(); ++i) {
    auto state = states.get_or_create(feed.views[i]);
    // The last view takes the values themselves, so three views cost two copies.
    std::vector<Value> copy = i + 1 == feed.views.size() ? std::move(values) : values;
    if (inserted) {
      state->insert(feed.table, rowid, std::move(copy));
    } else {
      state->remove(feed.table, rowid, std::move(copy));
    }
  }
  return {};
}

}  // namespace quarn_core::vdbe
