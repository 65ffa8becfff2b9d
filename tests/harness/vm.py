"""Runs the program under test, which $ZOVA names."""

import os
import re
import select
import shlex
import socket
import subprocess
import tempfile
from pathlib import Path

from . import lifetime, patience, stalls, waiting
from .channels import TIMEOUT, Stream, Zmp, ZTest

ROOT = Path(__file__).resolve().parents[2]
# Made absolute, since tests run it from folders of their own and link to it from there: a relative $ZOVA, as
# `ZOVA=build/release/zova` gives, is relative to the folder where the tests began.
ZOVA = Path(os.environ.get("ZOVA", ROOT / "build/release/zova")).absolute()
# A build of the asan preset.
SANITIZED = ZOVA.parent.name == "asan"
# Such a build keeps what is freed in a quarantine of 256 MiB before it reuses it, with shadow and red zones around
# it, so for the same work its peak memory lies up to this much above a release build's.
QUARANTINE_PEAK = 384 << 20 if SANITIZED else 0
# Such a build's address and leak sanitizers write each process's report to a file of its own here, named after the
# process, rather than to its standard error, where a test may never look. The undefined-behaviour sanitizer writes
# to standard error whatever it is told, so it ends the process by a signal, which no test takes for an error of
# the program's own.
_REPORTS = tempfile.TemporaryDirectory(prefix="zova-sanitizers-") if SANITIZED else None
if _REPORTS:
    for _variable, _options in (("ASAN_OPTIONS", ""), ("LSAN_OPTIONS", ""),
                                ("UBSAN_OPTIONS", ":print_stacktrace=1:abort_on_error=1")):
        _options = f"log_path={_REPORTS.name}/zova{_options}"
        os.environ[_variable] = ":".join(filter(None, (os.environ.get(_variable), _options)))
# Every server that a test talks to is its own, on this host. A proxy that the environment names, which zova's HTTP
# and FTP drivers use as a user's would, would take their requests elsewhere, and so would the same settings of a
# tool that a test runs; a list of hosts to reach without one would do nothing, and goes with them.
for _variable in [name for name in os.environ if name.lower().endswith("_proxy")]:
    del os.environ[_variable]
# How a report begins when it is written to standard error, as the undefined-behaviour sanitizer's are.
_REPORT_START = re.compile(r"^(==\d+==ERROR: \w+Sanitizer|\S+:\d+:\d+: runtime error: )", re.M)
# Where the failure of a wait that timed out is kept with what zova was doing then: beside the reports of the tests.
STALL_REPORTS = Path(os.environ.get("ZOVA_STALL_REPORTS", ZOVA.parent / "stalls"))


# What the leak sanitizer writes where it could not stop one of the process's threads for its check (a thread
# that was ending, on a loaded host): a notice, not a report. The check runs all the same, and a leak that it finds
# follows as a report of its own.
_NOTICE = re.compile(r"^==\d+==Running thread \d+ was not suspended\. False leaks are possible\.\n?", re.M)


def sanitizer_reports(pid=None):
    """Takes the sanitizers' reports of process `pid`, or of any process, and returns their text: empty without
    one, or without sanitizers."""
    if not _REPORTS:
        return ""
    reports = []
    for path in sorted(Path(_REPORTS.name).glob("zova.*" if pid is None else f"zova.{pid}")):
        if report := _NOTICE.sub("", path.read_text(errors="replace")).strip():
            reports.append(report)
        path.unlink()
    return "\n".join(reports)


def check_sanitizers(pid, output=""):
    """Fails with the report if the sanitizers found a fault in process `pid`, which wrote `output`."""
    if not _REPORTS:
        return
    report = sanitizer_reports(pid)
    if not report and (start := _REPORT_START.search(output)):
        report = output[start.start():]
    if report:
        raise AssertionError(f"the sanitizers found a fault in zova (process {pid}):\n{report[:20000]}")


def _words(arguments):
    """Strings are split as a shell would, so `"-M virt -m 1G"` is four words; a Path or a number is one."""
    return [word for item in arguments for word in (shlex.split(item) if isinstance(item, str) else [str(item)])]


def run_zova_measured(*arguments):
    """Runs zova to its end with no input and returns its exit code, what it wrote to stderr and the peak of its
    resident memory in KiB. Fails if the sanitizers found a fault in it."""
    with tempfile.TemporaryFile("w+") as errors:
        process = lifetime.started(subprocess.Popen([ZOVA, *_words(arguments)], stdin=subprocess.DEVNULL,
                                                    stdout=subprocess.DEVNULL, stderr=errors,
                                                    **lifetime.ended_with_run({})))
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        errors.seek(0)
        stderr = errors.read()
    check_sanitizers(process.pid, stderr)
    return process.returncode, stderr, usage.ru_maxrss


def run_zova(*arguments, timeout=TIMEOUT, input=None, **options):
    """Runs zova to its end and returns the CompletedProcess, with its output as text. Fails if the sanitizers
    found a fault in it."""
    if input is None:
        options.setdefault("stdin", subprocess.DEVNULL)
    else:
        options["stdin"] = subprocess.PIPE
    command = [ZOVA, *_words(arguments)]
    with lifetime.started(subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                           errors="replace", **lifetime.ended_with_run(options))) as process:
        patience.running(process.pid)
        try:
            stdout, stderr = waiting.communicate(process, input, timeout, pids=())
        except subprocess.TimeoutExpired as expired:
            # Where its threads stood is taken before it is killed: a program that hangs once in a long run can then
            # be understood afterwards.
            why = expired.patience.why()
            text = f"{shlex.join(map(str, command))} did not end, {why}\n--- threads ---\n{stalls.stacks(process.pid)}"
            process.kill()
            expired.stdout, expired.stderr = process.communicate()
            path = stalls.keep(f"{text}\n--- output ---\n{expired.stdout[-6000:]}{expired.stderr[-6000:]}",
                               STALL_REPORTS, process.pid)
            kept = f"; what its threads were doing is kept in {path}" if path else ""
            expired.add_note(why + kept)
            raise
        except BaseException:
            process.kill()
            raise
        finally:
            patience.running(process.pid, False)
    check_sanitizers(process.pid, stderr)
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)


class Vm:
    """A running zova with no display.

    `vm.zmp` is its monitor unless zmp=False; with zmp="stdio" the monitor is on zova's standard input and
    output, a socket pair, rather than on a socket that zova connects to. With serial=True, `vm.serial` is the
    first serial port, or the one that `serial_index` names, with the ports before it left unconnected. With
    ztest=True, no guest code runs and `vm.ztest` drives the machine. `prefix` goes
    before the command. Closing it fails if zova has crashed. A wait on any of them that times out fails with what
    zova was doing then (see `stalled`).
    """

    # Whether the guest answers a break and a key on its serial console, as Linux does; see `stalled`.
    SYSRQ = False

    def __init__(self, *arguments, zmp=True, serial=False, ztest=False, prefix=(), serial_index=0, **options):
        self._folder = tempfile.TemporaryDirectory(prefix="zova-")
        self.folder = Path(self._folder.name)
        self.zmp = self.serial = self.ztest = None
        self.serial_label = f"serial{serial_index}"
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

        # Standard output and standard error share one pipe, so that what was written to each stays in its order.
        reading, output = os.pipe()
        try:
            self.process = lifetime.started(subprocess.Popen(self.command, stdin=stdio_end or subprocess.DEVNULL,
                                                             stdout=stdio_end or output, stderr=output,
                                                             **lifetime.ended_with_run(options)))
        except BaseException:
            os.close(reading)
            raise
        finally:
            os.close(output)
        self._output = lifetime.BoundedOutput(reading)
        patience.running(self.process.pid)
        if stdio_end:
            stdio_end.close()
        pid = self.process.pid
        try:
            if ztest:
                self.ztest = ZTest(ours, self.fail, self.stalled, pid)
            elif stdio_end:
                self.zmp = Zmp(ours, self.fail, self.stalled, pid)
            for name, listener in listeners.items():
                client = {"serial": Stream, "zmp": Zmp}[name]
                setattr(self, name, client(self._accept(listener), self.fail, self.stalled, pid))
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
        wait = patience.Patience(TIMEOUT, [self.process.pid])
        try:
            while not (ready := select.select([listener, exited], [], [], max(wait.remaining(), 0))[0]):
                if wait.expired():
                    break
        finally:
            os.close(exited)
        if listener not in ready:
            self.stalled("zova did not connect" + ("" if ready else f", {wait.why()}"))
        self._sockets.append(listener.accept()[0])
        return self._sockets[-1]

    def _release(self):
        self.process.kill()
        self.process.wait()
        patience.running(self.process.pid, False)
        # The pipe ends with zova, unless a process that it started still has it.
        self._output.join(lifetime.GRACE)
        for connection in self._sockets:
            connection.close()
        self._folder.cleanup()

    @property
    def output(self):
        """Standard output and standard error so far, in one file in the order they were written.

        A guest's console on either of them (`-chardev stdio`, `-serial stdio`, semihosting without a chardev)
        comes a character or a few at a time from its vCPU's thread, and a trace line or a warning from another
        thread may land in the middle of one of its lines. A test that waits for the guest's words while zova
        writes anything else from another thread gives the console a file of its own (`-chardev file`) and reads
        them there.

        Only its first 4 MiB and its last 60 MiB are kept (see BoundedOutput), with a line between them that says so."""
        return self._output.data.decode(errors="replace")

    def peak_memory(self):
        """The most memory that zova has had resident so far, in bytes."""
        for line in (Path("/proc") / str(self.process.pid) / "status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
        raise AssertionError("no VmHWM in the process's status")

    def _failure(self, reason):
        console = self.serial.text[-6000:] if self.serial else ""
        return (f"{reason}\ncommand: {shlex.join(self.command)}\nexit status: {self.process.poll()}\n"
                f"--- console ---\n{console}\n--- output ---\n{self.output[-6000:]}")

    def fail(self, reason):
        raise AssertionError(self._failure(reason))

    def stalled(self, reason):
        """Fails as `fail` does, for a wait on zova or its guest that timed out, and adds what zova was doing, taken
        before it is torn down. The whole text is also kept in a file in STALL_REPORTS, whose path it ends with."""
        text = self._failure(f"{reason}\n{stalls.report(self)}")
        path = stalls.keep(text, STALL_REPORTS, self.process.pid)
        raise AssertionError(text + (f"\n--- kept in {path}" if path else ""))

    def wait(self, timeout=TIMEOUT):
        """Waits for zova to end by itself and returns its exit status. The timeout is extended while zova waits
        for a host CPU (see Patience)."""
        wait = patience.Patience(timeout, [self.process.pid])
        while True:
            try:
                return self.process.wait(max(wait.remaining(), 0))
            except subprocess.TimeoutExpired:
                if wait.expired():
                    self.stalled(f"zova did not exit, {wait.why()}")

    def kill(self):
        self.process.kill()
        self.process.wait()

    def close(self):
        try:
            if self.serial:
                self.serial.socket.close()  # A guest that is writing to a full socket could not be stopped.
            self.process.terminate()
            # Under the sanitizers a fault ends the process with status 1, as an error of its own does, and a leak
            # found at the exit is reported whatever the status.
            status = self.wait()
            try:
                check_sanitizers(self.process.pid, self.output)
            except AssertionError as report:
                self.fail(str(report))
            if status not in (0, 1, -9, -15):
                self.fail("zova crashed")
        finally:
            self._release()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
