#!/usr/bin/env python3
"""A language-model command for tests, driven by files in the directory named
by its one argument. Each request read is appended to DIR/requests, one line
each (requests hold no raw line breaks). The reply to an operation is the
bytes of DIR/<op>.reply, or "{}" without one. Then, when the file is there:
DIR/<op>.sleep holds seconds to sleep, DIR/<op>.kill makes it kill itself
with SIGKILL, DIR/<op>.exit holds its exit code."""
import json
import os
import signal
import sys
import time

folder = sys.argv[1]
request = sys.stdin.buffer.read()
with open(os.path.join(folder, "requests"), "ab") as log:
    log.write(request + b"\n")
try:
    op = json.loads(request)["op"]
except (ValueError, KeyError, TypeError):
    op = "unknown"


def path(suffix):
    return os.path.join(folder, op + suffix)


reply = b"{}"
if os.path.exists(path(".reply")):
    with open(path(".reply"), "rb") as f:
        reply = f.read()
sys.stdout.buffer.write(reply)
sys.stdout.flush()
if os.path.exists(path(".sleep")):
    with open(path(".sleep")) as f:
        time.sleep(float(f.read()))
if os.path.exists(path(".kill")):
    os.kill(os.getpid(), signal.SIGKILL)
code = 0
if os.path.exists(path(".exit")):
    with open(path(".exit")) as f:
        code = int(f.read())
sys.exit(code)
