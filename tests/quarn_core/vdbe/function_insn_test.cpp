// The Function, aggregate and array instructions through hand-built
// programs: the dispatcher's argument rules and errors, the accumulator's
// life from NULL to result, and the array, struct and union instructions.
#include <gtest/gtest.h>

#include "../functions/show_value.h"
#include "../test_values.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/functions/array_value.h"
#include "quarn_core/stats.h"
#include "tests/quarn_core/database_test_util.h"
#include "vdbe_test_harness.h"

namespace quarn_test {
namespace {

using functions::AccumulatorFunc;
using functions::AggFunc;
using functions::Func;
using functions::FuncCtx;

// Flattens a whole run into one string so a test can compare it in one expectation. An error
// becomes "E:" plus its text, and values from different rows are joined by a single space with no
// mark between rows, so rows (3) and (7) read "i:3 i:7". No rows gives the empty string.
std::string shown(const Result<std::vector<std::vector<Value>>>& rows) {
  if (!rows) return "E:" + rows.error().to_string();
  std::string out;
  for (const auto& row : *rows)
    for (const auto& v : row) out += (out.empty() ? "" : " ") + show_value(v);
  return out;
}

// name(args...) through the Function instruction; the catalogue resolves
// the name unless `f` is given.
std::string call(const std::string& name, std::vector<Value> args, std::optional<Func> f = std::nullopt,
                 std::shared_ptr<Connection> conn = std::make_shared<Connection>(),
                 const std::shared_ptr<storage::Pager>& pager = nullptr) {
  // The lookup takes the argument count as well as the name. A test that passes `f` itself skips
  // this step, which is how it gets a wrong argument count, or a function that normally has its
  // own instruction, as far as the dispatcher.
  if (!f) {
    auto r = Func::resolve_function(name, args.size());
    EXPECT_TRUE(r && *r) << name;
    f = **r;
  }
  auto b = new_builder();
  // One register more than the arguments: they sit side by side from `start`, and the last one is
  // the destination. With no arguments `start` and `dest` are the same register.
  const size_t start = b.alloc_registers(args.size() + 1);
  for (size_t k = 0; k < args.size(); ++k) emit_load(b, args[k], start + k);
  const size_t dest = start + args.size();
  // The marker shows whether the instruction wrote its destination. It must be loaded before the
  // call; a call that succeeds without storing anything then reads "t:before", and a failed one
  // can be checked for the same text.
  b.emit_insn(insn::String8{.value = "before", .dest = dest});
  b.emit_insn(insn::Function{.constant_mask = 0, .start_reg = start, .dest = dest, .func = FuncCtx{*f, args.size()}});
  b.emit_insn(insn::ResultRow{.start_reg = dest, .count = 1});
  Built prog = finish(std::move(b), std::move(conn));
  auto rows = run(prog, pager);
  if (!rows) {
    // A failed call leaves the destination as it was.
    EXPECT_EQ(show_value(prog.state->registers[dest].value()), "t:before") << name;
  }
  return shown(rows);
}

}  // namespace

TEST(FunctionInsn, DispatchRules) {
  // A NULL in pattern, subject or escape gives NULL, while a non-NULL escape of two characters is
  // an error.
  EXPECT_EQ(call("like", {T("a%"), N()}), "NULL");
  EXPECT_EQ(call("like", {N(), T("abc")}), "NULL");
  EXPECT_EQ(call("like", {T("a%"), T("abc"), N()}), "NULL");
  EXPECT_EQ(call("like", {T("a%"), T("abc"), T("xy")}), "E:Runtime error: ESCAPE expression must be a single character");
  // Integers are matched by their text, so 1 LIKE 1 is true.
  EXPECT_EQ(call("like", {I(1), I(1)}), "i:1");
  // After C++ unescaping the pattern is a\%c with a backslash as the escape, so the percent sign
  // stands for itself and matches the one in a%c.
  EXPECT_EQ(call("like", {T("a\\%c"), T("a%c"), T("\\")}), "i:1");
  EXPECT_EQ(call("glob", {T("a*"), T("abc")}), "i:1");
  // Given directly, GLOB with three arguments gets past name resolution, and the dispatcher has to
  // reject the count itself.
  EXPECT_EQ(call("glob", {T("a*"), T("abc"), T("x")}, Func(functions::ScalarFunc::Glob)),
            "E:Parse error: wrong number of arguments to function GLOB()");
  EXPECT_EQ(call("json_set", {T("{}"), T("$.a")}), "E:Runtime error: json_set() needs an odd number of arguments");
  // rfind with position 0 tests for a prefix. Here it pins that malformed JSON is an error and
  // leaves the wording open.
  EXPECT_EQ(call("json_remove", {T("{"), T("$.a")}).rfind("E:", 0), 0u);
  EXPECT_EQ(call("json_extract", {}, Func(functions::JsonFunc::JsonExtract)), "NULL");
  // One argument means base 10; with two, the base comes first. Both calls take the logarithm of
  // 100 to base 10 and give 2.0.
  EXPECT_EQ(call("log", {I(100)}), "r:2.0");
  EXPECT_EQ(call("log", {I(10), I(100)}), "r:2.0");
  EXPECT_EQ(call("pi", {}), "r:3.141592653589793");
  EXPECT_EQ(call("typeof", {R(1.0)}), "t:real");
  EXPECT_EQ(call("typeof", {B({0})}), "t:blob");
  EXPECT_EQ(call("timediff", {T("2000-01-01")}, Func(functions::ScalarFunc::TimeDiff)), "NULL");
  // The NULL and the blob are both left out together with their separators, so five arguments, the
  // first being the separator, give just "1,b".
  EXPECT_EQ(call("concat_ws", {T(","), I(1), N(), B({0x41}), T("b")}), "t:1,b");
  // These two depend on passing the function directly: array_append with three arguments meets the
  // dispatcher's own count check, and struct_pack is refused because it is expected to have become
  // another instruction by this point.
  EXPECT_EQ(call("array_append", {N(), I(1), I(2)}, Func(functions::ScalarFunc::ArrayAppend)),
            "E:Internal error: expected 2 argument(s), got 3");
  EXPECT_EQ(call("struct_pack", {I(1)}, Func(functions::ScalarFunc::StructPack)),
            "E:Internal error: struct_pack should be desugared to a dedicated instruction, not Function");
  EXPECT_EQ(call("sqlite_version", {}), "t:3.50.4");
  EXPECT_EQ(call("sqlite_source_id", {}), "t:2026-08-04 11:58:56 unknown");
  EXPECT_EQ(call("quarn_version", {}), "t:0.7.1");
  // Coalesce succeeds here but stores nothing, so the marker from `call` comes back in place of
  // either argument.
  EXPECT_EQ(call("coalesce", {I(1), I(2)}, Func(functions::ScalarFunc::Coalesce)), "t:before");
  // The smallest 64-bit integer has no positive counterpart in 64 bits, so abs() reports overflow
  // instead of wrapping.
  EXPECT_EQ(call("abs", {I(INT64_MIN)}), "E:Runtime error: integer overflow");
  // The value differs between runs, so the check stops at its kind.
  std::string r = call("random", {});
  EXPECT_EQ(r.rfind("i:", 0), 0u);
  EXPECT_EQ(call("length", {T("abc")}), "i:3");
}

TEST(FunctionInsn, ConnectionMembers) {
  // One connection is shared by the calls that name it, each of which builds its own program.
  // State that one call leaves on the connection is therefore seen by the next, and the order of
  // the checks below matters.
  auto conn = std::make_shared<Connection>();
  conn->last_change_count = 3;
  conn->total_change_count = 9;
  conn->last_insert_rowid = 42;
  EXPECT_EQ(call("changes", {}, std::nullopt, conn), "i:3");
  EXPECT_EQ(call("total_changes", {}, std::nullopt, conn), "i:9");
  EXPECT_EQ(call("last_insert_rowid", {}, std::nullopt, conn), "i:42");
  EXPECT_EQ(call("is_autocommit", {}, std::nullopt, conn), "i:1");
  // No connection is passed, so `call` makes a fresh one, and extension loading is off there by
  // default.
  EXPECT_EQ(call("load_extension", {T("/nonexistent")}), "E:Parse error: runtime extension loading is disabled");
  Func attach(functions::ScalarFunc::Attach);
  // The arguments are filename, database name and key. Swapping which of the first two is an
  // integer shows that each has its own type check and message.
  EXPECT_EQ(call("attach", {T("x.db"), I(5), N()}, attach),
            "E:Invalid argument supplied: attach: database name argument must be text");
  EXPECT_EQ(call("attach", {I(1), T("x"), N()}, attach),
            "E:Invalid argument supplied: attach: filename argument must be text");
  // With both names valid the call gets as far as the key, and a plain text key draws an error
  // that mentions the hexkey form.
  EXPECT_NE(call("attach", {T("x.db"), T("x"), T("secret")}, attach).find("hexkey"), std::string::npos);
  EXPECT_EQ(call("detach", {I(1)}, Func(functions::ScalarFunc::Detach)),
            "E:Invalid argument supplied: detach: database name argument must be text");

  // Once the host allows loading, a missing library is the loader's error.
  conn->load_extension_enabled = true;
  EXPECT_EQ(call("load_extension", {T("/nonexistent")}, std::nullopt, conn),
            "E:Extension error: Extension file not found: /nonexistent");

  // The first id of a transaction sticks; a non-integer candidate is -1 and
  // fixes nothing.
  Func txn(functions::ScalarFunc::ConnTxnId);
  // -1 doubles as the "no id yet" value. The stored id is checked after this call because the
  // return value alone would not show whether the text candidate had been recorded.
  EXPECT_EQ(call("conn_txn_id", {T("a")}, txn, conn), "i:-1");
  EXPECT_EQ(conn->cdc_txn_id.load(), -1);
  // 5 is the first integer offered and is kept: the later 9 is ignored, and the text that gave -1
  // before now gives 5, since an id is already set.
  EXPECT_EQ(call("conn_txn_id", {I(5)}, txn, conn), "i:5");
  EXPECT_EQ(call("conn_txn_id", {I(9)}, txn, conn), "i:5");
  EXPECT_EQ(call("conn_txn_id", {T("a")}, txn, conn), "i:5");
  // Changing the flag between calls shows that the function reads the connection when it runs: the
  // same call gave 1 above.
  conn->auto_commit = false;
  EXPECT_EQ(call("is_autocommit", {}, std::nullopt, conn), "i:0");
}

TEST(FunctionInsn, AnalyzeAccumulator) {
  Func init(functions::ScalarFunc::StatInit), push(functions::ScalarFunc::StatPush), get(functions::ScalarFunc::StatGet);
  // Turns the printed form of a blob back into a value: skip the two characters of "b:", then read
  // two hex digits per byte. The accumulator has to travel this way because each `call` is a
  // separate program and hands back a string.
  auto blob_of = [](const std::string& shown) {
    std::vector<uint8_t> out;
    for (size_t k = 2; k + 1 < shown.size(); k += 2) out.push_back(uint8_t(std::stoi(shown.substr(k, 2), nullptr, 16)));
    return Value::blob(out);
  };
  // Five rows of a two-column index: (1,1) (1,1) (1,2) (2,1) (2,1).
  Value acc = blob_of(call("stat_init", {I(2)}, init));
  // Each pushed number is the leftmost column, counted from 0, in which the row differs from the
  // one before, or 2 when both columns repeat. So (1,2) after (1,1) pushes 1, and (2,1) after
  // (1,2) pushes 0.
  for (int64_t same : {0, 2, 1, 0, 2}) acc = blob_of(call("stat_push", {acc, I(same)}, push));
  // The row count comes first, then the average rows per distinct prefix, rounded up. Two distinct
  // first columns give 5/2, hence 3; three distinct pairs give 5/3, hence 2.
  EXPECT_EQ(call("stat_get", {acc}, get), "t:5 3 2");
  EXPECT_EQ(call("stat_get", {blob_of(call("stat_init", {T("x")}, init))}, get), "NULL");  // no rows
  // Something that is not an accumulator, be it NULL, a blob of the wrong shape or a text that
  // looks like a result, gives NULL and not an error.
  EXPECT_EQ(call("stat_push", {N(), I(1)}, push), "NULL");
  EXPECT_EQ(call("stat_get", {B({1, 2, 3})}, get), "NULL");
  EXPECT_EQ(call("stat_get", {T("5 1")}, get), "NULL");
  // A count no index can have is refused instead of allocated.
  EXPECT_EQ(call("stat_init", {I(int64_t(1) << 40)}, init).rfind("E:Invalid argument", 0), 0u);
}

TEST(FunctionInsn, SequencesAndDatabaseVersion) {
  // Declared first so that it is destroyed last, after the database and connection that use files
  // inside it.
  db_test::TempDir dir;
  const std::string path = dir / "s.db";
  db_test::sqlite(path, "CREATE TABLE t(x);");
  auto db = db_test::open_path(path);
  ASSERT_TRUE(db) << db.error().to_string();
  // The sequence is added to a copy of the schema, which is then published whole. The schema the
  // database already handed out is left unmodified.
  auto schema = std::make_shared<schema::Schema>(*(*db)->schema()->try_clone());
  // The limits 1 and 5 given here are the ones the out-of-bounds message of setval reports below.
  schema->add_sequence(std::make_shared<schema::Sequence>(*schema::Sequence::new_("s", 1, 1, 1, 5, false)));
  (*db)->publish_schema(schema);
  auto conn = *(*db)->connect();
  // Brings the connection up to the published schema before the sequence is looked up by name
  // through it.
  conn->maybe_update_schema();

  // The header's writer version: sqlite3 wrote this file.
  std::string v = call("quarn_version", {}, std::nullopt, conn, conn->pager());
  // Passing a pager makes quarn_version() report the version from the file; without one,
  // DispatchRules gets "0.7.1". The comparison takes the first six characters of sqlite3's output,
  // the length of a version such as 3.50.4, which drops whatever follows it.
  EXPECT_EQ(v, "t:" + db_test::sqlite(path, "SELECT sqlite_version();").substr(0, 6)) << v;

  Func currval(functions::ScalarFunc::CurrVal), setval(functions::ScalarFunc::SetVal),
      mark(functions::ScalarFunc::SequenceWatermark), next(functions::ScalarFunc::NextVal);
  // Three separate failures in turn: an argument that is not text, a sequence the schema lacks,
  // and one that exists but has no value in this session yet.
  EXPECT_EQ(call("currval", {I(1)}, currval, conn), "E:Parse error: currval() requires a text argument");
  EXPECT_EQ(call("currval", {T("nope")}, currval, conn), "E:Parse error: sequence \"nope\" does not exist");
  EXPECT_EQ(call("currval", {T("s")}, currval, conn),
            "E:Parse error: currval of sequence \"s\" is not yet defined in this session");
  // currval() reads this per-connection map, so storing 4 here is enough to define it. The lookups
  // that follow find the same entry under another case and with the database name in front.
  conn->sequence_currvals.set("s", 4);
  EXPECT_EQ(call("currval", {T("S")}, currval, conn), "i:4");
  EXPECT_EQ(call("currval", {T("main.s")}, currval, conn), "i:4");

  // The value is checked against the bounds of the sequence, 1 to 5, so 10 is refused and 3 is
  // returned.
  EXPECT_EQ(call("setval", {T("s"), I(10)}, setval, conn),
            "E:Parse error: setval: value 10 is out of bounds for sequence \"s\" (1..5)");
  EXPECT_EQ(call("setval", {T("s"), I(3)}, setval, conn), "i:3");
  EXPECT_EQ(call("currval", {T("s")}, currval, conn), "i:4");  // setval by itself changes nothing
  // There is no numeric conversion: 3.0 is refused although it is a whole number, and the optional
  // third argument must be an integer as well.
  EXPECT_EQ(call("setval", {T("s"), R(3.0)}, setval, conn), "E:Parse error: setval() requires an integer value");
  EXPECT_EQ(call("setval", {T("s"), I(3), T("t")}, setval, conn),
            "E:Parse error: setval() requires an integer is_called argument");
  EXPECT_EQ(call("setval", {I(1), I(3)}, setval, conn), "E:Parse error: setval() requires a text argument");

  // A NULL name and an existing sequence that has no watermark both read as NULL, whereas an
  // unknown database or an argument that is not text is an error.
  EXPECT_EQ(call("sequence_watermark_experimental", {N()}, mark, conn), "NULL");
  EXPECT_EQ(call("sequence_watermark_experimental", {T("main.s")}, mark, conn), "NULL");
  EXPECT_EQ(call("sequence_watermark_experimental", {T("other.s")}, mark, conn),
            "E:Invalid argument supplied: no such database: other");
  EXPECT_EQ(call("sequence_watermark_experimental", {I(1)}, mark, conn),
            "E:Internal error: sequence_watermark_experimental() argument must be TEXT");
  EXPECT_EQ(call("nextval", {T("s")}, next, conn),
            "E:Internal error: ScalarFunc::NextVal handler should be unreachable under the disk-only sequence design");
}

namespace {

// Runs AggStep over `rows` (with an AggValue read after `value_after` rows
// when given), then AggFinal; returns the running value and the result.
std::string aggregate(AccumulatorFunc f, std::vector<Value> rows, std::optional<Value> second = std::nullopt,
                      std::optional<size_t> value_after = std::nullopt) {
  auto b = new_builder();
  // Four neighbouring registers: accumulator, current input, second argument, and the copy of the
  // running value.
  const size_t acc = b.alloc_registers(4), in = acc + 1, sep = acc + 2, running = acc + 3;
  // The accumulator must start as NULL: the first AggStep builds its state from that, and an
  // AggFinal that still finds NULL gives the result for an empty group. RegisterChecks shows an
  // accumulator register holding an integer being refused.
  b.emit_insn(insn::Null{.dest = acc, .dest_end = std::nullopt});
  b.emit_insn(insn::Null{.dest = running, .dest_end = std::nullopt});
  // Loaded once ahead of the loop because the second argument is the same for all rows of a group.
  if (second) emit_load(b, *second, sep);
  for (size_t k = 0; k < rows.size(); ++k) {
    emit_load(b, rows[k], in);
    b.emit_insn(insn::AggStep{.acc_reg = acc, .col = in, .delimiter = sep, .func = f, .comparator = std::nullopt});
    // `value_after` counts rows from 1, hence k + 1. AggValue writes to a register of its own, so
    // the accumulator can go on being stepped afterwards.
    if (value_after && *value_after == k + 1) b.emit_insn(insn::AggValue{.acc_reg = acc, .dest_reg = running, .func = f});
  }
  // AggFinal replaces the accumulator in its own register. The running value therefore has to be
  // taken earlier and kept elsewhere.
  b.emit_insn(insn::AggFinal{.register_ = acc, .func = f});
  // The running value, when asked for, is the first row and the final result the second, so
  // summing 1, 2 and 4 with a read after two rows prints "i:3 i:7".
  b.emit_insn(insn::ResultRow{.start_reg = value_after ? running : acc, .count = value_after ? 1u : 1u});
  if (value_after) b.emit_insn(insn::ResultRow{.start_reg = acc, .count = 1});
  Built prog = finish(std::move(b));
  return shown(run(prog));
}

AccumulatorFunc agg(AggFunc::Kind k) { return AccumulatorFunc{AggFunc(k)}; }

// An extension aggregate that counts its rows and sums integer arguments.
struct ExtSum {
  int64_t sum = 0;
  int64_t rows = 0;
};
// The state lives on the heap and is passed around as an untyped pointer. `ext_destroy` is what
// frees it; `ext_final` reads it and leaves it allocated.
void* ext_init(void*) { return new ExtSum(); }
void ext_step(void*, void* st, int32_t argc, const quarn_ext::types::Value* argv) {
  auto* s = static_cast<ExtSum*>(st);
  // Rows are counted whatever the argument is, while the sum takes integers alone. A NULL row thus
  // raises the count and leaves the sum as it was.
  ++s->rows;
  if (argc > 0 && argv[0].value_type == quarn_ext::types::ValueType::Integer) s->sum += argv[0].value.integer;
}
quarn_ext::types::Value ext_final(void*, void* st) {
  auto* s = static_cast<ExtSum*>(st);
  // Packs both totals into one integer. Inputs 5, NULL and 7 sum to 12 over three rows, giving 12
  // * 1000 + 3 = 12003.
  return quarn_ext::types::Value::from_integer(s->sum * 1000 + s->rows);
}
// The cast is needed: deleting through a void pointer would be undefined, and the type must match
// the one `ext_init` allocated.
void ext_destroy(void* st) { delete static_cast<ExtSum*>(st); }

AccumulatorFunc ext_agg() {
  auto cb = std::make_shared<quarn_ext::types::ExtFunc>();
  cb->init = ext_init;
  cb->step = ext_step;
  cb->finalize = ext_final;
  cb->aggregate_destructor = ext_destroy;
  auto f = std::make_shared<functions::ExternalFunc>();
  f->name = "ext_sum";
  f->narg = 1;
  f->kind = functions::ExternalFunc::Kind::Aggregate;
  // The callbacks are held by shared pointer inside the function object, which the returned
  // accumulator function shares in turn, so they outlive this helper.
  f->impl = cb;
  return AccumulatorFunc{AggFunc::external(f)};
}

}  // namespace

TEST(AggregateInsn, StepFinalValue) {
  using K = AggFunc::Kind;
  EXPECT_EQ(aggregate(agg(K::Sum), {I(1), I(2), I(4)}, std::nullopt, 2), "i:3 i:7");
  // Groups without rows: count is 0, total is a real zero, avg is NULL and the JSON array is
  // empty. No AggStep runs, so these results come from AggFinal on a NULL accumulator.
  EXPECT_EQ(aggregate(agg(K::Count), {}), "i:0");
  EXPECT_EQ(aggregate(agg(K::Total), {}), "r:0.0");
  EXPECT_EQ(aggregate(agg(K::Avg), {}), "NULL");
  EXPECT_EQ(aggregate(agg(K::JsonGroupArray), {}), "j:[]");
  // NULL rows add neither text nor separator, which is why no separator leads or doubles. A NULL
  // separator joins the texts with nothing in between.
  EXPECT_EQ(aggregate(agg(K::GroupConcat), {N(), T("x"), N(), T("y")}, T("-")), "t:x-y");
  EXPECT_EQ(aggregate(agg(K::GroupConcat), {T("x"), T("y")}, N()), "t:xy");
  // For this aggregate the stepped column is the member name and the second argument is its value.
  EXPECT_EQ(aggregate(agg(K::JsonGroupObject), {T("a")}, I(1)), "j:{\"a\":1}");
  // The second argument is the fraction. Position 0.5 * (4 - 1) = 1.5 lies halfway between the
  // second and third values, 2 and 3, so the result is 2.5.
  EXPECT_EQ(aggregate(agg(K::PercentileCont), {I(1), I(2), I(3), I(4)}, R(0.5)), "r:2.5");
  EXPECT_EQ(aggregate(agg(K::Sum), {I(INT64_MAX), I(1)}), "E:Runtime error: integer overflow");
  // row_number ignores its input, so three NULL rows still count to 3. rank takes the same path
  // but has no handler and must fail with an error.
  EXPECT_EQ(aggregate(AccumulatorFunc{functions::WindowFunc::RowNumber}, {N(), N(), N()}), "i:3");
  EXPECT_EQ(aggregate(AccumulatorFunc{functions::WindowFunc::Rank}, {N()}),
            "E:Internal error: window function rank reached runtime dispatch but has no handler");
  EXPECT_EQ(aggregate(ext_agg(), {I(5), N(), I(7)}), "i:12003");
  // With no rows the result is that of an untouched ExtSum, 0 * 1000 + 0, and not NULL.
  EXPECT_EQ(aggregate(ext_agg(), {}), "i:0");
}

TEST(AggregateInsn, RegisterChecks) {
  auto b = new_builder();
  const size_t r = b.alloc_registers(2);
  b.emit_insn(insn::Null{.dest = r, .dest_end = std::nullopt});
  // Input and accumulator are the same register here. The step has to refuse that before it stores
  // any state, as the two uses would overwrite one another.
  b.emit_insn(insn::AggStep{.acc_reg = r, .col = r, .delimiter = r + 1, .func = agg(AggFunc::Kind::Count),
                            .comparator = std::nullopt});
  Built prog = finish(std::move(b));
  EXPECT_EQ(shown(run(prog)), "E:Internal error: AggStep: input register 1 and accumulator register 1 must be distinct");
  auto b2 = new_builder();
  const size_t q = b2.alloc_registers(2);
  b2.emit_insn(insn::Integer{.value = 5, .dest = q});
  // Input and separator may share a register; it is the integer 5 in the accumulator register that
  // the step objects to.
  b2.emit_insn(insn::AggStep{.acc_reg = q, .col = q + 1, .delimiter = q + 1, .func = agg(AggFunc::Kind::Count),
                             .comparator = std::nullopt});
  Built prog2 = finish(std::move(b2));
  EXPECT_EQ(shown(run(prog2)), "E:Internal error: AggStep: register 1 does not hold an aggregate accumulator");
  // A separator register that is the accumulator itself is refused, not read.
  auto b3 = new_builder();
  const size_t a = b3.alloc_registers(2);
  b3.emit_insn(insn::Null{.dest = a, .dest_end = std::nullopt});
  b3.emit_insn(insn::String8{.value = "x", .dest = a + 1});
  b3.emit_insn(insn::AggStep{.acc_reg = a, .col = a + 1, .delimiter = a, .func = agg(AggFunc::Kind::GroupConcat),
                             .comparator = std::nullopt});
  Built prog3 = finish(std::move(b3));
  EXPECT_EQ(shown(run(prog3)).rfind("E:Internal error", 0), 0u);
}

namespace {

// One instruction over loaded registers; returns the row it leaves in `dest`.
template <class Emit>
std::string one(std::vector<Value> regs, Emit emit, bool show_arrays = true) {
  auto b = new_builder();
  const size_t start = b.alloc_registers(regs.size() + 1);
  for (size_t k = 0; k < regs.size(); ++k) emit_load(b, regs[k], start + k);
  // The destination is the extra register after the inputs. `emit` gets the builder, the first
  // input register and this one, and adds the instruction under test.
  const size_t dest = start + regs.size();
  emit(b, start, dest);
  b.emit_insn(insn::ResultRow{.start_reg = dest, .count = 1});
  Built prog = finish(std::move(b));
  auto rows = run(prog);
  // Arrays are stored as blobs, so a blob that decodes as one is printed as its text without a
  // kind prefix. That keeps "{1,2}", an array, apart from "t:{1,2}", a text. Passing false for
  // `show_arrays` keeps the raw bytes of blobs that are not meant as arrays.
  if (show_arrays && rows && !rows->empty() && (*rows)[0][0].is_blob()) {
    auto t = functions::format_text_array((*rows)[0][0].as_blob());
    if (t) return "{" + t->substr(1);
  }
  return shown(rows);
}

// Parses array text and stores the values the way the instructions expect them. Neither step is
// checked, so the text must be a valid array.
Value arr(std::string_view text) { return *functions::values_to_record_blob(*functions::parse_text_array(text)); }

}  // namespace

TEST(ArrayInsn, BuildReadChange) {
  EXPECT_EQ(one({I(1), T("a")}, [](ProgramBuilder& b, size_t s, size_t d) {
              b.emit_insn(insn::MakeArray{.start_reg = s, .count = 2, .dest = d});
            }),
            "{1,a}");
  // Asks for five registers where the program has allocated fewer from that point. The range must
  // be rejected before anything is read.
  EXPECT_EQ(one({I(1)}, [](ProgramBuilder& b, size_t s, size_t d) {
              b.emit_insn(insn::MakeArray{.start_reg = s, .count = 5, .dest = d});
            }).rfind("E:Internal error: MakeArray: register range", 0),
            0u);
  // A negative count is taken as zero. The same register serves as count and as start, which is
  // harmless since no element is read.
  EXPECT_EQ(one({I(-3)}, [](ProgramBuilder& b, size_t s, size_t d) {
              b.emit_insn(insn::MakeArrayDynamic{.start_reg = s, .count_reg = s, .dest = d});
            }),
            "{}");
  auto element = [](Value a, Value i) {
    return one({a, i}, [](ProgramBuilder& b, size_t s, size_t d) {
      b.emit_insn(insn::ArrayElement{.array_reg = s, .index_reg = s + 1, .dest = d});
    });
  };
  // Indexes count from 1, so 3 picks the last of three elements and 4 is past the end, which gives
  // NULL.
  EXPECT_EQ(element(arr("{10,20,30}"), I(3)), "i:30");
  EXPECT_EQ(element(arr("{10,20,30}"), I(4)), "NULL");
  // The index must be an integer, so 2.0 finds nothing. Text that looks like an array is not
  // parsed by this instruction either, unlike ArrayLength below.
  EXPECT_EQ(element(arr("{10,20,30}"), R(2.0)), "NULL");
  EXPECT_EQ(element(T("{10,20}"), I(1)), "NULL");
  auto concat = [](Value l, Value r) {
    return one({l, r}, [](ProgramBuilder& b, size_t s, size_t d) {
      b.emit_insn(insn::ArrayConcat{.lhs = s, .rhs = s + 1, .dest = d});
    });
  };
  // One array operand is enough to make this an array operation: a scalar on either side becomes
  // an element at that end, and a NULL adds nothing. With no array on either side it is text
  // concatenation, so 1 and 2 give "12".
  EXPECT_EQ(concat(arr("{1}"), arr("{2,3}")), "{1,2,3}");
  EXPECT_EQ(concat(arr("{1}"), I(2)), "{1,2}");
  EXPECT_EQ(concat(I(0), arr("{1}")), "{0,1}");
  EXPECT_EQ(concat(arr("{1}"), N()), "{1}");
  EXPECT_EQ(concat(T("ab"), T("cd")), "t:abcd");
  EXPECT_EQ(concat(I(1), I(2)), "t:12");
  auto set = [](Value a, Value i, Value v) {
    return one({a, i, v}, [](ProgramBuilder& b, size_t s, size_t d) {
      b.emit_insn(insn::ArraySetElement{.array_reg = s, .index_reg = s + 1, .value_reg = s + 2, .dest = d});
    });
  };
  // NULL is an ordinary element value here, whereas an index outside the array, 0 or 3 for two
  // elements, returns the array as it was and does not extend it.
  EXPECT_EQ(set(arr("{1,2}"), I(2), N()), "{1,NULL}");
  EXPECT_EQ(set(arr("{1,2}"), I(3), I(9)), "{1,2}");
  EXPECT_EQ(set(arr("{1,2}"), I(0), I(9)), "{1,2}");
  // The pair fixes the order of the checks. With index 0 the text is returned untouched before its
  // kind is looked at; with index 1 the missing blob is an error.
  EXPECT_EQ(set(T("{1,2}"), I(1), I(9)), "E:Internal error: ArraySetElement: expected blob array");
  EXPECT_EQ(set(T("{1,2}"), I(0), I(9)), "t:{1,2}");
  EXPECT_EQ(set(N(), I(1), I(9)), "NULL");
  // Both ends of a slice belong to it: 2 to 3 of four elements gives two of them.
  EXPECT_EQ(one({arr("{1,2,3,4}"), I(2), I(3)}, [](ProgramBuilder& b, size_t s, size_t d) {
              b.emit_insn(insn::ArraySlice{.array_reg = s, .start_reg = s + 1, .end_reg = s + 2, .dest = d});
            }),
            "{2,3}");
  EXPECT_EQ(one({T("{1,2,3}")}, [](ProgramBuilder& b, size_t s, size_t d) {
              b.emit_insn(insn::ArrayLength{.reg = s, .dest = d});
            }),
            "i:3");
}

TEST(ArrayInsn, EncodeDecodeStructUnion) {
  auto encode = [](Value v) {
    return one({v}, [](ProgramBuilder& b, size_t s, size_t d) {
      b.emit_insn(insn::ArrayEncode{.reg = s,
                                    .element_affinity = Affinity::Integer,
                                    .element_type = std::make_shared<const std::string>("INTEGER"),
                                    .table_name = std::make_shared<const std::string>("t"),
                                    .col_name = std::make_shared<const std::string>("c")});
      // ArrayEncode works in place on the input register, so the result is copied to the
      // destination that `one` reads.
      b.emit_insn(insn::Copy{.src_reg = s, .dst_reg = d, .extra_amount = 0});
    });
  };
  // The quoted "2" becomes the integer 2 through the element affinity. The text input is stored as
  // an array, which is why no "t:" appears in the output.
  EXPECT_EQ(encode(T("{1,\"2\"}")), "{1,2}");
  EXPECT_EQ(encode(I(5)), "E:Runtime error: cannot store non-array value in INTEGER column t.c (19)");
  auto decode = [](Value v) {
    return one({v}, [](ProgramBuilder& b, size_t s, size_t d) {
      b.emit_insn(insn::ArrayDecode{.reg = s});
      b.emit_insn(insn::Copy{.src_reg = s, .dst_reg = d, .extra_amount = 0});
    });
  };
  // The "t:" prefix shows that decoding yields text and no longer a blob. A blob that cannot be
  // read is reported as corruption, not turned into NULL.
  EXPECT_EQ(decode(arr("{1,2.0,NULL}")), "t:{1,2.0,NULL}");
  EXPECT_EQ(decode(B({0xFF})), "E:Corrupt database: Invalid varint");
  // Fields count from 0, so index 1 is the second field.
  EXPECT_EQ(one({B({3, 9, 0x0F, 0x61})}, [](ProgramBuilder& b, size_t s, size_t d) {
              b.emit_insn(insn::StructField{.src_reg = s, .field_index = 1, .dest = d});
            }),
            "t:a");
  // The false argument prints the packed bytes as they are, so the test pins the stored layout.
  EXPECT_EQ(one({T("x")}, [](ProgramBuilder& b, size_t s, size_t d) {
              b.emit_insn(insn::UnionPack{.tag_index = 2, .value_reg = s, .dest = d});
            }, false),
            "b:02020F78");
  // The tag indexes the name list from 0, so tag 2 is the third name, "c".
  EXPECT_EQ(one({B({2, 2, 0x0F, 0x78})}, [](ProgramBuilder& b, size_t s, size_t d) {
              b.emit_insn(insn::UnionTag{.src_reg = s, .dest = d,
                                         .tag_names = std::make_shared<const std::vector<std::string>>(
                                             std::vector<std::string>{"a", "b", "c"})});
            }),
            "t:c");
  // The blob differs from the one in the tag test in its second byte. Its tag still matches the
  // expected one, so the extraction goes on to read the value and fails there.
  EXPECT_EQ(one({B({2, 5, 0x0F, 0x78})}, [](ProgramBuilder& b, size_t s, size_t d) {
              b.emit_insn(insn::UnionExtract{.src_reg = s, .expected_tag = 2, .dest = d});
            }),
            "E:Corrupt database: Payload too small for indicated header size");
}

}  // namespace quarn_test

namespace quarn_test {
namespace {

// TypeCheck over a row of a STRICT table made from its CREATE TABLE text.
std::string type_check(const std::string& create, std::vector<Value> row) {
  auto table = schema::BTreeTable::from_sql(create, 2);
  EXPECT_TRUE(table) << (table ? "" : table.error().to_string());
  // The instruction keeps a shared reference to the table, so the table stays alive until the
  // program has run.
  auto shared = std::make_shared<const schema::BTreeTable>(std::move(*table));
  auto b = new_builder();
  const size_t start = b.alloc_registers(row.size());
  for (size_t k = 0; k < row.size(); ++k) emit_load(b, row[k], start + k);
  // The check converts values in place, and the row is then returned from the same registers, so
  // the output shows the converted values.
  b.emit_insn(insn::TypeCheck{.start_reg = start, .count = row.size(), .check_generated = false, .table_reference = shared});
  b.emit_insn(insn::ResultRow{.start_reg = start, .count = row.size()});
  Built prog = finish(std::move(b));
  return shown(run(prog));
}

}  // namespace

TEST(TypeCheckInsn, StrictColumns) {
  const std::string t = "CREATE TABLE t(id INTEGER PRIMARY KEY NOT NULL, a integer, b REAL, c ANY, d TEXT NOT NULL) STRICT";
  // A NULL id passes in spite of NOT NULL, as this column is the rowid and NULL there asks for a
  // new one. "42" becomes an integer, 3 becomes 3.0 in the REAL column, and the ANY column keeps
  // its text.
  EXPECT_EQ(type_check(t, {N(), T("42"), I(3), T("x"), T("y")}), "NULL i:42 r:3.0 t:x t:y");
  // A text that is no number cannot be converted and is refused. The message spells the column
  // type as the table declared it, in lower case here.
  EXPECT_EQ(type_check(t, {I(1), T("abc"), I(3), T("x"), T("y")}),
            "E:Runtime error: cannot store TEXT value in integer column t.a (19)");
  EXPECT_EQ(type_check(t, {I(1), I(2), I(3), I(4), N()}), "E:Runtime error: NOT NULL constraint failed: t.d (19)");
  // Fewer registers than columns: only those are checked.
  EXPECT_EQ(type_check(t, {I(1), T("7")}), "i:1 i:7");
}

}  // namespace quarn_test
