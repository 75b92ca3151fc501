"""The CGI server built into python3 (python3 -m http.server --cgi)."""

import subprocess

from installed import find_program, skip_or_fail
from server import Server
from site_folder import start_listening


PYTHON_FACTS = (
    "import sys, http.server as h; "
    "print(sys.executable); "
    "print(h.CGIHTTPRequestHandler.server_version + ' ' + h.CGIHTTPRequestHandler.sys_version)"
)


def start_python3(site, processes):
    python = find_program(["python3"], "PYTHON3", "python3")
    # Asked with the caller's environment, so a pyenv shim names the real
    # interpreter, which then runs without it.
    facts = subprocess.run([python, "-W", "ignore", "-c", PYTHON_FACTS], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
    if facts.returncode != 0:
        skip_or_fail(f"{python} has no CGI server in http.server (apt-get install python3): {facts.stderr[-300:]}")
    interpreter, software = facts.stdout.splitlines()[:2]

    def launch(port):
        return processes.start("python3", [interpreter, "-W", "ignore", "-m", "http.server", "--cgi",
                                           "--bind", "127.0.0.1", str(port)], cwd=site.htdocs)

    port = start_listening(processes, launch, "python3 -m http.server --cgi")
    return Server("python3 http.server --cgi", port, software, software,
                  status_from_program=False, get_content_length="", get_content_type="text/plain",
                  content_type_header="Content-type", changes=[
                      "always answers 200 (\"Script output follows\"): the program's Status line"
                      " goes on as a response header",
                      "passes the program's header lines through as written after its own Server and"
                      " Date, and ends the body by closing the connection",
                      "passes CONTENT_LENGTH empty and CONTENT_TYPE as text/plain on a GET",
                  ])
