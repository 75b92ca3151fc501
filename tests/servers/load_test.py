#!/usr/bin/env python3
"""A bounded load on the program under lighttpd (deploy/lighttpd-serve.conf):
a fixed number of requests, a fixed number at a time on keep-alive
connections, GET and POST mixed with bodies of every size up to a bound,
some with malformed escapes, and with --large-share a share of GETs whose
pages are over 200 KiB. Every answer must be complete and the right page
for its own request (its query string, method, length and type listed, or
the exact error page); any other answer, or any failed request, fails the
test. It prints the requests per second it reached, and how many answers
came cut, as 502s or wrong otherwise.

usage: load_test.py --program build/envpage --deploy deploy --admin ADDRESS
                    --requests N --concurrency C --max-body BYTES [--large-share S] [--report FILE]"""

import argparse
import dataclasses
import os
import random
import threading
import time

from harness import (INVALID_URL_DATA, Connection, TestFailure, expected_error_page, failure_kind,
                     parse_environment_page, require, run_within, serving_site)
from servers import start_lighttpd

FORM = "application/x-www-form-urlencoded"
PLAIN = "text/plain"

# A GET whose page is over 200 KiB within what every server tested takes:
# lighttpd refuses a request head over 64 KiB, and Caddy cuts a variable
# past 65,500 bytes. The program lists & < > " as character references of
# 4 to 6 bytes, and the query twice (QUERY_STRING, REQUEST_URI).
LARGE_QUERY_FILL = "&" * 20000                    # listed as 200,000 bytes
LARGE_HEADER = ("X-Envpage-Large", '"<>&' * 7500)  # 30,000 bytes, listed as 157,500
LARGE_PAGE = 200 << 10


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


def plan_requests(count, max_body, seed, large_share=0.0):
    """The requests, drawn once from a fixed seed; each names itself in its
    query string, so its page can be told from any other's. large_share of
    them are GETs with pages over 200 KiB (none drawn when it is 0, so the
    rest of the plan is the same as without)."""
    draw = random.Random(seed)
    plan = []
    for i in range(count):
        roll = draw.random()
        size = draw.randint(0, max_body)
        if large_share and draw.random() < large_share:
            plan.append(Planned("GET", large_query(f"id={i}"), headers=[LARGE_HEADER]))
        elif roll < 0.35:
            plan.append(Planned("GET", f"id={i}&name=Ann%20Lee&v=a+b%7e{draw.randint(0, 10**6)}"))
        elif roll < 0.75:
            plan.append(Planned("POST", f"id={i}&kind=form", size, FORM))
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


def check_answer(planned, response, server, error_page):
    require(response.header("Content-Type") == "text/html", f"Content-Type {response.header('Content-Type')!r}")
    if planned.fails:
        require(response.status == 500, f"HTTP {response.status} for a malformed escape")
        require(response.body == error_page, f"not the error page: {response.body[:300]!r}")
        return
    require(response.status == 200, f"HTTP {response.status}: {response.body[:300]!r}")
    page = parse_environment_page(response.body)
    expected = {
        "QUERY_STRING": planned.query,
        "REQUEST_METHOD": planned.method,
        "CONTENT_LENGTH": str(planned.size) if planned.method == "POST" else server.get_content_length,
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
class Tally:
    latencies: list = dataclasses.field(default_factory=list)
    errors: list = dataclasses.field(default_factory=list)
    failed: int = 0
    kinds: dict = dataclasses.field(default_factory=lambda: {"cut": 0, "502": 0, "other": 0})
    sent_bytes: int = 0
    received_bytes: int = 0
    connections: int = 0


def run_load(server, plan, concurrency, filler, error_page, verify=None):
    """verify(planned, body, response), when given, checks each answer
    further after check_answer."""
    lock = threading.Lock()
    next_index = [0]
    tallies = [Tally() for _ in range(concurrency)]

    def take():
        with lock:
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
                    connection = Connection(server.port, timeout=60)
                    tally.connections += 1
                response = connection.request(planned.method, f"/cgi-bin/envpage?{planned.query}", headers, body,
                                              close=False)
                tally.latencies.append(time.monotonic() - started)
                tally.sent_bytes += len(body)
                tally.received_bytes += len(response.head) + len(response.body)
                check_answer(planned, response, server, error_page)
                if verify:
                    verify(planned, body, response)
            except (TestFailure, OSError, ValueError) as error:
                tally.failed += 1
                kind = failure_kind(error, response)
                tally.kinds[kind] += 1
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
    total = Tally()
    for tally in tallies:
        total.latencies += tally.latencies
        total.errors += tally.errors
        total.failed += tally.failed
        for kind, count in tally.kinds.items():
            total.kinds[kind] += count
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
        kinds[key] = kinds.get(key, 0) + 1
    return ", ".join(f"{count} {key}" for key, count in sorted(kinds.items()))


def percentile(sorted_values, share):
    return sorted_values[min(len(sorted_values) - 1, int(share * len(sorted_values)))]


def run_checked_load(server, args, setup, label, verify=None):
    """The planned load against a server, every answer checked (and by
    verify, when given: see run_load); prints the figures, writes them to
    args.report, and fails on any error. Returns the totals."""
    plan = plan_requests(args.requests, args.max_body, args.seed, args.large_share)
    print(f"{setup}: {args.requests} requests, {args.concurrency} at a time, bodies of 0 to"
          f" {args.max_body} bytes (seed {args.seed}): {describe(plan)}")
    total, elapsed = run_load(server, plan, args.concurrency, make_filler(args.max_body),
                              expected_error_page(INVALID_URL_DATA, args.admin), verify)
    latencies = sorted(total.latencies)
    require(latencies, "no request was answered")
    figure = (f"load {args.requests}x{args.concurrency} {label}:"
              f" {args.requests / elapsed:.0f} requests/s ({elapsed:.2f} s);"
              f" latency median {percentile(latencies, 0.5) * 1000:.1f} ms,"
              f" 99th percentile {percentile(latencies, 0.99) * 1000:.1f} ms,"
              f" longest {latencies[-1] * 1000:.1f} ms;"
              f" {total.sent_bytes / 2**20:.1f} MiB of bodies sent, {total.received_bytes / 2**20:.1f} MiB"
              f" received, on {total.connections} connections; {total.failed} errors"
              f" ({total.kinds['cut']} cut, {total.kinds['502']} 502s, {total.kinds['other']} other)")
    print(figure)
    if args.report:
        with open(args.report, "w", encoding="utf-8") as report:
            report.write(figure + "\n")
    for error in total.errors[:20]:
        print(f"  {error}")
    require(total.failed == 0, f"{total.failed} of {args.requests} requests failed")
    require(len(latencies) == args.requests, f"{len(latencies)} of {args.requests} requests answered")
    return total


def parse_load_arguments():
    """The arguments of a load test: the program, the deployment files, the
    administrator address, and the load's size, seed and report file."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--deploy", required=True)
    parser.add_argument("--admin", required=True)
    parser.add_argument("--requests", type=int, required=True)
    parser.add_argument("--concurrency", type=int, required=True)
    parser.add_argument("--max-body", type=int, required=True)
    parser.add_argument("--seed", type=int, default=20261222)
    parser.add_argument("--large-share", type=float, default=0.0)
    parser.add_argument("--report")
    return parser.parse_args()


def main():
    args = parse_load_arguments()
    deploy = os.path.abspath(args.deploy)

    def test():
        with serving_site(args.program) as (site, processes):
            server = start_lighttpd(site, processes, deploy)
            run_checked_load(server, args, server.software, f"under {server.software}")
            print("PASS load")

    run_within(280, test)


if __name__ == "__main__":
    main()
