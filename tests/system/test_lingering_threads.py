"""A thread that outlives the test that started it fails that test, not a later one whose connection it takes."""

import os
import sys
import textwrap
from pathlib import Path

from harness.waiting import run

TESTS = Path(__file__).resolve().parents[1]

INNER = '''
import socket
import threading
from pathlib import Path

import pytest

from harness.waiting import stop_serving, wait_until

# The number of the accept4 system call on x86-64, in which Python's accept() waits.
ACCEPT4 = 288


def serve(listener):
    try:
        listener.accept()[0].close()
    except OSError:
        pass


def peer(path, name="peer"):
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen()
    thread = threading.Thread(target=serve, args=(listener,), name=name, daemon=True)
    thread.start()
    return listener, thread


@pytest.fixture(scope="module")
def lasting():
    """A peer of the whole file, whose thread ends with it."""
    listener, thread = peer("lasting.sock", "lasting")
    yield
    stop_serving([listener], [thread])


def in_accept(thread):
    """Whether `thread` waits in the accept4 system call."""
    return Path(f"/proc/self/task/{thread.native_id}/syscall").read_text().split()[0] == str(ACCEPT4)


def test_closes_its_listener_under_its_thread(lasting):
    listener, thread = peer("closed.sock")
    # A close before the thread waits would end it: the accept that it comes to then fails.
    wait_until(lambda: in_accept(thread), "the peer's thread did not come to accept()")
    listener.close()


def test_stops_serving(lasting):
    listener, thread = peer("stopped.sock")
    stop_serving([listener], [thread])


def test_after_them(lasting):
    pass
'''


def test_a_thread_left_waiting_fails_its_own_test(tmp_path):
    (tmp_path / "conftest.py").write_text(textwrap.dedent("""
        from harness import lingering
        from harness.lingering import no_lingering_threads, pytest_fixture_setup  # noqa: F401

        lingering.GRACE = 0.5
    """))
    (tmp_path / "test_inner.py").write_text(INNER)
    result = run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist", "-o", "addopts=",
                  "test_inner.py"], "the inner tests did not finish", cwd=tmp_path,
                 env=dict(os.environ, PYTHONPATH=str(TESTS)))
    output = result.stdout + result.stderr
    # The thread that waits in accept() on the closed listener fails the test that left it; the module's own peer,
    # and the one that was stopped, do not, and the next test is not blamed for the one that lingers on.
    assert "3 passed, 1 error" in output, output
    assert "ERROR at teardown of test_closes_its_listener_under_its_thread" in output, output
    assert "threads that the test started are still running" in output and "peer:" in output, output
    assert "in serve" in output and "listener.accept()" in output and "lasting:" not in output, output
