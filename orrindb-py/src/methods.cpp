// The class's methods as Python sees them: name, body and documentation. Each
// documentation begins with its text signature line, so that help() and
// inspect.signature show the real parameters.
#include "orrindb-py/src/methods.h"

#include "orrindb-py/src/cal_methods.h"
#include "orrindb-py/src/maintenance_methods.h"
#include "orrindb-py/src/read_methods.h"
#include "orrindb-py/src/supersede_methods.h"
#include "orrindb-py/src/tessor_methods.h"
#include "orrindb-py/src/write_methods.h"

namespace orrindb_py {
namespace {

// Builds one row of the table. The body is a template argument because a row has room for a bare
// function pointer and nothing else: each body gets its own instance of entry, so each call passes
// through the exception guard and the own-embedder check before the body runs.
template <MethodBody Body>
PyMethodDef method(const char* name, const char* doc) {
  // The flags promise the interpreter a function of three arguments (self, args, kwargs), while
  // the field's type PyCFunction has two, so the pointer is cast; the step through void (*)()
  // keeps compilers from warning about mismatched function types. Flags and the parameters of
  // entry must change together, or the call passes the wrong arguments. The row stores name and
  // doc as pointers, so both must outlive the class, as string literals do.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<Body>)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

// The interpreter cuts the text at the "--" line: __text_signature__ becomes "($self, grain_type,
// fields_json, ns=None)" and __doc__ starts at "Add a grain". This works only while the text
// begins with the method's name from the table followed by "(". The namespace is picked in order:
// a field "namespace" of "a" with ns="b" gives "a", without the field "b", and with neither the
// constructor's ns, itself "shared" by default.
constexpr const char* kAddDoc =
    "add($self, grain_type, fields_json, ns=None)\n--\n\n"
    "Add a grain of any type from a JSON object of fields and return its hash\n"
    "(64 hex digits). Without a \"namespace\" field the grain goes to `ns`, else\n"
    "to the object's namespace.";

// The signature line is text only and binds nothing: a body gets the raw args and kwargs, so a
// default changed here must be changed in the body too. The 0.9 is this method's own; a fact given
// to remember without a confidence gets 0.8.
constexpr const char* kAddFactDoc =
    "add_fact($self, subject, relation, object, confidence=0.9, ns=None, idempotent=False)\n--\n\n"
    "Add a fact and return its 64-hex content address. With idempotent=True\n"
    "nothing is written when the current head for (subject, relation) already\n"
    "holds the same object; that head's hash is returned instead (a check of\n"
    "the value, not of the bytes).";

// The promise that a malformed entry writes nothing rests on Memory::add_batch, which builds every
// grain before it writes the first.
constexpr const char* kAddBatchDoc =
    "add_batch($self, grains_json, ns=None)\n--\n\n"
    "Add many grains in one transaction from a JSON list of objects shaped like\n"
    "{\"grain_type\": \"fact\", \"fields\": {...}} (\"type\" may stand for\n"
    "\"grain_type\"); each fields object is checked as add checks it, and one\n"
    "malformed entry fails the whole call with nothing written. Returns the\n"
    "hashes in input order as a JSON list. This gains over repeated add only\n"
    "while the text index is off; bulk imports of another system's export\n"
    "belong to migrate, which defers the index and rebuilds it after the load.";

// inspect.signature reads "observer=..." as a default of Ellipsis, so the real default has to be
// told in the prose below it. The hash under "observation" can be given to provenance to find the
// facts again.
constexpr const char* kRememberDoc =
    "remember($self, content, facts_json=None, observer=..., ns=None)\n--\n\n"
    "Store content as an observation by observer (default \"python\"), and the\n"
    "facts already extracted from it (a JSON list of objects with subject,\n"
    "relation, object and confidence) as facts linked to it by provenance, in\n"
    "one transaction: a fact that cannot be stored stores nothing. A confidence\n"
    "is clamped to 0.0..1.0 and is 0.8 when missing. Returns a JSON object\n"
    "{\"facts\": [...], \"observation\": \"...\"} with the facts' hashes in list\n"
    "order.";

// Defaults are spelled as Python literals because inspect.signature evaluates them: a C++ "false"
// here would make it raise ValueError instead of showing the parameters.
constexpr const char* kRecordToolCallDoc =
    "record_tool_call($self, name, result, is_error=False, thread=None)\n--\n\n"
    "Record one tool call as a tool grain, one per call of the agent's tool\n"
    "loop; thread names the conversation the call belongs to. Returns the hash.";

constexpr const char* kSupersedeDoc =
    "supersede($self, old_hash, grain_type, fields_json, ns=None)\n--\n\n"
    "Replace the grain old_hash by a new version built from a JSON object of\n"
    "fields, and return the new grain's hash. Memory evolves append-only: the\n"
    "old grain stays stored and readable but is no longer current, and the new\n"
    "grain records the old hash as what it was derived from. Without a\n"
    "\"namespace\" field the new grain goes to `ns`, else to the object's\n"
    "namespace.";

constexpr const char* kForgetDoc =
    "forget($self, hash)\n--\n\n"
    "Erase a grain from the memory: its row and every index row of it go, and\n"
    "the forget is recorded as a tombstone in the operation log. A host-level\n"
    "operation, not part of a grain's ordinary evolution (see supersede).";
// The escape for the dash becomes UTF-8 bytes in a plain char literal under the usual compiler
// settings, and the interpreter decodes documentation as UTF-8. A u8 literal would not do: its
// char8_t type does not convert to const char*.
constexpr const char* kLatestDoc =
    "latest($self, subject, relation, ns=None)\n--\n\n"
    "Current head for (subject, relation) \u2014 JSON string or None.";

// The documented limits differ by method: k is 16 here, 10 for search and 5 for nearest, so code
// that moves from one to another should pass k itself.
constexpr const char* kRecallDoc =
    "recall($self, subject, relation=None, k=16, ns=None)\n--\n\n"
    "Structural recall, newest-first. Returns a JSON list string.";

// The literal holding only "\n" makes the empty line between the paragraphs, since the one before
// it has already ended its own line.
constexpr const char* kSearchDoc =
    "search($self, query, subject=None, relation=None, k=10, ns=None)\n--\n\n"
    "Free-text recall: the BM25 text leg (and the vector leg once an embedder is\n"
    "installed), fused with the structural leg when subject or relation is\n"
    "given. The same road as `orrin search` on the command line and as CAL's\n"
    "RECALL ... ABOUT \"...\". Returns a JSON list string shaped like recall().\n"
    "\n"
    "This is what a per-turn agent host wants: what does the memory know that\n"
    "relates to what the user just said? recall() needs a known subject, and\n"
    "the alternative was hand-written CAL.";

// Search still has its text leg when no embedder is installed; this method has nothing to fall
// back on.
constexpr const char* kNearestDoc =
    "nearest($self, text, subject=None, relation=None, k=5, ns=None)\n--\n\n"
    "Advise-mode novelty check: the existing grains nearest to text, optionally\n"
    "scoped to (subject, relation), as a JSON list of {\"hash\", \"similarity\"},\n"
    "most similar first. Needs an installed embedder and never writes: the\n"
    "caller decides between supersede and add.";

constexpr const char* kHistoryDoc =
    "history($self, subject, relation, ns=None)\n--\n\n"
    "Supersession-chain history for (subject, relation), newest first.";

constexpr const char* kProvenanceDoc =
    "provenance($self, source_hash)\n--\n\n"
    "Reverse provenance: the grains distilled from source_hash (those whose\n"
    "derived_from names it), newest first, as a JSON list string. The query for\n"
    "credit assignment and for unlearning an episode.";

// A method without parameters still names $self. The dollar sign marks the argument a bound method
// already holds, so inspect.signature of a bound stats shows "()".
constexpr const char* kStatsDoc =
    "stats($self)\n--\n\n"
    "Store statistics as JSON.";

constexpr const char* kVerifyDoc =
    "verify($self)\n--\n\n"
    "Integrity + content-address verification. Raises on failure.";

// Later answers must keep the probed length: after a probe of 3 numbers, an answer of 4 fails with
// "python embedder returned 4 dims, expected 3". A str is refused although it is a sequence, and
// so is a NaN or an infinity. The ValueError for calls from inside comes from entry, before the
// body could wait for the store mutex. A cycle through the callable stays alive because the class
// does not take part in garbage collection.
constexpr const char* kSetEmbedderDoc =
    "set_embedder($self, embed, model=None)\n--\n\n"
    "Install an embedding callback embed(text: str) -> list[float], probed once\n"
    "with \"dimension probe\" to learn the dimension (recorded as the file's\n"
    "embedding provenance, with model, default \"python\"). It enables the vector\n"
    "recall leg; grains added afterwards are embedded, and embeddings of earlier\n"
    "grains are not computed again (backfills go through migrate or re-adds).\n"
    "\n"
    "The callable runs while this object's store is busy: it must not call\n"
    "methods of the same object (they raise ValueError). A probe that raises or\n"
    "answers with anything but a non-empty sequence of numbers raises ValueError\n"
    "and installs nothing; later failures fail the call that needed the vector.\n"
    "The object keeps the callable alive; a callable that refers back to the\n"
    "object keeps both until the process ends.";

constexpr const char* kSetEmbedderCommandDoc =
    "set_embedder_command($self, cmd, model=None)\n--\n\n"
    "Install a command embedder with the same contract as the command line's\n"
    "--embed-cmd: the command (split at white space, no shell) gets the text on\n"
    "standard input and prints a JSON array of numbers. It is run once with\n"
    "\"dimension probe\" to learn the dimension; model defaults to \"command\".";

constexpr const char* kReindexTextDoc =
    "reindex_text($self)\n--\n\n"
    "Backfill and rebuild the BM25 text index (after bulk loads, or on a file\n"
    "that switched text indexing on later). Returns the number of rows\n"
    "backfilled.";

// One source of such a warning is a passphrase given without index_text: open_memory then takes
// the road with default options, which re-stamps a file that declared other settings.
constexpr const char* kOpenWarningsDoc =
    "open_warnings($self)\n--\n\n"
    "Reconciliation warnings from open (file-versus-host declaration changes,\n"
    "embedding-model mismatches) as a JSON list string. Reading them does not\n"
    "clear them.";

// There is no ns parameter: a CAL write that names no namespace goes to the facade's default, a
// copy of the object's own.
constexpr const char* kCalDoc =
    "cal($self, query)\n--\n\n"
    "Execute CAL. Returns the wire-format payload as a JSON string.\n"
    "\n"
    "Each warning of the result (for example an OR applied only in part) is\n"
    "issued, in order, as a UserWarning; a query that does not parse or run\n"
    "raises ValueError beginning with its CAL error code.";

constexpr const char* kBundleDoc =
    "bundle($self, path, since=0)\n--\n\n"
    "Incremental backup to a bundle file. Returns last_op_seq cursor.";

constexpr const char* kImportBundleDoc =
    "import_bundle($self, path)\n--\n\n"
    "Apply a bundle (fast-forward, idempotent). Returns ops applied.";

// Unlike bundle and import_bundle, which take a path, this takes the export's contents, so the
// caller holds the whole export in memory.
constexpr const char* kMigrateDoc =
    "migrate($self, source, payload, history=None, ns=None)\n--\n\n"
    "Import another memory system's export into the memory. source is one of\n"
    "mem0, mem0-history, langgraph, letta, letta-archival, zep, jsonl; payload\n"
    "is the export file's contents and history the optional mem0 history\n"
    "payload. Directories of basic-memory import through the command line\n"
    "(orrin migrate). Returns the report as JSON with added, superseded,\n"
    "forgotten, skipped and notes; a re-run skips what is already imported.";

// The result is plain tool text, not JSON as from many of the other methods, so callers must not
// parse it.
constexpr const char* kMemoryToolDoc =
    "memory_tool($self, command_json, ns=None)\n--\n\n"
    "Serve one Anthropic memory-tool command: pass the tool call's input\n"
    "dictionary as JSON; returns the tool result text. Wire it as the caller's\n"
    "MemoryToolHandler. Files live under /memories in `ns`, else in the\n"
    "object's namespace; each version is a fact superseding the previous one.";

// The signature is cut into two literals for width. They join with nothing between them, so the
// blank after "llm_cmd=None," has to stay in the first.
constexpr const char* kTessorRunDoc =
    "tessor_run($self, min_new=None, min_new_errors=None, if_stale=None, model=None, llm_cmd=None, "
    "ground_model=None, ground_cmd=None, analyzer_cmd=None, full_sweep=False, policy=None)\n--\n\n"
    "Run one analysis pass. Bare (all args `None`) it never gates \u2014 an\n"
    "evaluator's first call always runs. `full_sweep=True` re-analyzes the\n"
    "whole memory (the `orrin tessor reflect` semantics); `policy` is a path\n"
    "to a host `tessor-policy.json` \u2014 the only way auto-apply is granted\n"
    "from the bindings, same file the CLI takes. Returns the run-outcome\n"
    "JSON.";

constexpr const char* kRecommendationsDoc =
    "recommendations($self, filter=None)\n--\n\n"
    "List recommendations. `filter` is optional JSON like {\"status\":\"pending\"};\n"
    "omitted or {\"status\":\"all\"} lists them for every status. JSON list.";

constexpr const char* kTessorOutcomesDoc =
    "tessor_outcomes($self)\n--\n\n"
    "Measured outcomes of applied recommendations \u2014 the Verify gate's\n"
    "record (`held` / `regressed` per checkpoint). JSON list, parity with\n"
    "`orrin tessor outcomes`.";

// The flag guards the payloads that rollback_recommendation cannot undo, such as a FORGET.
constexpr const char* kApplyRecommendationDoc =
    "apply_recommendation($self, hash, because, allow_destructive=False)\n--\n\n"
    "Approve and apply a recommendation in one audited step (\u00a76.6). The\n"
    "`because` reason is mandatory. Non-rollbackable (destructive) payloads\n"
    "are rejected unless `allow_destructive=True`.";

// The reason is called "why" here but "because" in apply_recommendation and
// rollback_recommendation, which matters to callers that pass it by keyword.
constexpr const char* kDismissRecommendationDoc =
    "dismiss_recommendation($self, hash, why)\n--\n\n"
    "Reject a recommendation with a reason (the library-friendly name for\n"
    "`orrin tessor reject`).";

constexpr const char* kRollbackRecommendationDoc =
    "rollback_recommendation($self, hash, because)\n--\n\n"
    "Roll back an applied recommendation (retracts the grains it created).\n"
    "Mandatory reason; fails for non-rollbackable applies (FORGET has no\n"
    "inverse). Parity with `orrin tessor rollback`.";

}  // namespace

// A const array at namespace scope would be private to its source file; the extern declaration in
// methods.h gives it the linkage orrindb_class.cpp needs. The class keeps pointers into these
// rows, so the table must live as long as the class. The interpreter reads until it meets a null
// name, so new rows go above the last one, which must stay. All bodies share one type: a row that
// pairs a name with the wrong body still compiles.
const PyMethodDef kMethods[] = {
    method<add>("add", kAddDoc),
    method<add_fact>("add_fact", kAddFactDoc),
    method<add_batch>("add_batch", kAddBatchDoc),
    method<remember>("remember", kRememberDoc),
    method<record_tool_call>("record_tool_call", kRecordToolCallDoc),
    method<supersede>("supersede", kSupersedeDoc),
    method<forget>("forget", kForgetDoc),
    method<latest>("latest", kLatestDoc),
    method<recall>("recall", kRecallDoc),
    method<search>("search", kSearchDoc),
    method<nearest>("nearest", kNearestDoc),
    method<history>("history", kHistoryDoc),
    method<provenance>("provenance", kProvenanceDoc),
    method<stats>("stats", kStatsDoc),
    method<verify>("verify", kVerifyDoc),
    method<set_embedder>("set_embedder", kSetEmbedderDoc),
    method<set_embedder_command>("set_embedder_command", kSetEmbedderCommandDoc),
    method<reindex_text>("reindex_text", kReindexTextDoc),
    method<open_warnings>("open_warnings", kOpenWarningsDoc),
    method<cal>("cal", kCalDoc),
    method<bundle>("bundle", kBundleDoc),
    method<import_bundle>("import_bundle", kImportBundleDoc),
    method<migrate>("migrate", kMigrateDoc),
    method<memory_tool>("memory_tool", kMemoryToolDoc),
    method<tessor_run>("tessor_run", kTessorRunDoc),
    method<recommendations>("recommendations", kRecommendationsDoc),
    method<tessor_outcomes>("tessor_outcomes", kTessorOutcomesDoc),
    method<apply_recommendation>("apply_recommendation", kApplyRecommendationDoc),
    method<dismiss_recommendation>("dismiss_recommendation", kDismissRecommendationDoc),
    method<rollback_recommendation>("rollback_recommendation", kRollbackRecommendationDoc),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orrindb_py
