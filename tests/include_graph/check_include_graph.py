#!/usr/bin/env python3
"""Holds the include lines of the tree against the library graph the build declares.

The configure step writes library_graph.json: every unit (library, executable, test) with its
folder, sources and declared dependencies. A header under src/ belongs to the library whose
folder holds it (the deepest one); include/ belongs to the engine core. The rules:

  - a library under src/ includes headers of its own and of the libraries it declares itself;
  - any other unit (tools, tests) includes headers of libraries it reaches through what it
    declares;
  - the libraries under src/ form no cycle;
  - a library under src/ declares only libraries of its own layer or of a layer below (LAYERS,
    bottom first), so the roads run one way: from the app down to the base.

Headers outside src/ and include/ (test helpers, fixtures) are followed, so what they include
counts for the unit that includes them. Usage:

  check_include_graph.py <source dir> <library_graph.json>
  check_include_graph.py --self-test
"""

import json
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ENGINE_CORE = "bf_native_core"

# The layers of src/, bottom first: folders (a library takes its deepest listed folder) and
# libraries placed apart from their folder.
LAYERS = [
    ("base", ["src/base"]),
    ("platform", ["src/platform"]),
    ("records and engines", ["src/settings", "src/text", "src/engine", "src/updates", "src/keys"]),
    ("services", ["src/audio", "src/history", "src/managers", "src/ui", "src/speakers", "src/types"]),
    ("features", ["src/llm", "src/read", "src/scribe", "src/dictation"]),
    ("shortcuts", ["src/shortcut"]),
    ("commands", ["src/commands"]),
    ("app", ["src/app"]),
]


class Tree:
    def __init__(self, root, units, layers=LAYERS):
        self.root = root
        self.layers = layers
        self.units = {u["target"]: u for u in units}
        # Folder of each library under src/, deepest first, for ownership.
        self.lib_dirs = sorted(
            ((u["dir"], u["target"]) for u in units
             if u["kind"] == "library" and (u["dir"] == "src" or u["dir"].startswith("src/"))),
            key=lambda d: -len(d[0]))

    def owner(self, rel):
        """The library that a file under src/ or include/ belongs to, or None."""
        if rel.startswith("include/"):
            return ENGINE_CORE
        for d, target in self.lib_dirs:
            if rel.startswith(d + "/"):
                return target
        return None

    def resolve(self, including, name, unit):
        """The path (relative to the root) an include line names, as the compiler finds it."""
        kind = unit["kind"]
        roots = [os.path.dirname(including)]
        if kind == "test" or unit["dir"].startswith("tests/"):
            roots.append("tests")
        roots += ["src", "include"]
        if not unit["dir"].startswith("src/"):
            roots.append("")
        for r in roots:
            cand = os.path.normpath(os.path.join(r, name))
            if os.path.isfile(os.path.join(self.root, cand)):
                return cand
        return None

    def reach(self, target):
        """Every library `target` links, directly or through others."""
        seen, todo = set(), list(self.units.get(target, {}).get("deps", []))
        while todo:
            d = todo.pop()
            if d in seen:
                continue
            seen.add(d)
            todo += self.units.get(d, {}).get("deps", [])
        return seen

    def included_libraries(self, unit):
        """(library, file, include line) for every header of another library the unit includes."""
        out, seen = [], set()
        todo = []
        for s in unit["sources"]:
            path = s if os.path.isabs(s) else os.path.join(self.root, unit["dir"], s)
            path = os.path.normpath(path)
            if path.startswith(self.root + os.sep) and os.path.isfile(path):
                todo.append(os.path.relpath(path, self.root))
        while todo:
            rel = todo.pop()
            if rel in seen:
                continue
            seen.add(rel)
            with open(os.path.join(self.root, rel), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for name in INCLUDE.findall(text):
                found = self.resolve(rel, name, unit)
                if found is None:
                    continue  # a third-party header
                lib = self.owner(found)
                if lib is None:
                    todo.append(found)  # a helper of the tests or tools: follow it
                elif lib != unit["target"]:
                    out.append((lib, rel, name))
                elif found not in seen:
                    todo.append(found)
        return out

    def findings(self):
        problems = []
        for target, unit in sorted(self.units.items()):
            in_src = unit["kind"] == "library" and unit["dir"].startswith("src/")
            allowed = set(unit["deps"]) if in_src else self.reach(target)
            for lib, rel, name in self.included_libraries(unit):
                if lib not in allowed:
                    how = "declare" if in_src else "link"
                    problems.append(f'{rel}: includes "{name}" of {lib}, which {target} does not {how}')
        problems += self.cycles()
        problems += self.layer_order()
        return sorted(set(problems))

    def layer(self, target):
        """(index, name) of the layer a library under src/ belongs to, or None."""
        unit = self.units[target]
        best = None
        for i, (name, places) in enumerate(self.layers):
            for place in places:
                if place == target:
                    return (i, name)
                if (unit["dir"] == place or unit["dir"].startswith(place + "/")) and (
                        best is None or len(place) > best[0]):
                    best = (len(place), i, name)
        return None if best is None else (best[1], best[2])

    def layer_order(self):
        libs = {t for _, t in self.lib_dirs}
        found = []
        for t in sorted(libs):
            here = self.layer(t)
            if here is None:
                found.append(f"{t} ({self.units[t]['dir']}) is in no layer: place its folder in LAYERS")
                continue
            for d in self.units[t]["deps"]:
                there = self.layer(d) if d in libs else None
                if there is not None and there[0] > here[0]:
                    found.append(f"layer order: {t} ({here[1]}) declares {d} ({there[1]}), a layer above it")
        return found

    def cycles(self):
        libs = {t for _, t in self.lib_dirs}
        graph = {t: [d for d in self.units[t]["deps"] if d in libs] for t in libs}
        state, found = {}, []

        def visit(t, path):
            state[t] = 1
            for d in graph[t]:
                if state.get(d) == 1:
                    found.append("library cycle: " + " -> ".join(path[path.index(d):] + [d]))
                elif d not in state:
                    visit(d, path + [d])
            state[t] = 2

        for t in sorted(libs):
            if t not in state:
                visit(t, [t])
        return found


def check(root, graph_file):
    with open(graph_file, encoding="utf-8") as f:
        units = json.load(f)
    return Tree(os.path.abspath(root), units).findings()


def self_test():
    """Small trees with one fault each, and the clean one."""
    lib = lambda t, d, srcs, deps: {"kind": "library", "target": t, "dir": d, "sources": srcs, "deps": deps}
    base_files = {
        "src/a/a.hpp": "#pragma once\n",
        "src/a/a.cpp": '#include "a/a.hpp"\n',
        "src/b/b.hpp": '#pragma once\n#include "a/a.hpp"\n',
        "src/b/b.cpp": '#include "b/b.hpp"\n#include "a/a.hpp"\n',
        "src/c/c.cpp": '#include "b/b.hpp"\n',
        "tests/c/helper.hpp": '#include "b/b.hpp"\n',
        "tests/c/c_test.cpp": '#include "c/helper.hpp"\n#include <vector>\n#include "ggml.h"\n',
    }
    a = lib("bf_a", "src/a", ["a.cpp"], [])
    b = lib("bf_b", "src/b", ["b.cpp"], ["bf_a"])
    c = lib("bf_c", "src/c", ["c.cpp"], ["bf_b"])
    t = {"kind": "test", "target": "c_test", "dir": "tests/c", "sources": ["c_test.cpp"], "deps": ["bf_c"]}
    cases = [
        ("clean tree", base_files, [a, b, c, t], []),
        ("library includes a library it reaches only through another",
         {**base_files, "src/c/c.cpp": '#include "b/b.hpp"\n#include "a/a.hpp"\n'}, [a, b, c, t],
         ['src/c/c.cpp: includes "a/a.hpp" of bf_a, which bf_c does not declare']),
        ("test helper includes a library the test does not link",
         base_files, [a, b, c, {**t, "deps": []}],
         ['tests/c/helper.hpp: includes "b/b.hpp" of bf_b, which c_test does not link']),
        ("cycle", base_files, [lib("bf_a", "src/a", ["a.cpp"], ["bf_c"]), b, c, t],
         ["library cycle: bf_a -> bf_c -> bf_b -> bf_a",
          "layer order: bf_a (low) declares bf_c (high), a layer above it"]),
        ("a library declares one a layer above it, with no cycle",
         {**base_files, "src/a/a.cpp": '#include "a/a.hpp"\n#include "d/d.hpp"\n', "src/d/d.hpp": "#pragma once\n",
          "src/d/d.cpp": '#include "d/d.hpp"\n'},
         [lib("bf_a", "src/a", ["a.cpp"], ["bf_d"]), b, c, t, lib("bf_d", "src/d", ["d.cpp"], [])],
         ["layer order: bf_a (low) declares bf_d (high), a layer above it"]),
        ("a library in no layer", {**base_files, "src/e/e.cpp": "\n"}, [a, b, c, t, lib("bf_e", "src/e", ["e.cpp"], [])],
         ["bf_e (src/e) is in no layer: place its folder in LAYERS"]),
    ]
    layers = [("low", ["src/a"]), ("mid", ["src/b"]), ("high", ["src/c", "bf_d"])]
    failed = 0
    for title, files, units, want in cases:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                    f.write(text)
            got = Tree(root, units, layers).findings()
        if got != sorted(want):
            failed += 1
            print(f"self-test '{title}': want {want}, got {got}")
    return failed


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 1 if self_test() else 0
    if len(argv) != 3:
        print(__doc__)
        return 2
    problems = check(argv[1], argv[2])
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include edge(s) against the declared library graph")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
