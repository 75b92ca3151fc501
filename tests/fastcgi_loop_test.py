"""The FastCGI responder's event loop with no web server: many requests
interleaved on one connection, many connections on one process, peers that
send slowly or stop reading, and what the process holds meanwhile.

Usage: fastcgi_loop_test.py --list | --case NAME --program PATH [--memory-unbounded]"""

import struct
import sys
import threading
import time

from failure import TestFailure, require, require_memory
from fastcgi_records import (ABORT_REQUEST, BEGIN_REQUEST, KEEP_CONN, PARAMS, RESPONDER, STDIN, Reader, pair,
                             read_answers, record, request_bytes)
from pages import as_cgi, form_post
from processes import open_sockets, raise_descriptor_limit, status_kib
from responder import Responder
from runner import add_program_arguments, apply_program_arguments, run_cases

# The bounds docs/fastcgi.md gives, as far as these tests hold the process to them.
HELD_BOUND = 64 << 20          # params and bodies held while their requests wait
IDLE_CONNECTION_BYTES = 4096   # what an idle connection may cost the process, at most


def interleaved_requests_on_one_connection(args):
    """100 requests at once on one connection, their records interleaved:
    GETs, form POSTs, malformed escapes and aborts among them. Each answer is
    its own, byte for byte what the CGI program writes for it."""
    program = args.program
    requests = {}  # id: (params, body, aborted)
    for i in range(1, 101):
        if i % 10 == 0:
            params, body = [(b"QUERY_STRING", b"q=%%zz&i=%d" % i), (b"SCRIPT_NAME", b"/x")], b""
        elif i % 3 == 0:
            body = b"&".join(b"f%d=%d" % (k, i) for k in range(i * 20))
            params = form_post(body) + [(b"QUERY_STRING", b"i=%d" % i)]
        else:
            params, body = [(b"QUERY_STRING", b"i=%d" % i), (b"HTTP_COOKIE", b"c=%d" % i)], b""
        requests[i] = (params, body, i % 7 == 0)
    # Each request's records, cut small, then dealt out one from each in turn.
    queues = []
    for i, (params, body, aborted) in requests.items():
        stream = b"".join(pair(name, value) for name, value in params)
        records = [record(BEGIN_REQUEST, i, struct.pack(">HB5x", RESPONDER, KEEP_CONN))]
        records += [record(PARAMS, i, stream[k:k + 50]) for k in range(0, len(stream), 50)] + [record(PARAMS, i)]
        records += [record(STDIN, i, body[k:k + 1000]) for k in range(0, len(body), 1000)]
        records.append(record(ABORT_REQUEST, i) if aborted else record(STDIN, i))
        queues.append(records)
    interleaved = []
    while any(queues):
        for records in queues:
            if records:
                interleaved.append(records.pop(0))
    responder = Responder(program)
    try:
        with responder.connect() as connection:
            sender = threading.Thread(target=connection.sendall, args=(b"".join(interleaved),))
            sender.start()
            answers = read_answers(connection, requests)
            sender.join(20)
        for i, (params, body, aborted) in requests.items():
            out, err, status, _ = answers[i]
            if aborted:
                require((out, status) == (b"", 0), f"request {i}, aborted: {len(out)} bytes, app status {status}")
                continue
            want, want_status = as_cgi(program, params, body)
            require(out == want, f"request {i}: {len(out)} bytes, not the CGI program's {len(want)}")
            require(status == want_status, f"request {i}: app status {status}, not {want_status}")
            require(err == as_cgi.stderr, f"request {i}: FCGI_STDERR {err!r}, not {as_cgi.stderr!r}")
    finally:
        require(responder.stop() == 0, "the responder did not exit 0 on SIGTERM")


def idle_connections_cost_little(args):
    """1,000 idle connections on one process: each costs its record and
    nothing more, and a request on another is answered at once."""
    program = args.program
    raise_descriptor_limit(4096)
    responder = Responder(program)
    idle = []
    try:
        responder.ask([(b"QUERY_STRING", b"a=1")])
        before = status_kib(responder.process.pid, "VmRSS")
        for _ in range(1000):
            idle.append(responder.connect())
        # Each is taken: a GET_VALUES on the last is answered after them.
        idle[-1].sendall(record(9, 0, pair(b"FCGI_MAX_CONNS", b"")))
        require(Reader(idle[-1]).next()[0] == 10, "GET_VALUES on the 1,000th connection went unanswered")
        started = time.monotonic()
        got, status = responder.ask([(b"QUERY_STRING", b"b=2")])
        waited = time.monotonic() - started
        require(status == 0 and b"QUERY_STRING=b=2<br>" in got, "a request beside 1,000 idle connections")
        after = status_kib(responder.process.pid, "VmRSS")
        print(f"     resident: {before} KiB, {after} KiB with 1,000 idle connections "
              f"({(after - before) * 1024 // 1000} bytes each); a request beside them {waited * 1000:.1f} ms")
        require_memory((after - before) * 1024 <= 1000 * IDLE_CONNECTION_BYTES,
              f"1,000 idle connections took {after - before} KiB")
    finally:
        for connection in idle:
            connection.close()
        require(responder.stop() == 0, "the responder did not exit 0 on SIGTERM")


def past_its_connection_bound_a_process_leaves_the_rest(args):
    """Two processes on one listener, 1,100 connections: neither takes more
    than its 1,024, and a request past them all is answered."""
    program = args.program
    raise_descriptor_limit(4096)
    responder = Responder(program, keep_listener=True)
    second = None
    connections = []
    try:
        def open_more(count):
            for _ in range(count):
                connection = responder.connect()
                connection.sendall(record(9, 0, pair(b"FCGI_MAX_CONNS", b"")))
                require(Reader(connection).next()[0] == 10, "a GET_VALUES went unanswered")
                connections.append(connection)
        open_more(1024)  # the first process alone: it takes them all
        second = responder.start_another()
        open_more(76)
        counts = [open_sockets(responder.process.pid) - 1, open_sockets(second.pid) - 1]  # less the listener
        print(f"     1,100 connections: {counts[0]} on the first process, {counts[1]} on the second")
        require(counts == [1024, 76], f"connections per process {counts}, not [1024, 76]")
        got, status = responder.ask([(b"QUERY_STRING", b"past=1")])
        require(status == 0 and b"past=1<br>" in got, "the request past 1,100 connections")
    finally:
        for connection in connections:
            connection.close()
        if second is not None:
            second.terminate()
            require(second.wait(20) == 0, "the second process did not exit 0 on SIGTERM")
        require(responder.stop() == 0, "the responder did not exit 0 on SIGTERM")


def slow_body_client(responder, results, index, stop):
    """A POST of 16 MiB sent one 65,535-byte record every 10 ms, until done
    or told to stop."""
    body_size = 16 << 20
    params = [(b"REQUEST_METHOD", b"POST"), (b"CONTENT_TYPE", b"application/octet-stream"),
              (b"CONTENT_LENGTH", str(body_size).encode()), (b"QUERY_STRING", b"client=%d" % index)]
    try:
        with responder.connect() as connection:
            connection.sendall(request_bytes(params)[:-8])  # all but the end of the (empty) body
            chunk = record(STDIN, 1, b"b" * 65535)
            sent = 0
            while sent < body_size and not stop.is_set():
                connection.sendall(chunk)
                sent += 65535
                time.sleep(0.01)
            if sent >= body_size:
                connection.sendall(record(STDIN, 1))
                out, status = Reader(connection).response()
                results[index] = status == 0 and b"client=%d<br>" % index in out
    except (OSError, TestFailure):
        results[index] = False


def slow_large_bodies_stay_within_the_bound(args):
    """64 clients, each sending a 16 MiB body one 64 KiB record every 10 ms:
    the process holds at most the held bound in memory, the rest of each
    body in its file; after 6 s the clients go away and the process answers
    the next request."""
    program = args.program
    responder = Responder(program)
    stop = threading.Event()
    results = {}
    try:
        responder.ask([(b"QUERY_STRING", b"a=1")])
        clients = [threading.Thread(target=slow_body_client, args=(responder, results, i, stop)) for i in range(64)]
        for client in clients:
            client.start()
        peak = 0
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            peak = max(peak, status_kib(responder.process.pid, "VmRSS"))
            time.sleep(0.05)
        stop.set()
        for client in clients:
            client.join(30)
        high_water = status_kib(responder.process.pid, "VmHWM")
        done = sum(1 for ok in results.values() if ok)
        print(f"     resident at most {peak} KiB (high-water mark {high_water} KiB) under 64 slow 16 MiB bodies; "
              f"{done} answered within 6 s")
        # The held bound (each body's first 1 MiB, the rest in files); the
        # body of the request running, read whole as a CGI run reads it (16
        # MiB, 24 MiB while it is read); each connection's record half in
        # (64 KiB each) and the rest of the program.
        bound_kib = (HELD_BOUND + (24 << 20) + 64 * (64 << 10) + (8 << 20)) // 1024
        require_memory(high_water <= bound_kib, f"high-water mark {high_water} KiB, over {bound_kib} KiB")
        got, status = responder.ask([(b"QUERY_STRING", b"after=1")])
        require(status == 0 and b"after=1<br>" in got, "the request after the slow clients")
    finally:
        stop.set()
        require(responder.stop() == 0, "the responder did not exit 0 on SIGTERM")


def a_peer_that_stops_reading_holds_nothing_else(args):
    """A peer asks for a page of several MiB and reads none of it: the other
    connections are answered meanwhile."""
    program = args.program
    big = [(b"HTTP_X_%d" % i, b"<&>" * 20000) for i in range(12)]  # a page of about 3 MB
    responder = Responder(program)
    try:
        stalled = responder.connect(receive_buffer=4096)
        stalled.sendall(request_bytes(big))
        time.sleep(0.3)
        started = time.monotonic()
        for i in range(20):
            got, status = responder.ask([(b"QUERY_STRING", b"i=%d" % i)])
            require(status == 0 and b"QUERY_STRING=i=%d<br>" % i in got, f"request {i} beside the stalled peer")
        took = time.monotonic() - started
        print(f"     20 requests beside a peer that reads nothing: {took * 1000:.0f} ms")
        # It still gets its page whole once it reads.
        out, status = Reader(stalled).response()
        want, _ = as_cgi(program, big)
        require(out == want, f"the stalled peer's page: {len(out)} bytes, not {len(want)}")
        stalled.close()
    finally:
        require(responder.stop() == 0, "the responder did not exit 0 on SIGTERM")


CASES = [(procedure.__name__, procedure) for procedure in (
    interleaved_requests_on_one_connection,
    idle_connections_cost_little,
    past_its_connection_bound_a_process_leaves_the_rest,
    slow_large_bodies_stay_within_the_bound,
    a_peer_that_stops_reading_holds_nothing_else)]


if __name__ == "__main__":
    sys.exit(run_cases(CASES, add_program_arguments, apply_program_arguments, limit=110))
