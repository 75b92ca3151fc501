"""nginx in the foreground, its prefix folder and whole configuration the
test's, with the deployment lines of deploy/: in front of fcgiwrap (CGI),
of responders over FastCGI, or with any http block a caller writes."""

import os
import re
import shutil

from failure import TestFailure
from installed import find_program, first_match, running_as_root, skip_or_fail, unprivileged_user, version_output
from server import Server
from site_folder import make_private_folder, read_deploy_snippet, start_listening, wait_until_ready, write_file
from spawn_fcgi import responder_user

NGINX_BASE = """\
# Written by the server tests and the FastCGI bench; the deployment lines are in the file included.
daemon off;
master_process on;
worker_processes {workers};
pid {root}/nginx.pid;
error_log stderr warn;
{user}
events {{ worker_connections {connections}; }}
http {{
  access_log off;
  client_body_temp_path {root}/nginx-temp/body;
  proxy_temp_path {root}/nginx-temp/proxy;
  fastcgi_temp_path {root}/nginx-temp/fastcgi;
  uwsgi_temp_path {root}/nginx-temp/uwsgi;
  scgi_temp_path {root}/nginx-temp/scgi;
{http}
}}
"""


def prepare_nginx(root, worker_user=None):
    """nginx, its version, and its prefix folder root made ready: nginx's own
    fastcgi_params beside the configuration (the deployment lines include it
    relative to it) and the temporary folders. Returns the program, its
    version and the user line that makes nginx started as root run its
    workers unprivileged, or as worker_user when given."""
    nginx = find_program(["nginx"], "NGINX", "nginx")
    software = first_match(r"nginx version: (nginx/\S+)", version_output([nginx, "-v"]), nginx)
    conf_path = re.search(r"--conf-path=(\S+)", version_output([nginx, "-V"]))
    params = os.path.join(os.path.dirname(conf_path.group(1)) if conf_path else "/etc/nginx", "fastcgi_params")
    if not os.path.exists(params):
        skip_or_fail(f"{params} is missing (apt-get install nginx)")
    shutil.copyfile(params, os.path.join(root, "fastcgi_params"))
    os.makedirs(os.path.join(root, "nginx-temp"), exist_ok=True)
    user_line = ""
    if running_as_root() and worker_user:
        user_line = f"user {worker_user};"
    elif running_as_root():
        _, _, user_name, group_name = unprivileged_user()
        user_line = f"user {user_name} {group_name};"
    return nginx, software, user_line


def nginx_config(root, user_line, http, workers=2, connections=512):
    """nginx's whole configuration, in the foreground, its files under root,
    with http the lines of its http block; workers processes, each taking
    up to connections connections (upstream ones included)."""
    return NGINX_BASE.format(root=root, user=user_line, http=http, workers=workers, connections=connections)


def start_nginx(processes, root, name, http, workers=2, connections=512, worker_user=None):
    """nginx with root its prefix (made ready by prepare_nginx) and http(port)
    the lines of its http block, on a free port; returns the port and its
    version. workers, connections: as nginx_config takes them; worker_user:
    as prepare_nginx takes it."""
    nginx, software, user_line = prepare_nginx(root, worker_user)

    def launch(port):
        conf = write_file(os.path.join(root, "nginx.conf"),
                          nginx_config(root, user_line, http(port), workers, connections))
        return processes.start(name, [nginx, "-e", "stderr", "-p", root + "/", "-c", conf])

    return start_listening(processes, launch, name), software


# The one variable of fcgiwrap's own environment that reaches the page.
FCGIWRAP_PATH = "/usr/bin:/bin"


def start_nginx_cgi(site, processes, deploy):
    """nginx with deploy/nginx.conf in front of fcgiwrap."""
    fcgiwrap = find_program(["fcgiwrap"], "FCGIWRAP", "fcgiwrap")
    spawn = find_program(["spawn-fcgi"], "SPAWN_FCGI", "spawn-fcgi")

    # fcgiwrap started as docs/servers.md starts it without systemd: by
    # spawn-fcgi, with a clean environment (which fcgiwrap hands on to the
    # page), as the nginx workers' user, as Debian's does. -n keeps
    # spawn-fcgi in the foreground as fcgiwrap, so the test stops it by its id.
    run = make_private_folder(site, "run")
    fcgi_socket = os.path.join(run, "fcgiwrap.socket")
    wrapper = processes.start("fcgiwrap", ["env", "-i", f"PATH={FCGIWRAP_PATH}", spawn, "-n", "-s", fcgi_socket,
                                           *responder_user(), "--", fcgiwrap])
    if not wait_until_ready(wrapper, lambda: os.path.exists(fcgi_socket), "fcgiwrap"):
        raise TestFailure(f"fcgiwrap ended at start:\n{processes.logs()}")
    write_file(os.path.join(site.root, "envpage.conf"), read_deploy_snippet(
        deploy, "nginx.conf", [("/usr/lib/cgi-bin", site.cgi_bin), ("/run/fcgiwrap.socket", fcgi_socket)]))
    port, software = start_nginx(processes, site.root, "nginx", lambda port: (
        f"  server {{\n    listen 127.0.0.1:{port};\n    root {site.htdocs};\n"
        f"    include {site.root}/envpage.conf;\n  }}"))
    return Server("nginx + fcgiwrap", port, software, software,
                  status_from_program=True, get_content_length="", get_content_type="",
                  content_type_header="Content-Type", changes=[
                      "turns the program's Status line into the HTTP status line",
                      "renames Content-type to Content-Type; adds Date and Server; frames the body chunked",
                      "passes CONTENT_LENGTH and CONTENT_TYPE empty on a GET",
                  ], buffers_chunked_body=True)


def start_nginx_fastcgi(site, processes, deploy, upstream_servers, keep_idle=True, name="nginx-fastcgi",
                        snippet="nginx-fastcgi.conf"):
    """nginx with deploy/nginx-fastcgi.conf (or another snippet of its kind);
    upstream_servers replaces the socket its upstream names (a list of
    sockets gives one server line each); keep_idle=False drops its keepalive
    line."""
    root = make_private_folder(site, name)
    system_line = "server unix:/run/envpage/fastcgi.socket;"
    servers = "\n    ".join(f"server unix:{path};" for path in upstream_servers)
    replacements = [(system_line, servers)] + ([] if keep_idle else [("    keepalive 8;\n", "")])

    def http(port):
        write_file(os.path.join(root, "nginx-fastcgi.conf"), read_deploy_snippet(
            deploy, snippet, replacements + [("127.0.0.1:8080", f"127.0.0.1:{port}")]))
        return f"  include {root}/nginx-fastcgi.conf;"

    port, software = start_nginx(processes, root, name, http)
    return Server("nginx (FastCGI)", port, software, software, status_from_program=True, get_content_length="",
                  get_content_type="", content_type_header="Content-Type", changes=[])
