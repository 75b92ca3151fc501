"""HAProxy in the foreground with a deploy/haproxy-*.cfg, its fcgi-app in
front of responders on a Unix socket."""

import os

from installed import find_program, first_match, running_as_root, unprivileged_user, version_output
from server import Server
from site_folder import make_private_folder, read_deploy_snippet, start_listening, write_file


def start_haproxy(site, processes, deploy, address, snippet):
    """HAProxy in the foreground with a deploy/haproxy-*.cfg: the socket and
    the port moved, and the user it changes to the unprivileged one (none
    when the test does not run as root)."""
    haproxy = find_program(["haproxy"], "HAPROXY", "haproxy")
    version = first_match(r"^HAProxy version (\S+)", version_output([haproxy, "-v"]), haproxy)
    root = make_private_folder(site, "haproxy")
    user_lines = ""
    if running_as_root():
        _, _, user_name, group_name = unprivileged_user()
        user_lines = f"    user {user_name}\n    group {group_name}\n"

    def launch(port):
        path = write_file(os.path.join(root, "haproxy.cfg"), read_deploy_snippet(deploy, snippet, [
            ("    user haproxy\n    group haproxy\n", user_lines),
            ("/run/envpage/fastcgi.socket", address), ("127.0.0.1:8080", f"127.0.0.1:{port}")]))
        return processes.start("haproxy", [haproxy, "-db", "-f", path])

    port = start_listening(processes, launch, "haproxy")
    return Server(f"haproxy ({snippet})", port, f"HAProxy {version}", None, status_from_program=True,
                  get_content_length="0", get_content_type=None, content_type_header=None, changes=[])
