"""Threads that outlive the test that started them.

A test's peer that is left waiting in accept() or recv() goes on in the worker that runs the later tests, and may
take a later test's connection or its data, so that the later test fails for what the earlier one did. A thread
that a test started, or a fixture of the test's own scope, must therefore have ended once the test and those
fixtures have; one that has not fails the test that started it, with what it was doing. Threads that fixtures of a
wider scope start end with those fixtures and are not counted.
"""

import os
import sys
import threading
import traceback

import pytest

from .patience import Patience

# How long, in seconds, the threads that a test started may take to end once it has: the few moments that a thread
# which was told to end takes to be scheduled, and no wait of its own. It is extended while this process's threads
# wait for a host CPU (see Patience), which on a busy host may be for longer.
GRACE = 10

# The threads that fixtures of a wider scope than a test started, which end with them.
_lasting = set()


@pytest.hookimpl(hookwrapper=True)
def pytest_fixture_setup(fixturedef):
    before = set(threading.enumerate())
    yield
    if fixturedef.scope != "function":
        _lasting.update(set(threading.enumerate()) - before)


def _where(thread):
    frame = sys._current_frames().get(thread.ident)
    return "".join(traceback.format_stack(frame)[-3:]) if frame is not None else "  (no frame)\n"


@pytest.fixture(autouse=True)
def no_lingering_threads():
    """Fails the test if a thread that it started is still running once its other fixtures have ended."""
    before = set(threading.enumerate())
    yield
    _lasting.difference_update({thread for thread in _lasting if not thread.is_alive()})
    started = [thread for thread in threading.enumerate() if thread not in before and thread not in _lasting]
    patience = Patience(GRACE, [os.getpid()])
    for thread in started:
        while True:
            thread.join(max(patience.remaining(), 0))
            if not thread.is_alive() or (patience.remaining() <= 0 and patience.expired()):
                break
    if lingering := [thread for thread in started if thread.is_alive()]:
        pytest.fail("threads that the test started are still running, where they may take what a later test is "
                    "sent:\n" + "\n".join(f"{thread.name}:\n{_where(thread)}" for thread in lingering), pytrace=False)
