"""The requests every server setup is asked, CGI and FastCGI alike, and
what each answer must be: its status, its head and its page."""

import dataclasses

from failure import require
from http_client import send_request
from pages import (FORM, INVALID_ARGUMENT, INVALID_URL_DATA, expected_error_page,
                   parse_environment_page)

MARKUP_AGENT = '<script>alert(1)</script>"&'
BOUNDARY = "envpage-boundary-7d"


@dataclasses.dataclass
class Case:
    name: str
    method: str
    query: str
    body: bytes = b""
    content_type: str = None
    user_agent: str = "envpage-server-test/1"
    error_text: str = None  # the error page is the answer, with this <PRE> text
    chunked: bool = False   # the body goes with Transfer-Encoding: chunked, in two chunks


def make_form_body(size, tail=b""):
    """An urlencoded body of exactly size bytes, escapes and plus signs all
    through it, ending in tail."""
    head = b"big="
    piece = b"ab+c%41%7e_."
    fill = size - len(head) - len(tail)
    body = head + piece * (fill // len(piece)) + b"x" * (fill % len(piece)) + tail
    assert len(body) == size
    return body


MULTIPART_BODY = (
    f"--{BOUNDARY}\r\n"
    'Content-Disposition: form-data; name="note"\r\n\r\n'
    "q=%zz is not decoded here & <b>stays</b>\r\n"
    f"--{BOUNDARY}\r\n"
    'Content-Disposition: form-data; name="file"; filename="a.txt"\r\n'
    "Content-Type: application/octet-stream\r\n\r\n"
).encode() + bytes(range(256)) + f"\r\n--{BOUNDARY}--\r\n".encode()

EIGHT_MIB = 8 << 20

CASES = [
    Case("GET with a query string", "GET", "name=Ann%20Lee&city=Oslo+West&empty=&x=%7e"),
    Case("POST form, small body", "POST", "via=post", b"name=Ann%20Lee&note=a+b%21", FORM),
    Case("POST form, 8 MiB body", "POST", "size=8MiB", make_form_body(EIGHT_MIB), FORM),
    # Only a body that arrived whole, to its last byte, is decoded this far.
    Case("POST form, 8 MiB body ending in q=%zz", "POST", "size=8MiB", make_form_body(EIGHT_MIB, b"&q=%zz"), FORM,
         error_text=INVALID_URL_DATA),
    Case("POST form, small body with q=%zz", "POST", "", b"a=1&q=%zz", FORM, error_text=INVALID_URL_DATA),
    Case("POST multipart/form-data", "POST", "via=multipart", MULTIPART_BODY,
         f'multipart/form-data; boundary="{BOUNDARY}"'),
    # Without CONTENT_LENGTH the program reads no body: the page comes back
    # for q=%zz unless the server read the body and passed its length.
    Case("POST form, chunked body", "POST", "via=chunked", b"a=1&b=%41", FORM, chunked=True),
    Case("POST form, chunked body with q=%zz", "POST", "", b"a=1&q=%zz", FORM, chunked=True,
         error_text=INVALID_URL_DATA),
    Case("GET with q=%zz", "GET", "q=%zz", error_text=INVALID_URL_DATA),
    Case("GET with markup and quotes in User-Agent", "GET", "agent=markup", user_agent=MARKUP_AGENT),
]


def body_reaches_program(server, case):
    return not case.chunked or server.buffers_chunked_body


def expected_error_text(server, case):
    if case.chunked and server.chunked_content_length is not None and server.chunked_content_length.startswith("-"):
        return INVALID_ARGUMENT
    return case.error_text if body_reaches_program(server, case) else None


def ask(server, case):
    target = "/cgi-bin/envpage" + (f"?{case.query}" if case.query else "")
    headers = [("User-Agent", case.user_agent)]
    if case.content_type:
        headers.append(("Content-Type", case.content_type))
    if case.chunked:
        half = len(case.body) // 2
        return send_request(server.port, case.method, target, headers, chunks=[case.body[:half], case.body[half:]])
    return send_request(server.port, case.method, target, headers, case.body)


def check_status(server, case, response):
    code, reason = (500, "Internal Server Error") if expected_error_text(server, case) else (200, "OK")
    if server.status_from_program:
        require((response.status, response.reason) == (code, reason),
                f"HTTP status {response.status} {response.reason!r}, the program said {code} {reason}")
        if server.status_header_kept:
            require(response.header("Status") == f"{code} {reason}",
                    f"Status header {response.header('Status')!r}, the program said {code} {reason}")
        else:
            require(response.header("Status") is None, "the Status line was also passed on as a header")
    else:
        require(response.status == 200, f"HTTP status {response.status}, this server always answers 200")
        require(response.header("Status") == f"{code} {reason}",
                f"Status header {response.header('Status')!r}, the program said {code} {reason}")


def check_head(server, response):
    names = response.header_names("Content-Type")
    require(len(names) == 1, f"{len(names)} Content-Type headers")
    require(response.header("Content-Type") == "text/html", f"Content-Type {response.header('Content-Type')!r}")
    # None: the server passes the name as the responder wrote it.
    if server.content_type_header:
        require(names[0] == server.content_type_header, f"the header is named {names[0]}, not "
                f"{server.content_type_header}")
    require(response.header("Server") == server.server_header,
            f"Server header {response.header('Server')!r}, expected {server.server_header!r}")


def check_page(server, case, response, admin):
    error_text = expected_error_text(server, case)
    if error_text:
        expected = expected_error_page(error_text, admin)
        require(response.body == expected, f"not the error page:\n{response.body[:2000]!r}")
        return
    page = parse_environment_page(response.body)
    expected = {
        "SERVER_SOFTWARE": server.software,
        "REQUEST_METHOD": case.method,
        "QUERY_STRING": case.query,
        "CONTENT_LENGTH": str(len(case.body)) if case.method == "POST" and body_reaches_program(server, case)
        else server.get_content_length,
        "HTTP_USER_AGENT": case.user_agent,
        "SCRIPT_NAME": "/cgi-bin/envpage",
        "GATEWAY_INTERFACE": "CGI/1.1",
    }
    expected["CONTENT_TYPE"] = case.content_type if case.method == "POST" else server.get_content_type
    require(page.software == server.software, f"headed by {page.software!r}, the server is {server.software!r}")
    for name, value in expected.items():
        require(page.value(name) == value, f"{name} listed as {page.value(name)!r}, sent {value!r}")
    if case.user_agent == MARKUP_AGENT:
        require(b"<script>" not in response.body and b"&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;<br>"
                in response.body, "the User-Agent is not listed escaped")
