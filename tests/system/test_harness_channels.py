"""The harness's own connections: what a stall report says about output that a wait had not read, and about the
virtio queues."""

import re
import socket
import struct
import subprocess
from types import SimpleNamespace

import pytest

from harness import stalls, vm as harness_vm, waiting
from harness.channels import Stream
from harness.virtio import EVENT_IDX, VERSION_1, Virtio, device_options


@pytest.fixture
def pair():
    ours, theirs = socket.socketpair()
    yield Stream(ours, pytest.fail), theirs
    ours.close()
    theirs.close()


def test_output_not_yet_read_is_taken_without_waiting(pair):
    stream, peer = pair
    assert stream.take_waiting() == b""
    peer.sendall(b">>>0\r\nzova# ")
    stream.expect(">>>0")
    peer.sendall(b"x" * 100_000)
    # All that came, in several reads, and the text before it still there for the waits.
    assert stream.take_waiting() == b"x" * 100_000
    assert stream.expect("zova# ").group() == "zova# "


def test_the_taking_stops_at_its_limit(pair):
    """So that a guest that writes without a pause cannot keep a stall report reading."""
    stream, peer = pair
    peer.sendall(b"x" * 100_000)
    assert stream.take_waiting(limit=70_000) == b"x" * 70_000
    # The rest stays in the socket for the next reader.
    assert stream.take_waiting() == b"x" * 30_000


def test_a_closed_peer_ends_the_taking(pair):
    stream, peer = pair
    peer.sendall(b"last words")
    peer.close()
    assert stream.take_waiting() == b"last words"
    assert stream.take_waiting() == b""


def test_a_stall_report_gives_the_console_output_that_no_wait_read(pair):
    stream, peer = pair
    peer.sendall(b"held back")
    process = subprocess.Popen(["sleep", "60"])
    try:
        # Just started, it may still be loading, in the uninterruptible state; asleep, it is in one that the report
        # names.
        waiting.wait_until_asleep(process.pid)
        text = stalls.report(SimpleNamespace(process=process, zmp=None, serial=stream, SYSRQ=False))
    finally:
        process.kill()
        process.wait()
    assert "--- the console's output not yet read when the wait gave up ---\nheld back\n" in text
    assert "--- run state ---" in text
    # The host's view of the threads comes whether or not a debugger can attach in time.
    assert re.search(rf"^{process.pid} sleep: [RS]\b.*, waited [0-9.]+ s for a CPU$", text, re.M), text


def test_a_stall_report_tells_where_the_virt_console_holds_output(launch):
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", serial=True, ztest=True)
    z, uart = vm.ztest, stalls.VIRT_CONSOLE
    z.writel(uart + 0x2C, 0x10)  # The FIFO on.
    z.writel(uart + 0x38, 0x20)  # The transmit interrupt enabled, before anything was sent.
    assert stalls.console_uart(vm).endswith("the transmit FIFO is empty, the transmit interrupt enabled, not raised")
    # Nothing is read: the socket fills, and then the FIFO.
    while not z.readl(uart + 0x18) & 0x20:
        z.writel(uart, ord("A"))
    assert stalls.console_uart(vm).endswith("the transmit FIFO is full, the transmit interrupt enabled, not raised")
    while not z.readl(uart + 0x18) & 0x80:
        vm.serial.expect("A")
    assert stalls.console_uart(vm).endswith("the transmit FIFO is empty, the transmit interrupt enabled and raised")
    z.writel(uart + 0x38, 0)
    assert stalls.console_uart(vm).startswith("FR=0x0090 IMSC=0x0000 RIS=0x0020: ")
    assert stalls.console_uart(vm).endswith("the transmit interrupt masked")


def test_a_zova_run_that_does_not_end_leaves_its_threads_behind(tmp_path, monkeypatch):
    monkeypatch.setattr(harness_vm, "STALL_REPORTS", tmp_path)
    with pytest.raises(subprocess.TimeoutExpired) as expired:
        harness_vm.run_zova("-M virt -S -nodefaults -display none", timeout=1)
    [kept] = tmp_path.iterdir()
    assert f"kept in {kept}" in expired.value.__notes__[0]
    text = kept.read_text()
    assert " -M virt -S -nodefaults -display none did not end, after " in text
    assert "--- threads ---\n" in text and "--- output ---\n" in text


def test_a_stall_report_tells_which_side_of_a_virtio_queue_holds_a_request(launch, tmp_path):
    image = tmp_path / "disk.raw"
    image.write_bytes(bytes(1 << 20))
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", f"-blockdev driver=file,filename={image},node-name=d0",
                device_options("pci", "blk", ",drive=d0"), ztest=True)
    # With the event index the device keeps the used index that it last signalled.
    driver = Virtio(vm.ztest, "pci", 2, 1, VERSION_1 | EVENT_IDX)

    def queue():
        lines = stalls.virtio_queues(vm.zmp)
        assert re.match(r"/machine/peripheral-anon/device\[0\]/virtio-backend \[virtio-blk\]: status "
                        r"ACKNOWLEDGE\|DRIVER\|FEATURES_OK\|DRIVER_OK, isr 0x[0-9a-f], started, vm-running$", lines[0]), lines
        return lines[1]

    assert queue().endswith("0 in use, last available 0, shadow available 0, used 0, last signalled none; "
                            "guest's available 0, guest's used 0")
    # A read of the first sector, made available and not yet notified: the guest is ahead of the device.
    request = struct.pack("<IIQ", 0, 0, 0)
    driver.offer(0, [(driver.alloc(request), len(request), False), (driver.alloc(513), 513, True)])
    assert re.search(r"0 in use, last available 0, .*; guest's available 1, guest's used 0$", queue())
    driver.notify(0)
    driver.wait_used(0)
    assert re.search(r"0 in use, last available 1, shadow available 1, used 1, last signalled 1; "
                     r"guest's available 1, guest's used 1$", queue())
