"""Misbehaving FastCGI peers against the responder, with no web server: one
process on a Unix socket per row, the peers of the row set up on their own
connections, and meanwhile GETs on another connection, each timed and
compared byte for byte with what the program writes as a CGI program. No
peer may hold the process: a GET beside it is answered within 1 s while the
misbehaviour lasts several seconds. Then, where the row says, the peer
completes and its own answer is compared too. Further rows: what the
process holds meanwhile, SIGTERM with peers stalled, SIGTERM at start, an
idle process's wake-ups, the descriptor limit and a supervisor's stop.

Each row is a case of its own: it prints one line (its name, the GETs'
latencies, the resident memory); a row that cannot run here skips.

Usage: fastcgi_peers_test.py --list | --case NAME --program PATH [--memory-unbounded]"""

import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from failure import Skip, TestFailure, memory_bounded, require
from fastcgi_records import (BEGIN_REQUEST, END_REQUEST, GET_VALUES, GET_VALUES_RESULT, KEEP_CONN, PARAMS,
                             RESPONDER, STDIN, Reader, head_bytes, pair, read_answers, record,
                             request_bytes, stdin_records)
from pages import as_cgi, form_post
from processes import open_sockets, raise_descriptor_limit, read_process_table, status_kib, stop_leftovers
from responder import Responder
from runner import add_program_arguments, apply_program_arguments, run_cases

BESIDE_BOUND = 1.0          # s: a GET beside a misbehaving peer is answered within it
GET_TIMEOUT = 5.0           # s: a GET that waits this long waits on the peer; the row ends sooner so
ANSWER_TIMEOUT = 20.0       # s: for any one read or send of a peer's own
HELD_IN_MEMORY = 1 << 20    # a body past it is held on disk
PAST_HELD = HELD_IN_MEMORY + 1
OVERLOADED = 2              # FCGI_OVERLOADED


# --- Requests ---

def beside_params(i):
    """A GET as a web server passes it: 24 variables, the query its own."""
    return [(b"GATEWAY_INTERFACE", b"CGI/1.1"), (b"SERVER_SOFTWARE", b"test/1"), (b"SERVER_NAME", b"127.0.0.1"),
            (b"SERVER_PORT", b"8080"), (b"SERVER_ADDR", b"127.0.0.1"), (b"SERVER_PROTOCOL", b"HTTP/1.1"),
            (b"REQUEST_METHOD", b"GET"), (b"REQUEST_URI", b"/cgi-bin/envpage?beside=%d" % i),
            (b"SCRIPT_NAME", b"/cgi-bin/envpage"), (b"SCRIPT_FILENAME", b"/usr/lib/cgi-bin/envpage"),
            (b"DOCUMENT_ROOT", b"/var/www/html"), (b"QUERY_STRING", b"beside=%d&x=%%41" % i),
            (b"REMOTE_ADDR", b"127.0.0.1"), (b"REMOTE_PORT", b"%d" % (40000 + i)), (b"CONTENT_TYPE", b""),
            (b"CONTENT_LENGTH", b""), (b"HTTP_HOST", b"127.0.0.1:8080"),
            (b"HTTP_USER_AGENT", b"Mozilla/5.0 (X11; Linux x86_64) <test>"),
            (b"HTTP_ACCEPT", b"text/html,application/xhtml+xml;q=0.9,*/*;q=0.8"),
            (b"HTTP_ACCEPT_LANGUAGE", b"en-GB,en;q=0.5"), (b"HTTP_ACCEPT_ENCODING", b"gzip, deflate"),
            (b"HTTP_COOKIE", b"session=%d" % i), (b"HTTP_CONNECTION", b"keep-alive"), (b"HTTPS", b"")]


def form_body(size, tag):
    """A form body of exactly size bytes whose fields (escapes among them)
    the JSON page lists, so any byte lost or moved shows in the answer."""
    pieces, length, n = [], 0, 0
    while length < size - 200:
        piece = b"f%d_%d=v%%41l+%d&" % (tag, n, n) + b"w" * 80 + b"&"
        pieces.append(piece)
        length += len(piece)
        n += 1
    pieces.append(b"z=" + b"x" * (size - length - 2))
    return b"".join(pieces)


def json_form_post(body, tag):
    return [(b"HTTP_ACCEPT", b"application/json"), (b"QUERY_STRING", b"peer=%d" % tag)] + form_post(body)


def check_as_cgi(program, what, params, body, answer):
    out, _, status, protocol_status = answer
    want, want_status = as_cgi(program, params, body)
    require(protocol_status == 0, f"{what}: protocol status {protocol_status}")
    require(out == want, f"{what}: {len(out)} bytes, not the CGI program's {len(want)}")
    require(status == want_status, f"{what}: app status {status}, not {want_status}")


class Peer:
    """What one misbehaving peer does, in a thread of its own; join gives
    back its failure."""

    def __init__(self, act, *args):
        self.error = None
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(act, args), daemon=True)
        self.thread.start()

    def _run(self, act, args):
        try:
            self.result = act(*args)
        except (TestFailure, OSError) as error:
            self.error = error

    def alive(self):
        return self.thread.is_alive()

    def join(self, timeout=ANSWER_TIMEOUT * 2):
        self.thread.join(timeout)
        require(not self.thread.is_alive(), f"a peer still busy after {timeout:.0f} s")
        if self.error is not None:
            raise TestFailure(f"a peer: {self.error!r}")
        return self.result


class StalledPost:
    """A JSON form POST sent up to `upto` bytes of its body: the rest when
    `go` is set (or as `trickle` sends it), then its answer read."""

    def __init__(self, responder, tag, size=2_000_000, upto=PAST_HELD, go=None, trickle=None):
        self.body = form_body(size, tag)
        self.params = json_form_post(self.body, tag)
        self.upto = upto
        self.go = go or threading.Event()
        self.sent = threading.Event()
        self.connection = responder.connect()
        self.connection.settimeout(ANSWER_TIMEOUT)
        self.peer = Peer(self._act, trickle)

    def _act(self, trickle):
        self.connection.sendall(head_bytes(self.params) + stdin_records(self.body[:self.upto]))
        self.sent.set()
        sent = self.upto
        if trickle:
            sent = trickle(self.connection, self.body, sent)
        if not self.go.wait(ANSWER_TIMEOUT):
            return None
        self.connection.sendall(stdin_records(self.body[sent:]) + record(STDIN, 1))
        answer = read_answers(self.connection, [1], ANSWER_TIMEOUT)[1]
        # As a web server does once the request has ended: the process's
        # close lingers until the peer's.
        self.connection.close()
        return answer

    def check_answer(self, program, what):
        answer = self.peer.join()
        require(answer is not None, f"{what}: never told to finish")
        check_as_cgi(program, what, self.params, self.body, answer)

    def close(self):
        self.go.set()
        self.connection.close()


# --- One row ---

class Row:
    """The responders one row starts, the GETs it timed beside its peers and
    the resident memory sampled meanwhile."""

    def __init__(self, program, body_dir):
        self.program = program
        self.body_dir = body_dir
        self.responders = []
        self.latencies = []
        self.slow = []
        self.peak_kib = 0
        self.notes = []
        self.failures = []  # found on the way; the row goes on to show the rest
        self.expected = {}

    def start(self, environment=None, preexec_fn=None, tcp=False):
        environment = {"ENVPAGE_FASTCGI_BODY_DIR": self.body_dir, "TMPDIR": self.body_dir, **(environment or {})}
        responder = Responder(self.program, environment=environment, preexec_fn=preexec_fn, tcp=tcp)
        self.responders.append(responder)
        return responder

    def resident(self, pid=None):
        kib = status_kib(pid or self.responders[0].process.pid, "VmRSS")
        self.peak_kib = max(self.peak_kib, kib)
        return kib

    def note(self, text):
        self.notes.append(text)

    def expect(self, condition, message):
        if not condition:
            self.failures.append(message)

    def expect_memory(self, condition, message):
        if memory_bounded[0]:
            self.expect(condition, message)
        elif not condition:
            self.note(f"not held to its bound here: {message}")

    def get_beside(self):
        i = len(self.latencies) % 8
        params = beside_params(i)
        if i not in self.expected:
            self.expected[i] = as_cgi(self.program, params)[0]
        started = time.monotonic()
        unanswered = False
        try:
            with self.responders[0].connect() as connection:
                connection.settimeout(GET_TIMEOUT)
                connection.sendall(request_bytes(params))
                out, _, status, protocol_status = read_answers(connection, [1], GET_TIMEOUT)[1]
            require(out == self.expected[i] and (status, protocol_status) == (0, 0),
                  f"GET {len(self.latencies)} beside: {len(out)} bytes, status {status}/{protocol_status}, "
                  f"not the CGI program's {len(self.expected[i])} bytes")
        except (socket.timeout, TestFailure) as error:
            if not isinstance(error, socket.timeout) and "answers within" not in str(error):
                raise
            self.slow.append(f"GET {len(self.latencies)} unanswered after {GET_TIMEOUT:.0f} s")
            unanswered = True
        took = time.monotonic() - started
        if took > BESIDE_BOUND and not unanswered and len(self.slow) < 3:
            self.slow.append(f"GET {len(self.latencies)} took {took:.2f} s")
        self.latencies.append(took)

    def gets_beside(self, seconds, interval=0.05, while_alive=None):
        """GETs one after another for seconds (or until the peer while_alive
        has ended, one at least), the memory sampled every 50 ms meanwhile."""
        done = threading.Event()

        def sample():
            while not done.is_set():
                try:
                    self.resident()
                except (OSError, StopIteration):
                    return
                done.wait(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        deadline = time.monotonic() + seconds
        try:
            while True:
                self.get_beside()
                if time.monotonic() >= deadline or (while_alive is not None and not while_alive.alive()):
                    break
                time.sleep(interval)
        finally:
            done.set()
            sampler.join(1)

    def summary(self):
        parts = []
        if self.latencies:
            ms = sorted(t * 1000 for t in self.latencies)
            parts.append(f"{len(ms)} GETs beside: p50 {ms[len(ms) // 2]:.1f} ms, "
                         f"p99 {ms[min(len(ms) - 1, len(ms) * 99 // 100)]:.1f} ms, max {ms[-1]:.1f} ms")
        if self.peak_kib:
            parts.append(f"resident at most {self.peak_kib} KiB")
        return "; ".join(parts + self.notes)

    def stop(self):
        statuses = [responder.stop() for responder in self.responders]
        leftovers = os.listdir(self.body_dir)
        require(not leftovers, f"files left in the body folder: {leftovers[:4]}")
        return statuses


# --- The rows ---

def stalled_mid_body(row):
    """A peer sends 1 MiB + 1 byte of a 2,000,000-byte body, then nothing
    for 5 s, then the rest: answered byte for byte."""
    responder = row.start()
    peer = StalledPost(responder, 1)
    try:
        require(peer.sent.wait(5), "the first 1 MiB + 1 byte of the body were not taken within 5 s")
        stalled_at = time.monotonic()
        row.gets_beside(4.5)
        time.sleep(max(0, stalled_at + 5 - time.monotonic()))
        peer.go.set()
        peer.check_answer(row.program, "the stalled peer")
    finally:
        peer.close()


def stalled_many(row):
    """64 peers each stalled at 1 MiB + 1 byte of a 2,000,000-byte body:
    the GET is answered, the process holds their bodies past 1 MiB on
    disk; then each finishes and each is answered."""
    responder = row.start()
    go = threading.Event()
    peers = []
    try:
        peers = [StalledPost(responder, tag, go=go) for tag in range(64)]
        deadline = time.monotonic() + 8
        taken = sum(peer.sent.wait(max(0, deadline - time.monotonic())) for peer in peers)
        row.note(f"{taken} of 64 stalled bodies taken")
        row.gets_beside(3)
        stalled_kib = row.resident()
        row.note(f"resident with 64 stalled: {stalled_kib} KiB")
        row.expect(taken == 64, f"{taken} of 64 peers' first 1 MiB + 1 byte taken within 8 s")
        # Each body's first 1 MiB may stay in memory, 64 MiB over the process,
        # and each connection a record half in: the rest is in files.
        row.expect_memory(row.peak_kib <= 76 << 10, f"resident {row.peak_kib} KiB with 64 bodies stalled past 1 MiB")
        go.set()
        for peer in peers:
            peer.check_answer(row.program, f"stalled peer {peer.params[1][1].decode()}")
    finally:
        for peer in peers:
            peer.close()


def trickling(row):
    """A peer trickles its body (8 bytes every 0.5 s for 5 s past 1 MiB + 1
    byte), another trickles GET_VALUES every 0.5 s on a connection whose
    request is open mid-body: the GET beside is answered at once; both are
    answered at the end."""
    responder = row.start()

    def trickle_body(connection, body, sent):
        for _ in range(10):
            time.sleep(0.5)
            connection.sendall(record(STDIN, 1, body[sent:sent + 8]))
            sent += 8
        return sent

    body_peer = StalledPost(responder, 1, trickle=trickle_body)
    small = form_body(1000, 2)
    params = json_form_post(small, 2)
    values = responder.connect()
    values.settimeout(GET_TIMEOUT)

    def trickle_values():
        values.sendall(head_bytes(params) + stdin_records(small[:500]))
        reader = Reader(values)
        for _ in range(10):
            time.sleep(0.5)
            values.sendall(record(GET_VALUES, 0, pair(b"FCGI_MPXS_CONNS", b"")))
            answer = reader.next()
            require(answer is not None and answer[0] == GET_VALUES_RESULT,
                  f"GET_VALUES answered by {answer!r}")
        values.sendall(stdin_records(small[500:]) + record(STDIN, 1))
        return read_answers(values, [1], ANSWER_TIMEOUT)[1]

    values_peer = Peer(trickle_values)
    try:
        require(body_peer.sent.wait(5), "the first 1 MiB + 1 byte of the body were not taken within 5 s")
        row.gets_beside(4.5)
        body_peer.go.set()
        body_peer.check_answer(row.program, "the trickling body")
        check_as_cgi(row.program, "the request beside the GET_VALUES", params, small, values_peer.join())
    finally:
        body_peer.close()
        values.close()


def slow_upload(row):
    """8 MiB in 64 KiB STDIN records every 20 ms, GETs every 50 ms
    meanwhile."""
    responder = row.start()
    body = form_body(8 << 20, 1)
    params = json_form_post(body, 1)
    connection = responder.connect()
    connection.settimeout(ANSWER_TIMEOUT)

    def upload():
        connection.sendall(head_bytes(params))
        for i in range(0, len(body), 65528):
            connection.sendall(record(STDIN, 1, body[i:i + 65528]))
            time.sleep(0.02)
        connection.sendall(record(STDIN, 1))
        return read_answers(connection, [1], 60)[1]

    try:
        uploader = Peer(upload)
        row.gets_beside(30, interval=0.05, while_alive=uploader)
        check_as_cgi(row.program, "the slow upload", params, body, uploader.join())
    finally:
        connection.close()


def big_page_params(i):
    """Params under 1 MiB (960 KB) whose page is about 5.6 MB: a query of &
    and headers of double quotes, each listed as a character reference."""
    return ([(b"QUERY_STRING", b"&" * 120000), (b"HTTP_X_PEER_ID", b"%d" % i)]
            + [(b"HTTP_X_QUOTED_%d" % k, b'"' * 120000) for k in range(7)])


def answers_never_read(row):
    """32 requests multiplexed on one connection, each page about 5.6 MB,
    never read: every request's params but the stream's end first, then
    every end at once, so that all 32 are whole together. The GET is
    answered and the process holds little more than their params; then the
    peer reads, and each answer is its own, byte for byte."""
    responder = row.start()
    ids = list(range(1, 33))
    heads, ends = [], []
    for i in ids:
        whole = head_bytes(big_page_params(i), request_id=i, flags=KEEP_CONN)
        heads.append(whole[:-8])
        ends.append(whole[-8:] + record(STDIN, i))
    connection = responder.connect(receive_buffer=4096)
    connection.settimeout(ANSWER_TIMEOUT * 3)
    sender = Peer(connection.sendall, b"".join(heads + ends))
    try:
        time.sleep(1)
        row.gets_beside(3)
        # Their params (31 MB) are held until they run; one answer and 1 MiB
        # of output may wait unsent beside them (about 40 MiB in all).
        row.expect_memory(row.peak_kib <= 64 << 10, f"resident {row.peak_kib} KiB with 32 answers unread")
        answers = read_answers(connection, ids, 60)
        sender.join()
        for i in ids:
            check_as_cgi(row.program, f"unread answer {i}", big_page_params(i), b"", answers[i])
    finally:
        connection.close()


def past_the_process_bound(row):
    """128 requests, each 1,000,000 bytes of params (not ended) and
    1,000,000 of early body: some are answered FCGI_OVERLOADED, the process
    holds little and the GET is answered."""
    responder = row.start()
    value = b"p" * 62480
    # Each alone within its request's bounds (1 MiB of params, 1 MiB of
    # body before they end): 999,894 bytes of params, 1,000,000 of body.
    params = b"".join(pair(b"HTTP_X_%d" % k, value) for k in range(16))
    early = b"e" * 1_000_000
    data = (record(BEGIN_REQUEST, 1, struct.pack(">HB5x", RESPONDER, 0))
            + b"".join(record(PARAMS, 1, params[i:i + 65535]) for i in range(0, len(params), 65535))
            + stdin_records(early))
    deadline = time.monotonic() + 10
    connections = []

    def send_and_wait(connection):
        connection.sendall(data)
        connection.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            item = Reader(connection).next()
        except socket.timeout:
            return None
        require(item is not None and item[0] == END_REQUEST, f"answered by {item!r}")
        return struct.unpack(">IB3x", item[2])[1]

    try:
        for _ in range(128):
            connection = responder.connect()
            connection.settimeout(ANSWER_TIMEOUT)
            connections.append(connection)
        peers = [Peer(send_and_wait, connection) for connection in connections]
        time.sleep(1)
        row.gets_beside(4)
        statuses = [peer.join() for peer in peers]
        overloaded = statuses.count(OVERLOADED)
        row.expect_memory(row.peak_kib <= 96 << 10, f"resident {row.peak_kib} KiB under 128 unfinished requests")
        row.note(f"{overloaded} of 128 answered FCGI_OVERLOADED")
        require(all(status in (None, OVERLOADED) for status in statuses),
              f"protocol statuses {sorted(set(statuses), key=str)}")
        require(overloaded > 0, "no request past the process bound was answered FCGI_OVERLOADED")
    finally:
        for connection in connections:
            connection.close()


def output_never_taken(row):
    """A request without KEEP_CONN whose 3 MB page is never read, then STDIN
    records for another id as fast as the peer can send: the process closes
    the connection after at most 256 MiB + 16 MiB of it, within 15 s."""
    responder = row.start()
    big = [(b"HTTP_X_%d" % i, b"<&>" * 20000) for i in range(12)]
    connection = responder.connect(receive_buffer=4096)
    connection.sendall(request_bytes(big))
    junk = stdin_records(b"j" * (1 << 20), request_id=2, size=65528)
    connection.settimeout(GET_TIMEOUT)

    def flood():
        sent, started = 0, time.monotonic()
        view = memoryview(junk)
        try:
            while sent < (1 << 30) and time.monotonic() - started < 20:
                sent += connection.send(view[sent % len(junk):])
        except (BrokenPipeError, ConnectionResetError):
            return sent, time.monotonic() - started, "closed"
        except socket.timeout:
            return sent, time.monotonic() - started, "read no more for 5 s"
        return sent, time.monotonic() - started, "still open"

    try:
        time.sleep(0.3)  # the answer is made and waits for the peer
        flooder = Peer(flood)
        row.gets_beside(25, while_alive=flooder)
        sent, took, how = flooder.join()
        row.note(f"{how} after {sent >> 20} MiB sent in {took:.1f} s")
        require(how == "closed", f"the connection {how} after {sent >> 20} MiB sent in {took:.1f} s")
        require(sent <= (256 + 16) << 20, f"closed only after {sent >> 20} MiB")
        require(took <= 15, f"closed only after {took:.1f} s")
    finally:
        connection.close()


def output_past_the_process_bound(row):
    """30 connections, each asking for a page of about 5.6 MB and reading
    none of it (168 MB if all were made): requests run while less than
    64 MiB of output waits over the process, so it stays within that, the
    waiting requests' params (29 MB) and one answer more; then every peer
    reads, and each answer is its own, byte for byte."""
    responder = row.start()
    connections = []
    try:
        for i in range(30):
            connection = responder.connect(receive_buffer=4096)
            connection.settimeout(ANSWER_TIMEOUT * 3)
            connection.sendall(request_bytes(big_page_params(i)))
            connections.append(connection)
        time.sleep(2)
        kib = row.resident()
        row.note(f"resident {kib} KiB with 30 pages unread")
        row.expect_memory(kib <= 110 << 10, f"resident {kib} KiB with 30 pages of 5.6 MB unread")
        readers = [Peer(read_answers, connection, [1], ANSWER_TIMEOUT * 3) for connection in connections]
        for i, reader in enumerate(readers):
            check_as_cgi(row.program, f"unread page {i}", big_page_params(i), b"", reader.join()[1])
    finally:
        for connection in connections:
            connection.close()


def sigterm_with_stalled_peers(row):
    """A peer stalled mid-body and a connection that sent nothing: after
    SIGTERM the process exits 0 within 4 s, and a peer whose body
    completes 0.5 s after the SIGTERM is answered byte for byte."""
    responder = row.start()
    stalled = StalledPost(responder, 1, size=100000, upto=50000)
    silent = responder.connect()
    late = StalledPost(responder, 2, size=100000, upto=50000)
    try:
        require(stalled.sent.wait(5) and late.sent.wait(5), "the first halves of the bodies were not taken")
        time.sleep(0.3)  # the silent connection is accepted
        row.gets_beside(1)
        responder.process.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        time.sleep(0.5)
        late.go.set()
        try:
            status = responder.process.wait(max(0.1, signalled + 4 - time.monotonic()))
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - signalled
        row.note(f"exit {status} {took:.1f} s after SIGTERM")
        late.check_answer(row.program, "the peer done 0.5 s after SIGTERM")
        require(status == 0, "still running 4 s after SIGTERM" if status is None else f"exit status {status}")
    finally:
        stalled.close()
        late.close()
        silent.close()


def holds_back_sigterm(pid):
    """True once the process's own code has run: it holds SIGTERM back from
    its first instruction. Before that the kernel is still starting it, and
    no program can keep a signal that comes then."""
    try:
        with open(f"/proc/{pid}/status") as status:
            blocked = next(line.split()[1] for line in status if line.startswith("SigBlk:"))
    except (FileNotFoundError, StopIteration):
        return False
    return int(blocked, 16) & (1 << (signal.SIGTERM - 1)) != 0


def sigterm_at_start(row):
    """60 starts, each SIGTERM'd 0 to 5 ms after its own code began (before
    it has looked at its standard input, for the early ones): every one
    exits 0."""
    statuses = []
    for i in range(60):
        responder = row.start()
        deadline = time.monotonic() + 5
        while not holds_back_sigterm(responder.process.pid) and time.monotonic() < deadline:
            pass
        time.sleep((i % 11) * 0.0005)
        responder.process.send_signal(signal.SIGTERM)
        try:
            statuses.append(responder.process.wait(5))
        except subprocess.TimeoutExpired:
            statuses.append("running 5 s after")
    bad = [status for status in statuses if status != 0]
    row.note(f"{60 - len(bad)} of 60 exited 0")
    require(not bad, f"{len(bad)} of 60 starts ended otherwise: {bad[:6]}")


def context_switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as status:
            total += sum(int(line.split()[1]) for line in status if "ctxt_switches" in line)
    return total


def idle_wake_ups(row):
    """An idle process with 10 idle kept connections sleeps: over 2 s its
    context switches grow by at most 2."""
    responder = row.start()
    connections = []
    try:
        for i in range(10):
            connection = responder.connect()
            connection.sendall(request_bytes(beside_params(i), flags=KEEP_CONN))
            read_answers(connection, [1], ANSWER_TIMEOUT)
            connections.append(connection)
        time.sleep(0.5)
        before = context_switches(responder.process.pid)
        time.sleep(2)
        grown = context_switches(responder.process.pid) - before
        row.note(f"{grown} context switches in 2 s idle")
        require(grown <= 2, f"{grown} context switches in 2 s with nothing to do")
    finally:
        for connection in connections:
            connection.close()


def ask_max_conns(responder):
    with responder.connect() as connection:
        connection.sendall(record(GET_VALUES, 0, pair(b"FCGI_MAX_CONNS", b"")))
        item = Reader(connection).next()
    require(item is not None and item[0] == GET_VALUES_RESULT, f"GET_VALUES answered by {item!r}")
    pairs = item[2]
    name = b"FCGI_MAX_CONNS"
    require(pairs[:2] == bytes([len(name), len(pairs) - 2 - len(name)]) and pairs[2:2 + len(name)] == name,
          f"GET_VALUES_RESULT {pairs!r}")
    return int(pairs[2 + len(name):])


def soft_descriptor_limit(pid):
    with open(f"/proc/{pid}/limits") as limits:
        return next(line.split()[3] for line in limits if line.startswith("Max open files"))


def descriptor_limit(row):
    """Under a soft limit of 256 and a hard one of 4,096 the process raises
    its soft limit and answers FCGI_MAX_CONNS 1024; under a hard limit of
    256 it answers a number under 256, and holds that many at once."""
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 4096 and os.geteuid() != 0:
        raise Skip("a hard descriptor limit of 4,096 needs root here")
    raise_descriptor_limit(4096)

    def limit(soft, hard):
        return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    raised = row.start(preexec_fn=limit(256, 4096))
    answered = ask_max_conns(raised)
    soft = soft_descriptor_limit(raised.process.pid)
    row.note(f"256:4096 answers {answered} (soft limit {soft})")
    row.expect(answered == 1024, f"FCGI_MAX_CONNS {answered} under 256:4096, not 1024")
    row.expect(soft == "4096", f"the soft limit stayed {soft} under a hard limit of 4096")

    bounded = row.start(preexec_fn=limit(256, 256))
    most = ask_max_conns(bounded)
    row.note(f"256:256 answers {most}")
    require(0 < most < 256, f"FCGI_MAX_CONNS {most} under a hard limit of 256")
    connections = []
    try:
        for i in range(most):
            connection = bounded.connect()
            connection.settimeout(GET_TIMEOUT)
            connections.append(connection)
            connection.sendall(request_bytes(beside_params(i % 8), flags=KEEP_CONN))
            try:
                out, _, status, _ = read_answers(connection, [1], GET_TIMEOUT)[1]
            except (socket.timeout, TestFailure) as error:
                raise TestFailure(f"connection {i + 1} of {most}: {error!r}")
            require(status == 0 and b"beside=%d" % (i % 8) in out, f"connection {i + 1} of {most} answered otherwise")
        held = open_sockets(bounded.process.pid) - 1  # less the listener
        require(held >= most, f"{held} connections held, not {most}")
    finally:
        for connection in connections:
            connection.close()


# --- The process's stop, and memory that no request owns ---

STOP_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGHUP]


def ask_whole(responder, params, body=b""):
    """One request on a connection of its own: its whole answer."""
    with responder.connect() as connection:
        connection.settimeout(GET_TIMEOUT)
        connection.sendall(request_bytes(params, body))
        return read_answers(connection, [1], GET_TIMEOUT)[1]


def wait_exit(responder, seconds):
    try:
        return responder.process.wait(seconds)
    except subprocess.TimeoutExpired:
        return f"still running {seconds} s after"


def stop_signals_with_backlog(row):
    """For SIGTERM, SIGINT, SIGQUIT and SIGHUP alike: a lone process with 5
    idle kept connections is held (SIGSTOP) while a GET comes on each kept
    one and 20 connections come and send whole GETs into its listener's
    queue; the signal comes, then SIGCONT. Every GET sent before the signal,
    kept or queued, is answered byte for byte, and the process exits 0."""
    for number in STOP_SIGNALS:
        name = signal.Signals(number).name
        responder = row.start()
        check_as_cgi(row.program, f"{name}: a GET first", beside_params(0), b"", ask_whole(responder, beside_params(0)))
        kept = []
        connections = []
        try:
            for i in range(5):
                connection = responder.connect()
                connection.settimeout(GET_TIMEOUT)
                connection.sendall(request_bytes(beside_params(i), flags=KEEP_CONN))
                check_as_cgi(row.program, f"{name}: kept GET {i + 1}", beside_params(i), b"",
                             read_answers(connection, [1], GET_TIMEOUT)[1])
                kept.append(connection)
            responder.process.send_signal(signal.SIGSTOP)
            for i, connection in enumerate(kept):
                connection.sendall(request_bytes(beside_params(i), flags=KEEP_CONN))
            for i in range(20):
                connection = responder.connect()
                connection.settimeout(GET_TIMEOUT)
                connection.sendall(request_bytes(beside_params(i % 8)))
                connections.append(connection)
            responder.process.send_signal(number)
            responder.process.send_signal(signal.SIGCONT)
            for i, connection in enumerate(connections):
                try:
                    answer = read_answers(connection, [1], GET_TIMEOUT)[1]
                except (socket.timeout, TestFailure, OSError) as error:
                    raise TestFailure(f"{name}: GET {i + 1} of 20 in the queue: {error!r}")
                connection.close()  # as a web server does: the process's close lingers until the peer's
                check_as_cgi(row.program, f"{name}: GET {i + 1} of 20 in the queue", beside_params(i % 8), b"",
                             answer)
            for i, connection in enumerate(kept):
                try:
                    answer = read_answers(connection, [1], GET_TIMEOUT)[1]
                except (socket.timeout, TestFailure, OSError) as error:
                    raise TestFailure(f"{name}: the GET waiting on idle kept connection {i + 1}: {error!r}")
                connection.close()
                check_as_cgi(row.program, f"{name}: the GET waiting on idle kept connection {i + 1}",
                             beside_params(i), b"", answer)
            status = wait_exit(responder, 5)
            require(status == 0, f"{name}: exit status {status}")
        finally:
            for connection in kept + connections:
                connection.close()
    row.note("5 of 5 GETs on idle kept connections and 20 of 20 queued answered under each of "
             + ", ".join(s.name for s in STOP_SIGNALS))


def ignored_sigint_stays_ignored(row):
    """Started with SIGINT and SIGHUP ignored (a shell's background job,
    nohup), the process is not stopped by them: GETs are answered after
    both, and SIGTERM still stops it."""
    def ignore():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

    responder = row.start(preexec_fn=ignore)
    row.get_beside()
    for number in (signal.SIGINT, signal.SIGHUP):
        responder.process.send_signal(number)
        time.sleep(0.3)
        require(responder.process.poll() is None, f"{signal.Signals(number).name} ended it: {responder.process.poll()}")
        row.get_beside()
    responder.process.send_signal(signal.SIGTERM)
    status = wait_exit(responder, 5)
    require(status == 0, f"SIGTERM after them: exit status {status}")


class SlowReader:
    """Reads one connection's answers at about rate bytes a second; once
    `after` bytes are in, sends `late` on it."""

    def __init__(self, connection, rate, late=b"", after=0):
        self.connection = connection
        self.rate = rate
        self.late = late
        self.after = after

    def answers(self, ids, seconds):
        chunks = []
        started = time.monotonic()
        received = 0
        while time.monotonic() - started < seconds:
            try:
                chunk = self.connection.recv(16384)
            except socket.timeout:
                break
            if not chunk:
                break
            chunks.append(chunk)
            received += len(chunk)
            if self.late and received >= self.after:
                self.connection.sendall(self.late)
                self.late = b""
            ahead = received / self.rate - (time.monotonic() - started)
            if ahead > 0:
                time.sleep(ahead)
        data = b"".join(chunks)

        class Replay:
            def __init__(self, data):
                self.data = data

            def recv(self, count):
                taken, self.data = self.data[:count], self.data[count:]
                return taken

            def settimeout(self, _):
                pass

        return read_answers(Replay(data), ids), time.monotonic() - started


def sigterm_slow_reader(row):
    """A page of about 5.6 MB read at 1.6 MB/s, SIGTERM right after its
    request is sent, with and without KEEP_CONN: the answer comes whole,
    byte for byte, however long past the 2 s grace its output takes, and the
    process exits 0 once it is out."""
    for flags in (0, KEEP_CONN):
        responder = row.start()
        connection = responder.connect(receive_buffer=16384)
        connection.settimeout(ANSWER_TIMEOUT)
        try:
            params = big_page_params(flags)
            connection.sendall(request_bytes(params, flags=flags))
            time.sleep(0.2)  # it runs, and its answer waits in the queue
            responder.process.send_signal(signal.SIGTERM)
            answers, took = SlowReader(connection, 1_600_000).answers([1], ANSWER_TIMEOUT)
            connection.close()  # as a web server does: the process's close lingers until the peer's
            check_as_cgi(row.program, f"the page read slowly after SIGTERM (flags {flags})", params, b"", answers[1])
            status = wait_exit(responder, 5)
            require(status == 0, f"exit status {status}")
            row.note(f"flags {flags}: read whole in {took:.1f} s")
        finally:
            connection.close()


def no_reset_after_end(row):
    """TCP, no KEEP_CONN: a page of about 5.6 MB read slowly, the peer
    sending one more record (a GET_VALUES) after the request's end, once it
    has read 4.5 MB: by then the process has handed the system the whole
    answer and ended its sending side. Three times in three, the answer arrives whole, with its
    END_REQUEST: what the peer sent late is read and dropped, so the close
    resets nothing."""
    responder = row.start(tcp=True)
    late = record(GET_VALUES, 0, pair(b"FCGI_MAX_CONNS", b""))
    for attempt in range(3):
        connection = responder.connect(receive_buffer=65536)
        connection.settimeout(ANSWER_TIMEOUT)
        try:
            params = big_page_params(attempt)
            connection.sendall(request_bytes(params))
            answers, _ = SlowReader(connection, 4_000_000, late, 4_500_000).answers([1], ANSWER_TIMEOUT)
            check_as_cgi(row.program, f"attempt {attempt + 1}", params, b"", answers[1])
        except ConnectionResetError as error:
            raise TestFailure(f"attempt {attempt + 1}: reset: {error!r}")
        finally:
            connection.close()


def half_records_held(row):
    """1,000 connections, each sent half a record, then in one large read
    the rest of it, one whole record and half of a third (records of 65,535
    bytes for no open request, which nothing holds): each holds the record
    half in at most, within its room of 65,798 bytes, not what the reads
    brought. A GET beside is answered; then each connection's record
    completes, a request follows, and a few are answered byte for byte."""
    raise_descriptor_limit(4096)
    responder = row.start()
    row.get_beside()
    before = row.resident()
    unowned = record(STDIN, 7, b"u" * 65535)
    records = unowned * 3
    cut1, cut2 = 40000, 2 * len(unowned) + 40000
    connections = []
    try:
        for _ in range(1000):
            connection = responder.connect()
            connection.settimeout(ANSWER_TIMEOUT)
            connection.sendall(records[:cut1])
            connections.append(connection)
        time.sleep(0.3)
        for connection in connections:
            connection.sendall(records[cut1:cut2])
        time.sleep(0.5)
        per = (row.resident() - before) * 1024 // len(connections)
        row.note(f"{per} bytes resident a connection with half a record in")
        row.expect_memory(per <= 80_000, f"{per} bytes a connection with half a record in, past 80,000")
        row.gets_beside(1)
        for i, connection in enumerate(connections):
            connection.sendall(records[cut2:] + request_bytes(beside_params(i % 8)))
        for i in (0, 499, 999):
            check_as_cgi(row.program, f"connection {i} after its records", beside_params(i % 8), b"",
                         read_answers(connections[i], [1], ANSWER_TIMEOUT)[1])
    finally:
        for connection in connections:
            connection.close()


def stalled_uploads_beside_gets(row):
    """1,000 uploads that stall at 100,000 bytes of their 200,000-byte
    bodies, 100 MB in all, past the 64 MiB memory bound: the bodies that
    wait move to their files, and 2,000 GETs beside are every one answered
    byte for byte. Then a few uploads complete, each answered whole."""
    raise_descriptor_limit(4096)
    responder = row.start()
    uploads = []
    try:
        for i in range(1000):
            connection = responder.connect()
            connection.settimeout(ANSWER_TIMEOUT)
            body = form_body(200000, i)
            params = json_form_post(body, i)
            connection.sendall(head_bytes(params) + stdin_records(body[:100000]))
            uploads.append((connection, params, body))
        time.sleep(0.5)
        row.note(f"resident {row.resident()} KiB with 1,000 uploads stalled")
        for _ in range(2000):
            row.get_beside()
        for i in (0, 500, 999):
            connection, params, body = uploads[i]
            connection.sendall(stdin_records(body[100000:]) + record(STDIN, 1))
            check_as_cgi(row.program, f"upload {i} completed", params, body,
                         read_answers(connection, [1], ANSWER_TIMEOUT)[1])
    finally:
        for connection, _, _ in uploads:
            connection.close()


def no_body_file(row):
    """No body file can be had (its folder does not exist): a 32 MiB body
    is held in memory and answered byte for byte, the process at most
    72 MiB resident at its peak (the body as it came, and as the run reads
    it); the CPU it spent is printed."""
    responder = row.start(environment={"ENVPAGE_FASTCGI_BODY_DIR": os.path.join(row.body_dir, "missing")})
    body = b"q=" + b"x" * ((32 << 20) - 2)
    params = [(b"QUERY_STRING", b"big=1")] + form_post(body)
    started = cpu_seconds(responder.process.pid)
    check_as_cgi(row.program, "a 32 MiB body without a file", params, body, ask_whole(responder, params, body))
    row.note(f"{cpu_seconds(responder.process.pid) - started:.2f} s of CPU for the 32 MiB body")
    peak = status_kib(responder.process.pid, "VmHWM")
    row.note(f"resident at its peak {peak} KiB")
    # The body twice at most: as it came, and as the run reads it whole (as
    # the CGI program does), not its copies as it grew.
    row.expect_memory(peak <= 72 << 10, f"resident {peak} KiB at its peak for a 32 MiB body")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def supervisor_stop(row):
    """Two workers, a request stalled mid-body in one, SIGTERM to the
    supervisor: over the next 1 s it takes under 0.1 s of CPU, and it exits
    0 within 4 s."""
    responder = row.start({"ENVPAGE_FASTCGI_WORKERS": "2"})
    supervisor = responder.process.pid
    workers = []
    deadline = time.monotonic() + 10
    while len(workers) < 2 and time.monotonic() < deadline:
        table = read_process_table()
        workers = [(pid, started) for pid, (parent, started) in table.items() if parent == supervisor]
        time.sleep(0.05)
    require(len(workers) == 2, f"{len(workers)} workers within 10 s")
    stalled = StalledPost(responder, 1, size=100000, upto=50000)
    try:
        require(stalled.sent.wait(5), "the first half of the body was not taken")
        time.sleep(0.3)
        responder.process.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        before = cpu_seconds(supervisor)
        time.sleep(1)
        spent = cpu_seconds(supervisor) - before if responder.process.poll() is None else 0.0
        try:
            status = responder.process.wait(max(0.1, signalled + 4 - time.monotonic()))
        except subprocess.TimeoutExpired:
            status = None
        row.note(f"supervisor: {spent:.2f} s of CPU in the 1 s after SIGTERM, exit {status}")
        require(spent < 0.1, f"the supervisor took {spent:.2f} s of CPU in the 1 s after SIGTERM")
        require(status == 0, "still running 4 s after SIGTERM" if status is None else f"exit status {status}")
    finally:
        stalled.close()
        stop_leftovers(workers, grace=2)


ROWS = [
    stalled_mid_body,
    stalled_many,
    trickling,
    slow_upload,
    answers_never_read,
    past_the_process_bound,
    output_never_taken,
    output_past_the_process_bound,
    sigterm_with_stalled_peers,
    sigterm_at_start,
    stop_signals_with_backlog,
    ignored_sigint_stays_ignored,
    sigterm_slow_reader,
    no_reset_after_end,
    half_records_held,
    stalled_uploads_beside_gets,
    no_body_file,
    idle_wake_ups,
    descriptor_limit,
    supervisor_stop,
]


def row_case(act):
    """A case of the row act: the row's one line printed; what it found on
    the way, a slow GET beside among it, fails it."""
    def case(args):
        with tempfile.TemporaryDirectory(prefix="envpage-peers-") as body_dir:
            row = Row(args.program, body_dir)
            failure = None
            try:
                act(row)
            except Skip:
                raise
            except (TestFailure, OSError, subprocess.SubprocessError) as error:
                failure = repr(error)
            finally:
                try:
                    statuses = row.stop()
                    if failure is None and any(status != 0 for status in statuses):
                        failure = f"exit statuses {statuses} on SIGTERM"
                except TestFailure as error:
                    failure = failure or str(error)
            found = row.slow + row.failures + ([failure] if failure else [])
            require(not found, f"{'; '.join(found)} | {row.summary()}")
            print(f"ok   {act.__name__}: {row.summary()}", flush=True)
    return case


CASES = [(act.__name__, row_case(act)) for act in ROWS]


if __name__ == "__main__":
    sys.exit(run_cases(CASES, add_program_arguments, apply_program_arguments, limit=170))
