#!/usr/bin/env python3
"""The page in a real browser: headless chromium loads it from lighttpd (or,
without lighttpd, from python3's CGI server) with a query string and a
User-Agent carrying markup. The DOM chromium builds must hold only the
page's own elements and show the request's characters as text; a
screenshot of the page must be a real PNG.

usage: browser_test.py --list | --case chromium --program build/envpage --deploy deploy --screenshot OUT.png
chromium is found on PATH (chromium, chromium-browser) or named by CHROMIUM."""

import html.parser
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

from failure import require
from installed import find_program
from lighttpd import start_lighttpd
from python3_cgi import start_python3
from runner import run_cases
from site_folder import serving_site

USER_AGENT = '<script>alert(1)</script><img src=x onerror=alert(2)>"&\''
QUERY = "name=Ann%20Lee&tag=%3Cb%3Ebold%3C/b%3E&quote=%22&amp=&lt;"
PAGE_ELEMENTS = {"html", "head", "title", "body", "center", "h2", "hr", "br"}
WIDTH, HEIGHT = 800, 600


def chromium_argv(chromium, profile, extra):
    argv = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
            # Nothing but the page: no name resolves, no extension or
            # default app starts.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--disable-extensions", "--disable-default-apps", "--no-default-browser-check",
            f"--user-agent={USER_AGENT}"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    return argv + extra


def run_chromium(chromium, scratch, extra):
    """One chromium run with a new, empty profile."""
    profile = tempfile.mkdtemp(prefix="profile-", dir=scratch)
    environment = dict(os.environ, HOME=scratch)
    done = subprocess.run(chromium_argv(chromium, profile, extra), stdin=subprocess.DEVNULL, capture_output=True,
                          env=environment, timeout=120)
    require(done.returncode == 0, f"chromium exited with {done.returncode}:\n{done.stderr.decode(errors='replace')[-3000:]}")
    return done.stdout


class DomReader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.elements = []  # (tag, attributes)
        self.text = []

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, attrs))

    def handle_startendtag(self, tag, attrs):
        self.elements.append((tag, attrs))

    def handle_data(self, data):
        self.text.append(data)


def check_dom(dom):
    reader = DomReader()
    reader.feed(dom.decode("utf-8"))
    reader.close()
    tags = {tag for tag, _ in reader.elements}
    require(tags == PAGE_ELEMENTS, f"the DOM holds elements {sorted(tags - PAGE_ELEMENTS)} the page never wrote"
            f" (or lacks {sorted(PAGE_ELEMENTS - tags)})")
    with_attributes = [(tag, attrs) for tag, attrs in reader.elements if attrs]
    require(not with_attributes, f"elements with attributes in the DOM: {with_attributes}")
    text = "".join(reader.text)
    for shown in (f"HTTP_USER_AGENT={USER_AGENT}", f"QUERY_STRING={QUERY}", "Environment variables sent by "):
        require(shown in text, f"the page does not show {shown!r} as text; its text:\n{text[:3000]}")
    print(f"ok   the DOM holds only {sorted(PAGE_ELEMENTS)}, none with attributes, and shows as text:")
    print(f"     HTTP_USER_AGENT={USER_AGENT}")
    print(f"     QUERY_STRING={QUERY}")


def read_png(data):
    """The image's width, height and rows of pixels, every chunk's CRC and
    the compressed data checked; fails on anything that is no real PNG."""
    require(data.startswith(b"\x89PNG\r\n\x1a\n"), f"no PNG signature: {data[:16]!r}")
    at, chunks = 8, []
    while at < len(data):
        require(at + 12 <= len(data), "a PNG chunk cut short")
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        content = data[at + 8:at + 8 + length]
        crc, = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        require(len(content) == length and zlib.crc32(kind + content) == crc, f"a bad {kind!r} chunk")
        chunks.append((kind, content))
        at += 12 + length
    require(chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND", "the chunks do not run from IHDR to IEND")
    width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    channels = {2: 3, 6: 4}.get(color)
    require(depth == 8 and channels and interlace == 0, f"an unexpected PNG format: depth {depth}, color {color}")
    raw = zlib.decompress(b"".join(content for kind, content in chunks if kind == b"IDAT"))
    stride = width * channels
    require(len(raw) == height * (stride + 1), f"{len(raw)} bytes of image data for {width}x{height}")
    return width, height, unfilter(raw, stride, height, channels)


def unfilter(raw, stride, height, bpp):
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        require(kind <= 4, f"PNG filter type {kind}")
        if kind == 1:
            for i in range(bpp, stride):
                row[i] = (row[i] + row[i - bpp]) & 255
        elif kind == 2:
            for i in range(stride):
                row[i] = (row[i] + previous[i]) & 255
        elif kind == 3:
            for i in range(stride):
                left = row[i - bpp] if i >= bpp else 0
                row[i] = (row[i] + (left + previous[i]) // 2) & 255
        elif kind == 4:
            for i in range(stride):
                a = row[i - bpp] if i >= bpp else 0
                b, c = previous[i], previous[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(row))
        previous = row
    return rows


def check_screenshot(path):
    require(os.path.exists(path), f"chromium wrote no screenshot to {path}")
    with open(path, "rb") as image:
        width, height, rows = read_png(image.read())
    require((width, height) == (WIDTH, HEIGHT), f"a {width}x{height} screenshot of an {WIDTH}x{HEIGHT} window")
    background = rows[0][:3]
    inked = sum(1 for row in rows for x in range(0, len(row), len(row) // width) if row[x:x + 3] != background)
    require(inked > width * height // 200, f"the screenshot is nearly blank: {inked} pixels differ from the background")
    print(f"ok   {path}: a {width}x{height} PNG, every chunk's CRC right, {inked} pixels of text and rules")


def load_in_chromium(args):
    chromium = find_program(["chromium", "chromium-browser"], "CHROMIUM", "chromium")
    with serving_site(args.program) as (site, processes):
        search = os.environ.get("PATH", "") + ":/usr/local/sbin:/usr/sbin:/sbin"
        if os.environ.get("LIGHTTPD") or shutil.which("lighttpd", path=search):
            server = start_lighttpd(site, processes, args.deploy)
        else:
            server = start_python3(site, processes)
        url = f"http://127.0.0.1:{server.port}/cgi-bin/envpage?{QUERY}"
        version = subprocess.run([chromium, "--version"], capture_output=True, text=True, timeout=60).stdout
        print(f"{version.strip()} loads {url} from {server.software}")
        check_dom(run_chromium(chromium, site.root, ["--dump-dom", url]))
        if os.path.exists(args.screenshot):
            os.remove(args.screenshot)
        run_chromium(chromium, site.root, [f"--screenshot={os.path.abspath(args.screenshot)}",
                                           f"--window-size={WIDTH},{HEIGHT}", "--hide-scrollbars", url])
        check_screenshot(args.screenshot)


def add_arguments(parser):
    parser.add_argument("--program", required=True, type=os.path.abspath)
    parser.add_argument("--deploy", required=True, type=os.path.abspath)
    parser.add_argument("--screenshot", required=True)


if __name__ == "__main__":
    sys.exit(run_cases([("chromium", load_in_chromium)], add_arguments))
