"""Process control for the tests: free loopback ports, the process table,
stopping processes by their ids (and what they left running), becoming a
subreaper, and what a process holds (/proc)."""

import ctypes
import os
import resource
import signal
import socket
import subprocess
import time

from failure import TestFailure


def free_port():
    """A loopback port nobody listens on now; the server may still lose it
    to another test before it binds, so starting retries with a new one."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def read_process_table():
    """pid -> (parent pid, start time) for every process now running."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat_file:
                fields = stat_file.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != b"Z":  # an ended process not yet reaped is gone already
            table[int(entry)] = (int(fields[1]), fields[19])
    return table


def list_descendants(pid):
    """Every process below pid, each with its start time, so a pid that is
    reused later is never taken for it."""
    table = read_process_table()
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for child, (ppid, started) in table.items():
            if ppid == parent:
                found.append((child, started))
                frontier.append(child)
    return found


def children_of(pid):
    """The live processes whose parent is pid (an ended one not yet reaped
    is not counted)."""
    return sorted(child for child, (parent, _) in read_process_table().items() if parent == pid)


def alive(workers):
    """Those of the (pid, start time) still running."""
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


def stop_leftovers(workers, grace=5):
    """The (pid, start time) still running get SIGTERM, past grace seconds
    SIGKILL."""
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline + grace:
        alive_now = [pid for pid, _ in alive(workers)]
        if not alive_now:
            return
        for pid in alive_now:
            try:
                os.kill(pid, signal.SIGTERM if time.monotonic() < deadline else signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)


def stop_process(process, timeout=10):
    """A Popen stopped by SIGTERM, by SIGKILL past timeout; its exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout)
    return process.returncode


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


def wait_for(condition, what, timeout=20):
    """condition()'s first true value within timeout seconds; fails with
    what otherwise."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise TestFailure(f"{what} within {timeout} s")


def become_subreaper():
    """Processes orphaned below this one (spawn-fcgi's responders once it
    exits, what a CGI run left behind) become its children, so they are
    seen, their exit status can be read and they are reaped."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise TestFailure("prctl(PR_SET_CHILD_SUBREAPER) failed")


def raise_descriptor_limit(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(count, hard), hard))


# --- What a process holds ---

def status_kib(pid, field):
    """A KiB figure of /proc/PID/status: VmRSS, VmHWM."""
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def read_chars(pid):
    """Bytes the process has read so far, from any descriptor."""
    with open(f"/proc/{pid}/io", encoding="ascii") as io_file:
        for line in io_file:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise TestFailure(f"no rchar for pid {pid}")


def open_sockets(pid):
    """The sockets among the process's descriptors."""
    count = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:")
        except OSError:
            pass
    return count
