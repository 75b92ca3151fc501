"""A relay between a server and its responders that passes the bytes on
unchanged both ways and keeps the records of each connection, in this
process or in a child process of its own."""

import contextlib
import dataclasses
import os
import pickle
import signal
import socket
import threading

from processes import read_process_table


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


class RelayProcess:
    """A FastcgiRelay run in a child process, so the load's bytes pass
    without waiting for this process's interpreter lock, which the client
    threads hold while they check pages. snapshot() asks it for the records
    it has seen. The child is stopped by its pid with the responders."""

    def __init__(self, listen, target, responders):
        asks_read, asks_write = os.pipe()
        replies_read, replies_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                signal.signal(signal.SIGALRM, signal.SIG_DFL)
                os.close(asks_write)
                os.close(replies_read)
                relay = FastcgiRelay(listen, target)
                with os.fdopen(asks_read, "rb") as asks, os.fdopen(replies_write, "wb") as replies:
                    while asks.readline():
                        pickle.dump(relay.snapshot(), replies)
                        replies.flush()
                status = 0
            finally:
                os._exit(status)
        os.close(asks_read)
        os.close(replies_write)
        if isinstance(listen, socket.socket):
            listen.close()  # the child has its own copy
        responders.append((pid, read_process_table()[pid][1]))
        self.asks = os.fdopen(asks_write, "wb")
        self.replies = os.fdopen(replies_read, "rb")

    def snapshot(self):
        self.asks.write(b"snapshot\n")
        self.asks.flush()
        return pickle.load(self.replies)
