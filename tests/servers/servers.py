"""Each server the program is tested under: how to start it in the
foreground from a configuration written into the site's temporary folder
(the deployment lines come from deploy/), what it calls itself, and what it
is known to change in what the program wrote."""

import dataclasses
import os
import re
import shutil
import subprocess

from harness import (SCRIPT_NAME, TestFailure, find_program, make_private_folder, read_deploy_snippet, require,
                     running_as_root, skip_or_fail, start_listening, unprivileged_user, wait_until_ready,
                     write_file)


@dataclasses.dataclass
class Server:
    name: str
    port: int
    software: str              # what it calls itself, read from its own version output
    server_header: object      # the Server header it sends; None when it sends none
    status_from_program: bool  # the HTTP status is the program's Status line
    get_content_length: object  # CONTENT_LENGTH passed for a GET; None when not passed
    get_content_type: object   # CONTENT_TYPE passed for a GET; None when not passed
    content_type_header: str   # the name the Content-type line reaches the client under
    changes: list              # what it changes in what the program wrote, stated
    # A chunked request body comes without a Content-Length. True: the server
    # reads it whole first and passes its length as CONTENT_LENGTH. False: it
    # passes CONTENT_LENGTH as on a GET, so the program reads no body.
    buffers_chunked_body: bool = False
    # CONTENT_LENGTH passed for a chunked body the server neither reads
    # first nor passes as on a GET: Caddy streams it and passes "-1", so the
    # program answers the 65003 error page. None: one of the two above.
    chunked_content_length: str = None
    # The program's Status line reaches the client as a Status header too,
    # beside the HTTP status it sets (Caddy).
    status_header_kept: bool = False
    # (process, text) when the answer to a chunked POST can be lost, each
    # loss logged by that process with that text.
    chunked_loss_logged_as: tuple = None
    # The SCRIPT_NAME it passes, which the error page names (h2o passes it
    # empty).
    script_name: str = SCRIPT_NAME


def version_output(argv):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return (done.stdout + done.stderr).decode("utf-8", "replace")


def first_match(pattern, text, what):
    found = re.search(pattern, text, re.MULTILINE)
    require(found, f"cannot read the version of {what} from: {text[:300]!r}")
    return found.group(1)


def user_option():
    """Run a helper process as nobody when the test runs as root."""
    if not running_as_root():
        return None
    uid, gid, _, _ = unprivileged_user()
    return uid, gid


# --- Apache httpd 2.4 ---

APACHE_MODULES = {
    # CGI module: (MPM it runs with, module name, file)
    "cgid": ("mpm_event", "cgid_module", "mod_cgid.so"),
    "cgi": ("mpm_prefork", "cgi_module", "mod_cgi.so"),
}

APACHE_BASE = """\
# Written by the server tests; the deployment lines are in envpage.conf.
ServerRoot "{root}"
DefaultRuntimeDir "{root}"
PidFile "{root}/httpd.pid"
Listen 127.0.0.1:{port}
ServerName 127.0.0.1
ErrorLog /dev/stderr
LogLevel warn
{user}
LoadModule {mpm}_module {modules}/mod_{mpm}.so
LoadModule authz_core_module {modules}/mod_authz_core.so
LoadModule authz_host_module {modules}/mod_authz_host.so
LoadModule alias_module {modules}/mod_alias.so
# What a2enmod does on Debian:
{module_lines}
Include "{root}/envpage.conf"
"""


def apache_config(root, port, user, modules, mpm, module_lines):
    """Apache httpd's whole configuration, its files under root, with the
    MPM named and module_lines for what a2enmod would enable."""
    return APACHE_BASE.format(root=root, port=port, user=user, modules=modules, mpm=mpm,
                              module_lines=module_lines)


def start_apache2(site, processes, deploy, module):
    apache = find_program(["apache2", "httpd"], "APACHE2", "apache2")
    modules = os.environ.get("APACHE2_MODULES", "/usr/lib/apache2/modules")
    mpm, cgi_module, cgi_file = APACHE_MODULES[module]
    for needed in (f"mod_{mpm}.so", cgi_file, "mod_alias.so", "mod_authz_host.so"):
        if not os.path.exists(os.path.join(modules, needed)):
            skip_or_fail(f"{modules}/{needed} is missing (apt-get install apache2, or set APACHE2_MODULES)")
    software = first_match(r"^Server version: (\S+(?: \(\w+\))?)", version_output([apache, "-v"]), apache)
    write_file(os.path.join(site.root, "envpage.conf"),
               read_deploy_snippet(deploy, "apache2.conf", [("/usr/lib/cgi-bin", site.cgi_bin)]))
    user = ""
    if running_as_root():
        _, _, user_name, group_name = unprivileged_user()
        user = f"User {user_name}\nGroup {group_name}"

    def launch(port):
        conf = write_file(os.path.join(site.root, "httpd.conf"), apache_config(
            site.root, port, user, modules, mpm, f"LoadModule {cgi_module} {modules}/{cgi_file}"))
        return processes.start("apache2", [apache, "-f", conf, "-DFOREGROUND"])

    port = start_listening(processes, launch, "apache2")
    return Server(f"apache2 ({'mod_cgid' if module == 'cgid' else 'mod_cgi'})", port, software, software,
                  status_from_program=True, get_content_length=None, get_content_type=None,
                  content_type_header="Content-Type", changes=[
                      "turns the program's Status line into the HTTP status line",
                      "renames Content-type to Content-Type",
                      "adds Date and Server and frames the body itself (Content-Length or chunked)",
                  ],
                  # mod_cgid hands the body over on a Unix socket. When the
                  # program ends before reading it, closing that socket with
                  # bytes unread resets it, and Apache reads the end of the
                  # output as an error and drops the answer.
                  chunked_loss_logged_as=("apache2", "AH00574") if module == "cgid" else None)


# --- lighttpd ---

def start_lighttpd(site, processes, deploy, snippet_dir=None, name="lighttpd"):
    """lighttpd with deploy/lighttpd-serve.conf, the configuration
    scripts/serve uses; snippet_dir holds another lighttpd.conf to include."""
    lighttpd = find_program(["lighttpd"], "LIGHTTPD", "lighttpd")
    software = first_match(r"^(lighttpd/\S+)", version_output([lighttpd, "-v"]), lighttpd)
    with open(os.path.join(deploy, "lighttpd-serve.conf"), encoding="utf-8") as base_file:
        base = base_file.read()

    def launch(port):
        conf = base.replace("@SITE@", site.htdocs).replace("@PORT@", str(port))
        conf = conf.replace("@DEPLOY@", snippet_dir or deploy)
        path = write_file(os.path.join(site.root, f"{name}.conf"), conf)
        return processes.start(name, [lighttpd, "-D", "-f", path])

    port = start_listening(processes, launch, name)
    return lighttpd_server(port, software)


def lighttpd_server(port, software):
    return Server("lighttpd (mod_cgi)", port, software, software,
                  status_from_program=True, get_content_length="0", get_content_type=None,
                  content_type_header="Content-type", changes=[
                      "turns the program's Status line into the HTTP status line",
                      "keeps the other header lines as written; adds Content-Length, Date and Server",
                  ], buffers_chunked_body=True)


# --- lighttpd as Debian configures it ---

# Debian's own files: the main configuration and what lighty-enable-mod cgi
# links into conf-enabled/. LIGHTTPD_ETC names another folder.
DEBIAN_LIGHTTPD_ETC = "/etc/lighttpd"

# The lines of Debian's lighttpd.conf that name this machine's paths, port
# or users, and what the test puts in their place; every one must be there.
# use-ipv6.pl would listen on [::] on every interface: loopback only here.
def debian_lighttpd_replacements(site, port, conf_enabled):
    return [
        (r'^server\.document-root\s*=.*$', f'server.document-root = "{site.htdocs}"'),
        (r'^server\.upload-dirs\s*=.*$', f'server.upload-dirs = ( "{site.root}" )'),
        (r'^server\.errorlog\s*=.*$', 'server.errorlog = "/dev/stderr"'),
        (r'^server\.pid-file\s*=.*$', ''),
        (r'^server\.username\s*=.*$', ''),
        (r'^server\.groupname\s*=.*$', ''),
        (r'^server\.port\s*=.*$', f'server.port = {port}\nserver.bind = "127.0.0.1"'),
        (r'^include_shell "/usr/share/lighttpd/use-ipv6\.pl.*$', ''),
        (r'^include "/etc/lighttpd/conf-enabled/\*\.conf"$', f'include "{conf_enabled}/*.conf"'),
    ]


def start_lighttpd_debian(site, processes, deploy, with_deploy_file=True, name="lighttpd"):
    """lighttpd from Debian's own lighttpd.conf, with conf-enabled/ holding
    Debian's 10-cgi.conf (what lighty-enable-mod cgi enables) and
    deploy/lighttpd.conf, both as they are but for /usr/lib/cgi-bin, which
    moves into the test's folder; with_deploy_file False leaves
    deploy/lighttpd.conf out."""
    lighttpd = find_program(["lighttpd"], "LIGHTTPD", "lighttpd")
    software = first_match(r"^(lighttpd/\S+)", version_output([lighttpd, "-v"]), lighttpd)
    etc = os.environ.get("LIGHTTPD_ETC", DEBIAN_LIGHTTPD_ETC)
    main_path = os.path.join(etc, "lighttpd.conf")
    cgi_path = os.path.join(etc, "conf-available", "10-cgi.conf")
    for path in (main_path, cgi_path):
        if not os.path.exists(path):
            skip_or_fail(f"{path} is missing (apt-get install lighttpd, or set LIGHTTPD_ETC)")
    conf_enabled = make_private_folder(site, f"{name}-conf-enabled")
    with open(cgi_path, encoding="utf-8") as cgi_file:
        cgi = cgi_file.read()
    require("/usr/lib/cgi-bin/" in cgi, f"{cgi_path} no longer names /usr/lib/cgi-bin/")
    write_file(os.path.join(conf_enabled, "10-cgi.conf"), cgi.replace("/usr/lib/cgi-bin/", site.cgi_bin + "/"))
    if with_deploy_file:
        write_file(os.path.join(conf_enabled, "20-envpage.conf"), read_deploy_snippet(deploy, "lighttpd.conf"))
    with open(main_path, encoding="utf-8") as main_file:
        debian_main = main_file.read()

    def launch(port):
        conf = debian_main
        for pattern, replacement in debian_lighttpd_replacements(site, port, conf_enabled):
            conf, count = re.subn(pattern, replacement, conf, flags=re.MULTILINE)
            require(count == 1, f"{main_path} has {count} lines matching {pattern!r}, not one")
        path = write_file(os.path.join(site.root, f"{name}.conf"), conf)
        return processes.start(name, [lighttpd, "-D", "-f", path])

    port = start_listening(processes, launch, name)
    server = lighttpd_server(port, software)
    return dataclasses.replace(server, name="lighttpd (Debian's lighttpd.conf and 10-cgi.conf, mod_cgi)")


# --- nginx with fcgiwrap ---

NGINX_BASE = """\
# Written by the server tests; the deployment lines are in the file included.
daemon off;
master_process on;
worker_processes 2;
pid {root}/nginx.pid;
error_log stderr warn;
{user}
events {{ worker_connections 512; }}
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


def prepare_nginx(root):
    """nginx, its version, and its prefix folder root made ready: nginx's own
    fastcgi_params beside the configuration (the deployment lines include it
    relative to it) and the temporary folders. Returns the program, its
    version and the user line that makes nginx started as root run its
    workers unprivileged."""
    nginx = find_program(["nginx"], "NGINX", "nginx")
    software = first_match(r"nginx version: (nginx/\S+)", version_output([nginx, "-v"]), nginx)
    conf_path = re.search(r"--conf-path=(\S+)", version_output([nginx, "-V"]))
    params = os.path.join(os.path.dirname(conf_path.group(1)) if conf_path else "/etc/nginx", "fastcgi_params")
    if not os.path.exists(params):
        skip_or_fail(f"{params} is missing (apt-get install nginx)")
    shutil.copyfile(params, os.path.join(root, "fastcgi_params"))
    os.makedirs(os.path.join(root, "nginx-temp"), exist_ok=True)
    user_line = ""
    if running_as_root():
        _, _, user_name, group_name = unprivileged_user()
        user_line = f"user {user_name} {group_name};"
    return nginx, software, user_line


def nginx_config(root, user_line, http):
    """nginx's whole configuration, in the foreground, its files under root,
    with http the lines of its http block."""
    return NGINX_BASE.format(root=root, user=user_line, http=http)


# The one variable of fcgiwrap's own environment that reaches the page.
FCGIWRAP_PATH = "/usr/bin:/bin"


def start_nginx(site, processes, deploy):
    nginx, software, user_line = prepare_nginx(site.root)
    fcgiwrap = find_program(["fcgiwrap"], "FCGIWRAP", "fcgiwrap")

    spawn = find_program(["spawn-fcgi"], "SPAWN_FCGI", "spawn-fcgi")

    # fcgiwrap started as docs/servers.md starts it without systemd: by
    # spawn-fcgi, with a clean environment (which fcgiwrap hands on to the
    # page), as the nginx workers' user, as Debian's does. -n keeps
    # spawn-fcgi in the foreground as fcgiwrap, so the test stops it by its id.
    run = make_private_folder(site, "run")
    fcgi_socket = os.path.join(run, "fcgiwrap.socket")
    as_user = []
    if running_as_root():
        _, _, user_name, group_name = unprivileged_user()
        as_user = ["-u", user_name, "-g", group_name, "-U", user_name, "-G", group_name]
    wrapper = processes.start("fcgiwrap", ["env", "-i", f"PATH={FCGIWRAP_PATH}", spawn, "-n", "-s", fcgi_socket,
                                           *as_user, "--", fcgiwrap])
    if not wait_until_ready(wrapper, lambda: os.path.exists(fcgi_socket), "fcgiwrap"):
        raise TestFailure(f"fcgiwrap ended at start:\n{processes.logs()}")
    write_file(os.path.join(site.root, "envpage.conf"), read_deploy_snippet(
        deploy, "nginx.conf", [("/usr/lib/cgi-bin", site.cgi_bin), ("/run/fcgiwrap.socket", fcgi_socket)]))

    def launch(port):
        server = (f"  server {{\n    listen 127.0.0.1:{port};\n    root {site.htdocs};\n"
                  f"    include {site.root}/envpage.conf;\n  }}")
        conf = write_file(os.path.join(site.root, "nginx.conf"), nginx_config(site.root, user_line, server))
        return processes.start("nginx", [nginx, "-e", "stderr", "-p", site.root + "/", "-c", conf])

    port = start_listening(processes, launch, "nginx")
    return Server("nginx + fcgiwrap", port, software, software,
                  status_from_program=True, get_content_length="", get_content_type="",
                  content_type_header="Content-Type", changes=[
                      "turns the program's Status line into the HTTP status line",
                      "renames Content-type to Content-Type; adds Date and Server; frames the body chunked",
                      "passes CONTENT_LENGTH and CONTENT_TYPE empty on a GET",
                  ], buffers_chunked_body=True)


# --- busybox httpd ---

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


# --- the CGI server built into python3 ---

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


def start_server(name, site, processes, deploy):
    if name == "apache2-cgid":
        return start_apache2(site, processes, deploy, "cgid")
    if name == "apache2-cgi":
        return start_apache2(site, processes, deploy, "cgi")
    if name == "lighttpd":
        return start_lighttpd(site, processes, deploy)
    if name == "lighttpd-debian":
        return start_lighttpd_debian(site, processes, deploy)
    if name == "nginx":
        return start_nginx(site, processes, deploy)
    if name == "busybox":
        return start_busybox(site, processes, deploy)
    if name == "python3":
        return start_python3(site, processes)
    raise TestFailure(f"no server called {name}")


SERVER_NAMES = ["apache2-cgid", "apache2-cgi", "lighttpd", "lighttpd-debian", "nginx", "busybox", "python3"]
