#!/usr/bin/env python3
"""The program under one real web server, asked with real HTTP requests:
each answer's status, content type, CR LF lines and listed request
variables checked, what the server does with a chunked request body, and
what it changes in what the program wrote stated and checked.

usage: server_test.py --list | --case SERVER --program build/envpage --deploy deploy --admin ADDRESS
SERVER is one of apache2-cgid, apache2-cgi, lighttpd, lighttpd-debian (Debian's lighttpd.conf and
10-cgi.conf beside deploy/lighttpd.conf), nginx, busybox, python3."""

import os
import sys
import time

from cgi_servers import CGI_SERVERS, start_cgi_server
from failure import TestFailure, require
from http_cases import CASES, FORM, MARKUP_AGENT, ask, check_head, check_page, check_status
from http_client import ConnectionEnded, send_request
from json_page import JsonPageError, parse_json_strictly, read_json_document
from lighttpd import start_lighttpd, start_lighttpd_debian
from nginx import FCGIWRAP_PATH
from pages import check_failure_logged, parse_environment_page
from runner import add_server_arguments, run_cases
from site_folder import serving_site, write_file


def count_in_log(processes, logged_as):
    process, text = logged_as
    return processes.log_text(process).count(text)


def require_losses_logged(processes, logged_as, before, lost):
    """Each answer lost must be in the server's log; the line is written as
    the answer is dropped, so it is given a moment."""
    deadline = time.monotonic() + 5
    logged = count_in_log(processes, logged_as) - before
    while logged < lost and time.monotonic() < deadline:
        time.sleep(0.05)
        logged = count_in_log(processes, logged_as) - before
    require(logged == lost, f"{lost} answers lost, {logged} logged as {logged_as[1]}")


def check_response(server, case, response, admin):
    try:
        check_status(server, case, response)
        check_head(server, response)
        check_page(server, case, response, admin)
    except TestFailure as failure:
        raise TestFailure(f"{case.name}: {failure}\n--- response head ---\n"
                          f"{response.head.decode('latin-1')}") from None
    print(f"ok   {case.name}: HTTP {response.status} {response.reason}, "
          f"{len(response.body)} bytes framed by {response.framing}")


def ask_cases(server, processes, admin, tries_where_answers_get_lost=5):
    for case in CASES:
        if not (case.chunked and server.chunked_loss_logged_as):
            check_response(server, case, ask(server, case), admin)
            continue
        # Whether this answer is lost is a race between the server writing
        # the body and the program ending, so each try may go either way:
        # an answer that comes must be right, one that does not, logged.
        before = count_in_log(processes, server.chunked_loss_logged_as)
        lost = 0
        for _ in range(tries_where_answers_get_lost):
            try:
                response = ask(server, case)
            except ConnectionEnded:
                lost += 1
                continue
            check_response(server, case, response, admin)
        require_losses_logged(processes, server.chunked_loss_logged_as, before, lost)
        print(f"ok   {case.name}: {lost} of {tries_where_answers_get_lost} answers lost,"
              f" each logged as {server.chunked_loss_logged_as[1]}")


def check_json_answers(server):
    """The variables read back through the JSON document rather than the
    HTML page: the request as sent, the fields decoded, the body's first;
    a failure is the JSON error object; an HTML answer carries no Vary."""
    accept = ("Accept", "application/json")
    query = "name=Ann%20Lee&raw=%ff"
    body = b"note=a+b%21&city=%C3%85s"
    for method, sent, fields in (
            ("GET", b"", [(b"name", b"Ann Lee"), (b"raw", b"\xff")]),
            ("POST", body, [(b"note", b"a b!"), (b"city", "Ås".encode()), (b"name", b"Ann Lee"), (b"raw", b"\xff")])):
        headers = [accept, ("User-Agent", MARKUP_AGENT)] + ([("Content-Type", FORM)] if method == "POST" else [])
        response = send_request(server.port, method, f"/cgi-bin/envpage?{query}", headers, sent)
        require(response.status == 200, f"JSON {method}: HTTP {response.status}")
        require(response.header("Content-Type") == "application/json",
                f"JSON {method}: Content-Type {response.header('Content-Type')!r}")
        require(response.header("Vary") == "Accept", f"JSON {method}: Vary {response.header('Vary')!r}")
        try:
            software, entries, got_fields = read_json_document(response.body)
        except JsonPageError as error:
            raise TestFailure(f"JSON {method}: {error}") from None
        variables = {}
        for entry in entries:
            name, _, value = entry.partition(b"=")
            variables.setdefault(name.decode("latin-1"), value.decode("latin-1"))
        expected = {"SERVER_SOFTWARE": server.software, "REQUEST_METHOD": method, "QUERY_STRING": query,
                    "HTTP_USER_AGENT": MARKUP_AGENT, "HTTP_ACCEPT": "application/json",
                    "SCRIPT_NAME": "/cgi-bin/envpage", "GATEWAY_INTERFACE": "CGI/1.1"}
        if method == "POST":
            expected.update(CONTENT_LENGTH=str(len(body)), CONTENT_TYPE=FORM)
        require(software.decode() == server.software, f"JSON {method}: software {software!r}")
        for name, value in expected.items():
            require(variables.get(name) == value, f"JSON {method}: {name} is {variables.get(name)!r}, sent {value!r}")
        require(got_fields == fields, f"JSON {method}: fields {got_fields!r}, not {fields!r}")
        print(f"ok   JSON {method}: {len(entries)} variables and {len(fields)} fields read back, Vary: Accept")
    response = send_request(server.port, "GET", "/cgi-bin/envpage?q=%zz", [accept])
    require(response.status == 500 and response.header("Content-Type") == "application/json",
            f"JSON failure: HTTP {response.status}, {response.header('Content-Type')!r}")
    try:
        error = parse_json_strictly(response.body)
    except JsonPageError as failure:
        raise TestFailure(f"JSON failure: {failure}") from None
    require(error.get("failure") == 65001 and error.get("description") == "Invalid data passed to UrlDecode() function.",
            f"JSON failure: {error!r}")
    print("ok   JSON GET with q=%zz: HTTP 500, the error object names 65001")
    response = send_request(server.port, "GET", "/cgi-bin/envpage", [("Accept", "text/html, application/json")])
    require(response.header("Content-Type") == "text/html" and response.header("Vary") is None,
            f"a tie: Content-Type {response.header('Content-Type')!r}, Vary {response.header('Vary')!r}")
    print("ok   Accept: text/html, application/json: the HTML page, without Vary")


def require_reencoded_escape(port, who):
    """?q=%zz reaches the program re-encoded: the page, with QUERY_STRING=q=%25zz."""
    response = send_request(port, "GET", "/cgi-bin/envpage?q=%zz")
    require(response.status == 200, f"{who} answered {response.status}")
    page = parse_environment_page(response.body)
    require(page.value("QUERY_STRING") == "q=%25zz", f"QUERY_STRING {page.value('QUERY_STRING')!r}")


def show_default_normalisation(site, processes, deploy):
    """lighttpd without the url-normalize line of deploy/lighttpd.conf: the
    malformed escape reaches the program re-encoded, which is why the line
    is there."""
    with open(os.path.join(deploy, "lighttpd.conf"), encoding="utf-8") as snippet:
        lines = snippet.read().splitlines(keepends=True)
    kept = [line for line in lines if not line.startswith("server.http-parseopts")]
    require(len(kept) == len(lines) - 1, "deploy/lighttpd.conf has no server.http-parseopts line")
    folder = os.path.join(site.root, "default-normalisation")
    os.makedirs(folder)
    write_file(os.path.join(folder, "lighttpd.conf"), "".join(kept))
    plain = start_lighttpd(site, processes, deploy, snippet_dir=folder, name="lighttpd-default")
    require_reencoded_escape(plain.port, "lighttpd's defaults")
    print("ok   without server.http-parseopts += (\"url-normalize\" => \"disable\"), lighttpd passed"
          " ?q=%zz on as QUERY_STRING=q=%25zz (the page, not the error page); with it, as sent")


def show_debian_cgi_alone(site, processes, deploy):
    """Debian's 10-cgi.conf alone, without deploy/lighttpd.conf: lighttpd
    starts and runs the program, but re-encodes the malformed escape."""
    plain = start_lighttpd_debian(site, processes, deploy, with_deploy_file=False, name="lighttpd-10-cgi")
    require_reencoded_escape(plain.port, "10-cgi.conf alone")
    print("ok   Debian's 10-cgi.conf alone passes ?q=%zz on as QUERY_STRING=q=%25zz; beside"
          " deploy/lighttpd.conf, as sent (the error page above)")


def check_clean_wrapper_environment(server):
    """fcgiwrap hands its own environment on to the page: started with
    env -i and PATH alone, PATH is all of it that shows (the test's own
    LANG=C would show otherwise)."""
    page = parse_environment_page(send_request(server.port, "GET", "/cgi-bin/envpage").body)
    require(page.values("PATH") == [FCGIWRAP_PATH], f"PATH listed as {page.values('PATH')!r}")
    require(page.values("LANG") == [], f"LANG listed as {page.values('LANG')!r}: fcgiwrap's environment is not clean")
    print(f"ok   fcgiwrap started with env -i: of its own environment only PATH={FCGIWRAP_PATH} is listed")


def serve(name, args):
    with serving_site(args.program) as (site, processes):
        server = start_cgi_server(name, site, processes, args.deploy)
        print(f"{server.name}: {server.software}, on 127.0.0.1:{server.port}")
        ask_cases(server, processes, args.admin)
        if name.startswith("lighttpd"):
            check_failure_logged(processes, "lighttpd", server.port)
        if name == "lighttpd":
            check_json_answers(server)
            show_default_normalisation(site, processes, args.deploy)
        if name == "nginx":
            check_clean_wrapper_environment(server)
        if name == "lighttpd-debian":
            show_debian_cgi_alone(site, processes, args.deploy)
        if server.buffers_chunked_body:
            print(f"{server.name} reads a chunked body whole and passes its length as CONTENT_LENGTH")
        else:
            print(f"{server.name} passes no length for a chunked body (CONTENT_LENGTH as on a GET):"
                  " the program reads none of it")
        print(f"{server.name} changes what the program wrote:")
        for change in server.changes:
            print(f"  - {change}")


CASES_BY_SERVER = [(name, lambda args, name=name: serve(name, args)) for name in CGI_SERVERS]

if __name__ == "__main__":
    sys.exit(run_cases(CASES_BY_SERVER, add_server_arguments, limit=200))
