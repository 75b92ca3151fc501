#!/usr/bin/env python3
"""The program as a FastCGI responder under real web servers: the requests
of the CGI server tests, two requests on one kept client connection (and,
where the server keeps it, on one kept FastCGI connection), clients that go
away in the middle of their bodies, and what the server passes as
FCGI_PARAMS beside what it passes to the program run as CGI. Under nginx
also an upstream of three responders, one stopped during a load. Under
Caddy (over TCP and over a Unix socket) and cgi-fcgi (a CGI program under
lighttpd that relays to the responders over TCP) also pages over 200 KiB,
chunked request bodies and a mixed load, every answer compared byte for
byte with what the program writes as CGI and every cut page and 502
counted: any one fails the test. Under Caddy also a responder of a pool
stopped by SIGTERM under load, with no request lost.

usage: fastcgi_test.py --list | --case SERVER --program build/envpage --deploy deploy --admin ADDRESS
SERVER is one of nginx, lighttpd, apache2-fcgid, apache2-proxy-fcgi, nginx-failover,
caddy-tcp, caddy-unix, cgi-fcgi-tcp."""

import dataclasses
import os
import signal
import socket
import sys
import threading
import time

from apache2 import FASTCGI_MODULES, start_apache2_fastcgi
from caddy import start_caddy
from cgi_fcgi import start_cgi_fcgi
from cgi_servers import start_cgi_server
from failure import TestFailure, require
from fastcgi_records import RECORD_NAMES, decode_pairs
from fcgi_relay import FastcgiRelay, Record
from http_cases import CASES, FORM, ask, check_head, check_page, check_status, make_form_body
from http_client import Connection, send_request
from installed import SERVER_ENVIRONMENT, find_program, user_option
from lighttpd import start_lighttpd
from load import LARGE_HEADER, LARGE_PAGE, large_query, load_arguments, run_compared_load
from nginx import start_nginx_fastcgi
from pages import (INVALID_ARGUMENT, check_failure_logged, check_same_as_cgi, expected_error_page, failure_kind,
                   listed_page)
from processes import alive, become_subreaper, is_running, read_chars, read_process_table, wait_for_exit
from responder import Responder
from runner import add_server_arguments, run_cases, run_steps
from server import Server
from site_folder import make_private_folder, read_deploy_snippet, serving_site, tail_of, write_file
from spawn_fcgi import SPAWNED_PROCESSES, start_spawn_fcgi, start_spawn_fcgi_on_port


# The hosts that also get the pages over 200 KiB, the chunked bodies and
# the mixed load, every cut page and 502 counted.
COUNTED_HOSTS = ["caddy-tcp", "caddy-unix", "cgi-fcgi-tcp"]
FASTCGI_SERVERS = ["nginx", "lighttpd", "apache2-fcgid", "apache2-proxy-fcgi", "nginx-failover"] + COUNTED_HOSTS
# The CGI setup of the server tests each FastCGI setup is compared with
# (Caddy runs no CGI programs: lighttpd's mod_cgi stands for CGI there).
CGI_COUNTERPART = {"nginx": "nginx", "lighttpd": "lighttpd", "apache2-fcgid": "apache2-cgid",
                   "apache2-proxy-fcgi": "apache2-cgid", "cgi-fcgi-tcp": "lighttpd", "caddy-tcp": "lighttpd",
                   "caddy-unix": "lighttpd"}
def requests_of(events):
    """The requests on one relayed connection, in order: request id, the
    BEGIN_REQUEST flags, the params, and the position of each step."""
    found, open_requests = [], {}
    for position, event in enumerate(events):
        if not isinstance(event, Record):
            continue
        if event.sender == "server" and event.kind == 1:
            entry = {"id": event.request_id, "flags": event.content[2] if len(event.content) > 2 else None,
                     "params": b"", "begin": position, "end": None}
            open_requests[event.request_id] = entry
            found.append(entry)
        elif event.sender == "server" and event.kind == 4 and event.request_id in open_requests:
            open_requests[event.request_id]["params"] += event.content
        elif event.sender == "responder" and event.kind == 3 and event.request_id in open_requests:
            open_requests.pop(event.request_id)["end"] = position
    for entry in found:
        entry["pairs"] = decode_pairs(entry["params"]) or []
    return found


def describe_records(connections):
    """What the server sent, in words: record kinds, flags, padding, how
    params were cut, connections and requests."""
    kinds, flags, padded, split_pairs, requests, ids, ends = {}, set(), 0, 0, 0, set(), {"server": 0, "responder": 0}
    largest_params, alignments = 0, set()
    for events in connections:
        for entry in requests_of(events):
            requests += 1
            ids.add(entry["id"])
            flags.add(entry["flags"])
        params_so_far = {}
        first_end = next((event[1] for event in events if not isinstance(event, Record)), None)
        if first_end:
            ends[first_end] += 1
        for event in events:
            if not isinstance(event, Record):
                continue
            if event.sender != "server":
                continue
            kinds[RECORD_NAMES.get(event.kind, f"type {event.kind}")] = kinds.get(
                RECORD_NAMES.get(event.kind, f"type {event.kind}"), 0) + 1
            padded += event.padding > 0
            if event.padding:
                alignments.add((8 + event.length + event.padding) % 8)
            if event.kind == 4 and event.length:
                largest_params = max(largest_params, event.length)
                so_far = params_so_far.get(event.request_id, b"") + event.content
                params_so_far[event.request_id] = so_far
                split_pairs += decode_pairs(so_far) is None
    return (f"{len(connections)} connections, {requests} requests, request ids {sorted(ids)}, BEGIN_REQUEST flags"
            f" {sorted(flag for flag in flags if flag is not None)}; records sent: "
            + ", ".join(f"{count} {kind}" for kind, count in sorted(kinds.items()))
            + f"; {padded} with padding (record length with it modulo 8: {sorted(alignments)}); largest PARAMS record {largest_params} bytes; {split_pairs} PARAMS records"
              f" ending inside a name-value pair; connections ended by the server {ends['server']},"
              f" by the responder {ends['responder']}, still open {len(connections) - sum(ends.values())}")


# --- The servers ---

@dataclasses.dataclass
class Setup:
    server: Server
    responders: list = None   # spawn-fcgi's (pid, start time), when it started them
    relay: FastcgiRelay = None
    keeps_connections: bool = False  # the server keeps FastCGI connections for later requests


def start_nginx_setup(site, processes, deploy):
    run = make_private_folder(site, "fastcgi-run")
    workers = start_spawn_fcgi(site, processes, os.path.join(run, "fastcgi.socket"), SPAWNED_PROCESSES)
    relay = FastcgiRelay(os.path.join(run, "relay.socket"), os.path.join(run, "fastcgi.socket"))
    server = start_nginx_fastcgi(site, processes, deploy, [os.path.join(run, "relay.socket")])
    return Setup(server, workers, relay, keeps_connections=True)


def start_lighttpd_setup(site, processes, deploy):
    sockets = make_private_folder(site, "lighttpd-sockets")
    folder = make_private_folder(site, "lighttpd-fastcgi")
    write_file(os.path.join(folder, "lighttpd.conf"), read_deploy_snippet(
        deploy, "lighttpd-fastcgi.conf", [("/usr/lib/cgi-bin", site.cgi_bin), ("/run/lighttpd", sockets)]))
    server = start_lighttpd(site, processes, deploy, snippet_dir=folder, name="lighttpd-fastcgi")
    return Setup(dataclasses.replace(server, name="lighttpd (mod_fastcgi)", content_type_header=None, changes=[]))


def start_apache2_setup(site, processes, deploy, setup_name):
    """Apache httpd with mod_fcgid, or with mod_proxy_fcgi in front of four
    responders from spawn-fcgi through a relay."""
    setup = Setup(None)
    socket_path = None
    if setup_name == "apache2-proxy-fcgi":
        run = make_private_folder(site, "fastcgi-run")
        setup.responders = start_spawn_fcgi(site, processes, os.path.join(run, "fastcgi.socket"),
                                            SPAWNED_PROCESSES)
        setup.relay = FastcgiRelay(os.path.join(run, "relay.socket"), os.path.join(run, "fastcgi.socket"))
        socket_path = os.path.join(run, "relay.socket")
    setup.server = start_apache2_fastcgi(site, processes, deploy, setup_name, socket_path)
    return setup


def start_cgi_fcgi_setup(site, processes, deploy):
    """deploy/cgi-fcgi-envpage under lighttpd, relaying each request to the
    four responders that spawn-fcgi started on a port of 127.0.0.1."""
    port, workers = start_spawn_fcgi_on_port(site, processes, SPAWNED_PROCESSES)
    return Setup(start_cgi_fcgi(site, processes, deploy, port), workers)


def start_caddy_setup(site, processes, deploy, over):
    """Caddy with deploy/caddy-fastcgi.Caddyfile in front of four responders
    from spawn-fcgi, on a Unix socket (over="unix") or on a port of
    127.0.0.1 (over="tcp"). Caddy runs as the unprivileged user when the
    test runs as root, since it keeps the user it is started as; its home,
    data and configuration folders are the test's."""
    find_program(["caddy"], "CADDY", "caddy")  # skips before any responder is started
    if over == "tcp":
        responder_port, workers = start_spawn_fcgi_on_port(site, processes, SPAWNED_PROCESSES)
        upstream = f"127.0.0.1:{responder_port}"
    else:
        socket_path = os.path.join(make_private_folder(site, "fastcgi-run"), "fastcgi.socket")
        workers = start_spawn_fcgi(site, processes, socket_path, SPAWNED_PROCESSES)
        upstream = f"unix/{socket_path}"
    return Setup(start_caddy(site, processes, deploy, upstream, over), workers)


def start_setup(name, site, processes, deploy):
    if name == "caddy-tcp":
        return start_caddy_setup(site, processes, deploy, "tcp")
    if name == "caddy-unix":
        return start_caddy_setup(site, processes, deploy, "unix")
    if name == "cgi-fcgi-tcp":
        return start_cgi_fcgi_setup(site, processes, deploy)
    if name == "nginx":
        setup = start_nginx_setup(site, processes, deploy)
    elif name == "lighttpd":
        setup = start_lighttpd_setup(site, processes, deploy)
    elif name in FASTCGI_MODULES:
        setup = start_apache2_setup(site, processes, deploy, name)
    else:
        raise TestFailure(f"no FastCGI setup called {name}")
    # Each of them reads a chunked request body whole and passes its length
    # as CONTENT_LENGTH (for the chunked cases of the server tests).
    setup.server.buffers_chunked_body = True
    return setup


# --- What is asked and checked ---

def ask_cases(server, admin):
    """Every case asked, each failure counted by its kind; fails at the end
    when any did."""
    failed = {"cut": 0, "502": 0, "other": 0}
    first = None
    for case in CASES:
        response = None
        try:
            response = ask(server, case)
            check_status(server, case, response)
            check_head(server, response)
            check_page(server, case, response, admin)
        except (TestFailure, OSError) as failure:
            kind = failure_kind(failure, response)
            failed[kind] += 1
            head = response.head.decode("latin-1") if response else "(none)"
            message = f"{case.name}: {kind}: {type(failure).__name__}: {failure}"
            print(f"FAIL {message}\n--- response head ---\n{head}")
            first = first or message
            continue
        print(f"ok   {case.name}: HTTP {response.status} {response.reason}, {len(response.body)} bytes framed by"
              f" {response.framing}, {response.header_names('Content-Type')[0]}")
    if first:
        raise TestFailure(f"{sum(failed.values())} of {len(CASES)} cases failed ({failed['cut']} cut,"
                          f" {failed['502']} 502s, {failed['other']} other); the first: {first}")


def check_kept_client_connection(setup):
    """Two requests on one client connection, the first with a cookie: the
    second page is its own and shows nothing of the first. Where the server
    keeps FastCGI connections, both must have gone over one of them, the
    second begun after the first ended, the connection left open between."""
    secret = "session=first-request-only-4711"
    connection = Connection(setup.server.port, timeout=30)
    try:
        first = connection.request("GET", "/cgi-bin/envpage?kept=1", [("Cookie", secret)], close=False)
        require(connection.open, "the server closed the client connection after the first request")
        second = connection.request("GET", "/cgi-bin/envpage?kept=2", close=False)
    finally:
        connection.close()
    first_page, second_page = listed_page(first, "first request"), listed_page(second, "second request")
    require(first_page.value("HTTP_COOKIE") == secret, f"the first page lists HTTP_COOKIE "
            f"{first_page.value('HTTP_COOKIE')!r}")
    require(first_page.value("QUERY_STRING") == "kept=1" and second_page.value("QUERY_STRING") == "kept=2",
            "a page of the kept connection is not its own request's")
    require(second_page.value("HTTP_COOKIE") is None and b"first-request-only" not in second.body,
            "the second page shows the first request's cookie")
    print("ok   two requests on one kept client connection: each page its own, the second without the first's cookie")
    if not setup.keeps_connections:
        return
    for events in setup.relay.snapshot():
        requests = requests_of(events)
        queries = [dict(entry["pairs"]).get("QUERY_STRING") for entry in requests]
        if "kept=1" not in queries or "kept=2" not in queries:
            continue
        one, two = requests[queries.index("kept=1")], requests[queries.index("kept=2")]
        ends = [position for position, event in enumerate(events) if not isinstance(event, Record)]
        require(one["flags"] is not None and one["flags"] & 1 and two["flags"] & 1,
                f"BEGIN_REQUEST flags {one['flags']} and {two['flags']}: FCGI_KEEP_CONN not asked")
        require(one["end"] is not None and two["end"] is not None, "a request on the kept connection never ended")
        require(one["end"] < two["begin"], "the second request began before the first ended")
        require(not any(one["end"] < end < two["end"] for end in ends),
                "the connection was ended between the two requests")
        print(f"ok   both went over one kept FastCGI connection (FCGI_KEEP_CONN set; request ids {one['id']} and"
              f" {two['id']}; END_REQUEST of the first before BEGIN_REQUEST of the second; still open after)")
        return
    raise TestFailure("the two requests did not go over one FastCGI connection")


def ask_at_once(server, count, timeout):
    """count GETs at the same time, each checked to be its own page."""
    failures = []

    def one(i):
        try:
            response = send_request(server.port, "GET", f"/cgi-bin/envpage?after={i}", timeout=timeout)
            page = listed_page(response, f"request {i}")
            require(page.value("QUERY_STRING") == f"after={i}", f"request {i} got another page")
        except (TestFailure, OSError) as error:
            failures.append(f"request {i}: {type(error).__name__}: {error}")

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout + 5)
    require(not failures, "; ".join(failures[:4]))


def check_client_gone_mid_body(setup):
    """Clients that send half a form body and go away, more of them than
    there are responders: afterwards the server and the responders still
    answer as many requests at once as there are responders."""
    times = SPAWNED_PROCESSES + 2
    for i in range(times):
        sock = socket.create_connection(("127.0.0.1", setup.server.port), timeout=10)
        head = (f"POST /cgi-bin/envpage?cut={i} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {FORM}\r\n"
                f"Content-Length: {1 << 20}\r\n\r\n").encode()
        sock.sendall(head + b"a=" + b"x" * 65534)
        time.sleep(0.3)
        sock.close()
    ask_at_once(setup.server, SPAWNED_PROCESSES, timeout=20)
    if setup.responders:
        require(len(alive(setup.responders)) == len(setup.responders),
                f"{len(setup.responders) - len(alive(setup.responders))} responders ended")
    print(f"ok   {times} clients gone after 64 KiB of a 1 MiB form body: then {SPAWNED_PROCESSES} requests at once"
          " answered, each its own page" + (", every responder still running" if setup.responders else ""))


def check_stalled_client(site, processes, deploy, over, stall=5.0, bound=1.0):
    """One client sends the head of a 2 MiB form POST and 1.2 MB of its
    body, then nothing for stall seconds (its connection open): a GET from
    another client meanwhile is answered within bound, byte for byte the
    program's CGI page. A Caddy of its own in front of one responder, so
    that the GET goes to the process the stalled body went to."""
    if over == "tcp":
        port, workers = start_spawn_fcgi_on_port(site, processes, 1)
        upstream = f"127.0.0.1:{port}"
    else:
        socket_path = os.path.join(make_private_folder(site, "fastcgi-run-single"), "fastcgi.socket")
        workers = start_spawn_fcgi(site, processes, socket_path, 1)
        upstream = f"unix/{socket_path}"
    server = start_caddy(site, processes, deploy, upstream, over, name=f"caddy-{over}-single")
    stalled = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    head = (f"POST /cgi-bin/envpage?stalled=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {FORM}\r\n"
            f"Content-Length: {2 << 20}\r\n\r\n").encode()
    stalled.sendall(head + b"a=" + b"x" * 1_199_998)
    stalled_at = time.monotonic()
    # Closed on time whatever the GETs wait for: the stall lasts stall seconds.
    ender = threading.Timer(stall, stalled.close)
    ender.start()
    latencies, failures = [], []
    try:
        time.sleep(0.5)  # the body is through Caddy and with the responder
        while time.monotonic() < stalled_at + stall - 1.5:
            started = time.monotonic()
            try:
                connection = Connection(server.port, timeout=stall + 3)
                try:
                    response = connection.request("GET", f"/cgi-bin/envpage?beside={len(latencies)}")
                finally:
                    connection.close()
                page = check_same_as_cgi(site.program, response)
                require(page.value("QUERY_STRING") == f"beside={len(latencies)}", "a GET got another page")
            except (TestFailure, OSError) as error:
                failures.append(f"GET {len(latencies)}: {type(error).__name__}: {error}")
            latencies.append(time.monotonic() - started)
            time.sleep(0.1)
    finally:
        ender.join(stall + 1)
    require(len(alive(workers)) == 1, "the responder behind the stalled client ended")
    slowest = max(latencies)
    summary = (f"{len(latencies)} GETs beside a client stalled {stall:.0f} s after 1.2 MB of a 2 MiB body: "
               f"slowest {slowest * 1000:.0f} ms")
    require(not failures, f"{summary}; " + "; ".join(failures[:3]))
    require(slowest <= bound, f"{summary}, over {bound:.0f} s")
    print(f"ok   {summary}, each the program's CGI page")


def check_stopped_under_load(site, processes, deploy, over, rounds=5):
    """rounds times a responder stopped under load, each round with a pool
    and a Caddy of its own: a stop catches a connection taken and not yet
    written to only now and then, so one round alone would pass a loop
    that drops it more often than not."""
    failed = []
    for round_number in range(1, rounds + 1):
        try:
            stop_responder_under_load(site, processes, deploy, over, f"pool-{round_number}")
        except TestFailure as failure:
            print(f"FAIL round {round_number} of {rounds}: {failure}")
            failed.append(round_number)
    require(not failed, f"rounds {failed} of {rounds} failed")


def stop_responder_under_load(site, processes, deploy, over, name, requests=3000, concurrency=16,
                              stop_after=1000):
    """A Caddy on one thread (GOMAXPROCS=1, as on a host of one processor)
    in front of four spawn-fcgi responders on one listener; requests GETs,
    concurrency at a time on kept client connections, each page checked
    whole and for its own query. After stop_after answers the responder
    that read the most over the last stop_after / 2 gets SIGTERM (the
    kernel hands most connections to whichever process waits first, so
    that one holds the connections just taken). It must exit 0 and no GET
    may fail: the others still accept on the same listener, so Caddy never
    sees a refused connect. On one thread Caddy often connects and gets to
    its first record only after other requests' work, so the stop finds a
    connection taken that has sent nothing yet."""
    if over == "tcp":
        port, workers = start_spawn_fcgi_on_port(site, processes, SPAWNED_PROCESSES)
        upstream = f"127.0.0.1:{port}"
    else:
        socket_path = os.path.join(make_private_folder(site, f"fastcgi-run-{name}"), "fastcgi.socket")
        workers = start_spawn_fcgi(site, processes, socket_path, SPAWNED_PROCESSES)
        upstream = f"unix/{socket_path}"
    server = start_caddy(site, processes, deploy, upstream, over, name=f"caddy-{over}-{name}",
                         env={"GOMAXPROCS": "1"})
    counted = Counted(f"GETs while a responder is stopped by SIGTERM ({name})")
    kept = threading.local()  # each load thread's client connection
    stop = {}

    def ask_one(i):
        if getattr(kept, "connection", None) is None or not kept.connection.open:
            kept.connection = Connection(server.port, timeout=30)
        try:
            return kept.connection.request("GET", f"/cgi-bin/envpage?stop-load={i}", close=False)
        except (TestFailure, OSError, ValueError):
            kept.connection.close()  # an answer cut short leaves the connection out of step
            raise

    def check_one(i, response):
        page = listed_page(response, f"GET {i}")
        require(page.value("QUERY_STRING") == f"stop-load={i}", f"GET {i} got the page of"
                f" {page.value('QUERY_STRING')!r}")
        require(page.value("REQUEST_URI") == f"/cgi-bin/envpage?stop-load={i}", f"GET {i}: REQUEST_URI")

    def wait_for_answers(count):
        while counted.asked < count and not stop.get("load done"):
            time.sleep(0.002)

    def stop_busiest():
        wait_for_answers(stop_after // 2)
        before = {pid: read_chars(pid) for pid, _ in workers}
        wait_for_answers(stop_after)
        stop["read"] = {pid: read_chars(pid) - before[pid] for pid, _ in workers}
        stop["worker"] = max(workers, key=lambda worker: stop["read"][worker[0]])
        if is_running(*stop["worker"]):
            os.kill(stop["worker"][0], signal.SIGTERM)
            sent = time.monotonic()
            stop["at"] = counted.asked
            stop["status"] = wait_for_exit(stop["worker"][0], 10)
            stop["took"] = time.monotonic() - sent

    stopper = threading.Thread(target=stop_busiest, daemon=True)
    began = time.monotonic()
    stopper.start()
    try:
        counted.run(requests, concurrency, ask_one, check_one)
    finally:
        stop["load done"] = True
        stopper.join(15)
    elapsed = time.monotonic() - began
    require("worker" in stop, "no responder was chosen to stop")
    pid, status = stop["worker"][0], stop.get("status")
    found = []  # every finding, so a failing round still says how the stop went
    try:
        counted.report(f", {concurrency} at a time in {elapsed:.1f} s; responder pid {pid} sent SIGTERM after"
                       f" {stop.get('at')} answers")
    except TestFailure as failure:
        found.append(str(failure))
    if "at" not in stop:
        found.append(f"responder pid {pid} had ended before the stop")
    elif stop["at"] >= requests:
        found.append("the load ended before the stop")
    elif status is None:
        found.append(f"responder pid {pid} was still running 10 s after SIGTERM")
    elif status != 0:
        found.append(f"responder pid {pid} exited {status} on SIGTERM")
    if stop["read"][pid] == 0:
        found.append(f"no responder read a request before the stop (bytes read: {stop['read']})")
    others = [worker for worker in workers if worker != stop["worker"]]
    if len(alive(others)) != len(others):
        found.append(f"{len(others) - len(alive(others))} of the other responders ended")
    require(not found, "; ".join(found))
    shares = ", ".join(f"{stop['read'][worker]}" for worker, _ in workers)
    print(f"ok   responder pid {pid} exited 0 {stop['took'] * 1000:.0f} ms after SIGTERM, the other {len(others)}"
          f" still running (bytes each read over the {stop_after - stop_after // 2} answers before the stop:"
          f" {shares})")


# --- FCGI_PARAMS beside the CGI environment ---

PROBE_HEADERS = [("User-Agent", "envpage-fastcgi-test/1"), ("Cookie", "probe=1"), ("X-Envpage-Probe", "a<b")]
# What the request itself decides: the same under FastCGI as under CGI
# (a GET's CONTENT_LENGTH and CONTENT_TYPE are the server's to choose, and
# SERVER_SOFTWARE names the modules loaded, which differ).
REQUEST_OWN = ["REQUEST_METHOD", "QUERY_STRING", "SCRIPT_NAME", "GATEWAY_INTERFACE",
               "HTTP_USER_AGENT", "HTTP_COOKIE", "HTTP_X_ENVPAGE_PROBE", "SERVER_PROTOCOL"]
POST_OWN = ["CONTENT_LENGTH", "CONTENT_TYPE"]


def normalised_listing(server, site, method):
    body = b"a=1&b=%41" if method == "POST" else b""
    headers = PROBE_HEADERS + ([("Content-Type", FORM)] if method == "POST" else [])
    response = send_request(server.port, method, "/cgi-bin/envpage?probe=1&x=%41", headers, body)
    page = listed_page(response, f"{method} under {server.name}")
    entries = []
    for name, value in page.entries:
        value = value.replace(site.root, "<site>").replace(str(server.port), "<port>")
        if name == "REMOTE_PORT":
            value = "<client port>"
        entries.append((name, value))
    return entries


def compare_with_cgi(setup_name, setup, site, processes, deploy):
    cgi = start_cgi_server(CGI_COUNTERPART[setup_name], site, processes, deploy)
    print(f"FCGI_PARAMS under {setup.server.name} beside the CGI environment under {cgi.name}"
          " (ports and the test folder replaced):")
    for method in ("GET", "POST"):
        fastcgi_entries = normalised_listing(setup.server, site, method)
        cgi_entries = normalised_listing(cgi, site, method)
        fastcgi_values, cgi_values = dict(fastcgi_entries), dict(cgi_entries)
        own = REQUEST_OWN + (POST_OWN if method == "POST" else [])
        for name in own:
            require(fastcgi_values.get(name) == cgi_values.get(name),
                    f"{method}: {name} is {fastcgi_values.get(name)!r} under FastCGI, {cgi_values.get(name)!r} as CGI")
        only_fastcgi = [f"{name}={value}" for name, value in fastcgi_entries if name not in cgi_values]
        only_cgi = [f"{name}={value}" for name, value in cgi_entries if name not in fastcgi_values]
        differing = [f"{name}: {fastcgi_values[name]!r} / {cgi_values[name]!r}" for name, _ in fastcgi_entries
                     if name in cgi_values and fastcgi_values[name] != cgi_values[name]]
        common = [name for name, _ in fastcgi_entries if name in cgi_values]
        common_cgi = [name for name, _ in cgi_entries if name in fastcgi_values]
        print(f"  {method}: {len(fastcgi_entries)} params, {len(cgi_entries)} CGI variables;"
              f" the request's own ({', '.join(own)}) the same")
        print(f"    only in FCGI_PARAMS: {'; '.join(only_fastcgi) or 'none'}")
        print(f"    only in the CGI environment: {'; '.join(only_cgi) or 'none'}")
        print(f"    different values (FastCGI / CGI): {'; '.join(differing) or 'none'}")
        print(f"    the shared names in the same order: {common == common_cgi}")
        print(f"    FCGI_PARAMS in order: {' '.join(name for name, _ in fastcgi_entries)}")


def show_params_order(setup, site, times=4):
    """Whether like requests get their params in the same order (Caddy
    keeps them in a Go map, whose order changes from one to the next)."""
    for method in ("GET", "POST"):
        orders = {tuple(name for name, _ in normalised_listing(setup.server, site, method)) for _ in range(times)}
        print(f"     {times} like {method}s under {setup.server.name}: the params in {len(orders)}"
              f" order{'' if len(orders) == 1 else 's'}")


# --- Answers counted: pages over 200 KiB, chunked bodies, a mixed load ---

class Counted:
    """Requests asked and checked, count at a time, each answer that fails
    sorted by failure_kind: cut, 502 or other."""

    def __init__(self, what):
        self.what = what
        self.lock = threading.Lock()
        self.asked = 0
        self.kinds = {"cut": 0, "502": 0, "other": 0}
        self.errors = []
        self.sizes = []

    def run(self, total, at_once, ask_one, check_one):
        """ask_one(i) returns the response, check_one(i, response) checks it."""
        next_index = [0]

        def work():
            while True:
                with self.lock:
                    i = next_index[0]
                    next_index[0] += 1
                if i >= total:
                    return
                response = None
                try:
                    response = ask_one(i)
                    check_one(i, response)
                    with self.lock:
                        self.sizes.append(len(response.body))
                except (TestFailure, OSError, ValueError) as error:
                    kind = failure_kind(error, response)
                    got = f"HTTP {response.status}, {len(response.body)} bytes: " if response else ""
                    with self.lock:
                        self.kinds[kind] += 1
                        if len(self.errors) < 5:
                            self.errors.append(f"{self.what} {i}: {kind}: {got}{type(error).__name__}:"
                                               f" {str(error)[:300]}")
                with self.lock:
                    self.asked += 1

        threads = [threading.Thread(target=work, daemon=True) for _ in range(at_once)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    def report(self, detail=""):
        failed = sum(self.kinds.values())
        sizes = f", {min(self.sizes)} to {max(self.sizes)} bytes" if self.sizes else ""
        print(f"{'ok  ' if not failed else 'FAIL'} {self.what}: {self.asked} asked{detail}, {self.asked - failed}"
              f" whole and right{sizes}; {self.kinds['cut']} cut, {self.kinds['502']} 502s,"
              f" {self.kinds['other']} other")
        for error in self.errors:
            print(f"     {error}")
        require(not failed, f"{self.what}: {self.kinds['cut']} cut, {self.kinds['502']} 502s,"
                f" {self.kinds['other']} other of {self.asked}")


def check_large_pages(setup, site, total=40, at_once=4):
    """GETs whose pages are over 200 KiB (a long query of & and a header of
    markup characters, each listed as a character reference), 4 at a time:
    every page whole, its own, and byte for byte the page the program
    writes as CGI for the variables it lists."""
    counted = Counted("pages over 200 KiB")

    def ask_one(i):
        return send_request(setup.server.port, "GET", f"/cgi-bin/envpage?{large_query(f'large-page={i}')}",
                            [LARGE_HEADER])

    def check_one(i, response):
        require(response.status == 200, f"HTTP {response.status} {response.reason}")
        page = check_same_as_cgi(site.program, response)
        require(page.value("QUERY_STRING") == large_query(f"large-page={i}"), "not its own page")
        require(page.value("HTTP_X_ENVPAGE_LARGE") == LARGE_HEADER[1], "the large header not listed whole")
        require(len(response.body) > LARGE_PAGE, f"a page of {len(response.body)} bytes")

    counted.run(total, at_once, ask_one, check_one)
    counted.report(f", {at_once} at a time")


def check_chunked_bodies(setup, site, admin, total=10):
    """What the server passes as CONTENT_LENGTH for a chunked body (a small
    chunked PUT, whose body the program never reads, lists it), then 1 MiB
    form bodies sent chunked in 64 KiB chunks: each answer the page for its
    body, or the 65003 error page where the server passes -1, whole."""
    server = setup.server

    def length_passed(size):
        if server.chunked_content_length is not None:
            return server.chunked_content_length
        return str(size) if server.buffers_chunked_body else server.get_content_length

    small = b"a=1&b=%41"
    put_failure = None
    try:
        response = send_request(server.port, "PUT", "/cgi-bin/envpage?chunked=put", [("Content-Type", FORM)],
                                chunks=[small[:4], small[4:]])
        passed = listed_page(response, "chunked PUT").value("CONTENT_LENGTH")
        require(passed == length_passed(len(small)), f"for a chunked body of {len(small)} bytes CONTENT_LENGTH is"
                f" {passed!r}, expected {length_passed(len(small))!r}")
        print(f"ok   a chunked body of {len(small)} bytes (PUT) reaches the program with CONTENT_LENGTH={passed}")
    except (TestFailure, OSError) as failure:
        put_failure = f"the chunked PUT: {type(failure).__name__}: {failure}"
        print(f"FAIL {put_failure}")
    body = make_form_body(1 << 20)
    chunks = [body[at:at + 65536] for at in range(0, len(body), 65536)]
    negative = (length_passed(len(body)) or "").startswith("-")
    error_page = expected_error_page(INVALID_ARGUMENT, admin)
    counted = Counted("chunked 1 MiB form POSTs")

    def ask_one(i):
        return send_request(server.port, "POST", f"/cgi-bin/envpage?chunked={i}", [("Content-Type", FORM)],
                            chunks=chunks)

    def check_one(i, response):
        if negative:
            require(response.status == 500, f"HTTP {response.status} {response.reason}, not the 65003 error page")
            require(response.body == error_page, f"not the 65003 error page: {response.body[:300]!r}")
            return
        page = check_same_as_cgi(site.program, response, body if server.buffers_chunked_body else b"")
        require(page.value("QUERY_STRING") == f"chunked={i}", "not its own page")
        require(page.value("CONTENT_LENGTH") == length_passed(len(body)),
                f"CONTENT_LENGTH {page.value('CONTENT_LENGTH')!r}, expected {length_passed(len(body))!r}")

    counted.run(total, 1, ask_one, check_one)
    counted.report(", one at a time, answered by " + ("the 65003 error page (CONTENT_LENGTH=-1)" if negative
                                                      else "the page"))
    require(not put_failure, put_failure)


def run_mixed_load(setup, site, admin, requests=1500, concurrency=16):
    """The checked load of tests/lib/load.py: GETs and form POSTs (bodies up
    to 64 KiB, some with malformed escapes), a tenth of them GETs with pages
    over 200 KiB, 16 at a time on kept client connections; each page over
    200 KiB also compared byte for byte with the program's as CGI."""
    args = load_arguments(requests, concurrency, 65536, admin, seed=20261224, large_share=0.1)
    run_compared_load(setup.server, site.program, args, f"{setup.server.name} + {SPAWNED_PROCESSES} responders",
                      f"over FastCGI under {setup.server.name}")
    if setup.responders:
        running = alive(setup.responders)
        require(len(running) == len(setup.responders),
                f"{len(setup.responders) - len(running)} of {len(setup.responders)} responders ended")


# --- nginx: an upstream of three responders, one stopped during a load ---

def run_failover(site, processes, deploy, requests=3000, concurrency=12, stop_after=1000):
    run = make_private_folder(site, "fastcgi-run")
    paths = [os.path.join(run, f"responder-{i}.socket") for i in range(3)]
    started = [start_on_socket(site, processes, path, f"responder-{i}") for i, path in enumerate(paths)]
    # No idle connections kept: a responder alone on its socket that one
    # held would keep every other request nginx sends that socket waiting
    # (docs/fastcgi.md, kept connections).
    server = start_nginx_fastcgi(site, processes, deploy, paths, keep_idle=False)
    read_before = {process.pid: read_chars(process.pid) for process in started}
    lock = threading.Lock()
    next_index, answered, failures = [0], [0], []
    stopping = started[1]
    stop_done = threading.Event()

    def work():
        connection = None
        while True:
            with lock:
                i = next_index[0]
                next_index[0] += 1
            if i >= requests:
                break
            query = f"id={i}&token={os.urandom(6).hex()}"
            try:
                if connection is None or not connection.open:
                    connection = Connection(server.port, timeout=30)
                response = connection.request("GET", f"/cgi-bin/envpage?{query}", close=False)
                page = listed_page(response, f"request {i}")
                require(page.value("QUERY_STRING") == query, f"request {i} got the page of"
                        f" {page.value('QUERY_STRING')!r}")
                require(page.value("REQUEST_URI") == f"/cgi-bin/envpage?{query}", f"request {i}: REQUEST_URI")
            except (TestFailure, OSError) as error:
                with lock:
                    failures.append(f"request {i} ({'after' if stop_done.is_set() else 'before'} the stop):"
                                    f" {type(error).__name__}: {error}")
                if connection is not None:
                    connection.close()
                connection = None
            with lock:
                answered[0] += 1
        if connection is not None:
            connection.close()

    threads = [threading.Thread(target=work, daemon=True) for _ in range(concurrency)]
    began = time.monotonic()
    for thread in threads:
        thread.start()
    while answered[0] < stop_after and any(thread.is_alive() for thread in threads):
        time.sleep(0.005)
    served = {process.pid: read_chars(process.pid) - read_before[process.pid] for process in started}
    stopping.send_signal(signal.SIGTERM)
    status = wait_for_exit(stopping.pid, 10)
    stop_done.set()
    stopped_at = answered[0]
    for thread in threads:
        thread.join(120)
    elapsed = time.monotonic() - began
    require(all(count > 0 for count in served.values()),
            f"not every responder read requests before the stop (bytes read: {served})")
    require(status == 0, f"the responder stopped by SIGTERM exited with {status}")
    require(not failures, f"{len(failures)} requests failed: " + "; ".join(failures[:5]))
    log = tail_of(os.path.join(site.root, "nginx-fastcgi.log"), 400)
    require(paths[1] in log, "nginx never found the stopped responder gone: the load did not try it")
    print(f"ok   nginx upstream of three responders: {requests} GETs, {concurrency} at a time, in {elapsed:.1f} s;"
          f" each responder read requests before responder 2 (pid {stopping.pid}) was stopped by SIGTERM after"
          f" {stopped_at} answers; it exited 0; nginx logged it gone and no GET failed, every page its own")
    for line in log.splitlines():
        if paths[1] in line:
            print(f"     nginx: {line.split('] ', 1)[-1][:200]}")
            break


def start_on_socket(site, processes, socket_path, name):
    """One responder on a Unix socket of its own, started here as
    spawn-fcgi starts one; returns its Popen."""
    responder = Responder(site.program, socket_path=socket_path, environment=SERVER_ENVIRONMENT,
                          log_path=os.path.join(site.root, f"{name}.log"), user=user_option())
    processes.responders.append((responder.process.pid, read_process_table()[responder.process.pid][1]))
    return responder.process


def serve(name, args):
    with serving_site(args.program) as (site, processes):
        if name == "nginx-failover":
            run_failover(site, processes, args.deploy)
            return
        setup = start_setup(name, site, processes, args.deploy)
        server = setup.server
        print(f"{server.name}: {server.software}, on 127.0.0.1:{server.port}")
        steps = [("the CGI tests' requests", lambda: ask_cases(server, args.admin)),
                 ("a kept client connection", lambda: check_kept_client_connection(setup)),
                 ("clients gone in the middle of their bodies", lambda: check_client_gone_mid_body(setup))]
        if name in COUNTED_HOSTS:
            if name.startswith("caddy-"):
                over = name.split("-", 1)[1]
                steps.append(("a stalled client beside a GET", lambda: check_stalled_client(
                    site, processes, args.deploy, over)))
                steps.append(("a responder stopped under load", lambda: check_stopped_under_load(
                    site, processes, args.deploy, over)))
            steps += [("pages over 200 KiB", lambda: check_large_pages(setup, site)),
                      ("chunked bodies", lambda: check_chunked_bodies(setup, site, args.admin)),
                      ("the mixed load", lambda: run_mixed_load(setup, site, args.admin))]
        steps.append(("FCGI_PARAMS beside CGI",
                      lambda: compare_with_cgi(name, setup, site, processes, args.deploy)))
        if name in COUNTED_HOSTS:
            steps.append(("the params' order", lambda: show_params_order(setup, site)))
        if name == "nginx":
            steps.append(("the failure's line in the error log",
                          lambda: check_failure_logged(processes, "nginx-fastcgi", server.port)))
        try:
            run_steps(steps)
        finally:
            if setup.relay:
                print(f"what {server.name} sent the responders: {describe_records(setup.relay.snapshot())}")


if __name__ == "__main__":
    sys.exit(run_cases([(name, lambda args, name=name: serve(name, args)) for name in FASTCGI_SERVERS],
                       add_server_arguments, lambda args: become_subreaper(), limit=240))
