"""busybox httpd in the foreground with deploy/busybox-httpd.conf."""

import os

from installed import find_program, first_match, skip_or_fail, version_output
from server import Server
from site_folder import read_deploy_snippet, start_listening, write_file


def start_busybox(site, processes, deploy):
    busybox = find_program(["busybox"], "BUSYBOX", "busybox")
    if "httpd" not in version_output([busybox, "--list"]).split():
        skip_or_fail(f"{busybox} has no httpd applet (apt-get install busybox)")
    version = first_match(r"BusyBox v(\d+(?:\.\d+)+)", version_output([busybox]), busybox)
    conf = write_file(os.path.join(site.root, "httpd.conf"), read_deploy_snippet(deploy, "busybox-httpd.conf"))

    def launch(port):
        return processes.start("busybox", [busybox, "httpd", "-f", "-p", f"127.0.0.1:{port}",
                                           "-h", site.htdocs, "-c", conf])

    port = start_listening(processes, launch, "busybox httpd")
    return Server("busybox httpd", port, f"busybox httpd/{version}", None,
                  status_from_program=True, get_content_length=None, get_content_type=None,
                  content_type_header="Content-type", changes=[
                      "turns a Status line into the HTTP status line only when it is the very first"
                      " line (the program writes it first)",
                      "passes every other header line through as written, adds none, and ends the"
                      " body by closing the connection",
                  ])
