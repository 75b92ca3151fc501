"""Finding the programs the tests run (web servers, spawners, browsers),
or skipping without them; the users and environment servers run with."""

import grp
import os
import pwd
import re
import shutil
import subprocess

from failure import require, skip, skip_or_fail

# Servers see this environment and nothing of the caller's: the page lists
# what they pass on, and a CI run's variables have no business there.
SERVER_ENVIRONMENT = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}

PREREQUISITES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                             "scripts", "prerequisites")


def release_lacks(package):
    """Why this release cannot have the package ("Debian 13 (trixie) has no
    h2o package"), judged by scripts/prerequisites from apt's lists, as it
    judged when it left the package out; None where apt offers it, or
    cannot tell."""
    try:
        done = subprocess.run(["bash", "-c", 'source "$1" && ReleaseLacks "$2"', "bash", PREREQUISITES, package],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    reason = done.stdout.strip()
    return reason if done.returncode == 0 and reason else None


def find_program(names, setting, package):
    """The program named by the environment variable `setting`, else the
    first of `names` on PATH or in the sbin folders; skips when none is, and
    fails instead with REQUIRE_SERVERS=1 unless the release lacks `package`."""
    chosen = os.environ.get(setting)
    if chosen:
        path = shutil.which(chosen)
        if not path:
            skip_or_fail(f"{setting}={chosen} is not an executable program")
        return path
    search = os.environ.get("PATH", "") + ":/usr/local/sbin:/usr/sbin:/sbin"
    for name in names:
        path = shutil.which(name, path=search)
        if path:
            return path
    # Nothing can install what the release lacks: a skip even where servers
    # are required.
    lacking = release_lacks(package)
    if lacking:
        skip(f"{names[0]}: {lacking}")
    skip_or_fail(f"{names[0]} is not installed (apt-get install {package}, or set {setting})")


def running_as_root():
    return os.geteuid() == 0


def unprivileged_user():
    """The user that servers started as root run the program as."""
    entry = pwd.getpwnam("nobody")
    return entry.pw_uid, entry.pw_gid, entry.pw_name, grp.getgrgid(entry.pw_gid).gr_name


def user_option():
    """(uid, gid) to run a helper process as nobody when the test runs as
    root; None otherwise."""
    if not running_as_root():
        return None
    uid, gid, _, _ = unprivileged_user()
    return uid, gid


def version_output(argv):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return (done.stdout + done.stderr).decode("utf-8", "replace")


def first_match(pattern, text, what):
    found = re.search(pattern, text, re.MULTILINE)
    require(found, f"cannot read the version of {what} from: {text[:300]!r}")
    return found.group(1)
