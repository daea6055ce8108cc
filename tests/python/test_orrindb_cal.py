"""The methods that hand a whole request to a component: cal (the CAL
executor over the object's store bridge) and migrate (the importers)."""
import gc
import inspect
import json
import re
import sqlite3
import threading
import warnings

import pytest

import orrindb

HASH = re.compile(r"^[0-9a-f]{64}$")
CAL_CODE = re.compile(r"^CAL-E\d{3}: ")

ADD_TEA = 'ADD fact SET subject = "ada" SET relation = "likes" SET object = "tea" REASON "met"'
UNKNOWN_SOURCE = ("VAL-E001: validation error: unknown migrate source '{}' \u2014 mem0, mem0-history, langgraph, "
                  "letta, letta-archival, zep, jsonl (basic-memory is CLI-only: orrin migrate)")


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "c.db")


def grain_count(db):
    return json.loads(db.stats())["grains"]


def recall_available(db):
    """RECALL through cal answers an `unsupported` payload until the
    executor's read statements are built."""
    return json.loads(db.cal('RECALL facts WHERE subject = "nobody"'))["type"] != "unsupported"


# ---- cal

def test_cal_add_returns_the_payload_in_its_own_order(path):
    db = orrindb.OrrinDB(path, ns="caller")
    text = db.cal(ADD_TEA)
    # Compact, "type" first, then the kind's members in declared order (not sorted).
    m = re.fullmatch(r'\{"type":"added","hash":"([0-9a-f]{64})","grain_type":"fact"\}', text)
    assert m, text
    # The write took the object's namespace, as the object's own writes do.
    head = json.loads(db.latest("ada", "likes"))
    assert head["hash"] == m.group(1) and head["fields"]["object"] == "tea"
    assert db.latest("ada", "likes", ns="shared") is None


def test_cal_runs_destructive_statements(path):
    db = orrindb.OrrinDB(path)
    h = json.loads(db.cal(ADD_TEA))["hash"]
    assert db.cal(f"FORGET sha256:{h}") == '{"type":"forgotten","target":"hash:%s","count":1}' % h
    assert grain_count(db) == 0


@pytest.mark.parametrize("query", [
    "ADD fact SET",
    'ADD fact SET subject = "a" SET relation = "b" SET object = "c"',  # no REASON
    "RECALL fact",
    "FORGET sha256:abababab",
    "",
    "\x00",
])
def test_cal_malformed_query_raises_its_code_and_writes_nothing(path, query):
    db = orrindb.OrrinDB(path)
    db.add_fact("x", "y", "z")
    with pytest.raises(ValueError) as e:
        db.cal(query)
    assert CAL_CODE.match(str(e.value)), str(e.value)
    assert grain_count(db) == 1
    # The object stays usable.
    assert json.loads(db.cal(ADD_TEA))["type"] == "added"


def test_cal_warnings_become_user_warnings(path):
    db = orrindb.OrrinDB(path)
    query = ('ADD fact SET subject = "a" SET subject = "ada" SET relation = "likes" '
             'SET relation = "loves" SET object = "tea" REASON "r"')
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        text = db.cal(query)
    assert json.loads(text)["type"] == "added"
    assert [(w.category, str(w.message)) for w in caught] == [
        (UserWarning, 'CAL-W005: Duplicate SET field "subject" \u2014 only the last value is used'),
        (UserWarning, 'CAL-W005: Duplicate SET field "relation" \u2014 only the last value is used'),
    ]
    # Issued from the caller's line, not from inside the module.
    assert caught[0].filename == __file__
    # A query without warnings issues none.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        db.cal(ADD_TEA)


def test_cal_warning_filter_set_to_error_raises_it(path):
    db = orrindb.OrrinDB(path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="CAL-W005"):
            db.cal('ADD fact SET subject = "a" SET subject = "b" SET relation = "r" SET object = "o" REASON "r"')
    # The query itself ran; only its answer was replaced by the warning.
    assert json.loads(db.latest("b", "r"))["fields"]["object"] == "o"


@pytest.mark.parametrize("call, error, text", [
    (lambda db: db.cal(), TypeError, "query"),
    (lambda db: db.cal(1), TypeError, "OrrinDB.cal() argument 'query' must be str, not int"),
    (lambda db: db.cal(None), TypeError, "OrrinDB.cal() argument 'query' must be str, not None"),
    (lambda db: db.migrate("jsonl"), TypeError, "payload"),
    (lambda db: db.migrate("jsonl", b"{}"), TypeError, "OrrinDB.migrate() argument 'payload' must be str, not bytes"),
    (lambda db: db.migrate("mem0", "[]", history=3), TypeError,
     "OrrinDB.migrate() argument 'history' must be str or None, not int"),
])
def test_argument_errors(path, call, error, text):
    db = orrindb.OrrinDB(path)
    with pytest.raises(error) as e:
        call(db)
    assert text in str(e.value)


def test_cal_and_the_other_methods_share_one_store_lock(path):
    # CAL reaches the store through the facade, the other methods directly;
    # both must go through the one mutex, or the two would write the same
    # connection at once.
    db = orrindb.OrrinDB(path)
    errors = []

    def via_cal():
        try:
            for i in range(60):
                db.cal(f'ADD fact SET subject = "cal" SET relation = "n{i}" SET object = "v" REASON "r"')
        except Exception as e:  # reported below
            errors.append(e)

    def direct():
        try:
            for i in range(60):
                db.add_fact("direct", f"n{i}", "v")
                json.loads(db.stats())
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=via_cal), threading.Thread(target=direct)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert grain_count(db) == 120
    assert json.loads(db.verify())["integrity"] == "ok"


def test_cal_recall_with_where_and_a_pipeline(path):
    db = orrindb.OrrinDB(path, ns="caller")
    if not recall_available(db):
        pytest.skip("RECALL through cal answers 'not available' until the CAL executor's RECALL lands")
    alice = {db.add_fact("alice", "likes", f"tea {i}") for i in range(60)}
    db.add_fact("bob", "likes", "coffee")
    # Without LIMIT at most the default limit of 50 comes back.
    payload = json.loads(db.cal('RECALL facts WHERE subject = "alice"'))
    assert payload["type"] == "grains"
    assert 0 < len(payload["grains"]) <= 50
    assert {g["hash"] for g in payload["grains"]} <= alice
    # A pipeline stage after the WHERE.
    text = db.cal('RECALL facts WHERE subject = "alice" ORDER BY confidence DESC LIMIT 3')
    assert text.startswith('{"type":"grains",') and " " not in text.split('"fields"')[0]
    payload = json.loads(text)
    assert len(payload["grains"]) == 3
    assert {g["hash"] for g in payload["grains"]} <= alice


# ---- migrate

def jsonl(n, start=0):
    return "".join(json.dumps({"subject": f"s{i}", "relation": "r", "object": f"o{i}",
                               "created_at": "2024-01-02T03:04:05Z"}) + "\n" for i in range(start, start + n))


def test_migrate_jsonl_report_and_rerun(path):
    db = orrindb.OrrinDB(path, ns="caller")
    payload = jsonl(3) + json.dumps({"text": "the release moved to friday", "created_at": 1700000000}) + "\n"
    first = db.migrate("jsonl", payload)
    assert first == '{"added":4,"forgotten":0,"notes":[],"skipped":0,"superseded":0}'
    # A second run adds nothing and skips every record it already imported.
    assert json.loads(db.migrate("jsonl", payload)) == {
        "added": 0, "forgotten": 0, "notes": [], "skipped": 4, "superseded": 0}
    assert grain_count(db) == 4
    # Imported into the object's namespace, and text-indexed once the import ended.
    assert json.loads(db.latest("s1", "r"))["fields"]["object"] == "o1"
    assert len(json.loads(db.search("friday"))) == 1


def test_migrate_into_another_namespace(path):
    db = orrindb.OrrinDB(path, ns="caller")
    assert json.loads(db.migrate("jsonl", jsonl(1), ns="other"))["added"] == 1
    assert db.latest("s0", "r") is None
    assert db.latest("s0", "r", ns="other") is not None
    # None stands for the object's namespace.
    assert json.loads(db.migrate("jsonl", jsonl(1, start=5), None, None))["added"] == 1
    assert db.latest("s5", "r") is not None


def test_migrate_caps_its_notes(path):
    db = orrindb.OrrinDB(path)
    report = json.loads(db.migrate("jsonl", "not json\n" * 60 + jsonl(1)))
    assert report["skipped"] == 60 and report["added"] == 1
    assert len(report["notes"]) == 51
    assert report["notes"][:2] == ["line 1: not valid JSON", "line 2: not valid JSON"]
    assert report["notes"][-1] == "\u2026 further notes suppressed"


@pytest.mark.parametrize("source, payload, history, expected", [
    ("basic-memory", "{}", None, UNKNOWN_SOURCE.format("basic-memory")),
    ("Mem0", "{}", None, UNKNOWN_SOURCE.format("Mem0")),
    ("ZEP", "{}", None, UNKNOWN_SOURCE.format("ZEP")),
    ("", "{}", None, UNKNOWN_SOURCE.format("")),
    ("mem0", "not json", None, "VAL-E001: validation error: bad JSON payload: "),
    ("mem0", "{}", "not json", "VAL-E001: validation error: bad JSON payload: "),
    ("mem0-history", "[", None, "VAL-E001: validation error: bad JSON payload: "),
    ("zep", "{", None, "VAL-E001: validation error: bad JSON payload: "),
    ("graphiti", "{", None, "VAL-E001: validation error: bad JSON payload: "),
    ("letta", "", None, "VAL-E001: validation error: bad JSON payload: "),
])
def test_migrate_refusals_import_nothing(path, source, payload, history, expected):
    db = orrindb.OrrinDB(path)
    with pytest.raises(ValueError) as e:
        db.migrate(source, payload, history)
    if expected.endswith(": "):
        assert str(e.value).startswith(expected), str(e.value)
    else:
        assert str(e.value) == expected
    assert grain_count(db) == 0
    # The deferred text index was ended on the way out: later writes are searchable.
    db.add_fact("x", "y", "searchable words")
    assert len(json.loads(db.search("searchable"))) == 1


def test_migrate_mem0_history_then_export(path):
    db = orrindb.OrrinDB(path, ns="caller")
    history = json.dumps([
        {"memory_id": "m1", "event": "ADD", "new_memory": "likes tea", "created_at": 1721500000},
        {"memory_id": "m1", "event": "UPDATE", "new_memory": "likes oolong", "created_at": 1721500001},
        {"memory_id": "m2", "event": "ADD", "new_memory": "has a cat", "created_at": 1721500002},
        {"memory_id": "m2", "event": "DELETE", "created_at": 1721500003},
    ])
    export = json.dumps({"results": [{"id": "m1", "memory": "passed over"},
                                     {"id": "m3", "memory": "plays cello", "user_id": "u1", "created_at": 1}]})
    assert json.loads(db.migrate("mem0", export, history)) == {
        "added": 3, "forgotten": 1, "notes": [], "skipped": 0, "superseded": 1}
    assert grain_count(db) == 3
    assert json.loads(db.latest("mem0/m1", "mem0_memory"))["fields"]["context"]["content"] == "likes oolong"
    again = json.loads(db.migrate("mem0", export, history))
    assert again["added"] == 0 and again["notes"] == [
        "mem0 m1: already imported \u2014 skipped", "mem0 m2: already imported \u2014 skipped"]
    assert len(json.loads(db.search("oolong"))) == 1


def test_migrate_letta_blocks_are_memory_tool_files(path):
    db = orrindb.OrrinDB(path)
    agent = json.dumps({"name": "a", "blocks": [{"label": "human", "value": "Ana likes jazz"}],
                        "messages": [{"role": "user", "content": [{"text": "hi"}, {"text": "there"}]}]})
    assert json.loads(db.migrate("letta", agent))["added"] == 2
    view = db.memory_tool(json.dumps({"command": "view", "path": "/memories/letta/a/human"}))
    assert view == "   1: Ana likes jazz"


def test_migrate_langgraph_and_zep(path):
    db = orrindb.OrrinDB(path)
    items = json.dumps({"prefix": ["users", "u1"], "key": "k1", "value": {"n": 1}, "created_at": 5}) + "\n"
    assert json.loads(db.migrate("langmem", items))["added"] == 1
    fields = json.loads(db.latest("langgraph/users/u1/k1", "langgraph_item"))["fields"]
    assert fields["context"]["content"] == '{"n":1}' and fields["context"]["value"] == {"n": 1}
    with pytest.raises(ValueError) as e:
        db.migrate("graphiti", "[]")
    assert str(e.value) == "VAL-E001: validation error: zep import: no edges or episodes found in payload"


def test_migrate_file_is_sound_for_sqlite3(path):
    db = orrindb.OrrinDB(path)
    db.migrate("jsonl", jsonl(25))
    del db
    gc.collect()
    con = sqlite3.connect(path)
    try:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert con.execute("SELECT count(*) FROM grains").fetchone() == (25,)
    finally:
        con.close()


@pytest.mark.parametrize("name, parameters", [
    ("cal", ["self", "query"]),
    ("migrate", ["self", "source", "payload", "history", "ns"]),
])
def test_method_signatures(name, parameters):
    method = getattr(orrindb.OrrinDB, name)
    assert list(inspect.signature(method).parameters) == parameters
    assert method.__doc__.strip()
    assert orrindb.OrrinDB.cal.__doc__.startswith("Execute CAL. Returns the wire-format payload as a JSON string.")
