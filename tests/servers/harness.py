"""What every server test shares: finding a server or skipping, a site folder
that an unprivileged user can run the program from, free loopback ports,
starting and stopping server processes by their ids, a raw HTTP client that
keeps the bytes as they came, and the pages the program must answer with."""

import contextlib
import dataclasses
import os
import pwd
import grp
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests

# Servers see this environment and nothing of the caller's: the page lists
# what they pass on, and a CI run's variables have no business there.
SERVER_ENVIRONMENT = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}

SCRIPT_NAME = "/cgi-bin/envpage"


class TestFailure(Exception):
    pass


class ConnectionEnded(TestFailure):
    """The server closed the connection before its answer was complete."""


def require(condition, message):
    if not condition:
        raise TestFailure(message)


def skip(message):
    print(f"SKIP: {message}")
    sys.exit(SKIP)


def skip_or_fail(message):
    """A missing server or browser skips the test, unless REQUIRE_SERVERS=1."""
    if os.environ.get("REQUIRE_SERVERS") == "1":
        print(f"FAIL (REQUIRE_SERVERS=1): {message}")
        sys.exit(1)
    skip(message)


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


@dataclasses.dataclass
class Site:
    root: str      # the temporary folder: configs, logs, sockets
    htdocs: str    # the document root; the program is htdocs/cgi-bin/envpage
    cgi_bin: str
    program: str


def make_site(program):
    """A temporary folder holding a copy of the program in cgi-bin/, readable
    and executable by others: servers started as root run it as nobody, and
    the build folder may not be reachable for that user."""
    root = tempfile.mkdtemp(prefix="envpage-servers-")
    htdocs = os.path.join(root, "htdocs")
    cgi_bin = os.path.join(htdocs, "cgi-bin")
    os.makedirs(cgi_bin)
    copy = os.path.join(cgi_bin, "envpage")
    shutil.copyfile(program, copy)
    for path in (root, htdocs, cgi_bin, copy):
        os.chmod(path, 0o755)
    return Site(root, htdocs, cgi_bin, copy)


def remove_site(site):
    shutil.rmtree(site.root, ignore_errors=True)


def make_private_folder(site, name, owner_uid=None, owner_gid=None):
    path = os.path.join(site.root, name)
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o755)
    if owner_uid is not None:
        os.chown(path, owner_uid, owner_gid)
    return path


def free_port():
    """A loopback port nobody listens on now; the server may still lose it
    to another test before it binds, so starting retries with a new one."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read_deploy_snippet(deploy_dir, name, replacements=()):
    """A deployment snippet as the README shows it, with the system paths it
    names moved into the test's temporary folder."""
    with open(os.path.join(deploy_dir, name), encoding="utf-8") as snippet:
        text = snippet.read()
    for system_path, test_path in replacements:
        require(system_path in text, f"deploy/{name} no longer names {system_path}")
        text = text.replace(system_path, test_path)
    return text


def write_file(path, text, mode=0o644):
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(path, mode)
    return path


def tail_of(path, lines=40):
    try:
        with open(path, "rb") as log:
            return b"\n".join(log.read().splitlines()[-lines:]).decode("utf-8", "replace")
    except OSError:
        return "(no log)"


def read_process_table():
    """pid -> (parent pid, start time) for every process now running."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat_file:
                fields = stat_file.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != b"Z":  # an ended process not yet reaped is gone already
            table[int(entry)] = (int(fields[1]), fields[19])
    return table


def list_descendants(pid):
    """Every process below pid, each with its start time, so a pid that is
    reused later is never taken for it."""
    table = read_process_table()
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for child, (ppid, started) in table.items():
            if ppid == parent:
                found.append((child, started))
                frontier.append(child)
    return found


def stop_leftovers(workers, grace=5):
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline + grace:
        table = read_process_table()
        alive = [pid for pid, started in workers if pid in table and table[pid][1] == started]
        if not alive:
            return
        for pid in alive:
            try:
                os.kill(pid, signal.SIGTERM if time.monotonic() < deadline else signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)


class Processes:
    """The server processes one test started, each stopped by its own id at
    the end, whatever happened in between."""

    def __init__(self, site):
        self.site = site
        self.started = []  # (name, Popen, log path)

    def start(self, name, argv, cwd=None, user=None, env=None):
        """env: variables the process gets beside SERVER_ENVIRONMENT."""
        log_path = os.path.join(self.site.root, f"{name}.log")
        log = open(log_path, "ab")
        extra = {}
        if user is not None:
            extra = {"user": user[0], "group": user[1], "extra_groups": []}
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   cwd=cwd, env={**SERVER_ENVIRONMENT, **(env or {})}, start_new_session=True,
                                   **extra)
        log.close()
        self.started.append((name, process, log_path))
        return process

    def stop(self):
        for name, process, _ in reversed(self.started):
            if process.poll() is not None:
                continue
            # Some servers leave their workers running when they end, so
            # those are found first and stopped by their own ids after.
            workers = list_descendants(process.pid)
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=10)
            stop_leftovers(workers)
        self.started.clear()

    def log_text(self, name):
        """What the process started as name has logged so far."""
        for started_name, _, path in self.started:
            if started_name == name:
                with open(path, "rb") as log:
                    return log.read().decode("utf-8", "replace")
        raise TestFailure(f"no process called {name} was started")

    def logs(self):
        return "\n".join(f"--- {name} log ---\n{tail_of(path)}" for name, _, path in self.started)



@contextlib.contextmanager
def serving_site(program):
    """A site holding the program and the processes a test starts on it.
    On the way out the servers' logs are shown when the test failed, every
    process is stopped by its id and the site is removed."""
    site = make_site(program)
    processes = Processes(site)
    try:
        yield site, processes
    except TestFailure:
        print(processes.logs())
        raise
    finally:
        processes.stop()
        remove_site(site)

def wait_until_ready(process, ready, what, timeout=20):
    """Polls `ready` until it holds; fails at once when the process ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        if ready():
            return True
        time.sleep(0.05)
    raise TestFailure(f"{what} did not become ready within {timeout} s")


def port_accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def start_listening(processes, launch, what, attempts=5):
    """Runs launch(port) on a free port until the server listens there;
    another test taking the port first only costs a retry."""
    for _ in range(attempts):
        port = free_port()
        process = launch(port)
        if wait_until_ready(process, lambda: port_accepts(port), what):
            # Still alive a moment later: the listener is this server, not
            # another test's that took the port first.
            time.sleep(0.2)
            if process.poll() is None:
                return port
        time.sleep(0.2)
    raise TestFailure(f"{what} did not start on a free port:\n{processes.logs()}")


def run_within(seconds, body):
    """Runs body() with a deadline: past it the test fails, and the cleanup
    in body's finally clauses still runs."""
    def on_alarm(signum, frame):
        raise TestFailure(f"the test ran past its limit of {seconds} s")

    def on_terminate(signum, frame):
        raise TestFailure(f"stopped by signal {signum}")

    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, on_terminate)
    signal.alarm(seconds)
    try:
        body()
    except TestFailure as failure:
        print(f"FAIL: {failure}")
        sys.exit(1)
    finally:
        signal.alarm(0)


# --- HTTP, bytes as they came ---

@dataclasses.dataclass
class Response:
    version: str
    status: int
    reason: str
    headers: list       # (name, value) in the order received, names as sent
    head: bytes         # the status line and header lines, raw
    body: bytes
    framing: str        # "length", "chunked" or "close"
    closes: bool        # the server ends the connection after it

    def header(self, name):
        values = [value for key, value in self.headers if key.lower() == name.lower()]
        return values[0] if values else None

    def header_names(self, name):
        return [key for key, _ in self.headers if key.lower() == name.lower()]


class Connection:
    """One client connection to 127.0.0.1:port; requests may follow one
    another on it while the server keeps it open."""

    def __init__(self, port, timeout=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = bytearray()
        self.open = True

    def close(self):
        self.open = False
        self.sock.close()

    def _fill(self):
        data = self.sock.recv(262144)
        if not data:
            return False
        self.buffer += data
        return True

    def _take(self, n):
        taken = bytes(self.buffer[:n])
        del self.buffer[:n]
        return taken

    def _take_through(self, marker, what, limit=1 << 20):
        start = 0
        while True:
            found = self.buffer.find(marker, start)
            if found >= 0:
                return self._take(found + len(marker))
            require(len(self.buffer) < limit, f"no {what} within {limit} bytes")
            start = max(0, len(self.buffer) - len(marker) + 1)
            if not self._fill():
                raise ConnectionEnded(f"the connection ended before the {what}: got {bytes(self.buffer[:300])!r}")

    def _take_exactly(self, n, what):
        while len(self.buffer) < n:
            if not self._fill():
                raise ConnectionEnded(f"the connection ended {n - len(self.buffer)} bytes short of the {what}")
        return self._take(n)

    def request(self, method, target, headers=(), body=b"", close=True, chunks=None):
        """Sends one request and reads its answer. A POST body goes with its
        Content-Length, or, given as chunks (a list of byte strings), with
        Transfer-Encoding: chunked and no length."""
        lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1"]
        lines += [f"{name}: {value}" for name, value in headers]
        if chunks is not None:
            lines.append("Transfer-Encoding: chunked")
            body = b"".join(b"%x\r\n%s\r\n" % (len(chunk), chunk) for chunk in chunks if chunk) + b"0\r\n\r\n"
        elif method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        if close:
            lines.append("Connection: close")
        message = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        # A large body goes from its own thread, so an answer that comes
        # before the server has read it all is still seen.
        sender = None
        if len(body) > 65536:
            self.sock.sendall(message)

            def send_body():
                try:
                    self.sock.sendall(body)
                except OSError:
                    pass  # the server stopped reading; its answer tells why
            sender = threading.Thread(target=send_body, daemon=True)
            sender.start()
        else:
            self.sock.sendall(message + body)
        response = self.read_response(method)
        if sender is not None:
            sender.join(timeout=60)
        if response.closes:
            self.close()
        return response

    def read_response(self, method):
        head = self._take_through(b"\r\n\r\n", "end of the response head")
        lines = head[:-4].split(b"\r\n")
        for line in lines:
            require(b"\n" not in line and b"\r" not in line, f"a header line not ended by CR LF: {line!r}")
        version, _, rest = lines[0].decode("latin-1").partition(" ")
        code, _, reason = rest.partition(" ")
        require(version.startswith("HTTP/") and code.isdigit(), f"not a status line: {lines[0]!r}")
        headers = []
        for line in lines[1:]:
            name, colon, value = line.decode("latin-1").partition(":")
            require(colon and name.strip() == name, f"not a header line: {line!r}")
            headers.append((name, value.strip(" \t")))
        response = Response(version, int(code), reason, headers, head, b"", "", False)
        connection = (response.header("Connection") or "").lower()
        response.closes = connection == "close" or (version == "HTTP/1.0" and connection != "keep-alive")
        encoding = (response.header("Transfer-Encoding") or "").lower()
        length = response.header("Content-Length")
        if method == "HEAD" or response.status in (204, 304):
            response.framing = "length"
        elif encoding == "chunked":
            response.framing = "chunked"
            response.body = self._read_chunks()
        elif length is not None:
            require(length.isdigit(), f"Content-Length {length!r}")
            response.framing = "length"
            response.body = self._take_exactly(int(length), "body its Content-Length announced")
        else:
            response.framing = "close"
            response.closes = True
            while self._fill():
                pass
            response.body = self._take(len(self.buffer))
        return response

    def _read_chunks(self):
        body = bytearray()
        while True:
            size_line = self._take_through(b"\r\n", "chunk size line")[:-2]
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                while self._take_through(b"\r\n", "end of the trailer") != b"\r\n":
                    pass
                return bytes(body)
            body += self._take_exactly(size, "chunk")
            require(self._take_exactly(2, "chunk end") == b"\r\n", "a chunk not followed by CR LF")


def send_request(port, method, target, headers=(), body=b"", chunks=None):
    connection = Connection(port)
    try:
        return connection.request(method, target, headers, body, close=True, chunks=chunks)
    finally:
        connection.close()


# --- The pages the program answers with ---

PAGE_HEAD = [
    b"<HTML><HEAD><TITLE>CGI</TITLE></HEAD>",
    b"<BODY>",
    b"<Center><H2>Vellamor</H2></Center>",
    b"<hr>",
]
PAGE_TAIL = [b"<br>", b"</BODY></HTML>"]
INVALID_URL_DATA = "Invalid data passed to UrlDecode() function. Error Number =  65001"
INVALID_ARGUMENT = "Invalid argument. Error Number =  65003"  # a negative CONTENT_LENGTH on a POST
PAGE_END = b"</BODY></HTML>\r\n"  # the last line of the page and of the error page


def split_crlf_lines(body):
    """The body's lines; each must end in CR LF, and no bare CR or LF may
    stand inside one."""
    require(body.endswith(b"\r\n"), f"the body does not end with CR LF: ...{body[-40:]!r}")
    lines = body[:-2].split(b"\r\n")
    for line in lines:
        require(b"\n" not in line and b"\r" not in line, f"a body line not ended by CR LF: {line[:120]!r}")
    return lines


def expected_error_page(error_text, admin, script=SCRIPT_NAME):
    lines = [
        "<HTML><HEAD><TITLE>Internal Error</TITLE></HEAD>",
        "<BODY>",
        f"<H1>Error in {escape_html(script)}</H1>",
        "The following internal error has occurred:",
        f"<PRE>{error_text}</PRE>",
        "<I>Please</I> note what you were doing when this problem occurred, ",
        "so we can identify and correct it. Write down the Web page you were ",
        "using, any data you may have entered into a form or search box, ",
        "and anything else that may help us duplicate the problem.",
        "Then contact the administrator of this service: ",
        f'<A HREF="mailto:{admin}">',
        f"<ADDRESS>&lt;{admin}&gt;</ADDRESS></A>",
        "</BODY></HTML>",
    ]
    return "".join(line + "\r\n" for line in lines).encode("latin-1")


def escape_html(text):
    """As the program escapes what it lists: & < > " only."""
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


ENTITIES = {b"&amp;": b"&", b"&lt;": b"<", b"&gt;": b">", b"&quot;": b'"'}
REFERENCE = re.compile(rb"&(?:amp|lt|gt|quot);")


def unescape_listed(text):
    """An environment entry as listed, back to its bytes; fails on any
    markup character written raw or any other character reference."""
    for c in b'<>"':
        require(bytes([c]) not in text, f"a raw {chr(c)!r} in a listed entry: {text[:200]!r}")
    if len(REFERENCE.findall(text)) != text.count(b"&"):
        at = next(match.start() for match in re.finditer(rb"&", text) if not REFERENCE.match(text, match.start()))
        raise TestFailure(f"an & that starts no character reference: {text[at:at + 20]!r}")
    # &amp; last, so that what it gives back is never read again.
    for entity in (b"&lt;", b"&gt;", b"&quot;", b"&amp;"):
        text = text.replace(entity, ENTITIES[entity])
    return bytes(text)


@dataclasses.dataclass
class EnvironmentPage:
    software: str
    entries: list  # (name, value) decoded, in the listed order

    def values(self, name):
        return [value for key, value in self.entries if key == name]

    def value(self, name):
        """The one listed value of name; None when it is not listed."""
        found = self.values(name)
        require(len(found) <= 1, f"{name} listed {len(found)} times")
        return found[0] if found else None


def parse_environment_page(body):
    """The environment page split into its parts, every byte checked: the
    fixed lines, one escaped NAME=value<br> line per entry, the closing
    lines."""
    lines = split_crlf_lines(body)
    require(len(lines) >= len(PAGE_HEAD) + 1 + len(PAGE_TAIL), f"too few lines for the page: {body[:300]!r}")
    require(lines[:len(PAGE_HEAD)] == PAGE_HEAD, f"the page does not begin as it must: {lines[:5]!r}")
    heading = lines[len(PAGE_HEAD)]
    prefix, suffix = b"<H2>Environment variables sent by ", b"</H2>"
    require(heading.startswith(prefix) and heading.endswith(suffix), f"not the heading: {heading!r}")
    software = unescape_listed(heading[len(prefix):-len(suffix)]).decode("latin-1")
    require(lines[-len(PAGE_TAIL):] == PAGE_TAIL, f"the page does not end as it must: {lines[-3:]!r}")
    entries = []
    for line in lines[len(PAGE_HEAD) + 1:-len(PAGE_TAIL)]:
        require(line.endswith(b"<br>"), f"an entry line without <br>: {line[:200]!r}")
        text = unescape_listed(line[:-4]).decode("latin-1")
        name, equals, value = text.partition("=")
        require(equals and name, f"an entry that is not NAME=value: {text[:200]!r}")
        entries.append((name, value))
    return EnvironmentPage(software, entries)


# --- What a failed answer was ---

def failure_kind(error, response):
    """"cut" for an answer that ended short: the connection closed before
    its framing said it ended, or a page or error page whose body stops
    before its last line; "502" for a 502 from the server; "other" for the
    rest (a wrong page, a refused or reset connection)."""
    if isinstance(error, ConnectionEnded):
        return "cut"
    if response is None:
        return "other"
    if response.status == 502:
        return "502"
    if response.status in (200, 500) and not response.body.endswith(PAGE_END):
        return "cut"
    return "other"


def run_as_cgi(program, entries, body=b""):
    """What the program writes as a CGI program given exactly these
    variables, in this order, and body on standard input: (status line,
    body after the header block)."""
    env = {}
    for name, value in entries:
        require(name.encode("latin-1") not in env, f"{name} listed twice")
        env[name.encode("latin-1")] = value.encode("latin-1")
    done = subprocess.run([program], input=body, env=env, capture_output=True, timeout=60)
    head, separator, page = done.stdout.partition(b"\r\n\r\n")
    require(separator, f"the program as CGI wrote no header block: {done.stdout[:300]!r}")
    return head.split(b"\r\n")[0].decode("latin-1"), page


def check_same_as_cgi(program, response, body=b""):
    """The answer is byte for byte the page the program writes as CGI for
    the variables the page lists and the same body, with its status."""
    page = parse_environment_page(response.body)
    status, expected = run_as_cgi(program, page.entries, body)
    require(response.body == expected, f"the page ({len(response.body)} bytes) is not the one the program writes as"
            f" CGI for the variables it lists ({len(expected)} bytes)")
    require(status == f"Status: {response.status} {response.reason}",
            f"HTTP {response.status} {response.reason}, the program as CGI wrote {status!r}")
    return page


# The line the program adds to the server's error log for GET ?q=%zz.
MALFORMED_ESCAPE_LOGGED = ("envpage: failure 65001: Invalid data passed to UrlDecode() function. "
                           "REQUEST_METHOD=GET SCRIPT_NAME=" + SCRIPT_NAME)


def check_failure_logged(processes, name, port):
    """A failure answered with the error page reaches the server's error
    log too, as one line: asks ?q=%zz once more and waits a moment for it."""
    before = processes.log_text(name).count(MALFORMED_ESCAPE_LOGGED)
    response = send_request(port, "GET", SCRIPT_NAME + "?q=%zz")
    require(response.status == 500, f"?q=%zz answered {response.status}")
    deadline = time.monotonic() + 5
    while processes.log_text(name).count(MALFORMED_ESCAPE_LOGGED) <= before and time.monotonic() < deadline:
        time.sleep(0.05)
    require(processes.log_text(name).count(MALFORMED_ESCAPE_LOGGED) == before + 1,
            f"{name}'s error log lacks the failure's line {MALFORMED_ESCAPE_LOGGED!r}:\n{tail_of_log(processes, name)}")
    print(f"ok   the failure's line is in {name}'s error log")


def tail_of_log(processes, name, lines=10):
    return "\n".join(processes.log_text(name).splitlines()[-lines:])


def run_steps(steps):
    """Runs each (what, step) whatever the one before found, so a failing
    run still gives every figure; returns what failed."""
    failed = []
    for what, step in steps:
        try:
            step()
        except TestFailure as failure:
            print(f"FAIL {what}: {failure}")
            failed.append(what)
    return failed
