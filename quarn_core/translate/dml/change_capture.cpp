#include "quarn_core/translate/dml/change_capture.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema/sequence.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using vdbe::to_u16;

constexpr std::string_view kVersionTable = "quarn_cdc_version";
// 8 leaves the last inserted rowid alone, 16 the statement's change count.
constexpr uint8_t kCaptureInsertFlags = vdbe::InsertFlags::kSkipLastRowid | vdbe::InsertFlags::kSkipChangeCount;

// A built-in first, then an extension function of the same name.
Result<functions::Func> capture_function(const Resolver& r, std::string_view name, size_t args) {
  if (auto f = QTRY(functions::Func::resolve_function(name, args))) return std::move(*f);
  if (const auto* syms = r.symbol_table()) {
    if (auto ext = syms->resolve_function(name, args)) return functions::Func(ext);
  }
  return Err(TolveError::parse(fmt::format("no function {}", name)));
}

void emit_function(vdbe::ProgramBuilder& p, functions::Func f, size_t args, size_t start, size_t dest) {
  p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = start, .dest = dest,
                             .func = functions::FuncCtx{.func = std::move(f), .arg_count = args}});
}

void emit_constant(vdbe::ProgramBuilder& p, vdbe::Insn i) {
  p.emit_insn(std::move(i));
  p.mark_last_insn_constant();
}

// One value per stored column, in record order: the affinity letters of a
// row image ('A' for a STRICT table's ANY column).
std::string image_affinities(const std::vector<schema::Column>& columns, bool is_strict) {
  std::string out;
  for (const auto& c : columns) {
    if (!c.is_generated()) out += affinity_letter(c.affinity_with_strict(is_strict));
  }
  return out;
}

// The image of a row: its n values from `first` take their columns'
// affinities in place before the record is made, so that the image keeps a
// REAL column's whole values as reals (a record given the letters itself
// stores them as integers, as a table row does).
Result<void> emit_image_record(vdbe::ProgramBuilder& p, size_t first, size_t n, std::string affinities, size_t rec) {
  if (affinities.size() != n) return Err(TolveError::internal("a row image has an affinity per value"));
  if (affinities.find_first_not_of(affinity_letter(Affinity::Blob)) != std::string::npos) {
    p.emit_insn(insn::Affinity{.start_reg = first, .count = n, .affinities = std::move(affinities)});
  }
  p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(first)), .count = QTRY(to_u16(n)),
                               .dest_reg = QTRY(to_u16(rec)), .index_name = std::nullopt, .affinity_str = std::nullopt});
  return {};
}

// The new change id: the capture table's next rowid, or with a
// multi-version store the next value of its implicit AUTOINCREMENT
// sequence, which concurrent writers cannot hand out twice.
Result<void> emit_cdc_change_id(vdbe::ProgramBuilder& p, const Resolver& r, const CaptureCursor& cdc, size_t dest) {
  if (!p.capture_ids_from_sequence) {
    p.emit_insn(insn::NewRowid{.cursor = cdc.cursor, .rowid_reg = dest, .prev_largest_reg = 0});
    return {};
  }
  if (!p.capture) return Err(TolveError::internal("CDC change-id allocation requested without an active CDC config"));
  const std::string name = schema::autoincrement_sequence_name(cdc.table->name);
  const auto seq = r.schema().get_sequence(name);
  if (!seq) {
    return Err(TolveError::internal(
        fmt::format("missing implicit AUTOINCREMENT sequence for CDC table \"{}\"", p.capture->table)));
  }
  const size_t name_reg = p.alloc_register();
  p.emit_insn(insn::String8{.value = name, .dest = name_reg});
  return emit_disk_read_nextval(p, r.schema(), 0, *seq, dest, name_reg);
}

// The 9 values of a commit row from `b`, and its insert.
// Writes the `count` registers from `start` as one capture row under `key`,
// leaving the connection's last rowid and the statement's count alone.
Result<void> emit_capture_row(vdbe::ProgramBuilder& p, const CaptureCursor& cdc, size_t start, size_t count,
                              size_t key) {
  const size_t rec = p.alloc_register();
  p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(start)), .count = QTRY(to_u16(count)),
                               .dest_reg = QTRY(to_u16(rec)), .index_name = std::nullopt,
                               .affinity_str = std::nullopt});
  // A change id from NewRowid leaves the cursor where the row goes; one
  // from the sequence does not.
  uint8_t flags = kCaptureInsertFlags;
  if (p.capture_ids_from_sequence) flags |= vdbe::InsertFlags::kSeekBeforeWrite;
  p.emit_insn(insn::Insert{.cursor = cdc.cursor, .key_reg = key, .record_reg = rec,
                           .flag = vdbe::InsertFlags(flags), .table_name = ""});
  return {};
}

Result<void> emit_commit_row(vdbe::ProgramBuilder& p, const Resolver& r, const CaptureCursor& cdc) {
  const auto unixepoch = QTRY(capture_function(r, "unixepoch", 0));
  const auto txn_id = QTRY(capture_function(r, "conn_txn_id", 1));
  const size_t b = p.alloc_registers(9);
  emit_constant(p, insn::Null{.dest = b, .dest_end = std::nullopt});
  emit_function(p, unixepoch, 0, b + 1, b + 1);
  const size_t minus_one = p.alloc_register();
  p.emit_insn(insn::Integer{.value = -1, .dest = minus_one});
  emit_function(p, txn_id, 1, minus_one, b + 2);
  emit_constant(p, insn::Integer{.value = 2, .dest = b + 3});
  emit_constant(p, insn::Null{.dest = b + 4, .dest_end = b + 8});
  const size_t id = p.alloc_register();
  QTRY_VOID(emit_cdc_change_id(p, r, cdc, id));
  return emit_capture_row(p, cdc, b, 9, id);
}

}  // namespace

Result<void> emit_cdc_delete(vdbe::ProgramBuilder& p, const Resolver& r, const CaptureCursor& cdc,
                             const std::vector<schema::Column>& columns, size_t table_cursor, size_t rowid_reg,
                             bool is_strict, std::string_view table_name) {
  std::optional<size_t> before;
  if (capture_before_images(p)) before = QTRY(emit_cdc_full_record(p, columns, table_cursor, rowid_reg, is_strict));
  return emit_cdc_insns(p, r, CaptureChange::Delete, cdc, rowid_reg, before, std::nullopt, std::nullopt, table_name);
}

bool capture_before_images(const vdbe::ProgramBuilder& p) {
  return p.capture && (p.capture->mode == CdcMode::Before || p.capture->mode == CdcMode::Full);
}

bool capture_after_images(const vdbe::ProgramBuilder& p) {
  return p.capture && (p.capture->mode == CdcMode::After || p.capture->mode == CdcMode::Full);
}

bool capture_full(const vdbe::ProgramBuilder& p) { return p.capture && p.capture->mode == CdcMode::Full; }

Result<std::optional<CaptureCursor>> prepare_cdc_if_necessary(vdbe::ProgramBuilder& p, const schema::Schema& main,
                                                              std::optional<std::string_view> changed_table) {
  if (!p.capture) return std::optional<CaptureCursor>();
  const std::string& name = p.capture->table;
  // The capture tables' own rows are never captured.
  // Names compare as the catalog does: the capture table under any letter
  // case is the same table.
  if (changed_table && (quarn_common::eq_ignore_ascii_case(*changed_table, name) ||
                        quarn_common::eq_ignore_ascii_case(*changed_table, kVersionTable))) {
    return std::optional<CaptureCursor>();
  }
  auto table = main.get_btree_table(schema::Schema::normalize_table_lookup_name(name));
  if (!table) return Err(TolveError::parse(fmt::format("no such table: {}", name)));
  CaptureCursor out;
  out.table = std::move(table);
  out.cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(out.table)));
  p.emit_insn(insn::OpenWrite{.cursor_id = out.cursor,
                              .root_page = vdbe::RegisterOrLiteral::literal(out.table->root_page), .db = 0});
  return std::optional<CaptureCursor>(std::move(out));
}

Result<size_t> emit_cdc_full_record(vdbe::ProgramBuilder& p, const std::vector<schema::Column>& columns,
                                    size_t table_cursor, size_t rowid_reg, bool is_strict) {
  size_t n = 0;
  for (const auto& c : columns) n += c.is_generated() ? 0 : 1;
  const size_t rec = p.alloc_register();
  const size_t first = p.alloc_registers(n);
  size_t k = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].is_generated()) continue;
    if (columns[i].is_rowid_alias()) {
      p.emit_insn(insn::Copy{.src_reg = rowid_reg, .dst_reg = first + k, .extra_amount = 0});
    } else {
      QTRY_VOID(p.emit_column_or_rowid(table_cursor, i, first + k));
    }
    ++k;
  }
  QTRY_VOID(emit_image_record(p, first, n, image_affinities(columns, is_strict), rec));
  return rec;
}

Result<size_t> emit_cdc_patch_record(vdbe::ProgramBuilder& p, const schema::BTreeTable& t, size_t first_reg,
                                     size_t record_reg, size_t rowid_reg) {
  const auto alias = t.rowid_alias_column();
  if (!alias) return record_reg;
  const schema::ColumnLayout layout = schema::ColumnLayout::from_btree(t);
  const size_t rec = p.alloc_register();
  p.emit_insn(insn::Copy{.src_reg = rowid_reg, .dst_reg = first_reg + layout.physical(alias->first),
                         .extra_amount = 0});
  QTRY_VOID(emit_image_record(p, first_reg, layout.record_len(), image_affinities(t.columns, t.is_strict), rec));
  return rec;
}

Result<void> emit_cdc_insns(vdbe::ProgramBuilder& p, const Resolver& r, CaptureChange change,
                            const CaptureCursor& cdc, size_t rowid_reg, std::optional<size_t> before,
                            std::optional<size_t> after, std::optional<size_t> updates, std::string_view table_name) {
  if (!p.capture) return Err(TolveError::internal("cdc info not set"));
  const bool v2 = p.capture->version == CdcVersion::V2;
  const size_t count = v2 ? 9 : 8;
  const size_t b = p.alloc_registers(count);
  size_t at = b;
  emit_constant(p, insn::Null{.dest = at++, .dest_end = std::nullopt});
  emit_function(p, QTRY(capture_function(r, "unixepoch", 0)), 0, at, at);
  ++at;
  std::optional<size_t> key;
  if (v2) {
    // Every change row of a transaction carries the change id of its
    // first one.
    const auto txn_id = QTRY(capture_function(r, "conn_txn_id", 1));
    key = p.alloc_register();
    QTRY_VOID(emit_cdc_change_id(p, r, cdc, *key));
    emit_function(p, txn_id, 1, *key, at++);
  }
  emit_constant(p, insn::Integer{.value = static_cast<int64_t>(change), .dest = at++});
  emit_constant(p, insn::String8{.value = std::string(table_name), .dest = at++});
  p.emit_insn(insn::Copy{.src_reg = rowid_reg, .dst_reg = at++, .extra_amount = 0});
  for (const auto& image : {before, after, updates}) {
    if (image) {
      p.emit_insn(insn::Copy{.src_reg = *image, .dst_reg = at, .extra_amount = 0});
    } else {
      emit_constant(p, insn::Null{.dest = at, .dest_end = std::nullopt});
    }
    ++at;
  }
  if (!key) {
    key = p.alloc_register();
    QTRY_VOID(emit_cdc_change_id(p, r, cdc, *key));
  }
  return emit_capture_row(p, cdc, b, count, *key);
}

Result<void> emit_cdc_commit_insns(vdbe::ProgramBuilder& p, const Resolver& r, const CaptureCursor& cdc) {
  return emit_commit_row(p, r, cdc);
}

Result<void> emit_cdc_autocommit_commit(vdbe::ProgramBuilder& p, const Resolver& r, const CaptureCursor& cdc) {
  // A trigger body or a foreign-key action runs inside its statement,
  // whose own end writes the one commit row.
  if (!p.capture || p.capture->version == CdcVersion::V1 || p.capture_commit_emitted ||
      p.has_flag(vdbe::ProgramBuilder::kIsSubprogram)) {
    return {};
  }
  p.capture_commit_emitted = true;
  const auto is_autocommit = QTRY(capture_function(r, "is_autocommit", 0));
  const size_t reg = p.alloc_register();
  emit_function(p, is_autocommit, 0, reg, reg);
  const vdbe::BranchOffset skip = p.allocate_label();
  p.emit_insn(insn::IfNot{.reg = reg, .target_pc = skip, .jump_if_null = true});
  QTRY_VOID(emit_commit_row(p, r, cdc));
  return p.preassign_label_to_next_insn(skip);
}

}  // namespace quarn_core::translate
