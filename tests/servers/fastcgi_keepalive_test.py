#!/usr/bin/env python3
"""The program as a FastCGI responder under hosts that keep their FastCGI
connections open between requests: nginx with `keepalive 32`, HAProxy's
fcgi-app with its defaults and with `option mpxs-conns`, h2o with
`fastcgi.timeout.keepalive`, and Caddy over TCP and over a Unix socket.
Four responder processes from spawn-fcgi serve each host, through a relay
that keeps the records passed. A kept connection left idle must never make
another request wait, so each host gets:

- a burst of GETs at once, then GETs one at a time, each on a new client
  connection: every answer within 1 s;
- the checked load of tests/lib/load.py, 2,000 requests 24 at a time (GETs,
  form POSTs, some sent chunked where the host passes them, a tenth of the
  GETs with pages over 200 KiB, each of those compared byte for byte with
  the program's page as CGI), bounded in time: no error, no cut page, no
  answer over 1 s; every responder still running after;
- what the host did with its connections, from the relay: how many it
  opened and reused, FCGI_KEEP_CONN, requests at once on one connection,
  FCGI_GET_VALUES asked and answered, who closed them. A host meant to keep
  connections must have reused them, and HAProxy with mpxs-conns must have
  multiplexed requests once the responder says it may, or the test proves
  nothing.

usage: fastcgi_keepalive_test.py --list | --case HOST --program build/envpage --deploy deploy --admin ADDRESS
                                 [--requests N] [--concurrency C]
HOST is one of nginx-keepalive, haproxy, haproxy-mpxs, h2o, caddy-tcp, caddy-unix."""

import dataclasses
import functools
import os
import socket
import sys
import threading
import time

from caddy import start_caddy
from failure import TestFailure, require
from fastcgi_records import decode_pairs
from fcgi_relay import Record, RelayProcess
from h2o import start_h2o
from haproxy import start_haproxy
from http_client import send_request
from load import Bounds, load_arguments, run_compared_load
from nginx import start_nginx_fastcgi
from pages import listed_page
from processes import alive, become_subreaper
from runner import add_server_arguments, run_cases, run_steps
from site_folder import make_private_folder, serving_site
from spawn_fcgi import SPAWNED_PROCESSES, start_spawn_fcgi, start_spawn_fcgi_on_port


SLOW = 1.0  # seconds: an answer slower than this waited for a process


@dataclasses.dataclass
class Relayed:
    """The responders behind a relay: the address a host is given (a socket
    path, or 127.0.0.1:PORT), the responders' (pid, start time), the relay."""
    address: str
    workers: list
    relay: RelayProcess


def start_relayed_responders(site, processes, over):
    """Four responders from spawn-fcgi on a Unix socket (over="unix") or a
    loopback port (over="tcp"), and a relay in front of them on the same
    kind of address."""
    run = make_private_folder(site, "fastcgi-run")
    if over == "tcp":
        port, workers = start_spawn_fcgi_on_port(site, processes, SPAWNED_PROCESSES)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(256)
        address = f"127.0.0.1:{listener.getsockname()[1]}"
        relay = RelayProcess(listener, ("127.0.0.1", port), processes.responders)
        return Relayed(address, workers, relay)
    target = os.path.join(run, "fastcgi.socket")
    workers = start_spawn_fcgi(site, processes, target, SPAWNED_PROCESSES)
    address = os.path.join(run, "relay.socket")
    relay = RelayProcess(address, target, processes.responders)
    deadline = time.monotonic() + 10
    while not os.path.exists(address):
        require(time.monotonic() < deadline, "the relay did not start listening within 10 s")
        time.sleep(0.02)
    return Relayed(address, workers, relay)


# --- The hosts ---

def start_nginx_keepalive(site, processes, deploy, relayed):
    server = start_nginx_fastcgi(site, processes, deploy, [relayed.address], name="nginx-keepalive",
                                 snippet="nginx-fastcgi-keepalive.conf")
    return dataclasses.replace(server, name="nginx, keepalive 32", buffers_chunked_body=True)


def start_haproxy_host(site, processes, deploy, relayed, snippet):
    return start_haproxy(site, processes, deploy, relayed.address, snippet)


def start_h2o_host(site, processes, deploy, relayed):
    return start_h2o(site, processes, deploy, relayed.address)


def start_caddy_host(site, processes, deploy, relayed, over):
    upstream = relayed.address if over == "tcp" else f"unix/{relayed.address}"
    return start_caddy(site, processes, deploy, upstream, over)


@dataclasses.dataclass
class Host:
    start: object          # start(site, processes, deploy, relayed) -> Server
    over: str              # how the responders listen: "unix" or "tcp"
    keeps: bool            # the host keeps FastCGI connections: the relay must show one reused
    asks_values: bool = False  # it sends FCGI_GET_VALUES on each new connection
    # It sends requests while others are open on the connection once the
    # responder answers FCGI_MPXS_CONNS=1.
    multiplexes: bool = False
    # The share of form POSTs sent chunked; 0 where the host refuses a
    # chunked body itself (HAProxy answers 400 to one it has not seen whole).
    chunked_share: float = 0.2
    # Pages over 200 KiB from under 64 KiB of params, for the hosts that
    # send them all in one record: nginx answers 500 past 65,535 bytes
    # ("fastcgi request record is too big"), HAProxy 500 when they do not
    # fit its buffer (and with a buffer over 64 KiB it sends a record whose
    # length has wrapped).
    compact_large: bool = False


HOSTS = {
    "nginx-keepalive": Host(start_nginx_keepalive, "unix", keeps=True, compact_large=True),
    "haproxy": Host(functools.partial(start_haproxy_host, snippet="haproxy-fastcgi.cfg"), "unix", keeps=True,
                    chunked_share=0.0, compact_large=True),
    "haproxy-mpxs": Host(functools.partial(start_haproxy_host, snippet="haproxy-fastcgi-mpxs.cfg"), "unix", keeps=True,
                         asks_values=True, multiplexes=True, chunked_share=0.0, compact_large=True),
    "h2o": Host(start_h2o_host, "unix", keeps=True),
    # Caddy 2.6's fastcgi transport has no setting to keep connections:
    # one for each request, its client connections kept.
    "caddy-tcp": Host(functools.partial(start_caddy_host, over="tcp"), "tcp", keeps=False),
    "caddy-unix": Host(functools.partial(start_caddy_host, over="unix"), "unix", keeps=False),
}


# --- Answers that wait ---

def timed_get(server, query, timeout):
    """One GET on a new client connection: (seconds, None) when its own
    page came whole, else (seconds, what failed)."""
    started = time.monotonic()
    try:
        page = listed_page(send_request(server.port, "GET", f"/cgi-bin/envpage?{query}", timeout=timeout), query)
        require(page.value("QUERY_STRING") == query, f"{query} got the page of {page.value('QUERY_STRING')!r}")
        return time.monotonic() - started, None
    except (TestFailure, OSError) as error:
        return time.monotonic() - started, f"{query}: {type(error).__name__}: {str(error)[:200]}"


def check_one_at_a_time(server, burst=16, count=30, bound=20, timeout=5):
    """A burst of GETs at once, each on a client connection of its own,
    leaves the host holding as many FastCGI connections, idle now where it
    keeps them; then GETs one after another, each on a new client
    connection. Every answer must come within SLOW: a process held by an
    idle kept connection makes a new connection wait for it. The GETs one
    at a time stop after bound seconds; those not asked by then fail."""
    results = [None] * burst
    threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, timed_get(server, f"burst={i}", timeout)),
                                daemon=True) for i in range(burst)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout + 5)
    burst_results = [result for result in results if result]
    stop_at = time.monotonic() + bound
    sequence = []
    for i in range(count):
        if time.monotonic() > stop_at:
            break
        sequence.append(timed_get(server, f"alone={i}", timeout))
    failures = [error for _, error in burst_results + sequence if error]
    slow = [seconds for seconds, error in burst_results + sequence if not error and seconds > SLOW]
    times = sorted(seconds for seconds, _ in sequence)
    burst_longest = max((seconds for seconds, _ in burst_results), default=0)
    print(f"{'ok  ' if not failures and not slow and len(sequence) == count else 'FAIL'} {burst} GETs at once"
          f" (longest {burst_longest * 1000:.0f} ms), then {len(sequence)} of {count} one at a time within"
          f" {bound} s (median {times[len(times) // 2] * 1000:.1f} ms, longest {times[-1] * 1000:.0f} ms):"
          f" {len(slow)} answers over {SLOW:g} s, {len(failures)} failed")
    for failure in failures[:5]:
        print(f"     {failure}")
    require(len(burst_results) == burst, f"{burst - len(burst_results)} of the burst's GETs never ended")
    require(not failures, f"{len(failures)} GETs failed")
    require(not slow, f"{len(slow)} answers took over {SLOW:g} s (the longest {max(slow, default=0):.2f} s)")
    require(len(sequence) == count, f"only {len(sequence)} of {count} GETs one at a time within {bound} s")


def run_bounded_load(server, site, admin, host, requests, concurrency):
    """The checked load, each answer within 5 s or counted as timed out, no
    request begun after 45 s, and none over SLOW; each page over 200 KiB
    also byte for byte the program's page as CGI."""
    args = load_arguments(requests, concurrency, 65536, admin, seed=20261225, large_share=0.1,
                          chunked_share=host.chunked_share, compact_large=host.compact_large)
    run_compared_load(server, site.program, args, f"{server.name} + {SPAWNED_PROCESSES} responders from spawn-fcgi",
                      f"over FastCGI under {server.name}", Bounds(timeout=5, deadline=45, slow=SLOW))


def check_responders_running(workers):
    running = alive(workers)
    require(len(running) == len(workers), f"{len(workers) - len(running)} of {len(workers)} responders ended")
    print(f"ok   all {len(workers)} responders still running")


# --- What the host did with its connections ---

END_STATUS = {1: "FCGI_CANT_MPX_CONN", 2: "FCGI_OVERLOADED", 3: "FCGI_UNKNOWN_ROLE"}


@dataclasses.dataclass
class ConnectionUse:
    connections: int = 0
    requests: int = 0
    reused: int = 0            # connections that carried more than one request
    most: int = 0              # requests on the busiest connection
    flags: set = dataclasses.field(default_factory=set)   # FCGI_BEGIN_REQUEST flags seen
    ids: set = dataclasses.field(default_factory=set)
    at_once: int = 0           # the most requests open at once on one connection
    begun_while_busy: int = 0  # FCGI_BEGIN_REQUESTs sent while another request was open on the connection
    refused: dict = dataclasses.field(default_factory=dict)  # FCGI_END_REQUEST protocol status -> count
    asked: set = dataclasses.field(default_factory=set)      # names asked in FCGI_GET_VALUES
    answered: set = dataclasses.field(default_factory=set)   # (name, value) in FCGI_GET_VALUES_RESULT
    ended: dict = dataclasses.field(default_factory=lambda: {"server": 0, "responder": 0, "open": 0})


def read_connection_use(connections):
    use = ConnectionUse(connections=len(connections))
    for events in connections:
        open_ids, begun = set(), 0
        first_end = None
        for event in events:
            if not isinstance(event, Record):
                first_end = first_end or event[1]
                continue
            if event.sender == "server" and event.kind == 1:
                begun += 1
                use.ids.add(event.request_id)
                use.flags.add(event.content[2] if len(event.content) > 2 else None)
                use.begun_while_busy += bool(open_ids)
                open_ids.add(event.request_id)
                use.at_once = max(use.at_once, len(open_ids))
            elif event.sender == "responder" and event.kind == 3:
                open_ids.discard(event.request_id)
                status = event.content[4] if len(event.content) > 4 else None
                if status:
                    use.refused[status] = use.refused.get(status, 0) + 1
            elif event.sender == "server" and event.kind == 9:
                use.asked.update(name for name, _ in decode_pairs(event.content) or [])
            elif event.sender == "responder" and event.kind == 10:
                use.answered.update(decode_pairs(event.content) or [])
        use.requests += begun
        use.reused += begun > 1
        use.most = max(use.most, begun)
        use.ended[first_end or "open"] += 1
    return use


def describe_use(use):
    flags = sorted(flag for flag in use.flags if flag is not None)
    keep = ("FCGI_KEEP_CONN set on every request" if flags == [1] else
            "FCGI_KEEP_CONN never set" if flags == [0] else f"BEGIN_REQUEST flags {flags}")
    values = "no FCGI_GET_VALUES"
    if use.asked:
        values = (f"FCGI_GET_VALUES asked for {', '.join(sorted(use.asked))}, answered "
                  + (", ".join(f"{name}={value}" for name, value in sorted(use.answered)) or "nothing"))
    refused = ", ".join(f"{count} {END_STATUS.get(status, f'status {status}')}"
                        for status, count in sorted(use.refused.items()))
    return (f"{use.connections} FastCGI connections for {use.requests} requests; {use.reused} carried more"
            f" than one (the most {use.most}); {keep}; request ids {sorted(use.ids)[:8]}"
            f"{' ...' if len(use.ids) > 8 else ''}; at most {use.at_once} open at once on a connection"
            f" ({use.begun_while_busy} begun while another was open); {values}; refused: {refused or 'none'};"
            f" ended by the host {use.ended['server']}, by the responder {use.ended['responder']},"
            f" still open {use.ended['open']}")


def check_connection_use(host, relay):
    use = read_connection_use(relay.snapshot())
    print(f"     {describe_use(use)}")
    require(use.requests, "no request reached the responders through the relay")
    require(not use.refused, f"the responders refused requests: {use.refused}")
    if host.keeps:
        require(use.flags == {1}, f"FCGI_BEGIN_REQUEST flags {sorted(use.flags, key=str)}, not FCGI_KEEP_CONN alone")
        require(use.reused, "no FastCGI connection carried a second request: the host kept none")
    if host.asks_values:
        require("FCGI_MPXS_CONNS" in use.asked, "no FCGI_GET_VALUES asked for FCGI_MPXS_CONNS")
    multiplexed = host.multiplexes and ("FCGI_MPXS_CONNS", "1") in use.answered
    if multiplexed:
        require(use.begun_while_busy, "the responder answered FCGI_MPXS_CONNS=1, but no request was sent while"
                " another was open on its connection: nothing was multiplexed")
    print(f"ok   the connections as expected of the host ({'kept and reused' if host.keeps else 'none required kept'}"
          f"{', FCGI_GET_VALUES asked' if host.asks_values else ''}{', requests multiplexed' if multiplexed else ''};"
          " no request refused)")


def serve(name, args):
    host = HOSTS[name]
    with serving_site(args.program) as (site, processes):
        relayed = start_relayed_responders(site, processes, host.over)
        server = host.start(site, processes, args.deploy, relayed)
        print(f"{server.name}: {server.software}, on 127.0.0.1:{server.port}, {SPAWNED_PROCESSES} responders"
              f" behind a relay on {'a loopback port' if host.over == 'tcp' else 'a Unix socket'}")
        run_steps([("GETs one at a time after a burst", lambda: check_one_at_a_time(server)),
                   ("the mixed load", lambda: run_bounded_load(server, site, args.admin, host, args.requests,
                                                               args.concurrency)),
                   ("the responders after", lambda: check_responders_running(relayed.workers)),
                   ("the connections", lambda: check_connection_use(host, relayed.relay))])


def add_arguments(parser):
    add_server_arguments(parser)
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--concurrency", type=int, default=24)


if __name__ == "__main__":
    sys.exit(run_cases([(name, lambda args, name=name: serve(name, args)) for name in sorted(HOSTS)],
                       add_arguments, lambda args: become_subreaper()))
