#!/usr/bin/env python3
"""Checks that the libraries form the one-way stack of docs/architecture.md.

Every source file (.h, .cpp, .c, .inc) of every root folder that builds
libraries, subfolders included, must belong to one library: its folder's
quarn_folder_library (the top folder of quarn_core is split by the name
lists in quarn_core/CMakeLists.txt; DIRS adds further folders), or a library
that names it as a source. A file may include headers of its own library
and of the libraries its library links, directly or through others; any
other include is a reverse edge and is reported. The link graph must have
no cycle, and every library must stand in one row of the stack table of
docs/architecture.md ("| layer | folder | libraries |"), linking only
libraries of its own row or rows below it.

Usage: check_layers.py [source root]   (exit status 1 on a violation)
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
STACK_DOC = os.path.join("docs", "architecture.md")
# Root folders that hold programs over the libraries rather than libraries.
PROGRAM_FOLDERS = {"tests", "bench", "fuzz", "examples"}
SOURCE_SUFFIXES = (".h", ".cpp", ".c", ".inc")

CALL = re.compile(r"\b(quarn_folder_library|Python_add_library|add_library|target_sources|target_link_libraries|set)\(([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE"}
LIBRARY_KINDS = {"STATIC", "SHARED", "OBJECT", "MODULE", "INTERFACE"}


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


class Library:
    def __init__(self, name):
        self.name = name
        self.folder = None  # quarn_folder_library's folder
        self.only = None  # names taken from the folder, or None for all
        self.excluded = set()
        self.dirs = []  # further folders taken whole
        self.files = set()  # sources named one by one
        self.deps = []


def library_roots():
    return sorted(
        d for d in os.listdir(ROOT)
        if d not in PROGRAM_FOLDERS and not d.startswith(".") and os.path.isfile(os.path.join(ROOT, d, "CMakeLists.txt")))


def read_libraries(roots):
    libs = {}

    def lib(name):
        return libs.setdefault(name, Library(name))

    for d in roots:
        text = strip_comments(open(os.path.join(ROOT, d, "CMakeLists.txt")).read())
        variables = {}
        for m in CALL.finditer(text):
            raw = m.group(2).split()
            # A call inside a CMake function names its target by a parameter.
            if not raw or (raw[0].startswith("${") and m.group(1) != "set"):
                continue
            words = []
            for w in raw:
                v = re.fullmatch(r"\$\{(\w+)\}", w)
                words.extend(variables.get(v.group(1), []) if v else [w])
            kind = m.group(1)
            if kind == "set":
                variables[words[0]] = words[1:]
            elif kind == "quarn_folder_library":
                target, folder, rest = words[0], words[1], words[2:]
                lists = {"ONLY": [], "EXCLUDE": [], "DIRS": [], "DEPS": []}
                key = None
                for w in rest:
                    if w in lists:
                        key = w
                    elif key:
                        lists[key].append(w)
                l = lib(target)
                l.folder = os.path.normpath(os.path.join(d, folder))
                l.only = set(lists["ONLY"]) or None
                l.excluded = set(lists["EXCLUDE"])
                l.dirs = [os.path.normpath(os.path.join(d, x)) for x in lists["DIRS"]]
                l.deps += lists["DEPS"]
            elif kind == "Python_add_library":
                # The Python module globs its own src/ folder.
                l = lib(words[0])
                l.folder = os.path.normpath(os.path.join(d, "src"))
            elif kind in ("add_library", "target_sources"):
                l = lib(words[0])
                for w in words[1:]:
                    if w.endswith(SOURCE_SUFFIXES) and "$" not in w:
                        l.files.add(os.path.normpath(os.path.join(d, w)))
            elif kind == "target_link_libraries":
                lib(words[0]).deps += [w for w in words[1:] if w not in LINK_KEYWORDS]
    return libs


def owner_table(libs):
    """{folder: [(library, only, excluded)]} and {file: library}"""
    folders, files = {}, {}
    for l in libs.values():
        if l.folder:
            folders.setdefault(l.folder, []).append((l.name, l.only, l.excluded))
        for d in l.dirs:
            folders.setdefault(d, []).append((l.name, None, set()))
        for f in l.files:
            files[f] = l.name
    # A folder whose sources are named one by one owns its headers as well.
    for f, name in files.items():
        folders.setdefault(os.path.dirname(f), [(name, None, set())])
    return folders, files


def library_of(relpath, folders, files):
    if relpath in files:
        return files[relpath]
    folder, name = os.path.split(relpath)
    stem = os.path.splitext(name)[0]
    for target, only, excluded in folders.get(folder, []):
        if only is not None:
            if stem in only:
                return target
        elif stem not in excluded:
            return target
    return None


def read_stack():
    """[set of library names] per row of the stack table, top row first."""
    path = os.path.join(ROOT, STACK_DOC)
    if not os.path.exists(path):
        return None
    rows, columns = [], None
    for line in open(path):
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else None
        if cells is None:
            if columns is not None:
                break
            continue
        if columns is None:
            if "libraries" in cells:
                columns = cells.index("libraries")
            continue
        if set(cells[0]) <= set("-: "):
            continue
        rows.append(set(re.findall(r"`([\w-]+)`", cells[columns])))
    return rows


def main():
    roots = library_roots()
    libs = read_libraries(roots)
    deps = {t: [d for d in l.deps if d in libs] for t, l in libs.items()}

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

    stack = read_stack()
    if stack is None:
        errors.append(f"{STACK_DOC} is missing: it holds the stack of the libraries")
    else:
        row_of = {}
        for i, row in enumerate(stack):
            for name in row:
                row_of[name] = i
        for t in sorted(libs):
            if t not in row_of:
                errors.append(f"{t} stands in no row of the stack in {STACK_DOC}")
                continue
            for d in deps[t]:
                if d in row_of and row_of[d] < row_of[t]:
                    errors.append(f"{t} links {d}, which stands above it in {STACK_DOC}")

    folders, files = owner_table(libs)
    checked = 0
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, root)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), ROOT)
                target = library_of(rel, folders, files)
                if target is None:
                    errors.append(f"{rel} belongs to no library")
                    continue
                checked += 1
                for inc in INCLUDE.findall(open(os.path.join(dirpath, name), errors="replace").read()):
                    local = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
                    inc_path = local if os.path.exists(os.path.join(ROOT, local)) else os.path.normpath(inc)
                    owner = library_of(inc_path, folders, files)
                    if owner is None or owner == target or owner in reachable[target]:
                        continue
                    errors.append(f"{rel} ({target}) includes {inc} ({owner}), which {target} does not link")

    for e in errors:
        print(e)
    print(f"{len(libs)} libraries in {len(roots)} root folders, {checked} files, "
          f"{'one-way' if not errors else f'{len(errors)} violations'}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
