#!/usr/bin/env python3
"""The pages on web servers show each deployment file of deploy/ exactly,
in a fenced block of its own, so the lines a user copies are the lines the
server tests include. deploy/*-serve.conf, whole configurations, are named
there but not shown.

usage: deploy_snippets_test.py --list | --case deploy_snippets_in_docs --doc docs/servers.md [--doc docs/fastcgi.md ...] --deploy deploy"""

import os
import re
import sys

from failure import require
from runner import run_cases


def fenced_blocks(text):
    return [match.group(1) for match in re.finditer(r"^```[^\n]*\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)]


def shown_exactly(args):
    text = ""
    for path in args.doc:
        with open(path, encoding="utf-8") as doc:
            text += doc.read() + "\n"
    blocks = fenced_blocks(text)
    missing = []
    names = sorted(name for name in os.listdir(args.deploy) if not name.startswith("."))
    for name in names:
        with open(os.path.join(args.deploy, name), encoding="utf-8") as snippet:
            content = snippet.read()
        if name.endswith("-serve.conf"):
            shown = f"deploy/{name}" in text
        else:
            shown = content in blocks and f"deploy/{name}" in text
        print(f"{'ok  ' if shown else 'FAIL'} deploy/{name}")
        if not shown:
            missing.append(name)
    require(not missing and names,
            f"{' and '.join(args.doc)} do not show {', '.join(missing) or 'any deployment file'} exactly")


def add_arguments(parser):
    parser.add_argument("--doc", required=True, action="append")
    parser.add_argument("--deploy", required=True)


if __name__ == "__main__":
    sys.exit(run_cases([("deploy_snippets_in_docs", shown_exactly)], add_arguments))
