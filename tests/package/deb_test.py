#!/usr/bin/env python3
"""The Debian package of the program: cpack builds it, beside the gateway's
package (tests/package/gateway_deb_test.py checks that one), from the build
folder; its contents, its control fields, its manual page and lintian's
report are checked; then it
is installed with dpkg, served by lighttpd through Debian's own CGI
configuration (conf-available/10-cgi.conf) on a free loopback port, the page
is fetched, the systemd units are verified where they were installed, and
the package is purged again.

Skips (77) without dpkg-deb, and for the install without root or lighttpd;
with REQUIRE_SERVERS=1 each of those fails instead. The machine is left as
it was: the test refuses to run over an envpage that is already installed."""

import gzip
import http.client
import os
import pwd
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from debian_package import add_cpack_arguments, build_package, package_entries, check_lintian, dpkg, run, run_checked
from failure import require, skip_or_fail
from installed import find_program
from lighttpd import launch_lighttpd
from runner import run_cases
from site_folder import Processes

PROGRAM = "usr/lib/cgi-bin/envpage"
MANUAL = "usr/share/man/man1/envpage.1.gz"
DOCS = "usr/share/doc/envpage"
UNITS = "usr/lib/systemd/system"
UNIT_NAMES = ("envpage-fastcgi.socket", "envpage-fastcgi.service")
LIGHTTPD_CGI = "/etc/lighttpd/conf-available/10-cgi.conf"


# --- What the package holds ---

EXPECTED_ENTRIES = {
    # path: (mode, owner)
    "./usr/": ("drwxr-xr-x", "root/root"),
    "./usr/bin/": ("drwxr-xr-x", "root/root"),
    "./usr/bin/envpage -> ../lib/cgi-bin/envpage": ("lrwxrwxrwx", "root/root"),
    "./usr/lib/": ("drwxr-xr-x", "root/root"),
    "./usr/lib/cgi-bin/": ("drwxr-xr-x", "root/root"),
    f"./{PROGRAM}": ("-rwxr-xr-x", "root/root"),
    "./usr/share/": ("drwxr-xr-x", "root/root"),
    "./usr/share/doc/": ("drwxr-xr-x", "root/root"),
    f"./{DOCS}/": ("drwxr-xr-x", "root/root"),
    f"./{DOCS}/copyright": ("-rw-r--r--", "root/root"),
    f"./{DOCS}/changelog.gz": ("-rw-r--r--", "root/root"),
    "./usr/share/man/": ("drwxr-xr-x", "root/root"),
    "./usr/share/man/man1/": ("drwxr-xr-x", "root/root"),
    f"./{MANUAL}": ("-rw-r--r--", "root/root"),
    "./usr/lib/systemd/": ("drwxr-xr-x", "root/root"),
    f"./{UNITS}/": ("drwxr-xr-x", "root/root"),
    f"./{UNITS}/envpage-fastcgi.socket": ("-rw-r--r--", "root/root"),
    f"./{UNITS}/envpage-fastcgi.service": ("-rw-r--r--", "root/root"),
}


def check_contents(deb):
    entries = package_entries(deb)
    require(entries == EXPECTED_ENTRIES,
            f"the package holds {sorted(entries.items())}, not {sorted(EXPECTED_ENTRIES.items())}")


def check_control_members(deb, folder):
    """No maintainer script: installing the package enables and starts
    nothing, the systemd units included."""
    run_checked(["dpkg-deb", "-e", deb, folder])
    names = sorted(os.listdir(folder))
    require(names == ["control", "md5sums"], f"the control archive holds {names}, not control and md5sums alone")


def check_fields(deb, version, architecture):
    info = run_checked(["dpkg-deb", "-I", deb])
    print(info, end="")
    fields = {}
    for line in run_checked(["dpkg-deb", "-f", deb]).splitlines():
        if line and not line[0].isspace():
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    for name, value in (("Package", "envpage"), ("Version", version), ("Architecture", architecture),
                        ("Section", "web"), ("Priority", "optional")):
        require(fields.get(name) == value, f"{name}: {fields.get(name)!r}, not {value!r}")
    for relation in ("Depends", "Pre-Depends", "Recommends", "Suggests"):
        require(relation not in fields, f"the package declares {relation}: {fields.get(relation)}")
    require(re.fullmatch(r".+ <[^<>@\s]+@[^<>@\s]+>", fields.get("Maintainer", "")),
            f"Maintainer {fields.get('Maintainer')!r} is not 'name <address>'")
    require(fields.get("Description", "").startswith("CGI program"), f"Description {fields.get('Description')!r}")


def program_headers(path):
    """The p_type of each program header of a 64-bit little-endian ELF file."""
    with open(path, "rb") as elf:
        data = elf.read()
    require(data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, f"{path} is not a 64-bit little-endian ELF")
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    return [struct.unpack_from("<I", data, phoff + i * phentsize)[0] for i in range(phnum)]


PT_INTERP = 3


def check_unpacked(deb, folder, licence):
    """The program in the package needs no loader and answers a request;
    the copyright file is in Debian's format, with LICENSE's text."""
    run_checked(["dpkg-deb", "-x", deb, folder])
    program = os.path.join(folder, PROGRAM)
    require(PT_INTERP not in program_headers(program), f"{PROGRAM} asks for a dynamic loader: it is not static")
    done = subprocess.run([program], env={"REQUEST_METHOD": "GET", "SERVER_SOFTWARE": "package-test"},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    require(done.returncode == 0 and done.stdout.startswith(b"Status: 200 OK\r\n"),
            f"the packaged program answered with {done.returncode}: {done.stdout[:200]!r}")
    require(b"<H2>Environment variables sent by package-test</H2>\r\n" in done.stdout, "no heading in the page")
    with open(os.path.join(folder, DOCS, "copyright"), encoding="utf-8") as copyright_file:
        text = copyright_file.read()
    check_copyright(text, licence)


# --- The manual page ---

MANUAL_SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "MODES", "OPTIONS", "ENVIRONMENT", "EXIT STATUS",
                   "DIAGNOSTICS", "LIMITS", "FILES", "SEE ALSO")


def check_manual(folder, header):
    """envpage.1.gz compressed as Debian's tools do (gzip -9n: no name, no
    time); man renders it without a warning; it has its sections, its .TH
    names the version the program prints, and it names every setting the
    program's usage names and every failure number gateway.h defines."""
    path = os.path.join(folder, MANUAL)
    with open(path, "rb") as compressed:
        head = compressed.read(10)
    require(head[:3] == b"\x1f\x8b\x08" and head[3] & 0x08 == 0 and head[4:8] == b"\0\0\0\0" and head[8] == 2,
            f"{MANUAL} is not gzip -9n: header {head.hex()}")
    with gzip.open(path, "rt", encoding="utf-8") as manual:
        source = manual.read()
    program = os.path.join(folder, PROGRAM)
    version = subprocess.run([program, "--version"], env={}, capture_output=True, text=True, timeout=30).stdout
    require(re.fullmatch(r"envpage \S+\n", version), f"envpage --version printed {version!r}")
    title = re.search(r"^\.TH ENVPAGE 1 \"(\d{4}-\d{2}-\d{2})\" \"([^\"]+)\"", source, re.M)
    require(title and title.group(2) + "\n" == version, f".TH is {title and title.group(0)!r}, the program {version!r}")
    for section in MANUAL_SECTIONS:
        require(re.search(rf'^\.SH "?{section}"?$', source, re.M), f"the manual has no {section} section")
    usage = subprocess.run([program, "--help"], env={}, capture_output=True, text=True, timeout=30).stdout
    settings = sorted(set(re.findall(r"\b(?:ENVPAGE|FCGI|LISTEN)_[A-Z_]+\b|\bTMPDIR\b", usage)))
    require(len(settings) >= 6, f"the usage names only {settings}")
    with open(header, encoding="utf-8") as text:
        numbers = re.findall(r"constexpr std::int32_t k\w+ = (\d+);", text.read())
    require(len(numbers) >= 6, f"gateway.h defines only the failure numbers {numbers}")
    plain = source.replace("\\-", "-").replace("\\e", "\\")
    missing = [name for name in settings + numbers if name not in plain]
    require(not missing, f"the manual does not name {missing}")
    man = shutil.which("man")
    if not man:
        print("man is not installed (apt-get install man-db): the manual's rendering is left out")
        return
    done = subprocess.run([man, "--warnings", "-E", "UTF-8", "-l", path], env=dict(os.environ, MANWIDTH="80"),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    require(done.returncode == 0 and not done.stderr.strip(), f"man -l {MANUAL} warned:\n{done.stderr}")
    require(re.search(r"\n       envpage\s+-\s+show\s+the\s+environment", done.stdout),
            f"man -l rendered no NAME line:\n{done.stdout[:400]}")
    print(f"PASS {MANUAL}: gzip -9n, rendered without a warning, {len(settings)} settings and "
          f"{len(numbers)} failure numbers named, {version.strip()}")


# --- The systemd units ---

# Each unit's sections and keys, exactly; a value of None may be any text
# that is not empty, a compiled pattern must match the whole value.
EXPECTED_UNITS = {
    "envpage-fastcgi.socket": {
        "Unit": {"Description": None},
        "Socket": {"ListenStream": "/run/envpage/fastcgi.socket", "SocketUser": "www-data",
                   "SocketGroup": "www-data", "SocketMode": "0660", "Accept": "no"},
        "Install": {"WantedBy": "sockets.target"},
    },
    "envpage-fastcgi.service": {
        # No [Install]: the socket starts it.
        "Unit": {"Description": None, "Requires": "envpage-fastcgi.socket", "After": "envpage-fastcgi.socket"},
        # No StandardInput=socket: the socket comes with LISTEN_FDS.
        "Service": {"ExecStart": "/" + PROGRAM, "Environment": re.compile(r"ENVPAGE_FASTCGI_WORKERS=(auto|[1-9]\d*)"),
                    "User": "www-data", "Group": "www-data", "KillMode": "mixed", "LimitNOFILE": "4096"},
    },
}


def unit_sections(text, name):
    """A unit file as {section: {key: value}}: each line blank, a comment,
    a [Section] header or Key=Value, no key twice in a section."""
    sections, section = {}, None
    for number, line in enumerate(text.split("\n"), 1):
        where = f"{name}:{number}"
        if not line.strip() or line.startswith(("#", ";")):
            continue
        header = re.fullmatch(r"\[([A-Za-z]+)\]", line)
        if header:
            section = header.group(1)
            require(section not in sections, f"{where}: [{section}] twice")
            sections[section] = {}
            continue
        pair = re.fullmatch(r"([A-Za-z][A-Za-z0-9]*)=(\S.*)", line)
        require(pair and section is not None, f"{where}: neither a section, a comment nor Key=Value: {line!r}")
        key, value = pair.groups()
        require(key not in sections[section], f"{where}: {key} twice in [{section}]")
        sections[section][key] = value
    return sections


def check_units(folder, deploy):
    """The package's units are deploy/'s files as they are, and say what
    docs/fastcgi.md promises: the socket at /run/envpage/fastcgi.socket for
    www-data alone, the program run as www-data with its workers."""
    for name, expected in EXPECTED_UNITS.items():
        with open(os.path.join(folder, UNITS, name), encoding="utf-8") as unit:
            text = unit.read()
        with open(os.path.join(deploy, name), encoding="utf-8") as source:
            require(text == source.read(), f"{UNITS}/{name} is not deploy/{name}")
        sections = unit_sections(text, name)
        require(sorted(sections) == sorted(expected), f"{name}: sections {sorted(sections)}, not {sorted(expected)}")
        for section, keys in expected.items():
            got = sections[section]
            require(sorted(got) == sorted(keys), f"{name}: [{section}] holds {sorted(got)}, not {sorted(keys)}")
            for key, value in keys.items():
                if isinstance(value, re.Pattern):
                    require(value.fullmatch(got[key]), f"{name}: {key}={got[key]} does not match {value.pattern}")
                elif value is not None:
                    require(got[key] == value, f"{name}: {key}={got[key]}, not {value}")
        print(f"PASS {UNITS}/{name}: deploy/{name}, its keys as expected")


def verify_installed_units():
    """systemd-analyze verify on the installed units (it loads them as
    systemd would and needs no running systemd); nothing enabled them."""
    for name in UNIT_NAMES:
        for folder in ("/etc/systemd/system", "/etc/systemd/system/sockets.target.wants"):
            require(not os.path.lexists(os.path.join(folder, name)), f"installing the package enabled {name}")
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("systemd-analyze is not installed (apt-get install systemd): its check is left out")
        return
    done = run([analyze, "verify"] + [f"/{UNITS}/{name}" for name in UNIT_NAMES])
    output = (done.stdout + done.stderr).strip()
    require(done.returncode == 0 and not output, f"systemd-analyze verify exited with {done.returncode}:\n{output}")
    print("PASS systemd-analyze verify " + " ".join(UNIT_NAMES))


# --- The copyright file ---

COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def copyright_paragraphs(text):
    """The paragraphs of a machine-readable copyright file, each a dict of
    field name to its lines: the first line's value, then each continuation
    line as it stands, its leading blank included."""
    paragraphs = []
    for block in text.split("\n\n"):
        fields = {}
        name = None
        for line in block.strip("\n").split("\n"):
            if line[:1] in (" ", "\t"):
                require(name is not None, f"a continuation line opens a paragraph: {line!r}")
                fields[name].append(line)
            else:
                name, colon, value = line.partition(":")
                require(colon and name and " " not in name, f"not a field: {line!r}")
                require(name not in fields, f"{name} twice in one paragraph")
                fields[name] = [value.strip()]
        paragraphs.append(fields)
    return paragraphs


def check_copyright(text, licence):
    """Debian's machine-readable format: a header paragraph naming the format
    and envpage, then one Files: * paragraph whose License: Expat holds the
    MIT grant of LICENSE line for line, one blank before each line and " ."
    for each empty one."""
    require(text.endswith("\n") and not text.endswith("\n\n"), f"the copyright file's end: {text[-40:]!r}")
    paragraphs = copyright_paragraphs(text)
    require(len(paragraphs) == 2, f"{len(paragraphs)} paragraphs, not a header and one Files: *:\n{text}")
    header, files = paragraphs
    require(header == {"Format": [COPYRIGHT_FORMAT], "Upstream-Name": ["envpage"]}, f"the header paragraph: {header}")
    require(sorted(files) == ["Copyright", "Files", "License"], f"the Files paragraph's fields: {sorted(files)}")
    require(files["Files"] == ["*"], f"Files: {files['Files']}")
    require(len(files["Copyright"]) == 1 and re.fullmatch(r"\d{4}(-\d{4})? \S.*", files["Copyright"][0]),
            f"Copyright: {files['Copyright']}")
    license_name, *body = files["License"]
    require(license_name == "Expat", f"License: {license_name!r}, not Expat")
    with open(licence, encoding="utf-8") as licence_file:
        grant = licence_file.read()
    start = grant.find("Permission is hereby granted")
    require(start >= 0, f"{licence} holds no MIT grant")
    expected = [f" {line}" if line.strip() else " ." for line in grant[start:].strip().split("\n")]
    require(body == expected, "the License: Expat text is not LICENSE's grant, indented:\n" + "\n".join(body))


# --- Installed and served ---

def package_installed():
    done = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "envpage"])
    return done.returncode == 0 and done.stdout.startswith("ii")


def package_known():
    """Installed, or removed with its status still recorded."""
    done = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "envpage"])
    return done.returncode == 0 and not done.stdout.startswith("un")


def lighttpd_config(folder, port):
    """lighttpd drops to www-data before it opens its error log, so the
    folder is that user's."""
    htdocs = os.path.join(folder, "htdocs")
    os.makedirs(htdocs, exist_ok=True)
    user = pwd.getpwnam("www-data")
    for path in (folder, htdocs):
        os.chmod(path, 0o755)
        os.chown(path, user.pw_uid, user.pw_gid)
    return (f'server.modules = ("mod_alias")\n'
            f'server.document-root = "{htdocs}"\n'
            f'server.bind = "127.0.0.1"\n'
            f'server.port = {port}\n'
            f'server.errorlog = "{folder}/error.log"\n'
            'server.username = "www-data"\nserver.groupname = "www-data"\n'
            f'include "{LIGHTTPD_CGI}"\n')


def read_log(folder):
    text = ""
    for name in ("lighttpd.log", "error.log"):
        try:
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as log:
                text += f"--- {name}\n{log.read()[-3000:]}"
        except OSError:
            pass
    return text


def fetch(port, target):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", target, headers={"User-Agent": "envpage-package-test"})
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


def check_served(folder):
    processes = Processes(folder)
    try:
        port, _ = launch_lighttpd(processes, folder, "lighttpd", lambda port: lighttpd_config(folder, port))
        status, kind, body = fetch(port, "/cgi-bin/envpage?from=package")
        require(status == 200 and kind == "text/html", f"HTTP {status} {kind}: {body[:300]!r}\n{read_log(folder)}")
        require(body.startswith(b"<HTML><HEAD><TITLE>CGI</TITLE></HEAD>\r\n<BODY>\r\n"), f"not the page: {body[:200]!r}")
        require(re.search(rb"<H2>Environment variables sent by lighttpd/[0-9.]+</H2>\r\n", body), "no lighttpd heading")
        require(b"\r\nSCRIPT_NAME=/cgi-bin/envpage<br>\r\n" in body, "SCRIPT_NAME is not listed")
        require(b"\r\nQUERY_STRING=from=package<br>\r\n" in body, "QUERY_STRING is not listed")
        require(body.endswith(b"<br>\r\n</BODY></HTML>\r\n"), f"the page does not end as it must: {body[-60:]!r}")
        print(f"PASS served by lighttpd on 127.0.0.1:{port} from {LIGHTTPD_CGI}")
    finally:
        processes.stop()


def check_found_by_name(version):
    """Installed, a person finds the program and its manual by its name."""
    done = run(["envpage", "--version"], env={"PATH": "/usr/bin:/bin"})
    require(done.returncode == 0 and done.stdout == f"envpage {version}\n",
            f"envpage --version from PATH exited {done.returncode}: {done.stdout!r} {done.stderr!r}")
    man = shutil.which("man")
    if man:
        found = run([man, "-w", "envpage"]).stdout.strip()
        require(found == "/" + MANUAL, f"man -w envpage gives {found!r}, not /{MANUAL}")
    print(f"PASS envpage --version from PATH, man -w envpage: /{MANUAL}")


def install_and_serve(deb, folder, version):
    if os.geteuid() != 0:
        skip_or_fail("installing the package needs root (dpkg -i)")
    find_program(["lighttpd"], "LIGHTTPD", "lighttpd")
    if not os.path.exists(LIGHTTPD_CGI):
        skip_or_fail(f"{LIGHTTPD_CGI} is missing (apt-get install lighttpd)")
    system_program = "/" + PROGRAM
    if package_known() or os.path.lexists(system_program):
        skip_or_fail(f"envpage is already on this machine ({system_program} or dpkg's status): "
                     "the test installs and purges its own")
    folders_before = {path: os.path.isdir(path) for path in ("/usr/lib/cgi-bin", "/" + DOCS)}

    dpkg(["-i", deb])
    try:
        require(package_installed(), "dpkg -i left envpage not installed")
        owned = dpkg(["-L", "envpage"]).split()
        require(system_program in owned, f"dpkg -L envpage does not list {system_program}: {owned}")
        require(os.access(system_program, os.X_OK), f"{system_program} is not executable")
        check_found_by_name(version)
        check_served(folder)
        verify_installed_units()
    finally:
        dpkg(["--purge", "envpage"])
    require(not package_known(), "envpage is still in dpkg's status after --purge")
    for path in (system_program, "/usr/bin/envpage", "/" + MANUAL):
        require(not os.path.lexists(path), f"{path} is left after --purge")
    folders_after = {path: os.path.isdir(path) for path in folders_before}
    require(folders_after == folders_before, f"folders before {folders_before}, after {folders_after}")


def build_check_install(args):
    if not shutil.which("dpkg-deb"):
        skip_or_fail("dpkg-deb is not installed (apt-get install dpkg)")
    architecture = run_checked(["dpkg", "--print-architecture"]).strip()
    work = tempfile.mkdtemp(prefix="envpage-package-")
    os.chmod(work, 0o755)
    try:
        built = build_package(args.cpack, args.config, os.path.join(work, "out"))
        expected = f"envpage_{args.version}_{architecture}.deb"
        gateway = f"libenvpage-gateway-dev_{args.version}_{architecture}.deb"
        require(built == [expected, gateway], f"cpack made {built}, not [{expected!r}, {gateway!r}]")
        deb = os.path.join(work, "out", expected)
        check_contents(deb)
        check_fields(deb, args.version, architecture)
        check_control_members(deb, os.path.join(work, "control"))
        check_unpacked(deb, os.path.join(work, "unpacked"), args.licence)
        check_units(os.path.join(work, "unpacked"), args.deploy)
        check_manual(os.path.join(work, "unpacked"), args.gateway_header)
        check_lintian(deb, args.docs)
        install_and_serve(deb, os.path.join(work, "site"), args.version)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def add_arguments(parser):
    add_cpack_arguments(parser)
    parser.add_argument("--licence", required=True, help="LICENSE")
    parser.add_argument("--deploy", required=True, help="deploy/, which holds the systemd units")
    parser.add_argument("--gateway-header", required=True, help="gateway/api/gateway.h, which defines the failure numbers")


if __name__ == "__main__":
    sys.exit(run_cases([("deb", build_check_install)], add_arguments))
