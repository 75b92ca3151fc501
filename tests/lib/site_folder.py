"""A site the servers run the program from: a temporary folder holding a
copy of the program that an unprivileged user can run, the server
processes one case starts on it, each stopped by its id at the end, and
the deployment files of deploy/ written into it."""

import contextlib
import dataclasses
import os
import shutil
import subprocess
import tempfile
import time

from failure import TestFailure, require
from installed import SERVER_ENVIRONMENT
from processes import free_port, list_descendants, port_accepts, stop_leftovers, stop_process, wait_for_exit


@dataclasses.dataclass
class Site:
    root: str      # the temporary folder: configs, logs, sockets
    htdocs: str    # the document root; the program is htdocs/cgi-bin/envpage
    cgi_bin: str
    program: str


def make_site(program):
    """A temporary folder holding a copy of the program in cgi-bin/, readable
    and executable by others: servers started as root run it as nobody, and
    the build folder may not be reachable for that user."""
    root = tempfile.mkdtemp(prefix="envpage-servers-")
    htdocs = os.path.join(root, "htdocs")
    cgi_bin = os.path.join(htdocs, "cgi-bin")
    os.makedirs(cgi_bin)
    copy = os.path.join(cgi_bin, "envpage")
    shutil.copyfile(program, copy)
    for path in (root, htdocs, cgi_bin, copy):
        os.chmod(path, 0o755)
    return Site(root, htdocs, cgi_bin, copy)


def remove_site(site):
    shutil.rmtree(site.root, ignore_errors=True)


def make_private_folder(site, name, owner_uid=None, owner_gid=None):
    path = os.path.join(site.root, name)
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o755)
    if owner_uid is not None:
        os.chown(path, owner_uid, owner_gid)
    return path


def read_deploy_snippet(deploy_dir, name, replacements=()):
    """A deployment snippet as the README shows it, with the system paths it
    names moved into the test's temporary folder."""
    with open(os.path.join(deploy_dir, name), encoding="utf-8") as snippet:
        text = snippet.read()
    for system_path, test_path in replacements:
        require(system_path in text, f"deploy/{name} no longer names {system_path}")
        text = text.replace(system_path, test_path)
    return text


def write_file(path, text, mode=0o644):
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(path, mode)
    return path


def tail_of(path, lines=40):
    try:
        with open(path, "rb") as log:
            return b"\n".join(log.read().splitlines()[-lines:]).decode("utf-8", "replace")
    except OSError:
        return "(no log)"


class Processes:
    """The server processes one test started, each stopped by its own id at
    the end, whatever happened in between."""

    def __init__(self, root):
        self.root = root  # where each process's log goes
        self.started = []  # (name, Popen, log path)
        # (pid, start time) of responders started outside the servers
        # (spawn-fcgi's, or on a socket of the test's), stopped by pid too.
        self.responders = []

    def start(self, name, argv, cwd=None, user=None, env=None):
        """env: variables the process gets beside SERVER_ENVIRONMENT."""
        log_path = os.path.join(self.root, f"{name}.log")
        log = open(log_path, "ab")
        extra = {}
        if user is not None:
            extra = {"user": user[0], "group": user[1], "extra_groups": []}
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   cwd=cwd, env={**SERVER_ENVIRONMENT, **(env or {})}, start_new_session=True,
                                   **extra)
        log.close()
        self.started.append((name, process, log_path))
        return process

    def stop(self):
        stop_leftovers(self.responders)
        for pid, _ in self.responders:
            wait_for_exit(pid, 0.1)
        self.responders.clear()
        for name, process, _ in reversed(self.started):
            if process.poll() is not None:
                continue
            # Some servers leave their workers running when they end, so
            # those are found first and stopped by their own ids after.
            workers = list_descendants(process.pid)
            stop_process(process)
            stop_leftovers(workers)
        self.started.clear()

    def log_text(self, name):
        """What the process started as name has logged so far."""
        for started_name, _, path in self.started:
            if started_name == name:
                with open(path, "rb") as log:
                    return log.read().decode("utf-8", "replace")
        raise TestFailure(f"no process called {name} was started")

    def logs(self):
        """The tail of each server's log and each responder's of its own."""
        shown = [f"--- {name} log ---\n{tail_of(path)}" for name, _, path in self.started]
        shown += [f"--- {name} ---\n{tail_of(os.path.join(self.root, name))}"
                  for name in sorted(os.listdir(self.root))
                  if name.startswith("responder-") and name.endswith(".log")]
        return "\n".join(shown)


@contextlib.contextmanager
def serving_site(program):
    """A site holding the program and the processes a test starts on it.
    On the way out the servers' logs are shown when the test failed, every
    process is stopped by its id and the site is removed."""
    site = make_site(program)
    processes = Processes(site.root)
    try:
        yield site, processes
    except TestFailure:
        print(processes.logs())
        raise
    finally:
        processes.stop()
        remove_site(site)


def wait_until_ready(process, ready, what, timeout=20):
    """Polls `ready` until it holds; fails at once when the process ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        if ready():
            return True
        time.sleep(0.05)
    raise TestFailure(f"{what} did not become ready within {timeout} s")


def start_listening(processes, launch, what, attempts=5):
    """Runs launch(port) on a free port until the server listens there;
    another test taking the port first only costs a retry."""
    for _ in range(attempts):
        port = free_port()
        process = launch(port)
        if wait_until_ready(process, lambda: port_accepts(port), what):
            # Still alive a moment later: the listener is this server, not
            # another test's that took the port first.
            time.sleep(0.2)
            if process.poll() is None:
                return port
        time.sleep(0.2)
    raise TestFailure(f"{what} did not start on a free port:\n{processes.logs()}")
