"""The servers of bench/fastcgi/run, started by the tests' launchers
(tests/lib/nginx.py, tests/lib/spawn_fcgi.py) and left running: each
command prints what the run needs and exits, and the run stops every
process it printed by its id. A server that does not come up is stopped
here, and the reason printed on one line; exit 1 then, 77 when a program
is missing (1 with REQUIRE_SERVERS=1).

    servers.py responder --socket PATH --count N [--env NAME=VALUE]... -- PROGRAM [ARGUMENT...]
        N processes of PROGRAM forked by spawn-fcgi on the socket; prints
        their pids on one line
    servers.py nginx --root DIR --socket PATH --script PATH --keepalive N --workers N --user NAME
        nginx in front of the socket on a free loopback port, with N idle
        upstream connections kept per worker (0: none, nginx's default);
        prints its pid and port

Pinning is the caller's: what it runs this under (taskset), the servers
inherit. PYTHONPATH=tests/lib (bench/fastcgi/run sets it)."""

import argparse
import os
import sys
import time

from failure import SKIP, Skip, TestFailure
from nginx import start_nginx
from processes import alive
from site_folder import Processes, Site
from spawn_fcgi import start_spawn_fcgi

# Every responder gets this same block, only the socket differs (and the
# script a responder is told to run). The kept-connection cells put
# `keepalive N;` in the upstream and `fastcgi_keep_conn on;` in the
# location; the others leave both out.
HTTP = """\
  # wrk keeps its connections open for the whole run.
  keepalive_requests 10000000;
  upstream responder {{
    server unix:{socket};
    {keepalive}
  }}
  server {{
    listen 127.0.0.1:{port};
    server_name localhost;
    # A responder that holds a request longer than wrk waits gets a 504,
    # counted as an error, rather than a run without end.
    location = /cgi-bin/envpage {{
      include fastcgi_params;
      fastcgi_param SCRIPT_FILENAME {script};
      fastcgi_connect_timeout 5s;
      fastcgi_send_timeout 5s;
      fastcgi_read_timeout 5s;
      {keep_conn}
      fastcgi_pass responder;
    }}
  }}"""
# 512 wrk connections may land on one worker, each with its upstream one.
WORKER_CONNECTIONS = 4096


def start_responders(args, processes):
    env = dict(setting.split("=", 1) for setting in args.env)
    program = Site(args.root, args.root, args.root, os.path.abspath(args.program[0]))
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    # As the caller: the programs and the socket's folder are the caller's
    # own, which a responder run as nobody could not reach (/root is 0700).
    workers = start_spawn_fcgi(program, processes, args.socket, args.count, env=env, arguments=args.program[1:],
                               keep_user=True)
    time.sleep(0.3)  # a program that is no responder has ended by now
    if len(alive(workers)) != len(workers):
        raise TestFailure(f"{len(workers) - len(alive(workers))} of {len(workers)} processes ended at start")
    print(" ".join(str(pid) for pid, _ in workers))


def start_front(args, processes):
    keepalive, keep_conn = "", ""
    if args.keepalive:
        keepalive, keep_conn = f"keepalive {args.keepalive};", "fastcgi_keep_conn on;"
    port, _ = start_nginx(processes, args.root, "nginx", lambda port: HTTP.format(
        socket=args.socket, keepalive=keepalive, port=port, script=args.script, keep_conn=keep_conn),
        workers=args.workers, connections=WORKER_CONNECTIONS, worker_user=args.user)
    nginx = next(process for name, process, _ in processes.started if name == "nginx")
    print(nginx.pid, port)


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    responder = commands.add_parser("responder")
    responder.add_argument("--socket", required=True)
    responder.add_argument("--count", type=int, required=True)
    responder.add_argument("--env", action="append", default=[])
    responder.add_argument("program", nargs="+")
    responder.set_defaults(start=start_responders)
    front = commands.add_parser("nginx")
    front.add_argument("--root", required=True)
    front.add_argument("--socket", required=True)
    front.add_argument("--script", required=True)
    front.add_argument("--keepalive", type=int, required=True)
    front.add_argument("--workers", type=int, required=True)
    front.add_argument("--user", required=True)
    front.set_defaults(start=start_front)
    args = parser.parse_args()
    if args.command == "responder":
        args.root = os.path.dirname(os.path.abspath(args.socket))
    os.makedirs(args.root, exist_ok=True)
    processes = Processes(args.root)
    try:
        args.start(args, processes)
    except Skip as reason:
        processes.stop()
        print(reason)
        return SKIP
    except (TestFailure, OSError) as failure:
        processes.stop()
        print(" ".join(str(failure).split()))
        return 1
    except BaseException:
        processes.stop()  # interrupted: nothing it started is left running
        raise
    return 0


if __name__ == "__main__":
    sys.exit(main())
