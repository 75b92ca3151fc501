#!/usr/bin/env python3
"""The gateway's Debian package, libenvpage-gateway-dev: cpack builds it
beside the program's; its contents, control fields and lintian's report are
checked; then it is installed with dpkg, examples/fields is configured with
no prefix given, finds the gateway in /usr by find_package at the package's
exact version, is built and run on requests compared byte for byte (its
failures logged as "fields:"), and `dpkg -r` removes every file and folder
the package brought, leaving the machine as it was.

Skips (77) without dpkg-deb, and for the install without root; with
REQUIRE_SERVERS=1 each of those fails instead. It refuses to run over a
gateway already installed."""

import os
import re
import shutil
import sys
import tempfile

from debian_package import add_cpack_arguments, build_package, package_entries, check_lintian, dpkg, run, run_checked
from failure import require, skip_or_fail
from fields_example import check_fields_program
from runner import run_cases

PACKAGE = "libenvpage-gateway-dev"
DOCS = f"usr/share/doc/{PACKAGE}"
CMAKEDIR = "usr/lib/cmake/envpage_gateway"


def package_files(build_type):
    """What the package holds, the exported targets of the build's type."""
    return ("usr/include/envpage_gateway/gateway.h", "usr/lib/libenvpage_gateway.a",
            f"{CMAKEDIR}/envpage_gatewayConfig.cmake", f"{CMAKEDIR}/envpage_gatewayConfigVersion.cmake",
            f"{CMAKEDIR}/envpage_gatewayTargets.cmake", f"{CMAKEDIR}/envpage_gatewayTargets-{build_type.lower()}.cmake",
            f"{DOCS}/copyright", f"{DOCS}/changelog.gz")


def expected_entries(files):
    """Every file and each folder on its way, as dpkg-deb -c lists them."""
    entries = {}
    for path in files:
        parts = path.split("/")
        for depth in range(1, len(parts)):
            entries["./" + "/".join(parts[:depth]) + "/"] = ("drwxr-xr-x", "root/root")
        entries[f"./{path}"] = ("-rw-r--r--", "root/root")
    return entries


def check_package(deb, files, version, architecture, folder):
    entries = package_entries(deb)
    expected = expected_entries(files)
    require(entries == expected, f"the package holds {sorted(entries.items())}, not {sorted(expected.items())}")
    fields = {}
    for line in run_checked(["dpkg-deb", "-f", deb]).splitlines():
        if line and not line[0].isspace():
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    for name, value in (("Package", PACKAGE), ("Source", "envpage"), ("Version", version),
                        ("Architecture", architecture), ("Section", "libdevel"), ("Priority", "optional")):
        require(fields.get(name) == value, f"{name}: {fields.get(name)!r}, not {value!r}")
    for relation in ("Depends", "Pre-Depends", "Recommends", "Suggests"):
        require(relation not in fields, f"the package declares {relation}: {fields.get(relation)}")
    run_checked(["dpkg-deb", "-e", deb, folder])
    names = sorted(os.listdir(folder))
    require(names == ["control", "md5sums"], f"the control archive holds {names}, not control and md5sums alone")


def package_status():
    done = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", PACKAGE])
    return done.stdout.strip() if done.returncode == 0 else "unknown"


def check_found_at_version(cmake, version, scratch):
    """The installed CMake package answers to its exact version, from /usr
    with no prefix given, and refuses the next major version."""
    source = os.path.join(scratch, "version")
    os.makedirs(source)
    major = int(version.split(".")[0])
    with open(os.path.join(source, "CMakeLists.txt"), "w", encoding="utf-8") as lists:
        lists.write("cmake_minimum_required(VERSION 3.25)\nproject(version_check LANGUAGES CXX)\n"
                    "find_package(envpage_gateway ${WANTED} REQUIRED)\n"
                    'message(STATUS "gateway ${envpage_gateway_VERSION} in ${envpage_gateway_DIR}")\n')
    # WANTED is a CMake list: the version, then EXACT.
    for wanted, found in ((f"{version};EXACT", True), (str(major + 1), False)):
        build = os.path.join(scratch, f"version-{found}")
        done = run([cmake, "-S", source, "-B", build, f"-DWANTED={wanted}"])
        if found:
            line = f"gateway {version} in /{CMAKEDIR}"
            require(done.returncode == 0 and line in done.stdout,
                    f"find_package(envpage_gateway {wanted}) did not find /{CMAKEDIR}:\n{done.stdout}{done.stderr}")
        else:
            require(done.returncode != 0, f"find_package(envpage_gateway {wanted}) took version {version}")
    print(f"PASS find_package(envpage_gateway {version} EXACT) from /usr; {major + 1} is refused")


def build_and_run_example(cmake, cxx, example, admin, scratch):
    build = os.path.join(scratch, "fields")
    run_checked([cmake, "-S", example, "-B", build, f"-DCMAKE_CXX_COMPILER={cxx}", "-DCMAKE_BUILD_TYPE=Release"])
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        found = re.search(r"^envpage_gateway_DIR:PATH=(.*)$", cache.read(), re.M)
    require(found and found.group(1) == f"/{CMAKEDIR}", f"the example found the gateway at {found and found.group(1)}")
    run_checked([cmake, "--build", build])
    check_fields_program(os.path.join(build, "fields"), admin, "fields from the package: ")


def install_build_remove(deb, args, scratch):
    if os.geteuid() != 0:
        skip_or_fail("installing the package needs root (dpkg -i)")
    installed = [f"/{path}" for path in package_files(args.build_type)]
    if package_status() not in ("unknown", "un") or any(os.path.lexists(path) for path in installed):
        skip_or_fail(f"{PACKAGE} or its files are already on this machine: the test installs and removes its own")
    folders = sorted({os.path.dirname(path) for path in installed} | {"/usr/lib/cmake", "/usr/share/doc"})
    before = {folder: os.path.isdir(folder) for folder in folders}

    dpkg(["-i", deb])
    try:
        require(package_status() == "ii", f"dpkg -i left {PACKAGE} as {package_status()!r}")
        owned = set(dpkg(["-L", PACKAGE]).split())
        require(set(installed) <= owned, f"dpkg -L {PACKAGE} lacks {sorted(set(installed) - owned)}")
        check_found_at_version(args.cmake, args.version, scratch)
        build_and_run_example(args.cmake, args.cxx, args.example, args.admin, scratch)
    finally:
        dpkg(["-r", PACKAGE])
    # No conffiles: -r leaves nothing, not even a status to purge.
    require(package_status() in ("unknown", "un"), f"after dpkg -r {PACKAGE} is {package_status()!r}")
    left = [path for path in installed if os.path.lexists(path)]
    require(not left, f"dpkg -r left {left}")
    after = {folder: os.path.isdir(folder) for folder in folders}
    require(after == before, f"folders before {before}, after {after}")
    print(f"PASS dpkg -r {PACKAGE}: every file and folder it brought is gone")


def build_check_install(args):
    if not shutil.which("dpkg-deb"):
        skip_or_fail("dpkg-deb is not installed (apt-get install dpkg)")
    architecture = run_checked(["dpkg", "--print-architecture"]).strip()
    work = tempfile.mkdtemp(prefix="envpage-gateway-deb-")
    try:
        built = build_package(args.cpack, args.config, os.path.join(work, "out"))
        name = f"{PACKAGE}_{args.version}_{architecture}.deb"
        require(name in built, f"cpack made {built}, not {name}")
        deb = os.path.join(work, "out", name)
        check_package(deb, package_files(args.build_type), args.version, architecture, os.path.join(work, "control"))
        check_lintian(deb, args.docs, PACKAGE)
        install_build_remove(deb, args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def add_arguments(parser):
    add_cpack_arguments(parser)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--example", required=True, help="examples/fields")
    parser.add_argument("--admin", required=True)
    parser.add_argument("--build-type", required=True, help="the build's configuration, which names its targets file")


if __name__ == "__main__":
    sys.exit(run_cases([("gateway_deb", build_check_install)], add_arguments))
