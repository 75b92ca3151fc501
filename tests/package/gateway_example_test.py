#!/usr/bin/env python3
"""The installed gateway, used as another project would: `cmake --install`
into a temporary prefix, examples/fields configured and built against it
with find_package(envpage_gateway), and the page it makes run on requests
whose environment and standard input are given exactly, its whole output
compared byte for byte."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
from harness import TestFailure, expected_error_page, require  # noqa: E402


def run_checked(argv, **kwargs):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240, **kwargs)
    require(done.returncode == 0, f"{' '.join(argv)} exited with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout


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


def check_installed_tree(prefix, libdir):
    headers = sorted(os.listdir(os.path.join(prefix, "include", "envpage_gateway")))
    require(headers == ["gateway.h"], f"installed headers {headers}: a page gets gateway.h alone")
    for path in (f"{libdir}/libenvpage_gateway.a", f"{libdir}/cmake/envpage_gateway/envpage_gatewayConfig.cmake",
                 f"{libdir}/cmake/envpage_gateway/envpage_gatewayConfigVersion.cmake"):
        require(os.path.isfile(os.path.join(prefix, path)), f"{path} is not installed")
    program = os.path.join(prefix, "lib", "cgi-bin", "envpage")
    require(os.path.isfile(program) and os.access(program, os.X_OK), "lib/cgi-bin/envpage is not installed")


def check_header_alone(cxx, prefix, scratch):
    """gateway.h compiles with nothing included before it."""
    source = os.path.join(scratch, "header_alone.cpp")
    with open(source, "w", encoding="utf-8") as out:
        out.write('#include "gateway.h"\nvoid RenderPage() { WriteLine(EscapeHtml(request.queryString)); }\n')
    run_checked([cxx, "-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                 "-I", os.path.join(prefix, "include", "envpage_gateway"), source])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True, help="the envpage build folder to install from")
    parser.add_argument("--config", required=True)
    parser.add_argument("--libdir", required=True, help="CMAKE_INSTALL_LIBDIR of that build")
    parser.add_argument("--example", required=True, help="examples/fields")
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--admin", required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="envpage-gateway-")
    try:
        prefix = os.path.join(work, "prefix")
        run_checked([args.cmake, "--install", args.build_dir, "--prefix", prefix, "--config", args.config])
        check_installed_tree(prefix, args.libdir)
        check_header_alone(args.cxx, prefix, work)

        build = os.path.join(work, "build")
        run_checked([args.cmake, "-S", args.example, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}",
                     f"-DCMAKE_CXX_COMPILER={args.cxx}", f"-DCMAKE_BUILD_TYPE={args.config}"])
        run_checked([args.cmake, "--build", build, "--config", args.config])
        program = os.path.join(build, "fields")
        require(os.access(program, os.X_OK), "the example built no fields program")

        failed = 0
        for what, environment, given, status, expected in cases(args.admin):
            done = subprocess.run([program], env=environment, input=given, capture_output=True, timeout=30)
            # The error page's failure goes to the server's error log, standard error, too.
            log = b"" if status == 0 else expected_log_line(expected, environment)
            if done.returncode == status and done.stdout == expected and done.stderr == log:
                print(f"PASS {what}")
            else:
                failed += 1
                print(f"FAIL {what}: exit {done.returncode} (expected {status})\n"
                      f"  got      {done.stdout!r}\n  expected {expected!r}\n  stderr   {done.stderr!r}")
        require(failed == 0, f"{failed} of the example's requests answered wrongly")
    except TestFailure as failure:
        print(f"FAIL: {failure}")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("PASS gateway example")
    return 0


if __name__ == "__main__":
    sys.exit(main())
