"""The built program as a FastCGI responder, with no web server: a listening
unix or loopback TCP socket handed over as standard input, requests written
as records by this test. Each answer must be the bytes the same program
writes as a CGI program for the same variables and body, with the app
status of its exit status; and the responder must keep its connection and
process promises: kept connections, one request's data never in the next,
malformed records, the address list, SIGTERM.

Usage: fastcgi_program_test.py --list | --case NAME --program PATH --throwing-page PATH [--memory-unbounded]"""

import os
import resource
import signal
import socket
import struct
import sys
import threading
import time

from failure import TestFailure, require, require_memory
from fastcgi_records import (BEGIN_REQUEST, GET_VALUES, GET_VALUES_RESULT, KEEP_CONN, PARAMS, RESPONDER, STDIN,
                             FramingError, Reader, pair, record, request_bytes, stream)
from json_page import parse_json_strictly, read_json_document
from pages import as_cgi, form_post
from processes import read_chars, status_kib
from responder import TIMEOUT, Responder
from runner import add_program_arguments, apply_program_arguments, run_cases


def same_as_cgi_cases():
    every_byte = bytes(range(1, 256)).replace(b"=", b"")
    big_body = b"&".join(b"f%d=%s" % (i, b"v%41l+" * 1000) for i in range(1400)) + b"&q=%zz"
    many = [(b"V%d" % i, b"<%d>" % i) for i in range(32767)]
    return [
        ("GET with a query and a cookie",
         [(b"REQUEST_METHOD", b"GET"), (b"QUERY_STRING", b"name=Ann%20Lee"), (b"HTTP_COOKIE", b"s=1"),
          (b"SERVER_SOFTWARE", b"nginx/1.22.1 <b>&\"")], b"", 0),
        ("a small form POST", form_post(b"a=1&b=%41"), b"a=1&b=%41", 0),
        ("an 8 MiB form body ending in a malformed escape", form_post(big_body), big_body, 1),
        ("a malformed escape in the query", [(b"QUERY_STRING", b"q=%zz"), (b"SCRIPT_NAME", b"/s<x>")], b"", 1),
        ("a body that ends early", form_post(b"a=1", declared=10), b"a=1", 1),
        ("a multipart body holding %zz",
         [(b"REQUEST_METHOD", b"POST"), (b"CONTENT_TYPE", b"multipart/form-data; boundary=x"),
          (b"CONTENT_LENGTH", b"40")], b"--x\r\nContent-Disposition: form-data\r\n%zz", 0),
        ("every byte in a value, and an empty one", [(b"A", every_byte), (b"EMPTY", b"")], b"", 0),
        ("32,767 entries: the counter overflows", many, b"", 1),
        ("JSON: GET with a query", [(b"HTTP_ACCEPT", b"application/json"), (b"QUERY_STRING", b"a=1&b=%ff"),
                                    (b"SERVER_SOFTWARE", b"nginx/1.22.1")], b"", 0),
        ("JSON: a form POST", [(b"HTTP_ACCEPT", b"application/json")] + form_post(b"a=1&b=%41"), b"a=1&b=%41", 0),
        ("JSON: every byte in a value", [(b"HTTP_ACCEPT", b"application/json"), (b"A", every_byte)], b"", 0),
        ("JSON: a malformed escape", [(b"HTTP_ACCEPT", b"application/json"), (b"QUERY_STRING", b"q=%zz")], b"", 1),
        ("JSON: too many entries for a document past the holding bound",
         [(b"HTTP_ACCEPT", b"application/json")] + many, b"", 1),
    ]


def same_bytes_as_cgi(args):
    program = args.program
    responder = Responder(program)
    try:
        for label, params, body, status in same_as_cgi_cases():
            want, want_status = as_cgi(program, params, body)
            require(want_status == status, f"{label}: the CGI program exited {want_status}, not {status}")
            got, app_status = responder.ask(params, body)
            require(got == want, f"{label}: {len(got)} bytes differ from the CGI program's {len(want)}")
            require(app_status == status, f"{label}: app status {app_status}, not {status}")
    finally:
        require(responder.stop() == 0, "the responder did not exit 0 on SIGTERM")


def kept_connection_forgets_the_request_before(args):
    program = args.program
    responder = Responder(program)
    try:
        with responder.connect() as connection:
            reader = Reader(connection)
            first = [(b"HTTP_COOKIE", b"secret=first"), (b"QUERY_STRING", b"a=1")]
            second = [(b"QUERY_STRING", b"b=2")]
            connection.sendall(request_bytes(first, flags=KEEP_CONN))
            page, _ = reader.response()
            require(b"secret=first" in page, "the first page lacks its own cookie")
            connection.sendall(request_bytes(second, request_id=2, flags=KEEP_CONN))
            page, _ = reader.response(request_id=2)
            require(page == as_cgi(program, second)[0], "the second page is not its own request's")
            require(b"secret" not in page, "the first request's cookie reached the second page")
            # Without KEEP_CONN the responder closes the connection after the answer.
            connection.sendall(request_bytes(second, request_id=3))
            reader.response(request_id=3)
            require(reader.next() is None, "the connection stayed open without KEEP_CONN")
    finally:
        responder.stop()


def management_and_malformed_records(args):
    program = args.program
    responder = Responder(program)
    try:
        with responder.connect() as connection:
            names = pair(b"FCGI_MAX_CONNS", b"") + pair(b"FCGI_MPXS_CONNS", b"") + pair(b"OTHER", b"")
            connection.sendall(record(GET_VALUES, 0, names))
            kind, request_id, content = Reader(connection).next()
            require((kind, request_id) == (GET_VALUES_RESULT, 0), f"GET_VALUES answered by type {kind}")
            require(content == pair(b"FCGI_MAX_CONNS", b"1024") + pair(b"FCGI_MPXS_CONNS", b"1"),
                  f"GET_VALUES_RESULT {content!r}")
        with responder.connect() as connection:
            connection.sendall(b"\x02" + record(BEGIN_REQUEST, 1, bytes(8))[1:])  # version 2
            require(Reader(connection).next() is None, "a record of version 2 did not close the connection")
        with responder.connect() as connection:
            # A name length that runs past the params stream.
            begin = record(BEGIN_REQUEST, 1, struct.pack(">HB5x", RESPONDER, 0))
            connection.sendall(begin + stream(PARAMS, 1, b"\x7f\x01AB"))
            require(Reader(connection).next() is None, "an overrunning name length did not close the connection")
        got, status = responder.ask([(b"QUERY_STRING", b"a=1")])
        require(status == 0 and got.startswith(b"Status: 200 OK"), "the process stopped serving after bad records")
    finally:
        responder.stop()


def server_addresses(args):
    program = args.program
    # Compared as addresses, not as text; a list that names none serves no one.
    cases = ((b"127.0.0.1", True), (b"10.0.0.9, 127.0.0.2", False), (b"::ffff:127.0.0.1", True),
             (b"0:0:0:0:0:ffff:7f00:0001", True), (b"", False), (b"localhost", False))
    for allowed, served in cases:
        responder = Responder(program, tcp=True, environment={b"FCGI_WEB_SERVER_ADDRS": allowed})
        try:
            with responder.connect() as connection:
                connection.sendall(request_bytes([(b"QUERY_STRING", b"a=1")]))
                reader = Reader(connection)
                if served:
                    got, status = reader.response()
                    require(status == 0 and b"QUERY_STRING=a=1<br>" in got, "a listed peer was not served")
                else:
                    try:
                        require(reader.next() is None, "a peer not in FCGI_WEB_SERVER_ADDRS was served")
                    except ConnectionResetError:
                        pass  # closed with our request unread: refused all the same
        finally:
            responder.stop()


def sigterm_finishes_the_request_in_hand(args):
    program = args.program
    responder = Responder(program)
    try:
        body = b"a=" + b"x" * 100000
        params = form_post(body)
        with responder.connect() as connection:
            connection.sendall(request_bytes(params, body)[:-70000])  # half the body
            time.sleep(0.2)
            responder.process.send_signal(signal.SIGTERM)
            time.sleep(0.2)
            require(responder.process.poll() is None, "SIGTERM ended the process with a request in hand")
            connection.sendall(request_bytes(params, body)[-70000:])
            got, status = Reader(connection).response()
            require(status == 0 and got == as_cgi(program, params, body)[0], "the request in hand was not finished")
        responder.process.wait(TIMEOUT)
        require(responder.process.returncode == 0, f"exit status {responder.process.returncode} after SIGTERM")
    finally:
        responder.stop()


def sigterm_while_idle_ends_at_once(args):
    program = args.program
    responder = Responder(program)
    try:
        with responder.connect() as connection:  # an idle kept connection
            connection.sendall(request_bytes([(b"QUERY_STRING", b"a=1")], flags=KEEP_CONN))
            Reader(connection).response()
            responder.process.send_signal(signal.SIGTERM)
            responder.process.wait(TIMEOUT)
        require(responder.process.returncode == 0, f"exit status {responder.process.returncode}")
    finally:
        responder.stop()


def read_json_page(response):
    """The server software, the environment entries and the fields of a JSON answer."""
    head, _, body = response.partition(b"\r\n\r\n")
    require(head == b"Status: 200 OK\r\nContent-type: application/json\r\nVary: Accept",
          f"the JSON header block is {head!r}")
    return read_json_document(body)


def unescape_html(text):
    return text.replace(b"&lt;", b"<").replace(b"&gt;", b">").replace(b"&quot;", b'"').replace(b"&amp;", b"&")


def read_html_page(response):
    """The server software and the environment entries of an HTML page."""
    head, _, body = response.partition(b"\r\n\r\n")
    require(head == b"Status: 200 OK\r\nContent-type: text/html", f"the HTML header block is {head!r}")
    start = b"<HTML><HEAD><TITLE>CGI</TITLE></HEAD>\r\n<BODY>\r\n<Center><H2>Vellamor</H2></Center>\r\n<hr>\r\n" \
        b"<H2>Environment variables sent by "
    end = b"<br>\r\n</BODY></HTML>\r\n"
    require(body.startswith(start) and body.endswith(end), "not the environment page")
    software, _, listing = body[len(start):-len(end)].partition(b"</H2>\r\n")
    entries = [unescape_html(entry) for entry in listing.split(b"<br>\r\n")[:-1]]
    return unescape_html(software), entries


JSON_ACCEPT = b"application/json"
HTML_ACCEPT = b"text/html, application/json;q=0.9"


def json_against_html_cases():
    """Environments without NUL or '=' in a name (a process environment
    cannot hold them); the NUL byte and the rest go through form fields."""
    every = bytes(range(1, 256))
    each_byte = [(b"B%02X" % b, bytes([b])) for b in range(1, 256)]
    names = [(bytes([b]) + b"N", b"v") for b in range(1, 256) if b != ord("=")]
    query = b"&".join(b"f%02x=%%%02x&%%%02x=n" % (b, b, b) for b in range(256))
    fields = [pair for b in range(256) for pair in ((b"f%02x" % b, bytes([b])), (bytes([b]), b"n"))]
    return [
        ("the typical request", [(b"SERVER_SOFTWARE", b"lighttpd/1.4.69"), (b"QUERY_STRING", b"name=Ann%20Lee"),
                                 (b"SCRIPT_NAME", b"/cgi-bin/envpage")], [(b"name", b"Ann Lee")]),
        ("every byte in one value, the software too", [(b"SERVER_SOFTWARE", every), (b"ALL", every)], []),
        ("each byte alone in a value", each_byte, []),
        ("each byte in a name", names, []),
        ("every byte as a field's value and name, NUL among them", [(b"QUERY_STRING", query)], fields),
        ("UTF-8 and text that only looks like it", [(b"U", "café €😀".encode()), (b"L", "café".encode("latin-1")),
                                                   (b"S", b"\xed\xa0\x80"), (b"O", b"\xc0\xaf")], []),
        ("noncharacters beside their neighbours", [(b"N%d" % i, chr(p).encode()) for i, p in enumerate(
            [0xFDCF, 0xFDD0, 0xFDEF, 0xFDF0, 0xFFFD, 0xFFFE, 0xFFFF, 0x1FFFE, 0x10FFFD, 0x10FFFF])], []),
    ]


def json_against_the_html_listing(args):
    """The JSON document, read strictly and by the lossless rule, lists what
    the HTML page lists for the same environment, and the fields decoded."""
    program = args.program
    for label, variables, fields in json_against_html_cases():
        json_answer, status = as_cgi(program, [(b"HTTP_ACCEPT", JSON_ACCEPT)] + variables)
        require(status == 0, f"{label}: the JSON request exited {status}")
        html_answer, status = as_cgi(program, [(b"HTTP_ACCEPT", HTML_ACCEPT)] + variables)
        require(status == 0, f"{label}: the HTML request exited {status}")
        software, entries, got_fields = read_json_page(json_answer)
        html_software, html_entries = read_html_page(html_answer)
        require(software == html_software, f"{label}: software {software!r}, the HTML page shows {html_software!r}")
        require(entries[0] == b"HTTP_ACCEPT=" + JSON_ACCEPT and html_entries[0] == b"HTTP_ACCEPT=" + HTML_ACCEPT,
              f"{label}: the first entries are {entries[0]!r} and {html_entries[0]!r}")
        require(entries[1:] == html_entries[1:], f"{label}: the JSON listing differs from the HTML one")
        require(entries[1:] == [name + b"=" + value for name, value in variables],
              f"{label}: the listing is not the environment given")
        require(got_fields == fields, f"{label}: fields {got_fields[:4]!r}..., not {fields[:4]!r}...")


def json_error_object(args):
    """A failure in a JSON request: status 500, the failure's number and
    description, the same under FastCGI."""
    program = args.program
    # 32,768 entries make a document past the holding bound: counted before
    # it starts, they are the error object alone on a pipe as well.
    many = [(b"V%d" % i, b"<%d>" % i) for i in range(32767)]
    cases = [([(b"QUERY_STRING", b"q=%zz")], b"", 65001, "Invalid data passed to UrlDecode() function."),
             (form_post(b"a=1", declared=10), b"a=1", 65005, "Request body ended after 3 of 10 bytes."),
             (many, b"", 65002, "Arithmetic overflow.")]
    responder = Responder(program)
    try:
        for params, body, number, description in cases:
            params = [(b"HTTP_ACCEPT", b"text/html;q=0.1, application/*")] + params
            answer, status = as_cgi(program, params, body)
            require(status == 1, f"{number}: exited {status}")
            head, _, document = answer.partition(b"\r\n\r\n")
            require(head == b"Status: 500 Internal Server Error\r\nContent-type: application/json\r\nVary: Accept",
                  f"{number}: the header block is {head!r}")
            error = parse_json_strictly(document)
            require(error["failure"] == number and error["description"] == description,
                  f"{number}: the error object is {error!r}")
            require(responder.ask(params, body) == (answer, 1), f"{number}: FastCGI answered otherwise")
    finally:
        responder.stop()


def begin_and_params(params, request_id=1, flags=0):
    """A request up to the end of its params: the responder runs it there."""
    return request_bytes(params, request_id=request_id, flags=flags)[:-8]


def read_whole_answer(connection):
    """The page and app status of request 1, then the connection's clean end;
    a reset, or an end before END_REQUEST, is a cut answer."""
    reader = Reader(connection)
    try:
        page, status = reader.response()
        require(reader.next() is None, "records after END_REQUEST")
    except (ConnectionResetError, socket.timeout, FramingError) as error:
        raise TestFailure(f"the answer was cut: {error!r}")
    return page, status


def answers_arrive_whole_over_tcp(args):
    """Request bytes still on their way when the answer is out (a late end
    of the body, a body the page never reads, a body past CONTENT_LENGTH)
    must not make the kernel reset the connection: that throws away what
    the client has not read yet. The client reads through a 4 KiB buffer,
    so most of a 300 KB page is still unread when the responder is done."""
    program = args.program
    headers = [(b"HTTP_X_%d" % i, b"v" * 300) for i in range(1000)]
    get = [(b"REQUEST_METHOD", b"GET"), (b"SERVER_SOFTWARE", b"test/1")] + headers
    put = [(b"REQUEST_METHOD", b"PUT"), (b"CONTENT_LENGTH", b"1000000"), (b"SERVER_SOFTWARE", b"test/1")] + headers
    past = form_post(b"a=1&b=2", declared=7) + headers
    cases = [  # label, params, what is sent before the answer is read, what after
        ("the end of an empty body comes late", get, begin_and_params(get), record(STDIN, 1)),
        ("a PUT whose body is never read", put, begin_and_params(put), stream(STDIN, 1, b"p" * 1000000)),
        ("a body past CONTENT_LENGTH", past, begin_and_params(past) + record(STDIN, 1, b"a=1&b=2"),
         stream(STDIN, 1, b"&c=3" * 250000)),
    ]
    responder = Responder(program, tcp=True)
    try:
        for label, params, before, after in cases:
            want, want_status = as_cgi(program, params, b"a=1&b=2" if params is past else b"")
            with responder.connect(receive_buffer=4096) as connection:
                connection.sendall(before)
                time.sleep(0.3)  # the responder has answered, or is blocked writing the answer
                sender = threading.Thread(target=connection.sendall, args=(after,))
                sender.start()
                got, status = read_whole_answer(connection)
                sender.join(TIMEOUT)
            require(got == want, f"{label}: {len(got)} bytes of the {len(want)} the CGI program writes")
            require(status == want_status, f"{label}: app status {status}, not {want_status}")
    finally:
        require(responder.stop() == 0, "the responder did not exit 0 on SIGTERM")


def a_peer_gone_before_accept_is_refused(args):
    """With FCGI_WEB_SERVER_ADDRS set, a TCP peer whose address cannot be
    read (it reset its connection while waiting to be accepted) is refused
    unread; the listed peers are served."""
    program = args.program
    responder = Responder(program, tcp=True, environment={b"FCGI_WEB_SERVER_ADDRS": b"127.0.0.1"})
    try:
        # Stopped, the process accepts nothing: the peer connects, sends
        # its request and resets while it waits in the listener's queue.
        responder.ask([(b"QUERY_STRING", b"a=1")])
        responder.process.send_signal(signal.SIGSTOP)
        gone = responder.connect()
        gone.sendall(request_bytes([(b"HTTP_X_BIG", b"b" * 500000)]))
        gone.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        gone.close()
        before = read_chars(responder.process.pid)
        responder.process.send_signal(signal.SIGCONT)
        got, status = responder.ask([(b"QUERY_STRING", b"b=2")])
        require(status == 0 and b"QUERY_STRING=b=2<br>" in got, "the listed peer after it was not served")
        read = read_chars(responder.process.pid) - before
        require(read < 100000, f"the process read {read} bytes: the reset peer's request was taken")
    finally:
        responder.stop()


def memory_goes_back_after_a_large_body(args):
    program = args.program
    responder = Responder(program)
    try:
        small = form_post(b"a=1")
        for _ in range(5):
            responder.ask(small, b"a=1")
        before = status_kib(responder.process.pid, "VmRSS")
        body = b"x" * (64 << 20)
        got, status = responder.ask(form_post(body), body)
        require(status == 0, f"the 64 MiB body: app status {status}")
        for _ in range(5):
            responder.ask(small, b"a=1")
        after = status_kib(responder.process.pid, "VmRSS")
        print(f"     resident: {before} KiB before a 64 MiB body, {after} KiB after")
        require_memory(after - before <= 1024, f"resident {after} KiB after a 64 MiB body, {before} KiB before")
    finally:
        responder.stop()


def out_of_descriptors_the_responder_waits(args):
    """accept failing for want of descriptors ends nothing: the waiting
    client is answered once descriptors are free again."""
    program = args.program
    responder = Responder(program)
    pid = responder.process.pid
    try:
        responder.ask([(b"QUERY_STRING", b"a=1")])
        limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (3, limits[1]))  # 0, 1 and 2 are open: accept fails
        with responder.connect() as connection:
            connection.sendall(request_bytes([(b"QUERY_STRING", b"b=2")]))
            time.sleep(0.5)
            require(responder.process.poll() is None, f"the responder ended ({responder.process.returncode})")
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
            got, status = Reader(connection).response()
            require(status == 0 and b"QUERY_STRING=b=2<br>" in got, "the waiting client was not answered")
    finally:
        require(responder.stop() == 0, "the responder did not exit 0 on SIGTERM")


def a_throwing_page_gives_the_error_page(args):
    """Whatever a page throws ends in the error page and one line in the
    server's error log, under CGI (standard error) and under FastCGI
    (FCGI_STDERR); the process lives on and serves the next request. The
    exception's own text goes to the log only, escaped."""
    throwing_page = os.path.abspath(args.throwing_page)
    responder = Responder(throwing_page)
    try:
        for query, detail in ((b"substr", b" (basic_string::substr: __pos (which is 100) > this->size() (which is 6))"),
                              (b"int", b"")):
            params = [(b"REQUEST_METHOD", b"GET"), (b"QUERY_STRING", query), (b"SCRIPT_NAME", b"/t\r\nx")]
            want, status = as_cgi(throwing_page, params)
            require(status == 1, f"?{query.decode()}: the CGI program exited {status}, not 1")
            require(b"<PRE>Unhandled exception. Error Number =  65006</PRE>" in want and b"substr:" not in want,
                  f"?{query.decode()}: not the 65006 error page: {want[:300]!r}")
            # The page logs as itself: the program's own name heads the line.
            log = b"throwing_page: failure 65006: Unhandled exception." + detail + \
                b" REQUEST_METHOD=GET SCRIPT_NAME=/t\\x0d\\x0ax\n"
            require(as_cgi.stderr == log, f"?{query.decode()}: standard error held {as_cgi.stderr!r}, not {log!r}")
            with responder.connect() as connection:
                connection.sendall(request_bytes(params))
                reader = Reader(connection)
                got, app_status = reader.response()
                require(got == want and app_status == 1, f"?{query.decode()}: not the CGI program's error page")
                require(reader.stderr == log, f"?{query.decode()}: FCGI_STDERR held {reader.stderr!r}, not {log!r}")
        got, status = responder.ask([(b"QUERY_STRING", b"next")])
        require(status == 0 and b"query next<br>" in got, "the request after the failures was not served")
    finally:
        require(responder.stop() == 0, "the responder did not exit 0 on SIGTERM")


CASES = [(procedure.__name__, procedure) for procedure in (
    same_bytes_as_cgi,
    kept_connection_forgets_the_request_before,
    json_against_the_html_listing,
    json_error_object,
    management_and_malformed_records,
    server_addresses,
    sigterm_finishes_the_request_in_hand,
    sigterm_while_idle_ends_at_once,
    answers_arrive_whole_over_tcp,
    a_peer_gone_before_accept_is_refused,
    memory_goes_back_after_a_large_body,
    out_of_descriptors_the_responder_waits,
    a_throwing_page_gives_the_error_page)]


def add_arguments(parser):
    add_program_arguments(parser)
    parser.add_argument("--throwing-page", required=True)


if __name__ == "__main__":
    sys.exit(run_cases(CASES, add_arguments, apply_program_arguments, limit=110))
