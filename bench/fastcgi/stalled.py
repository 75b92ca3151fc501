"""GETs beside stalled uploads: one envpage FastCGI process on a Unix
socket, 64 peers each sending a 16 MiB form body and stopping one byte
short of its end, and meanwhile GETs on a connection of their own, one
after another, each answer checked to end with END_REQUEST. Prints the
GETs' p50, p99 and longest wait, the process's resident memory with the
64 stalled, and the targets: p99 under 5 ms, and memory within the
bounds table (64 MiB of params and bodies in memory, one record half in
per connection). Then each peer sends its last byte and must be answered.

Usage: PYTHONPATH=tests/lib stalled.py --program PATH [--peers N] [--body-mib N] [--gets N]
(bench/fastcgi/run sets PYTHONPATH.)"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from fastcgi_records import END_REQUEST, STDIN, Reader, head_bytes, record, request_bytes

HELD_BOUND_KIB = 64 << 10
RECORD_KIB = 65  # a record half in, per connection: at most 65,798 bytes


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def form_params(size):
    return [(b"REQUEST_METHOD", b"POST"), (b"CONTENT_TYPE", b"application/x-www-form-urlencoded"),
            (b"CONTENT_LENGTH", str(size).encode()), (b"SCRIPT_NAME", b"/cgi-bin/envpage")]


class StalledUpload:
    """A peer that sends all of a body but its last byte, then waits to be let go."""

    def __init__(self, address, size):
        self.connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.connection.connect(address)
        self.connection.settimeout(60)
        self.size = size
        self.sent = threading.Event()
        self.thread = threading.Thread(target=self.send, daemon=True)
        self.thread.start()

    def send(self):
        self.connection.sendall(head_bytes(form_params(self.size)))
        chunk = b"a=" + b"b" * 65533
        left = self.size - 1
        while left > 0:
            piece = chunk[:min(left, len(chunk))]
            self.connection.sendall(record(STDIN, 1, piece))
            left -= len(piece)
        self.sent.set()

    def finish(self):
        """The last byte and the end; True when the request is answered."""
        self.thread.join(60)
        self.connection.sendall(record(STDIN, 1, b"b") + record(STDIN, 1))
        reader = Reader(self.connection)
        while True:
            item = reader.next()
            if item is None:
                return False
            if item[0] == END_REQUEST:
                return True


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--peers", type=int, default=64)
    parser.add_argument("--body-mib", type=int, default=16)
    parser.add_argument("--gets", type=int, default=2000)
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="envpage-stalled-")
    address = os.path.join(folder, "socket")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(address)
    listener.listen(1024)
    bodies = os.path.join(folder, "bodies")
    os.mkdir(bodies)
    process = subprocess.Popen([options.program], stdin=listener.fileno(), stdout=subprocess.DEVNULL,
                               env={"ENVPAGE_FASTCGI_BODY_DIR": bodies}, close_fds=True)
    listener.close()
    failed = False
    try:
        peers = [StalledUpload(address, options.body_mib << 20) for _ in range(options.peers)]
        started = time.monotonic()
        for peer in peers:
            if not peer.sent.wait(max(1, 120 - (time.monotonic() - started))):
                print("stalled.py: a peer's body was not taken within 120 s", file=sys.stderr)
                return 1
        uploaded = time.monotonic() - started
        stalled_kib = status_kib(process.pid, "VmRSS")
        waits = []
        get = [(b"REQUEST_METHOD", b"GET"), (b"QUERY_STRING", b"beside=1"), (b"SCRIPT_NAME", b"/cgi-bin/envpage")]
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
            connection.connect(address)
            connection.settimeout(10)
            reader = Reader(connection)
            for _ in range(options.gets):
                begun = time.perf_counter()
                connection.sendall(request_bytes(get, flags=1))
                while True:
                    item = reader.next()
                    if item is None or item[0] == END_REQUEST:
                        break
                waits.append((time.perf_counter() - begun) * 1000)
                if item is None:
                    print("stalled.py: the GET connection ended", file=sys.stderr)
                    return 1
        after_kib = status_kib(process.pid, "VmRSS")
        peak_kib = status_kib(process.pid, "VmHWM")
        answered = sum(peer.finish() for peer in peers)
        p50, p99, longest = percentile(waits, 0.5), percentile(waits, 0.99), max(waits)
        bound_kib = HELD_BOUND_KIB + options.peers * RECORD_KIB + (8 << 10)
        print(f"{options.peers} peers stalled one byte short of {options.body_mib} MiB bodies "
              f"(uploaded in {uploaded:.1f} s), {options.gets} GETs beside them on one kept connection:")
        print(f"  GET p50 {p50:.2f} ms, p99 {p99:.2f} ms, longest {longest:.2f} ms")
        print(f"  resident: {stalled_kib} KiB with the peers stalled, {after_kib} KiB after the GETs, "
              f"peak {peak_kib} KiB")
        print(f"  {answered} of {options.peers} stalled requests answered once their last byte came")
        print("Targets:")
        print(f"- GET p99 beside {options.peers} stalled peers: {p99:.2f} ms (under 5 ms): "
              f"{'met' if p99 < 5 else 'NOT met'}")
        print(f"- peak resident: {peak_kib} KiB (the table's 64 MiB held, a record per connection and 8 MiB: "
              f"{bound_kib} KiB): {'met' if peak_kib <= bound_kib else 'NOT met'}")
        failed = answered != options.peers
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
