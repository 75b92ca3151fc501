"""The program started as a FastCGI responder on a listening socket of the
test's own (a Unix socket in a folder of its own, or a loopback TCP port),
handed over as its standard input, as a web server's spawner does; or as a
launcher starts it (systemd-socket-activate). Stopped by its pid, and every
process that was seen below it by theirs."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from failure import TestFailure
from fastcgi_records import Reader, request_bytes
from processes import list_descendants, stop_leftovers

TIMEOUT = 20  # seconds for any one answer or wait, so a hang fails instead of waiting


class Responder:
    """environment: the program's whole environment (none by default);
    socket_path: where its Unix socket goes (in a folder of its own by
    default); keep_listener: the listener stays open here for
    start_another; log_path: its standard output and error go there (by
    default its standard error goes to a file error_text reads); user:
    (uid, gid) it runs as; launcher(stderr) -> (address, Popen) starts it
    some other way."""

    def __init__(self, program, tcp=False, environment=None, arguments=(), keep_listener=False, preexec_fn=None,
                 socket_path=None, log_path=None, user=None, launcher=None):
        self.program = program
        # A folder of its own for what the caller did not place.
        self.folder = None if log_path and (tcp or socket_path) else tempfile.mkdtemp(prefix="envpage-fcgi-")
        self.stderr_path = log_path or os.path.join(self.folder, "stderr")
        self.stderr = open(self.stderr_path, "ab")
        self.descendants = []
        self.listener = None
        if launcher is not None:
            try:
                self.address, self.process = launcher(self.stderr)
            except BaseException:
                self.close()
                raise
            self.family = socket.AF_INET
            return
        if tcp:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.bind(("127.0.0.1", 0))
            self.address = self.listener.getsockname()
            self.family = socket.AF_INET
        else:
            self.address = socket_path or os.path.join(self.folder, "socket")
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(self.address)
            if socket_path:
                os.chmod(socket_path, 0o666)  # for a server that runs as another user
            self.family = socket.AF_UNIX
        self.listener.listen(1024)
        extra = {"user": user[0], "group": user[1], "extra_groups": []} if user else {}
        self.process = subprocess.Popen([program, *arguments], stdin=self.listener.fileno(),
                                        stdout=self.stderr if log_path else subprocess.DEVNULL, stderr=self.stderr,
                                        env=environment or {}, close_fds=True, preexec_fn=preexec_fn,
                                        start_new_session=log_path is not None, **extra)
        if not keep_listener:
            self.listener.close()  # the program holds it now
            self.listener = None

    def start_another(self):
        """One more process on the same listener (made with keep_listener)."""
        return subprocess.Popen([self.program], stdin=self.listener.fileno(), stdout=subprocess.DEVNULL,
                                stderr=self.stderr, env={}, close_fds=True)

    def connect(self, receive_buffer=None):
        for _ in range(200):
            connection = socket.socket(self.family, socket.SOCK_STREAM)
            connection.settimeout(TIMEOUT)
            if receive_buffer:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            try:
                connection.connect(self.address)
                return connection
            except BlockingIOError:  # a unix listener's queue is full: it is being taken from
                connection.close()
                time.sleep(0.01)
        raise TestFailure("the listener's queue stayed full")

    def ask(self, params, body=b"", connection=None, flags=0):
        """The STDOUT stream and app status of one request, on a connection
        of its own unless one is given."""
        own = connection is None
        connection = connection or self.connect()
        try:
            connection.sendall(request_bytes(params, body, flags=flags))
            return Reader(connection).response()
        finally:
            if own:
                connection.close()

    def note_descendants(self):
        """What runs below the process now, to be stopped with it."""
        self.descendants += list_descendants(self.process.pid)

    def error_text(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def stop(self):
        """SIGTERM, SIGKILL past TIMEOUT; its exit status."""
        self.note_descendants()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        stop_leftovers(self.descendants)
        self.close()
        return self.process.returncode

    def close(self):
        if self.listener is not None:
            self.listener.close()
            self.listener = None
        self.stderr.close()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
