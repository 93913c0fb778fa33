#!/usr/bin/env python3
"""Checks that no include runs upward.

Each product folder is one CMake target (velmora_add_room in its
CMakeLists.txt); the target's velmora_* dependencies are the rooms it may use.
A file may include headers of its own room and of the rooms its target
depends on, directly or through them; the rooms' dependencies must form no
cycle. Prints each offending include and exits 1; --dot prints the graph of
the rooms in Graphviz form instead.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PRODUCT = ["core", "provisioning", "release", "gui", "service", "tools/release"]
# Executables outside a room of their own, and what they link.
EXTRA_FILES = {"launcher_app.cpp": "velmora-launcher"}

CALL = re.compile(r"\b(velmora_add_room|target_link_libraries)\(([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_rooms():
    rooms = {}  # target -> folder (relative to ROOT)
    deps = {}  # target -> set of velmora targets
    for cmake in sorted(ROOT.glob("**/CMakeLists.txt")):
        rel = cmake.parent.relative_to(ROOT).as_posix()
        if not any(rel == p or rel.startswith(p + "/") for p in PRODUCT) and rel != ".":
            continue
        text = re.sub(r"#[^\n]*", "", cmake.read_text(encoding="utf-8"))
        for kind, args in CALL.findall(text):
            words = args.split()
            if not words:
                continue
            name = words[0]
            if kind == "velmora_add_room":
                rooms[name] = rel
            named = {w for w in words[1:] if re.fullmatch(r"velmora_[a-z_]+", w)} - {"velmora_product_options"}
            deps.setdefault(name, set()).update(named)
    return rooms, deps


def closure(target, deps, seen=None):
    seen = set() if seen is None else seen
    for d in deps.get(target, ()):
        if d not in seen:
            seen.add(d)
            closure(d, deps, seen)
    return seen


def find_cycle(deps):
    state = {}

    def visit(node, path):
        state[node] = 1
        for d in deps.get(node, ()):
            if state.get(d) == 1:
                return path + [node, d]
            if d not in state:
                found = visit(d, path + [node])
                if found:
                    return found
        state[node] = 2
        return None

    for node in sorted(deps):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def main():
    rooms, deps = read_rooms()
    if "--dot" in sys.argv:
        print("digraph rooms {\n  rankdir=BT;")
        for target in sorted(rooms):
            direct = deps.get(target, set())
            # Only the edges that no longer path implies, so the picture stays readable.
            for d in sorted(direct):
                if not any(d in closure(other, deps) for other in direct if other != d):
                    print(f'  "{rooms[target]}" -> "{rooms.get(d, d)}";')
        print("}")
        return 0

    problems = []
    cycle = find_cycle(deps)
    if cycle:
        problems.append("rooms depend on each other in a cycle: " + " -> ".join(cycle))
    header_room = {}
    for target, folder in rooms.items():
        for header in (ROOT / folder).glob("*.h"):
            header_room[header.relative_to(ROOT).as_posix()] = target

    files = []
    for target, folder in rooms.items():
        files += [(f, target) for f in sorted((ROOT / folder).glob("*.[ch]*")) if f.suffix in (".h", ".cpp")]
    for name, target in EXTRA_FILES.items():
        files.append((ROOT / name, target))
    for path, target in files:
        allowed = closure(target, deps) | {target}
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            owner = header_room.get(included)
            if owner is None or owner in allowed:
                continue
            rel = path.relative_to(ROOT).as_posix()
            problems.append(f"{rel} includes {included}, a header of {rooms[owner]}, which {target} does not link")
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
