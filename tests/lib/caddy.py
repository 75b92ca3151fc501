"""Caddy in the foreground with deploy/caddy-fastcgi.Caddyfile, in front of
responders over TCP or a Unix socket."""

import os

from installed import find_program, first_match, user_option, version_output
from server import Server
from site_folder import make_private_folder, read_deploy_snippet, start_listening, write_file


def start_caddy(site, processes, deploy, upstream, over, name=None, env=None):
    """Caddy with deploy/caddy-fastcgi.Caddyfile, its upstream replaced by
    upstream (HOST:PORT, or unix/PATH); over says which, name (caddy-OVER
    unless given) names its files."""
    name = name or f"caddy-{over}"
    caddy = find_program(["caddy"], "CADDY", "caddy")
    # SERVER_SOFTWARE is Caddy/ and the version it prints first.
    software = "Caddy/" + first_match(r"^(\S+)", version_output([caddy, "version"]), caddy)
    user = user_option()
    root = make_private_folder(site, name, *(user or (None, None)))
    env = {"HOME": root, "XDG_DATA_HOME": os.path.join(root, "data"), "XDG_CONFIG_HOME": os.path.join(root, "config"),
           **(env or {})}

    def launch(port):
        # The site's port first: the responders' port could be 8080 too.
        path = write_file(os.path.join(root, "Caddyfile"), read_deploy_snippet(
            deploy, "caddy-fastcgi.Caddyfile",
            [("127.0.0.1:8080", f"127.0.0.1:{port}"), ("unix//run/envpage/fastcgi.socket", upstream)]))
        return processes.start(name, [caddy, "run", "--config", path, "--adapter", "caddyfile"],
                               cwd=root, user=user, env=env)

    port = start_listening(processes, launch, "caddy")
    server = Server(f"caddy ({'TCP' if over == 'tcp' else 'Unix socket'})", port, software, "Caddy",
                    status_from_program=True, get_content_length="0", get_content_type="",
                    content_type_header="Content-Type", changes=[
                        "turns the program's Status line into the HTTP status line and passes it on as a"
                        " Status header too",
                        "renames Content-type to Content-Type; adds Server and Date, and Content-Length or"
                        " chunked framing",
                    ], chunked_content_length="-1", status_header_kept=True)
    return server
