"""Calls per second of the Python module's add_fact, recall and search on a
100,000-grain memory, beside the same store calls made from C++ in the same run
(bench_orrindb_py), as the baseline for the binding's share.

    python bench/orrindb_py_bench.py [--grains N] [--calls N] [--exe PATH] [--dir DIR]

Run it with the project's Python after `pip install .` (scripts/env.sh puts it
first on PATH). Without --exe it builds bench_orrindb_py in build/bench (Release,
benchmarks on, at most -j3). Both sides get their own copy of one memory file,
the same workload and telemetry off; the ratio is Python time over C++ time.
"""
import argparse
import glob
import itertools
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import orrindb

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
RELATIONS = ["works_on", "knows", "owns", "reports_to", "prefers"]
SUBJECTS = 2000
VOCABULARY = 5000


def build_exe():
    build = os.path.join(ROOT, "build", "bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUARN_BUILD_TESTS=OFF", "-DQUARN_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j", "3", "--target", "bench_orrindb_py"], check=True)
    return os.path.join(build, "bench", "bench_orrindb_py")


def workload(calls):
    """(subject, relation, object, query) per call; words follow Zipf's law as
    the memory's own words do."""
    rng = random.Random(7)
    cumulative = list(itertools.accumulate(1.0 / i for i in range(1, VOCABULARY + 1)))

    def word():
        return "w%d" % rng.choices(range(VOCABULARY), cum_weights=cumulative)[0]

    return [("user%d" % rng.randrange(SUBJECTS), rng.choice(RELATIONS), word(), word() + " " + word())
            for _ in range(calls)]


def copy_memory(src, dst):
    # The file and whatever lies beside it (its log, its blob folder).
    for f in glob.glob(src + "*"):
        (shutil.copytree if os.path.isdir(f) else shutil.copy)(f, dst + f[len(src):])


def time_python(path, calls):
    db = orrindb.OrrinDB(path, ns="bench", telemetry="off")
    out = {}
    t0 = time.perf_counter()
    for s, p, o, _ in calls:
        db.add_fact(s, p, o)
    out["add_fact"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    for s, _, _, _ in calls:
        db.recall(s)
    out["recall"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    for _, _, _, q in calls:
        db.search(q)
    out["search"] = time.perf_counter() - t0
    del db
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--grains", type=int, default=100_000)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--exe", help="a built bench_orrindb_py (default: build it in build/bench)")
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = ap.parse_args()

    exe = args.exe or build_exe()
    folder = tempfile.mkdtemp(prefix="orrindb_py_bench_", dir=args.dir)
    try:
        base = os.path.join(folder, "base.db")
        t0 = time.perf_counter()
        subprocess.run([exe, "fill", base, str(args.grains)], check=True)
        print(f"memory of {args.grains} grains made in {time.perf_counter() - t0:.1f} s; {args.calls} calls per method",
              flush=True)
        calls = workload(args.calls)
        lines = os.path.join(folder, "workload.tsv")
        with open(lines, "w") as f:
            f.writelines("\t".join(c) + "\n" for c in calls)
        cpp_db, py_db = os.path.join(folder, "cpp.db"), os.path.join(folder, "py.db")
        copy_memory(base, cpp_db)
        copy_memory(base, py_db)

        cpp = json.loads(subprocess.run([exe, "time", cpp_db, lines], check=True, capture_output=True,
                                        text=True).stdout)
        py = time_python(py_db, calls)

        print(f"{'method':<10}{'Python calls/s':>16}{'C++ calls/s':>14}{'ratio':>8}")
        for method in ("add_fact", "recall", "search"):
            print(f"{method:<10}{args.calls / py[method]:>16.0f}{args.calls / cpp[method]:>14.0f}"
                  f"{py[method] / cpp[method]:>8.2f}")
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
