"""Runs the program under test, which $ZOVA names."""

import os
import re
import select
import shlex
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

from .channels import TIMEOUT, Stream, Zmp, ZTest

ROOT = Path(__file__).resolve().parents[2]
ZOVA = Path(os.environ.get("ZOVA", ROOT / "build/release/zova"))
# A build of the asan preset, whose allocator is not safe across a fork while other threads run.
SANITIZED = ZOVA.parent.name == "asan"


def _words(arguments):
    """Strings are split as a shell would, so `"-M virt -m 1G"` is four words; a Path or a number is one."""
    return [word for item in arguments for word in (shlex.split(item) if isinstance(item, str) else [str(item)])]


def run_zova(*arguments, timeout=TIMEOUT, **options):
    """Runs zova to its end and returns the CompletedProcess, with its output as text."""
    if "input" not in options:
        options.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([ZOVA, *_words(arguments)], capture_output=True, text=True, errors="replace",
                          timeout=timeout, **options)


class Vm:
    """A running zova with no display.

    `vm.zmp` is its monitor unless zmp=False; with zmp="stdio" the monitor is on zova's standard input and
    output, a socket pair, rather than on a socket that zova connects to. With serial=True, `vm.serial` is the
    first serial port, or the one that `serial_index` names, with the ports before it left unconnected. With
    ztest=True, no guest code runs and `vm.ztest` drives the machine. `prefix` goes
    before the command. Closing it fails if zova has crashed.
    """

    def __init__(self, *arguments, zmp=True, serial=False, ztest=False, prefix=(), serial_index=0, **options):
        self._folder = tempfile.TemporaryDirectory(prefix="zova-")
        self.folder = Path(self._folder.name)
        self.zmp = self.serial = self.ztest = None
        self._sockets = []

        assert not (ztest and zmp == "stdio"), "only one connection can be on standard input and output"
        wanted = {"serial": serial, "zmp": zmp and zmp != "stdio"}
        listeners = {name: self._listen(name) for name in wanted if wanted[name]}
        self.command = [*prefix, str(ZOVA), "-display", "none"]
        for name in listeners:
            if name == "serial":
                self.command += ["-serial", "null"] * serial_index
            self.command += [f"-{name}", f"unix:{self.folder / name}"]
        # The test protocol, or a monitor, runs over zova's standard input and output, which are one end of a
        # socket pair.
        stdio_end = None
        if ztest or zmp == "stdio":
            ours, stdio_end = socket.socketpair()
            self._sockets.append(ours)
        if ztest:
            self.command += ["-accel", "ztest", "-ztest", "stdio", "-ztest-log", "none"]
        elif stdio_end:
            self.command += ["-zmp", "stdio"]
        self.command += _words(arguments)

        with (self.folder / "output").open("wb") as output:
            self.process = subprocess.Popen(self.command, stdin=stdio_end or subprocess.DEVNULL,
                                            stdout=stdio_end or output, stderr=output, **options)
        if stdio_end:
            stdio_end.close()
        try:
            if ztest:
                self.ztest = ZTest(ours, self.fail)
            elif stdio_end:
                self.zmp = Zmp(ours, self.fail)
            for name, listener in listeners.items():
                client = {"serial": Stream, "zmp": Zmp}[name]
                setattr(self, name, client(self._accept(listener), self.fail))
        except BaseException:
            self._release()
            raise

    def _listen(self, name):
        listener = socket.socket(socket.AF_UNIX)
        self._sockets.append(listener)
        listener.bind(str(self.folder / name))
        listener.listen()
        return listener

    def _accept(self, listener):
        exited = os.pidfd_open(self.process.pid)
        ready = select.select([listener, exited], [], [], TIMEOUT)[0]
        os.close(exited)
        if listener not in ready:
            self.fail("zova did not connect")
        self._sockets.append(listener.accept()[0])
        return self._sockets[-1]

    def _release(self):
        self.process.kill()
        self.process.wait()
        for connection in self._sockets:
            connection.close()
        self._folder.cleanup()

    @property
    def output(self):
        """Standard output and standard error so far."""
        return (self.folder / "output").read_text(errors="replace")

    def fail(self, reason):
        console = self.serial.text[-6000:] if self.serial else ""
        raise AssertionError(f"{reason}\ncommand: {shlex.join(self.command)}\nexit status: {self.process.poll()}\n"
                             f"--- console ---\n{console}\n--- output ---\n{self.output[-6000:]}")

    def wait(self, timeout=TIMEOUT):
        """Waits for zova to end by itself and returns its exit status."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"zova did not exit\n--- threads ---\n{self._stacks()}")

    def _stacks(self):
        """Where each thread of a zova that hangs stands, so that one hang seen once can be understood."""
        debugger = shutil.which("gdb") or shutil.which("gdb-multiarch")
        if not debugger:
            return "not known: no debugger"
        try:
            return subprocess.run([debugger, "-p", str(self.process.pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                                  capture_output=True, text=True, errors="replace", timeout=60).stdout[-20000:]
        except (OSError, subprocess.TimeoutExpired) as error:
            return f"not known: {error}"

    def kill(self):
        self.process.kill()
        self.process.wait()

    def close(self):
        try:
            if self.serial:
                self.serial.socket.close()  # A guest that is writing to a full socket could not be stopped.
            self.process.terminate()
            # Under the sanitizers a memory fault ends the process with status 1, as an error of its own does, and a
            # leak found at the exit is reported whatever the status.
            if self.wait() not in (0, 1, -9, -15) or re.search(r"ERROR: (Address|Leak)Sanitizer", self.output):
                self.fail("zova crashed")
        finally:
            self._release()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
