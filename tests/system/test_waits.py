"""The harness's waits count the time that zova had to make progress: a process kept from a host CPU by others has
its waits extended, a blocked one does not, and output that keeps coming extends a wait only up to its limit,
where the failure says that it is time-bound."""

import array
import contextlib
import fcntl
import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import termios
import threading
import time
import types
from time import CLOCK_BOOTTIME, clock_gettime

import pytest
from harness import channels, patience, waiting
from harness.channels import Stream

SPIN = [sys.executable, "-c", "while True: pass"]

# The tests share one CPU between the processes that they start, and run one at a time, in one worker: beside each
# other they would share it with each other's too.
pytestmark = pytest.mark.xdist_group("one-cpu")


def fail(reason):
    raise AssertionError(reason)


def ran(pid):
    """The seconds of CPU time that the threads of process `pid`, and of the processes that it started, have had."""
    processes = patience._family([pid], clock_gettime(CLOCK_BOOTTIME))
    return sum(figures[1] for figures in patience._threads(processes, None).values())


def queued(sock):
    """How many bytes have come on `sock` and not been read."""
    count = array.array("i", [0])
    fcntl.ioctl(sock, termios.FIONREAD, count)
    return count[0]


@pytest.fixture
def one_cpu():
    """A host CPU that this process may use, and the processes that will share it."""
    processes = []

    def start(command, session=True):
        # Each in a session of its own, unless told otherwise, which it ends with, together with the processes that
        # it started. Started by this thread bound to the CPU, so that whatever it starts at once is bound too.
        own = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {cpu})
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, start_new_session=session)
        finally:
            os.sched_setaffinity(0, own)
        processes.append(process)
        return process

    cpu = min(os.sched_getaffinity(0))
    yield start
    for process in processes:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL) if os.getpgid(process.pid) == process.pid else process.kill()
        process.wait()


# Two threads of one process that take turns, each spinning for a fortieth of a second of its own CPU time before it
# wakes the other, thirty turns in all; then the process writes to the file that it is given, and sleeps.
TURNS = """
import sys, threading, time
turn = [threading.Event(), threading.Event()]
def work(me):
    for _ in range(15):
        turn[me].wait()
        turn[me].clear()
        begun = time.thread_time()
        while time.thread_time() - begun < 0.025:
            pass
        turn[1 - me].set()
threads = [threading.Thread(target=work, args=(me,)) for me in (0, 1)]
for thread in threads:
    thread.start()
turn[0].set()
for thread in threads:
    thread.join()
with open(sys.argv[1], "w") as file:
    file.write("done")
time.sleep(60)
"""
# Two threads of one process that both spin, hashing, which they do without holding the interpreter's lock.
SPIN_TWO = [sys.executable, "-c", "import hashlib, threading\n"
                                  "def spin():\n"
                                  "    while True: hashlib.sha256(bytes(1 << 20)).digest()\n"
                                  "threading.Thread(target=spin).start()\n"
                                  "spin()"]


@pytest.mark.parametrize("spinners, extended", [([SPIN, SPIN], 0.2), ([SPIN_TWO], 0.1),
                                                ([["sh", "-c", f"{shlex.join(SPIN)} & wait"], SPIN], 0.1)],
                         ids=["beside another process", "two threads of one process", "the process's child"])
def test_a_wait_on_a_process_that_waits_for_a_cpu_is_extended_by_its_share_of_it(one_cpu, monkeypatch, spinners,
                                                                                  extended):
    # Spinning threads that share one CPU each have about half of it, as the host shares it between sessions: a wait
    # on the first process, and on what it started, lasts its timeout and the time that they were kept from the CPU
    # meanwhile, at least `extended`. The host shares the CPU between the threads of one process, or between two
    # sessions of which one has two processes, less evenly over so short a time. Others that share the CPU make the
    # wait longer still, up to a limit that is not reached here. That the threads spin without end does not keep the
    # wait from ending: what they ran adds up.
    monkeypatch.setattr(patience, "CEILING", 60)
    started = [one_cpu(command) for command in spinners]
    # On a loaded host a process may take a while to start: the wait begins once all of them spin.
    for process in started:
        waiting.wait_until(lambda: ran(process.pid) > 0.1, f"process {process.pid} never ran", timeout=60)
    wait = patience.Patience(0.5, [started[0].pid])
    while not wait.expired():
        time.sleep(max(wait.remaining(), 0.01))
    waited = time.monotonic() - wait.start
    assert not wait.bound, wait.why()
    assert wait.starved > extended, wait.starved
    assert waited >= 0.5 + wait.starved - 0.01, (waited, wait.starved)
    assert f"extended by the {wait.starved:.1f} s that zova waited for a host CPU" in wait.why()


@pytest.mark.parametrize("demote", [lambda pid: os.sched_setscheduler(pid, os.SCHED_IDLE, os.sched_param(0)),
                                    lambda pid: os.setpriority(os.PRIO_PROCESS, pid, 19)],
                         ids=["of the idle policy", "of the lowest priority"])
def test_a_wait_on_a_thread_that_seldom_runs_is_extended_by_all_that_it_waited(one_cpu, monkeypatch, demote):
    # A process of the idle policy, or of the lowest priority, beside one that spins on its CPU, in the same session,
    # whose processes share the CPU by their policies, runs a few milliseconds now and then and waits between, in a
    # wait that the kernel counts only once it ends. The wait on it counts as progress only what it ran, and since it
    # makes almost no progress, ends at its limit on the wall, which it says.
    monkeypatch.setattr(patience, "CEILING", 8)
    one_cpu(SPIN, session=False)
    low = one_cpu(SPIN, session=False)
    demote(low.pid)
    time.sleep(0.2)
    before = ran(low.pid)
    wait = patience.Patience(0.3, [low.pid])
    while not wait.expired():
        time.sleep(max(wait.remaining(), 0.01))
    assert wait.progress < ran(low.pid) - before + 0.02, (wait.progress, ran(low.pid) - before)
    assert wait.starved > 1, wait.starved
    assert wait.bound and wait.why().startswith("time-bound: "), wait.why()


def test_a_wait_on_threads_that_take_turns_counts_the_waits_of_each(one_cpu, tmp_path):
    # The two threads run 0.75 s in all, one after the other, beside a process that spins on the same CPU: each turn
    # waits for the CPU about as long as it runs, and more on a loaded host. A wait of 1 s on them counts what they
    # ran and what they slept, and sees them end; one that counted the waits of only one of them would end first.
    one_cpu(SPIN)
    done = tmp_path / "done"
    worker = one_cpu([sys.executable, "-c", TURNS, done])
    waiting.wait_until(lambda: done.exists() and done.read_text() == "done", "the threads did not finish their turns",
                       timeout=1, pids=[worker.pid])


# A process whose second thread spins for half a second of its own CPU time and ends, after which the process sleeps.
ENDING = """
import threading, time
def spin():
    begun = time.thread_time()
    while time.thread_time() - begun < 0.5:
        pass
thread = threading.Thread(target=spin)
thread.start()
thread.join()
time.sleep(60)
"""


def test_a_wait_counts_what_a_thread_that_ended_since_its_last_look_waited(one_cpu):
    # The thread shares its CPU with a process that spins, and waits for it about as long as it runs. It ends between
    # two looks of a wait on its process, taking its figures with it: the wait counts what it ran meanwhile from its
    # process's count, and that it waited at its pace so far, rather than all of the time as progress.
    one_cpu(SPIN)
    worker = one_cpu([sys.executable, "-c", ENDING])

    def spun():
        threads = patience._threads([worker.pid], None)
        return max((figures[1] for thread, figures in threads.items() if thread != worker.pid), default=0.0)

    waiting.wait_until(lambda: spun() > 0.05, "the thread never ran", timeout=60)
    wait = patience.Patience(60, [worker.pid])
    assert sum(pid == worker.pid for pid, *_ in wait._figures.values()) == 2, "the thread ended before the wait began"
    waiting.wait_until(lambda: os.listdir(f"/proc/{worker.pid}/task") == [str(worker.pid)], "the thread did not end",
                       timeout=60)
    wait.expired()
    assert wait.starved > 0.2, (wait.progress, wait.starved)


def test_a_wait_on_a_blocked_process_is_not_extended(one_cpu):
    sleeping = one_cpu(["sleep", "60"])
    one_cpu(SPIN)
    # Just started, it may still be loading, and waiting for the CPU that the spinning process holds: the wait
    # begins once it is asleep. All the time on the wall then counts as its progress, however late this process,
    # on a loaded host, comes to see that the timeout has passed.
    waiting.wait_until_asleep(sleeping.pid, timeout=60)
    wait = patience.Patience(0.5, [sleeping.pid])
    while not wait.expired():
        time.sleep(max(wait.remaining(), 0.01))
    assert wait.starved < 0.05
    assert not wait.bound and wait.why().startswith("after ")


def test_output_extends_a_wait_up_to_its_limit(monkeypatch, one_cpu):
    # The peer writes a line every tenth of a second and never what is awaited.
    monkeypatch.setattr(patience, "QUIET", 0.6)
    # How far each wait's progress went: this process, on a loaded host, may come to see that a wait is over well
    # after it was, so the time on the wall when the wait gives up tells nothing more than that it was no sooner.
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
        # The output extended the wait up to its limit, four times the timeout, and no further: it gave up at the
        # first line past it.
        assert waits[-1].bound and 2 - 1e-6 <= waits[-1].progress <= 2.1 + 1e-6, waits[-1].progress
        # Output that stops, on the wall's clock again, lets the wait end after the quiet time, once its timeout has
        # passed, short of its limit.
        with pytest.raises(AssertionError, match=r"timed out while waiting for 'never', after [\d.]+ s, a wait of "
                                                 r"0\.5 s extended by the "):
            stream.expect("never", timeout=0.5)
        assert not waits[-1].bound and waits[-1].progress < 2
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
