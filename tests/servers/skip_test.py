#!/usr/bin/env python3
"""How a test that cannot find its server ends: a skip naming the release
where the release has no package of it, even with REQUIRE_SERVERS=1; a
failure with REQUIRE_SERVERS=1 where apt offers the package (installing it
would have worked) or apt's lists are empty (nothing can tell); a skip
naming the package otherwise. find_program runs in a child process, with an
apt-cache on PATH that answers for three made-up packages: one offered, one
with no candidate, and one apt has never heard of.

usage: skip_test.py"""

import glob
import os
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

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
    environment = {"PATH": f"{folder}:/usr/bin:/bin", "LANG": "C"}
    if require:
        environment["REQUIRE_SERVERS"] = "1"
    if setting_value is not None:
        environment["ENVPAGE_TEST_SERVER"] = setting_value
    code = ("import sys; sys.path.insert(0, sys.argv[1]); from harness import find_program; "
            "print('found', find_program([sys.argv[2]], 'ENVPAGE_TEST_SERVER', sys.argv[3]))")
    done = subprocess.run([sys.executable, "-B", "-c", code, HERE, PROGRAM, package], env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.strip()


def main():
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

        # (what, PATH folder, package, REQUIRE_SERVERS=1, setting, (exit status, last line))
        cases = [
            ("no candidate, required", folder, "envpage-test-dropped", True, None,
             lacking("envpage-test-dropped", True)),
            ("no candidate", folder, "envpage-test-dropped", False, None, lacking("envpage-test-dropped", False)),
            ("unknown to apt, required", folder, "envpage-test-unknown", True, None,
             lacking("envpage-test-unknown", True)),
            ("offered, required", folder, "envpage-test-offered", True, None, offered_fail),
            ("offered", folder, "envpage-test-offered", False, None, offered_skip),
            # A program that is there is used, whatever apt says of its package.
            ("installed by hand, no candidate", f"{with_program}:{folder}", "envpage-test-dropped", True, None,
             (0, f"found {program}")),
            # A setting that names no program is a mistake, not the release's.
            ("setting names no program, no candidate", folder, "envpage-test-dropped", True, "envpage-not-there",
             (1, "FAIL (REQUIRE_SERVERS=1): ENVPAGE_TEST_SERVER=envpage-not-there is not an executable program")),
        ]
        failed = []
        for what, path, package, require, setting_value, expected in cases:
            status, output = run_find_program(path, package, require, setting_value)
            got = (status, output.splitlines()[-1] if output else "")
            print(f"{'ok  ' if got == expected else 'FAIL'} {what}: exit {got[0]}, {got[1]!r}")
            if got != expected:
                print(f"     expected exit {expected[0]}, {expected[1]!r}")
                failed.append(what)
    if failed:
        print(f"FAIL: {len(failed)} of {len(cases)} cases: {', '.join(failed)}")
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
