"""lighttpd in the foreground from a configuration written into a folder of
the test's: deploy/lighttpd-serve.conf, Debian's own lighttpd.conf, or
any a caller writes."""

import dataclasses
import os
import re

from failure import require
from installed import find_program, first_match, skip_or_fail, version_output
from server import Server
from site_folder import make_private_folder, read_deploy_snippet, start_listening, write_file


def launch_lighttpd(processes, root, name, config):
    """lighttpd with config(port), the text of its whole configuration, on
    a free port; returns the port and what it calls itself."""
    lighttpd = find_program(["lighttpd"], "LIGHTTPD", "lighttpd")
    software = first_match(r"^(lighttpd/\S+)", version_output([lighttpd, "-v"]), lighttpd)

    def launch(port):
        path = write_file(os.path.join(root, f"{name}.conf"), config(port))
        return processes.start(name, [lighttpd, "-D", "-f", path])

    return start_listening(processes, launch, name), software


def start_lighttpd(site, processes, deploy, snippet_dir=None, name="lighttpd"):
    """lighttpd with deploy/lighttpd-serve.conf, the configuration
    scripts/serve uses; snippet_dir holds another lighttpd.conf to include."""
    with open(os.path.join(deploy, "lighttpd-serve.conf"), encoding="utf-8") as base_file:
        base = base_file.read()

    def config(port):
        conf = base.replace("@SITE@", site.htdocs).replace("@PORT@", str(port))
        return conf.replace("@DEPLOY@", snippet_dir or deploy)

    port, software = launch_lighttpd(processes, site.root, name, config)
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
    find_program(["lighttpd"], "LIGHTTPD", "lighttpd")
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

    def config(port):
        conf = debian_main
        for pattern, replacement in debian_lighttpd_replacements(site, port, conf_enabled):
            conf, count = re.subn(pattern, replacement, conf, flags=re.MULTILINE)
            require(count == 1, f"{main_path} has {count} lines matching {pattern!r}, not one")
        return conf

    port, software = launch_lighttpd(processes, site.root, name, config)
    server = lighttpd_server(port, software)
    return dataclasses.replace(server, name="lighttpd (Debian's lighttpd.conf and 10-cgi.conf, mod_cgi)")
