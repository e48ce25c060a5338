#!/usr/bin/env python3
"""Runs clang's thread-safety analysis over the units whose locked state is annotated
(base/thread_annotations.hpp), with each unit's own flags from compile_commands.json.

  check_thread_safety.py <build dir> <source dir> <unit>...   (units relative to the source dir)

Exits 77 (skipped) when no clang++ is installed."""
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys

SKIP = 77


def find_clang():
    for name in ("clang++-16", "clang++-17", "clang++-18", "clang++-19", "clang++"):
        path = shutil.which(name)
        if path:
            return path
    return None


def clang_args(command, clang):
    args = shlex.split(command)[1:]
    out = [clang]
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith("-W") or a.startswith("-fsanitize"):
            continue
        if a == "-std=c++23":
            a = "-std=c++2b"  # clang 16 knows C++23 only by its draft name
        out.append(a)
    # libstdc++ 12 offers std::expected only to a compiler that announces C++20 concepts in
    # full; clang 16 implements them but announces the 2019 value (as in the fuzz build).
    out += ["-D__cpp_concepts=202002L", "-fsyntax-only", "-Wthread-safety", "-Werror",
            "-Wno-builtin-macro-redefined", "-Wno-macro-redefined", "-Wno-unused-command-line-argument"]
    return out


def main():
    build, source, units = sys.argv[1], sys.argv[2], sys.argv[3:]
    clang = find_clang()
    if not clang:
        print("SKIPPED: no clang++ found (scripts/setup installs clang-16)")
        return SKIP
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = {os.path.realpath(e["file"]): e for e in json.load(f)}
    def check(unit):
        path = os.path.realpath(os.path.join(source, unit))
        entry = commands.get(path)
        if entry is None:
            return unit, False, "not in compile_commands.json"
        r = subprocess.run(clang_args(entry["command"], clang), cwd=entry["directory"],
                           capture_output=True, text=True)
        return unit, r.returncode == 0, r.stdout + r.stderr

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for unit, ok, text in pool.map(check, units):
            print(f"{unit}: clean" if ok else f"{unit}: thread-safety analysis failed\n{text}")
            if not ok:
                failed.append(unit)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
