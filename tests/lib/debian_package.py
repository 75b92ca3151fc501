"""Building, checking and installing the project's Debian packages: cpack,
lintian, and dpkg waiting out another's lock."""

import os
import re
import shutil
import subprocess
import time

from failure import require


def run(argv, **kwargs):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240, **kwargs)


def run_checked(argv, **kwargs):
    done = run(argv, **kwargs)
    require(done.returncode == 0, f"{' '.join(argv)} exited with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout


def build_package(cpack, config, folder):
    run_checked([cpack, "-G", "DEB", "--config", config, "-B", folder])
    return sorted(name for name in os.listdir(folder) if name.endswith(".deb"))


def check_lintian(deb, docs, package="envpage"):
    """Every tag lintian reports must be named in docs/install.md, which says
    why the package keeps it. Nothing may be about the manual page."""
    lintian = shutil.which("lintian")
    if not lintian:
        print("lintian is not installed (apt-get install lintian): its check is left out")
        return
    done = run([lintian, "--no-cfg", deb])
    print("lintian:\n" + (done.stdout + done.stderr).strip())
    require(done.returncode in (0, 1, 2), f"lintian exited with {done.returncode}")
    require("usr/share/man" not in done.stdout, "lintian has something to say about the manual page")
    with open(docs, encoding="utf-8") as doc:
        explained = doc.read()
    tags = set(re.findall(rf"^[EWIPX]: {re.escape(package)}(?: \w+)?: ([a-z0-9-]+)", done.stdout, re.M))
    unexplained = sorted(tag for tag in tags if f"`{tag}`" not in explained)
    require(not unexplained, f"lintian tags that docs/install.md does not explain: {unexplained}")


def dpkg(args):
    """dpkg, waiting while another apt or dpkg holds its lock."""
    deadline = time.monotonic() + 300
    while True:
        done = run(["dpkg"] + args)
        if done.returncode == 0:
            return done.stdout
        locked = "locked" in done.stderr
        require(locked and time.monotonic() < deadline, f"dpkg {' '.join(args)} exited with {done.returncode}:\n"
                f"{done.stdout}{done.stderr}")
        time.sleep(2)


def add_cpack_arguments(parser):
    """What a case that builds the packages takes: cpack, the build's
    configuration for it, the version and docs/install.md, which explains
    lintian's tags."""
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True, help="the build folder's CPackConfig.cmake")
    parser.add_argument("--version", required=True)
    parser.add_argument("--docs", required=True, help="docs/install.md")


def package_entries(deb):
    """path -> (mode, owner) of each entry dpkg-deb -c lists; the listing printed."""
    listing = run_checked(["dpkg-deb", "-c", deb])
    print(listing, end="")
    entries = {}
    for line in listing.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path] = (mode, owner)
    return entries
