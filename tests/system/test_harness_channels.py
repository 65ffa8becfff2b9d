"""The harness's own connections: what a stall report says about output that a wait had not read."""

import socket
import subprocess
from types import SimpleNamespace

import pytest

from harness import stalls
from harness.channels import Stream


@pytest.fixture
def pair():
    ours, theirs = socket.socketpair()
    yield Stream(ours, pytest.fail), theirs
    ours.close()
    theirs.close()


def test_output_not_yet_read_is_taken_without_waiting(pair):
    stream, peer = pair
    assert stream.take_waiting() == b""
    peer.sendall(b">>>0\r\nzova# ")
    stream.expect(">>>0")
    peer.sendall(b"x" * 100_000)
    # All that came, in several reads, and the text before it still there for the waits.
    assert stream.take_waiting() == b"x" * 100_000
    assert stream.expect("zova# ").group() == "zova# "


def test_a_closed_peer_ends_the_taking(pair):
    stream, peer = pair
    peer.sendall(b"last words")
    peer.close()
    assert stream.take_waiting() == b"last words"
    assert stream.take_waiting() == b""


def test_a_stall_report_gives_the_console_output_that_no_wait_read(pair):
    stream, peer = pair
    peer.sendall(b"held back")
    process = subprocess.Popen(["sleep", "60"])
    try:
        text = stalls.report(SimpleNamespace(process=process, zmp=None, serial=stream, SYSRQ=False))
    finally:
        process.kill()
        process.wait()
    assert "--- the console's output not yet read when the wait gave up ---\nheld back\n" in text
    assert "--- run state ---" in text
