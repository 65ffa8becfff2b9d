"""The processes that the harness starts end with the test run, however it ends, and what it keeps of their output
is bounded."""

import os
import re
import select
import signal
import subprocess
import sys

import pytest

from harness import Vm, lifetime
from harness.vm import ROOT
from harness.waiting import exit_status, wait_until

# A worker of the test run that starts a zova, says its process number and waits to be ended. It takes an interrupt
# as a test run's worker does, whatever its parent ignores or blocks: a run started in the background of a shell
# inherits SIGINT ignored, and the worker would never see the one that the test sends.
WORKER = """
import signal, sys, time
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[1])
from harness import Vm
vm = Vm("-M none -nodefaults", zmp="stdio")
print(vm.process.pid, flush=True)
time.sleep(3600)
"""


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGINT], ids=["killed", "interrupted"])
def test_zova_ends_with_the_worker_that_started_it(how):
    worker = subprocess.Popen([sys.executable, "-c", WORKER, str(ROOT / "tests")], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, text=True)
    zova = None
    try:
        pid = int(worker.stdout.readline())
        zova = os.pidfd_open(pid)
        worker.send_signal(how)
        exit_status(worker, "the worker did not end", pids=[worker.pid])
        wait_until(lambda: select.select([zova], [], [], 0)[0], "zova outlived the worker that started it",
                   pids=[pid])
    finally:
        if zova is not None:
            if not select.select([zova], [], [], 0)[0]:
                signal.pidfd_send_signal(zova, signal.SIGKILL)
            os.close(zova)
        worker.kill()
        worker.wait()
        worker.stdout.close()


def _output_of(chunks, head, tail):
    reading, writing = os.pipe()
    output = lifetime.BoundedOutput(reading, head, tail)
    try:
        for chunk in chunks:
            os.write(writing, chunk)
            # Taken at once, without waiting for the thread that reads the pipe.
            assert output.data.endswith(chunk[-min(len(chunk), tail):])
    finally:
        os.close(writing)
    output.join(10)
    return output.data


@pytest.mark.parametrize("chunks, kept", [
    ([b"short"], b"short"),
    ([b"0123456789", b"abcde"], b"0123456789abcde"),
    ([b"0123456789", b"abcdefghij", b"klmno"], b"01234[... 10 bytes]fghijklmno"),
    ([b"0123", b"4567", b"89ab", b"cdef", b"ghij", b"klmn"], b"01234[... 9 bytes]efghijklmn"),
    ([b"x" * 100_000, b"the end"], b"xxxxx[... 99992 bytes]xxxthe end"),
], ids=["within", "at-the-bound", "beyond", "many-pieces", "long"])
def test_the_output_kept_is_its_start_and_its_end(chunks, kept):
    data = _output_of(chunks, head=5, tail=10)
    notice = re.compile(rb"\n\[\.\.\. (\d+) bytes of output left out here: only the start and the end are kept "
                        rb"\.\.\.\]\n")
    assert notice.sub(lambda match: b"[... " + match[1] + b" bytes]", data) == kept


def test_a_vm_keeps_the_start_and_the_end_of_what_zova_wrote(monkeypatch):
    monkeypatch.setattr(lifetime, "HEAD", 1000)
    monkeypatch.setattr(lifetime, "TAIL", 1000)
    # Ten megabytes between the first words and the last, and then zova itself.
    write = ('printf "first words\\n" >&2; head -c 10000000 /dev/zero | tr "\\0" x >&2; '
             'printf "\\nlast words\\n" >&2; exec "$@"')
    with Vm("-M none -nodefaults", zmp="stdio", prefix=("sh", "-c", write, "sh")) as vm:
        vm.zmp("query-status")
        output = vm.output
    assert output.startswith("first words\n")
    assert "\nlast words\n" in output
    assert "bytes of output left out here: only the start and the end are kept" in output
    assert len(output) < 2200
