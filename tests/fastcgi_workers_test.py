"""The program's own worker processes (ENVPAGE_FASTCGI_WORKERS) and socket
activation, with the built program and no web server. A listening loopback
TCP socket is handed over as standard input, or passed as descriptor 3 by
systemd-socket-activate (the case socket_activation); requests are written as
records by this test and each answer must be the bytes the same program
writes as a CGI program. The processes are found in /proc: the supervisor's
children are its workers.

Usage: fastcgi_workers_test.py --list | --case NAME --program PATH"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

from failure import TestFailure, require
from fastcgi_records import KEEP_CONN, Reader, request_bytes
from installed import find_program
from pages import as_cgi, form_post
from processes import (become_subreaper, children_of, free_port, list_descendants, open_sockets, read_process_table,
                       stop_leftovers, wait_for)
from responder import TIMEOUT, Responder
from runner import add_program_arguments, run_cases


def get(query):
    return [(b"REQUEST_METHOD", b"GET"), (b"QUERY_STRING", query), (b"SERVER_SOFTWARE", b"test/1"),
            (b"SCRIPT_NAME", b"/cgi-bin/envpage")]


def serve(program, environment, arguments=(), launcher=None, preexec_fn=None):
    """The program on a listening loopback socket of its own, with the
    given environment (and arguments); or as a launcher starts it."""
    return Responder(program, tcp=True, environment=environment, arguments=arguments, launcher=launcher,
                     preexec_fn=preexec_fn)


def ask(served, params, body=b"", connection=None, flags=0):
    """The answer, checked to be the CGI program's bytes and status."""
    got, status = served.ask(params, body, connection, flags)
    want, want_status = as_cgi(served.program, params, body)
    require(got == want, f"{len(got)} bytes differ from the CGI program's {len(want)} for {params[:2]}")
    require(status == want_status, f"app status {status}, not {want_status}")
    return got


def wait_for_workers(served, count, without=None):
    """Waits until the program has exactly count live children, none of
    them the process without; returns their ids."""
    def settled():
        now = children_of(served.process.pid)
        return now if len(now) == count and without not in now else None
    try:
        found = wait_for(settled, f"not {count} worker processes" + (f" without {without}" if without else ""),
                         TIMEOUT)
    except TestFailure as failure:
        raise TestFailure(f"{failure}; children now: {children_of(served.process.pid)}") from None
    served.note_descendants()
    return found


def three_workers_serve_restart_and_stop(args):
    program = args.program
    served = serve(program, {"ENVPAGE_FASTCGI_WORKERS": "3"})
    try:
        first = wait_for_workers(served, 3)
        for n in range(6):
            ask(served, get(b"n=%d" % n))
        # Kept connections are held by the workers; the supervisor holds the
        # listener alone and never a connection.
        kept = [served.connect() for _ in range(3)]
        for n, connection in enumerate(kept):
            ask(served, get(b"kept=%d" % n), connection=connection, flags=KEEP_CONN)
        require(open_sockets(served.process.pid) == 1,
              f"the supervisor holds {open_sockets(served.process.pid)} sockets, not the listener alone")
        held = sum(open_sockets(worker) - 1 for worker in first)
        require(held == len(kept), f"the workers hold {held} connections, not {len(kept)}")
        for connection in kept:
            connection.close()

        killed = first[0]
        os.kill(killed, signal.SIGKILL)
        now = wait_for_workers(served, 3, without=killed)
        require(set(first[1:]) <= set(now), f"workers {first} became {now}: more than the killed one changed")
        wait_for(lambda: f"worker process {killed} ended with status 137" in served.error_text(),
                 "the supervisor did not name the killed worker on standard error", TIMEOUT)
        for n in range(6):
            ask(served, get(b"after=%d" % n))

        # SIGTERM with half a body in one worker: that request is finished
        # and answered, the idle workers end at once, then the supervisor.
        body = b"a=" + b"x" * 100000
        params = form_post(body)
        whole = request_bytes(params, body)
        with served.connect() as connection:
            connection.sendall(whole[:-70000])
            time.sleep(0.3)
            served.process.send_signal(signal.SIGTERM)
            wait_for(lambda: len(children_of(served.process.pid)) == 1,
                     "the idle workers did not end on SIGTERM (or the busy one did too)", TIMEOUT)
            time.sleep(0.3)
            require(served.process.poll() is None, "the supervisor ended before its busy worker")
            require(len(children_of(served.process.pid)) == 1, "the worker with a request in hand ended")
            connection.sendall(whole[-70000:])
            got, status = Reader(connection).response()
            require((got, status) == as_cgi(program, params, body), "the request in hand was not answered whole")
        served.process.wait(TIMEOUT)
        require(served.process.returncode == 0, f"the supervisor exited {served.process.returncode}, not 0")
        table = read_process_table()
        left = [pid for pid, started in served.descendants if pid in table and table[pid][1] == started]
        require(not left, f"workers {left} still run after the supervisor ended")
    finally:
        served.stop()


def workers_end_with_their_supervisor(args):
    """A supervisor killed by SIGKILL cannot pass anything on: each worker
    is sent SIGTERM by the kernel and ends, and none serves on alone."""
    program = args.program
    served = serve(program, {"ENVPAGE_FASTCGI_WORKERS": "2"})
    try:
        workers = wait_for_workers(served, 2)
        ask(served, get(b"before=1"))
        served.process.kill()
        served.process.wait(TIMEOUT)
        wait_for(lambda: not set(workers) & set(read_process_table()), f"workers {workers} outlived their supervisor", TIMEOUT)
    finally:
        served.stop()


def auto_is_one_per_processor(args):
    program = args.program
    allowed = sorted(os.sched_getaffinity(0))
    cases = [("this process's processors", None, len(allowed))]
    if len(allowed) > 2:
        # The count follows the processors the program may run on, not the machine's.
        cases.append(("two allowed processors", set(allowed[:2]), 2))
    for label, processors, expected in cases:
        preexec = (lambda chosen=processors: os.sched_setaffinity(0, chosen)) if processors else None
        served = serve(program, {"ENVPAGE_FASTCGI_WORKERS": "auto"}, preexec_fn=preexec)
        try:
            wait_for_workers(served, expected)
            time.sleep(0.2)
            require(len(children_of(served.process.pid)) == expected, f"{label}: more than {expected} workers")
            ask(served, get(b"auto=1"))
        finally:
            require(served.stop() == 0, f"{label}: the supervisor did not exit 0 on SIGTERM")


def any_other_value_exits_2(args):
    program = args.program
    for value in ("0", "257", "-3", " 3", "3 ", "Auto", "4 workers", "0x4", "1.5"):
        served = serve(program, {"ENVPAGE_FASTCGI_WORKERS": value})
        try:
            served.process.wait(TIMEOUT)
            require(served.process.returncode == 2, f"{value!r}: exit status {served.process.returncode}, not 2")
            text = served.error_text()
            require(text == f"envpage: ENVPAGE_FASTCGI_WORKERS={value} is neither a number of worker processes "
                  "from 1 to 256 nor auto\n", f"{value!r}: standard error held {text!r}")
        finally:
            served.stop()


def unset_or_empty_serves_alone(args):
    program = args.program
    for environment in ({}, {"ENVPAGE_FASTCGI_WORKERS": ""}):
        served = serve(program, environment)
        try:
            ask(served, get(b"alone=1"))
            require(children_of(served.process.pid) == [], f"{environment}: the process started workers")
        finally:
            require(served.stop() == 0, f"{environment}: the process did not exit 0 on SIGTERM")


def arguments_never_set_it(args):
    """Under CGI a query string without '=' reaches the program as its
    arguments; they must not start workers, as CGI nor as a responder."""
    program = args.program
    become_subreaper()
    for arguments in (["ENVPAGE_FASTCGI_WORKERS=3"], ["3"], ["auto"]):
        params = get("+".join(arguments).encode())
        environment = {name.decode(): value.decode() for name, value in params}
        done = subprocess.run([program, *arguments], stdin=subprocess.DEVNULL, capture_output=True,
                              env=environment, timeout=TIMEOUT)
        require((done.stdout, done.returncode) == as_cgi(program, params),
              f"{arguments}: the CGI run did not answer its page")
        require(children_of(os.getpid()) == [], f"{arguments}: the CGI run left processes behind")
        served = serve(program, {}, arguments=arguments)
        try:
            ask(served, get(b"argv=1"))
            require(children_of(served.process.pid) == [], f"{arguments}: the responder started workers")
        finally:
            served.stop()


def a_cgi_run_is_not_made_a_responder(args):
    """LISTEN_FDS and LISTEN_PID naming the process are believed only when
    descriptor 3 is a listening socket; otherwise the run is CGI."""
    program = args.program
    connected, other_end = socket.socketpair()
    listening = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listening.bind(("127.0.0.1", 0))
    read_end, write_end = os.pipe()
    try:
        for label, descriptor in (("a connected socket", connected.fileno()), ("a pipe", read_end),
                                  ("a bound socket that does not listen", listening.fileno()), ("none", None)):
            params = get(b"q=1")
            environment = {name.decode(): value.decode() for name, value in params}
            environment["LISTEN_FDS"] = "1"

            # The shell's own id is the program's after exec, and it puts
            # the descriptor (or nothing) on 3.
            redirection = "3<&-" if descriptor is None else f"3<&{descriptor}"
            done = subprocess.run(["/bin/sh", "-c", f'LISTEN_PID=$$; export LISTEN_PID; exec "$0" {redirection}',
                                   program], stdin=subprocess.DEVNULL, capture_output=True, env=environment,
                                  pass_fds=() if descriptor is None else (descriptor,), timeout=TIMEOUT)
            want, status = as_cgi(program, params)
            require(done.returncode == status and done.stdout.startswith(want[:want.index(b"<H2>Environment")]),
                  f"{label}: not the CGI page: {done.returncode} {done.stdout[:200]!r}")
            require(b"LISTEN_FDS=1<br>" in done.stdout and b"LISTEN_PID=" in done.stdout,
                  f"{label}: the page does not list the variables it was given")
    finally:
        for thing in (connected, other_end, listening):
            thing.close()
        os.close(read_end)
        os.close(write_end)


# --- Socket activation, with systemd-socket-activate ---

def activated(activate, program, settings):
    """A launcher for Served: systemd-socket-activate listening on a free
    loopback port, passing the socket as descriptor 3 with LISTEN_FDS and
    LISTEN_PID to the program, which it starts at the first connection
    (in its own place: the pid is the program's)."""
    def launch(stderr):
        for _ in range(5):
            port = free_port()
            argv = [activate, "-l", f"127.0.0.1:{port}"] + [f"-E{setting}" for setting in settings] + [program]
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                                       env={}, close_fds=True)
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline and process.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1):
                        pass  # the first connection starts the program; it finds this one closed
                except OSError:
                    time.sleep(0.05)
                    continue
                try:
                    wait_for(lambda: started(process, program), "systemd-socket-activate did not start the program", TIMEOUT)
                except TestFailure:
                    stop(process)
                    raise
                return ("127.0.0.1", port), process
            process.wait()  # the port was taken: another one
        raise TestFailure("systemd-socket-activate did not listen on a free port")
    return launch


def started(process, program):
    """True once the process runs the program (systemd-socket-activate
    execs it in its own place); false while it has not, or has ended."""
    try:
        return os.readlink(f"/proc/{process.pid}/exe") == os.path.realpath(program)
    except OSError:
        return False


def stop(process):
    descendants = list_descendants(process.pid)
    if process.poll() is None:
        process.kill()
    process.wait()
    stop_leftovers(descendants)


def socket_activation(args):
    program = args.program
    activate = find_program(["systemd-socket-activate"], "SYSTEMD_SOCKET_ACTIVATE", "systemd")
    cases = [("three workers", ["ENVPAGE_FASTCGI_WORKERS=3"], 3), ("alone", [], 0),
             ("alone, the variable empty", ["ENVPAGE_FASTCGI_WORKERS="], 0)]
    for label, settings, workers in cases:
        served = serve(program, None, launcher=activated(activate, program, settings))
        try:
            if workers:
                wait_for_workers(served, workers)
            for n in range(6):
                ask(served, get(b"activated=%d" % n))
            with served.connect() as connection:
                ask(served, form_post(b"a=1&b=%41"), b"a=1&b=%41", connection=connection, flags=KEEP_CONN)
                ask(served, get(b"again=1"), connection=connection, flags=KEEP_CONN)
            require(len(children_of(served.process.pid)) == workers, f"{label}: not {workers} workers")
            if workers:
                require(open_sockets(served.process.pid) == 1, f"{label}: the supervisor holds connections")
        finally:
            require(served.stop() == 0, f"{label}: the program did not exit 0 on SIGTERM")


def load_until_stopped(served, params, clients=64, seconds=1.0):
    """GETs from clients threads, each on a connection of its own, until the
    listener refuses; SIGTERM to the program after the given seconds. Each
    request's result: when it was wholly sent, and its answer (None where
    none came)."""
    results = []
    lock = threading.Lock()
    done = threading.Event()

    def client():
        while not done.is_set():
            try:
                connection = served.connect()
            except (OSError, TestFailure):
                return  # refused: the listener is gone
            with connection:
                try:
                    connection.sendall(request_bytes(params))
                except OSError:
                    continue  # not wholly sent
                sent = time.monotonic()
                try:
                    answer = Reader(connection).response()
                except (OSError, TestFailure):
                    answer = None
            with lock:
                results.append((sent, answer))

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for thread in threads:
        thread.start()
    time.sleep(seconds)
    signalled = time.monotonic()
    served.process.send_signal(signal.SIGTERM)
    try:
        status = served.process.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        status = None
    done.set()
    for thread in threads:
        thread.join(TIMEOUT)
    return signalled, status, results


def sigterm_under_load(args):
    """SIGTERM under a load of 64 clients, each GET on a connection of its
    own, to a process alone on the listener (as spawn-fcgi -F 1, lighttpd's
    bin-path and mod_fcgid start it), to one with 4 workers, and to one that
    systemd-socket-activate passed the listener, as the systemd socket unit
    does: every request wholly sent before the signal is answered, byte for
    byte, those waiting in the listener's queue among them, and the process
    exits 0."""
    program = args.program
    params = get(b"load=1")
    want = as_cgi(program, params)
    activate = find_program(["systemd-socket-activate"], "SYSTEMD_SOCKET_ACTIVATE", "systemd")
    setups = [("alone", lambda: serve(program, None)),
              ("4 workers", lambda: serve(program, {"ENVPAGE_FASTCGI_WORKERS": "4"})),
              ("socket activation", lambda: serve(program, None, launcher=activated(activate, program, [])))]
    for label, start in setups:
        served = start()
        try:
            if label == "4 workers":
                wait_for_workers(served, 4)
            signalled, status, results = load_until_stopped(served, params)
        finally:
            served.stop()
        before = [answer for sent, answer in results if sent < signalled]
        lost = [answer for answer in before if answer != want]
        after = sum(1 for sent, answer in results if sent >= signalled and answer == want)
        print(f"{label}: {len(before)} requests sent before SIGTERM, {len(lost)} of them not answered whole; "
              f"{after} sent after it answered", flush=True)
        require(len(before) > 100, f"{label}: only {len(before)} requests before SIGTERM")
        require(not lost, f"{label}: {len(lost)} of {len(before)} requests sent before SIGTERM not answered whole")
        require(status == 0, f"{label}: exit status {status} after SIGTERM")


CASES = [(procedure.__name__, procedure) for procedure in (
    three_workers_serve_restart_and_stop,
    workers_end_with_their_supervisor,
    auto_is_one_per_processor,
    any_other_value_exits_2,
    unset_or_empty_serves_alone,
    arguments_never_set_it,
    a_cgi_run_is_not_made_a_responder,
    socket_activation,
    sigterm_under_load)]


if __name__ == "__main__":
    sys.exit(run_cases(CASES, add_program_arguments, limit=110))
