"""The one runner of the Python tests. A test file declares its cases as a
table of (name, procedure) and hands it to run_cases:

    file.py --list               the cases' names, one a line
    file.py --case NAME [ARGS]   runs that case alone

CMake registers each name as a test of its own (tests/lib/cases.cmake).
A case passes by returning, fails by raising TestFailure (exit 1, after a
line "FAIL: ..."), and skips by raising Skip (exit 77, after "SKIP: ...").
Each case runs within its time limit; the cleanup in its finally clauses
runs when it is passed."""

import argparse
import os
import signal
import subprocess
import sys

from failure import SKIP, Skip, TestFailure, memory_bounded


def end_on_skip(body):
    """body(); a Skip ends the process with its SKIP: line and 77."""
    try:
        return body()
    except Skip as reason:
        print(f"SKIP: {reason}", flush=True)
        sys.exit(SKIP)


def run_within(seconds, body):
    """body() with a deadline: past it the case fails, and the cleanup in
    body's finally clauses still runs; so does it on SIGTERM."""
    def on_alarm(signum, frame):
        raise TestFailure(f"the test ran past its limit of {seconds} s")

    def on_terminate(signum, frame):
        raise TestFailure(f"stopped by signal {signum}")

    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, on_terminate)
    signal.alarm(seconds)
    try:
        body()
    finally:
        signal.alarm(0)


def run_steps(steps):
    """Within one case, each (what, step) whatever the one before found, so
    a failing run still gives every figure; fails at the end naming the
    steps that failed."""
    failed = []
    for what, step in steps:
        try:
            step()
        except TestFailure as failure:
            print(f"FAIL {what}: {failure}")
            failed.append(what)
    if failed:
        raise TestFailure(f"{len(failed)} of {len(steps)} steps failed: {', '.join(failed)}")


def run_cases(cases, add_arguments=None, prepare=None, limit=280):
    """The file's main: cases is a list of (name, procedure); each
    procedure is called with the parsed arguments. add_arguments(parser)
    adds the file's own options; prepare(args), when given, runs before the
    case (and may skip it)."""
    names = [name for name, _ in cases]
    require_unique = len(set(names)) == len(names)
    assert require_unique, f"a case named twice in {names}"
    if "--list" in sys.argv[1:]:
        print("\n".join(names))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=names)
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()
    procedure = dict(cases)[args.case]

    def case():
        if prepare:
            prepare(args)
        procedure(args)

    try:
        end_on_skip(lambda: run_within(limit, case))
    except (TestFailure, OSError, subprocess.SubprocessError) as failure:
        print(f"FAIL: {args.case}: {failure!r}" if not isinstance(failure, TestFailure)
              else f"FAIL: {args.case}: {failure}", flush=True)
        return 1
    print(f"PASS {args.case}", flush=True)
    return 0


def add_program_arguments(parser):
    """--program, the built program, and --memory-unbounded for a sanitized
    build, whose memory figures are printed without a bound."""
    parser.add_argument("--program", required=True, type=os.path.abspath)
    parser.add_argument("--memory-unbounded", action="store_true",
                        help="print memory figures without holding them to a bound (a sanitized build)")


def apply_program_arguments(args):
    memory_bounded[0] = not args.memory_unbounded


def add_server_arguments(parser):
    """What a case under web servers takes: the built program, deploy/ and
    the administrator address its error page names."""
    parser.add_argument("--program", required=True, type=os.path.abspath)
    parser.add_argument("--deploy", required=True, type=os.path.abspath)
    parser.add_argument("--admin", required=True)
