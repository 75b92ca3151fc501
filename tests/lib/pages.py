"""The pages the program answers with: the environment page read back
strictly, the error page as it must be, what a failed answer was, and the
answers compared with what the program writes as a CGI program."""

import dataclasses
import re
import subprocess
import time

from failure import TestFailure, require
from http_client import ConnectionEnded, send_request

SCRIPT_NAME = "/cgi-bin/envpage"
FORM = "application/x-www-form-urlencoded"

PAGE_HEAD = [
    b"<HTML><HEAD><TITLE>CGI</TITLE></HEAD>",
    b"<BODY>",
    b"<Center><H2>Vellamor</H2></Center>",
    b"<hr>",
]
PAGE_TAIL = [b"<br>", b"</BODY></HTML>"]
INVALID_URL_DATA = "Invalid data passed to UrlDecode() function. Error Number =  65001"
INVALID_ARGUMENT = "Invalid argument. Error Number =  65003"  # a negative CONTENT_LENGTH on a POST
PAGE_END = b"</BODY></HTML>\r\n"  # the last line of the page and of the error page


def split_crlf_lines(body):
    """The body's lines; each must end in CR LF, and no bare CR or LF may
    stand inside one."""
    require(body.endswith(b"\r\n"), f"the body does not end with CR LF: ...{body[-40:]!r}")
    lines = body[:-2].split(b"\r\n")
    for line in lines:
        require(b"\n" not in line and b"\r" not in line, f"a body line not ended by CR LF: {line[:120]!r}")
    return lines


def expected_error_page(error_text, admin, script=SCRIPT_NAME):
    lines = [
        "<HTML><HEAD><TITLE>Internal Error</TITLE></HEAD>",
        "<BODY>",
        f"<H1>Error in {escape_html(script)}</H1>",
        "The following internal error has occurred:",
        f"<PRE>{error_text}</PRE>",
        "<I>Please</I> note what you were doing when this problem occurred, ",
        "so we can identify and correct it. Write down the Web page you were ",
        "using, any data you may have entered into a form or search box, ",
        "and anything else that may help us duplicate the problem.",
        "Then contact the administrator of this service: ",
        f'<A HREF="mailto:{admin}">',
        f"<ADDRESS>&lt;{admin}&gt;</ADDRESS></A>",
        "</BODY></HTML>",
    ]
    return "".join(line + "\r\n" for line in lines).encode("latin-1")


def escape_html(text):
    """As the program escapes what it lists: & < > " only."""
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


ENTITIES = {b"&amp;": b"&", b"&lt;": b"<", b"&gt;": b">", b"&quot;": b'"'}
REFERENCE = re.compile(rb"&(?:amp|lt|gt|quot);")


def unescape_listed(text):
    """An environment entry as listed, back to its bytes; fails on any
    markup character written raw or any other character reference."""
    for c in b'<>"':
        require(bytes([c]) not in text, f"a raw {chr(c)!r} in a listed entry: {text[:200]!r}")
    if len(REFERENCE.findall(text)) != text.count(b"&"):
        at = next(match.start() for match in re.finditer(rb"&", text) if not REFERENCE.match(text, match.start()))
        raise TestFailure(f"an & that starts no character reference: {text[at:at + 20]!r}")
    # &amp; last, so that what it gives back is never read again.
    for entity in (b"&lt;", b"&gt;", b"&quot;", b"&amp;"):
        text = text.replace(entity, ENTITIES[entity])
    return bytes(text)


@dataclasses.dataclass
class EnvironmentPage:
    software: str
    entries: list  # (name, value) decoded, in the listed order

    def values(self, name):
        return [value for key, value in self.entries if key == name]

    def value(self, name):
        """The one listed value of name; None when it is not listed."""
        found = self.values(name)
        require(len(found) <= 1, f"{name} listed {len(found)} times")
        return found[0] if found else None


def parse_environment_page(body):
    """The environment page split into its parts, every byte checked: the
    fixed lines, one escaped NAME=value<br> line per entry, the closing
    lines."""
    lines = split_crlf_lines(body)
    require(len(lines) >= len(PAGE_HEAD) + 1 + len(PAGE_TAIL), f"too few lines for the page: {body[:300]!r}")
    require(lines[:len(PAGE_HEAD)] == PAGE_HEAD, f"the page does not begin as it must: {lines[:5]!r}")
    heading = lines[len(PAGE_HEAD)]
    prefix, suffix = b"<H2>Environment variables sent by ", b"</H2>"
    require(heading.startswith(prefix) and heading.endswith(suffix), f"not the heading: {heading!r}")
    software = unescape_listed(heading[len(prefix):-len(suffix)]).decode("latin-1")
    require(lines[-len(PAGE_TAIL):] == PAGE_TAIL, f"the page does not end as it must: {lines[-3:]!r}")
    entries = []
    for line in lines[len(PAGE_HEAD) + 1:-len(PAGE_TAIL)]:
        require(line.endswith(b"<br>"), f"an entry line without <br>: {line[:200]!r}")
        text = unescape_listed(line[:-4]).decode("latin-1")
        name, equals, value = text.partition("=")
        require(equals and name, f"an entry that is not NAME=value: {text[:200]!r}")
        entries.append((name, value))
    return EnvironmentPage(software, entries)


# --- What a failed answer was ---

def failure_kind(error, response):
    """"cut" for an answer that ended short: the connection closed before
    its framing said it ended, or a page or error page whose body stops
    before its last line; "502" for a 502 from the server; "other" for the
    rest (a wrong page, a refused or reset connection)."""
    if isinstance(error, ConnectionEnded):
        return "cut"
    if response is None:
        return "other"
    if response.status == 502:
        return "502"
    if response.status in (200, 500) and not response.body.endswith(PAGE_END):
        return "cut"
    return "other"


def run_as_cgi(program, entries, body=b""):
    """What the program writes as a CGI program given exactly these
    variables, in this order, and body on standard input: (status line,
    body after the header block)."""
    env = {}
    for name, value in entries:
        require(name.encode("latin-1") not in env, f"{name} listed twice")
        env[name.encode("latin-1")] = value.encode("latin-1")
    done = subprocess.run([program], input=body, env=env, capture_output=True, timeout=60)
    head, separator, page = done.stdout.partition(b"\r\n\r\n")
    require(separator, f"the program as CGI wrote no header block: {done.stdout[:300]!r}")
    return head.split(b"\r\n")[0].decode("latin-1"), page


def check_same_as_cgi(program, response, body=b""):
    """The answer is byte for byte the page the program writes as CGI for
    the variables the page lists and the same body, with its status."""
    page = parse_environment_page(response.body)
    status, expected = run_as_cgi(program, page.entries, body)
    require(response.body == expected, f"the page ({len(response.body)} bytes) is not the one the program writes as"
            f" CGI for the variables it lists ({len(expected)} bytes)")
    require(status == f"Status: {response.status} {response.reason}",
            f"HTTP {response.status} {response.reason}, the program as CGI wrote {status!r}")
    return page


def listed_page(response, what):
    require(response.status == 200, f"{what}: HTTP {response.status}: {response.body[:300]!r}")
    return parse_environment_page(response.body)


# The line the program adds to the server's error log for GET ?q=%zz.
MALFORMED_ESCAPE_LOGGED = ("envpage: failure 65001: Invalid data passed to UrlDecode() function. "
                           "REQUEST_METHOD=GET SCRIPT_NAME=" + SCRIPT_NAME)


def check_failure_logged(processes, name, port):
    """A failure answered with the error page reaches the server's error
    log too, as one line: asks ?q=%zz once more and waits a moment for it."""
    before = processes.log_text(name).count(MALFORMED_ESCAPE_LOGGED)
    response = send_request(port, "GET", SCRIPT_NAME + "?q=%zz")
    require(response.status == 500, f"?q=%zz answered {response.status}")
    deadline = time.monotonic() + 5
    while processes.log_text(name).count(MALFORMED_ESCAPE_LOGGED) <= before and time.monotonic() < deadline:
        time.sleep(0.05)
    require(processes.log_text(name).count(MALFORMED_ESCAPE_LOGGED) == before + 1,
            f"{name}'s error log lacks the failure's line {MALFORMED_ESCAPE_LOGGED!r}:\n{tail_of_log(processes, name)}")
    print(f"ok   the failure's line is in {name}'s error log")


def tail_of_log(processes, name, lines=10):
    return "\n".join(processes.log_text(name).splitlines()[-lines:])


# --- Requests written as FastCGI records, compared with CGI runs ---

TIMEOUT = 20  # seconds for a CGI run


def as_cgi(program, params, body=b""):
    """What the program writes as a CGI program for the same request, given
    as (name, value) byte pairs: its standard output and exit status; its
    standard error is kept in as_cgi.stderr."""
    environment = {}
    for name, value in params:
        environment.setdefault(name, value)  # getenv finds the first
    require(len(environment) == len(params), "a case for CGI may not repeat a name")
    result = subprocess.run([program], input=body, capture_output=True, env=environment, timeout=TIMEOUT)
    as_cgi.stderr = result.stderr
    return result.stdout, result.returncode


def form_post(body, declared=None):
    """The params of a form POST of body, its CONTENT_LENGTH declared as given."""
    return [(b"REQUEST_METHOD", b"POST"), (b"CONTENT_TYPE", b"application/x-www-form-urlencoded"),
            (b"CONTENT_LENGTH", str(len(body) if declared is None else declared).encode()),
            (b"SERVER_SOFTWARE", b"test/1"), (b"SCRIPT_NAME", b"/cgi-bin/envpage")]
