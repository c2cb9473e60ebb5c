#!/usr/bin/env python3
"""Every program and script a user runs keeps the same conventions.

    conventions_test.py --sim korvana-sim --term tonvista-term --bounds image-bounds

--help prints usage on stdout and exits 0; --version prints "NAME VERSION" (VERSION of the
tree) and exits 0; an unknown option prints one line on stderr and exits 2; a failure (where a
harmless one can be caused) exits 1 with one line on stderr.
"""

import argparse
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
VERSION = (ROOT / "VERSION").read_text().strip()
MISSING = "/nonexistent/korvana-test"


def table(sim, term, bounds):
    tools = ROOT / "tools"
    # name, command, arguments of a harmless failure (None: none to cause)
    return [
        ("korvana-sim", [sim], None),
        ("korvana-sim run", [sim, "run"], ["--firmware", MISSING, "--duration", "1"]),
        ("korvana-sim bench", [sim, "bench"], ["--firmware", MISSING]),
        ("korvana-sim soak", [sim, "soak"], ["--firmware", MISSING, "--transfers", "1"]),
        ("tonvista-term", [term], ["--dump", MISSING]),
        ("image-bounds", [bounds], [MISSING]),
        ("fct-gen", [str(tools / "fct-gen")], None),
        ("check-armv6m", [str(tools / "check-armv6m")], [MISSING]),
        ("fuzz-campaign", [str(tools / "fuzz-campaign")], None),
        ("demo", [str(tools / "demo")], None),
        ("build-guest", [str(tools / "linux-guest" / "build-guest")], None),
        ("run-tests", [str(tools / "run-tests")], None),
    ]


def run(command):
    done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=60, cwd=ROOT)
    return done.returncode, done.stdout, done.stderr


def check_program(name, command, failure):
    problems = []

    def expect(ok, what):
        if not ok:
            problems.append(f"{name}: {what}")

    rc, out, err = run(command + ["--help"])
    expect(rc == 0 and out.startswith("usage:") and not err,
           f"--help: exit {rc}, stdout {out[:40]!r}, stderr {err[:80]!r}")
    rc, out, err = run(command + ["--version"])
    expect(rc == 0 and out == f"{name} {VERSION}\n" and not err,
           f"--version: exit {rc}, stdout {out!r}, stderr {err[:80]!r}")
    rc, out, err = run(command + ["--no-such-option"])
    expect(rc == 2 and not out and err.count("\n") == 1,
           f"bad option: exit {rc}, stdout {out[:40]!r}, stderr {err!r}")
    if failure is not None:
        rc, out, err = run(command + failure)
        expect(rc == 1 and err.count("\n") == 1,
               f"failure {' '.join(failure)}: exit {rc}, stderr {err!r}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--term", required=True)
    parser.add_argument("--bounds", required=True)
    args = parser.parse_args()
    problems = []
    for name, command, failure in table(args.sim, args.term, args.bounds):
        found = check_program(name, command, failure)
        print(f"{name}: {'ok' if not found else 'WRONG'}")
        problems += found
    for p in problems:
        print("FAIL " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
