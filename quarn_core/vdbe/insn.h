#pragma once
// Insn: one instruction of the bytecode machine. One variant per
// instruction, 205 of them; the variant's index is its instruction number,
// which is also its slot in the interpreter's handler table, so the order of
// the list below is fixed.
//
// Each instruction is declared once, as a field list
// (QUARN_INSN_FIELDS_<Name>), and the list QUARN_INSN_LIST names them in
// number order. From these the structs, their debug rendering and their
// names are generated, so an operand is added in exactly one place.
//
// Operands that are large and rare (hash-join parameters, catalog objects)
// sit behind shared pointers to immutable objects; everything else is
// inline. An instruction whose struct outgrows the inline room of an Insn
// is kept out of line, behind a pointer the Insn owns: the few large
// instructions pay one allocation so that every program stays dense.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <new>
#include <type_traits>
#include <variant>
#include <vector>

#include "quarn_core/affinity.h"
#include "quarn_core/collation.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/key_info.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"
#include "quarn_core/vdbe/insn_operands.h"
#include "quarn_common/resolve_type.h"

namespace quarn_parser::ast {
struct ColumnDefinition;
}
namespace quarn_core::storage {
struct CheckpointMode;
}
// Catalog objects an instruction may carry; only shared, never looked into
// by the interpreter core.
namespace quarn_core::schema {
class BTreeTable;
class Index;
class Column;
struct CheckConstraint;
struct ForeignKey;
}  // namespace quarn_core::schema

namespace quarn_core::vdbe {

// Names that the instruction structs would otherwise shadow.
using AffinityKind = ::quarn_core::Affinity;
using SchemaColumn = ::quarn_core::schema::Column;
using SchemaCheck = ::quarn_core::schema::CheckConstraint;
using SchemaForeignKey = ::quarn_core::schema::ForeignKey;
using SchemaIndex = ::quarn_core::schema::Index;
using SchemaTable = ::quarn_core::schema::BTreeTable;
using ResolveType = ::quarn_common::ResolveType;
using Bytes = std::vector<uint8_t>;
using SharedText = std::shared_ptr<const std::string>;
using SharedTextList = std::shared_ptr<const std::vector<std::string>>;
using SortKeySpec = std::tuple<SortOrder, std::optional<CollationSeq>, std::optional<NullsOrder>>;
using ViewCursor = std::pair<std::string, size_t>;

// A register number narrowed for the 16-bit operands. A number above
// 65,535 is refused (a build error), never truncated.
Result<uint16_t> to_u16(size_t reg);

// clang-format off
#define QUARN_INSN_FIELDS_Init(F) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_Null(F) F(Num32, dest) F(std::optional<Num32>, dest_end)
#define QUARN_INSN_FIELDS_BeginSubrtn(F) F(Num32, dest) F(std::optional<Num32>, dest_end)
#define QUARN_INSN_FIELDS_NullRow(F) F(Num32, cursor_id)
#define QUARN_INSN_FIELDS_Add(F) F(Num32, lhs) F(Num32, rhs) F(Num32, dest)
#define QUARN_INSN_FIELDS_Subtract(F) F(Num32, lhs) F(Num32, rhs) F(Num32, dest)
#define QUARN_INSN_FIELDS_Multiply(F) F(Num32, lhs) F(Num32, rhs) F(Num32, dest)
#define QUARN_INSN_FIELDS_MemMax(F) F(Num32, dest_reg) F(Num32, src_reg)
#define QUARN_INSN_FIELDS_Divide(F) F(Num32, lhs) F(Num32, rhs) F(Num32, dest)
#define QUARN_INSN_FIELDS_Compare(F) F(Num32, start_reg_a) F(Num32, start_reg_b) F(Num32, count) F(std::vector<KeyInfo>, key_info)
#define QUARN_INSN_FIELDS_BitAnd(F) F(Num32, lhs) F(Num32, rhs) F(Num32, dest)
#define QUARN_INSN_FIELDS_BitOr(F) F(Num32, lhs) F(Num32, rhs) F(Num32, dest)
#define QUARN_INSN_FIELDS_BitNot(F) F(Num32, reg) F(Num32, dest)
#define QUARN_INSN_FIELDS_Checkpoint(F) F(Num32, database) F(std::shared_ptr<const storage::CheckpointMode>, checkpoint_mode) F(Num32, dest)
#define QUARN_INSN_FIELDS_Remainder(F) F(Num32, lhs) F(Num32, rhs) F(Num32, dest)
#define QUARN_INSN_FIELDS_Jump(F) F(BranchOffset, target_pc_lt) F(BranchOffset, target_pc_eq) F(BranchOffset, target_pc_gt)
#define QUARN_INSN_FIELDS_Move(F) F(Num32, source_reg) F(Num32, dest_reg) F(Num32, count)
#define QUARN_INSN_FIELDS_IfPos(F) F(Num32, reg) F(BranchOffset, target_pc) F(size_t, decrement_by)
#define QUARN_INSN_FIELDS_NotNull(F) F(Num32, reg) F(BranchOffset, target_pc)
#define QUARN_INSN_CMP_FIELDS(F) F(Num32, lhs) F(Num32, rhs) F(BranchOffset, target_pc) F(CmpInsFlags, flags) F(std::optional<CollationSeq>, collation)
#define QUARN_INSN_FIELDS_Eq(F) QUARN_INSN_CMP_FIELDS(F)
#define QUARN_INSN_FIELDS_Filter(F) F(Num32, cursor_id) F(BranchOffset, target_pc) F(Num32, key_reg) F(Num32, num_keys)
#define QUARN_INSN_FIELDS_FilterAdd(F) F(Num32, cursor_id) F(Num32, key_reg) F(Num32, num_keys)
#define QUARN_INSN_FIELDS_Ne(F) QUARN_INSN_CMP_FIELDS(F)
#define QUARN_INSN_FIELDS_Lt(F) QUARN_INSN_CMP_FIELDS(F)
#define QUARN_INSN_FIELDS_Le(F) QUARN_INSN_CMP_FIELDS(F)
#define QUARN_INSN_FIELDS_Gt(F) QUARN_INSN_CMP_FIELDS(F)
#define QUARN_INSN_FIELDS_Ge(F) QUARN_INSN_CMP_FIELDS(F)
#define QUARN_INSN_FIELDS_If(F) F(Num32, reg) F(BranchOffset, target_pc) F(bool, jump_if_null)
#define QUARN_INSN_FIELDS_IfNot(F) F(Num32, reg) F(BranchOffset, target_pc) F(bool, jump_if_null)
#define QUARN_INSN_FIELDS_OpenRead(F) F(Num32, cursor_id) F(int64_t, root_page) F(Num32, db)
#define QUARN_INSN_FIELDS_VOpen(F) F(Num32, cursor_id)
#define QUARN_INSN_FIELDS_VCreate(F) F(Num32, module_name) F(Num32, table_name) F(std::optional<Num32>, args_reg)
#define QUARN_INSN_FIELDS_VFilter(F) F(Num32, cursor_id) F(BranchOffset, pc_if_empty) F(Num32, arg_count) F(Num32, args_reg) F(std::optional<Num32>, idx_str) F(size_t, idx_num)
#define QUARN_INSN_FIELDS_VColumn(F) F(Num32, cursor_id) F(Num32, column) F(Num32, dest)
#define QUARN_INSN_FIELDS_VUpdate(F) F(Num32, cursor_id) F(Num32, arg_count) F(Num32, start_reg) F(uint16_t, conflict_action)
#define QUARN_INSN_FIELDS_VNext(F) F(Num32, cursor_id) F(BranchOffset, pc_if_next)
#define QUARN_INSN_FIELDS_VDestroy(F) F(std::string, table_name) F(Num32, db)
#define QUARN_INSN_FIELDS_VBegin(F) F(Num32, cursor_id)
#define QUARN_INSN_FIELDS_VRename(F) F(Num32, cursor_id) F(Num32, new_name_reg)
#define QUARN_INSN_FIELDS_OpenPseudo(F) F(Num32, cursor_id) F(Num32, content_reg) F(Num32, num_fields)
#define QUARN_INSN_FIELDS_Rewind(F) F(Num32, cursor_id) F(BranchOffset, pc_if_empty)
#define QUARN_INSN_FIELDS_Last(F) F(Num32, cursor_id) F(BranchOffset, pc_if_empty)
// Column with null_only: its one reader looks only at whether the value is
// NULL (count(x), x IS NULL), so a text or blob is not copied out and the
// register holds 1 in its place. With lent: its one reader is the next
// instruction (a LIKE's subject), run before the cursor moves, so a text
// read in place may be shown from the page's bytes instead of copied; the
// register is read by nothing else, and after the cursor moves by nothing.
#define QUARN_INSN_FIELDS_Column(F) F(Num32, cursor_id) F(Num32, column) F(Num32, dest) F(OptionalBox<Value>, default_) F(bool, null_only) F(bool, lent)
#define QUARN_INSN_FIELDS_ColumnHasField(F) F(Num32, cursor_id) F(Num32, column) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_TypeCheck(F) F(Num32, start_reg) F(Num32, count) F(bool, check_generated) F(std::shared_ptr<const SchemaTable>, table_reference)
#define QUARN_INSN_FIELDS_ArrayEncode(F) F(Num32, reg) F(AffinityKind, element_affinity) F(SharedText, element_type) F(SharedText, table_name) F(SharedText, col_name)
#define QUARN_INSN_FIELDS_ArrayDecode(F) F(Num32, reg)
#define QUARN_INSN_FIELDS_ArrayElement(F) F(Num32, array_reg) F(Num32, index_reg) F(Num32, dest)
#define QUARN_INSN_FIELDS_ArrayLength(F) F(Num32, reg) F(Num32, dest)
#define QUARN_INSN_FIELDS_MakeArray(F) F(Num32, start_reg) F(Num32, count) F(Num32, dest)
#define QUARN_INSN_FIELDS_MakeArrayDynamic(F) F(Num32, start_reg) F(Num32, count_reg) F(Num32, dest)
#define QUARN_INSN_FIELDS_StructField(F) F(Num32, src_reg) F(Num32, field_index) F(Num32, dest)
#define QUARN_INSN_FIELDS_UnionPack(F) F(uint8_t, tag_index) F(Num32, value_reg) F(Num32, dest)
#define QUARN_INSN_FIELDS_UnionTag(F) F(Num32, src_reg) F(Num32, dest) F(SharedTextList, tag_names)
#define QUARN_INSN_FIELDS_UnionExtract(F) F(Num32, src_reg) F(uint8_t, expected_tag) F(Num32, dest)
#define QUARN_INSN_FIELDS_RegCopyOffset(F) F(Num32, src) F(Num32, base) F(Num32, offset_reg)
#define QUARN_INSN_FIELDS_ArrayConcat(F) F(Num32, lhs) F(Num32, rhs) F(Num32, dest)
#define QUARN_INSN_FIELDS_ArraySetElement(F) F(Num32, array_reg) F(Num32, index_reg) F(Num32, value_reg) F(Num32, dest)
#define QUARN_INSN_FIELDS_ArraySlice(F) F(Num32, array_reg) F(Num32, start_reg) F(Num32, end_reg) F(Num32, dest)
#define QUARN_INSN_FIELDS_MakeRecord(F) F(uint16_t, start_reg) F(uint16_t, count) F(uint16_t, dest_reg) F(OptionalText, index_name) F(OptionalText, affinity_str)
#define QUARN_INSN_FIELDS_ResultRow(F) F(Num32, start_reg) F(Num32, count)
#define QUARN_INSN_FIELDS_Next(F) F(Num32, cursor_id) F(BranchOffset, pc_if_next)
#define QUARN_INSN_FIELDS_Prev(F) F(Num32, cursor_id) F(BranchOffset, pc_if_prev)
#define QUARN_INSN_FIELDS_Halt(F) F(Num32, err_code) F(HaltText, description) F(std::optional<ResolveType>, on_error) F(std::optional<Num32>, description_reg)
#define QUARN_INSN_FIELDS_HaltIfNull(F) F(Num32, target_reg) F(HaltText, description) F(Num32, err_code)
#define QUARN_INSN_FIELDS_Transaction(F) F(Num32, db) F(TransactionMode, tx_mode) F(uint32_t, schema_cookie)
#define QUARN_INSN_FIELDS_AutoCommit(F) F(bool, auto_commit) F(bool, rollback)
#define QUARN_INSN_FIELDS_Savepoint(F) F(SavepointOp, op) F(std::string, name)
#define QUARN_INSN_FIELDS_Goto(F) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_Gosub(F) F(BranchOffset, target_pc) F(Num32, return_reg)
#define QUARN_INSN_FIELDS_Return(F) F(Num32, return_reg) F(bool, can_fallthrough)
#define QUARN_INSN_FIELDS_Program(F) F(std::vector<size_t>, param_registers) F(Subprogram, program) F(BranchOffset, ignore_jump_target)
#define QUARN_INSN_FIELDS_ResetCount(F)
#define QUARN_INSN_FIELDS_Integer(F) F(int64_t, value) F(Num32, dest)
#define QUARN_INSN_FIELDS_Real(F) F(double, value) F(Num32, dest)
#define QUARN_INSN_FIELDS_RealAffinity(F) F(Num32, register_)
#define QUARN_INSN_FIELDS_String8(F) F(InsnText, value) F(Num32, dest)
#define QUARN_INSN_FIELDS_Blob(F) F(Bytes, value) F(Num32, dest)
#define QUARN_INSN_FIELDS_RowData(F) F(Num32, cursor_id) F(Num32, dest)
#define QUARN_INSN_FIELDS_RowId(F) F(Num32, cursor_id) F(Num32, dest)
#define QUARN_INSN_FIELDS_IdxRowId(F) F(Num32, cursor_id) F(Num32, dest)
#define QUARN_INSN_FIELDS_SeekRowid(F) F(Num32, cursor_id) F(Num32, src_reg) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_SeekEnd(F) F(Num32, cursor_id)
#define QUARN_INSN_FIELDS_DeferredSeek(F) F(Num32, index_cursor_id) F(Num32, table_cursor_id)
#define QUARN_INSN_FIELDS_SeekGE(F) F(bool, is_index) F(bool, eq_only) F(Num32, cursor_id) F(Num32, start_reg) F(Num32, num_regs) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_SeekGT(F) F(bool, is_index) F(Num32, cursor_id) F(Num32, start_reg) F(Num32, num_regs) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_IdxInsert(F) F(Num32, cursor_id) F(Num32, record_reg) F(std::optional<Num32>, unpacked_start) F(std::optional<uint16_t>, unpacked_count) F(IdxInsertFlags, flags)
#define QUARN_INSN_FIELDS_SeekLE(F) F(bool, is_index) F(bool, eq_only) F(Num32, cursor_id) F(Num32, start_reg) F(Num32, num_regs) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_SeekLT(F) F(bool, is_index) F(Num32, cursor_id) F(Num32, start_reg) F(Num32, num_regs) F(BranchOffset, target_pc)
#define QUARN_INSN_IDX_CMP_FIELDS(F) F(Num32, cursor_id) F(Num32, start_reg) F(Num32, num_regs) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_IdxGE(F) QUARN_INSN_IDX_CMP_FIELDS(F)
#define QUARN_INSN_FIELDS_IdxGT(F) QUARN_INSN_IDX_CMP_FIELDS(F)
#define QUARN_INSN_FIELDS_IdxLE(F) QUARN_INSN_IDX_CMP_FIELDS(F)
#define QUARN_INSN_FIELDS_IdxLT(F) QUARN_INSN_IDX_CMP_FIELDS(F)
#define QUARN_INSN_FIELDS_DecrJumpZero(F) F(Num32, reg) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_AggStep(F) F(Num32, acc_reg) F(Num32, col) F(Num32, delimiter) F(functions::AccumulatorFunc, func) F(std::optional<SortComparatorType>, comparator)
#define QUARN_INSN_FIELDS_AggFinal(F) F(Num32, register_) F(functions::AccumulatorFunc, func)
#define QUARN_INSN_FIELDS_AggValue(F) F(Num32, acc_reg) F(Num32, dest_reg) F(functions::AccumulatorFunc, func)
#define QUARN_INSN_FIELDS_SorterOpen(F) F(Num32, cursor_id) F(Num32, columns) F(std::vector<SortKeySpec>, order_collations_nulls) F(std::vector<std::optional<SortComparatorType>>, comparators) F(std::vector<std::optional<functions::FuncCtx>>, comparator_funcs) F(uint64_t, top_n) F(bool, distinct)
#define QUARN_INSN_FIELDS_SorterInsert(F) F(Num32, cursor_id) F(Num32, record_reg)
#define QUARN_INSN_FIELDS_SorterTopCheck(F) F(Num32, cursor_id) F(Num32, start_reg) F(Num32, count) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_SorterCompare(F) F(Num32, cursor_id) F(BranchOffset, pc_when_nonequal) F(Num32, sorted_record_reg) F(Num32, num_regs)
#define QUARN_INSN_FIELDS_SorterSort(F) F(Num32, cursor_id) F(BranchOffset, pc_if_empty)
#define QUARN_INSN_FIELDS_SorterData(F) F(Num32, cursor_id) F(Num32, dest_reg) F(Num32, pseudo_cursor) F(bool, lend)
#define QUARN_INSN_FIELDS_SorterNext(F) F(Num32, cursor_id) F(BranchOffset, pc_if_next)
#define QUARN_INSN_FIELDS_RowSetAdd(F) F(Num32, rowset_reg) F(Num32, value_reg)
#define QUARN_INSN_FIELDS_RowSetRead(F) F(Num32, rowset_reg) F(BranchOffset, pc_if_empty) F(Num32, dest_reg)
#define QUARN_INSN_FIELDS_RowSetTest(F) F(Num32, rowset_reg) F(BranchOffset, pc_if_found) F(Num32, value_reg) F(int32_t, batch)
#define QUARN_INSN_FIELDS_Function(F) F(int32_t, constant_mask) F(Num32, start_reg) F(Num32, dest) F(functions::FuncCtx, func)
#define QUARN_INSN_FIELDS_Cast(F) F(Num32, reg) F(AffinityKind, affinity)
#define QUARN_INSN_FIELDS_InitCoroutine(F) F(Num32, yield_reg) F(BranchOffset, jump_on_definition) F(BranchOffset, start_offset)
#define QUARN_INSN_FIELDS_EndCoroutine(F) F(Num32, yield_reg)
#define QUARN_INSN_FIELDS_Yield(F) F(Num32, yield_reg) F(BranchOffset, end_offset) F(Num32, subtype_clear_start_reg) F(Num32, subtype_clear_count)
#define QUARN_INSN_FIELDS_Insert(F) F(Num32, cursor) F(Num32, key_reg) F(Num32, record_reg) F(InsertFlags, flag) F(InsnText, table_name)
#define QUARN_INSN_FIELDS_Int64(F) F(Num32, _p1) F(Num32, out_reg) F(Num32, _p3) F(int64_t, value)
#define QUARN_INSN_FIELDS_Delete(F) F(Num32, cursor_id) F(InsnText, table_name) F(bool, is_part_of_update)
#define QUARN_INSN_FIELDS_IdxDelete(F) F(Num32, start_reg) F(Num32, num_regs) F(Num32, cursor_id) F(bool, raise_error_if_no_matching_entry)
#define QUARN_INSN_FIELDS_NewRowid(F) F(Num32, cursor) F(Num32, rowid_reg) F(Num32, prev_largest_reg)
#define QUARN_INSN_FIELDS_MustBeInt(F) F(Num32, reg) F(std::optional<BranchOffset>, target_pc)
#define QUARN_INSN_FIELDS_SoftNull(F) F(Num32, reg)
#define QUARN_INSN_FIELDS_NoConflict(F) F(Num32, cursor_id) F(BranchOffset, target_pc) F(Num32, record_reg) F(Num32, num_regs)
#define QUARN_INSN_FIELDS_NotExists(F) F(Num32, cursor) F(Num32, rowid_reg) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_OffsetLimit(F) F(Num32, limit_reg) F(Num32, combined_reg) F(Num32, offset_reg)
#define QUARN_INSN_FIELDS_OpenWrite(F) F(Num32, cursor_id) F(RegisterOrLiteral, root_page) F(Num32, db)
#define QUARN_INSN_FIELDS_Copy(F) F(Num32, src_reg) F(Num32, dst_reg) F(Num32, extra_amount)
#define QUARN_INSN_FIELDS_CreateBtree(F) F(Num32, db) F(Num32, root) F(uint8_t, flags)
#define QUARN_INSN_FIELDS_IndexMethodCreate(F) F(Num32, db) F(Num32, cursor_id)
#define QUARN_INSN_FIELDS_IndexMethodDestroy(F) F(Num32, db) F(Num32, cursor_id)
#define QUARN_INSN_FIELDS_IndexMethodOptimize(F) F(Num32, db) F(Num32, cursor_id)
#define QUARN_INSN_FIELDS_IndexMethodQuery(F) F(Num32, db) F(Num32, cursor_id) F(Num32, start_reg) F(Num32, count_reg) F(BranchOffset, pc_if_empty)
#define QUARN_INSN_FIELDS_ClearBtree(F) F(Num32, db) F(int64_t, root)
#define QUARN_INSN_FIELDS_Destroy(F) F(Num32, db) F(int64_t, root) F(Num32, former_root_reg) F(Num32, is_temp)
#define QUARN_INSN_FIELDS_ResetSorter(F) F(Num32, cursor_id)
#define QUARN_INSN_FIELDS_DropTable(F) F(Num32, db) F(Num32, _p2) F(Num32, _p3) F(std::string, table_name)
#define QUARN_INSN_FIELDS_DropView(F) F(Num32, db) F(std::string, view_name)
#define QUARN_INSN_FIELDS_DropIndex(F) F(Num32, db) F(std::shared_ptr<const SchemaIndex>, index)
#define QUARN_INSN_FIELDS_DropTrigger(F) F(Num32, db) F(std::string, trigger_name)
#define QUARN_INSN_FIELDS_DropType(F) F(Num32, db) F(std::string, type_name)
#define QUARN_INSN_FIELDS_AddSequence(F) F(Num32, db) F(std::string, name) F(int64_t, start) F(int64_t, increment) F(int64_t, min_value) F(int64_t, max_value) F(bool, cycle)
#define QUARN_INSN_FIELDS_DropSequence(F) F(Num32, db) F(std::string, seq_name)
#define QUARN_INSN_FIELDS_SequenceBeginInnerTx(F) F(Num32, db) F(Num32, path_kind_reg) F(Num32, saved_outer_reg)
#define QUARN_INSN_FIELDS_SequenceCommitInnerTx(F) F(Num32, db) F(Num32, path_kind_reg) F(Num32, saved_outer_reg) F(Num32, status_reg)
#define QUARN_INSN_FIELDS_SequenceComputeNext(F) F(Num32, db) F(Num32, seq_name_reg) F(Num32, in_value_reg) F(Num32, in_is_called_reg) F(Num32, was_empty_reg) F(Num32, out_value_reg)
#define QUARN_INSN_FIELDS_SetSequenceCurrval(F) F(Num32, seq_name_reg) F(Num32, value_reg)
#define QUARN_INSN_FIELDS_SequenceTrackAllocation(F) F(Num32, db) F(Num32, seq_name_reg) F(Num32, value_reg)
#define QUARN_INSN_FIELDS_SequenceRegisterAllocation(F) F(Num32, db) F(Num32, seq_name_reg) F(Num32, value_reg) F(Num32, saved_outer_reg)
#define QUARN_INSN_FIELDS_AddType(F) F(Num32, db) F(std::string, sql)
#define QUARN_INSN_FIELDS_Close(F) F(Num32, cursor_id)
#define QUARN_INSN_FIELDS_IsNull(F) F(Num32, reg) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_CollSeq(F) F(std::optional<Num32>, reg) F(CollationSeq, collation)
#define QUARN_INSN_FIELDS_ParseSchema(F) F(Num32, db) F(std::optional<std::string>, where_clause)
#define QUARN_INSN_FIELDS_PopulateMaterializedViews(F) F(std::vector<ViewCursor>, cursors)
#define QUARN_INSN_FIELDS_ShiftRight(F) F(Num32, lhs) F(Num32, rhs) F(Num32, dest)
#define QUARN_INSN_FIELDS_ShiftLeft(F) F(Num32, lhs) F(Num32, rhs) F(Num32, dest)
#define QUARN_INSN_FIELDS_AddImm(F) F(Num32, register_) F(int64_t, value)
#define QUARN_INSN_FIELDS_Variable(F) F(Num32, index) F(Num32, dest)
#define QUARN_INSN_FIELDS_ZeroOrNull(F) F(Num32, rg1) F(Num32, rg2) F(Num32, dest)
#define QUARN_INSN_FIELDS_Not(F) F(Num32, reg) F(Num32, dest)
#define QUARN_INSN_FIELDS_IsTrue(F) F(Num32, reg) F(Num32, dest) F(bool, null_value) F(bool, invert)
#define QUARN_INSN_FIELDS_Concat(F) F(Num32, lhs) F(Num32, rhs) F(Num32, dest)
#define QUARN_INSN_FIELDS_And(F) F(Num32, lhs) F(Num32, rhs) F(Num32, dest)
#define QUARN_INSN_FIELDS_Or(F) F(Num32, lhs) F(Num32, rhs) F(Num32, dest)
#define QUARN_INSN_FIELDS_Noop(F)
#define QUARN_INSN_FIELDS_PageCount(F) F(Num32, db) F(Num32, dest)
#define QUARN_INSN_FIELDS_ReadCookie(F) F(Num32, db) F(Num32, dest) F(Cookie, cookie)
#define QUARN_INSN_FIELDS_SetCookie(F) F(Num32, db) F(Cookie, cookie) F(int32_t, value) F(uint16_t, p5)
#define QUARN_INSN_FIELDS_OpenEphemeral(F) F(Num32, cursor_id) F(bool, is_table)
#define QUARN_INSN_FIELDS_OpenAutoindex(F) F(Num32, cursor_id)
#define QUARN_INSN_FIELDS_OpenDup(F) F(Num32, new_cursor_id) F(Num32, original_cursor_id)
#define QUARN_INSN_FIELDS_Once(F) F(BranchOffset, target_pc_when_reentered)
#define QUARN_INSN_FIELDS_Found(F) F(Num32, cursor_id) F(BranchOffset, target_pc) F(Num32, record_reg) F(Num32, num_regs)
#define QUARN_INSN_FIELDS_NotFound(F) F(Num32, cursor_id) F(BranchOffset, target_pc) F(Num32, record_reg) F(Num32, num_regs)
#define QUARN_INSN_FIELDS_Affinity(F) F(Num32, start_reg) F(Num32, count) F(InsnText, affinities)
#define QUARN_INSN_FIELDS_Count(F) F(Num32, cursor_id) F(Num32, target_reg) F(bool, exact)
#define QUARN_INSN_FIELDS_IntegrityCk(F) F(Num32, db) F(size_t, max_errors) F(std::vector<int64_t>, roots) F(std::vector<int64_t>, dropped_roots) F(Num32, message_register)
#define QUARN_INSN_FIELDS_RenameTable(F) F(Num32, db) F(std::string, from) F(std::string, to)
#define QUARN_INSN_FIELDS_DropColumn(F) F(Num32, db) F(std::string, table) F(Num32, column_index)
#define QUARN_INSN_FIELDS_AddColumn(F) F(Num32, db) F(std::string, table) F(std::shared_ptr<const SchemaColumn>, column) F(std::vector<std::shared_ptr<const SchemaCheck>>, check_constraints) F(std::vector<std::shared_ptr<const SchemaForeignKey>>, foreign_keys)
#define QUARN_INSN_FIELDS_AlterColumn(F) F(Num32, db) F(std::string, table) F(Num32, column_index) F(std::shared_ptr<const quarn_parser::ast::ColumnDefinition>, definition) F(bool, rename)
#define QUARN_INSN_FIELDS_MaxPgcnt(F) F(Num32, db) F(Num32, dest) F(size_t, new_max)
#define QUARN_INSN_FIELDS_JournalMode(F) F(Num32, db) F(Num32, dest) F(std::optional<std::string>, new_mode)
#define QUARN_INSN_FIELDS_IfNeg(F) F(Num32, reg) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_Sequence(F) F(Num32, cursor_id) F(Num32, target_reg)
#define QUARN_INSN_FIELDS_SequenceTest(F) F(Num32, cursor_id) F(BranchOffset, target_pc) F(Num32, value_reg)
#define QUARN_INSN_FIELDS_Explain(F) F(Num32, p1) F(std::optional<Num32>, p2) F(std::string, detail)
#define QUARN_INSN_FIELDS_FkCounter(F) F(int64_t, increment_value) F(bool, deferred)
#define QUARN_INSN_FIELDS_FkIfZero(F) F(bool, deferred) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_FkCheck(F) F(bool, deferred)
#define QUARN_INSN_FIELDS_HashBuild(F) F(std::shared_ptr<const HashBuildData>, data)
#define QUARN_INSN_FIELDS_HashDistinct(F) F(std::shared_ptr<HashDistinctData>, data)
#define QUARN_INSN_FIELDS_HashBuildFinalize(F) F(Num32, hash_table_id)
#define QUARN_INSN_FIELDS_HashProbe(F) F(uint16_t, hash_table_id) F(uint16_t, key_start_reg) F(uint16_t, num_keys) F(uint16_t, dest_reg) F(BranchOffset, target_pc) F(std::optional<uint16_t>, payload_dest_reg) F(uint16_t, num_payload) F(std::optional<uint16_t>, probe_rowid_reg)
#define QUARN_INSN_HASH_SCAN_FIELDS(F) F(Num32, hash_table_id) F(Num32, dest_reg) F(BranchOffset, target_pc) F(std::optional<Num32>, payload_dest_reg) F(Num32, num_payload)
#define QUARN_INSN_FIELDS_HashNext(F) QUARN_INSN_HASH_SCAN_FIELDS(F)
#define QUARN_INSN_FIELDS_HashClose(F) F(Num32, hash_table_id)
#define QUARN_INSN_FIELDS_HashClear(F) F(Num32, hash_table_id)
#define QUARN_INSN_FIELDS_HashMarkMatched(F) F(Num32, hash_table_id)
#define QUARN_INSN_FIELDS_HashResetMatched(F) F(Num32, hash_table_id)
#define QUARN_INSN_FIELDS_HashScanUnmatched(F) QUARN_INSN_HASH_SCAN_FIELDS(F)
#define QUARN_INSN_FIELDS_HashNextUnmatched(F) QUARN_INSN_HASH_SCAN_FIELDS(F)
#define QUARN_INSN_FIELDS_HashGraceInit(F) F(uint16_t, hash_table_id) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_HashGraceLoadPartition(F) F(uint16_t, hash_table_id) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_HashGraceNextProbe(F) F(uint16_t, hash_table_id) F(uint16_t, key_start_reg) F(uint16_t, num_keys) F(uint16_t, probe_rowid_dest) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_HashGraceAdvancePartition(F) F(uint16_t, hash_table_id) F(BranchOffset, target_pc)
#define QUARN_INSN_FIELDS_VacuumInto(F) F(std::string, schema_name) F(std::string, dest_path)
#define QUARN_INSN_FIELDS_Vacuum(F) F(Num32, db)
#define QUARN_INSN_FIELDS_InitCdcVersion(F) F(std::string, cdc_table_name) F(CdcVersion, version) F(std::string, cdc_mode)

// Every instruction, in number order: X(number, Name).
#define QUARN_INSN_LIST(X) \
  X(0, Init) X(1, Null) X(2, BeginSubrtn) X(3, NullRow) X(4, Add) X(5, Subtract) X(6, Multiply) X(7, MemMax) \
  X(8, Divide) X(9, Compare) X(10, BitAnd) X(11, BitOr) X(12, BitNot) X(13, Checkpoint) X(14, Remainder) \
  X(15, Jump) X(16, Move) X(17, IfPos) X(18, NotNull) X(19, Eq) X(20, Filter) X(21, FilterAdd) X(22, Ne) \
  X(23, Lt) X(24, Le) X(25, Gt) X(26, Ge) X(27, If) X(28, IfNot) X(29, OpenRead) X(30, VOpen) X(31, VCreate) \
  X(32, VFilter) X(33, VColumn) X(34, VUpdate) X(35, VNext) X(36, VDestroy) X(37, VBegin) X(38, VRename) \
  X(39, OpenPseudo) X(40, Rewind) X(41, Last) X(42, Column) X(43, ColumnHasField) X(44, TypeCheck) \
  X(45, ArrayEncode) X(46, ArrayDecode) X(47, ArrayElement) X(48, ArrayLength) X(49, MakeArray) \
  X(50, MakeArrayDynamic) X(51, StructField) X(52, UnionPack) X(53, UnionTag) X(54, UnionExtract) \
  X(55, RegCopyOffset) X(56, ArrayConcat) X(57, ArraySetElement) X(58, ArraySlice) X(59, MakeRecord) \
  X(60, ResultRow) X(61, Next) X(62, Prev) X(63, Halt) X(64, HaltIfNull) X(65, Transaction) X(66, AutoCommit) \
  X(67, Savepoint) X(68, Goto) X(69, Gosub) X(70, Return) X(71, Program) X(72, ResetCount) X(73, Integer) \
  X(74, Real) X(75, RealAffinity) X(76, String8) X(77, Blob) X(78, RowData) X(79, RowId) X(80, IdxRowId) \
  X(81, SeekRowid) X(82, SeekEnd) X(83, DeferredSeek) X(84, SeekGE) X(85, SeekGT) X(86, IdxInsert) X(87, SeekLE) \
  X(88, SeekLT) X(89, IdxGE) X(90, IdxGT) X(91, IdxLE) X(92, IdxLT) X(93, DecrJumpZero) X(94, AggStep) \
  X(95, AggFinal) X(96, AggValue) X(97, SorterOpen) X(98, SorterInsert) X(99, SorterCompare) X(100, SorterSort) \
  X(101, SorterData) X(102, SorterNext) X(103, RowSetAdd) X(104, RowSetRead) X(105, RowSetTest) X(106, Function) \
  X(107, Cast) X(108, InitCoroutine) X(109, EndCoroutine) X(110, Yield) X(111, Insert) X(112, Int64) X(113, Delete) \
  X(114, IdxDelete) X(115, NewRowid) X(116, MustBeInt) X(117, SoftNull) X(118, NoConflict) X(119, NotExists) \
  X(120, OffsetLimit) X(121, OpenWrite) X(122, Copy) X(123, CreateBtree) X(124, IndexMethodCreate) \
  X(125, IndexMethodDestroy) X(126, IndexMethodOptimize) X(127, IndexMethodQuery) X(128, ClearBtree) \
  X(129, Destroy) X(130, ResetSorter) X(131, DropTable) X(132, DropView) X(133, DropIndex) X(134, DropTrigger) \
  X(135, DropType) X(136, AddSequence) X(137, DropSequence) X(138, SequenceBeginInnerTx) \
  X(139, SequenceCommitInnerTx) X(140, SequenceComputeNext) X(141, SetSequenceCurrval) \
  X(142, SequenceTrackAllocation) X(143, SequenceRegisterAllocation) X(144, AddType) X(145, Close) \
  X(146, IsNull) X(147, CollSeq) X(148, ParseSchema) X(149, PopulateMaterializedViews) X(150, ShiftRight) \
  X(151, ShiftLeft) X(152, AddImm) X(153, Variable) X(154, ZeroOrNull) X(155, Not) X(156, IsTrue) X(157, Concat) \
  X(158, And) X(159, Or) X(160, Noop) X(161, PageCount) X(162, ReadCookie) X(163, SetCookie) X(164, OpenEphemeral) \
  X(165, OpenAutoindex) X(166, OpenDup) X(167, Once) X(168, Found) X(169, NotFound) X(170, Affinity) X(171, Count) \
  X(172, IntegrityCk) X(173, RenameTable) X(174, DropColumn) X(175, AddColumn) X(176, AlterColumn) \
  X(177, MaxPgcnt) X(178, JournalMode) X(179, IfNeg) X(180, Sequence) X(181, SequenceTest) X(182, Explain) \
  X(183, FkCounter) X(184, FkIfZero) X(185, FkCheck) X(186, HashBuild) X(187, HashDistinct) \
  X(188, HashBuildFinalize) X(189, HashProbe) X(190, HashNext) X(191, HashClose) X(192, HashClear) \
  X(193, HashMarkMatched) X(194, HashResetMatched) X(195, HashScanUnmatched) X(196, HashNextUnmatched) \
  X(197, HashGraceInit) X(198, HashGraceLoadPartition) X(199, HashGraceNextProbe) \
  X(200, HashGraceAdvancePartition) X(201, VacuumInto) X(202, Vacuum) X(203, InitCdcVersion) \
  X(204, SorterTopCheck)
// clang-format on

namespace insn {

#define QUARN_INSN_FIELD_DECL(T, n) T n;
#define QUARN_INSN_FIELD_VISIT(T, n) v(#n, n);
#define QUARN_INSN_STRUCT(N, Name)                                                \
  struct Name {                                                                   \
    QUARN_INSN_FIELDS_##Name(QUARN_INSN_FIELD_DECL)                               \
    static constexpr uint8_t kNumber = N;                                         \
    static constexpr const char* kName = #Name;                                   \
    template <class V>                                                            \
    void visit_fields([[maybe_unused]] V&& v) const {                             \
      QUARN_INSN_FIELDS_##Name(QUARN_INSN_FIELD_VISIT)                            \
    }                                                                             \
    template <class V>                                                            \
    void visit_fields_mut([[maybe_unused]] V&& v) {                               \
      QUARN_INSN_FIELDS_##Name(QUARN_INSN_FIELD_VISIT)                            \
    }                                                                             \
  };
QUARN_INSN_LIST(QUARN_INSN_STRUCT)
#undef QUARN_INSN_STRUCT
#undef QUARN_INSN_FIELD_VISIT
#undef QUARN_INSN_FIELD_DECL

}  // namespace insn

// The instruction itself: a tagged union over the 205 structs. A
// std::variant of that many alternatives costs minutes and gigabytes of
// compiler time in every file that copies one (its storage is a union
// nested 205 deep); here copying, moving and destroying are one switch each,
// compiled once in insn.cpp, and visiting is one switch per visitor.
//
// The union is not sized by its largest struct: a struct that does not fit
// kInsnInlineBytes lives on the heap and the union holds its pointer. The
// operands are narrow (four-byte numbers and jumps, pointers held in
// four-byte-aligned bytes), so that the common kinds fit 31 bytes. Which
// structs do is fixed by their sizes, so get_if<T>() knows at compile time
// whether to follow a pointer, and callers never see the difference.
inline constexpr size_t kInsnCount = 205;
inline constexpr size_t kInsnInlineBytes = 31;

namespace detail {
template <size_t N>
struct InsnAt;
#define QUARN_INSN_AT(N, Name) \
  template <>                  \
  struct InsnAt<N> {           \
    using type = insn::Name;   \
  };
QUARN_INSN_LIST(QUARN_INSN_AT)
#undef QUARN_INSN_AT
template <class T>
concept InsnStruct = requires { T::kNumber; } && std::is_same_v<typename InsnAt<T::kNumber>::type, T>;
// Out of line: too large for the inline room, or aligned beyond it.
template <class T>
inline constexpr bool kInsnBoxed = sizeof(T) > kInsnInlineBytes || alignof(T) > 8;
// An operand that is numbers and owning pointers alone (a box, a shared
// object): its bytes may move to another place and the old place be
// forgotten, never ended, since nothing points back into the old place. A
// string is not one (a short one points into itself).
template <class T>
inline constexpr bool kMovesAsPointer = std::is_trivially_copyable_v<T>;
template <class T>
inline constexpr bool kMovesAsPointer<OptionalBox<T>> = true;
template <class T>
inline constexpr bool kMovesAsPointer<std::shared_ptr<T>> = true;
template <>
inline constexpr bool kMovesAsPointer<InsnText> = true;
template <>
inline constexpr bool kMovesAsPointer<OptionalText> = true;
#define QUARN_INSN_FIELD_AS_BYTES(FT, n) &&kMovesAsPointer<FT>
#define QUARN_INSN_AS_BYTES(N, Name) (true QUARN_INSN_FIELDS_##Name(QUARN_INSN_FIELD_AS_BYTES)),
inline constexpr bool kInsnFieldsMoveAsBytes[] = {QUARN_INSN_LIST(QUARN_INSN_AS_BYTES)};
#undef QUARN_INSN_AS_BYTES
#undef QUARN_INSN_FIELD_AS_BYTES
// What ending and moving an instruction of each number take, so that the
// common kinds need neither a call nor a dispatch: kEndsTrivially, nothing
// to end; kMovesAsBytes, a move copies the storage (numbers and single
// owning pointers alone, or the pointer of an out-of-line struct) and the
// source is left a Noop, which ends trivially; kOutOfLine.
inline constexpr uint8_t kEndsTrivially = 1, kMovesAsBytes = 2, kOutOfLine = 4;
template <class T>
inline constexpr uint8_t kInsnTraits =
    (!kInsnBoxed<T> && std::is_trivially_destructible_v<T> ? kEndsTrivially : 0) |
    (kInsnBoxed<T> || std::is_trivially_copyable_v<T> || kInsnFieldsMoveAsBytes[T::kNumber] ? kMovesAsBytes : 0) |
    (kInsnBoxed<T> ? kOutOfLine : 0);
#define QUARN_INSN_TRAITS(N, Name) kInsnTraits<insn::Name>,
inline constexpr uint8_t kInsnTraitTable[] = {QUARN_INSN_LIST(QUARN_INSN_TRAITS)};
#undef QUARN_INSN_TRAITS
static_assert(sizeof(kInsnTraitTable) == kInsnCount);
// A scan reads its columns from the program itself, never through a pointer.
static_assert(!kInsnBoxed<insn::Column>);
}  // namespace detail

// The struct of instruction number N.
template <size_t N>
using insn_alternative_t = typename detail::InsnAt<N>::type;

#define QUARN_INSN_CHECK_NUMBER(N, Name) static_assert(insn::Name::kNumber == N);
QUARN_INSN_LIST(QUARN_INSN_CHECK_NUMBER)
#undef QUARN_INSN_CHECK_NUMBER

class Insn {
 public:
  template <detail::InsnStruct T>
  Insn(T v) : tag_(T::kNumber) {  // NOLINT: implicit, as a variant converts
    if constexpr (detail::kInsnBoxed<T>) {
      ::new (static_cast<void*>(storage_)) void*(new T(std::move(v)));
    } else {
      ::new (static_cast<void*>(storage_)) T(std::move(v));
    }
  }
  Insn(const Insn& o);
  Insn(Insn&& o) noexcept : tag_(o.tag_) {
    const uint8_t traits = detail::kInsnTraitTable[tag_];
    if (traits & detail::kMovesAsBytes) [[likely]] {
      copy_bytes(o);
      if (!(traits & detail::kEndsTrivially)) o.tag_ = insn::Noop::kNumber;
    } else {
      move_from(std::move(o));
    }
  }
  Insn& operator=(const Insn& o);
  Insn& operator=(Insn&& o) noexcept;
  ~Insn() {
    if (!(detail::kInsnTraitTable[tag_] & detail::kEndsTrivially)) destroy();
  }

  // The instruction number (0 to 204).
  size_t index() const { return tag_; }

  template <detail::InsnStruct T>
  T* get_if() {
    return tag_ == T::kNumber ? held<T>() : nullptr;
  }
  template <detail::InsnStruct T>
  const T* get_if() const {
    return tag_ == T::kNumber ? held<T>() : nullptr;
  }
  // The struct the caller has already identified by index(); asking for
  // another is a bug in the caller, not something input can cause.
  template <detail::InsnStruct T>
  T& get() {
    if (T* t = get_if<T>()) [[likely]]
      return *t;
    wrong_alternative(T::kNumber);
  }
  template <detail::InsnStruct T>
  const T& get() const {
    if (const T* t = get_if<T>()) [[likely]]
      return *t;
    wrong_alternative(T::kNumber);
  }

  // f(insn::Name&) for the struct held.
  template <class F>
  decltype(auto) visit(F&& f);
  template <class F>
  decltype(auto) visit(F&& f) const;

 private:
  // The struct in the storage, inline or behind the pointer there; the
  // caller has checked the tag.
  template <class T>
  T* held() {
    if constexpr (detail::kInsnBoxed<T>) {
      return static_cast<T*>(*std::launder(reinterpret_cast<void* const*>(storage_)));
    } else {
      return std::launder(reinterpret_cast<T*>(storage_));
    }
  }
  template <class T>
  const T* held() const {
    if constexpr (detail::kInsnBoxed<T>) {
      return static_cast<const T*>(*std::launder(reinterpret_cast<void* const*>(storage_)));
    } else {
      return std::launder(reinterpret_cast<const T*>(storage_));
    }
  }

  // The storage and the tag after it as one block of bytes: two moves of
  // sixteen, where the storage alone is an odd length.
  void copy_bytes(const Insn& o) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Insn));
  }
  [[noreturn]] void wrong_alternative(size_t wanted) const;
  void destroy() noexcept;
  void copy_from(const Insn& o);
  void move_from(Insn&& o) noexcept;
  // One instruction kind's part of the three above (in insn.cpp).
  template <class T>
  void destroy_as() noexcept;
  template <class T>
  void copy_as(const Insn& o);
  template <class T>
  void move_as(Insn& o) noexcept;

  // The tag after the storage: a struct of four-byte numbers has the
  // whole 31 bytes, one of eight-byte ones 24.
  alignas(8) std::byte storage_[kInsnInlineBytes];
  uint8_t tag_;
};
static_assert(sizeof(Insn) == 32, "an instruction is its inline room and a tag");

#define QUARN_INSN_VISIT_CASE(N, Name) \
  case N: return f(*held<insn::Name>());
template <class F>
decltype(auto) Insn::visit(F&& f) {
  switch (tag_) {
    QUARN_INSN_LIST(QUARN_INSN_VISIT_CASE)
    default: __builtin_unreachable();  // tag_ is only ever set from a struct's number
  }
}
template <class F>
decltype(auto) Insn::visit(F&& f) const {
  switch (tag_) {
    QUARN_INSN_LIST(QUARN_INSN_VISIT_CASE)
    default: __builtin_unreachable();  // tag_ is only ever set from a struct's number
  }
}
#undef QUARN_INSN_VISIT_CASE

// Free forms, found by argument-dependent lookup: get_if<insn::Goto>(&i),
// get<insn::Goto>(i), visit(f, i).
template <detail::InsnStruct T>
T* get_if(Insn* i) {
  return i ? i->get_if<T>() : nullptr;
}
template <detail::InsnStruct T>
const T* get_if(const Insn* i) {
  return i ? i->get_if<T>() : nullptr;
}
template <detail::InsnStruct T>
T& get(Insn& i) {
  return i.get<T>();
}
template <detail::InsnStruct T>
const T& get(const Insn& i) {
  return i.get<T>();
}
template <class F>
decltype(auto) visit(F&& f, Insn& i) {
  return i.visit(std::forward<F>(f));
}
template <class F>
decltype(auto) visit(F&& f, const Insn& i) {
  return i.visit(std::forward<F>(f));
}

// The instruction number (0 to 204).
inline size_t insn_number(const Insn& i) { return i.index(); }
// The variant name ("Init", "PageCount").
const char* insn_name(const Insn& i);
const char* insn_name_by_number(size_t n);
// Name { field: value, ... }; Noop and ResetCount print their bare name.
std::string insn_debug(const Insn& i);

namespace detail {
template <class T>
inline constexpr bool kIsBranchOperand = std::is_same_v<T, BranchOffset> ||
                                         std::is_same_v<T, std::optional<BranchOffset>> ||
                                         std::is_same_v<T, std::shared_ptr<HashDistinctData>>;
#define QUARN_INSN_FIELD_IS_BRANCH(T, n) || kIsBranchOperand<T>
#define QUARN_INSN_HAS_BRANCH(N, Name) (false QUARN_INSN_FIELDS_##Name(QUARN_INSN_FIELD_IS_BRANCH)),
inline constexpr bool kInsnHasBranch[] = {QUARN_INSN_LIST(QUARN_INSN_HAS_BRANCH)};
#undef QUARN_INSN_HAS_BRANCH
#undef QUARN_INSN_FIELD_IS_BRANCH
static_assert(sizeof(kInsnHasBranch) == kInsnCount);

// The fields of one instruction struct, f called on each jump operand.
template <class F>
struct BranchFieldWalk {
  F& f;
  std::vector<const HashDistinctData*>* once;
  template <class T>
  void operator()(const char*, T& v) const {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, BranchOffset>) {
      f(v);
    } else if constexpr (std::is_same_v<U, std::optional<BranchOffset>>) {
      if (v) f(*v);
    } else if constexpr (std::is_same_v<U, std::shared_ptr<HashDistinctData>>) {
      if (!v) return;
      if (once) {
        for (const HashDistinctData* seen : *once) {
          if (seen == v.get()) return;
        }
        once->push_back(v.get());
      }
      f(v->target_pc);
    } else {
      static_assert(!kIsBranchOperand<U>, "a jump operand the branch walk does not know");
    }
  }
};
}  // namespace detail

// The instructions nearly every program holds stay inline: building a
// program allocates nothing for them.
static_assert(!detail::kInsnBoxed<insn::Halt> && !detail::kInsnBoxed<insn::HaltIfNull> &&
              !detail::kInsnBoxed<insn::SeekGE> && !detail::kInsnBoxed<insn::SeekLE> &&
              !detail::kInsnBoxed<insn::MakeRecord>);

// Whether the instruction has a jump operand at all: most have none, and
// a walk over the jumps of a program skips them by this one table read.
inline bool insn_has_branch(const Insn& i) { return detail::kInsnHasBranch[i.index()]; }

// Calls f(BranchOffset&) (const for a const instruction) on every jump
// operand of the instruction, in operand order: the target inside
// HashDistinct's data included, a MustBeInt without a target having none.
// That data may be shared by several instructions; given `once`, a walk
// over a program passes each shared target once, `once` remembering those
// seen. Label resolution, the layout pass and the tests all walk with it.
template <class I, class F>
  requires std::is_same_v<std::remove_const_t<I>, Insn>
void for_each_branch(I& i, F&& f, std::vector<const HashDistinctData*>* once = nullptr) {
  if (!insn_has_branch(i)) return;
  const detail::BranchFieldWalk<std::remove_reference_t<F>> walk{f, once};
  if constexpr (std::is_const_v<I>) {
    i.visit([&](const auto& s) { s.visit_fields(walk); });
  } else {
    i.visit([&](auto& s) { s.visit_fields_mut(walk); });
  }
}

}  // namespace quarn_core::vdbe
