"""A termination signal ends zova with status 0 whatever it is waiting for: a peer that never reads, a request that
never completes, or a clean-up that waits for the same stuck thing, which a second signal then cuts short."""

import contextlib
import fcntl
import json
import os
import pty
import select
import signal
import socket
import sys
import termios
from pathlib import Path

import pytest

from harness import Vm
from harness.images import run_job, zova_io
from harness.patience import Patience
from harness.waiting import wait_until

PL011_DR = 0x09000000


def has_room(fd):
    return bool(select.select([], [fd], [], 0)[1])


def in_open(pid):
    """Whether one of the threads of `pid` is in the system call that opens a file (x86-64 numbering)."""
    for task in Path(f"/proc/{pid}/task").iterdir():
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):  # An idle worker may end meanwhile.
            if Path(task, "syscall").read_text().startswith("257 "):
                return True
    return False


# Commands of the human monitor that write what may be many times as much as a pipe holds to a file they name.
WRITERS = {
    "screendump-ppm": "screendump {}",
    "screendump-png": "screendump {} -f png",
    "pmemsave": 'pmemsave 0x40000000 0x100000 "{}"',  # Unquoted, the path would read as a division.
    "memsave": 'memsave 0x40000000 0x100000 "{}"',
    "dump-guest-memory": "dump-guest-memory {}",
}


@pytest.mark.parametrize("reader", ["never reads", "never opens"])
@pytest.mark.parametrize("command", WRITERS.values(), ids=WRITERS)
def test_a_signal_ends_a_monitor_command_that_writes_to_a_fifo(launch, tmp_path, command, reader):
    fifo, hmp = tmp_path / "fifo", tmp_path / "hmp"
    os.mkfifo(fifo)
    # A console large enough that even its compressed picture fills the pipe many times over.
    vm = launch("-M virt -nodefaults -S -chardev vc,id=term,cols=240,rows=120 -mon chardev=term",
                f"-chardev socket,id=hmp,path={hmp},server=on,wait=off -mon chardev=hmp")
    opened = []
    try:
        if reader == "never reads":
            opened.append(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            opened.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))  # Tells whether the pipe has room.
            fcntl.fcntl(opened[0], fcntl.F_SETPIPE_SZ, 4096)
        monitor = socket.socket(socket.AF_UNIX)
        monitor.connect(str(hmp))  # zova made it before it took the monitor's connection.
        monitor.sendall((command.format(fifo) + "\n").encode())
        if reader == "never reads":
            wait_until(lambda: not has_room(opened[1]), "the command did not fill the pipe")
        else:
            wait_until(lambda: in_open(vm.process.pid), "the command did not open the FIFO")
        vm.process.send_signal(signal.SIGTERM)
        assert vm.wait(timeout=30) == 0
        assert f"terminating on signal {signal.SIGTERM.value} from pid {os.getpid()}" in vm.output
        monitor.close()
    finally:
        for fd in opened:
            os.close(fd)


@pytest.mark.parametrize("reader", ["never reads", "never opens"])
def test_a_signal_ends_a_coroutine_command_of_the_machine_monitor(launch, tmp_path, reader):
    """screendump runs in the dispatcher's coroutine, where it yields while it waits for the FIFO: the clean-up
    leaves that request unfinished rather than wait for it."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    vm = launch("-M virt -nodefaults -S -chardev vc,id=term,cols=240,rows=120 -mon chardev=term")
    opened = []
    try:
        if reader == "never reads":
            opened.append(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            opened.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))  # Tells whether the pipe has room.
            fcntl.fcntl(opened[0], fcntl.F_SETPIPE_SZ, 4096)
        vm.zmp.send(json.dumps({"execute": "screendump", "arguments": {"filename": str(fifo)}}) + "\n")
        if reader == "never reads":
            wait_until(lambda: not has_room(opened[1]), "the command did not fill the pipe")
        else:
            wait_until(lambda: in_open(vm.process.pid), "the command did not open the FIFO")
        vm.process.send_signal(signal.SIGTERM)
        assert vm.wait(timeout=30) == 0
        assert f"terminating on signal {signal.SIGTERM.value} from pid {os.getpid()}" in vm.output
    finally:
        for fd in opened:
            os.close(fd)


def test_a_signal_ends_a_character_device_that_waits_to_open_a_fifo(launch, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    vm = launch("-M none -nodefaults")
    vm.zmp.send(json.dumps({"execute": "chardev-add",
                            "arguments": {"id": "out", "backend": {"type": "file", "data": {"out": str(fifo)}}}}) + "\n")
    wait_until(lambda: in_open(vm.process.pid), "the character device did not open the FIFO")
    vm.process.send_signal(signal.SIGTERM)
    assert vm.wait(timeout=30) == 0
    assert f"terminating on signal {signal.SIGTERM.value} from pid {os.getpid()}" in vm.output


def test_a_signal_ends_a_write_to_a_serial_port_that_nobody_reads(launch, tmp_path):
    fifo = tmp_path / "serial"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    probe = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # Tells whether the pipe has room.
    try:
        capacity = fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
        vm = launch(f"-M virt -nodefaults -serial file:{fifo}", zmp=False, ztest=True)
        vm.ztest("endianness")
        # Twice as many bytes as the pipe holds, sent without waiting for the replies: once it is full, the UART
        # waits for room in the middle of one of them, on the main thread.
        pending = f"writeb {PL011_DR:#x} 0x41\n".encode() * (2 * capacity)

        def full():
            nonlocal pending
            with contextlib.suppress(BlockingIOError):
                pending = pending[vm.ztest.socket.send(pending):]
            return not has_room(probe)

        wait_until(full, "the UART did not fill the pipe")
        vm.process.send_signal(signal.SIGTERM)
        assert vm.wait(timeout=30) == 0
    finally:
        os.close(probe)
        os.close(reader)


def test_a_second_signal_ends_a_clean_up_that_waits(tmp_path):
    image = tmp_path / "disk.zcow"
    with Vm("-M none -nodefaults", zmp="stdio") as maker:
        run_job(maker, "blockdev-create", "mk-file", options={"driver": "file", "filename": str(image), "size": 0})
        maker.zmp("blockdev-add", driver="file", node_name="file", filename=str(image))
        run_job(maker, "blockdev-create", "mk", options={"driver": "zcow", "file": "file", "size": 1 << 20})
    # A monitor on a terminal, which zova puts in raw mode and must leave as it found it however it ends.
    master, terminal = pty.openpty()
    before = termios.tcgetattr(terminal)
    stdin_from = (sys.executable, "-c", "import os, sys; os.dup2(int(sys.argv[1]), 0); os.execv(sys.argv[2], sys.argv[2:])",
                  str(terminal))
    try:
        with Vm(f"-M none -nodefaults -drive if=none,id=d0,format=zcow,file.driver=blkdebug,file.image.filename={image}",
                "-chardev stdio,id=term -mon chardev=term", prefix=stdin_from, pass_fds=(terminal,)) as vm:
            assert not termios.tcgetattr(terminal)[3] & termios.ECHO
            # A write held at a breakpoint, which nothing resumes, is still in flight when the clean-up drains.
            zova_io(vm, "d0", "break write_aio held")
            zova_io(vm, "d0", "aio_write 0 512")
            assert zova_io(vm, "d0", "wait_break held") == ""
            vm.process.send_signal(signal.SIGTERM)
            wait_until(lambda: f"terminating on signal {signal.SIGTERM.value}" in vm.output, "the signal was not taken")
            assert vm.process.poll() is None, "the clean-up did not wait for the write"
            vm.process.send_signal(signal.SIGTERM)
            assert vm.wait(timeout=30) == 0
        assert termios.tcgetattr(terminal) == before
    finally:
        os.close(master)
        os.close(terminal)


def drain(fd, size):
    """Reads `size` bytes from `fd`, a little at a time."""
    patience = Patience(60)
    while size > 0:
        assert not (patience.remaining() <= 0 and patience.expired()), f"the writer stopped ({patience.why()})"
        if select.select([fd], [], [], 0.01)[0]:
            chunk = os.read(fd, 4096)
            assert chunk, "the writer closed the pipe"
            size -= len(chunk)
            patience.progressed()


def test_a_signal_ends_a_quit_that_waits_for_a_coroutine_command(launch, tmp_path):
    """screendump yields in the dispatcher's coroutine each time the pipe is full and goes on when there is room;
    after a quit the clean-up waits for it to finish, until a termination signal comes."""
    fifo, hmp = tmp_path / "fifo", tmp_path / "hmp"
    os.mkfifo(fifo)
    vm = launch("-M virt -nodefaults -S -chardev vc,id=term,cols=240,rows=120 -mon chardev=term",
                f"-chardev socket,id=hmp,path={hmp},server=on,wait=off -mon chardev=hmp")
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
        vm.zmp.send(json.dumps({"execute": "screendump", "arguments": {"filename": str(fifo)}}) + "\n")
        drain(reader, 64 * 4096)
        with socket.socket(socket.AF_UNIX) as monitor:
            monitor.connect(str(hmp))  # zova made it before it took the monitor's connection.
            monitor.sendall(b"quit\n")
            vm.zmp.wait_event("SHUTDOWN")
            # The clean-up goes on with the picture as long as it is read, and then waits for room.
            drain(reader, 16 * 4096)
            vm.process.send_signal(signal.SIGTERM)
            assert vm.wait(timeout=30) == 0, vm.output
    finally:
        os.close(reader)
