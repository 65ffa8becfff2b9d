"""How long a wait on zova lasts: its timeout counts the time that zova had to make progress, not the time on the
wall.

On a host that is busier than it has cores, zova's threads are often ready to run and not running, and a guest
then takes longer, in wall time, to do the same work. A wait is therefore extended by the longest time that any
thread of the zova processes it waits on spent waiting for a host CPU during the wait, which the kernel counts for
each thread, and, for a wait on a stream, while the guest's output is still coming. A thread that is blocked, as a
monitor that never answers is, gets no extension. However long the extensions, a wait ends at LIMIT times its
timeout, and such a failure says that it is time-bound.

With ZOVA_WAIT_LOG naming a file, each wait that reaches its deadline adds a line of JSON to it there: the test, the
timeout, how long it had waited, the longest that a thread waited for a host CPU meanwhile, whether output came, and
whether the wait ended then and at its limit. A run on a loaded host then shows how near each wait came to failing,
although none failed.
"""

import json
import os
import time
from pathlib import Path

# The most that a wait may last, in multiples of its timeout, however much progress is made.
LIMIT = 4
# A wait on a stream goes on past its deadline while something came on it in the last this part of its timeout: a
# Linux guest on a busy host can go for half a minute between two lines of its boot.
QUIET = 0.5

# The zova processes that tests are running now; see `running`.
_running = set()


def running(pid, alive=True):
    """Marks process `pid` as a zova that a test is running, or no longer running. A wait on no process in
    particular waits on all of them."""
    if alive:
        _running.add(pid)
    else:
        _running.discard(pid)


def running_now():
    """The zova processes that tests are running now."""
    return tuple(_running)


def _queue_waits(pids):
    """For each thread of the processes, the seconds it has spent ready to run but waiting for a host CPU."""
    waits = {}
    for pid in pids:
        try:
            threads = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for thread in threads:
            try:
                fields = Path(f"/proc/{pid}/task/{thread}/schedstat").read_text().split()
            except OSError:
                continue
            if len(fields) >= 2:
                waits[int(thread)] = int(fields[1]) / 1e9
    return waits


class Patience:
    """The deadline of one wait of `timeout` seconds on processes `pids`, or on all that run, if None.

    `remaining()` is the time left before the deadline as it stands; `progressed()` tells that output came;
    `expired()`, asked once the deadline is reached, extends it as the host's load and the output warrant and says
    whether the wait is over. `why()` then tells how it ended, for the failure."""

    def __init__(self, timeout, pids=None):
        self.timeout = timeout
        self.pids = None if pids is None else tuple(pids)
        self.start = self.last_output = time.monotonic()
        self.deadline = self.start + timeout
        self.limit = self.start + timeout * LIMIT
        self.quiet = QUIET * timeout
        self.starved = 0.0
        self.output = False
        self._before = _queue_waits(self._pids())

    def _pids(self):
        return tuple(_running) if self.pids is None else self.pids

    def remaining(self):
        return self.deadline - time.monotonic()

    def progressed(self):
        self.last_output = time.monotonic()
        self.output = True

    def _starvation(self):
        """The longest that one thread has waited for a host CPU since the wait began. A thread that began during
        the wait counts from its start."""
        now = _queue_waits(self._pids())
        return max((wait - self._before.get(thread, 0.0) for thread, wait in now.items()), default=0.0)

    def expired(self):
        now = time.monotonic()
        if now < self.deadline:
            return False
        self.starved = max(self.starved, self._starvation())
        extended = self.start + self.timeout + self.starved
        if self.output:
            extended = max(extended, self.last_output + self.quiet)
        self.deadline = min(extended, self.limit)
        if log := os.environ.get("ZOVA_WAIT_LOG"):
            self._note(log, now)
        return now >= self.deadline

    def _note(self, log, now):
        line = {"test": os.environ.get("PYTEST_CURRENT_TEST", "").rsplit(" (", 1)[0], "timeout": self.timeout,
                "waited": round(now - self.start, 3), "starved": round(self.starved, 3), "output": self.output,
                "ended": now >= self.deadline, "time-bound": self.deadline >= self.limit}
        # One write of one line, so that the workers of a run can share the file.
        with open(log, "a") as file:
            file.write(json.dumps(line) + "\n")

    def why(self):
        """The end of a failure's reason: how long the wait lasted and what extended it."""
        waited = time.monotonic() - self.start
        if self.deadline >= self.limit:
            return (f"time-bound: {waited:.0f} s, the limit of a wait of {self.timeout:g} s, passed while zova was "
                    f"still making progress (it waited {self.starved:.1f} s for a host CPU)")
        return (f"after {waited:.1f} s, a wait of {self.timeout:g} s extended by the {self.starved:.1f} s that zova "
                f"waited for a host CPU" + (" and while its output came" if self.output else ""))
