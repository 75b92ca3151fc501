"""The responder's own lines at the edges of its process: started with
standard descriptors closed, and with a log that reads nothing. One process
on a loopback TCP listener per case, FCGI_WEB_SERVER_ADDRS=127.0.0.1, so a
peer from another 127.0.0.x is refused and named in a line of the
process's own, while GETs from 127.0.0.1 are compared byte for byte with
what the program writes as a CGI program.

- closed descriptors: a closed standard error (and output) is the null
  device in the process, so no refusal line lands in a client's stream or
  in a body held in a file.
- a log that reads nothing (a pipe of 4 KiB or a unix stream socket as
  standard error, or a syslog socket in a mount namespace of the case's
  own): every GET beside the refused peers is answered within 1 s, the
  lines the log could not take are counted and the count is written once
  it takes lines again, and SIGTERM ends the process with status 0 while
  the log is full.

Usage: process_edges_test.py --list | --case NAME --program PATH [--memory-unbounded]"""

import calendar
import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from failure import Skip, TestFailure, require
from fastcgi_records import KEEP_CONN, head_bytes, read_answers, record, request_bytes, stdin_records, STDIN
from pages import as_cgi, form_post
from processes import open_sockets, wait_for
from responder import Responder
from runner import add_program_arguments, apply_program_arguments, run_cases

BESIDE_BOUND = 1.0    # s: a GET beside the refused peers is answered within it
GET_TIMEOUT = 5.0     # s: a GET that waits this long waits on the log
REFUSED_BOUND = 2.0   # s: a refused peer's connection is closed within it
STOP_BOUND = 5.0      # s: SIGTERM ends the process within it
HELD_IN_MEMORY = 1 << 20
F_SETPIPE_SZ = 1031
REFUSAL = ("envpage: refused a connection from {}: not in FCGI_WEB_SERVER_ADDRS "
           "(each address named once a minute)")


# --- Starting the responder ---

def start(program, folder, stderr, closed=(), command=None):
    """The responder on a loopback TCP listener handed over as its standard
    input, standard error as given, the descriptors closed as its own code
    starts; command wraps it (a mount namespace)."""
    def launcher(_):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1024)

            def close_descriptors():
                for fd in closed:
                    os.close(fd)

            process = subprocess.Popen(command or [program], stdin=listener.fileno(), stdout=subprocess.DEVNULL,
                                       stderr=stderr, close_fds=True, preexec_fn=close_descriptors,
                                       env={"FCGI_WEB_SERVER_ADDRS": "127.0.0.1", "ENVPAGE_FASTCGI_BODY_DIR": folder,
                                            "TMPDIR": folder, "TZ": "UTC"})
            return listener.getsockname(), process
        finally:
            listener.close()  # the program holds it now
    return Responder(program, launcher=launcher)


def connect(responder):
    return socket.create_connection(responder.address, timeout=GET_TIMEOUT)


def refuse(responder, address):
    """A peer from address, which the list does not name: True once the
    process has closed its connection, within REFUSED_BOUND."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as peer:
        peer.settimeout(REFUSED_BOUND)
        peer.bind((address, 0))
        peer.connect(responder.address)
        try:
            return peer.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def refuse_all(responder, addresses):
    """The addresses refused one after another; those whose connection was
    not closed in time."""
    return [address for address in addresses if not refuse(responder, address)]


# --- Requests and their answers ---

def get_params(i):
    return [(b"GATEWAY_INTERFACE", b"CGI/1.1"), (b"SERVER_SOFTWARE", b"test/1"), (b"REQUEST_METHOD", b"GET"),
            (b"SCRIPT_NAME", b"/cgi-bin/envpage"), (b"QUERY_STRING", b"edge=%d&x=%%41" % i),
            (b"REMOTE_ADDR", b"127.0.0.1"), (b"HTTP_HOST", b"127.0.0.1:8080"), (b"HTTP_COOKIE", b"n=%d" % i)]


def form_body(size):
    """A form body of exactly size bytes whose fields the JSON page lists,
    so a byte lost or added shows in the answer."""
    pieces, length, n = [], 0, 0
    while length < size - 200:
        piece = b"f%d=v%%41l+%d&" % (n, n) + b"w" * 80 + b"&"
        pieces.append(piece)
        length += len(piece)
        n += 1
    pieces.append(b"z=" + b"x" * (size - length - 2))
    return b"".join(pieces)


class Answers:
    """Every answer of a case checked against the CGI program's, and the
    GETs' latencies."""

    def __init__(self, program):
        self.program = program
        self.expected = {}
        self.latencies = []

    def check(self, what, params, body, answer):
        out, err, status, protocol_status = answer
        key = (tuple(params), body)
        if key not in self.expected:
            self.expected[key] = as_cgi(self.program, params, body)
        want, want_status = self.expected[key]
        require(b"refused" not in out + err, f"{what}: a line of the process's own in the answer")
        require(protocol_status == 0 and status == want_status, f"{what}: status {status}/{protocol_status}")
        require(out == want, f"{what}: {len(out)} bytes, not the CGI program's {len(want)}")

    def get(self, responder, connection=None):
        """One GET, on a connection of its own unless given: timed, compared."""
        i = len(self.latencies) % 8
        params = get_params(i)
        started = time.monotonic()
        own = connection is None
        connection = connection or connect(responder)
        try:
            connection.settimeout(GET_TIMEOUT)
            connection.sendall(request_bytes(params, flags=0 if own else KEEP_CONN))
            try:
                answer = read_answers(connection, [1], GET_TIMEOUT)[1]
            except (socket.timeout, TestFailure) as error:
                raise TestFailure(f"GET {len(self.latencies)}: {error!r}")
        finally:
            if own:
                connection.close()
        took = time.monotonic() - started
        self.latencies.append(took)
        self.check(f"GET {len(self.latencies) - 1}", params, b"", answer)
        require(took <= BESIDE_BOUND, f"GET {len(self.latencies) - 1} took {took:.2f} s")

    def gets_while(self, responder, act, *args):
        """GETs one after another while act(*args) runs in a thread (one at
        least); what act gave back."""
        result, failure = [], []

        def run():
            try:
                result.append(act(*args))
            except (TestFailure, OSError) as error:
                failure.append(error)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        try:
            while True:
                self.get(responder)
                if not thread.is_alive():
                    break
                time.sleep(0.02)
        finally:
            thread.join(60)
        require(not thread.is_alive(), "the peers still busy after 60 s")
        if failure:
            raise TestFailure(f"the peers: {failure[0]!r}")
        return result[0]

    def summary(self):
        if not self.latencies:
            return "no GETs"
        ms = sorted(t * 1000 for t in self.latencies)
        return f"{len(ms)} GETs beside: p50 {ms[len(ms) // 2]:.1f} ms, max {ms[-1]:.1f} ms"


def holds_a_file(pid):
    """True once the process holds a descriptor that is no socket, event
    set or null device: a body's file."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if not target.startswith(("socket:", "anon_inode:", "/dev/null")):
            return True
    return False


def wait_for_sockets(responder, count):
    wait_for(lambda: open_sockets(responder.process.pid) == count, f"{count} sockets held by the process", 5)


# --- Closed standard descriptors ---

def closed_descriptors(program, folder, closed):
    """The process started with closed descriptors: each is the null device
    in it. A connection held while peers are refused gets no line of theirs
    in its stream; nor does a body past 1 MiB, held in a file opened after
    a connection closed (so it would take the lowest free number)."""
    responder = start(program, folder, subprocess.DEVNULL, closed=closed)
    answers = Answers(program)
    try:
        answers.get(responder)  # the program runs
        for fd in closed:
            target = os.readlink(f"/proc/{responder.process.pid}/fd/{fd}")
            require(target == "/dev/null", f"descriptor {fd}, closed at the start, is {target} in the process")
        # A connection taken before the peers are refused, asked after.
        with connect(responder) as held:
            wait_for_sockets(responder, 2)
            late = refuse_all(responder, [f"127.0.0.{n}" for n in range(2, 12)])
            require(not late, f"refused peers not closed within {REFUSED_BOUND:.0f} s: {late}")
            answers.get(responder, held)
            answers.get(responder, held)
        # A body past 1 MiB, its file opened once a connection before it has closed.
        body = form_body(2_000_000)
        params = [(b"HTTP_ACCEPT", b"application/json"), (b"QUERY_STRING", b"spooled=1")] + form_post(body)
        with connect(responder) as first, connect(responder) as poster:
            wait_for_sockets(responder, 3)
            first.close()
            wait_for_sockets(responder, 2)
            poster.sendall(head_bytes(params) + stdin_records(body[:HELD_IN_MEMORY + 1]))
            wait_for(lambda: holds_a_file(responder.process.pid), "the body's file opened", 5)
            late = answers.gets_while(responder, refuse_all, responder, [f"127.0.0.{n}" for n in range(12, 42)])
            require(not late, f"refused peers not closed within {REFUSED_BOUND:.0f} s: {late}")
            poster.sendall(stdin_records(body[HELD_IN_MEMORY + 1:]) + record(STDIN, 1))
            answers.check("the POST held in a file", params, body, read_answers(poster, [1], GET_TIMEOUT * 4)[1])
        status = responder.stop()
        require(status == 0, f"exit status {status} on SIGTERM")
        return answers.summary()
    finally:
        responder.stop()


# --- Logs that read nothing ---

class StandardErrorLog:
    """Standard error an end of a pipe or socket whose other end the case
    reads only when it says: a pipe of 4 KiB, or a unix stream socket (as
    the journal's stream is) with a send buffer of 4 KiB."""

    peers = 60
    stderr_is_log = True

    def __init__(self, folder, kind):
        self.folder = folder
        if kind == "pipe":
            self.read_end, self.write_end = os.pipe()
            fcntl.fcntl(self.write_end, F_SETPIPE_SZ, 4096)
        else:
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
            self.read_end, self.write_end = ours.detach(), theirs.detach()
        os.set_blocking(self.read_end, False)  # the case's own end alone

    def start(self, program):
        try:
            return start(program, self.folder, self.write_end)
        finally:
            os.close(self.write_end)  # the program's now
            self.write_end = None

    def fill(self):
        pass  # the refused peers fill it

    def drain(self, pid):
        data = b""
        while True:
            try:
                chunk = os.read(self.read_end, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            data += chunk
        require(data == b"" or data.endswith(b"\n"), f"a line cut: {data[-80:]!r}")
        return data.decode().splitlines()

    def close(self):
        os.close(self.read_end)
        if self.write_end is not None:
            os.close(self.write_end)


# The mount namespace's /dev: a tmpfs holding the host's null device and,
# as /dev/log, the case's own socket. The host's /dev is left as it is.
NAMESPACE_SCRIPT = """set -e
mount --bind /dev "$1/host-dev"
mount -t tmpfs -o size=64k,mode=0755 envpage-test /dev
touch /dev/null /dev/log
mount --bind "$1/host-dev/null" /dev/null
mount --bind "$1/log" /dev/log
umount "$1/host-dev"
exec "$2"
"""

SYSLOG_LINE = re.compile(r"<27>(\w{3}) ([ \d]\d) (\d\d):(\d\d):(\d\d) envpage\[(\d+)\]: (.*)")
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


class SyslogLog:
    """Standard error the null device, so the lines go to syslog: /dev/log,
    in a mount namespace of the process's own, a datagram socket of the
    case's that reads nothing until the case says. The case fills its queue
    itself first, so the log takes none of the process's lines whatever the
    system's queue length."""

    peers = 40
    stderr_is_log = False

    def __init__(self, folder):
        if os.geteuid() != 0:
            raise Skip("a mount namespace with its own /dev/log needs root")
        if shutil.which("unshare") is None:
            raise Skip("unshare is missing (apt-get install util-linux)")
        self.folder = folder
        os.mkdir(os.path.join(folder, "host-dev"))
        self.path = os.path.join(folder, "log")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        self.socket.setblocking(False)
        self.command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", NAMESPACE_SCRIPT, "sh", folder]
        trial = subprocess.run(self.command + ["true"], capture_output=True, timeout=20)
        if trial.returncode != 0:
            raise Skip(f"no mount namespace here: {trial.stderr.decode(errors='replace').strip()}")
        self.senders = []

    def start(self, program):
        return start(program, self.folder, subprocess.DEVNULL, command=self.command + [program])

    def fill(self):
        """Filler datagrams until the queue takes no more: from senders of
        their own until a fresh one can send none, since each sender's own
        buffer may be full before the queue is."""
        while True:
            sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.senders.append(sender)
            sender.setblocking(False)
            sender.connect(self.path)
            sent = 0
            try:
                while True:
                    sender.send(b"filler")
                    sent += 1
            except BlockingIOError:
                if sent == 0:
                    return

    def drain(self, pid):
        lines = []
        while True:
            try:
                datagram = self.socket.recv(65536)
            except BlockingIOError:
                break
            if datagram == b"filler":
                continue
            found = SYSLOG_LINE.fullmatch(datagram.decode())
            require(found is not None, f"not a local syslog line: {datagram[:120]!r}")
            month, day, hour, minute, second, sender, message = found.groups()
            require(int(sender) == pid, f"sent as process {sender}, not {pid}")
            now = time.gmtime()
            stamp = calendar.timegm((now.tm_year, MONTHS.index(month) + 1, int(day), int(hour), int(minute),
                                     int(second)))
            require(abs(stamp - calendar.timegm(now)) <= 120 or now.tm_yday == 1,
                    f"stamped {datagram[:20]!r}, not about now (UTC)")
            lines.append(message)
        return lines

    def close(self):
        for sender in self.senders:
            sender.close()
        self.socket.close()


def log_never_read(program, folder, make_log):
    """Refused peers while the log reads nothing: each is closed at once and
    every GET beside is answered within 1 s; once the log is drained, the
    next refused peer's line follows the count of those lost; with the log
    full again, SIGTERM ends the process with status 0."""
    log = make_log(folder)
    responder = None
    answers = Answers(program)
    try:
        log.fill()
        responder = log.start(program)
        pid = responder.process.pid
        answers.get(responder)
        first = [f"127.0.0.{n}" for n in range(2, 2 + log.peers)]
        late = answers.gets_while(responder, refuse_all, responder, first)
        require(not late, f"{len(late)} refused peers not closed within {REFUSED_BOUND:.0f} s")
        time.sleep(0.1)
        taken = log.drain(pid)
        want = [REFUSAL.format(address) for address in first[:len(taken)]]
        require(taken == want, f"the lines the log took: {[line for line in taken if line not in want][:3]}")
        lost = log.peers - len(taken)
        require(lost > 0, f"the log took all {log.peers} lines: it never filled")
        if log.stderr_is_log:
            require(taken, "standard error took none of the lines")
        # The log reads again: the count of the lost lines comes first.
        require(refuse(responder, "127.0.0.250"), "a refused peer not closed in time")
        found = []
        wait_for(lambda: found.extend(log.drain(pid)) or len(found) >= 2, "two lines after the log was drained", 5)
        want = [f"envpage: {lost} lines dropped: the log could not take them", REFUSAL.format("127.0.0.250")]
        require(found == want, f"after the drain: {found}, not {want}")
        # Full again, SIGTERM.
        log.fill()
        again = [f"127.0.1.{n}" for n in range(2, 2 + log.peers)]
        late = answers.gets_while(responder, refuse_all, responder, again)
        require(not late, f"{len(late)} refused peers not closed within {REFUSED_BOUND:.0f} s")
        responder.process.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        try:
            status = responder.process.wait(STOP_BOUND)
        except subprocess.TimeoutExpired:
            raise TestFailure(f"still running {STOP_BOUND:.0f} s after SIGTERM")
        took = time.monotonic() - signalled
        require(status == 0, f"exit status {status} on SIGTERM")
        return f"{len(taken)} of {log.peers} lines taken, {lost} counted as lost; exit 0 {took * 1000:.0f} ms " \
               f"after SIGTERM; {answers.summary()}"
    finally:
        if responder is not None:
            responder.stop()
        log.close()


CASES = [
    ("standard_error_closed", lambda folder, args: closed_descriptors(args.program, folder, (2,))),
    ("standard_output_and_error_closed", lambda folder, args: closed_descriptors(args.program, folder, (1, 2))),
    ("standard_error_a_pipe_never_read",
     lambda folder, args: log_never_read(args.program, folder, lambda f: StandardErrorLog(f, "pipe"))),
    ("standard_error_a_socket_never_read",
     lambda folder, args: log_never_read(args.program, folder, lambda f: StandardErrorLog(f, "socket"))),
    ("syslog_never_read", lambda folder, args: log_never_read(args.program, folder, SyslogLog)),
]


def in_folder(name, act):
    def case(args):
        with tempfile.TemporaryDirectory(prefix="envpage-edges-") as folder:
            summary = act(folder, args)
            leftovers = [entry for entry in os.listdir(folder) if entry not in ("host-dev", "log")]
            require(not leftovers, f"files left in the body folder: {leftovers[:4]}")
            print(f"ok   {name}: {summary}", flush=True)
    return case


if __name__ == "__main__":
    sys.exit(run_cases([(name, in_folder(name, act)) for name, act in CASES], add_program_arguments,
                       apply_program_arguments, limit=170))
