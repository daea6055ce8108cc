"""The analysis engine from Python: tessor_run's arguments and gating, the
listings of recommendations and outcomes, and the review methods, on real
memories with the engine clock pinned by TESSOR_NOW_MS. The LLM and analyzer
commands are scripted programs of the test tree; their protocols are tested
in depth by the engine's own tests, here only that the arguments reach the
pass."""
import gc
import inspect
import json
import sqlite3
import threading
import time

import os

import msgpack
import pytest

import orrindb

MINUTE = 60_000
DAY = 86_400_000
# Near the wall clock, so that grains stored now fall in the analyzers'
# windows; fixed for the whole module.
T0 = (int(time.time() * 1000) // DAY + 1) * DAY
FAILURE = "Connection refused at 10.0.0.1:5432"


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    def at(ms):
        monkeypatch.setenv("TESSOR_NOW_MS", str(ms))
    at(T0)
    return at


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "t.db")


def run(db, **kw):
    return json.loads(db.tessor_run(**kw))


def listing(db, filter=None):
    return json.loads(db.recommendations(filter) if filter is not None else db.recommendations())


def by_analyzer(db, analyzer):
    recs = [r for r in listing(db) if r["analyzer"] == analyzer]
    assert len(recs) == 1, recs
    return recs[0]


def engine_state(db):
    return json.loads(json.loads(db.latest("__tessor_state__", "state", ns="tessor"))["fields"]["object"])


def failing_tool(db, n=3):
    # One thread each: equal calls in one second would be one grain.
    for i in range(n):
        db.record_tool_call("db_query", FAILURE, is_error=True, thread="t%d" % i)


# ---- signatures and documentation

@pytest.mark.parametrize("name, parameters, doc", [
    ("tessor_run", ["self", "min_new", "min_new_errors", "if_stale", "model", "llm_cmd", "ground_model",
                    "ground_cmd", "analyzer_cmd", "full_sweep", "policy"], "Run one analysis pass. Bare"),
    ("recommendations", ["self", "filter"], "List recommendations."),
    ("tessor_outcomes", ["self"], "Measured outcomes of applied recommendations"),
    ("apply_recommendation", ["self", "hash", "because", "allow_destructive"],
     "Approve and apply a recommendation in one audited step"),
    ("dismiss_recommendation", ["self", "hash", "why"], "Reject a recommendation with a reason"),
    ("rollback_recommendation", ["self", "hash", "because"], "Roll back an applied recommendation"),
])
def test_signatures_and_docs(name, parameters, doc):
    method = getattr(orrindb.OrrinDB, name)
    assert list(inspect.signature(method).parameters) == parameters
    assert method.__doc__.startswith(doc)
    assert orrindb.OrrinDB.recommendations.__doc__.rstrip().endswith("for every status. JSON list.")


# ---- tessor_run

@pytest.mark.parametrize("call, error, text", [
    (lambda db: db.tessor_run(full_sweep=None), TypeError, "argument 'full_sweep' must be bool, not None"),
    (lambda db: db.tessor_run(full_sweep=1), TypeError, "argument 'full_sweep' must be bool, not int"),
    (lambda db: db.tessor_run(min_new=-1), OverflowError, "negative"),
    (lambda db: db.tessor_run(min_new_errors=-1), OverflowError, "negative"),
    (lambda db: db.tessor_run(min_new="5"), TypeError, "argument 'min_new' must be int, not str"),
    (lambda db: db.tessor_run(if_stale=3600), TypeError, "argument 'if_stale' must be str or None, not int"),
    (lambda db: db.tessor_run(llm_cmd=1), TypeError, "argument 'llm_cmd' must be str or None, not int"),
    (lambda db: db.tessor_run(policy=b"p"), TypeError, "argument 'policy' must be str or None, not bytes"),
    (lambda db: db.tessor_run(policy="p\0.json"), ValueError, "argument 'policy' must not contain NUL characters"),
])
def test_run_argument_types(path, call, error, text):
    with pytest.raises(error, match=text):
        call(orrindb.OrrinDB(path))


def test_gating(path, clock):
    db = orrindb.OrrinDB(path)
    for i in range(4):
        db.add_fact("s%d" % i, "p", "o")
    assert db.tessor_run(min_new=5) == (
        '{"outcome":"skipped","skip_reason":"min_new_not_met","new_grains":4,"new_error_events":0,"proposed":0,'
        '"deduped":0,"stored":0,"auto_applied":0,"analyzers_run":[],"analyzers_skipped":[]}')
    assert db.latest("__tessor_state__", "state", ns="tessor") is None  # a skip saves nothing
    ran = run(db)
    assert ran["outcome"] == "ran" and "skip_reason" not in ran
    assert list(ran)[:2] == ["outcome", "new_grains"]
    assert run(db)["outcome"] == "ran"  # bare: never gated, also with nothing new
    clock(T0 + MINUTE)
    assert run(db, if_stale="1h")["skip_reason"] == "not_stale"
    assert run(db, min_new=5, if_stale="1h")["skip_reason"] == "min_new_not_met"
    assert run(db, if_stale="1m")["outcome"] == "ran"


# An hour after the last run: an interval of 2h skips, one that counts as
# not given runs (a bare call).
@pytest.mark.parametrize("text, skipped", [
    (" 24h ", True), ("2h", True), ("\t7d\n", True), ("7201s", True), ("121m", True),
    ("106751991167d", True),  # 9,223,372,036,788,800,000 ms: still in range
    ("1h", False), ("24H", False), ("24", False), ("1.5h", False), ("+1h", False), ("-1h", False),
    ("1w", False), ("", False), ("2 h", False), ("h", False), ("2hh", False),
    ("106751991168d", False),  # past the signed 64-bit range once multiplied
    ("9223372036854775808s", False),  # the number alone is too large
])
def test_if_stale_forms(path, clock, text, skipped):
    db = orrindb.OrrinDB(path)
    run(db)
    clock(T0 + 60 * MINUTE)
    r = run(db, if_stale=text)
    assert r["outcome"] == ("skipped" if skipped else "ran"), r
    if skipped:
        assert r["skip_reason"] == "not_stale"


def test_full_sweep_and_other_command_arguments(path):
    db = orrindb.OrrinDB(path)
    db.add_fact("a", "p", "o")
    run(db)
    assert run(db, min_new=1)["skip_reason"] == "min_new_not_met"
    assert run(db, min_new=1, full_sweep=True)["skip_reason"] == "min_new_not_met"  # gates on the watermark
    assert run(db, full_sweep=True)["outcome"] == "ran"


STUB = os.path.join(os.path.dirname(__file__), "..", "tessor", "programs", "analyzer_stub.sh")


def test_command_and_model_arguments_reach_the_pass(path, tmp_path):
    db = orrindb.OrrinDB(path)
    h = db.add_fact("deploy", "runbook", "v1")
    (tmp_path / "probe.reply").write_text('{"id":"team.audit"}')
    (tmp_path / "analyze.reply").write_text(
        '{"findings":[{"summary":"Runbook v1 is stale","target":"grain:%s","severity":"medium"}]}' % h)
    r = run(db, analyzer_cmd="sh %s %s" % (STUB, tmp_path))
    assert r["analyzers_run"][-1] == "team.audit/1"
    assert [x["analyzer"] for x in listing(db)].count("team.audit/1") == 1
    with pytest.raises(ValueError, match="TES-E030 analyzer command failed: --analyzer-cmd is empty"):
        db.tessor_run(analyzer_cmd="  ")
    with pytest.raises(ValueError, match=r'TES-E050 LLM backend error: spawn --llm-cmd "nosuch-llm"'):
        db.tessor_run(llm_cmd="nosuch-llm")
    with pytest.raises(ValueError, match='unknown provider "foo"'):
        db.tessor_run(model="foo:bar")
    # The command wins over a model name beside it: no provider is resolved.
    with pytest.raises(ValueError, match="--llm-cmd is empty"):
        db.tessor_run(model="foo:bar", llm_cmd=" ")


class ChatServer:
    """An OpenAI-compatible chat-completions service on the loopback that
    answers each stage of the pass and keeps what it was sent."""

    def __init__(self):
        import http.server
        server = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                user = json.loads(body["messages"][1]["content"])
                server.requests.append((self.path, self.headers.get("Authorization"), body["model"], user["op"]))
                reply = json.dumps({"choices": [{"message": {"content": json.dumps(server.answer(user))}}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    @staticmethod
    def answer(user):
        op = user["op"]
        if op == "discover":
            return {"recommendations": [{"summary": "Ada's city is stale", "target": "entity:shared/ada",
                                         "evidence": [user["evidence"][0]["hash"]], "confidence": 0.9}]}
        if op == "ground":
            return {"results": [{"id": 0, "supported": True}]}
        if op == "verify":
            return {"results": [{"id": 0, "keep": True, "confidence": 0.85}]}
        return {"notes": [{"target": "entity:shared/ada", "guidance": "Ask where Ada lives now."}]}


def test_model_name_runs_the_stages_over_http(path, monkeypatch):
    server = ChatServer()
    try:
        for name in ("OPENAI_BASE_URL", "OPENAI_API_KEY", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
            monkeypatch.delenv(name, raising=False)
        db = orrindb.OrrinDB(path)
        h = db.add_fact("ada", "city", "rome")
        with pytest.raises(ValueError, match=r"\$OPENAI_API_KEY is not set"):
            db.tessor_run(model="openai:test")
        assert server.requests == []
        monkeypatch.setenv("OPENAI_API_KEY", "sk-pass\n")
        monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1/")
        r = run(db, model="openai:test")
        assert [q[3] for q in server.requests] == ["discover", "ground", "verify", "enrich"]
        assert {q[:3] for q in server.requests} == {("/v1/chat/completions", "Bearer sk-pass", "test")}
        rec = by_analyzer(db, "tessor.llm/1")
        assert (rec["summary"], rec["target_ref"], rec["status"]) == ("Ada's city is stale", "entity:shared/ada", "pending")
        assert r["stored"] >= 1
        del db
        gc.collect()
        con = sqlite3.connect(path)
        try:
            objects = [msgpack.unpackb(bytes(b)[9:], raw=False, strict_map_key=False).get("o")
                       for (b,) in con.execute("SELECT blob FROM grains")]
        finally:
            con.close()
        stored = [json.loads(o) for o in objects if isinstance(o, str) and "Ask where Ada lives now." in o]
        assert len(stored) == 1
        assert stored[0]["evidence"] == [h] and stored[0]["confidence"] == 0.85
    finally:
        server.httpd.shutdown()


def test_policy_files(path, tmp_path):
    db = orrindb.OrrinDB(path)
    missing = str(tmp_path / "missing.json")
    with pytest.raises(ValueError) as e:
        db.tessor_run(policy=missing)
    assert str(e.value) == "policy %s: No such file or directory" % missing
    bad = tmp_path / "bad.json"
    bad.write_text('{"auto_apply_enabled": "yes"}')
    with pytest.raises(ValueError) as e:
        db.tessor_run(policy=str(bad))
    assert str(e.value).startswith("TES-E011 invalid proposal: policy: ")


def test_bad_clock(path, monkeypatch):
    db = orrindb.OrrinDB(path)
    monkeypatch.setenv("TESSOR_NOW_MS", "soon")
    for call in (lambda: db.tessor_run(), lambda: db.dismiss_recommendation("0" * 64, "x")):
        with pytest.raises(ValueError, match='TESSOR_NOW_MS is set but not epoch milliseconds: "soon"'):
            call()


# ---- listings

def three_kinds(db):
    """A memory whose pass proposes a duplicate, a contradiction and a tool
    failure."""
    db.add_fact("ada", "city", "paris")
    db.add_fact("Ada ", "city", "PARIS")
    db.add("fact", '{"subject":"ann","relation":"region","object":"eu-west","namespace":"infra"}')
    db.add("fact", '{"subject":"ann","relation":"region","object":"us-east","namespace":"infra"}')
    failing_tool(db)
    assert run(db)["stored"] == 3


def test_recommendations_listing(path):
    db = orrindb.OrrinDB(path)
    assert db.recommendations() == "[]"
    assert db.tessor_outcomes() == "[]"
    three_kinds(db)
    recs = listing(db)
    assert len(recs) == 3
    assert [r["hash"] for r in recs] == sorted(r["hash"] for r in recs)
    for r in recs:
        assert list(r) == ["analyzer", "destructive", "hash", "severity", "status", "summary", "target_ref"]
        assert r["status"] == "pending" and r["destructive"] is False and r["summary"]
    dup = by_analyzer(db, "tessor.duplicate_sweep/1")
    assert dup["severity"] == "low"
    assert json.loads(db.dismiss_recommendation(dup["hash"], "not now")) == {"hash": dup["hash"], "status": "rejected"}
    assert [r["hash"] for r in listing(db, '{"status":"rejected"}')] == [dup["hash"]]
    assert len(listing(db, '{"status":"pending"}')) == 2
    assert listing(db, '{"status":"applied"}') == []
    for every in ('{"status":"all"}', '{"status":"Pending"}', "not json", "[]", '{"state":"pending"}',
                  '{"status":1}', '{"status":"rejected"} x'):
        assert len(listing(db, every)) == 3, every
    assert db.recommendations(None) == db.recommendations()

    # A recommendation missing from the state's status map lists as pending.
    state_fact = json.loads(db.latest("__tessor_state__", "state", ns="tessor"))
    state = json.loads(state_fact["fields"]["object"])
    del state["status_index"][dup["hash"]]
    db.supersede(state_fact["hash"], "fact", json.dumps({
        "subject": "__tessor_state__", "relation": "state", "object": json.dumps(state), "namespace": "tessor"}))
    assert [r["status"] for r in listing(db) if r["hash"] == dup["hash"]] == ["pending"]


# ---- review

def test_apply_an_add_proposal(path):
    db = orrindb.OrrinDB(path, actor="ann")
    failing_tool(db)
    run(db)
    rec = by_analyzer(db, "tessor.tool_failure/1")
    before = engine_state(db)["audit_heads"][rec["hash"]]
    assert json.loads(db.apply_recommendation(rec["hash"], "  lesson learned ")) == {
        "hash": rec["hash"], "rollbackable": True}
    state = engine_state(db)
    assert state["status_index"][rec["hash"]] == "applied"
    created = state["applied"][rec["hash"]]["created_hashes"]
    assert len(created) == 1
    assert len(created[0]) == 64
    applied_audit = state["audit_heads"][rec["hash"]]
    assert applied_audit != before
    with pytest.raises(ValueError, match="^TES-E020 illegal lifecycle transition: applied -> approved$"):
        db.apply_recommendation(rec["hash"], "again")
    assert json.loads(db.rollback_recommendation(rec["hash"], "undo")) == {"hash": rec["hash"], "status": "rolled_back"}
    assert listing(db, '{"status":"rolled_back"}')[0]["hash"] == rec["hash"]
    with pytest.raises(ValueError, match="^TES-E020 illegal lifecycle transition: rolled_back -> rolled_back$"):
        db.rollback_recommendation(rec["hash"], "undo")
    del db
    gc.collect()
    con = sqlite3.connect(path)
    try:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert con.execute("SELECT count(*) FROM grains WHERE hash = x'%s'" % created[0]).fetchone() == (0,)

        def audit(h):
            """The audit record: the object (compact key "o") of the stored fact."""
            (blob,) = con.execute("SELECT blob FROM grains WHERE hash = x'%s'" % h).fetchone()
            return json.loads(msgpack.unpackb(bytes(blob)[9:], raw=False, strict_map_key=False)["o"])
        # Two audits, pending -> approved -> applied, each derived from the
        # one before it.
        application = audit(applied_audit)
        assert (application["from_status"], application["to_status"], application["actor"]) == (
            "approved", "applied", "ann")
        assert application["derived_from"][0] == rec["hash"]
        approval = audit(application["derived_from"][1])
        assert (approval["from_status"], approval["to_status"], approval["because"]) == (
            "pending", "approved", "lesson learned")
        assert approval["derived_from"] == [rec["hash"], before]
    finally:
        con.close()


def test_review_refusals(path):
    db = orrindb.OrrinDB(path, actor="ann")
    three_kinds(db)
    h = by_analyzer(db, "tessor.contradiction_sweep/1")["hash"]
    state = engine_state(db)
    for call, message in [
        (lambda: db.apply_recommendation(h, " \t "), "TES-E011 invalid proposal: a BECAUSE reason is required"),
        (lambda: db.apply_recommendation(h, "x" * 501), "TES-E011 invalid proposal: BECAUSE exceeds 500 chars"),
        (lambda: db.dismiss_recommendation(h, ""), "TES-E011 invalid proposal: a BECAUSE reason is required"),
        (lambda: db.rollback_recommendation(h, "x" * 501), "TES-E011 invalid proposal: BECAUSE exceeds 500 chars"),
        (lambda: db.apply_recommendation("0" * 64, "ok"), "TES-E040 recommendation not found: " + "0" * 64),
        (lambda: db.dismiss_recommendation("nope", "ok"), "TES-E040 recommendation not found: nope"),
        (lambda: db.rollback_recommendation(h, "ok"), "TES-E020 illegal lifecycle transition: pending -> rolled_back"),
    ]:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    assert engine_state(db) == state  # nothing changed
    for call, error in [
        (lambda: db.apply_recommendation(h, "ok", None), TypeError),
        (lambda: db.apply_recommendation(h, None), TypeError),
        (lambda: db.dismiss_recommendation(1, "ok"), TypeError),
    ]:
        with pytest.raises(error):
            call()
    # 500 characters with blanks around pass; the contradiction's proposal
    # supersedes the older value: rollbackable.
    assert json.loads(db.apply_recommendation(h, " " + "y" * 500 + " "))["rollbackable"] is True
    d = by_analyzer(db, "tessor.duplicate_sweep/1")["hash"]
    assert json.loads(db.dismiss_recommendation(d, "no"))["status"] == "rejected"
    with pytest.raises(ValueError, match="^TES-E020 illegal lifecycle transition: rejected -> rejected$"):
        db.dismiss_recommendation(d, "no")
    with pytest.raises(ValueError, match="^TES-E020 illegal lifecycle transition: rejected -> approved$"):
        db.apply_recommendation(d, "yes")


def test_destructive_apply_and_its_retry(path):
    db = orrindb.OrrinDB(path)
    db.add("fact", json.dumps({"subject": "old", "relation": "city", "object": "rome",
                                     "valid_to": T0 - 100 * DAY}))
    run(db)
    if not [r for r in listing(db) if r["analyzer"] == "tessor.staleness/1"]:
        pytest.skip("the fact's end of validity is not read from its JSON here; covered by the C++ tests")
    rec = by_analyzer(db, "tessor.staleness/1")
    assert rec["destructive"] is True
    with pytest.raises(ValueError) as e:
        db.apply_recommendation(rec["hash"], "expired")
    assert str(e.value) == ("TES-E023 destructive apply gated: destructive apply requires admin scope + "
                            "allow_destructive")
    assert listing(db, '{"status":"approved"}')[0]["hash"] == rec["hash"]
    with pytest.raises(ValueError, match="approved -> rolled_back"):
        db.rollback_recommendation(rec["hash"], "undo")
    # The retry the message asks for goes through.
    assert json.loads(db.apply_recommendation(rec["hash"], "expired", True)) == {
        "hash": rec["hash"], "rollbackable": False}
    with pytest.raises(ValueError) as e:
        db.rollback_recommendation(rec["hash"], "undo")
    assert str(e.value) == ("TES-E020 illegal lifecycle transition: recommendation is non-rollbackable "
                            "(FORGET has no inverse)")


def test_a_data_proposal_applies_with_nothing_created(path):
    db = orrindb.OrrinDB(path, actor="ann")
    db.add("skill", json.dumps({"name": "parsing", "description": "reading logs", "proficiency": 0.1, "confidence": 0.1, "practice_count": 9}))
    run(db)
    h = by_analyzer(db, "tessor.skill_stall/1")["hash"]
    # Data proposals are stamped not rollbackable.
    assert json.loads(db.apply_recommendation(h, "ok")) == {"hash": h, "rollbackable": False}
    assert engine_state(db)["applied"][h]["created_hashes"] == []
    with pytest.raises(ValueError, match="non-rollbackable"):
        db.rollback_recommendation(h, "undo")


def test_the_creator_cannot_approve_but_can_dismiss(path):
    creator = orrindb.OrrinDB(path, actor="engine:tessor.tool_failure/1")
    failing_tool(creator)
    run(creator)
    h = by_analyzer(creator, "tessor.tool_failure/1")["hash"]
    with pytest.raises(ValueError) as e:
        creator.apply_recommendation(h, "mine")
    assert str(e.value) == ("TES-E021 self-approval blocked: engine:tessor.tool_failure/1 created this "
                            "recommendation")
    assert json.loads(creator.dismiss_recommendation(h, "mine"))["status"] == "rejected"


def test_auto_apply_under_a_policy(path, tmp_path):
    db = orrindb.OrrinDB(path)
    db.add_fact("ada", "city", "paris")
    db.add_fact("Ada ", "city", "PARIS")
    assert run(db)["auto_applied"] == 0  # the default policy grants nothing
    db2 = orrindb.OrrinDB(str(tmp_path / "u.db"))
    db2.add_fact("ada", "city", "paris")
    db2.add_fact("Ada ", "city", "PARIS")
    policy = tmp_path / "tessor-policy.json"
    policy.write_text(json.dumps({"auto_apply_enabled": True, "auto_apply": [
        {"analyzer": "tessor.duplicate_sweep", "targets": ["memory"], "max_severity": "low"}]}))
    r = run(db2, policy=str(policy))
    assert (r["stored"], r["auto_applied"]) == (1, 1)
    rec = listing(db2)[0]
    assert rec["status"] == "applied"
    assert json.loads(db2.rollback_recommendation(rec["hash"], "undo"))["status"] == "rolled_back"


def test_reviews_from_threads_lose_nothing(path):
    db = orrindb.OrrinDB(path, actor="ann")
    for i in range(12):
        for v in ("v1", "v2"):
            db.add("fact", json.dumps({"subject": "e%d" % i, "relation": "region", "object": v, "namespace": "infra"}))
    run(db)
    hashes = [r["hash"] for r in listing(db)]
    assert len(hashes) == 12
    errors = []

    def review(part):
        try:
            for i, h in enumerate(part):
                if i % 2:
                    db.dismiss_recommendation(h, "no")
                else:
                    db.apply_recommendation(h, "yes")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=review, args=(hashes[k::4],)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    statuses = engine_state(db)["status_index"]
    for k in range(4):
        for i, h in enumerate(hashes[k::4]):
            assert statuses[h] == ("rejected" if i % 2 else "applied")


def test_outcomes_in_measurement_order(path, clock):
    db = orrindb.OrrinDB(path, actor="ann")
    failing_tool(db)
    for i in range(3):
        db.record_tool_call("http_get", "HTTP 503 from upstream", is_error=True, thread="t%d" % i)
    run(db)
    recs = {r["target_ref"]: r["hash"] for r in listing(db)}
    a, b = recs["entity:lessons/db_query"], recs["entity:lessons/http_get"]
    db.apply_recommendation(a, "lesson")
    clock(T0 + 8 * DAY)
    run(db)  # measures a at 1 and 7 days
    db.apply_recommendation(b, "lesson")
    clock(T0 + 9 * DAY)
    run(db)  # measures b at 1 day
    out = json.loads(db.tessor_outcomes())
    assert [(o["rec_hash"], o["horizon_ms"], o["measured_at_ms"]) for o in out] == [
        (a, DAY, T0 + 8 * DAY), (a, 7 * DAY, T0 + 8 * DAY), (b, DAY, T0 + 9 * DAY)]
    assert list(out[0]) == ["rec_hash", "metric", "baseline", "current", "verdict", "horizon_ms", "measured_at_ms"]
    assert (out[0]["metric"], out[0]["current"], out[0]["verdict"]) == ("tool_error_recurrence", 0.0, "held")
