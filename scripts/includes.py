#!/usr/bin/env python3
"""Reads every `#include "..."` under src/ and checks it against the layers.

Each file belongs to a layer by its folder (the table LAYERS below, first match
wins). An include may point to the same layer or down; the script prints every
include line that points up, every include into a platform backend from outside
the top layer and the backends themselves, and every include loop between units
(a header and its source count as one). Includes from one feature folder into
another are listed too: allowed, but each is a dependency worth seeing.

    python3 scripts/includes.py            # report, exit 1 when something is wrong
    python3 scripts/includes.py --summary  # the figures only
"""

import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")

BASE, SERVICES, FEATURES, TOP = 0, 1, 2, 3
BACKEND = "backend"
NAMES = {BASE: "base", SERVICES: "services", FEATURES: "features", TOP: "start-up", BACKEND: "backend"}

# (path prefix relative to src/, layer). The first prefix that matches decides.
LAYERS = [
    # What every feature stands on, the ports the platform implements included.
    ("base/", BASE),
    # Shared services and the shared state: HTTP, settings and the active library,
    # the track record, the application handle and the command toolkit.
    ("net/", SERVICES),
    ("settings/", SERVICES),
    ("track/", SERVICES),
    ("core/", SERVICES),
    ("library/", FEATURES),
    ("player/", FEATURES),
    ("playlists/", FEATURES),
    ("lyrics/", FEATURES),
    ("profile/", FEATURES),
    # One backend per folder; start-up chooses them.
    ("platform/", BACKEND),
    ("app/", TOP),
    # The account music server: a program of its own on the shared layers. Its
    # store's repositories and its HTTP front sit below its subsystems.
    ("server/data/", FEATURES),
    ("server/http/", FEATURES),
    ("server/", TOP),
]

# Helpers of the operating system that the backends of that system share.
SHARED_BACKEND = "platform/linux/"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(rel):
    for prefix, layer in LAYERS:
        if rel.startswith(prefix):
            return layer
    raise SystemExit(f"{rel}: no layer for this folder (add it to LAYERS)")


def read_includes():
    files = {}
    for dirpath, _, names in os.walk(ROOT):
        for name in names:
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, ROOT).replace(os.sep, "/")
            found = []
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        found.append((number, m.group(1)))
            files[rel] = found
    return files


def resolve(files, source, target):
    # Includes are written from src/; a name beside the including file also counts.
    if target in files:
        return target
    beside = os.path.normpath(os.path.join(os.path.dirname(source), target)).replace(os.sep, "/")
    return beside if beside in files else None


def wrong_direction(source, target):
    a, b = layer_of(source), layer_of(target)
    if b == BACKEND:
        # Only start-up chooses a backend; a backend may use its own folder.
        same_backend = a == BACKEND and (source.split("/")[1] == target.split("/")[1]
                                         or target.startswith(SHARED_BACKEND))
        return not (a == TOP or same_backend)
    if a == BACKEND:
        return b != BASE
    return b > a


def loops(graph):
    # Tarjan's strongly connected components; a component of two or more files,
    # or a file that includes itself, is a loop.
    index, low, stack, on, out, counter = {}, {}, [], set(), [], [0]
    sys.setrecursionlimit(10000)

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1 or v in graph.get(v, ()):
                out.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def module(rel):
    # A header and its source are one unit: x.hpp and x.cpp.
    return os.path.splitext(rel)[0]


def main():
    summary = "--summary" in sys.argv
    files = read_includes()
    up, sideways, graph = [], [], {}
    for source in sorted(files):
        for number, name in files[source]:
            target = resolve(files, source, name)
            if target is None:
                continue
            a, b = module(source), module(target)
            if a != b:
                graph.setdefault(a, set()).add(b)
            if wrong_direction(source, target):
                up.append((source, number, name))
            elif layer_of(source) == FEATURES and layer_of(target) == FEATURES \
                    and source.split("/")[0] != target.split("/")[0]:
                sideways.append((source, number, name))
    cycles = loops(graph)
    total = sum(len(v) for v in files.values())
    if not summary:
        for source, number, name in up:
            print(f"up   {source}:{number}: {name}  ({NAMES[layer_of(source)]} -> {NAMES[layer_of(name)]})")
        for source, number, name in sideways:
            print(f"side {source}:{number}: {name}  (feature -> other feature)")
        for comp in cycles:
            print("loop " + " -> ".join(comp))
    print(f"{len(files)} files, {total} include lines, {len(up)} pointing up or into a backend, "
          f"{len(sideways)} between features, {len(cycles)} include loops ({sum(len(c) for c in cycles)} units)")
    return 1 if up or cycles else 0


if __name__ == "__main__":
    sys.exit(main())
