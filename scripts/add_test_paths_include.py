"""Adds tests/test_paths.h to every test source that names one of the
checkout's paths (QUARN_SOURCE_DIR and friends) without including it; run
after merging tests written before the paths moved into that header."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MACROS = re.compile(r"QUARN_(SOURCE_DIR|SHARED_DIR|SQL_SEEDS_DIR|CAPI_LIB|TEST_LOADABLE_EXTENSION|TEST_REFUSING_EXTENSION)")
changed = 0
for path in sorted((ROOT / "tests").rglob("*")):
    if path.suffix not in (".cpp", ".h") or path.name == "test_paths.h":
        continue
    text = path.read_text()
    if not MACROS.search(text) or '"tests/test_paths.h"' in text:
        continue
    lines = text.split("\n")
    last = max(i for i, line in enumerate(lines) if line.startswith("#include"))
    lines.insert(last + 1, '#include "tests/test_paths.h"')
    path.write_text("\n".join(lines))
    print(path.relative_to(ROOT))
    changed += 1
sys.exit(0)
