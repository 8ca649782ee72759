#!/usr/bin/env python3
"""The lock check: every source file under src/ through clang's thread-safety
analysis, warnings as errors, with the include paths and definitions of a
configured build (its compile_commands.json). Then one file with a wrong
lock on purpose must fail the same check, so that annotations which compile
to nothing under clang cannot pass unnoticed.

    scripts/thread_safety.py BUILD_DIR [SRC_SUBDIR ...]

With folders or files named (as "src/rpc"), only those are checked.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import time

CLANG = os.environ.get("RR_CLANG", "clang++-14")
CHECK = ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety", "-Wno-unknown-warning-option"]
# The system headers nearly every file parses, parsed once into a
# precompiled header per set of flags: it halves the check's time.
COMMON = """
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
"""


def flags_of(command):
    """The -D, -I, -isystem and -std words of one compile command."""
    words = shlex.split(command)
    out, i = [], 1
    while i < len(words):
        w = words[i]
        if w in ("-I", "-isystem", "-D", "-include") and i + 1 < len(words):
            # The build's own precompiled header is GCC's; this check makes
            # its own from the same headers.
            if not (w == "-include" and words[i + 1].endswith("cmake_pch.hxx")):
                out += [w, words[i + 1]]
            i += 2
            continue
        if w.startswith(("-I", "-D", "-std=", "-isystem")):
            out.append(w)
        i += 1
    return out


def precompile(flags, out_dir, n):
    """A precompiled COMMON for these flags: its path, or None when clang
    cannot make one (the check then parses the headers itself)."""
    header = os.path.join(out_dir, "common%d.h" % n)
    with open(header, "w") as f:
        f.write(COMMON)
    pch = header + ".pch"
    p = subprocess.run([CLANG, "-x", "c++-header"] + flags + [header, "-o", pch], capture_output=True, text=True)
    return pch if p.returncode == 0 else None


def check(file, flags, directory, pch=None):
    cmd = [CLANG] + CHECK + flags + (["-include-pch", pch] if pch else []) + [file]
    p = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
    return file, p.returncode, p.stderr


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src = os.path.join(root, "src") + os.sep
    only = [os.path.join(root, d.rstrip("/")) for d in sys.argv[2:]]
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    jobs, seen, flags = [], set(), None
    for e in entries:
        file = os.path.abspath(os.path.join(e["directory"], e["file"]))
        if not file.startswith(src) or file in seen:
            continue
        if only and not any(file == o or file.startswith(o + os.sep) for o in only):
            continue
        seen.add(file)
        fl = flags_of(e.get("command") or " ".join(e["arguments"]))
        if flags is None:
            flags = fl
        jobs.append((file, fl, e["directory"]))
    if not jobs:
        sys.exit("thread_safety: no source under src/ in " + build)
    start = time.monotonic()
    out_dir = os.path.join(build, "thread_safety")
    os.makedirs(out_dir, exist_ok=True)
    pchs = {}
    for _, fl, _ in jobs:
        key = tuple(fl)
        if key not in pchs:
            pchs[key] = precompile(fl, out_dir, len(pchs))
    failed = 0
    workers = os.cpu_count() or 2
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for file, rc, err in pool.map(lambda j: check(*j, pchs[tuple(j[1])]), jobs):
            if rc != 0:
                failed += 1
                sys.stderr.write(err)
    took = time.monotonic() - start
    # The deliberately wrong file must be refused for its lock.
    wrong = os.path.join(root, "tests", "thread_safety", "wrong_lock.cc")
    _, rc, err = check(wrong, flags, build)
    if rc == 0 or "-Wthread-safety" not in err:
        sys.stderr.write("thread_safety: %s passed the check; the annotations are not seen\n%s" % (wrong, err))
        failed += 1
    print("thread_safety: %d files in %.1f s, %d failed" % (len(jobs), took, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
