"""cgi-fcgi as a CGI program under lighttpd: deploy/cgi-fcgi-envpage as
<document root>/cgi-bin/envpage, relaying each request to responders on a
loopback port."""

import dataclasses
import os

from installed import find_program
from lighttpd import start_lighttpd
from site_folder import make_private_folder, read_deploy_snippet, write_file


def start_cgi_fcgi(site, processes, deploy, port):
    """lighttpd's mod_cgi with deploy/lighttpd-cgi-fcgi.conf running
    deploy/cgi-fcgi-envpage, which relays to 127.0.0.1:port."""
    cgi_fcgi = find_program(["cgi-fcgi"], "CGI_FCGI", "libfcgi-bin")
    htdocs = make_private_folder(site, "cgi-fcgi-htdocs")
    cgi_bin = make_private_folder(site, "cgi-fcgi-htdocs/cgi-bin")
    write_file(os.path.join(cgi_bin, "envpage"), read_deploy_snippet(
        deploy, "cgi-fcgi-envpage", [("/usr/bin/cgi-fcgi", cgi_fcgi), ("127.0.0.1:9000", f"127.0.0.1:{port}")]),
        mode=0o755)
    folder = make_private_folder(site, "lighttpd-cgi-fcgi")
    write_file(os.path.join(folder, "lighttpd.conf"), read_deploy_snippet(deploy, "lighttpd-cgi-fcgi.conf"))
    server = start_lighttpd(dataclasses.replace(site, htdocs=htdocs), processes, deploy, snippet_dir=folder,
                            name="lighttpd-cgi-fcgi")
    return dataclasses.replace(server, name="lighttpd (mod_cgi) + cgi-fcgi")
