"""The Python module's migrate and cal beside the same work done from C++ in
the same run, as the baseline for the binding's share:

  - migrate("jsonl", ...) of a 10,000-line JSON Lines export, beside the C++
    importer reading the same file (bench_orrindb_py migrate);
  - cal of a RECALL of one subject, beside recall() of the same subject, both
    through the module: the CAL road's share over the store's own read.

    python bench/orrindb_py_cal_bench.py [--lines N] [--calls N] [--exe PATH] [--dir DIR]

Run it with the project's Python after `pip install .`. Without --exe it builds
bench_orrindb_py in build/bench (Release, benchmarks on, at most -j3). Each side
imports into its own new file, telemetry off; ratios are Python time over C++
time, and cal time over recall time.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import orrindb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orrindb_py_bench import build_exe  # noqa: E402

RELATIONS = ["works_on", "knows", "owns", "reports_to", "prefers"]
WORDS = ["alpha", "beta", "gamma", "delta", "release", "friday", "launch", "budget", "team", "review"]
SUBJECTS = 500


def make_export(lines):
    """Half triples with a text, half texts with a session, each with a source
    time, so that a re-run would skip them all."""
    rng = random.Random(11)
    out = []
    for i in range(lines):
        words = " ".join(rng.choice(WORDS) for _ in range(6 + rng.randrange(10)))
        if i % 2 == 0:
            line = {"subject": "user%d" % rng.randrange(SUBJECTS), "relation": rng.choice(RELATIONS),
                    "object": rng.choice(WORDS), "content": words}
        else:
            line = {"content": words, "session_id": "session%d" % rng.randrange(100)}
        line["created_at"] = 1_700_000_000_000 + i
        out.append(json.dumps(line) + "\n")
    return "".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lines", type=int, default=10_000)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--exe", help="a built bench_orrindb_py (default: build it in build/bench)")
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = ap.parse_args()

    exe = args.exe or build_exe()
    folder = tempfile.mkdtemp(prefix="orrindb_py_cal_bench_", dir=args.dir)
    try:
        payload = make_export(args.lines)
        export = os.path.join(folder, "export.jsonl")
        with open(export, "w") as f:
            f.write(payload)

        cpp = json.loads(subprocess.run([exe, "migrate", os.path.join(folder, "cpp.db"), export], check=True,
                                        capture_output=True, text=True).stdout)
        db = orrindb.OrrinDB(os.path.join(folder, "py.db"), ns="bench", telemetry="off")
        t0 = time.perf_counter()
        report = json.loads(db.migrate("jsonl", payload))
        py = time.perf_counter() - t0
        if report["added"] != cpp["added"]:
            raise SystemExit("the two imports added %d and %d grains" % (report["added"], cpp["added"]))
        print(f"migrate of {args.lines} lines: Python {args.lines / py:.0f} lines/s, "
              f"C++ {args.lines / cpp['migrate']:.0f} lines/s, ratio {py / cpp['migrate']:.2f}")

        rng = random.Random(3)
        subjects = ["user%d" % rng.randrange(SUBJECTS) for _ in range(args.calls)]
        probe = json.loads(db.cal('RECALL facts WHERE subject = "user0"'))
        if probe["type"] == "unsupported":
            print("cal RECALL: not timed, RECALL through cal is not available in this build")
            return 0
        t0 = time.perf_counter()
        for s in subjects:
            db.recall(s)
        recall = time.perf_counter() - t0
        t0 = time.perf_counter()
        for s in subjects:
            db.cal('RECALL facts WHERE subject = "%s" LIMIT 16' % s)
        cal = time.perf_counter() - t0
        print(f"RECALL of one subject, {args.calls} calls: cal {args.calls / cal:.0f} calls/s, "
              f"recall {args.calls / recall:.0f} calls/s, ratio {cal / recall:.2f}")
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
