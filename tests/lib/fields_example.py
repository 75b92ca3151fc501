"""examples/fields, the page another project builds on the installed
gateway: the requests it is run on and its whole output for each."""

import subprocess

from failure import require
from pages import expected_error_page


def page(lines):
    return b"".join(line.encode() + b"\r\n" for line in lines)


def fields_page(shown):
    return page(["Status: 200 OK", "Content-type: text/html", "", "<HTML><HEAD><TITLE>Fields</TITLE></HEAD>",
                 "<BODY>", "<H2>Form fields</H2>"] + shown + ["</BODY></HTML>"])


def error_page(script, text, admin):
    return page(["Status: 500 Internal Server Error", "Content-type: text/html", ""]) + \
        expected_error_page(text, admin, script)


POST_BODY = b"name=Ann+Lee&note=%3Cb%3Ehi%3C%2Fb%3E&amp=a%26b"


def cases(admin):
    """(what, environment, standard input, exit status, whole output)"""
    return [
        ("GET with a query",
         {"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1&b=%3Cx%3E+y&empty=&%22q%22=%26"},
         b"", 0,
         fields_page(["a = 1<br>", "b = &lt;x&gt; y<br>", "empty = <br>", "&quot;q&quot; = &amp;<br>"])),
        ("GET without a query",
         {"REQUEST_METHOD": "GET"},
         b"", 0, fields_page([])),
        # The body's fields come first, then the query string's; not a byte
        # past CONTENT_LENGTH is read.
        ("POST of a form",
         {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
          "CONTENT_LENGTH": str(len(POST_BODY)), "QUERY_STRING": "page=2"},
         POST_BODY + b"&extra=unread", 0,
         fields_page(["name = Ann Lee<br>", "note = &lt;b&gt;hi&lt;/b&gt;<br>", "amp = a&amp;b<br>",
                      "page = 2<br>"])),
        # A failure on the way goes to the gateway's error page, from the
        # installed library too.
        ("GET with a malformed escape",
         {"REQUEST_METHOD": "GET", "QUERY_STRING": "q=%zz", "SCRIPT_NAME": "/cgi-bin/fields"},
         b"", 1,
         error_page("/cgi-bin/fields", "Invalid data passed to UrlDecode() function. Error Number =  65001", admin)),
    ]


def expected_log_line(error_page_bytes, environment):
    """The error log's line for the failure an error page names, headed by
    the page's own name: fields logs as fields."""
    text = error_page_bytes.split(b"<PRE>")[1].split(b"</PRE>")[0].decode()
    description, number = text.split(" Error Number = ")
    return (f"fields: failure {number.strip()}: {description} REQUEST_METHOD={environment['REQUEST_METHOD']} "
            f"SCRIPT_NAME={environment['SCRIPT_NAME']}\n").encode()


def check_fields_program(program, admin, label=""):
    """The built example run on each case: its whole output, exit status
    and error log line as expected; every case is run, then any that
    answered wrongly fails."""
    failed = 0
    for what, environment, given, status, expected in cases(admin):
        done = subprocess.run([program], env=environment, input=given, capture_output=True, timeout=30)
        # The error page's failure goes to the server's error log, standard error, too.
        log = b"" if status == 0 else expected_log_line(expected, environment)
        if done.returncode == status and done.stdout == expected and done.stderr == log:
            print(f"PASS {label}{what}")
        else:
            failed += 1
            print(f"FAIL {label}{what}: exit {done.returncode} (expected {status})\n"
                  f"  got      {done.stdout!r}\n  expected {expected!r}\n  stderr   {done.stderr!r}")
    require(failed == 0, f"{failed} of the example's requests answered wrongly")
