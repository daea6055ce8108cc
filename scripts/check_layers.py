#!/usr/bin/env python3
"""Checks that the engine's libraries form a one-way stack.

Each source file belongs to the library of its folder (the top folder of
quarn_core is split by the name lists in quarn_core/CMakeLists.txt). A file
may include headers of its own library and of the libraries its library links,
directly or through others, as declared in the CMakeLists files; any other
include is a reverse edge and is reported. The link graph itself must have no
cycle.

Usage: check_layers.py [source root]   (exit status 1 on a violation)
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))

# Libraries whose folders are checked: (CMakeLists folder, library target) are
# read from quarn_folder_library calls under these folders.
CMAKE_DIRS = ["quarn_common", "quarn_parser", "quarn_ext", "quarn_core"]

CALL = re.compile(r"quarn_folder_library\(([^)]*)\)", re.S)
SET = re.compile(r"set\((\w+)\s+([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def read_libraries():
    """{target: (folder, only names or None, excluded names, deps, further folders)}"""
    libs = {}
    for d in CMAKE_DIRS:
        cmake = os.path.join(ROOT, d, "CMakeLists.txt")
        if not os.path.exists(cmake):
            continue
        text = strip_comments(open(cmake).read())
        variables = {m.group(1): m.group(2).split() for m in SET.finditer(text)}
        for m in CALL.finditer(text):
            words = []
            for w in m.group(1).split():
                v = re.fullmatch(r"\$\{(\w+)\}", w)
                words.extend(variables.get(v.group(1), []) if v else [w])
            target, folder, rest = words[0], words[1], words[2:]
            lists = {"ONLY": [], "EXCLUDE": [], "DIRS": [], "DEPS": []}
            key = None
            for w in rest:
                if w in lists:
                    key = w
                elif key:
                    lists[key].append(w)
            path = os.path.normpath(os.path.join(d, folder))
            dirs = [os.path.normpath(os.path.join(d, x)) for x in lists["DIRS"]]
            libs[target] = (path, lists["ONLY"] or None, set(lists["EXCLUDE"]), lists["DEPS"], dirs)
    return libs


def library_of(relpath, libs):
    folder, name = os.path.split(relpath)
    stem = os.path.splitext(name)[0]
    for target, (path, only, excluded, _, dirs) in libs.items():
        if folder in dirs:
            return target
        if path != folder:
            continue
        if only is not None:
            if stem in only:
                return target
        elif stem not in excluded:
            return target
    return None


def main():
    libs = read_libraries()
    deps = {t: [d for d in v[3] if d in libs] for t, v in libs.items()}

    def reach(t):
        seen, stack = set(), [t]
        while stack:
            for d in deps[stack.pop()]:
                if d not in seen:
                    seen.add(d)
                    stack.append(d)
        return seen

    reachable = {t: reach(t) for t in libs}
    errors = [f"link cycle through {t}" for t in libs if t in reachable[t]]

    for target, (path, _only, _excluded, _deps, dirs) in libs.items():
        for folder_rel in [path] + dirs:
            folder = os.path.join(ROOT, folder_rel)
            for name in sorted(os.listdir(folder)):
                if not name.endswith((".h", ".cpp", ".inc")):
                    continue
                rel = os.path.join(folder_rel, name)
                if library_of(rel, libs) != target:
                    continue
                for inc in INCLUDE.findall(open(os.path.join(folder, name)).read()):
                    owner = library_of(os.path.normpath(inc), libs)
                    if owner is None or owner == target or owner in reachable[target]:
                        continue
                    errors.append(f"{rel} ({target}) includes {inc} ({owner}), which {target} does not link")

    for e in errors:
        print(e)
    print(f"{len(libs)} libraries, {'one-way' if not errors else f'{len(errors)} reverse edges'}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
