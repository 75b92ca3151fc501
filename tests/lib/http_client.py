"""A raw HTTP client that keeps the bytes as they came: one connection to
127.0.0.1:port, requests one after another on it while the server keeps
it open, each answer read by its framing."""

import dataclasses
import socket
import threading

from failure import TestFailure, require


class ConnectionEnded(TestFailure):
    """The server closed the connection before its answer was complete."""


@dataclasses.dataclass
class Response:
    version: str
    status: int
    reason: str
    headers: list       # (name, value) in the order received, names as sent
    head: bytes         # the status line and header lines, raw
    body: bytes
    framing: str        # "length", "chunked" or "close"
    closes: bool        # the server ends the connection after it

    def header(self, name):
        values = [value for key, value in self.headers if key.lower() == name.lower()]
        return values[0] if values else None

    def header_names(self, name):
        return [key for key, _ in self.headers if key.lower() == name.lower()]


class Connection:
    """One client connection to 127.0.0.1:port; requests may follow one
    another on it while the server keeps it open."""

    def __init__(self, port, timeout=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = bytearray()
        self.open = True

    def close(self):
        self.open = False
        self.sock.close()

    def _fill(self):
        data = self.sock.recv(262144)
        if not data:
            return False
        self.buffer += data
        return True

    def _take(self, n):
        taken = bytes(self.buffer[:n])
        del self.buffer[:n]
        return taken

    def _take_through(self, marker, what, limit=1 << 20):
        start = 0
        while True:
            found = self.buffer.find(marker, start)
            if found >= 0:
                return self._take(found + len(marker))
            require(len(self.buffer) < limit, f"no {what} within {limit} bytes")
            start = max(0, len(self.buffer) - len(marker) + 1)
            if not self._fill():
                raise ConnectionEnded(f"the connection ended before the {what}: got {bytes(self.buffer[:300])!r}")

    def _take_exactly(self, n, what):
        while len(self.buffer) < n:
            if not self._fill():
                raise ConnectionEnded(f"the connection ended {n - len(self.buffer)} bytes short of the {what}")
        return self._take(n)

    def request(self, method, target, headers=(), body=b"", close=True, chunks=None):
        """Sends one request and reads its answer. A POST body goes with its
        Content-Length, or, given as chunks (a list of byte strings), with
        Transfer-Encoding: chunked and no length."""
        lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1"]
        lines += [f"{name}: {value}" for name, value in headers]
        if chunks is not None:
            lines.append("Transfer-Encoding: chunked")
            body = b"".join(b"%x\r\n%s\r\n" % (len(chunk), chunk) for chunk in chunks if chunk) + b"0\r\n\r\n"
        elif method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        if close:
            lines.append("Connection: close")
        message = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        # A large body goes from its own thread, so an answer that comes
        # before the server has read it all is still seen.
        sender = None
        if len(body) > 65536:
            self.sock.sendall(message)

            def send_body():
                try:
                    self.sock.sendall(body)
                except OSError:
                    pass  # the server stopped reading; its answer tells why
            sender = threading.Thread(target=send_body, daemon=True)
            sender.start()
        else:
            self.sock.sendall(message + body)
        response = self.read_response(method)
        if sender is not None:
            sender.join(timeout=60)
        if response.closes:
            self.close()
        return response

    def read_response(self, method):
        head = self._take_through(b"\r\n\r\n", "end of the response head")
        lines = head[:-4].split(b"\r\n")
        for line in lines:
            require(b"\n" not in line and b"\r" not in line, f"a header line not ended by CR LF: {line!r}")
        version, _, rest = lines[0].decode("latin-1").partition(" ")
        code, _, reason = rest.partition(" ")
        require(version.startswith("HTTP/") and code.isdigit(), f"not a status line: {lines[0]!r}")
        headers = []
        for line in lines[1:]:
            name, colon, value = line.decode("latin-1").partition(":")
            require(colon and name.strip() == name, f"not a header line: {line!r}")
            headers.append((name, value.strip(" \t")))
        response = Response(version, int(code), reason, headers, head, b"", "", False)
        connection = (response.header("Connection") or "").lower()
        response.closes = connection == "close" or (version == "HTTP/1.0" and connection != "keep-alive")
        encoding = (response.header("Transfer-Encoding") or "").lower()
        length = response.header("Content-Length")
        if method == "HEAD" or response.status in (204, 304):
            response.framing = "length"
        elif encoding == "chunked":
            response.framing = "chunked"
            response.body = self._read_chunks()
        elif length is not None:
            require(length.isdigit(), f"Content-Length {length!r}")
            response.framing = "length"
            response.body = self._take_exactly(int(length), "body its Content-Length announced")
        else:
            response.framing = "close"
            response.closes = True
            while self._fill():
                pass
            response.body = self._take(len(self.buffer))
        return response

    def _read_chunks(self):
        body = bytearray()
        while True:
            size_line = self._take_through(b"\r\n", "chunk size line")[:-2]
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                while self._take_through(b"\r\n", "end of the trailer") != b"\r\n":
                    pass
                return bytes(body)
            body += self._take_exactly(size, "chunk")
            require(self._take_exactly(2, "chunk end") == b"\r\n", "a chunk not followed by CR LF")


def send_request(port, method, target, headers=(), body=b"", chunks=None, timeout=60):
    """One request on a client connection of its own."""
    connection = Connection(port, timeout)
    try:
        return connection.request(method, target, headers, body, close=True, chunks=chunks)
    finally:
        connection.close()
