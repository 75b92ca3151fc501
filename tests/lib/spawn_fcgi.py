"""spawn-fcgi starting responders as docs/fastcgi.md starts them: on a Unix
socket or a loopback port, -F processes forked, their pids in a file;
they are not a server's children, so each is recorded in
processes.responders and stopped by its pid."""

import os
import subprocess
import time

from failure import TestFailure, require
from installed import SERVER_ENVIRONMENT, find_program, running_as_root, unprivileged_user
from processes import free_port, read_process_table
from site_folder import make_private_folder

SPAWNED_PROCESSES = 4  # spawn-fcgi -F, as docs/fastcgi.md starts it


def responder_user():
    """The options that make spawn-fcgi started as root run its children
    and own the socket as nobody; none otherwise."""
    if not running_as_root():
        return []
    _, _, user, group = unprivileged_user()
    return ["-u", user, "-g", group, "-U", user, "-G", group]


def run_spawn_fcgi(site, processes, where, pid_file, count, launcher=(), env=None, arguments=(), keep_user=False):
    """spawn-fcgi with the options where (-s PATH, or -a ADDRESS -p PORT),
    forking count responders; returns its exit status, its output and the
    responders' (pid, start time). launcher goes before it on the command
    line (`ip netns exec NAME`); env: variables the responders get beside
    SERVER_ENVIRONMENT; arguments: the program's own; keep_user: the
    responders run as the caller, root too (the bench: its programs and
    sockets are in folders of the caller's own)."""
    spawn = find_program(["spawn-fcgi"], "SPAWN_FCGI", "spawn-fcgi")
    argv = list(launcher) + [spawn] + where + ["-F", str(count), "-P", pid_file]
    argv += [] if keep_user else responder_user()
    argv += ["--", site.program, *arguments]
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                          env={**SERVER_ENVIRONMENT, **(env or {})}, timeout=30)
    table = read_process_table()
    pids = []
    if os.path.exists(pid_file):
        with open(pid_file, encoding="ascii") as listed:
            pids = [int(word) for word in listed.read().split()]
    workers = [(pid, table[pid][1]) for pid in pids if pid in table]
    processes.responders.extend(workers)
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


def start_spawn_fcgi(site, processes, socket_path, count, env=None, arguments=(), keep_user=False):
    """spawn-fcgi binding socket_path and forking count responders, as
    docs/fastcgi.md starts them; returns their (pid, start time). env,
    arguments and keep_user: as run_spawn_fcgi takes them."""
    status, output, workers = run_spawn_fcgi(site, processes, ["-s", socket_path], socket_path + ".pids", count,
                                             env=env, arguments=arguments, keep_user=keep_user)
    return check_spawned(site, status, output, workers, count)


def start_spawn_fcgi_on_port(site, processes, count, attempts=5):
    """spawn-fcgi binding a free port on 127.0.0.1 (-a 127.0.0.1 -p PORT)
    and forking count responders; another test taking the port first only
    costs a retry. Returns the port and the responders' (pid, start time)."""
    run = make_private_folder(site, "fastcgi-run")
    for _ in range(attempts):
        port = free_port()
        status, output, workers = run_spawn_fcgi(site, processes, ["-a", "127.0.0.1", "-p", str(port)],
                                                 os.path.join(run, f"spawn-fcgi-{port}.pids"), count)
        if status != 0 and not workers and "bind" in output:
            continue
        return port, check_spawned(site, status, output, workers, count)
    raise TestFailure(f"spawn-fcgi found no free port on 127.0.0.1 in {attempts} tries: {output}")
