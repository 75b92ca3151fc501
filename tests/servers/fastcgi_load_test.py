#!/usr/bin/env python3
"""The bounded load of load_test.py over FastCGI: nginx with
deploy/nginx-fastcgi.conf in front of four responder processes started by
spawn-fcgi on one socket. The same requests (GET and POST mixed, bodies of
every size up to a bound, some with malformed escapes), the same client and
the same checks: every answer complete and its own request's page or the
exact error page, no request failed. It prints the requests per second
reached and checks that every responder is still running afterwards.

usage: fastcgi_load_test.py --program build/envpage --deploy deploy --admin ADDRESS
                            --requests N --concurrency C --max-body BYTES [--report FILE]"""

import os

from fastcgi_test import (SPAWNED_PROCESSES, alive, become_subreaper, fastcgi_site, start_nginx,
                          start_spawn_fcgi)
from harness import make_private_folder, require, run_within
from load_test import parse_load_arguments, run_checked_load


def main():
    args = parse_load_arguments()
    deploy = os.path.abspath(args.deploy)
    become_subreaper()

    def test():
        with fastcgi_site(os.path.abspath(args.program)) as (site, processes, responders):
            run = make_private_folder(site, "fastcgi-run")
            socket_path = os.path.join(run, "fastcgi.socket")
            workers = start_spawn_fcgi(site, responders, socket_path, SPAWNED_PROCESSES)
            server = start_nginx(site, processes, deploy, [socket_path])
            run_checked_load(server, args,
                             f"{server.software} + {SPAWNED_PROCESSES} FastCGI responders from spawn-fcgi",
                             f"over FastCGI under {server.software}, {SPAWNED_PROCESSES} responders")
            running = alive(workers)
            require(len(running) == len(workers), f"{len(workers) - len(running)} of {len(workers)} responders ended")
            print(f"all {len(workers)} responders still running")
            print("PASS load over FastCGI")

    run_within(280, test)


if __name__ == "__main__":
    main()
