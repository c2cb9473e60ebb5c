#!/usr/bin/env python3
"""tools/run-tests over a planted suite of one passing and one skipping test (exit 77): the skip
is counted and listed with its reason, passes locally and fails the run when CI is set."""

import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
PLANTED = """cmake_minimum_required(VERSION 3.25)
project(planted NONE)
enable_testing()
add_test(NAME planted.passes COMMAND sh -c "exit 0")
add_test(NAME planted.skips COMMAND sh -c "echo 'SKIP: no planted tool here'; exit 77")
set_tests_properties(planted.skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME planted.fails COMMAND sh -c "exit 1")
"""


def run(build, ci, *args):
    env = dict(os.environ)
    env.pop("CI", None)
    if ci:
        env["CI"] = "true"
    return subprocess.run([str(ROOT / "tools/run-tests"), "--test-dir", str(build), *args],
                          env=env, capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        src, build = pathlib.Path(tmp, "src"), pathlib.Path(tmp, "build")
        src.mkdir()
        (src / "CMakeLists.txt").write_text(PLANTED)
        subprocess.run(["cmake", "-S", src, "-B", build], check=True, capture_output=True)
        cases = [
            # (CI set, ctest options, exit status, closing line)
            (False, ["-E", "fails"], 0, "1 passed, 0 failed, 1 skipped"),
            (True, ["-E", "fails"], 1, "1 passed, 0 failed, 1 skipped"),
            (False, [], 1, "1 passed, 1 failed, 1 skipped"),
        ]
        for ci, args, status, closing in cases:
            r = run(build, ci, *args)
            lines = r.stdout.strip().splitlines()
            name = f"CI={'true' if ci else 'unset'} {' '.join(args)}"
            if r.returncode != status:
                failures.append(f"{name}: exit {r.returncode}, expected {status}")
            if not lines or lines[-1] != closing:
                failures.append(f"{name}: closing line {lines[-1:]!r}, expected {closing!r}")
            if "planted.skips: no planted tool here" not in r.stdout:
                failures.append(f"{name}: the skip and its reason are not listed")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
