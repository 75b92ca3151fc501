#!/usr/bin/env python3
"""Checks that a responder behind nginx answers with the environment listing.

    check_page.py [--save FILE] URL QUERY_STRING [HEADER: VALUE ...]

Asks URL once (with the headers given), keeps the answer's body in FILE
when asked to, and checks the answer: status 200,
an HTML content type, the page's head and heading naming nginx, the query
string listed (escaped), REQUEST_METHOD=GET listed and the page's end.
Prints the number of variables listed and exits 0, or prints what is wrong
and exits 1.
"""
import http.client
import sys
import urllib.parse


def escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;")
            .replace(">", "&gt;").replace('"', "&quot;"))


def check(url, query, headers, save):
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=5)
    try:
        connection.request("GET", parts.path + "?" + query, headers=headers)
        answer = connection.getresponse()
        body = answer.read().decode("latin-1")
    except (OSError, http.client.HTTPException) as error:
        return f"no answer: {error}"
    finally:
        connection.close()
    if save:
        with open(save, "w", encoding="latin-1", newline="") as file:
            file.write(body)
    if answer.status != 200:
        return f"status {answer.status}, not 200"
    content_type = answer.getheader("Content-Type", "")
    if not content_type.startswith("text/html"):
        return f"content type {content_type!r}, not text/html"
    lines = body.split("\r\n")
    head = ["<HTML><HEAD><TITLE>CGI</TITLE></HEAD>", "<BODY>",
            "<Center><H2>Vellamor</H2></Center>", "<hr>"]
    if lines[:4] != head:
        return f"the page does not start with the listing's head: {lines[:4]!r}"
    if len(lines) < 5 or not lines[4].startswith("<H2>Environment variables sent by nginx/"):
        return f"no heading naming nginx: {lines[4:5]!r}"
    if lines[-3:] != ["<br>", "</BODY></HTML>", ""]:
        return f"the page does not end as the listing does: {lines[-3:]!r}"
    listed = lines[5:-3]
    if not all(line.endswith("<br>") and "=" in line for line in listed):
        return "a listed line is not NAME=value<br>"
    for wanted in ("QUERY_STRING=" + escape(query), "REQUEST_METHOD=GET"):
        if wanted + "<br>" not in listed:
            return f"{wanted} is not listed"
    print(f"{len(listed)} variables listed")
    return None


def main():
    args = sys.argv[1:]
    save = None
    if args[:1] == ["--save"] and len(args) > 1:
        save, args = args[1], args[2:]
    if len(args) < 2:
        print("usage: " + __doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    headers = dict(h.split(": ", 1) for h in args[2:])
    fault = check(args[0], args[1], headers, save)
    if fault:
        print(fault)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
