"""Each web server the program is tested under as a CGI program, by name."""

from apache2 import start_apache2
from busybox import start_busybox
from lighttpd import start_lighttpd, start_lighttpd_debian
from nginx import start_nginx_cgi
from python3_cgi import start_python3

CGI_SERVERS = {
    "apache2-cgid": lambda site, processes, deploy: start_apache2(site, processes, deploy, "cgid"),
    "apache2-cgi": lambda site, processes, deploy: start_apache2(site, processes, deploy, "cgi"),
    "lighttpd": start_lighttpd,
    "lighttpd-debian": start_lighttpd_debian,
    "nginx": start_nginx_cgi,
    "busybox": start_busybox,
    "python3": lambda site, processes, deploy: start_python3(site, processes),
}


def start_cgi_server(name, site, processes, deploy):
    return CGI_SERVERS[name](site, processes, deploy)
