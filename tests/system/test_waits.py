"""The harness's waits count the time that zova had to make progress: a process kept from a host CPU by others has
its waits extended, a blocked one does not, and output that keeps coming extends a wait only up to its limit,
where the failure says that it is time-bound."""

import array
import fcntl
import json
import os
import socket
import subprocess
import sys
import termios
import threading
import time
import types

import pytest
from harness import channels, patience, waiting
from harness.channels import Stream

SPIN = [sys.executable, "-c", "while True: pass"]


def fail(reason):
    raise AssertionError(reason)


def queued(sock):
    """How many bytes have come on `sock` and not been read."""
    count = array.array("i", [0])
    fcntl.ioctl(sock, termios.FIONREAD, count)
    return count[0]


@pytest.fixture
def one_cpu():
    """A host CPU that this process may use, and the processes that will share it."""
    processes = []

    def start(command):
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL)
        os.sched_setaffinity(process.pid, {cpu})
        processes.append(process)
        return process

    cpu = min(os.sched_getaffinity(0))
    yield start
    for process in processes:
        process.kill()
        process.wait()


def test_a_wait_on_a_process_that_waits_for_a_cpu_is_extended(one_cpu, monkeypatch):
    # Two processes that spin on one CPU each have at most half of it: a wait on one lasts its timeout and the time
    # that the process waited for the CPU meanwhile, at least about as long again. Others that share the CPU make
    # it longer still, without a limit here.
    monkeypatch.setattr(patience, "LIMIT", 1000)
    starved = one_cpu(SPIN)
    one_cpu(SPIN)
    time.sleep(0.2)
    wait = patience.Patience(0.5, [starved.pid])
    while not wait.expired():
        time.sleep(max(wait.remaining(), 0.01))
    waited = time.monotonic() - wait.start
    assert wait.starved > 0.2, wait.starved
    assert waited >= 0.5 + wait.starved - 0.01, (waited, wait.starved)
    assert f"extended by the {wait.starved:.1f} s that zova waited for a host CPU" in wait.why()


def test_a_wait_on_a_blocked_process_is_not_extended(one_cpu):
    sleeping = one_cpu(["sleep", "60"])
    one_cpu(SPIN)
    # Just started, it may still be loading, and waiting for the CPU that the spinning process holds: the wait
    # begins once it is asleep. The deadline then stays where the timeout put it, however late this process, on a
    # loaded host, comes to see that it has passed.
    waiting.wait_until_asleep(sleeping.pid, timeout=60)
    wait = patience.Patience(0.5, [sleeping.pid])
    while not wait.expired():
        time.sleep(max(wait.remaining(), 0.01))
    assert wait.starved < 0.05
    assert wait.deadline - wait.start < 0.55


def test_output_extends_a_wait_up_to_its_limit(monkeypatch, one_cpu):
    # The peer writes a line every tenth of a second and never what is awaited.
    monkeypatch.setattr(patience, "QUIET", 0.6)
    # Where each wait's deadline ended up: this process, on a loaded host, may come to see that it has passed well
    # after it did, so the time on the wall when the wait gives up tells nothing more than that it was no sooner.
    waits = []

    class Kept(patience.Patience):
        def __init__(self, *arguments, **options):
            super().__init__(*arguments, **options)
            waits.append(self)

    monkeypatch.setattr(channels, "Patience", Kept)
    # The waits are on a process that is asleep, so that only the output extends them.
    sleeping = one_cpu(["sleep", "60"])
    waiting.wait_until_asleep(sleeping.pid, timeout=60)
    ours, theirs = socket.socketpair()
    # While the peer writes, the waits' clock moves on by a tenth of a second with each line, sent once the last was
    # read, and by nothing else: a peer that a loaded host wakes late would otherwise leave a gap longer than the
    # quiet time, which rightly ends the wait before its limit.
    clock = types.SimpleNamespace(now=0.0)
    stop = threading.Event()

    def chatter():
        while not stop.is_set():
            while queued(ours) and not stop.is_set():
                time.sleep(0.001)
            clock.now += 0.1
            theirs.send(b"tick\n")

    talker = threading.Thread(target=chatter)
    try:
        stream = Stream(ours, fail, pid=sleeping.pid)
        with monkeypatch.context() as scope:
            scope.setattr(patience, "time", types.SimpleNamespace(monotonic=lambda: clock.now))
            talker.start()
            with pytest.raises(AssertionError, match=r"timed out while waiting for 'never', time-bound: \d+ s, the "
                                                     r"limit of a wait of 0.5 s"):
                stream.expect("never", timeout=0.5)
            stop.set()
            talker.join()
        # The output moved the deadline on to the limit, four times the timeout, and no further.
        assert waits[-1].deadline == waits[-1].limit == waits[-1].start + 2
        # Output that stops, on the wall's clock again, lets the wait end after the quiet time, once its timeout has
        # passed, short of its limit.
        with pytest.raises(AssertionError, match=r"timed out while waiting for 'never', after [\d.]+ s, a wait of "
                                                 r"0\.5 s extended by the "):
            stream.expect("never", timeout=0.5)
        assert waits[-1].deadline < waits[-1].limit
    finally:
        stop.set()
        if talker.is_alive():
            talker.join()
        ours.close()
        theirs.close()


def test_a_receive_goes_on_while_bytes_come_and_fails_at_once_when_the_stream_ends(monkeypatch):
    ours, theirs = socket.socketpair()
    # The waits' clock moves on by a tenth of a second with each byte sent, and by nothing else: on a loaded host the
    # peer could otherwise be woken late often enough to take the bytes past the limit, or one gap past the quiet
    # time, and the wait would rightly fail.
    clock = types.SimpleNamespace(now=0.0)
    monkeypatch.setattr(patience, "time", types.SimpleNamespace(monotonic=lambda: clock.now))

    def trickle(data, then_close):
        for byte in data:
            # Each byte once the last was taken, so that the wait sees them one at a time, as time goes by. A wait
            # that gave up closes the socket, which ends this one.
            while queued(ours):
                time.sleep(0.001)
            clock.now += 0.1
            theirs.send(bytes([byte]))
        if then_close:
            theirs.shutdown(socket.SHUT_WR)

    try:
        # Twelve bytes a tenth of a second apart take more than the timeout, and come well within the limit.
        talker = threading.Thread(target=trickle, args=(b"twelve bytes", False))
        talker.start()
        assert waiting.receive(ours, 12, timeout=0.5, pids=[os.getpid()]) == b"twelve bytes"
        talker.join()
        # Back on the wall's clock, where a receive that waited on past the stream's end would fail in time.
        monkeypatch.undo()
        talker = threading.Thread(target=trickle, args=(b"abc", True))
        talker.start()
        with pytest.raises(AssertionError, match="no answer: the connection closed after 3 bytes of 12"):
            waiting.receive(ours, 12, "no answer", timeout=60, pids=[os.getpid()])
        talker.join()
    finally:
        ours.close()
        theirs.close()


def test_a_wait_that_reaches_its_deadline_is_noted_in_the_wait_log(one_cpu, monkeypatch, tmp_path):
    log = tmp_path / "waits"
    monkeypatch.setenv("ZOVA_WAIT_LOG", str(log))
    sleeping = one_cpu(["sleep", "60"])
    # Once asleep the process never waits for a CPU, so the waits on it are not extended: on a loaded host its start
    # could wait for one during the first deadline, which then moves on and notes a line that has not ended.
    waiting.wait_until_asleep(sleeping.pid, timeout=60)
    assert waiting.wait_until(lambda: True, timeout=0.2, pids=[sleeping.pid])
    assert not log.exists()
    with pytest.raises(AssertionError):
        waiting.wait_until(lambda: False, timeout=0.2, pids=[sleeping.pid])
    (line,) = [json.loads(line) for line in log.read_text().splitlines()]
    assert line["test"] == "tests/system/test_waits.py::test_a_wait_that_reaches_its_deadline_is_noted_in_the_wait_log"
    assert line["timeout"] == 0.2 and line["waited"] >= 0.2 and line["starved"] < 0.05
    assert (line["output"], line["ended"], line["time-bound"]) == (False, True, False)
