"""Waiting for what happens in its own time: a register, a file, a peer, a migration, a guest's output."""

import time

from .channels import TIMEOUT
from .patience import Patience


def wait_until(condition, what="the condition never held", timeout=TIMEOUT, interval=0.01, pids=None):
    """Calls `condition` until it returns something true, and returns that.

    Fails with `what` once `timeout` seconds have passed, extended by the time that the zova processes `pids`, or
    all that tests run, waited for a host CPU meanwhile (see Patience); `what` may be a function, called only then,
    for a message that shows the state at the end. The condition is always asked once more after the deadline, so
    a slow host that sleeps past it does not turn a success into a failure.
    """
    patience = Patience(timeout, pids)
    while True:
        late = patience.remaining() <= 0 and patience.expired()
        result = condition()
        if result:
            return result
        if late:
            message = what() if callable(what) else what
            raise AssertionError(f"{message}\n({patience.why()})")
        time.sleep(interval)


def wait_for_migration(vm, timeout=TIMEOUT, interval=0.05):
    """Waits for `vm`'s outgoing migration to complete and returns what query-migrate says then.

    A migration that fails or is cancelled fails the wait at once, with that answer.
    """
    def completed():
        info = vm.zmp("query-migrate")
        assert info.get("status") not in ("failed", "cancelled"), info
        return info if info.get("status") == "completed" else None

    return wait_until(completed, lambda: vm.zmp("query-migrate"), timeout, interval)
