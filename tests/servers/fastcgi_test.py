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

usage: fastcgi_test.py SERVER --program build/envpage --deploy deploy --admin ADDRESS
SERVER is one of nginx, lighttpd, apache2-fcgid, apache2-proxy-fcgi, nginx-failover,
caddy-tcp, caddy-unix, cgi-fcgi-tcp."""

import argparse
import contextlib
import ctypes
import dataclasses
import os
import signal
import socket
import subprocess
import threading
import time

from fastcgi_records import RECORD_NAMES, decode_pairs
from harness import (run_steps, check_failure_logged, INVALID_ARGUMENT, SERVER_ENVIRONMENT, Connection, TestFailure, check_same_as_cgi,
                     expected_error_page, failure_kind, find_program, free_port, make_private_folder,
                     parse_environment_page, read_deploy_snippet, read_process_table, require, run_within,
                     running_as_root, send_request, serving_site, skip_or_fail, start_listening, stop_leftovers,
                     tail_of, unprivileged_user, wait_until_ready, write_file)
from load_test import LARGE_HEADER, LARGE_PAGE, is_large, large_query, run_checked_load
from server_test import CASES, FORM, ask, check_page, check_status, make_form_body
from servers import (Server, apache_config, first_match, nginx_config, prepare_nginx, start_lighttpd, start_server,
                     user_option, version_output)

# The hosts that also get the pages over 200 KiB, the chunked bodies and
# the mixed load, every cut page and 502 counted.
COUNTED_HOSTS = ["caddy-tcp", "caddy-unix", "cgi-fcgi-tcp"]
FASTCGI_SERVERS = ["nginx", "lighttpd", "apache2-fcgid", "apache2-proxy-fcgi", "nginx-failover"] + COUNTED_HOSTS
# The CGI setup of the server tests each FastCGI setup is compared with
# (Caddy runs no CGI programs: lighttpd's mod_cgi stands for CGI there).
CGI_COUNTERPART = {"nginx": "nginx", "lighttpd": "lighttpd", "apache2-fcgid": "apache2-cgid",
                   "apache2-proxy-fcgi": "apache2-cgid", "cgi-fcgi-tcp": "lighttpd", "caddy-tcp": "lighttpd",
                   "caddy-unix": "lighttpd"}
SPAWNED_PROCESSES = 4  # spawn-fcgi -F, as docs/fastcgi.md starts it


# --- Responder processes that are not the servers' own children ---

def become_subreaper():
    """spawn-fcgi forks the responders and exits: with this, they become
    this process's children, so their exit status can be read and they
    are reaped instead of lingering."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def alive(workers):
    table = read_process_table()
    return [(pid, started) for pid, started in workers if pid in table and table[pid][1] == started]


def is_running(pid, started):
    """alive for one process, from its own stat line: quick enough to come
    between choosing a process and signalling it."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat_file:
            fields = stat_file.read().rsplit(b")", 1)[1].split()
    except OSError:
        return False
    return fields[0] != b"Z" and fields[19] == started


def wait_for_exit(pid, timeout):
    """The exit status of a child of this process, or None when it has not
    ended within timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            ended, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if ended == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    return None


@contextlib.contextmanager
def fastcgi_site(program):
    """serving_site, and the responders a test starts outside the servers
    (spawn-fcgi's, or started here on a socket), stopped by pid at the end."""
    with serving_site(program) as (site, processes):
        responders = []  # (pid, start time)
        try:
            yield site, processes, responders
        except TestFailure:
            for name in sorted(os.listdir(site.root)):
                if name.startswith("responder-") and name.endswith(".log"):
                    print(f"--- {name} ---\n{tail_of(os.path.join(site.root, name))}")
            raise
        finally:
            stop_leftovers(responders)
            for pid, _ in responders:
                wait_for_exit(pid, 0.1)


def responder_user():
    if not running_as_root():
        return None
    _, _, user, group = unprivileged_user()
    return user, group


def run_spawn_fcgi(site, responders, where, pid_file, count, launcher=(), env=None):
    """spawn-fcgi with the options where (-s PATH, or -a ADDRESS -p PORT),
    forking count responders; returns its exit status, its output and the
    responders' (pid, start time). launcher goes before it on the command
    line (`ip netns exec NAME`); env: variables the responders get beside
    SERVER_ENVIRONMENT."""
    spawn = find_program(["spawn-fcgi"], "SPAWN_FCGI", "spawn-fcgi")
    argv = list(launcher) + [spawn] + where + ["-F", str(count), "-P", pid_file]
    user = responder_user()
    if user:
        argv += ["-u", user[0], "-g", user[1], "-U", user[0], "-G", user[1]]
    argv += ["--", site.program]
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                          env={**SERVER_ENVIRONMENT, **(env or {})}, timeout=30)
    table = read_process_table()
    pids = []
    if os.path.exists(pid_file):
        with open(pid_file, encoding="ascii") as listed:
            pids = [int(word) for word in listed.read().split()]
    workers = [(pid, table[pid][1]) for pid in pids if pid in table]
    responders.extend(workers)
    return done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace"), workers


def check_spawned(site, status, output, workers, count):
    require(status == 0 and len(workers) == count,
            f"spawn-fcgi exited {status} with {len(workers)} of {count} responders running: {output}")
    # spawn-fcgi writes a pid as it forks: on a busy machine the child may
    # not have started the program yet. The file, not its path: a process
    # in a network namespace's mount namespace under a chroot shows its
    # executable by the path from the outer root.
    deadline = time.monotonic() + 5
    for pid, _ in workers:
        while not os.path.samefile(f"/proc/{pid}/exe", site.program):
            require(time.monotonic() < deadline, f"pid {pid} from spawn-fcgi is not the program")
            time.sleep(0.01)
    return workers


def start_spawn_fcgi(site, responders, socket_path, count):
    """spawn-fcgi binding socket_path and forking count responders, as
    docs/fastcgi.md starts them; returns their (pid, start time)."""
    status, output, workers = run_spawn_fcgi(site, responders, ["-s", socket_path], socket_path + ".pids", count)
    return check_spawned(site, status, output, workers, count)


def start_spawn_fcgi_on_port(site, responders, count, attempts=5):
    """spawn-fcgi binding a free port on 127.0.0.1 (-a 127.0.0.1 -p PORT)
    and forking count responders; another test taking the port first only
    costs a retry. Returns the port and the responders' (pid, start time)."""
    run = make_private_folder(site, "fastcgi-run")
    for _ in range(attempts):
        port = free_port()
        status, output, workers = run_spawn_fcgi(site, responders, ["-a", "127.0.0.1", "-p", str(port)],
                                                 os.path.join(run, f"spawn-fcgi-{port}.pids"), count)
        if status != 0 and not workers and "bind" in output:
            continue
        return port, check_spawned(site, status, output, workers, count)
    raise TestFailure(f"spawn-fcgi found no free port on 127.0.0.1 in {attempts} tries: {output}")


def start_on_socket(site, processes, responders, socket_path, name):
    """One responder with a listening Unix socket as descriptor 0, started
    here, as spawn-fcgi does it; returns its Popen."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(socket_path)
    os.chmod(socket_path, 0o666)
    listener.listen(128)
    user = None
    if running_as_root():
        uid, gid, _, _ = unprivileged_user()
        user = {"user": uid, "group": gid, "extra_groups": []}
    log_path = os.path.join(site.root, f"{name}.log")
    with open(log_path, "ab") as log:
        process = subprocess.Popen([site.program], stdin=listener.fileno(), stdout=log, stderr=subprocess.STDOUT,
                                   env=SERVER_ENVIRONMENT, start_new_session=True, **(user or {}))
    listener.close()
    responders.append((process.pid, read_process_table()[process.pid][1]))
    return process


# --- A relay that keeps what passes between a server and the responders ---

@dataclasses.dataclass
class Record:
    sender: str      # "server" or "responder"
    kind: int
    request_id: int
    content: bytes   # kept for BEGIN_REQUEST, PARAMS, END_REQUEST and GET_VALUES(_RESULT); the length only for the others
    length: int
    padding: int


class RecordCutter:
    def __init__(self, sender):
        self.sender = sender
        self.pending = bytearray()

    def feed(self, data):
        self.pending += data
        records = []
        while len(self.pending) >= 8:
            kind, request_id, length, padding = self.pending[1], int.from_bytes(self.pending[2:4], "big"), \
                int.from_bytes(self.pending[4:6], "big"), self.pending[6]
            if len(self.pending) < 8 + length + padding:
                break
            kept = bytes(self.pending[8:8 + length]) if kind in (1, 3, 4, 9, 10) else b""
            records.append(Record(self.sender, kind, request_id, kept, length, padding))
            del self.pending[:8 + length + padding]
        return records


class FastcgiRelay:
    """Listens on listen_path (or takes the connections of a listening
    socket given in its place), connects each connection it takes to
    target_path (or to a (host, port) of TCP), and passes the bytes on
    unchanged both ways, keeping each connection's records and who ended
    it."""

    def __init__(self, listen_path, target_path):
        self.target = target_path
        self.lock = threading.Lock()
        self.connections = []  # each a list of Record and ("end", sender) in the order seen
        if isinstance(listen_path, socket.socket):
            self.listener = listen_path
        else:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(listen_path)
            os.chmod(listen_path, 0o666)
            self.listener.listen(256)
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                server_side, _ = self.listener.accept()
            except OSError:
                return
            events = []
            with self.lock:
                self.connections.append(events)
            threading.Thread(target=self._relay, args=(server_side, events), daemon=True).start()

    def _relay(self, server_side, events):
        responder_side = socket.socket(socket.AF_INET if isinstance(self.target, tuple) else socket.AF_UNIX,
                                       socket.SOCK_STREAM)
        try:
            responder_side.connect(self.target)
        except OSError:
            server_side.close()
            return
        pumps = [threading.Thread(target=self._pump, args=(server_side, responder_side, "server", events)),
                 threading.Thread(target=self._pump, args=(responder_side, server_side, "responder", events))]
        for pump in pumps:
            pump.daemon = True
            pump.start()
        for pump in pumps:
            pump.join()
        server_side.close()
        responder_side.close()

    def _pump(self, source, sink, sender, events):
        cutter = RecordCutter(sender)
        while True:
            try:
                data = source.recv(262144)
            except OSError:
                data = b""
            with self.lock:
                events.extend(cutter.feed(data) if data else [("end", sender)])
            if not data:
                with contextlib.suppress(OSError):
                    sink.shutdown(socket.SHUT_WR)
                return
            try:
                sink.sendall(data)
            except OSError:
                with contextlib.suppress(OSError):
                    source.shutdown(socket.SHUT_RD)
                return

    def snapshot(self):
        with self.lock:
            return [list(events) for events in self.connections]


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


def start_nginx(site, processes, deploy, upstream_servers, keep_idle=True, name="nginx-fastcgi",
                snippet="nginx-fastcgi.conf"):
    """nginx with deploy/nginx-fastcgi.conf (or another snippet of its kind);
    upstream_servers replaces the socket its upstream names (a list of
    sockets gives one server line each); keep_idle=False drops its keepalive
    line."""
    root = make_private_folder(site, name)
    nginx, software, user_line = prepare_nginx(root)
    system_line = "server unix:/run/envpage/fastcgi.socket;"
    servers = "\n    ".join(f"server unix:{path};" for path in upstream_servers)
    replacements = [(system_line, servers)] + ([] if keep_idle else [("    keepalive 8;\n", "")])

    def launch(port):
        write_file(os.path.join(root, "nginx-fastcgi.conf"), read_deploy_snippet(
            deploy, snippet, replacements + [("127.0.0.1:8080", f"127.0.0.1:{port}")]))
        conf = write_file(os.path.join(root, "nginx.conf"),
                          nginx_config(root, user_line, f"  include {root}/nginx-fastcgi.conf;"))
        return processes.start(name, [nginx, "-e", "stderr", "-p", root + "/", "-c", conf])

    port = start_listening(processes, launch, name)
    return Server("nginx (FastCGI)", port, software, software, status_from_program=True, get_content_length="",
                  get_content_type="", content_type_header="Content-Type", changes=[])


def start_nginx_setup(site, processes, responders, deploy):
    run = make_private_folder(site, "fastcgi-run")
    workers = start_spawn_fcgi(site, responders, os.path.join(run, "fastcgi.socket"), SPAWNED_PROCESSES)
    relay = FastcgiRelay(os.path.join(run, "relay.socket"), os.path.join(run, "fastcgi.socket"))
    server = start_nginx(site, processes, deploy, [os.path.join(run, "relay.socket")])
    return Setup(server, workers, relay, keeps_connections=True)


def start_lighttpd_setup(site, processes, deploy):
    sockets = make_private_folder(site, "lighttpd-sockets")
    folder = make_private_folder(site, "lighttpd-fastcgi")
    write_file(os.path.join(folder, "lighttpd.conf"), read_deploy_snippet(
        deploy, "lighttpd-fastcgi.conf", [("/usr/lib/cgi-bin", site.cgi_bin), ("/run/lighttpd", sockets)]))
    server = start_lighttpd(site, processes, deploy, snippet_dir=folder, name="lighttpd-fastcgi")
    return Setup(dataclasses.replace(server, name="lighttpd (mod_fastcgi)", content_type_header=None, changes=[]))


APACHE_MODULES = {
    # setup: (deployment file, [(module, file, Debian package)], lines Debian's module configuration adds)
    "apache2-fcgid": ("apache2-fcgid.conf", [("fcgid_module", "mod_fcgid.so", "libapache2-mod-fcgid")],
                      "FcgidIPCDir {root}/fcgid\nFcgidProcessTableFile {root}/fcgid/fcgid_shm"),
    "apache2-proxy-fcgi": ("apache2-proxy-fcgi.conf", [("proxy_module", "mod_proxy.so", "apache2"),
                                                       ("proxy_fcgi_module", "mod_proxy_fcgi.so", "apache2")], ""),
}


def start_apache2_setup(site, processes, responders, deploy, setup_name):
    apache = find_program(["apache2", "httpd"], "APACHE2", "apache2")
    modules = os.environ.get("APACHE2_MODULES", "/usr/lib/apache2/modules")
    snippet, needed, extra = APACHE_MODULES[setup_name]
    for _, file_name, package in needed + [("", "mod_mpm_event.so", "apache2"), ("", "mod_alias.so", "apache2")]:
        if not os.path.exists(os.path.join(modules, file_name)):
            skip_or_fail(f"{modules}/{file_name} is missing (apt-get install {package}, or set APACHE2_MODULES)")
    software = first_match(r"^Server version: (\S+(?: \(\w+\))?)", version_output([apache, "-v"]), apache)
    root = make_private_folder(site, "apache2-fastcgi")
    user_ids = None
    user = ""
    if running_as_root():
        uid, gid, user_name, group_name = unprivileged_user()
        user_ids = (uid, gid)
        user = f"User {user_name}\nGroup {group_name}"
    make_private_folder(site, "apache2-fastcgi/fcgid", *(user_ids or (None, None)))
    replacements = [("/usr/lib/cgi-bin", site.cgi_bin)]
    setup = Setup(None)
    if setup_name == "apache2-proxy-fcgi":
        run = make_private_folder(site, "fastcgi-run")
        setup.responders = start_spawn_fcgi(site, responders, os.path.join(run, "fastcgi.socket"),
                                            SPAWNED_PROCESSES)
        setup.relay = FastcgiRelay(os.path.join(run, "relay.socket"), os.path.join(run, "fastcgi.socket"))
        replacements += [("/run/envpage/fastcgi.socket", os.path.join(run, "relay.socket"))]
    write_file(os.path.join(root, "envpage.conf"), read_deploy_snippet(deploy, snippet, replacements))
    module_lines = "\n".join(f"LoadModule {module} {modules}/{file_name}" for module, file_name, _ in needed)
    module_lines += "\n" + extra.format(root=root)

    def launch(port):
        conf = write_file(os.path.join(root, "httpd.conf"),
                          apache_config(root, port, user, modules, "mpm_event", module_lines))
        return processes.start("apache2-fastcgi", [apache, "-f", conf, "-DFOREGROUND"])

    port = start_listening(processes, launch, "apache2")
    # Modules may add their names to what Apache calls itself: it says the
    # whole of it in its log once it runs.
    log_path = os.path.join(site.root, "apache2-fastcgi.log")
    wait_until_ready(processes.started[-1][1], lambda: "AH00489" in tail_of(log_path), "apache2's start notice")
    software = first_match(r"AH00489: (.+) configured", tail_of(log_path), "apache2's log")
    fcgid = setup_name == "apache2-fcgid"
    setup.server = Server("apache2 (mod_fcgid)" if fcgid else "apache2 (mod_proxy_fcgi)", port, software, software,
                          status_from_program=True, get_content_length="0" if fcgid else None, get_content_type=None,
                          content_type_header="Content-Type", changes=[])
    return setup


def start_caddy_setup(site, processes, responders, deploy, over):
    """Caddy with deploy/caddy-fastcgi.Caddyfile in front of four responders
    from spawn-fcgi, on a Unix socket (over="unix") or on a port of
    127.0.0.1 (over="tcp"). Caddy runs as the unprivileged user when the
    test runs as root, since it keeps the user it is started as; its home,
    data and configuration folders are the test's."""
    find_program(["caddy"], "CADDY", "caddy")  # skips before any responder is started
    if over == "tcp":
        responder_port, workers = start_spawn_fcgi_on_port(site, responders, SPAWNED_PROCESSES)
        upstream = f"127.0.0.1:{responder_port}"
    else:
        socket_path = os.path.join(make_private_folder(site, "fastcgi-run"), "fastcgi.socket")
        workers = start_spawn_fcgi(site, responders, socket_path, SPAWNED_PROCESSES)
        upstream = f"unix/{socket_path}"
    return Setup(start_caddy(site, processes, deploy, upstream, over), workers)


def start_caddy(site, processes, deploy, upstream, over, name=None, env=None):
    """Caddy with deploy/caddy-fastcgi.Caddyfile, its upstream replaced by
    upstream (HOST:PORT, or unix/PATH); over says which, name (caddy-OVER
    unless given) names its files."""
    name = name or f"caddy-{over}"
    caddy = find_program(["caddy"], "CADDY", "caddy")
    # SERVER_SOFTWARE is Caddy/ and the version it prints first.
    software = "Caddy/" + first_match(r"^(\S+)", version_output([caddy, "version"]), caddy)
    user = user_option()
    root = make_private_folder(site, name, *(user or (None, None)))
    env = {"HOME": root, "XDG_DATA_HOME": os.path.join(root, "data"), "XDG_CONFIG_HOME": os.path.join(root, "config"),
           **(env or {})}

    def launch(port):
        # The site's port first: the responders' port could be 8080 too.
        path = write_file(os.path.join(root, "Caddyfile"), read_deploy_snippet(
            deploy, "caddy-fastcgi.Caddyfile",
            [("127.0.0.1:8080", f"127.0.0.1:{port}"), ("unix//run/envpage/fastcgi.socket", upstream)]))
        return processes.start(name, [caddy, "run", "--config", path, "--adapter", "caddyfile"],
                               cwd=root, user=user, env=env)

    port = start_listening(processes, launch, "caddy")
    server = Server(f"caddy ({'TCP' if over == 'tcp' else 'Unix socket'})", port, software, "Caddy",
                    status_from_program=True, get_content_length="0", get_content_type="",
                    content_type_header="Content-Type", changes=[
                        "turns the program's Status line into the HTTP status line and passes it on as a"
                        " Status header too",
                        "renames Content-type to Content-Type; adds Server and Date, and Content-Length or"
                        " chunked framing",
                    ], chunked_content_length="-1", status_header_kept=True)
    return server


def start_cgi_fcgi_setup(site, processes, responders, deploy):
    """lighttpd's mod_cgi with deploy/lighttpd-cgi-fcgi.conf running
    deploy/cgi-fcgi-envpage as <document root>/cgi-bin/envpage: for each
    request cgi-fcgi relays the CGI request to the four responders that
    spawn-fcgi started on a port of 127.0.0.1."""
    cgi_fcgi = find_program(["cgi-fcgi"], "CGI_FCGI", "libfcgi-bin")
    port, workers = start_spawn_fcgi_on_port(site, responders, SPAWNED_PROCESSES)
    htdocs = make_private_folder(site, "cgi-fcgi-htdocs")
    cgi_bin = make_private_folder(site, "cgi-fcgi-htdocs/cgi-bin")
    write_file(os.path.join(cgi_bin, "envpage"), read_deploy_snippet(
        deploy, "cgi-fcgi-envpage", [("/usr/bin/cgi-fcgi", cgi_fcgi), ("127.0.0.1:9000", f"127.0.0.1:{port}")]),
        mode=0o755)
    folder = make_private_folder(site, "lighttpd-cgi-fcgi")
    write_file(os.path.join(folder, "lighttpd.conf"), read_deploy_snippet(deploy, "lighttpd-cgi-fcgi.conf"))
    server = start_lighttpd(dataclasses.replace(site, htdocs=htdocs), processes, deploy, snippet_dir=folder,
                            name="lighttpd-cgi-fcgi")
    return Setup(dataclasses.replace(server, name="lighttpd (mod_cgi) + cgi-fcgi"), workers)


def start_setup(name, site, processes, responders, deploy):
    if name == "caddy-tcp":
        return start_caddy_setup(site, processes, responders, deploy, "tcp")
    if name == "caddy-unix":
        return start_caddy_setup(site, processes, responders, deploy, "unix")
    if name == "cgi-fcgi-tcp":
        return start_cgi_fcgi_setup(site, processes, responders, deploy)
    if name == "nginx":
        setup = start_nginx_setup(site, processes, responders, deploy)
    elif name == "lighttpd":
        setup = start_lighttpd_setup(site, processes, deploy)
    elif name in APACHE_MODULES:
        setup = start_apache2_setup(site, processes, responders, deploy, name)
    else:
        raise TestFailure(f"no FastCGI setup called {name}")
    # Each of them reads a chunked request body whole and passes its length
    # as CONTENT_LENGTH (for the chunked cases of the server tests).
    setup.server.buffers_chunked_body = True
    return setup


# --- What is asked and checked ---

def check_head(server, response):
    names = response.header_names("Content-Type")
    require(len(names) == 1, f"{len(names)} Content-Type headers")
    require(response.header("Content-Type") == "text/html", f"Content-Type {response.header('Content-Type')!r}")
    # None: the server passes the name as the responder wrote it.
    if server.content_type_header:
        require(names[0] == server.content_type_header, f"the header is named {names[0]}, not "
                f"{server.content_type_header}")
    require(response.header("Server") == server.server_header,
            f"Server header {response.header('Server')!r}, expected {server.server_header!r}")


def run_cases(server, admin):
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


def listed_page(response, what):
    require(response.status == 200, f"{what}: HTTP {response.status}: {response.body[:300]!r}")
    return parse_environment_page(response.body)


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
            connection = Connection(server.port, timeout=timeout)
            try:
                response = connection.request("GET", f"/cgi-bin/envpage?after={i}")
            finally:
                connection.close()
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


def check_stalled_client(site, processes, responders, deploy, over, stall=5.0, bound=1.0):
    """One client sends the head of a 2 MiB form POST and 1.2 MB of its
    body, then nothing for stall seconds (its connection open): a GET from
    another client meanwhile is answered within bound, byte for byte the
    program's CGI page. A Caddy of its own in front of one responder, so
    that the GET goes to the process the stalled body went to."""
    if over == "tcp":
        port, workers = start_spawn_fcgi_on_port(site, responders, 1)
        upstream = f"127.0.0.1:{port}"
    else:
        socket_path = os.path.join(make_private_folder(site, "fastcgi-run-single"), "fastcgi.socket")
        workers = start_spawn_fcgi(site, responders, socket_path, 1)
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


def check_stopped_under_load(site, processes, responders, deploy, over, rounds=5):
    """rounds times a responder stopped under load, each round with a pool
    and a Caddy of its own: a stop catches a connection taken and not yet
    written to only now and then, so one round alone would pass a loop
    that drops it more often than not."""
    failed = []
    for round_number in range(1, rounds + 1):
        try:
            stop_responder_under_load(site, processes, responders, deploy, over, f"pool-{round_number}")
        except TestFailure as failure:
            print(f"FAIL round {round_number} of {rounds}: {failure}")
            failed.append(round_number)
    require(not failed, f"rounds {failed} of {rounds} failed")


def stop_responder_under_load(site, processes, responders, deploy, over, name, requests=3000, concurrency=16,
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
        port, workers = start_spawn_fcgi_on_port(site, responders, SPAWNED_PROCESSES)
        upstream = f"127.0.0.1:{port}"
    else:
        socket_path = os.path.join(make_private_folder(site, f"fastcgi-run-{name}"), "fastcgi.socket")
        workers = start_spawn_fcgi(site, responders, socket_path, SPAWNED_PROCESSES)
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
    cgi = start_server(CGI_COUNTERPART[setup_name], site, processes, deploy)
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
    """The checked load of load_test.py: GETs and form POSTs (bodies up to
    64 KiB, some with malformed escapes), a tenth of them GETs with pages
    over 200 KiB, 16 at a time on kept client connections; each page over
    200 KiB also compared byte for byte with the program's as CGI."""
    args = argparse.Namespace(requests=requests, concurrency=concurrency, max_body=65536, seed=20261224,
                              large_share=0.1, chunked_share=0.0, compact_large=False, admin=admin,
                              report=None)

    def verify(planned, body, response):
        if is_large(planned):
            check_same_as_cgi(site.program, response, body)

    run_checked_load(setup.server, args, f"{setup.server.name} + {SPAWNED_PROCESSES} responders",
                     f"over FastCGI under {setup.server.name}", verify)
    if setup.responders:
        running = alive(setup.responders)
        require(len(running) == len(setup.responders),
                f"{len(setup.responders) - len(running)} of {len(setup.responders)} responders ended")


# --- nginx: an upstream of three responders, one stopped during a load ---

def run_failover(site, processes, responders, deploy, requests=3000, concurrency=12, stop_after=1000):
    run = make_private_folder(site, "fastcgi-run")
    paths = [os.path.join(run, f"responder-{i}.socket") for i in range(3)]
    started = [start_on_socket(site, processes, responders, path, f"responder-{i}") for i, path in enumerate(paths)]
    # No idle connections kept: a responder alone on its socket that one
    # held would keep every other request nginx sends that socket waiting
    # (docs/fastcgi.md, kept connections).
    server = start_nginx(site, processes, deploy, paths, keep_idle=False)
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


def read_chars(pid):
    with open(f"/proc/{pid}/io", encoding="ascii") as io_file:
        for line in io_file:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise TestFailure(f"no rchar for pid {pid}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server", choices=FASTCGI_SERVERS)
    parser.add_argument("--program", required=True)
    parser.add_argument("--deploy", required=True)
    parser.add_argument("--admin", required=True)
    args = parser.parse_args()
    args.deploy = os.path.abspath(args.deploy)
    args.program = os.path.abspath(args.program)
    become_subreaper()

    def test():
        with fastcgi_site(args.program) as (site, processes, responders):
            if args.server == "nginx-failover":
                run_failover(site, processes, responders, args.deploy)
                print("PASS nginx-failover")
                return
            setup = start_setup(args.server, site, processes, responders, args.deploy)
            server = setup.server
            print(f"{server.name}: {server.software}, on 127.0.0.1:{server.port}")
            steps = [("the CGI tests' requests", lambda: run_cases(server, args.admin)),
                     ("a kept client connection", lambda: check_kept_client_connection(setup)),
                     ("clients gone in the middle of their bodies", lambda: check_client_gone_mid_body(setup))]
            if args.server in COUNTED_HOSTS:
                if args.server.startswith("caddy-"):
                    over = args.server.split("-", 1)[1]
                    steps.append(("a stalled client beside a GET", lambda: check_stalled_client(
                        site, processes, responders, args.deploy, over)))
                    steps.append(("a responder stopped under load", lambda: check_stopped_under_load(
                        site, processes, responders, args.deploy, over)))
                steps += [("pages over 200 KiB", lambda: check_large_pages(setup, site)),
                          ("chunked bodies", lambda: check_chunked_bodies(setup, site, args.admin)),
                          ("the mixed load", lambda: run_mixed_load(setup, site, args.admin))]
            steps.append(("FCGI_PARAMS beside CGI",
                          lambda: compare_with_cgi(args.server, setup, site, processes, args.deploy)))
            if args.server in COUNTED_HOSTS:
                steps.append(("the params' order", lambda: show_params_order(setup, site)))
            if args.server == "nginx":
                steps.append(("the failure's line in the error log",
                              lambda: check_failure_logged(processes, "nginx-fastcgi", server.port)))
            failed = run_steps(steps)
            if setup.relay:
                print(f"what {server.name} sent the responders: {describe_records(setup.relay.snapshot())}")
            require(not failed, f"{len(failed)} of {len(steps)} steps failed: {', '.join(failed)}")
            print(f"PASS {server.name}")

    run_within(240, test)


if __name__ == "__main__":
    main()
