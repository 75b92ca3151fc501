"""What the tests know of a web server they started: where it listens, what
it calls itself, and what it is known to change in what the program
wrote."""

import dataclasses

from pages import SCRIPT_NAME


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
