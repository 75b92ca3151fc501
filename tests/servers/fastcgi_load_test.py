#!/usr/bin/env python3
"""The bounded load of load_test.py (tests/lib/load.py) over FastCGI: nginx with
deploy/nginx-fastcgi.conf in front of four responder processes started by
spawn-fcgi on one socket. The same requests (GET and POST mixed, bodies of
every size up to a bound, some with malformed escapes), the same client and
the same checks: every answer complete and its own request's page or the
exact error page, no request failed. It prints the requests per second
reached and checks that every responder is still running afterwards.

usage: fastcgi_load_test.py --list | --case NAME --program build/envpage --deploy deploy --admin ADDRESS
                            --reports DIR"""

import os
import sys

from failure import require
from load import load_arguments, run_checked_load
from nginx import start_nginx_fastcgi
from processes import alive, become_subreaper
from runner import add_server_arguments, run_cases
from site_folder import make_private_folder, serving_site
from spawn_fcgi import SPAWNED_PROCESSES, start_spawn_fcgi

# name: (requests, concurrency, largest body)
LOADS = {"nginx_10000x64": (10000, 64, 65536)}


def run(name, args):
    requests, concurrency, max_body = LOADS[name]
    load = load_arguments(requests, concurrency, max_body, args.admin,
                          report=os.path.join(args.reports, f"load-fastcgi-{requests}x{concurrency}.txt"))
    with serving_site(args.program) as (site, processes):
        socket_path = os.path.join(make_private_folder(site, "fastcgi-run"), "fastcgi.socket")
        workers = start_spawn_fcgi(site, processes, socket_path, SPAWNED_PROCESSES)
        server = start_nginx_fastcgi(site, processes, args.deploy, [socket_path])
        run_checked_load(server, load, f"{server.software} + {SPAWNED_PROCESSES} FastCGI responders from spawn-fcgi",
                         f"over FastCGI under {server.software}, {SPAWNED_PROCESSES} responders")
        running = alive(workers)
        require(len(running) == len(workers), f"{len(workers) - len(running)} of {len(workers)} responders ended")
        print(f"all {len(workers)} responders still running")


def add_arguments(parser):
    add_server_arguments(parser)
    parser.add_argument("--reports", required=True, help="the folder the figures go to")


if __name__ == "__main__":
    sys.exit(run_cases([(name, lambda args, name=name: run(name, args)) for name in LOADS], add_arguments,
                       lambda args: become_subreaper()))
