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
timeout. A thread that is blocked, as a monitor that never answers is, waits for no CPU and extends nothing. A
thread that ends between two looks takes its figures with it; what it ran since the first of them is still in its
process's count of its time, and it is taken to have waited meanwhile at the pace at which it had waited until then.
A thread that is ready to run at a look, having woken since the last, may be in a wait that the kernel adds to its
figures only once it runs, and which that look counts as progress: the next look takes back as much of it as can
have come before, the first of the waits that ended since, taken to be as long as their average; and a wait ends
only once its progress is enough without the waits that may be under way unseen, which can be no longer than the
time since the last look, so that a look soon after settles it.

A wait on a stream also goes on while the guest's output is still coming, up to LIMIT times its timeout of progress;
and whatever its progress, a wait ends at CEILING times its timeout on the wall. Such a failure says that it is
time-bound.

What a wait looks at are the processes that it is given, or, given none, all that the test runs: the zova processes
marked running and every process that the test's own started. In either case it also looks at every process that
those started (a helper, a debugger), and at the threads of the test's own process other than the one that waits:
a peer that the test serves itself, which zova may be waiting on.

With ZOVA_WAIT_LOG naming a file, each wait that reaches its timeout on the wall adds a line of JSON to it there, and
another when it ends: the test, the timeout, how long it had waited, the progress counted meanwhile and the time by
which the host's load held it back, whether output came, and whether the wait ended then and whether it was
time-bound. A run on a loaded host then shows how near each wait came to failing, although none failed.
"""

import json
import os
import re
import threading
import time
from time import CLOCK_BOOTTIME, clock_gettime

# How far output that keeps coming extends a wait: this many times its timeout, in seconds of progress.
LIMIT = 4
# A wait on a stream goes on past its timeout while something came on it in the last this part of its timeout, in
# seconds of progress: a Linux guest can go for half a minute between two lines of its boot.
QUIET = 0.5
# The most that a wait may last on the wall, in multiples of its timeout, however loaded the host: by then zova has
# had less than a twentieth of the time of a CPU while it was ready to run, as a host loaded fifteen times beyond its
# cores gives it.
CEILING = 20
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


# The processes that each process started, as last read, and when, on the clock that the kernel's start times of
# threads keep: read again only once it is older than a wait allows, since a test that makes many short requests
# makes a wait for each.
_children = {}
_children_read = None


def _started(since):
    """The processes that each process started, as read at `since` or later."""
    global _children, _children_read
    now = clock_gettime(CLOCK_BOOTTIME)
    if _children_read is None or _children_read < since:
        children = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit() and (stat := _read(f"/proc/{entry}/stat")):
                # The parent is the second field after the name, which may hold spaces and parentheses.
                parent = int(stat[stat.rindex(b")") + 2:].split(maxsplit=2)[1])
                children.setdefault(parent, []).append(int(entry))
        _children, _children_read = children, now
    return _children


def _family(roots, since):
    """The processes `roots` and all that they started, and those started, that are still there, as read at `since`
    or later."""
    children = _started(since)
    family, left = set(), list(roots)
    while left:
        pid = left.pop()
        if pid not in family:
            family.add(pid)
            left += children.get(pid, ())
    return family


_TICKS = os.sysconf("SC_CLK_TCK")
# A thread's switches away from its CPU because it blocked, in its status.
_BLOCKED = re.compile(rb"^voluntary_ctxt_switches:\s*(\d+)", re.MULTILINE)


def _threads(processes, skip):
    """For each thread of `processes` but `skip`: its process, the seconds that it has run and that it has spent
    ready to run but waiting for a host CPU, whether it is ready to run (or running) now, when it began, on the
    clock of CLOCK_BOOTTIME, how many times it has blocked, and how many times it has come to run on a CPU, each
    after a wait.

    The kernel adds a thread's wait for a CPU to its figures only once the wait is over, when the thread runs: one
    that is waiting now shows nothing of it yet."""
    figures = {}
    for pid in processes:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in map(int, tids):
            if tid == skip:
                continue
            times = (_read(f"/proc/{pid}/task/{tid}/schedstat") or b"").split()
            stat = _read(f"/proc/{pid}/task/{tid}/stat")
            status = _read(f"/proc/{pid}/task/{tid}/status")
            if times[1:] and stat and status and (blocked := _BLOCKED.search(status)):
                # The state is the first field after the name, which may hold spaces and parentheses, and the start
                # time the twentieth.
                fields = stat[stat.rindex(b")") + 2:].split()
                figures[tid] = (pid, int(times[0]) / 1e9, int(times[1]) / 1e9, fields[0] == b"R",
                                int(fields[19]) / _TICKS, int(blocked[1]), int(times[2]) if times[2:] else 0)
    return figures


def _spent(processes):
    """For each of `processes`: the seconds that its threads have run, those that have ended among them."""
    spent = {}
    for pid in processes:
        if stat := _read(f"/proc/{pid}/stat"):
            # The time in user and in system mode are the twelfth and thirteenth fields after the state.
            fields = stat[stat.rindex(b")") + 2:].split()
            spent[pid] = (int(fields[11]) + int(fields[12])) / _TICKS
    return spent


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
        self._started_boot = self._looked_boot = clock_gettime(CLOCK_BOOTTIME)
        self.progress = self.starved = 0.0
        # The progress counted when output last came, and whether any did.
        self.at_output = 0.0
        self.output = False
        self.over = self.bound = False
        self._noted = False
        self._figures, self._ended = self._look(self._started_boot - SAMPLE)
        # For each thread that was ready to run at the last two looks and did not block in between, how long it has
        # been waiting for a CPU since the first of them, which its figures do not show yet.
        self._pending = {}
        # For each thread that was ready to run at the last look and may have been waiting for a CPU since before
        # then, having woken or begun since the look before, the most that it can have waited then unseen: the time
        # since that look that it neither ran nor was counted waiting.
        self._unseen = {}
        self.deadline = self.start + min(SAMPLE, timeout)

    def _look(self, since):
        """The figures of each thread, and for each process but this one, the seconds that its threads which have
        ended ran: this one's count of its time holds the waiter's too, which is not looked at."""
        own = os.getpid()
        processes = _family({*_running, own}, since) if self.pids is None else _family(self.pids, since) | {own}
        figures = _threads(processes, self._waiter)
        ended = _spent(processes - {own})
        for pid, run, *_ in figures.values():
            if pid in ended:
                ended[pid] -= run
        return figures, ended

    def remaining(self):
        return self.deadline - time.monotonic()

    def progressed(self):
        self.last_output = time.monotonic()
        self.output = True

    def _count(self, now):
        """Adds the progress since the last look."""
        # The processes as they are since the wait began, and near enough to now: one that began just before the
        # wait may not have been known at its start.
        booted = clock_gettime(CLOCK_BOOTTIME)
        figures, ended = self._look(max(self._started_boot, booted - SAMPLE / 2))
        ran = waited = 0.0
        # The part of the waits that the figures show now that was under way, unseen, at the last look.
        late = 0.0
        pending, unseen = {}, {}
        since = booted - self._looked_boot
        # The threads seen at the last look that have ended since, in a process that is still there: what they ran
        # since then is what their process's count of the time of its ended threads grew by, beyond what they had
        # run by then, and they waited at the pace at which they had waited until then. The process counts in ticks
        # of the clock, and a count that seems to have shrunk was rounded.
        gone = {}
        for thread, (pid, run, wait, *_) in self._figures.items():
            if thread not in figures and pid in ended and pid in self._ended:
                before_run, before_wait = gone.get(pid, (0.0, 0.0))
                gone[pid] = (before_run + run, before_wait + wait)
        for pid, (run, wait) in gone.items():
            extra = max(ended[pid] - self._ended[pid] - run, 0.0)
            ran += extra
            waited += extra * wait / run if run > 0 else 0.0
        for thread, (_, run, wait, ready, began, blocked, arrived) in figures.items():
            if thread in self._figures:
                _, run_before, wait_before, ready_before, _, blocked_before, arrived_before = self._figures[thread]
                before = wait_before + self._pending.get(thread, 0.0)
                # What the kernel has added to its wait since then may hold a wait that was under way, unseen, at
                # the last look, which that look counted as progress. That wait ended first, and is taken to have
                # been as long as the average of those that ended since, and no longer than it can have been
                # then: that much is taken back below, and not counted again in this look's span, where it would
                # not fit beside what fills that span.
                added = wait - before
                behind = min(max(added, 0.0) / max(arrived - arrived_before, 1), self._unseen.get(thread, 0.0))
                late += behind
                run_since = max(run - run_before, 0.0)
                # One that was ready to run then and now, and has not blocked, was ready all the time in between:
                # what it did not run of it, it waited, although the kernel may not count the wait that it is in
                # now until it runs again, as it seldom does when others on its CPU come first. One that has not
                # run since is in the wait that may have begun unseen before the last look.
                if ready and ready_before and blocked == blocked_before:
                    pending[thread] = max(since - run_since - (added - behind), 0.0)
                    if run_since == 0 and thread in self._unseen:
                        unseen[thread] = self._unseen[thread]
                # One that is ready to run now, having woken since, may be waiting for a CPU since then, which
                # its figures do not show yet.
                elif ready:
                    unseen[thread] = max(since - run_since - max(added - behind, 0.0), 0.0)
                ran += run_since
                waited += max(added - behind + pending.get(thread, 0.0), 0.0)
                continue
            # A thread not seen before counts from its start if it began since the last look, and otherwise the
            # part of its figures that falls since then, as if it had gone at the same pace all along.
            part = 1.0 if began >= self._looked_boot else since / max(booted - began, 1e-9)
            ran += run * part
            waited += wait * part
            if ready:
                unseen[thread] = max(min(since, booted - began) - (run + wait) * part, 0.0)
        self._figures, self._ended, self._pending, self._unseen = figures, ended, pending, unseen
        self._looked_boot = booted
        span = max(now - self.looked, 0.0)
        ready = min(span, ran + waited)
        gained = span - ready * waited / (ran + waited) if ran + waited > 0 else span
        if self.output and self.last_output > self.looked and span > 0:
            self.at_output = self.progress + gained * (min(self.last_output, now) - self.looked) / span
        self.progress = max(self.progress + gained - late, 0.0)
        self.looked = now

    def expired(self):
        now = time.monotonic()
        self._count(now)
        waited = now - self.start
        self.starved = max(waited - self.progress, 0.0)
        # Waits that may be under way unseen could still take back some of the progress: the wait is over only once
        # the progress without them is enough. The next look, soon after, sees less of them, as they can be no
        # longer than the time since this one.
        progress = self.progress - sum(self._unseen.values())
        needed = self.timeout - progress
        if self.output and needed <= 0:
            # Output that came in the last part of the timeout extends it, up to the limit.
            needed = self.at_output + QUIET * self.timeout - progress
            if needed > 0 and progress >= LIMIT * self.timeout:
                self.bound = True
            needed = min(needed, LIMIT * self.timeout - progress)
        ceiling = self.start + CEILING * self.timeout
        if now >= ceiling and needed > 0:
            self.bound = True
        self.over = needed <= 0 or self.bound
        # The next look is once the progress needed could have been made, or a second on, whichever comes first;
        # but no sooner than a fiftieth of the timeout, as what is left can shrink by no more than zova's share of
        # the host at each look.
        self.deadline = now if self.over else min(now + min(max(needed, self.timeout / 50), SAMPLE), ceiling)
        if (log := os.environ.get("ZOVA_WAIT_LOG")) and (self.over or (waited >= self.timeout and not self._noted)):
            self._noted = True
            self._note(log, waited)
        return self.over

    def _note(self, log, waited):
        # The test's name, without the phase and the group of workers that it runs in.
        test = re.sub(r"@[\w.-]+$", "", os.environ.get("PYTEST_CURRENT_TEST", "").rsplit(" (", 1)[0])
        line = {"test": test, "timeout": self.timeout,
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
