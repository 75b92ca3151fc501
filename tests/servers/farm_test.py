#!/usr/bin/env python3
"""A farm of hosts. nginx runs on one network namespace and three responder
hosts on three more, joined by a bridge in the nginx host's namespace and
one veth pair per responder host on 10.231.0.0/24; nothing reaches the
machine's own network. Each host runs four responders started by spawn-fcgi
on its own address, with FCGI_WEB_SERVER_ADDRS naming the nginx host, and
nginx spreads the requests over them with deploy/nginx-fastcgi-farm.conf.
The load client runs in the nginx host's namespace.

Under a mixed load of GETs and form POSTs, each page checked for its own
request's values, host 0 is cut off with its link down and rejoins, then
cut off with every packet dropped by nftables and rejoins, and then host
1's processes are killed with SIGKILL. What users are promised: no GET is
lost to the cut-off host, no request is lost but those a host had in hand
when it was cut off or killed, and the host that rejoined reads requests
again. Which host answered each request, and when nginx moved one on, is
read from nginx's access log ($upstream_addr); what each host read, from
its processes' read counts.

Needs root, ip (iproute2) with network namespaces, nft (nftables), nginx
and spawn-fcgi; without them it skips, and fails with REQUIRE_SERVERS=1.
It removes every namespace, veth pair and nftables table it made, and
stops every process it started by its pid, also when it fails.

In the case farm.keepalive nginx runs the file with the two lines that keep FastCGI
connections (keepalive 8, fastcgi_keep_conn on). A request sent over a
kept connection to a host that has been cut off makes no connect that
could find the host gone: a POST among them may then be lost even though
the host did not have it when it was cut off, so there the promise is that
a lost request was sent to its host while the host was cut off.

usage: farm_test.py --list | --case farm|farm.keepalive --program build/envpage --deploy deploy --admin ADDRESS"""

import ctypes
import dataclasses
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

from failure import TestFailure, require, skip_or_fail
from fastcgi_records import FramingError, Reader, request_bytes
from http_client import Connection
from installed import find_program, running_as_root
from load import check_answer, make_body, make_filler, plan_requests, send_planned
from nginx import start_nginx
from pages import INVALID_ARGUMENT, INVALID_URL_DATA, expected_error_page
from processes import become_subreaper, read_chars, wait_for_exit
from runner import add_server_arguments, run_cases
from server import Server
from site_folder import make_private_folder, read_deploy_snippet, serving_site, write_file
from spawn_fcgi import check_spawned, run_spawn_fcgi


WEB_ADDRESS = "10.231.0.1"  # the nginx host, on the bridge
HOST_ADDRESSES = ["10.231.0.11", "10.231.0.12", "10.231.0.13"]  # as deploy/nginx-fastcgi-farm.conf names them
RESPONDER_PORT = 9000
PROCESSES_PER_HOST = 4
CUT_TABLE = "envpage_farm_cut"
CLONE_NEWNET = 0x40000000

CONCURRENCY = 12
MAX_BODY = 16384
PLANNED = 10000            # requests drawn by tests/lib/load.py's plan, asked over again
MOST_REQUESTS = 2_000_000  # the load's bound in count; the phases bound it in time
# nginx tries a host that rejoined once fail_timeout (3 s) has passed since
# its last failure, which it notes when a 1 s connect time-out ends: a
# rejoin phase lasts longer than the 4 s that can take.
PHASE_SECONDS = 6
SETTLE_SECONDS = 0.5
# An attempt that lasts longer than this waited out a cut.
WAITED_SECONDS = 0.5
# nginx's access log: when each request ended, and each host it tried.
LOG_FORMAT = "$msec|$request_method|$arg_id|$status|$upstream_addr|$upstream_status|$upstream_response_time"


# --- The namespaces ---

@dataclasses.dataclass
class Farm:
    ip: str
    nft: str
    web: str                 # the nginx host's namespace
    hosts: list              # the responder hosts' namespaces, host i on HOST_ADDRESSES[i]
    made: list = dataclasses.field(default_factory=list)   # namespaces made, in order
    veths: list = dataclasses.field(default_factory=list)  # bridge ports in web made, each with its peer
    bridge: bool = False
    cut_tables: set = dataclasses.field(default_factory=set)  # namespaces holding CUT_TABLE
    home: int = None         # the test's own network namespace, to return to


def run_command(argv, what):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    require(done.returncode == 0, f"{what}: {' '.join(argv)} exited {done.returncode}:"
            f" {(done.stdout + done.stderr).decode('utf-8', 'replace').strip()}")


def in_namespace(farm, namespace, *argv):
    run_command([farm.ip, "-n", namespace] + list(argv), f"in {namespace}")


def name_farm(ip, nft):
    """The farm's names, unique to this run by the test's pid; nothing made yet."""
    prefix = f"envpage-farm-{os.getpid()}-"
    return Farm(ip, nft, prefix + "web", [prefix + f"host{i}" for i in range(len(HOST_ADDRESSES))])


def make_farm(farm):
    """The four namespaces, the bridge in the nginx host's and a veth pair
    from it into each responder host, and an nftables table made and
    removed in one. Whatever is made is listed for remove_farm; what this
    machine cannot make (no namespaces, veth pairs, bridges or nftables in
    its kernel) skips the test."""
    try:
        make_network(farm)
    except TestFailure as failure:
        skip_or_fail(f"cannot make the farm's network: {failure}")


def make_network(farm):
    ip = farm.ip
    farm.home = os.open("/proc/self/ns/net", os.O_RDONLY)
    run_command([ip, "netns", "add", farm.web], "making a network namespace")
    farm.made.append(farm.web)
    in_namespace(farm, farm.web, "link", "set", "lo", "up")
    in_namespace(farm, farm.web, "link", "add", "br0", "type", "bridge")
    farm.bridge = True
    in_namespace(farm, farm.web, "addr", "add", f"{WEB_ADDRESS}/24", "dev", "br0")
    in_namespace(farm, farm.web, "link", "set", "br0", "up")
    for i, (host, address) in enumerate(zip(farm.hosts, HOST_ADDRESSES)):
        run_command([ip, "netns", "add", host], "making a namespace")
        farm.made.append(host)
        in_namespace(farm, host, "link", "set", "lo", "up")
        in_namespace(farm, farm.web, "link", "add", f"port{i}", "type", "veth", "peer", "name", "eth0", "netns", host)
        farm.veths.append(f"port{i}")
        in_namespace(farm, farm.web, "link", "set", f"port{i}", "master", "br0", "up")
        in_namespace(farm, host, "addr", "add", f"{address}/24", "dev", "eth0")
        in_namespace(farm, host, "link", "set", "eth0", "up")
    nft = [ip, "netns", "exec", farm.hosts[0], farm.nft]
    run_command(nft + ["add", "table", "inet", CUT_TABLE], "nftables")
    farm.cut_tables.add(farm.hosts[0])
    run_command(nft + ["delete", "table", "inet", CUT_TABLE], "nftables")
    farm.cut_tables.discard(farm.hosts[0])


def remove_farm(farm):
    """Back to the test's own namespace, then every table, veth pair,
    bridge and namespace made, each tried even when one before failed."""
    problems = []
    if farm.home is not None:
        enter_namespace_fd(farm.home)
        os.close(farm.home)
        farm.home = None

    def attempt(argv):
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        if done.returncode != 0:
            problems.append(f"{' '.join(argv)}: {(done.stdout + done.stderr).decode('utf-8', 'replace').strip()}")

    for namespace in sorted(farm.cut_tables):
        attempt([farm.ip, "netns", "exec", namespace, farm.nft, "delete", "table", "inet", CUT_TABLE])
    farm.cut_tables.clear()
    for port in farm.veths:  # the peer in the host's namespace goes with it
        attempt([farm.ip, "-n", farm.web, "link", "del", port])
    if farm.bridge:
        attempt([farm.ip, "-n", farm.web, "link", "del", "br0"])
    for namespace in reversed(farm.made):
        attempt([farm.ip, "netns", "del", namespace])
    listed = subprocess.run([farm.ip, "netns", "list"], capture_output=True, timeout=30).stdout.decode()
    left = [namespace for namespace in farm.made if namespace in listed.split()]
    if problems or left:
        print(f"FAIL cleaning up: {'; '.join(problems)}{'; left: ' + ', '.join(left) if left else ''}")
    elif farm.made:
        print(f"removed {len(farm.made)} namespaces, {len(farm.veths)} veth pairs"
              f"{' and the bridge' if farm.bridge else ''}")
    return not problems and not left


def enter_namespace_fd(fd):
    """Moves the calling thread into the network namespace fd names; the
    threads it starts after are in it too."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise TestFailure(f"setns: {os.strerror(ctypes.get_errno())}")


def enter_namespace(name):
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        enter_namespace_fd(fd)
    finally:
        os.close(fd)


def call_in_namespace(name, body):
    """body() run on a thread of its own in the namespace name."""
    result = {}

    def run():
        try:
            enter_namespace(name)
            result["value"] = body()
        except Exception as error:  # handed to the caller
            result["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(30)
    if "error" in result:
        raise result["error"]
    return result.get("value")


def cut_link(farm, host):
    in_namespace(farm, farm.hosts[host], "link", "set", "eth0", "down")


def join_link(farm, host):
    in_namespace(farm, farm.hosts[host], "link", "set", "eth0", "up")


def drop_every_packet(farm, host):
    """One nftables table in the host's namespace that drops every packet
    in and out, made in one transaction, so the cut has one instant."""
    namespace = farm.hosts[host]
    rules = "".join(f"  chain {hook} {{ type filter hook {hook} priority 0; policy drop; }}\n"
                    for hook in ("input", "output"))
    done = subprocess.run([farm.ip, "netns", "exec", namespace, farm.nft, "-f", "-"],
                          input=f"table inet {CUT_TABLE} {{\n{rules}}}\n".encode(), capture_output=True, timeout=30)
    require(done.returncode == 0, f"nft in {namespace}: {(done.stdout + done.stderr).decode('utf-8', 'replace')}")
    farm.cut_tables.add(namespace)


def stop_dropping(farm, host):
    namespace = farm.hosts[host]
    run_command([farm.ip, "netns", "exec", namespace, farm.nft, "delete", "table", "inet", CUT_TABLE], "nft")
    farm.cut_tables.discard(namespace)


# --- The hosts and nginx ---

def direct_request(address, query):
    """One FastCGI GET straight to a host; its STDOUT, or None when the
    host closed the connection without an answer."""
    params = [(b"REQUEST_METHOD", b"GET"), (b"QUERY_STRING", query.encode()),
              (b"SCRIPT_NAME", b"/cgi-bin/envpage"), (b"GATEWAY_INTERFACE", b"CGI/1.1")]
    with socket.create_connection((address, RESPONDER_PORT), timeout=5) as connection:
        connection.sendall(request_bytes(params))
        try:
            return Reader(connection).response()[0]
        except (FramingError, ConnectionResetError):
            return None


def start_hosts(farm, site, processes):
    """spawn-fcgi in each host's namespace; returns each host's (pid, start
    time) list once each answers a request from the nginx host."""
    run = make_private_folder(site, "fastcgi-run")
    workers = []
    for i, (namespace, address) in enumerate(zip(farm.hosts, HOST_ADDRESSES)):
        status, output, started = run_spawn_fcgi(
            site, processes, ["-a", address, "-p", str(RESPONDER_PORT)], os.path.join(run, f"host{i}.pids"),
            PROCESSES_PER_HOST, launcher=[farm.ip, "netns", "exec", namespace],
            env={"FCGI_WEB_SERVER_ADDRS": WEB_ADDRESS})
        workers.append(check_spawned(site, status, output, started, PROCESSES_PER_HOST))
    for i, address in enumerate(HOST_ADDRESSES):
        deadline = time.monotonic() + 10
        while True:
            try:
                page = direct_request(address, f"ready={i}")
                if page and f"QUERY_STRING=ready={i}<br>".encode() in page:
                    break
            except OSError:
                pass
            require(time.monotonic() < deadline, f"host {i} ({address}) did not answer the nginx host within 10 s")
            time.sleep(0.1)
    return workers


def check_address_list(farm):
    """A host serves the nginx host alone: host 2 asking host 0 itself gets
    the connection closed without an answer."""
    try:
        answer = call_in_namespace(farm.hosts[2], lambda: direct_request(HOST_ADDRESSES[0], "from=host2"))
    except OSError as error:
        raise TestFailure(f"host 2 could not ask host 0: {type(error).__name__}: {error}")
    if answer is not None:
        raise TestFailure(f"host 0 answered host 2, which FCGI_WEB_SERVER_ADDRS does not name: {answer[:200]!r}")
    print(f"ok   host 0 answers the nginx host ({WEB_ADDRESS}) and closes on host 2 ({HOST_ADDRESSES[2]})"
          " without an answer")


# What --keepalive adds to the file: up to 8 idle connections kept per
# worker, as deploy/nginx-fastcgi.conf keeps them.
KEEPALIVE_LINES = [("    server 10.231.0.13:9000 max_fails=1 fail_timeout=3s;\n",
                    "    server 10.231.0.13:9000 max_fails=1 fail_timeout=3s;\n    keepalive 8;\n"),
                   ("        fastcgi_pass envpage_farm;", "        fastcgi_keep_conn on;\n        fastcgi_pass envpage_farm;")]


def start_farm_nginx(site, processes, deploy, log_path, keep_connections):
    """nginx with deploy/nginx-fastcgi-farm.conf as it is, or with kept
    connections, on a free port of the nginx host's loopback, with an
    access log beside it."""
    root = make_private_folder(site, "nginx-farm")
    replacements = KEEPALIVE_LINES if keep_connections else []

    def http(port):
        write_file(os.path.join(root, "nginx-fastcgi-farm.conf"), read_deploy_snippet(
            deploy, "nginx-fastcgi-farm.conf",
            replacements + [("listen 127.0.0.1:8080;", f"listen 127.0.0.1:{port};\n    access_log {log_path} farm;")]))
        return f"  log_format farm '{LOG_FORMAT}';\n  include {root}/nginx-fastcgi-farm.conf;"

    port, software = start_nginx(processes, root, "nginx-farm", http)
    return Server("nginx (FastCGI farm)", port, software, software, status_from_program=True, get_content_length="",
                  get_content_type="", content_type_header="Content-Type", changes=[])


# --- The load ---

@dataclasses.dataclass
class Outcome:
    index: int
    method: str
    began: float   # wall clock, as nginx's log has it
    ended: float
    error: str     # None when answered with its own page


def planned_request(plan, i):
    """Request i: the plan's requests over again, each naming its own i."""
    planned = plan[i % len(plan)]
    prefix = f"id={i % len(plan)}&"
    require(planned.query.startswith(prefix), f"a planned query that does not begin with its id: {planned.query!r}")
    return dataclasses.replace(planned, query=f"id={i}&" + planned.query[len(prefix):])


def run_load(server, admin, stop, outcomes):
    """CONCURRENCY clients asking the planned requests on kept connections
    to nginx until stop is set or MOST_REQUESTS have been asked; each
    answer checked as load_test.py checks it. Returns the threads."""
    plan = plan_requests(PLANNED, MAX_BODY, 20261222)
    filler = make_filler(MAX_BODY)
    error_pages = {"url": expected_error_page(INVALID_URL_DATA, admin, server.script_name),
                   "argument": expected_error_page(INVALID_ARGUMENT, admin, server.script_name)}
    lock = threading.Lock()
    next_index = [0]

    def work():
        connection = None
        while not stop.is_set():
            with lock:
                i = next_index[0]
                next_index[0] += 1
            if i >= MOST_REQUESTS:
                break
            planned = planned_request(plan, i)
            body = make_body(planned, filler)
            headers = [("Content-Type", planned.content_type)] if planned.content_type else []
            began = time.time()
            error = None
            try:
                if connection is None or not connection.open:
                    connection = Connection(server.port, timeout=30)
                response = send_planned(connection, planned, body, headers)
                check_answer(planned, response, server, error_pages)
            except Exception as failure:  # any failure is this request's, counted and checked after
                error = f"{type(failure).__name__}: {str(failure)[:200]}"
                if connection is not None:
                    connection.close()
                connection = None
            with lock:
                outcomes.append(Outcome(i, planned.method, began, time.time(), error))
        if connection is not None:
            connection.close()

    threads = [threading.Thread(target=work, daemon=True) for _ in range(CONCURRENCY)]
    for thread in threads:
        thread.start()
    return threads


# --- What nginx logged ---

@dataclasses.dataclass
class Attempt:
    host: int      # index into HOST_ADDRESSES
    status: str    # the upstream status nginx logged for it
    began: float
    ended: float


@dataclasses.dataclass
class Logged:
    index: int
    method: str
    status: int
    ended: float
    attempts: list  # in the order nginx tried them


def read_access_log(path):
    """index -> Logged. Each host tried has its time, so the attempts are
    laid back from the request's end, the last one first."""
    logged = {}
    with open(path, encoding="latin-1") as log:
        for line in log:
            ended, method, index, status, addresses, statuses, times = line.rstrip("\n").split("|")
            if not index.isdigit():
                continue
            addresses, statuses, times = addresses.split(", "), statuses.split(", "), times.split(", ")
            attempts, end = [], float(ended)
            for address, upstream_status, spent in reversed(list(zip(addresses, statuses, times))):
                spent = float(spent) if spent not in ("-", "") else 0.0
                host = address.rsplit(":", 1)[0]
                require(host in HOST_ADDRESSES, f"nginx logged an upstream {address!r} of no host")
                attempts.insert(0, Attempt(HOST_ADDRESSES.index(host), upstream_status, end - spent, end))
                end -= spent
            logged[int(index)] = Logged(int(index), method, int(status), float(ended), attempts)
    return logged


def caught(outcomes, logged, host, first, last, slack=0.002):
    """The requests a cut or kill of host caught, its action running from
    the instant first to last: the client was waiting, nginx's attempt on
    host spans that time (laid back from the request's end, in
    milliseconds), and that attempt failed or waited it out."""
    found = set()
    for outcome in outcomes:
        entry = logged.get(outcome.index)
        if entry is None or outcome.began > last or outcome.ended < first:
            continue
        for attempt in entry.attempts:
            spans = attempt.host == host and attempt.began - slack <= last and attempt.ended + slack >= first
            if spans and (attempt is not entry.attempts[-1] or attempt.status not in ("200", "500")
                          or attempt.ended - attempt.began > WAITED_SECONDS):
                found.add(outcome.index)
    return found


def read_host(workers):
    """The bytes a host's processes have read so far; None once one has
    ended. Only their own files are read: a scan of the process table
    would wait on the load's threads for every file."""
    total = 0
    for pid, started in workers:
        try:
            with open(f"/proc/{pid}/stat", "rb") as stat_file:
                if stat_file.read().rsplit(b")", 1)[1].split()[19] != started:
                    return None
            total += read_chars(pid)
        except (OSError, TestFailure):
            return None
    return total


# --- The phases ---

@dataclasses.dataclass
class Phase:
    name: str
    acted: float             # as its action began
    began: float             # once its action had taken effect
    ended: float = None
    cut_host: int = None     # host cut off in this phase
    killed_host: int = None  # host whose processes were killed as it began
    joined_host: int = None  # host that rejoined as it began
    read_from: list = None   # bytes each host's processes read in the phase (None once killed)

    def event_host(self):
        return self.cut_host if self.cut_host is not None else self.killed_host


def run_farm(farm, site, processes, args, keepalive):
    workers = start_hosts(farm, site, processes)
    check_address_list(farm)
    log_path = os.path.join(site.root, "nginx-farm-access.log")
    server = start_farm_nginx(site, processes, args.deploy, log_path, keepalive)
    kept = "FastCGI connections kept (keepalive 8)" if keepalive else "no FastCGI connection kept"
    print(f"farm: nginx host {WEB_ADDRESS} (namespace {farm.web}, {server.software} on its 127.0.0.1:{server.port},"
          f" {kept}), bridge br0; responder hosts {', '.join(HOST_ADDRESSES)} port {RESPONDER_PORT}, one veth pair each,"
          f" {PROCESSES_PER_HOST} spawn-fcgi processes each with FCGI_WEB_SERVER_ADDRS={WEB_ADDRESS};"
          f" {CONCURRENCY} clients in the nginx host's namespace, phases of {PHASE_SECONDS} s")
    killed = []

    def kill_host(host):
        # The host holds its listener until its last process has ended:
        # the kill has taken effect once all have.
        for pid, _ in workers[host]:
            os.kill(pid, signal.SIGKILL)
        killed.extend(wait_for_exit(pid, 5) for pid, _ in workers[host])

    steps = [("all three hosts up", None, {}),
             ("host 0's link down", lambda: cut_link(farm, 0), {"cut_host": 0}),
             ("host 0's link up again", lambda: join_link(farm, 0), {"joined_host": 0}),
             ("every packet of host 0 dropped", lambda: drop_every_packet(farm, 0), {"cut_host": 0}),
             ("the drop rule removed", lambda: stop_dropping(farm, 0), {"joined_host": 0}),
             ("host 1's processes killed", lambda: kill_host(1), {"killed_host": 1})]
    stop, outcomes, phases = threading.Event(), [], []
    threads = run_load(server, args.admin, stop, outcomes)
    try:
        for name, action, marks in steps:
            acted = time.time()
            if action:
                action()
            phase = Phase(name, acted, time.time(), **marks)
            phases.append(phase)
            # What a host had in hand may still be read in the first moment
            # of a cut: its reads are counted from SETTLE_SECONDS on.
            time.sleep(SETTLE_SECONDS)
            before = [read_host(w) for w in workers]
            time.sleep(PHASE_SECONDS - SETTLE_SECONDS)
            phase.ended = time.time()
            after = [read_host(w) for w in workers]
            phase.read_from = [None if a is None or b is None else a - b for a, b in zip(after, before)]
    finally:
        stop.set()
        for thread in threads:
            thread.join(40)
    require(killed and all(status == -signal.SIGKILL for status in killed),
            f"host 1's processes did not all end by SIGKILL: {killed}")
    return check_farm(phases, outcomes, read_access_log(log_path), keepalive)


def phase_of(phases, instant):
    for phase in reversed(phases):
        if instant >= phase.acted:
            return phase
    return phases[0]


def milliseconds(seconds):
    return f"{seconds * 1000:.0f} ms"


def describe_phase(phase, phases, outcomes, logged):
    """The phase's figures, printed, each request counted in the phase it
    ended in; returns the answers by host (the host of each request's last
    attempt), the number moved on and whether any was answered."""
    ended = [o for o in outcomes if phase_of(phases, o.ended) is phase]
    answered = [o for o in ended if not o.error]
    lost = [o for o in ended if o.error]
    by_host = [0] * len(HOST_ADDRESSES)
    for outcome in answered:
        by_host[logged[outcome.index].attempts[-1].host] += 1
    # A request moved on belongs to the phase its failed attempt began in.
    time_lost = [sum(a.ended - a.began for a in entry.attempts[:-1]) for entry in logged.values()
                 if len(entry.attempts) > 1 and phase_of(phases, entry.attempts[0].began) is phase]
    figure = (f"{phase.name}: {len(ended)} requests ended, {len(answered)} answered with their own page (by host:"
              f" {', '.join(map(str, by_host))}), {len(lost)} lost ({sum(o.method == 'GET' for o in lost)} GET,"
              f" {sum(o.method == 'POST' for o in lost)} POST); {len(time_lost)} moved on to another host")
    if time_lost:
        figure += (f" after {milliseconds(statistics.median(time_lost))} (median),"
                   f" {milliseconds(max(time_lost))} (longest) on the host that failed")
    figure += "; read by each host: " + ", ".join("(killed)" if r is None else f"{r / 1024:.0f} KiB"
                                                  for r in phase.read_from)
    if phase.joined_host is not None:
        first = min((a.began for entry in logged.values() for a in entry.attempts
                     if a.host == phase.joined_host and a.began >= phase.began and a.status in ("200", "500")),
                    default=None)
        if first is not None:
            figure += f"; host {phase.joined_host} answered again {first - phase.began:.1f} s after it rejoined"
    print(f"     {figure}")
    return by_host, len(time_lost), bool(answered)


def loss_window(phase, kept):
    """When a request could be lost to the phase's cut or kill: while its
    action ran; under kept connections, for a cut, the whole time the host
    was cut off."""
    if kept and phase.cut_host is not None:
        return phase.acted, phase.ended
    return phase.acted, phase.began


def check_farm(phases, outcomes, logged, kept):
    """Prints each phase's figures and checks the promises; returns the
    problems found."""
    problems = []
    unlogged = [o.index for o in outcomes if not o.error and o.index not in logged]
    if unlogged:
        return [f"{len(unlogged)} answered requests missing from nginx's access log, e.g. {unlogged[:5]}"]
    for phase in phases:
        by_host, moved, any_answered = describe_phase(phase, phases, outcomes, logged)
        if not any_answered:
            problems.append(f"{phase.name}: no request answered")
        if phase.cut_host is not None:
            if phase.read_from[phase.cut_host] != 0:
                problems.append(f"{phase.name}: host {phase.cut_host} read {phase.read_from[phase.cut_host]} bytes"
                                " while cut off")
            if moved == 0:
                problems.append(f"{phase.name}: nginx moved no request off host {phase.cut_host}: the load never"
                                " tried it")
        if phase.joined_host is not None and (by_host[phase.joined_host] == 0
                                              or not phase.read_from[phase.joined_host]):
            problems.append(f"{phase.name}: host {phase.joined_host} took no request after it rejoined"
                            f" ({by_host[phase.joined_host]} answers, {phase.read_from[phase.joined_host]} bytes)")

    # A request may be lost only when a cut or a kill caught it on its
    # host (see loss_window); to a cut a POST alone (nginx moves a GET on),
    # to a kill any.
    events = [phase for phase in phases if phase.event_host() is not None]
    held = {id(phase): caught(outcomes, logged, phase.event_host(), *loss_window(phase, kept)) for phase in events}
    failed = [outcome for outcome in outcomes if outcome.error]
    for outcome in failed:
        holders = [phase for phase in events if outcome.index in held[id(phase)]]
        entry = logged.get(outcome.index)
        what = (f"request {outcome.index} ({outcome.method}, begun in '{phase_of(phases, outcome.began).name}'):"
                f" {outcome.error}; nginx logged"
                f" {'nothing' if entry is None else f'{entry.status} after hosts {[a.host for a in entry.attempts]}'}")
        if not holders:
            problems.append(f"lost though no cut or kill caught it: {what}")
        elif holders[-1].cut_host is not None and outcome.method == "GET":
            problems.append(f"a GET lost to a cut-off host: {what}")
    for phase in events:
        lost = [o for o in failed if o.index in held[id(phase)]]
        others = [o for o in outcomes if o.index in held[id(phase)] and not o.error]
        waited = [logged[i] for i in held[id(phase)]]
        whole = loss_window(phase, kept)[1] == phase.ended
        figure = (f"{phase.name}: {'while cut off' if whole else 'at that instant'} it caught"
                  f" {len(held[id(phase)])} requests on host {phase.event_host()}"
                  f" ({PROCESSES_PER_HOST} processes; {sum(e.method == 'GET' for e in waited)} GET,"
                  f" {sum(e.method == 'POST' for e in waited)} POST), {len(lost)} of them lost"
                  f" ({', '.join(f'{o.method} {o.error[:40]}' for o in lost[:4]) or 'none'})")
        if others:
            figure += (f"; the others answered after {milliseconds(min(o.ended - o.began for o in others))} to"
                       f" {milliseconds(max(o.ended - o.began for o in others))}, "
                       + ", ".join(f"{sum(len(logged[o.index].attempts) == n for o in others)} on try {n}"
                                   for n in sorted({len(logged[o.index].attempts) for o in others})))
        print(f"     {figure}")
    print(f"     in all: {len(outcomes)} requests, {len(failed)} lost")
    return problems


def run(args, keepalive):
    if not running_as_root():
        skip_or_fail("making network namespaces needs root")
    ip = find_program(["ip"], "IP", "iproute2")
    nft = find_program(["nft"], "NFT", "nftables")
    find_program(["nginx"], "NGINX", "nginx")
    find_program(["spawn-fcgi"], "SPAWN_FCGI", "spawn-fcgi")
    become_subreaper()
    farm = name_farm(ip, nft)
    cleaned = False
    try:
        make_farm(farm)
        with serving_site(args.program) as (site, processes):
            enter_namespace(farm.web)
            problems = run_farm(farm, site, processes, args, keepalive)
            if problems:
                for problem in problems[:20]:
                    print(f"FAIL {problem}")
                if len(problems) > 20:
                    print(f"FAIL ... and {len(problems) - 20} more")
                raise TestFailure(f"{len(problems)} of the farm's promises broken")
    finally:
        cleaned = remove_farm(farm)
    require(cleaned, "the namespaces, veth pairs or tables were not all removed")


if __name__ == "__main__":
    sys.exit(run_cases([("farm", lambda args: run(args, False)), ("farm.keepalive", lambda args: run(args, True))],
                       add_server_arguments, limit=150))
