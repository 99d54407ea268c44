#!/usr/bin/python3
"""Lists the include loops between the files of one folder.

A file and its header count as one (x.h, x.cpp and the template part x_inl.h are "x"). Inside
each folder, every `#include "..."` of one of its files that names another file of the same folder
is an arrow; a loop is a set of two or more files that reach each other by these arrows. Arrows
into other folders (sub-folders included) are not followed: each folder is judged on its own.

Usage: scripts/include-loops.py FOLDER...   (e.g. src/python src/core src/inference)
Every folder under each FOLDER is judged. Prints one line per loop ("src/python: a, b") and a
total; the exit status is 1 when a loop was found.
"""
import pathlib
import re
import sys

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = (".h", ".cpp", ".cc")


def unit_of(path):
    stem = path.stem
    return stem[: -len("_inl")] if stem.endswith("_inl") else stem


def arrows_of(folder):
    """Unit -> the units of the same folder that its files include."""
    arrows = {}
    for path in sorted(folder.iterdir()):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        targets = arrows.setdefault(unit_of(path), set())
        for name in INCLUDE.findall(path.read_text(errors="replace")):
            for candidate in (SRC / name, path.parent / name):
                if candidate.is_file() and candidate.parent.resolve() == folder.resolve():
                    targets.add(unit_of(candidate))
                    break
        targets.discard(unit_of(path))
    return arrows


def loops_of(arrows):
    """The strongly connected sets of two or more units (Tarjan's algorithm, iteratively)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for root in sorted(arrows):
        if root in index:
            continue
        work = [(root, iter(sorted(arrows[root])))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            unit, targets = work[-1]
            target = next(targets, None)
            if target is not None:
                if target not in index:
                    index[target] = low[target] = len(index)
                    stack.append(target)
                    on_stack.add(target)
                    work.append((target, iter(sorted(arrows.get(target, ())))))
                elif target in on_stack:
                    low[unit] = min(low[unit], index[target])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[unit])
            if low[unit] == index[unit]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == unit:
                        break
                if len(members) > 1:
                    found.append(sorted(members))
    return sorted(found)


def main(folders):
    if not folders:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    total = 0
    judged = 0
    for top in folders:
        top = pathlib.Path(top)
        if not top.is_dir():
            print(f"{top}: not a folder", file=sys.stderr)
            return 2
        for folder in sorted([top, *(p for p in top.rglob("*") if p.is_dir())]):
            judged += 1
            for loop in loops_of(arrows_of(folder)):
                total += 1
                print(f"{folder}: {', '.join(loop)}")
    print(f"{total} include loop(s) in {judged} folder(s)")
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
