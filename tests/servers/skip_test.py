#!/usr/bin/env python3
"""How a test that cannot find its server ends: a skip naming the release
where the release has no package of it, even with REQUIRE_SERVERS=1; a
failure with REQUIRE_SERVERS=1 where apt offers the package (installing it
would have worked) or apt's lists are empty (nothing can tell); a skip
naming the package otherwise. Each row is a case: find_program runs in a
child process, with an apt-cache on PATH that answers for three made-up packages: one offered, one
with no candidate, and one apt has never heard of.

usage: skip_test.py --list | --case NAME"""

import glob
import os
import re
import stat
import subprocess
import sys
import tempfile

from failure import require
from runner import run_cases

FAKE_APT_CACHE = """#!/bin/sh
[ "$1" = policy ] || exit 100
case "$2" in
  envpage-test-offered) printf '%s:\\n  Installed: (none)\\n  Candidate: 1.0-1\\n' "$2" ;;
  envpage-test-dropped) printf '%s:\\n  Installed: (none)\\n  Candidate: (none)\\n' "$2" ;;
esac
"""

PROGRAM = "envpage-test-server"  # on no PATH, unless a case puts it there


def release_name():
    """The release as the skip must name it, read from os-release here."""
    fields = {}
    try:
        with open("/etc/os-release", encoding="utf-8") as release:
            for line in release:
                name, _, value = line.strip().partition("=")
                fields[name] = value.strip('"')
    except OSError:
        pass
    name = fields.get("NAME", fields.get("ID", "this system")).split(" ")[0]
    version = f" {fields['VERSION_ID']}" if fields.get("VERSION_ID") else ""
    codename = f" ({fields['VERSION_CODENAME']})" if fields.get("VERSION_CODENAME") else ""
    return name + version + codename


def run_find_program(folder, package, require, setting_value=None):
    environment = {"PATH": f"{folder}:/usr/bin:/bin", "LANG": "C", "PYTHONPATH": os.environ.get("PYTHONPATH", "")}
    if require:
        environment["REQUIRE_SERVERS"] = "1"
    if setting_value is not None:
        environment["ENVPAGE_TEST_SERVER"] = setting_value
    code = ("import sys; from installed import find_program; from runner import end_on_skip; "
            "print('found', end_on_skip(lambda: find_program([sys.argv[1]], 'ENVPAGE_TEST_SERVER', sys.argv[2])))")
    done = subprocess.run([sys.executable, "-B", "-c", code, PROGRAM, package], env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.strip()


def rows():
    """(what, PATH folders, package, REQUIRE_SERVERS=1, setting, (exit status, last line)), the
    folders named as made by make_folder."""
    lists_hold_something = bool(glob.glob("/var/lib/apt/lists/*_Packages*"))
    release = release_name()
    offered_skip = (77, f"SKIP: {PROGRAM} is not installed (apt-get install envpage-test-offered, "
                        "or set ENVPAGE_TEST_SERVER)")
    offered_fail = (1, f"FAIL (REQUIRE_SERVERS=1): {PROGRAM} is not installed (apt-get install "
                       "envpage-test-offered, or set ENVPAGE_TEST_SERVER)")

    def lacking(package, require):
        if lists_hold_something:
            return (77, f"SKIP: {PROGRAM}: {release} has no {package} package")
        # Empty lists tell nothing: the usual skip, or failure.
        note = f"{PROGRAM} is not installed (apt-get install {package}, or set ENVPAGE_TEST_SERVER)"
        return (1, f"FAIL (REQUIRE_SERVERS=1): {note}") if require else (77, f"SKIP: {note}")

    return [
        ("no candidate, required", ["{folder}"], "envpage-test-dropped", True, None,
         lacking("envpage-test-dropped", True)),
        ("no candidate", ["{folder}"], "envpage-test-dropped", False, None, lacking("envpage-test-dropped", False)),
        ("unknown to apt, required", ["{folder}"], "envpage-test-unknown", True, None,
         lacking("envpage-test-unknown", True)),
        ("offered, required", ["{folder}"], "envpage-test-offered", True, None, offered_fail),
        ("offered", ["{folder}"], "envpage-test-offered", False, None, offered_skip),
        # A program that is there is used, whatever apt says of its package.
        ("installed by hand, no candidate", ["{with_program}", "{folder}"], "envpage-test-dropped", True, None,
         (0, "found {program}")),
        # A setting that names no program is a mistake, not the release's.
        ("setting names no program, no candidate", ["{folder}"], "envpage-test-dropped", True, "envpage-not-there",
         (1, "FAIL (REQUIRE_SERVERS=1): ENVPAGE_TEST_SERVER=envpage-not-there is not an executable program")),
    ]


def run_row(row):
    what, folders, package, require_servers, setting_value, expected = row
    with tempfile.TemporaryDirectory(prefix="envpage-skip-") as folder:
        apt_cache = os.path.join(folder, "apt-cache")
        with open(apt_cache, "w", encoding="utf-8") as script:
            script.write(FAKE_APT_CACHE)
        os.chmod(apt_cache, stat.S_IRWXU)
        with_program = os.path.join(folder, "with-program")
        os.mkdir(with_program)
        program = os.path.join(with_program, PROGRAM)
        with open(program, "w", encoding="utf-8") as script:
            script.write("#!/bin/sh\n")
        os.chmod(program, stat.S_IRWXU)
        names = {"folder": folder, "with_program": with_program, "program": program}
        path = ":".join(part.format(**names) for part in folders)
        expected = (expected[0], expected[1].format(**names))
        status, output = run_find_program(path, package, require_servers, setting_value)
    got = (status, output.splitlines()[-1] if output else "")
    print(f"{what}: exit {got[0]}, {got[1]!r}")
    require(got == expected, f"{what}: exit {got[0]}, {got[1]!r}; expected exit {expected[0]}, {expected[1]!r}")


def case_name(what):
    return re.sub(r"[^a-z0-9]+", "_", what.lower()).strip("_")


CASES = [(case_name(row[0]), lambda args, what=row[0]: run_row(next(r for r in rows() if r[0] == what)))
         for row in rows()]

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
