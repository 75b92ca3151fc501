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

import argparse
import os

from fastcgi_test import (SPAWNED_PROCESSES, alive, become_subreaper, fastcgi_site, start_nginx,
                          start_spawn_fcgi)
from harness import INVALID_URL_DATA, expected_error_page, make_private_folder, require, run_within
from load_test import describe, make_filler, percentile, plan_requests, run_load


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--deploy", required=True)
    parser.add_argument("--admin", required=True)
    parser.add_argument("--requests", type=int, required=True)
    parser.add_argument("--concurrency", type=int, required=True)
    parser.add_argument("--max-body", type=int, required=True)
    parser.add_argument("--seed", type=int, default=20261222)
    parser.add_argument("--report")
    args = parser.parse_args()
    deploy = os.path.abspath(args.deploy)
    become_subreaper()

    def test():
        with fastcgi_site(os.path.abspath(args.program)) as (site, processes, responders):
            run = make_private_folder(site, "fastcgi-run")
            socket_path = os.path.join(run, "fastcgi.socket")
            workers = start_spawn_fcgi(site, responders, socket_path, SPAWNED_PROCESSES)
            server = start_nginx(site, processes, deploy, [socket_path])
            plan = plan_requests(args.requests, args.max_body, args.seed)
            print(f"{server.software} + {SPAWNED_PROCESSES} FastCGI responders from spawn-fcgi: {args.requests}"
                  f" requests, {args.concurrency} at a time, bodies of 0 to {args.max_body} bytes"
                  f" (seed {args.seed}): {describe(plan)}")
            total, elapsed = run_load(server, plan, args.concurrency, make_filler(args.max_body),
                                      expected_error_page(INVALID_URL_DATA, args.admin))
            latencies = sorted(total.latencies)
            require(latencies, "no request was answered")
            figure = (f"load {args.requests}x{args.concurrency} over FastCGI under {server.software},"
                      f" {SPAWNED_PROCESSES} responders: {args.requests / elapsed:.0f} requests/s ({elapsed:.2f} s);"
                      f" latency median {percentile(latencies, 0.5) * 1000:.1f} ms,"
                      f" 99th percentile {percentile(latencies, 0.99) * 1000:.1f} ms,"
                      f" longest {latencies[-1] * 1000:.1f} ms;"
                      f" {total.sent_bytes / 2**20:.1f} MiB of bodies sent, {total.received_bytes / 2**20:.1f} MiB"
                      f" received, on {total.connections} connections; {total.failed} errors")
            print(figure)
            if args.report:
                with open(args.report, "w", encoding="utf-8") as report:
                    report.write(figure + "\n")
            for error in total.errors[:20]:
                print(f"  {error}")
            require(total.failed == 0, f"{total.failed} of {args.requests} requests failed")
            require(len(latencies) == args.requests, f"{len(latencies)} of {args.requests} requests answered")
            running = alive(workers)
            require(len(running) == len(workers), f"{len(workers) - len(running)} of {len(workers)} responders ended")
            print(f"all {len(workers)} responders still running")
            print("PASS load over FastCGI")

    run_within(280, test)


if __name__ == "__main__":
    main()
