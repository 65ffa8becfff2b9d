"""What ties the processes that tests start to the test run, and bounds what is kept of their output.

A zova whose test run was killed or interrupted would otherwise go on by itself, and one that writes without end
would fill the disk with its output. Each process that the harness starts is therefore killed by the kernel when
the worker that started it ends, however it ends, and of its output only the start and the end are kept.
"""

import atexit
import collections
import ctypes
import fcntl
import os
import select
import signal
import threading
import weakref

_PR_SET_PDEATHSIG = 1
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]

# The processes started here that may still run, which are killed when this worker exits of its own accord: those
# started from another thread than the main one have no signal at the worker's death (see `ended_with_run`).
_started = weakref.WeakSet()


def ended_with_run(options):
    """Adds to `options`, the keyword arguments of a Popen, what makes the kernel kill the process when the worker
    that starts it ends. The kernel sends the signal when the thread that started the process ends, so that is done
    only for the main thread, where the tests run; a process started from another is killed at the worker's exit."""
    if threading.current_thread() is not threading.main_thread() or "preexec_fn" in options:
        return options
    parent = os.getpid()

    def arrange():
        # Run in the child between fork and exec. A parent that ended before the signal was asked for has already
        # left the child to another, and would not be told of.
        if _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != parent:
            os.kill(os.getpid(), signal.SIGKILL)

    return {**options, "preexec_fn": arrange}


def started(process):
    """Counts `process`, a Popen, among those that are killed when this worker exits, and returns it."""
    _started.add(process)
    return process


def kill_started():
    """Kills the processes started here that still run: at the worker's exit."""
    for process in list(_started):
        if process.poll() is None:
            process.kill()


atexit.register(kill_started)


# How much of a process's output is kept from its start and from its end, in bytes: the start says how it began and
# the end what it did last, and a process that writes without end cannot fill the disk or this worker's memory.
HEAD = 4 << 20
TAIL = 60 << 20
# How long, in seconds, a pipe may stay open once its process has ended: a process that it started may have it.
GRACE = 10


class BoundedOutput:
    """Reads a pipe, which a process writes, to its end, and keeps its first HEAD bytes and its last TAIL bytes.

    What lies between is left out, and `data` says how much at the place where it was. A thread reads the pipe so
    that the process is never held up by a full pipe; `data` also takes at once what is in the pipe then, so that it
    holds all that the process wrote before anything that it has since been seen to do."""

    def __init__(self, fd, head=None, tail=None):
        self._fd = fd
        self._head_limit = HEAD if head is None else head
        self._tail_limit = TAIL if tail is None else tail
        os.set_blocking(fd, False)
        try:
            fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass  # A smaller pipe only means more reads.
        self._head = bytearray()
        self._tail = collections.deque()
        self._tail_size = 0
        self._left_out = 0
        self._ended = False
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, name="process output", daemon=True)
        self._thread.start()

    def _take(self):
        """Reads what is in the pipe now; returns False at its end. Called with the lock held."""
        while not self._ended:
            try:
                chunk = os.read(self._fd, 1 << 16)
            except BlockingIOError:
                return True
            if not chunk:
                self._ended = True
                break
            room = self._head_limit - len(self._head)
            if room > 0:
                self._head += chunk[:room]
                chunk = chunk[room:]
            if chunk:
                self._tail.append(chunk)
                self._tail_size += len(chunk)
                while self._tail_size - len(self._tail[0]) >= self._tail_limit:
                    self._left_out += len(self._tail[0])
                    self._tail_size -= len(self._tail[0])
                    self._tail.popleft()
        return False

    def _read(self):
        poller = select.poll()
        poller.register(self._fd, select.POLLIN)
        while True:
            poller.poll()
            with self._lock:
                if not self._take():
                    os.close(self._fd)  # Here only, so that no poll above is left on a number that is used again.
                    return

    @property
    def data(self):
        """What the process wrote so far, with the part that was left out marked where it was."""
        with self._lock:
            self._take()
            tail = b"".join(self._tail)
            cut = max(len(tail) - self._tail_limit, 0)
            left_out = self._left_out + cut
            notice = f"\n[... {left_out} bytes of output left out here: only the start and the end are kept ...]\n"
            return bytes(self._head) + (notice.encode() if left_out else b"") + tail[cut:]

    def join(self, timeout):
        """Waits up to `timeout` seconds for the end of the pipe, which all its writers have closed."""
        self._thread.join(timeout)
