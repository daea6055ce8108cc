#!/usr/bin/env python3
"""Runs a test binary's real-model tests: finds or makes a Python
environment with sentence-transformers and the CPU build of torch
(model_env.py), starts the model process once (the model from the hub),
and runs the binary's RealModel tests with the thin client as the embedder
command, named in ORRINDB_TEST_EMBED_CMD. Exits 77 (skipped) with the reason
when no such environment or no model can be had.

    run_real_model_test.py TEST_BINARY BUILD_DIR [GTEST_FILTER]
"""
import os
import subprocess
import sys

import model_env

SKIP = 77


def main():
    binary, build_dir = sys.argv[1], sys.argv[2]
    test_filter = sys.argv[3] if len(sys.argv) > 3 else "RealModel.*"
    python, why = model_env.find_python(build_dir)
    if not python:
        print("skipped: " + why)
        return SKIP
    try:
        with model_env.ModelServer(python) as server:
            env = dict(os.environ)
            env["ORRINDB_TEST_EMBED_CMD"] = server.command
            return subprocess.run([binary, "--gtest_filter=" + test_filter], env=env).returncode
    except model_env.ModelUnavailable as e:
        print("skipped: " + str(e))
        return SKIP
    except RuntimeError as e:
        print(e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
