"""How long a wait on zova lasts: its timeout counts the time that zova had to make progress, not the time on the
wall.

On a host that is busier than it has cores, zova's threads are often ready to run and not running, and a guest
then takes longer, in wall time, to do the same work. The kernel counts, for each thread, the time it has run and
the time it has spent ready to run but waiting for a host CPU. A wait looks at those figures for every thread of
what it waits on once a second, and of the time on the wall since its last look it counts as progress:

- the time in which none of the threads was ready to run, all of it: they were blocked, on the guest's timers, on a
  peer or on the test, as they would have been on an idle host;
- of the time in which they were ready to run, the part that they ran, as their time run is to their time run and
  waiting.

The work passes from one thread to another (a vCPU, the main loop, an I/O thread, a helper process) and the kernel
does not tell when each thread waited, so the time in which they were ready to run is taken to be their summed time
run and waiting, up to the time on the wall. Threads that run one after another, each waiting for a CPU in its turn,
then have their progress counted exactly, and threads that all spin, as a stuck guest's vCPUs do, are counted the
share of the host that they got: however loaded the host, a wait on them ends once that share has added up to its
timeout. A thread that is blocked, as a monitor that never answers is, waits for no CPU and extends nothing.

A wait on a stream also goes on while the guest's output is still coming, up to LIMIT times its timeout of progress;
and whatever its progress, a wait ends at CEILING times its timeout on the wall. Such a failure says that it is
time-bound.

What a wait looks at are the processes that it is given, or, given none, all that the test runs: the zova processes
marked running and every process that the test's own started, with the threads of the test's own process other
than the one that waits (a peer that the test serves itself); in either case with every process that those
started (a helper, a debugger).

With ZOVA_WAIT_LOG naming a file, each wait that reaches its timeout on the wall adds a line of JSON to it there, and
another when it ends: the test, the timeout, how long it had waited, the progress counted meanwhile and the time by
which the host's load held it back, whether output came, and whether the wait ended then and whether it was
time-bound. A run on a loaded host then shows how near each wait came to failing, although none failed.
"""

import json
import os
import threading
import time

# How far output that keeps coming extends a wait: this many times its timeout, in seconds of progress.
LIMIT = 4
# A wait on a stream goes on past its timeout while something came on it in the last this part of its timeout, in
# seconds of progress: a Linux guest can go for half a minute between two lines of its boot.
QUIET = 0.5
# The most that a wait may last on the wall, in multiples of its timeout, however loaded the host: by then zova has
# had less than a tenth of the time of a CPU while it was ready to run.
CEILING = 10
# How often, in seconds on the wall, a wait looks at how its threads ran: often enough that a thread which lived a
# while between two looks, as a worker of the block layer does, is seldom missed.
SAMPLE = 1.0

# The zova processes that tests are running now; see `running`.
_running = set()


def running(pid, alive=True):
    """Marks process `pid` as a zova that a test is running, or no longer running. A wait on no process in
    particular waits on all of them, whoever started them."""
    if alive:
        _running.add(pid)
    else:
        _running.discard(pid)


def running_now():
    """The zova processes that tests are running now."""
    return tuple(_running)


def _read(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        return None


# The processes that each process started, as last read, and when: read again at most once in a look's interval,
# however many waits look, since a test that makes many short requests makes a wait for each.
_children = {}
_children_read = None


def _started():
    global _children, _children_read
    now = time.monotonic()
    if _children_read is None or abs(now - _children_read) >= SAMPLE:
        children = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit() and (stat := _read(f"/proc/{entry}/stat")):
                # The parent is the second field after the name, which may hold spaces and parentheses.
                parent = int(stat[stat.rindex(b")") + 2:].split(maxsplit=2)[1])
                children.setdefault(parent, []).append(int(entry))
        _children, _children_read = children, now
    return _children


def _family(roots):
    """The processes `roots` and all that they started, and those started, that are still there, or were when last
    read."""
    children = _started()
    family, left = set(), list(roots)
    while left:
        pid = left.pop()
        if pid not in family:
            family.add(pid)
            left += children.get(pid, ())
    return family


def _threads(processes, skip):
    """For each thread of `processes` but `skip`, the seconds that it has run and that it has spent ready to run but
    waiting for a host CPU."""
    figures = {}
    for pid in processes:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in map(int, tids):
            if tid != skip and (fields := (_read(f"/proc/{pid}/task/{tid}/schedstat") or b"").split())[1:]:
                figures[tid] = (int(fields[0]) / 1e9, int(fields[1]) / 1e9)
    return figures


class Patience:
    """The deadline of one wait of `timeout` seconds of progress on processes `pids`, or on all that the test runs,
    if None (see above).

    `remaining()` is the time left before `expired()` is to be asked again; `progressed()` tells that output came;
    `expired()` counts the progress made so far and says whether the wait is over. `why()` then tells how it ended,
    for the failure. `progress` is the time counted as progress by the last look, and `starved` the time on the wall
    by which the host's load had held the wait back then."""

    def __init__(self, timeout, pids=None):
        self.timeout = timeout
        self.pids = None if pids is None else tuple(pids)
        # The thread that waits is not waited on: its own turns on a CPU, to ask whether the wait is over, do not
        # hold back what it waits for.
        self._waiter = threading.get_native_id()
        self.start = self.looked = self.last_output = time.monotonic()
        self.progress = self.starved = 0.0
        # The progress counted when output last came, and whether any did.
        self.at_output = 0.0
        self.output = False
        self.over = self.bound = False
        self._noted = False
        self._figures = self._look()
        self.deadline = self.start + min(SAMPLE, timeout)

    def _look(self):
        if self.pids is None:
            own = os.getpid()
            return _threads(_family({*_running, own}), self._waiter)
        return _threads(_family(self.pids), self._waiter)

    def remaining(self):
        return self.deadline - time.monotonic()

    def progressed(self):
        self.last_output = time.monotonic()
        self.output = True

    def _count(self, now):
        """Adds the progress since the last look."""
        figures = self._look()
        ran = waited = 0.0
        for thread, (run, wait) in figures.items():
            # A thread that began since the last look counts from its start.
            run_before, wait_before = self._figures.get(thread, (0.0, 0.0))
            ran += max(run - run_before, 0.0)
            waited += max(wait - wait_before, 0.0)
        self._figures = figures
        span = max(now - self.looked, 0.0)
        ready = min(span, ran + waited)
        gained = span - ready * waited / (ran + waited) if ran + waited > 0 else span
        if self.output and self.last_output > self.looked and span > 0:
            self.at_output = self.progress + gained * (min(self.last_output, now) - self.looked) / span
        self.progress += gained
        self.looked = now

    def expired(self):
        now = time.monotonic()
        self._count(now)
        waited = now - self.start
        self.starved = max(waited - self.progress, 0.0)
        needed = self.timeout - self.progress
        if self.output and needed <= 0:
            # Output that came in the last part of the timeout extends it, up to the limit.
            needed = self.at_output + QUIET * self.timeout - self.progress
            if needed > 0 and self.progress >= LIMIT * self.timeout:
                self.bound = True
            needed = min(needed, LIMIT * self.timeout - self.progress)
        ceiling = self.start + CEILING * self.timeout
        if now >= ceiling and needed > 0:
            self.bound = True
        self.over = needed <= 0 or self.bound
        self.deadline = now if self.over else min(now + min(needed, SAMPLE), ceiling)
        if (log := os.environ.get("ZOVA_WAIT_LOG")) and (self.over or (waited >= self.timeout and not self._noted)):
            self._noted = True
            self._note(log, waited)
        return self.over

    def _note(self, log, waited):
        line = {"test": os.environ.get("PYTEST_CURRENT_TEST", "").rsplit(" (", 1)[0], "timeout": self.timeout,
                "waited": round(waited, 3), "progress": round(self.progress, 3), "starved": round(self.starved, 3),
                "output": self.output, "ended": self.over, "time-bound": self.bound}
        # One write of one line, so that the workers of a run can share the file.
        with open(log, "a") as file:
            file.write(json.dumps(line) + "\n")

    def why(self):
        """The end of a failure's reason: how long the wait lasted and what extended it."""
        waited = time.monotonic() - self.start
        if self.bound:
            return (f"time-bound: {waited:.0f} s, the limit of a wait of {self.timeout:g} s, passed while zova was "
                    f"still making progress (it waited {self.starved:.1f} s for a host CPU)")
        return (f"after {waited:.1f} s, a wait of {self.timeout:g} s extended by the {self.starved:.1f} s that zova "
                f"waited for a host CPU" + (" and while its output came" if self.output else ""))
