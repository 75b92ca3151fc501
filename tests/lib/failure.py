"""The one failure type of the Python tests, the one check that raises it,
and the one skip: exit 77 (CTest's SKIP_RETURN_CODE) after a line
"SKIP: reason"."""

import os
import sys

SKIP = 77


class TestFailure(Exception):
    pass


def require(condition, message):
    if not condition:
        raise TestFailure(message)


class Skip(Exception):
    """A case that cannot run here; the runner prints its SKIP: line and
    exits 77."""


def skip(message):
    raise Skip(message)


def skip_or_fail(message):
    """A missing server or browser skips the case, unless REQUIRE_SERVERS=1."""
    if os.environ.get("REQUIRE_SERVERS") == "1":
        print(f"FAIL (REQUIRE_SERVERS=1): {message}")
        sys.exit(1)
    skip(message)


# False for a sanitized build, whose memory figures are printed only.
memory_bounded = [True]


def require_memory(condition, message, note=print):
    """A bound on memory, held only where memory_bounded says; elsewhere
    the figure is noted."""
    if memory_bounded[0]:
        require(condition, message)
    elif not condition:
        note(f"     (not held to its bound here: {message})")
