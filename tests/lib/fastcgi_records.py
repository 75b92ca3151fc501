"""FastCGI framing for the tests: records, streams and name-value pairs
as a web server writes them, and a reader of the records a responder
answers with. One module for every test that speaks FastCGI itself."""

import struct
import time

from failure import TestFailure, require

BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR = 1, 2, 3, 4, 5, 6, 7
GET_VALUES, GET_VALUES_RESULT, UNKNOWN_TYPE = 9, 10, 11
RESPONDER, KEEP_CONN = 1, 1
RECORD_NAMES = {1: "BEGIN_REQUEST", 2: "ABORT_REQUEST", 3: "END_REQUEST", 4: "PARAMS", 5: "STDIN", 6: "STDOUT",
                7: "STDERR", 8: "DATA", 9: "GET_VALUES", 10: "GET_VALUES_RESULT", 11: "UNKNOWN_TYPE"}


class FramingError(TestFailure):
    pass


def record(kind, request_id, content=b""):
    padding = (-len(content)) % 8
    return struct.pack(">BBHHBB", 1, kind, request_id, len(content), padding, 0) + content + bytes(padding)


def stream(kind, request_id, data):
    """A whole stream: records of at most 65,535 bytes, then the empty one."""
    chunks = [record(kind, request_id, data[i:i + 65535]) for i in range(0, len(data), 65535)]
    return b"".join(chunks) + record(kind, request_id)


def pair(name, value):
    def length(text):
        return bytes([len(text)]) if len(text) < 128 else struct.pack(">I", len(text) | 0x80000000)
    return length(name) + length(value) + name + value


def head_bytes(params, request_id=1, flags=0):
    """BEGIN_REQUEST and the whole PARAMS stream of (name, value) byte pairs."""
    begin = record(BEGIN_REQUEST, request_id, struct.pack(">HB5x", RESPONDER, flags))
    return begin + stream(PARAMS, request_id, b"".join(pair(name, value) for name, value in params))


def request_bytes(params, body=b"", request_id=1, flags=0):
    """head_bytes, and the body as the STDIN stream."""
    return head_bytes(params, request_id, flags) + stream(STDIN, request_id, body)


def stdin_records(data, request_id=1, size=65535):
    """data as STDIN records, without the stream's end."""
    return b"".join(record(STDIN, request_id, data[i:i + size]) for i in range(0, len(data), size))


def decode_pairs(data):
    """Name-value content as (name, value) text pairs in order; None when it
    does not decode whole."""
    pairs, i = [], 0

    def length():
        nonlocal i
        if i < len(data) and data[i] < 0x80:
            i += 1
            return data[i - 1]
        if i + 4 <= len(data):
            i += 4
            return int.from_bytes(data[i - 4:i], "big") & 0x7FFFFFFF
        return None

    while i < len(data):
        name_length, value_length = length(), length()
        if name_length is None or value_length is None or i + name_length + value_length > len(data):
            return None
        pairs.append((data[i:i + name_length].decode("latin-1"),
                      data[i + name_length:i + name_length + value_length].decode("latin-1")))
        i += name_length + value_length
    return pairs


class Reader:
    """Records from a connection, read as they come."""

    def __init__(self, connection):
        self.connection = connection
        self.buffer = b""
        self.stderr = b""  # the FCGI_STDERR stream of the last response

    def _fill(self, count):
        while len(self.buffer) < count:
            data = self.connection.recv(1 << 16)
            if not data:
                return False
            self.buffer += data
        return True

    def next(self):
        """(kind, request id, content), or None at the connection's end."""
        if not self._fill(8):
            if self.buffer:
                raise FramingError("the connection ended inside a record header")
            return None
        version, kind, request_id, length, padding, _ = struct.unpack(">BBHHBB", self.buffer[:8])
        if version != 1:
            raise FramingError(f"record of version {version}")
        if not self._fill(8 + length + padding):
            raise FramingError("the connection ended inside a record")
        content = self.buffer[8:8 + length]
        self.buffer = self.buffer[8 + length + padding:]
        return kind, request_id, content

    def response(self, request_id=1):
        """The STDOUT stream and the app status of one request's END_REQUEST;
        its STDERR stream is kept in self.stderr."""
        out = b""
        self.stderr = b""
        while True:
            item = self.next()
            if item is None:
                raise FramingError("the connection ended before END_REQUEST")
            kind, rid, content = item
            if rid != request_id:
                raise FramingError(f"a record for request {rid}, not {request_id}")
            if kind == STDOUT:
                out += content
            elif kind == STDERR:
                self.stderr += content
            elif kind == END_REQUEST:
                app_status, protocol_status = struct.unpack(">IB3x", content)
                if protocol_status != 0:
                    raise FramingError(f"protocol status {protocol_status}")
                return out, app_status


def read_answers(connection, ids, timeout=None):
    """{id: (STDOUT, STDERR, app status, protocol status)} for each id,
    records of any of them in any order, until each has its END_REQUEST;
    within timeout seconds when given."""
    deadline = time.monotonic() + timeout if timeout is not None else None
    reader = Reader(connection)
    answers = {i: [b"", b"", None, None] for i in ids}
    ended = 0
    while ended < len(answers):
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TestFailure(f"{ended} of {len(answers)} answers within {timeout:.0f} s")
            connection.settimeout(left)
        item = reader.next()
        require(item is not None, f"the connection ended after {ended} of {len(answers)} answers")
        kind, request_id, content = item
        require(request_id in answers, f"a record for request {request_id}, never asked")
        answer = answers[request_id]
        require(answer[2] is None, f"a record for request {request_id} after its END_REQUEST")
        if kind == STDOUT:
            answer[0] += content
        elif kind == STDERR:
            answer[1] += content
        elif kind == END_REQUEST:
            answer[2], answer[3] = struct.unpack(">IB3x", content)
            ended += 1
        else:
            raise TestFailure(f"a record of type {kind} for request {request_id}")
    return {i: tuple(answer) for i, answer in answers.items()}
