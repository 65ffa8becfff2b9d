"""Waiting for what happens in its own time: a register, a file, a peer, a migration, a guest's output, a device
driven through the test protocol."""

import contextlib
import select
import socket
import subprocess
import time

from . import lifetime
from .channels import TIMEOUT
from .patience import Patience, running_now

# How long, in seconds of zova's progress (see Patience), a wait through the test protocol goes on once the guest's
# clock has gone as far as the test allows: what is left then is the host's work.
HOST_WORK = 30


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


def asleep(pid):
    """Whether process `pid` is blocked in an interruptible sleep: from then on it waits for no CPU, and the host's
    view of it holds still."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            stat = file.read()
    except FileNotFoundError:
        return False
    return stat[stat.rindex(")") + 2] == "S"


def wait_until_asleep(pid, timeout=TIMEOUT):
    """Waits until process `pid` is asleep (see `asleep`): a process just started may still be loading, in a state
    that is neither running nor asleep."""
    wait_until(lambda: asleep(pid), f"process {pid} never fell asleep", timeout=timeout)


def step_until(z, condition, what="the condition never held", steps=2000, step=1_000_000, timeout=HOST_WORK):
    """Advances the guest's clock through the test protocol `z`, `step` nanoseconds at a time, until `condition`
    returns something true, and returns that.

    `steps` is how far the guest's clock may go: what must have happened by then. What a device does often takes
    the host's work besides (the block layer's worker threads, file I/O, the migration thread, the main loop's
    bottom halves), which a busy host does late in wall time while the steps go by at once. So once the steps are
    taken the guest's clock stays there, and `condition` is asked until zova has had `timeout` seconds to make
    progress (see wait_until); the failure then says `what`, which may be a function as there, and how far the
    guest's clock went.
    """
    for _ in range(steps):
        if result := condition():
            return result
        z.clock_step(step)

    def failure():
        message = what() if callable(what) else what
        return f"{message}, {steps} steps of {step / 1e6:g} ms of the guest's clock later"

    return wait_until(condition, failure, timeout, pids=None if z.pid is None else [z.pid])


def wait_for_migration(vm, timeout=TIMEOUT, interval=0.05):
    """Waits for `vm`'s outgoing migration to complete and returns what query-migrate says then.

    A migration that fails or is cancelled fails the wait at once, with that answer.
    """
    def completed():
        info = vm.zmp("query-migrate")
        assert info.get("status") not in ("failed", "cancelled"), info
        return info if info.get("status") == "completed" else None

    return wait_until(completed, lambda: vm.zmp("query-migrate"), timeout, interval)


def receive(sock, count=None, what="nothing came", timeout=TIMEOUT, pids=None):
    """Receives from `sock` what zova sends it: exactly `count` bytes of a stream, or, when `count` is None, the
    next datagram (or what one read of a stream gives).

    Fails with `what` once `timeout` seconds have passed without it, extended as in wait_until while the zova
    processes `pids`, or all that tests run, waited for a host CPU, and while bytes still come; a stream that ends
    first fails at once.
    """
    patience = Patience(timeout, pids)
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    data = b""
    while count is None or len(data) < count:
        if not poller.poll(max(patience.remaining(), 0) * 1000):
            if patience.expired():
                raise AssertionError(f"{what} ({len(data)} bytes of {count} came)\n({patience.why()})"
                                     if count is not None else f"{what}\n({patience.why()})")
            continue
        chunk = sock.recv(1 << 16 if count is None else count - len(data))
        if count is None:
            return chunk
        assert chunk, f"{what}: the connection closed after {len(data)} bytes of {count}"
        data += chunk
        patience.progressed()
    return data


def accept(listener, what="zova did not connect", timeout=TIMEOUT, process=None):
    """Accepts the next connection on `listener`, which zova makes, and returns it.

    Fails with `what` once `timeout` seconds have passed, extended as in wait_until while zova's `process`, or all
    that tests run, waits for a host CPU; a `process` that ends first fails it at once."""
    def connected():
        return select.select([listener], [], [], 0)[0]

    wait_until(lambda: connected() or (process is not None and process.poll() is not None), what, timeout,
               pids=None if process is None else [process.pid])
    assert connected(), f"{what}: zova ended, with status {process.poll()}"
    return listener.accept()[0]


def stop_serving(sockets, threads, timeout=TIMEOUT):
    """Ends the threads of a test's peer that wait on `sockets` (listeners or connections), then closes those.

    A shutdown wakes a thread that waits in accept() or recv(), which a close alone leaves waiting past the test,
    in a worker that runs later tests. The sockets are closed only once their threads have ended: a thread about to
    wait again would otherwise wait on whatever socket a later test opens under the same number, and take its
    connection or its data. Sockets whose threads do not end are left open, and the wait fails."""
    sockets = [sock for sock in sockets if sock is not None]
    for sock in sockets:
        with contextlib.suppress(OSError):
            sock.shutdown(socket.SHUT_RDWR)
    for thread in threads:
        thread.join(timeout)
    waiting = [thread.name for thread in threads if thread.is_alive()]
    assert not waiting, f"the peer's threads {waiting} did not end"
    for sock in sockets:
        sock.close()


def _with(process, pids):
    """The processes whose waits for a host CPU extend a wait on `process`: it and the zova processes `pids`, or all
    that tests run if None."""
    return [process.pid, *(running_now() if pids is None else pids)]


def communicate(process, input=None, timeout=TIMEOUT, pids=None):
    """`process.communicate`, whose timeout is extended while `process`, or the zova processes `pids` that it works
    with (all that tests run if None), wait for a host CPU (see Patience). Raises subprocess.TimeoutExpired as that
    does, with the Patience that ran out as its `patience`, and leaves the process running."""
    patience = Patience(timeout, _with(process, pids))
    while True:
        try:
            return process.communicate(input, max(patience.remaining(), 0))
        except subprocess.TimeoutExpired as expired:
            if patience.expired():
                expired.patience = patience
                raise
        input = None  # Given once; the rest of it is still being written.


def run(command, what="the command did not finish", timeout=TIMEOUT, pids=None, input=None, **options):
    """Runs `command`, which works with the zova processes `pids` (all that tests run if None), to its end and returns
    the CompletedProcess, with its output as text. `input`, if given, is its standard input, and `options` (such as
    `cwd` and `env`) go to Popen. Fails with `what`, and what it printed, once `timeout` seconds have passed,
    extended while it or those processes wait for a host CPU; it is killed then."""
    with lifetime.started(subprocess.Popen([str(word) for word in command],
                                           stdin=subprocess.DEVNULL if input is None else subprocess.PIPE,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
                                           **lifetime.ended_with_run(options))) as process:
        try:
            stdout, stderr = communicate(process, input, timeout=timeout, pids=pids)
        except subprocess.TimeoutExpired as expired:
            process.kill()
            stdout, stderr = process.communicate()
            raise AssertionError(f"{what} ({expired.patience.why()}); it printed:\n{stdout}{stderr}") from None
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)


def exit_status(process, what="the process did not exit", timeout=TIMEOUT, pids=None):
    """Waits for `process` to end by itself and returns its exit status. Fails with `what` once `timeout` seconds
    have passed, extended while it, or the zova processes `pids` that it works with (all that tests run if None),
    wait for a host CPU."""
    patience = Patience(timeout, _with(process, pids))
    while True:
        try:
            return process.wait(max(patience.remaining(), 0))
        except subprocess.TimeoutExpired:
            if patience.expired():
                raise AssertionError(f"{what}\n({patience.why()})") from None
