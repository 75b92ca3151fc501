"""The program's own worker processes (ENVPAGE_FASTCGI_WORKERS) and socket
activation, with the built program and no web server. A listening loopback
TCP socket is handed over as standard input, or passed as descriptor 3 by
systemd-socket-activate (--part socket-activation); requests are written as
records by this test and each answer must be the bytes the same program
writes as a CGI program. The processes are found in /proc: the supervisor's
children are its workers.

Usage: fastcgi_workers_test.py --program PATH [--part workers|socket-activation]"""

import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "servers"))
sys.path.insert(0, HERE)
from fastcgi_program_test import Failure, as_cgi, check, form_post, run_tests  # noqa: E402
from fastcgi_records import KEEP_CONN, Reader, request_bytes  # noqa: E402
from harness import find_program, free_port, list_descendants, read_process_table, stop_leftovers  # noqa: E402

TIMEOUT = 20  # seconds for any one answer or wait, so a hang fails instead of waiting


def wait_for(condition, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise Failure(f"{what} within {timeout} s")


def children_of(pid):
    """The live processes whose parent is pid (an ended one not yet reaped
    is not counted)."""
    return sorted(child for child, (parent, _) in read_process_table().items() if parent == pid)


def sockets_of(pid):
    count = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:")
        except OSError:
            pass
    return count


def get(query):
    return [(b"REQUEST_METHOD", b"GET"), (b"QUERY_STRING", query), (b"SERVER_SOFTWARE", b"test/1"),
            (b"SCRIPT_NAME", b"/cgi-bin/envpage")]


class Served:
    """The program on a listening loopback socket of its own, handed over
    as standard input, with the given environment (and arguments); or as a
    launcher starts it. Stopped by its pid at the end, and every process
    that was seen below it by theirs."""

    def __init__(self, program, environment, arguments=(), launcher=None, preexec_fn=None):
        self.program = program
        descriptor, self.stderr_path = tempfile.mkstemp(prefix="envpage-workers-", suffix=".err")
        self.stderr = os.fdopen(descriptor, "w+b")
        if launcher is None:
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind(("127.0.0.1", 0))
            listener.listen(64)
            self.address = listener.getsockname()
            self.process = subprocess.Popen([program, *arguments], stdin=listener.fileno(),
                                            stdout=subprocess.DEVNULL, stderr=self.stderr, env=environment,
                                            close_fds=True, preexec_fn=preexec_fn)
            listener.close()  # the program holds it now
        else:
            try:
                self.address, self.process = launcher(self.stderr)
            except BaseException:
                self.stderr.close()
                os.unlink(self.stderr_path)
                raise
        self.descendants = []

    def connect(self):
        connection = socket.create_connection(self.address, timeout=TIMEOUT)
        return connection

    def ask(self, params, body=b"", connection=None, flags=0):
        """The answer, checked to be the CGI program's bytes and status."""
        own = connection is None
        connection = connection or self.connect()
        try:
            connection.sendall(request_bytes(params, body, flags=flags))
            got, status = Reader(connection).response()
        finally:
            if own:
                connection.close()
        want, want_status = as_cgi(self.program, params, body)
        check(got == want, f"{len(got)} bytes differ from the CGI program's {len(want)} for {params[:2]}")
        check(status == want_status, f"app status {status}, not {want_status}")
        return got

    def workers(self, count, without=None):
        """Waits until the program has exactly count live children, none of
        them the process without; returns their ids."""
        def settled():
            now = children_of(self.process.pid)
            return now if len(now) == count and without not in now else None
        try:
            found = wait_for(settled, f"not {count} worker processes" + (f" without {without}" if without else ""))
        except Failure as failure:
            raise Failure(f"{failure}; children now: {children_of(self.process.pid)}") from None
        self.descendants += list_descendants(self.process.pid)
        return found

    def error_text(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def stop(self):
        self.descendants += list_descendants(self.process.pid)
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        stop_leftovers(self.descendants)
        self.stderr.close()
        os.unlink(self.stderr_path)
        return self.process.returncode


def test_three_workers_serve_restart_and_stop(program):
    served = Served(program, {"ENVPAGE_FASTCGI_WORKERS": "3"})
    try:
        first = served.workers(3)
        for n in range(6):
            served.ask(get(b"n=%d" % n))
        # Kept connections are held by the workers; the supervisor holds the
        # listener alone and never a connection.
        kept = [served.connect() for _ in range(3)]
        for n, connection in enumerate(kept):
            served.ask(get(b"kept=%d" % n), connection=connection, flags=KEEP_CONN)
        check(sockets_of(served.process.pid) == 1,
              f"the supervisor holds {sockets_of(served.process.pid)} sockets, not the listener alone")
        held = sum(sockets_of(worker) - 1 for worker in first)
        check(held == len(kept), f"the workers hold {held} connections, not {len(kept)}")
        for connection in kept:
            connection.close()

        killed = first[0]
        os.kill(killed, signal.SIGKILL)
        now = served.workers(3, without=killed)
        check(set(first[1:]) <= set(now), f"workers {first} became {now}: more than the killed one changed")
        wait_for(lambda: f"worker process {killed} ended with status 137" in served.error_text(),
                 "the supervisor did not name the killed worker on standard error")
        for n in range(6):
            served.ask(get(b"after=%d" % n))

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
                     "the idle workers did not end on SIGTERM (or the busy one did too)")
            time.sleep(0.3)
            check(served.process.poll() is None, "the supervisor ended before its busy worker")
            check(len(children_of(served.process.pid)) == 1, "the worker with a request in hand ended")
            connection.sendall(whole[-70000:])
            got, status = Reader(connection).response()
            check((got, status) == as_cgi(program, params, body), "the request in hand was not answered whole")
        served.process.wait(TIMEOUT)
        check(served.process.returncode == 0, f"the supervisor exited {served.process.returncode}, not 0")
        table = read_process_table()
        left = [pid for pid, started in served.descendants if pid in table and table[pid][1] == started]
        check(not left, f"workers {left} still run after the supervisor ended")
    finally:
        served.stop()


def test_workers_end_with_their_supervisor(program):
    """A supervisor killed by SIGKILL cannot pass anything on: each worker
    is sent SIGTERM by the kernel and ends, and none serves on alone."""
    served = Served(program, {"ENVPAGE_FASTCGI_WORKERS": "2"})
    try:
        workers = served.workers(2)
        served.ask(get(b"before=1"))
        served.process.kill()
        served.process.wait(TIMEOUT)
        wait_for(lambda: not set(workers) & set(read_process_table()), f"workers {workers} outlived their supervisor")
    finally:
        served.stop()


def test_auto_is_one_per_processor(program):
    allowed = sorted(os.sched_getaffinity(0))
    cases = [("this process's processors", None, len(allowed))]
    if len(allowed) > 2:
        # The count follows the processors the program may run on, not the machine's.
        cases.append(("two allowed processors", set(allowed[:2]), 2))
    for label, processors, expected in cases:
        preexec = (lambda chosen=processors: os.sched_setaffinity(0, chosen)) if processors else None
        served = Served(program, {"ENVPAGE_FASTCGI_WORKERS": "auto"}, preexec_fn=preexec)
        try:
            served.workers(expected)
            time.sleep(0.2)
            check(len(children_of(served.process.pid)) == expected, f"{label}: more than {expected} workers")
            served.ask(get(b"auto=1"))
        finally:
            check(served.stop() == 0, f"{label}: the supervisor did not exit 0 on SIGTERM")


def test_any_other_value_exits_2(program):
    for value in ("0", "257", "-3", " 3", "3 ", "Auto", "4 workers", "0x4", "1.5"):
        served = Served(program, {"ENVPAGE_FASTCGI_WORKERS": value})
        try:
            served.process.wait(TIMEOUT)
            check(served.process.returncode == 2, f"{value!r}: exit status {served.process.returncode}, not 2")
            text = served.error_text()
            check(text == f"envpage: ENVPAGE_FASTCGI_WORKERS={value} is neither a number of worker processes "
                  "from 1 to 256 nor auto\n", f"{value!r}: standard error held {text!r}")
        finally:
            served.stop()


def test_unset_or_empty_serves_alone(program):
    for environment in ({}, {"ENVPAGE_FASTCGI_WORKERS": ""}):
        served = Served(program, environment)
        try:
            served.ask(get(b"alone=1"))
            check(children_of(served.process.pid) == [], f"{environment}: the process started workers")
        finally:
            check(served.stop() == 0, f"{environment}: the process did not exit 0 on SIGTERM")


def become_subreaper():
    """Processes orphaned below this one become its children, so a worker
    that a CGI run left behind would be seen."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    check(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, "prctl(PR_SET_CHILD_SUBREAPER) failed")


def test_arguments_never_set_it(program):
    """Under CGI a query string without '=' reaches the program as its
    arguments; they must not start workers, as CGI nor as a responder."""
    become_subreaper()
    for arguments in (["ENVPAGE_FASTCGI_WORKERS=3"], ["3"], ["auto"]):
        params = get("+".join(arguments).encode())
        environment = {name.decode(): value.decode() for name, value in params}
        done = subprocess.run([program, *arguments], stdin=subprocess.DEVNULL, capture_output=True,
                              env=environment, timeout=TIMEOUT)
        check((done.stdout, done.returncode) == as_cgi(program, params),
              f"{arguments}: the CGI run did not answer its page")
        check(children_of(os.getpid()) == [], f"{arguments}: the CGI run left processes behind")
        served = Served(program, {}, arguments=arguments)
        try:
            served.ask(get(b"argv=1"))
            check(children_of(served.process.pid) == [], f"{arguments}: the responder started workers")
        finally:
            served.stop()


def test_a_cgi_run_is_not_made_a_responder(program):
    """LISTEN_FDS and LISTEN_PID naming the process are believed only when
    descriptor 3 is a listening socket; otherwise the run is CGI."""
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
            check(done.returncode == status and done.stdout.startswith(want[:want.index(b"<H2>Environment")]),
                  f"{label}: not the CGI page: {done.returncode} {done.stdout[:200]!r}")
            check(b"LISTEN_FDS=1<br>" in done.stdout and b"LISTEN_PID=" in done.stdout,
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
                    wait_for(lambda: started(process, program), "systemd-socket-activate did not start the program")
                except Failure:
                    stop(process)
                    raise
                return ("127.0.0.1", port), process
            process.wait()  # the port was taken: another one
        raise Failure("systemd-socket-activate did not listen on a free port")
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


def test_socket_activation(program, activate):
    cases = [("three workers", ["ENVPAGE_FASTCGI_WORKERS=3"], 3), ("alone", [], 0),
             ("alone, the variable empty", ["ENVPAGE_FASTCGI_WORKERS="], 0)]
    for label, settings, workers in cases:
        served = Served(program, None, launcher=activated(activate, program, settings))
        try:
            if workers:
                served.workers(workers)
            for n in range(6):
                served.ask(get(b"activated=%d" % n))
            with served.connect() as connection:
                served.ask(form_post(b"a=1&b=%41"), b"a=1&b=%41", connection=connection, flags=KEEP_CONN)
                served.ask(get(b"again=1"), connection=connection, flags=KEEP_CONN)
            check(len(children_of(served.process.pid)) == workers, f"{label}: not {workers} workers")
            if workers:
                check(sockets_of(served.process.pid) == 1, f"{label}: the supervisor holds connections")
        finally:
            check(served.stop() == 0, f"{label}: the program did not exit 0 on SIGTERM")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--part", choices=("workers", "socket-activation"), default="workers")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    if args.part == "socket-activation":
        activate = find_program(["systemd-socket-activate"], "SYSTEMD_SOCKET_ACTIVATE", "systemd")
        tests = [lambda program: test_socket_activation(program, activate)]
        tests[0].__name__ = "test_socket_activation"
    else:
        tests = [test_three_workers_serve_restart_and_stop, test_workers_end_with_their_supervisor,
                 test_auto_is_one_per_processor,
                 test_any_other_value_exits_2, test_unset_or_empty_serves_alone, test_arguments_never_set_it,
                 test_a_cgi_run_is_not_made_a_responder]
    return run_tests("fastcgi workers", tests, program)

if __name__ == "__main__":
    sys.exit(main())
