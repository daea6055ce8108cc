"""memory_tool: one memory-tool command per call, over the object's store."""
import gc
import inspect
import json
import sqlite3

import pytest

import orrindb


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "t.db")


def tool(db, ns=None, **command):
    return db.memory_tool(json.dumps(command), ns)


def test_a_session_returns_the_reply_texts_unchanged(path):
    db = orrindb.OrrinDB(path, ns="agent")
    steps = [
        (dict(command="view", path="/memories"), "Directory: /memories\n(empty)"),
        (dict(command="create", path="/memories/notes/todo", file_text="buy milk\r\ncall bob\n"),
         "Created /memories/notes/todo"),
        (dict(command="view", path="/memories/notes/todo"), "   1: buy milk\n   2: call bob"),
        (dict(command="str_replace", path="/memories/notes/todo", old_str="milk", new_str="tea"),
         "Replaced text in /memories/notes/todo"),
        (dict(command="insert", path="/memories/notes/todo", insert_line=99, insert_text="pay rent"),
         "Inserted at line 2 in /memories/notes/todo"),
        (dict(command="view", path="/memories/notes/"), "Directory: /memories/notes/\n/memories/notes/todo"),
        (dict(command="rename", old_path="/memories/notes/todo", new_path="/memories/done"),
         "Renamed /memories/notes/todo \u2192 /memories/done"),
        (dict(command="view", path="/memories/done"), "   1: buy tea\n   2: call bob\n   3: pay rent"),
        (dict(command="create", path="/memories/done", file_text=""), "Overwrote (new version of) /memories/done"),
        (dict(command="delete", path="/memories/done"), "Deleted /memories/done (2 versions erased)"),
        (dict(command="view", path="/memories"), "Directory: /memories\n(empty)"),
    ]
    for command, reply in steps:
        assert tool(db, **command) == reply, command


def test_namespace_defaults_to_the_objects(path):
    db = orrindb.OrrinDB(path, ns="agent")
    assert tool(db, command="create", path="/memories/a", file_text="mine") == "Created /memories/a"
    assert tool(db, ns="other", command="create", path="/memories/b", file_text="theirs") == "Created /memories/b"
    # Each version is a fact of (path, "memory_file") in its namespace.
    mine = json.loads(db.latest("/memories/a", "memory_file"))["fields"]
    assert mine["namespace"] == "agent" and mine["context"] == {"content": "mine"}
    assert mine["source_type"] == "agent" and mine["object"].startswith("v:")
    assert db.latest("/memories/b", "memory_file") is None
    assert db.latest("/memories/b", "memory_file", ns="other") is not None
    assert tool(db, command="view", path="/memories") == "Directory: /memories\n/memories/a"
    assert db.memory_tool('{"command":"view","path":"/memories"}', ns="other") == "Directory: /memories\n/memories/b"


@pytest.mark.parametrize("text, message", [
    ("{", "EOF while parsing an object at line 1 column 1"),
    ('{"command": }', "expected value at line 1 column 13"),
    ("", "EOF while parsing a value at line 1 column 0"),
])
def test_a_command_that_is_not_json_is_refused_before_the_store(path, text, message):
    db = orrindb.OrrinDB(path)
    before = db.stats()
    with pytest.raises(ValueError) as e:
        db.memory_tool(text)
    assert str(e.value) == message
    assert db.stats() == before


@pytest.mark.parametrize("command, message", [
    ({"command": "VIEW", "path": "/memories"}, "unknown memory command: VIEW"),
    ({"path": "/memories"}, "unknown memory command: "),
    ({"command": "view", "path": "/memoriesx"}, "path must live under /memories (got '/memoriesx')"),
    ({"command": "view", "path": "/memories/../x"}, "path must live under /memories (got '/memories/../x')"),
    ({"command": "view", "path": "/memories//x"}, "path must live under /memories (got '/memories//x')"),
    ({"command": "view", "path": "/memories/none"}, "file not found: /memories/none"),
    ({"command": "create", "path": "/memories/"}, "create requires a file path"),
    ({"command": "delete", "path": "/memories"}, "refusing to delete the root"),
    ({"command": "str_replace", "path": "/memories/x", "old_str": "a"}, "old_str appears 2 times \u2014 must be unique"),
    ({"command": "rename", "path": "/memories/x", "new_path": "/memories/x"}, "target exists: /memories/x"),
])
def test_refusals(path, command, message):
    db = orrindb.OrrinDB(path)
    tool(db, command="create", path="/memories/x", file_text="a a")
    with pytest.raises(ValueError) as e:
        tool(db, **command)
    assert str(e.value) == "VAL-E001: validation error: " + message


@pytest.mark.parametrize("call, text", [
    (lambda db: db.memory_tool(), "command_json"),
    (lambda db: db.memory_tool({"command": "view"}), "argument 'command_json' must be str, not dict"),
    (lambda db: db.memory_tool("{}", ns=1), "argument 'ns' must be str or None, not int"),
])
def test_argument_errors(path, call, text):
    with pytest.raises(TypeError) as e:
        call(orrindb.OrrinDB(path))
    assert text in str(e.value)


def test_the_file_after_a_session(path):
    db = orrindb.OrrinDB(path)
    tool(db, command="create", path="/memories/a", file_text="one")
    tool(db, command="str_replace", path="/memories/a", old_str="one", new_str="two")
    tool(db, command="create", path="/memories/b", file_text="b")
    tool(db, command="delete", path="/memories/b")
    del db
    gc.collect()
    con = sqlite3.connect(path)
    try:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert con.execute("SELECT count(*) FROM grains").fetchone() == (2,)
    finally:
        con.close()


def test_method_signature():
    method = orrindb.OrrinDB.memory_tool
    sig = inspect.signature(method)
    assert list(sig.parameters) == ["self", "command_json", "ns"]
    assert sig.parameters["ns"].default is None
    assert "memory-tool command" in method.__doc__


class Model:
    """The protocol's file system kept as a dict, for random sessions."""

    def __init__(self):
        self.files = {}  # path -> [content of each version, oldest first]

    @staticmethod
    def lines(text):
        return [l[:-1] if l.endswith("\r") else l for l in text.split("\n")[:-1 if text.endswith("\n") else None]] \
            if text else []

    def run(self, c):
        path = c.get("path", "")
        if c["command"] == "view":
            if path == "/memories" or path.endswith("/"):
                prefix = "/memories/" if path == "/memories" else path
                members = sorted((p for p in self.files if p.startswith(prefix)), key=lambda p: p.encode())
                return "Directory: %s\n%s" % (path, "\n".join(members) if members else "(empty)")
            if path not in self.files:
                return "VAL-E001: validation error: file not found: " + path
            return "\n".join("%4d: %s" % (i + 1, l) for i, l in enumerate(self.lines(self.files[path][-1])))
        if c["command"] == "create":
            existed = path in self.files
            self.files.setdefault(path, []).append(c["file_text"])
            return ("Overwrote (new version of) " if existed else "Created ") + path
        if c["command"] == "str_replace":
            if path not in self.files:
                return "VAL-E001: validation error: file not found: " + path
            text, old = self.files[path][-1], c["old_str"]
            n = text.count(old) if old else 0
            if n != 1:
                return "VAL-E001: validation error: " + (
                    "old_str not found in file" if n == 0 else "old_str appears %d times \u2014 must be unique" % n)
            self.files[path].append(text.replace(old, c["new_str"], 1))
            return "Replaced text in " + path
        if c["command"] == "insert":
            if path not in self.files:
                return "VAL-E001: validation error: file not found: " + path
            lines = self.lines(self.files[path][-1])
            k = min(c["insert_line"], len(lines))
            lines.insert(k, c["insert_text"])
            self.files[path].append("\n".join(lines))
            return "Inserted at line %d in %s" % (k, path)
        if c["command"] == "delete":
            if path not in self.files:
                return "VAL-E001: validation error: file not found: " + path
            return "Deleted %s (%d versions erased)" % (path, len(self.files.pop(path)))
        old, new = c["old_path"], c["new_path"]
        if old not in self.files:
            return "VAL-E001: validation error: file not found: " + old
        if new in self.files:
            return "VAL-E001: validation error: target exists: " + new
        self.files[new] = [self.files.pop(old)[-1]]
        return "Renamed %s \u2192 %s" % (old, new)


@pytest.mark.parametrize("seed", range(3))
def test_random_sessions_match_a_model(path, seed):
    import random
    rng = random.Random(seed)
    db, model = orrindb.OrrinDB(path, ns="agent"), Model()
    paths = ["/memories/a", "/memories/b", "/memories/d/c", "/memories/d/e/f", "/memories/\u00e9t\u00e9"]
    texts = ["", "x", "a\nb\n", "a\r\nb", "aa aa\naa\n", "\u00e9\n\n\nz", "line\n" * 5]
    pieces = ["a", "aa", "b", "\n", "x\ny", "\u00e9", ""]
    for step in range(150):
        kind = rng.choice(["view", "view", "create", "str_replace", "insert", "delete", "rename"])
        c = {"command": kind, "path": rng.choice(paths)}
        if kind == "view" and rng.random() < 0.4:
            c["path"] = rng.choice(["/memories", "/memories/d/", "/memories/d/e/"])
        elif kind == "create":
            c["file_text"] = rng.choice(texts)
        elif kind == "str_replace":
            c["old_str"], c["new_str"] = rng.choice(pieces), rng.choice(pieces)
        elif kind == "insert":
            c["insert_line"], c["insert_text"] = rng.randrange(8), rng.choice(pieces)
        elif kind == "rename":
            c = {"command": kind, "old_path": c["path"], "new_path": rng.choice(paths)}
        expected = model.run(c)
        try:
            got = db.memory_tool(json.dumps(c))
        except ValueError as e:
            got = str(e)
        assert got == expected, (step, c)
    # The store holds exactly the model's versions.
    for p in paths:
        history = json.loads(db.history(p, "memory_file"))
        assert len(history) == len(model.files.get(p, [])), p
