"""A bounded, checked load on the program under a server: a fixed number of
requests, a fixed number at a time on keep-alive connections, GET and POST
mixed with bodies of every size up to a bound, some with malformed
escapes, a share of GETs with pages over 200 KiB and of form POSTs sent
chunked. Every answer must be complete and the right page for its own
request, or the exact error page; the figures are printed."""

import argparse
import dataclasses
import random
import threading
import time

from failure import TestFailure, require
from http_client import Connection
from pages import (FORM, INVALID_ARGUMENT, INVALID_URL_DATA, check_same_as_cgi, expected_error_page, failure_kind,
                   parse_environment_page)

PLAIN = "text/plain"

# A GET whose page is over 200 KiB within what every server tested takes:
# lighttpd refuses a request head over 64 KiB, and Caddy cuts a variable
# past 65,500 bytes. The program lists & < > " as character references of
# 4 to 6 bytes, and the query twice (QUERY_STRING, REQUEST_URI).
LARGE_QUERY_FILL = "&" * 20000                    # listed as 200,000 bytes
LARGE_HEADER = ("X-Envpage-Large", '"<>&' * 7500)  # 30,000 bytes, listed as 157,500
LARGE_PAGE = 200 << 10
# The same with under 64 KiB of params, for the hosts that send them all in
# one record (nginx, HAProxy): a header of 36,000 ", each listed as 6
# bytes, and a short query.
COMPACT_LARGE_HEADER = ("X-Envpage-Large", '"' * 36000)  # listed as 216,000 bytes


def large_query(tag):
    return f"{tag}&large=1{LARGE_QUERY_FILL}"


@dataclasses.dataclass
class Planned:
    method: str
    query: str
    size: int = 0            # body length
    content_type: str = None
    shape: str = "form"      # how the body is made: "form", "form ending in %zz", "plain"
    fails: bool = False      # the error page is the right answer
    headers: list = dataclasses.field(default_factory=list)  # sent beside Content-Type, each to be listed
    chunked: bool = False    # the body goes with Transfer-Encoding: chunked and no length


def plan_requests(count, max_body, seed, large_share=0.0, chunked_share=0.0, compact_large=False):
    """The requests, drawn once from a fixed seed; each names itself in its
    query string, so its page can be told from any other's. large_share of
    them are GETs with pages over 200 KiB (with compact_large, of the
    compact kind), and chunked_share of the form POSTs with a body are sent
    chunked (none drawn when a share is 0, so the rest of the plan is the
    same as without)."""
    draw = random.Random(seed)
    plan = []
    for i in range(count):
        roll = draw.random()
        size = draw.randint(0, max_body)
        if large_share and draw.random() < large_share:
            if compact_large:
                plan.append(Planned("GET", f"id={i}&large=1", headers=[COMPACT_LARGE_HEADER]))
            else:
                plan.append(Planned("GET", large_query(f"id={i}"), headers=[LARGE_HEADER]))
        elif roll < 0.35:
            plan.append(Planned("GET", f"id={i}&name=Ann%20Lee&v=a+b%7e{draw.randint(0, 10**6)}"))
        elif roll < 0.75:
            chunked = bool(chunked_share) and draw.random() < chunked_share and size > 0
            plan.append(Planned("POST", f"id={i}&kind={'chunked-form' if chunked else 'form'}", size, FORM,
                                chunked=chunked))
        elif roll < 0.85:
            # Not form data: the %zz in it is never decoded.
            plan.append(Planned("POST", f"id={i}&kind=plain", size, PLAIN, shape="plain"))
        elif roll < 0.925:
            plan.append(Planned("GET", f"id={i}&q=%zz", fails=True))
        else:
            plan.append(Planned("POST", f"id={i}&kind=bad-form", max(size, 6), FORM, "form ending in %zz", True))
    return plan


def make_filler(max_body):
    piece = b"ab+c%41%7e_.=&"
    return b"data=" + piece * (max_body // len(piece) + 1)


def make_body(planned, filler):
    if planned.method != "POST":
        return b""
    if planned.shape == "plain":
        return (b"q=%zz " + filler)[:planned.size]
    tail = b"&q=%zz" if planned.shape == "form ending in %zz" else b""
    body = bytearray(filler[:planned.size - len(tail)])
    # A cut through an escape would make a good body malformed.
    for back in (1, 2):
        if len(body) >= back and body[-back] == ord("%"):
            body[-back] = ord("x")
    return bytes(body) + tail


def content_length_passed(planned, server):
    """CONTENT_LENGTH as the server passes it for the planned request."""
    if planned.method != "POST":
        return server.get_content_length
    if not planned.chunked or server.buffers_chunked_body:
        return str(planned.size)
    if server.chunked_content_length is not None:
        return server.chunked_content_length
    return server.get_content_length


def check_answer(planned, response, server, error_pages):
    """error_pages: the error pages of a malformed escape ("url") and of a
    negative CONTENT_LENGTH ("argument", a chunked body under Caddy)."""
    require(response.header("Content-Type") == "text/html", f"Content-Type {response.header('Content-Type')!r}")
    length = content_length_passed(planned, server)
    if planned.fails or (length or "").startswith("-"):
        expected_page = error_pages["url" if planned.fails else "argument"]
        require(response.status == 500, f"HTTP {response.status} where the error page is the answer")
        require(response.body == expected_page, f"not the error page: {response.body[:300]!r}")
        return
    require(response.status == 200, f"HTTP {response.status}: {response.body[:300]!r}")
    page = parse_environment_page(response.body)
    expected = {
        "QUERY_STRING": planned.query,
        "REQUEST_METHOD": planned.method,
        "CONTENT_LENGTH": length,
        "CONTENT_TYPE": planned.content_type if planned.method == "POST" else server.get_content_type,
        "SERVER_SOFTWARE": server.software,
    }
    for name, value in planned.headers:
        expected["HTTP_" + name.upper().replace("-", "_")] = value
    for name, value in expected.items():
        require(page.value(name) == value, f"{name} listed as {page.value(name)!r}, sent {value!r}")
    if planned.headers:
        require(len(response.body) > LARGE_PAGE, f"a page of {len(response.body)} bytes, meant to be over 200 KiB")


def is_large(planned):
    return bool(planned.headers)


@dataclasses.dataclass
class Bounds:
    """How long a load may take: each answer within timeout seconds or it is
    counted as timed out; past deadline seconds no request is begun, and
    those not asked by then fail the load; with slow set, so does any
    answer that took longer."""
    timeout: float = 60
    deadline: float = None
    slow: float = None


@dataclasses.dataclass
class Tally:
    latencies: list = dataclasses.field(default_factory=list)
    errors: list = dataclasses.field(default_factory=list)
    failed: int = 0
    kinds: dict = dataclasses.field(default_factory=lambda: {"cut": 0, "502": 0, "timeout": 0, "other": 0})
    statuses: dict = dataclasses.field(default_factory=dict)  # the HTTP status of each failed answer
    sent_bytes: int = 0
    received_bytes: int = 0
    connections: int = 0
    unasked: int = 0


def send_planned(connection, planned, body, headers):
    chunks = None
    if planned.chunked:
        chunks = [body[at:at + 16384] for at in range(0, len(body), 16384)]
    return connection.request(planned.method, f"/cgi-bin/envpage?{planned.query}", headers, body, close=False,
                              chunks=chunks)


def run_load(server, plan, concurrency, filler, error_pages, verify=None, bounds=None):
    """verify(planned, body, response), when given, checks each answer
    further after check_answer."""
    bounds = bounds or Bounds()
    lock = threading.Lock()
    next_index = [0]
    tallies = [Tally() for _ in range(concurrency)]
    stop_at = time.monotonic() + bounds.deadline if bounds.deadline else None

    def take():
        with lock:
            if stop_at and time.monotonic() > stop_at:
                return len(plan)
            i = next_index[0]
            next_index[0] += 1
        return i

    def work(tally):
        connection = None
        while (i := take()) < len(plan):
            planned = plan[i]
            body = make_body(planned, filler)
            headers = [("Content-Type", planned.content_type)] if planned.content_type else []
            headers += planned.headers
            started = time.monotonic()
            response = None
            try:
                if connection is None or not connection.open:
                    connection = Connection(server.port, timeout=bounds.timeout)
                    tally.connections += 1
                response = send_planned(connection, planned, body, headers)
                tally.latencies.append(time.monotonic() - started)
                tally.sent_bytes += len(body)
                tally.received_bytes += len(response.head) + len(response.body)
                check_answer(planned, response, server, error_pages)
                if verify:
                    verify(planned, body, response)
            except (TestFailure, OSError, ValueError) as error:
                tally.failed += 1
                kind = "timeout" if isinstance(error, TimeoutError) else failure_kind(error, response)
                tally.kinds[kind] += 1
                if response is not None:
                    tally.statuses[response.status] = tally.statuses.get(response.status, 0) + 1
                if len(tally.errors) < 5:
                    query = planned.query if len(planned.query) < 80 else planned.query[:60] + "..."
                    got = f", HTTP {response.status}, {len(response.body)} bytes" if response else ""
                    tally.errors.append(f"request {i} ({planned.method} ?{query}, {planned.size} bytes{got}):"
                                        f" {kind}: {type(error).__name__}: {str(error)[:300]}")
                if connection is not None:
                    connection.close()
                connection = None
        if connection is not None:
            connection.close()

    threads = [threading.Thread(target=work, args=(tally,), daemon=True) for tally in tallies]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - started
    total = Tally(unasked=len(plan) - min(next_index[0], len(plan)))
    for tally in tallies:
        total.latencies += tally.latencies
        total.errors += tally.errors
        total.failed += tally.failed
        for kind, count in tally.kinds.items():
            total.kinds[kind] += count
        for status, count in tally.statuses.items():
            total.statuses[status] = total.statuses.get(status, 0) + count
        total.sent_bytes += tally.sent_bytes
        total.received_bytes += tally.received_bytes
        total.connections += tally.connections
    return total, elapsed


def describe(plan):
    kinds = {}
    for planned in plan:
        key = f"{planned.method} {planned.shape if planned.method == 'POST' else ('q=%zz' if planned.fails else 'query')}"
        if is_large(planned):
            key = "GET page over 200 KiB"
        elif planned.chunked:
            key = "POST form, chunked"
        kinds[key] = kinds.get(key, 0) + 1
    return ", ".join(f"{count} {key}" for key, count in sorted(kinds.items()))


def percentile(sorted_values, share):
    return sorted_values[min(len(sorted_values) - 1, int(share * len(sorted_values)))]


def run_checked_load(server, args, setup, label, verify=None, bounds=None):
    """The planned load against a server, every answer checked (and by
    verify, when given: see run_load) and held to bounds (see Bounds);
    prints the figures, writes them to args.report, and fails on any error.
    Returns the totals."""
    bounds = bounds or Bounds()
    plan = plan_requests(args.requests, args.max_body, args.seed, args.large_share, args.chunked_share,
                         args.compact_large)
    print(f"{setup}: {args.requests} requests, {args.concurrency} at a time, bodies of 0 to"
          f" {args.max_body} bytes (seed {args.seed}): {describe(plan)}")
    error_pages = {"url": expected_error_page(INVALID_URL_DATA, args.admin, server.script_name),
                   "argument": expected_error_page(INVALID_ARGUMENT, args.admin, server.script_name)}
    total, elapsed = run_load(server, plan, args.concurrency, make_filler(args.max_body), error_pages, verify, bounds)
    latencies = sorted(total.latencies)
    slow = sum(latency > bounds.slow for latency in latencies) if bounds.slow else 0
    statuses = ", ".join(f"{count} HTTP {status}" for status, count in sorted(total.statuses.items()))
    timing = "no request answered"
    if latencies:
        timing = (f"latency of the {len(latencies)} answered: median {percentile(latencies, 0.5) * 1000:.1f} ms,"
                  f" 99th percentile {percentile(latencies, 0.99) * 1000:.1f} ms,"
                  f" longest {latencies[-1] * 1000:.1f} ms")
    figure = (f"load {args.requests}x{args.concurrency} {label}:"
              f" {len(latencies) / elapsed:.0f} requests/s ({elapsed:.2f} s); {timing}"
              + (f", {slow} answers over {bounds.slow:g} s" if bounds.slow else "") + ";"
              f" {total.sent_bytes / 2**20:.1f} MiB of bodies sent, {total.received_bytes / 2**20:.1f} MiB"
              f" received, on {total.connections} connections; {total.failed} errors"
              f" ({total.kinds['cut']} cut, {total.kinds['502']} 502s, {total.kinds['timeout']} timed out"
              f" after {bounds.timeout:g} s, {total.kinds['other']} other{'; ' + statuses if statuses else ''})"
              + (f"; {total.unasked} not asked within {bounds.deadline:g} s" if total.unasked else ""))
    print(figure)
    if args.report:
        with open(args.report, "w", encoding="utf-8") as report:
            report.write(figure + "\n")
    for error in total.errors[:20]:
        print(f"  {error}")
    require(latencies, "no request was answered")
    require(total.failed == 0, f"{total.failed} of {args.requests} requests failed")
    require(not total.unasked, f"{total.unasked} of {args.requests} requests not asked within the deadline")
    require(len(latencies) == args.requests, f"{len(latencies)} of {args.requests} requests answered")
    require(not slow, f"{slow} of {args.requests} answers took over {bounds.slow} s")
    return total


def load_arguments(requests, concurrency, max_body, admin, seed=20261222, large_share=0.0, chunked_share=0.0,
                   compact_large=False, report=None):
    """What run_checked_load takes: the load's size, seed and shares, the
    administrator address and the report file."""
    return argparse.Namespace(requests=requests, concurrency=concurrency, max_body=max_body, seed=seed,
                              large_share=large_share, chunked_share=chunked_share, compact_large=compact_large,
                              admin=admin, report=report)


def run_compared_load(server, program, args, setup, label, bounds=None):
    """run_checked_load, each page over 200 KiB also byte for byte the
    program's page as CGI."""
    def verify(planned, body, response):
        if is_large(planned):
            check_same_as_cgi(program, response, body)

    return run_checked_load(server, args, setup, label, verify, bounds)
