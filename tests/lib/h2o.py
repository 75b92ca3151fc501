"""h2o in the foreground with deploy/h2o-fastcgi.conf, in front of
responders on a Unix socket."""

import os

from installed import find_program, first_match, running_as_root, unprivileged_user, version_output
from server import Server
from site_folder import make_private_folder, read_deploy_snippet, start_listening, write_file


def start_h2o(site, processes, deploy, address):
    """h2o in the foreground with deploy/h2o-fastcgi.conf: the socket and
    the port moved; as root it runs as the unprivileged user, and its
    messages go to standard error, which the test keeps."""
    h2o = find_program(["h2o"], "H2O", "h2o")
    version = first_match(r"^h2o version (\S+)", version_output([h2o, "-v"]), h2o)
    root = make_private_folder(site, "h2o")
    user_line = f"user: {unprivileged_user()[2]}\n" if running_as_root() else ""

    def launch(port):
        path = write_file(os.path.join(root, "h2o.conf"), read_deploy_snippet(deploy, "h2o-fastcgi.conf", [
            ("user: debian-h2o\n", user_line), ("/run/envpage/fastcgi.socket", address),
            ("port: 8080", f"port: {port}"), ('"127.0.0.1:8080"', f'"127.0.0.1:{port}"')]))
        return processes.start("h2o", [h2o, "-c", path])

    port = start_listening(processes, launch, "h2o")
    software = f"h2o/{version}"
    return Server("h2o, fastcgi.connect", port, software, software, status_from_program=True,
                  get_content_length=None, get_content_type=None, content_type_header=None, changes=[],
                  buffers_chunked_body=True, script_name="")
