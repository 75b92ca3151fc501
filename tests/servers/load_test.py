#!/usr/bin/env python3
"""A bounded load on the program under lighttpd (deploy/lighttpd-serve.conf):
a fixed number of requests, a fixed number at a time on keep-alive
connections, GET and POST mixed with bodies of every size up to a bound,
some with malformed escapes (tests/lib/load.py). Every answer must be complete and the right page
for its own request (its query string, method, length and type listed, or
the exact error page); any other answer, or any failed request, fails the
test. It prints the requests per second it reached, and how many answers
came cut, as 502s or wrong otherwise.

Each load is a case: its size is in LOADS, its figure lands in
load-REQUESTSxCONCURRENCY.txt in the --reports folder.

usage: load_test.py --list | --case NAME --program build/envpage --deploy deploy --admin ADDRESS --reports DIR"""

import os
import sys

from lighttpd import start_lighttpd
from load import load_arguments, run_checked_load
from runner import add_server_arguments, run_cases
from site_folder import serving_site

# name: (requests, concurrency, largest body)
LOADS = {"lighttpd_2000x32": (2000, 32, 16384), "lighttpd_10000x64": (10000, 64, 65536)}


def run(name, args):
    requests, concurrency, max_body = LOADS[name]
    load = load_arguments(requests, concurrency, max_body, args.admin,
                          report=os.path.join(args.reports, f"load-{requests}x{concurrency}.txt"))
    with serving_site(args.program) as (site, processes):
        server = start_lighttpd(site, processes, args.deploy)
        run_checked_load(server, load, server.software, f"under {server.software}")


def add_arguments(parser):
    add_server_arguments(parser)
    parser.add_argument("--reports", required=True, help="the folder the figures go to")


if __name__ == "__main__":
    sys.exit(run_cases([(name, lambda args, name=name: run(name, args)) for name in LOADS], add_arguments))
