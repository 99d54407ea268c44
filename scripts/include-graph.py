#!/usr/bin/env python3
"""Checks of the include graph of src/.

  include-graph.py faces            every include of another component's header names a header
                                    of that component's face
  include-graph.py loops [FOLDER]   no files of one folder include each other in a loop (every
                                    folder under each FOLDER, src/ when none is given)
  include-graph.py entries          prints, per component, how many of its headers the other
                                    components include, and which (a figure, not a check)

A component is a folder directly under src/. Its first header, src/<component>/<component>.h,
names its face, the headers other components may include, in a comment block of this form:

  // Face: what the other components include.
  //   engine/engine_runtime.h
  //   core/json/*.h             every header directly in core/json/

The block ends at the first line that is not an entry. A face with no entries admits nothing.
Tests, benchmarks, tools and fuzz targets lie outside src/ and may include anything.

For loops, a file is taken together with the files of its folder that share its stem (x.h,
x.cpp, x_inl.h), since a header and its source are one piece: http_client.cpp including
transfer_driver.h while transfer_driver.h includes http_client.h is a loop.

Each failure names the file and the line; the exit status is 1 when any is found.
"""
import collections
import fnmatch
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
FACE_START = re.compile(r"^// Face:")
FACE_ENTRY = re.compile(r"^//   (\S+)")


def source_files(folder):
    return sorted(p for p in folder.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file())


def includes(path):
    """(line number, header path relative to src/) of each include of a header under src/."""
    found = []
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if match and (SRC / match.group(1)).is_file():
            found.append((number, match.group(1)))
    return found


def component_of(relative):
    return pathlib.PurePosixPath(relative).parts[0]


def read_face(component):
    """The face entries of a component's first header, or an error text."""
    first = SRC / component / f"{component}.h"
    if not first.is_file():
        return None, f"src/{component}/{component}.h is missing: it names the component's face"
    lines = first.read_text().splitlines()
    starts = [i for i, line in enumerate(lines) if FACE_START.match(line)]
    if len(starts) != 1:
        return None, f"src/{component}/{component}.h: expected one '// Face:' block"
    entries = []
    for line in lines[starts[0] + 1:]:
        match = FACE_ENTRY.match(line)
        if not match:
            break
        entries.append(match.group(1))
    headers = [str(p.relative_to(SRC)) for p in (SRC / component).rglob("*.h")]
    for entry in entries:
        if component_of(entry) != component:
            return None, f"src/{component}/{component}.h: face entry {entry} is not in {component}/"
        if not any(in_face(header, [entry]) for header in headers):
            return None, f"src/{component}/{component}.h: face entry {entry} names no header"
    return entries, None


def in_face(header, entries):
    folder, _, name = header.rpartition("/")
    for entry in entries:
        entry_folder, _, entry_name = entry.rpartition("/")
        if folder == entry_folder and fnmatch.fnmatchcase(name, entry_name):
            return True
    return False


def check_faces():
    components = sorted(p.name for p in SRC.iterdir() if p.is_dir())
    faces, problems = {}, []
    for component in components:
        entries, error = read_face(component)
        if error:
            problems.append(error)
        else:
            faces[component] = entries
    crossing = 0
    for path in source_files(SRC):
        own = component_of(path.relative_to(SRC))
        for number, header in includes(path):
            other = component_of(header)
            if other == own or other not in faces:
                continue
            crossing += 1
            if not in_face(header, faces[other]):
                face = ", ".join(faces[other]) or "nothing"
                problems.append(f"{path.relative_to(ROOT)}:{number}: includes {header}, which is "
                                f"not in the face of {other} (src/{other}/{other}.h: {face})")
    for problem in problems:
        print(f"faces: {problem}")
    if problems:
        return 1
    print(f"faces: clean ({len(components)} components, {crossing} includes across them)")
    return 0


def print_entries():
    entered = collections.defaultdict(set)
    for path in source_files(SRC):
        own = component_of(path.relative_to(SRC))
        for _, header in includes(path):
            if component_of(header) != own:
                entered[component_of(header)].add(header)
    for component in sorted(p.name for p in SRC.iterdir() if p.is_dir()):
        headers = sorted(entered[component])
        print(f"entries: {component}: {len(headers)}" + "".join(f"\n  {h}" for h in headers))
    return 0


def piece_of(path):
    stem = path.name.split(".")[0]
    return path.parent / (stem[: -len("_inl")] if stem.endswith("_inl") else stem)


def folder_loops(folder):
    """Each loop among the pieces of one folder, as the include lines that make it."""
    edges = collections.defaultdict(dict)  # piece -> {piece it includes: (file, line)}
    for path in sorted(p for p in folder.iterdir() if p.suffix in SOURCE_SUFFIXES):
        for number, header in includes(path):
            target = SRC / header
            if target.parent != folder or piece_of(target) == piece_of(path):
                continue
            edges[piece_of(path)].setdefault(piece_of(target), (path, number, header))
    loops = []
    for group in strongly_connected(edges):
        inside = set(group)
        loops.append([(a, b, edges[a][b]) for a in sorted(group) for b in sorted(edges[a])
                      if b in inside])
    return loops


def strongly_connected(edges):
    """Tarjan's algorithm; the groups of more than one piece."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in edges.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(group)

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return groups


def check_loops(folders):
    found, checked = 0, 0
    for top in folders:
        for folder in sorted({p.parent for p in source_files(top)}):
            checked += 1
            for loop in folder_loops(folder):
                found += 1
                names = sorted({a.name for a, _, _ in loop})
                print(f"loops: {folder.relative_to(ROOT)}: {', '.join(names)} include each other:")
                for _, _, (path, number, header) in loop:
                    print(f"loops:   {path.relative_to(ROOT)}:{number}: includes {header}")
    if found:
        return 1
    print(f"loops: none ({checked} folders under {', '.join(str(f.relative_to(ROOT)) for f in folders)})")
    return 0


def main(argv):
    if argv == ["faces"]:
        return check_faces()
    if argv == ["entries"]:
        return print_entries()
    if argv[:1] == ["loops"]:
        folders = [pathlib.Path(f).resolve() for f in argv[1:]] or [SRC]
        for folder in folders:
            if not folder.is_dir() or SRC not in (folder, *folder.parents):
                print(f"loops: {folder} is not a folder under src/")
                return 2
        return check_loops(folders)
    print("usage: include-graph.py faces | loops [FOLDER...] | entries")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
