"""Apache httpd 2.4 in the foreground, its whole configuration written into
a folder of the test's; the deployment lines come from deploy/."""

import os

from installed import find_program, first_match, running_as_root, skip_or_fail, unprivileged_user, version_output
from server import Server
from site_folder import make_private_folder, read_deploy_snippet, start_listening, tail_of, wait_until_ready, write_file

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


def launch_apache2(processes, root, name, mpm, module_lines, needed):
    """Apache httpd with root holding its files and envpage.conf (written
    by the caller), the MPM named and module_lines for what a2enmod would
    enable; needed: [(module file, Debian package)] that must be there.
    Returns its port and what it calls itself."""
    apache = find_program(["apache2", "httpd"], "APACHE2", "apache2")
    modules = os.environ.get("APACHE2_MODULES", "/usr/lib/apache2/modules")
    for file_name, package in needed + [(f"mod_{mpm}.so", "apache2"), ("mod_alias.so", "apache2"),
                                        ("mod_authz_host.so", "apache2")]:
        if not os.path.exists(os.path.join(modules, file_name)):
            skip_or_fail(f"{modules}/{file_name} is missing (apt-get install {package}, or set APACHE2_MODULES)")
    software = first_match(r"^Server version: (\S+(?: \(\w+\))?)", version_output([apache, "-v"]), apache)
    user = ""
    if running_as_root():
        _, _, user_name, group_name = unprivileged_user()
        user = f"User {user_name}\nGroup {group_name}"

    def launch(port):
        conf = write_file(os.path.join(root, "httpd.conf"), apache_config(
            root, port, user, modules, mpm, module_lines(modules)))
        return processes.start(name, [apache, "-f", conf, "-DFOREGROUND"])

    return start_listening(processes, launch, "apache2"), software


def start_apache2(site, processes, deploy, module):
    """Apache httpd running the program as CGI with deploy/apache2.conf,
    through mod_cgid or mod_cgi (module)."""
    mpm, cgi_module, cgi_file = APACHE_MODULES[module]
    write_file(os.path.join(site.root, "envpage.conf"),
               read_deploy_snippet(deploy, "apache2.conf", [("/usr/lib/cgi-bin", site.cgi_bin)]))
    port, software = launch_apache2(processes, site.root, "apache2", mpm,
                                    lambda modules: f"LoadModule {cgi_module} {modules}/{cgi_file}",
                                    [(cgi_file, "apache2")])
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


# FastCGI setup: (deployment file, [(module, file, Debian package)], lines Debian's module configuration adds)
FASTCGI_MODULES = {
    "apache2-fcgid": ("apache2-fcgid.conf", [("fcgid_module", "mod_fcgid.so", "libapache2-mod-fcgid")],
                      "FcgidIPCDir {root}/fcgid\nFcgidProcessTableFile {root}/fcgid/fcgid_shm"),
    "apache2-proxy-fcgi": ("apache2-proxy-fcgi.conf", [("proxy_module", "mod_proxy.so", "apache2"),
                                                       ("proxy_fcgi_module", "mod_proxy_fcgi.so", "apache2")], ""),
}


def start_apache2_fastcgi(site, processes, deploy, setup_name, socket_path=None):
    """Apache httpd with deploy/apache2-fcgid.conf (mod_fcgid starts the
    program itself) or deploy/apache2-proxy-fcgi.conf (mod_proxy_fcgi, to
    the responders on socket_path)."""
    snippet, needed, extra = FASTCGI_MODULES[setup_name]
    root = make_private_folder(site, "apache2-fastcgi")
    user_ids = None
    if running_as_root():
        uid, gid, _, _ = unprivileged_user()
        user_ids = (uid, gid)
    make_private_folder(site, "apache2-fastcgi/fcgid", *(user_ids or (None, None)))
    replacements = [("/usr/lib/cgi-bin", site.cgi_bin)]
    if socket_path:
        replacements += [("/run/envpage/fastcgi.socket", socket_path)]
    write_file(os.path.join(root, "envpage.conf"), read_deploy_snippet(deploy, snippet, replacements))

    def module_lines(modules):
        lines = "\n".join(f"LoadModule {module} {modules}/{file_name}" for module, file_name, _ in needed)
        return lines + "\n" + extra.format(root=root)

    port, _ = launch_apache2(processes, root, "apache2-fastcgi", "mpm_event", module_lines,
                             [(file_name, package) for _, file_name, package in needed])
    # Modules may add their names to what Apache calls itself: it says the
    # whole of it in its log once it runs.
    log_path = os.path.join(site.root, "apache2-fastcgi.log")
    wait_until_ready(processes.started[-1][1], lambda: "AH00489" in tail_of(log_path), "apache2's start notice")
    software = first_match(r"AH00489: (.+) configured", tail_of(log_path), "apache2's log")
    fcgid = setup_name == "apache2-fcgid"
    return Server("apache2 (mod_fcgid)" if fcgid else "apache2 (mod_proxy_fcgi)", port, software, software,
                  status_from_program=True, get_content_length="0" if fcgid else None, get_content_type=None,
                  content_type_header="Content-Type", changes=[])
